// The SVG codec's reading of its drawing child's output: the PPM reader
// feeding the codec's bitmap rows, as a pipe would feed them. Byte 0 is the
// size of the pieces (1 to 256), byte 1 the width asked for (1 to 16),
// byte 2 the height (1 to 16), byte 3 the bitmap: bit 0 the host's own
// (preset), bits 1-2 its depth (8, 24 or 32 bits), bit 3 BGR; the rest is the
// stream, each piece in a block of exactly its size. Only the size asked for
// is taken; a page taken is the whole bitmap, every byte of it readable; any
// other answer leaves no bitmap behind.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "pnm_rows.h"
#include "svg_rows.h"

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t piece = 1 + data[0];
  const int32_t width = 1 + (data[1] & 15), height = 1 + (data[2] & 15);
  const bool preset = (data[3] & 1) != 0, bgr = (data[3] & 8) != 0;
  static constexpr int32_t kDepths[4] = {8, 24, 32, 24};
  const int32_t bpp = kDepths[(data[3] >> 1) & 3];
  data += 4;
  size -= 4;
  const fuzz::Baseline baseline;
  {
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof(bitmap);
    if (preset) {
      fuzz::Expect(KernelInitBitmap(&bitmap, sizeof(bitmap), width, height, bpp) == SUCCESS, "preset bitmap", 0);
      bitmap.Flags |= KV_BITMAP_FLAG_SKIP_INIT;
      bitmap.Order = bgr ? KV_ORDER_BGR : KV_ORDER_RGB;
    }
    kvsvg::BitmapRows rows(&bitmap, width, height, preset ? bitmap.BitsPerPixel : bpp, preset);
    kvpdf::PnmRowReader reader(&rows);
    kvgs::SinkAnswer answer = kvgs::SinkAnswer::More();
    for (size_t at = 0; at < size && answer.step == kvgs::SinkAnswer::Step::kMore; at += piece) {
      const size_t n = std::min(piece, size - at);
      std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
      std::memcpy(block.get(), data + at, n);
      answer = reader.Consume(block.get(), n);
    }
    KV_RESULT result = answer.step == kvgs::SinkAnswer::Step::kFail ? answer.failure : SUCCESS;
    if (answer.step == kvgs::SinkAnswer::Step::kMore) result = reader.Finish();
    fuzz::Expect(fuzz::OneOf(result, {SUCCESS, ERROR_RENDER_FAILED, ERROR_IMAGE_TOO_LARGE, ERROR_NO_MEMORY}),
                 "result", result);
    if (result == SUCCESS) {
      fuzz::Expect(reader.width() == width && reader.height() == height, "another size taken", reader.width());
      fuzz::Expect(bitmap.Pixels != nullptr && bitmap.Width == width && bitmap.Height == height, "no page", 0);
      uint64_t hash = 0;
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bitmap.Pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap.BytesPerLine);
        for (int32_t x = 0; x < width * (bpp / 8); ++x) hash = (hash ^ row[x]) * 1099511628211ull;
      }
      fuzz::Expect(hash != 1, "unreachable", 0);  // keeps the reads
    } else if (!preset) {
      // A bitmap is only made once a header of the size asked for came.
      fuzz::Expect(bitmap.Pixels == nullptr || (reader.width() == width && reader.height() == height),
                   "a bitmap for another size", reader.width());
    }
    KernelFreeBitmap(&bitmap);
  }
  baseline.Check("SVG rows");
  return 0;
}
