// KfTifx internals: libtiff opened over kernel handles, and the row delivery.
#ifndef KFTIFX_TIFF_INTERNAL_H
#define KFTIFX_TIFF_INTERNAL_H

#include <tiffio.h>

#include <cstdint>

#include "internal/kvlimits_.h"
#include "kvkrnx.h"

namespace kftifx {

// What libtiff reads through: a kernel handle, plus the first message libtiff
// reported for it (kept for debugging; nothing is printed).
struct TiffSource {
  KV_HANDLE Handle = KV_INVALID_HANDLE;
  // When set, libtiff may "map" the file: it is read whole into a kernel
  // block of at most MapLimit bytes. See NeedsMapping.
  bool AllowMap = false;
  uint64_t MapLimit = 0;
  bool MapOutOfMemory = false;  // the block for the mapping could not be had
  int ErrorCount = 0;
  char FirstError[160] = {};
};

// True when the first bytes at the handle's start are a TIFF or BigTIFF header.
bool HasTiffSignature(KV_HANDLE handle) noexcept;

// libtiff 4.5 refuses uncompressed tiles read through its RGBA interface
// unless the file is mapped (its raw buffer is rounded up to 1 KiB and then
// compared with the tile size). Such files are opened a second time with
// mapping allowed.
bool NeedsMapping(TIFF* tif) noexcept;

// Opens the first directory of the TIFF that starts at position 0 of the
// handle. libtiff never closes the handle: it belongs to the caller.
TIFF* OpenTiff(TiffSource* source, uint64_t memoryCap) noexcept;

// How the rows of the first directory reach the host.
enum class RowPath { Bilevel, Grey8, Rgb };

struct TiffLayout {
  uint32_t Width = 0;
  uint32_t Height = 0;
  RowPath Path = RowPath::Rgb;
  bool MinIsWhite = false;
  uint16_t Compression = COMPRESSION_NONE;
  int32_t BitsPerPixel = 24;
};

// Reads the tags that decide the layout; ERROR_DAMAGED_FILE when they are
// missing or contradictory, ERROR_IMAGE_TOO_LARGE above the kernel's pixel
// limit.
KV_RESULT DescribeTiff(TIFF* tif, TiffLayout* layout) noexcept;

// Decodes the directory row by row, top row first, and hands each row to the
// request's RowCallback; stops at the first answer other than SUCCESS.
KV_RESULT DeliverRows(TIFF* tif, const TiffLayout& layout, KvLoadRequest* request, uint64_t memoryCap) noexcept;

}  // namespace kftifx

#endif
