// The drawing child's rows into the bitmap, grey as the luma of the RGB.
#include "svg_rows.h"

#include <cstddef>

#include "kvkrnx.h"

namespace kvsvg {

kvgs::SinkAnswer BitmapRows::Begin(int32_t width, int32_t height) noexcept {
  // The size was checked before the child started; anything else is not its drawing.
  if (width != width_ || height != height_) return kvgs::SinkAnswer::From(ERROR_RENDER_FAILED);
  if (!preset_) {
    const KV_RESULT r = KernelInitBitmap(bitmap_, bitmap_->StructSize, width, height, bpp_);
    if (r != SUCCESS) return kvgs::SinkAnswer::From(r);
    bitmap_->ViewPerspective = KV_VIEW_TOP_LEFT;
    bitmap_->Order = KV_ORDER_RGB;
  }
  return kvgs::SinkAnswer::More();
}

KV_RESULT BitmapRows::Row(const uint8_t* rgb, int32_t y) noexcept {
  const bool bgr = bitmap_->Order == KV_ORDER_BGR;
  uint8_t* dst = bitmap_->Pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap_->BytesPerLine);
  for (int32_t x = 0; x < width_; ++x) {
    const uint8_t r = rgb[x * 3], g = rgb[x * 3 + 1], b = rgb[x * 3 + 2];
    if (bpp_ == 8) {
      dst[x] = static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
      continue;
    }
    uint8_t* p = dst + static_cast<size_t>(x) * static_cast<size_t>(bpp_ / 8);
    p[0] = bgr ? b : r;
    p[1] = g;
    p[2] = bgr ? r : b;
    if (bpp_ == 32) p[3] = 0;
  }
  ++rows_;
  return SUCCESS;
}

KV_RESULT BitmapRows::End() noexcept { return rows_ == height_ ? SUCCESS : ERROR_RENDER_FAILED; }

}  // namespace kvsvg
