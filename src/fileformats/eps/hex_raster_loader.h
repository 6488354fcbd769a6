// Hex raster loader: decodes the hexadecimal rows of a raster EPS file into
// the host's bitmap, one RowCallback per row.
#ifndef EPS_HEX_RASTER_LOADER_H
#define EPS_HEX_RASTER_LOADER_H

#include "kvkrnx.h"

namespace eps {

inline constexpr int32_t kPaletteEntries = 256;

// What a bits-per-pixel value means for the loader.
struct RasterLayout {
  int32_t paletteEntries;  // 2, 16, 256, or 0 for none
  int64_t bytesPerRow;     // may be 0 or below for a width of 0 or below
};

// Answers false for a depth the loader does not decode (anything but 1, 4,
// 8, 24 and 32). Sizes are taken in 64 bits: no width overflows them.
bool LayoutForBits(int32_t bitsPerPixel, int32_t width, RasterLayout* layout) noexcept;

// Fills the grey palette for the depth (kPaletteEntries entries of 4 bytes;
// entries past the depth's count stay zero). Levels are spread evenly from
// black to white: 0, 255 for 1 bit; 0, 17, ... 255 for 4 bits; 0 ... 255 for 8.
void FillGreyPalette(int32_t bitsPerPixel, uint8_t* palette /* kPaletteEntries * 4 */) noexcept;

// Size of the row buffer: 4 bytes for each pixel of the wider of the file
// and the bitmap, and 16 bytes of slack. Widths below 0 count as 0.
int64_t RowBufferSize(int32_t fileWidth, int32_t bitmapWidth) noexcept;

// Largest row buffer the loader allocates; anything above is refused as
// ERROR_IMAGE_TOO_LARGE before it is allocated.
inline constexpr int64_t kMaxRowBufferSize = INT32_MAX;

// The raster route of fltLoad for FORMAT_EPS: the rows fileInfo describes,
// decoded row by row into the request's bitmap.
KV_RESULT LoadHexRaster(KvLoadRequest* request, KvFileInfo* fileInfo) noexcept;

}  // namespace eps

#endif
