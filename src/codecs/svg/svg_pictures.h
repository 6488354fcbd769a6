// What the SVG drawing child learns of the pictures an SVG text carries
// before librsvg decodes any of them: the size of each raster given in a
// base64 data: URI, read from its header (PNG's IHDR, GIF's screen, a
// JPEG's frame header) without decoding it. A picture claims a size by a few
// bytes and costs its decoder that size whatever else it holds, so the
// drawing's limits are held against what the pictures claim.
#ifndef KV_SVG_PICTURES_H
#define KV_SVG_PICTURES_H

#include <cstddef>
#include <cstdint>

namespace kvsvg {

struct PictureCensus {
  uint64_t sized = 0;          // pictures whose size was read
  uint64_t unknown = 0;        // data: pictures of a form or encoding not read
  uint64_t largestPixels = 0;  // of the sized ones
  uint64_t totalPixels = 0;    // of the sized ones, saturating at UINT64_MAX
};

// Each byte of the text is looked at a bounded number of times.
PictureCensus CountPictures(const char* text, size_t length) noexcept;

// What the pictures and the page need in memory at once while librsvg
// draws: every decoded picture kept (4 bytes a pixel), the largest once more
// while it is converted, and the page's own surface; UINT64_MAX when that
// overflows.
uint64_t DrawingBytes(const PictureCensus& census, uint64_t pagePixels) noexcept;

}  // namespace kvsvg

#endif
