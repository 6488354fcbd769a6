// WebP through libwebp: RGB only (the table has grey repeated into it),
// lossless unless a quality is asked for.
#include <webp/encode.h>

#include <cstring>

#include "formats/formats.h"

namespace epsx {

static_assert(kMaxWebPSide == WEBP_MAX_DIMENSION, "the table's largest WebP side is libwebp's");

// All rows into one buffer, as the encoder takes them.
Failure WriteWebP(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  const int32_t width = rows.source().Width, height = rows.source().Height;
  const size_t stride = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> rgb(stride * static_cast<size_t>(height));
  for (int64_t y = 0; y < height; ++y) std::memcpy(rgb.data() + static_cast<size_t>(y) * stride, rows.Row(y), stride);
  uint8_t* encoded = nullptr;
  const int stride32 = static_cast<int>(stride);
  const size_t size = settings.Quality > 0 ? WebPEncodeRGB(rgb.data(), width, height, stride32,
                                                           static_cast<float>(settings.Quality), &encoded)
                                           : WebPEncodeLosslessRGB(rgb.data(), width, height, stride32, &encoded);
  struct Release {
    uint8_t* p;
    ~Release() { WebPFree(p); }
  } release{encoded};
  if (size == 0) return Failure{ERROR_NO_MEMORY, "libwebp could not encode the picture"};
  if (std::fwrite(encoded, 1, size, file) != size) return Failure{ERROR_FILE_WRITE, ""};
  return {};
}

}  // namespace epsx
