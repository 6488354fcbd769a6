// Rasters whose samples come through filters: image (the dictionary form, or
// operands with a file as data source) reading currentfile through
// ASCII85Decode and then nothing, RunLengthDecode or FlateDecode (no
// predictor or a PNG one). The writer's own compressed layouts are of this
// shape, and so are other writers' where the program says no more than that;
// any other program is left to the renderer.
#ifndef EPS_FILTERED_RASTER_H
#define EPS_FILTERED_RASTER_H

#include <cstddef>
#include <cstdint>

#include "kvkrnx.h"

namespace eps {

// Bytes of the file's start looked at for such a program.
inline constexpr size_t kFilteredPrologLimit = 64 * 1024;

enum class SampleFilter : uint8_t { kNone, kRunLength, kFlate, kFlatePng };

// What the program says about its samples.
struct FilteredImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerComponent = 0;
  int32_t components = 1;
  SampleFilter filter = SampleFilter::kNone;
  bool bottomUp = false;
  size_t dataOffset = 0;  // where the ASCII85 text begins
};

// Looks for such a program in text (the file's first bytes) and answers
// whether it found one it can decode exactly. Pure: tests and fuzzers call it.
bool FindFilteredImage(const uint8_t* text, size_t length, FilteredImage* image) noexcept;

// Recognition for FORMAT_EPS: SUCCESS with FileInfo filled (Compression
// names the filter) and the handle at the data, FAILURE when the file holds
// no such program, ERROR_NO_MEMORY.
KV_RESULT RecognizeFilteredRaster(KvInfoRequest* request) noexcept;

// Whether FileInfo describes a raster of this kind (its Compression not "None").
bool IsFilteredRaster(const KvFileInfo& info) noexcept;

// Fills exactly `need` bytes of decoded samples at a time from a handle,
// ASCII85 then the compression filter, never decoding past the picture's
// declared size (the budget given at the start): a stream that ends early,
// damaged data or a spent budget is ERROR_DAMAGED_FILE, a failed read
// ERROR_FILE_READ.
class SampleStream;

// Decodes the rows after recognition left the handle at the data; each row
// goes to the request's RowCallback.
KV_RESULT LoadFilteredRows(KvLoadRequest* request, KvFileInfo* info, KV_HANDLE handle, uint8_t* readBuffer,
                           int32_t readBufferSize) noexcept;

// The decoding of rows from memory, for fuzzers and tests: the samples of
// `image` from data (the text after the program), each row given to onRow.
// Answers SUCCESS, ERROR_DAMAGED_FILE or ERROR_NO_MEMORY.
KV_RESULT DecodeFilteredRows(const FilteredImage& image, const uint8_t* data, size_t length,
                             void (*onRow)(void* context, const uint8_t* row, int64_t bytes), void* context) noexcept;

}  // namespace eps

#endif
