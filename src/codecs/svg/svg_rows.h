// The SVG codec's side of the drawing child's output: the PPM's rows into a
// kernel bitmap, one set up here at the size the child was asked for, or the
// host's own (8, 24 or 32 bits, RGB or BGR). A PPM of any other size is not
// the drawing asked for and is refused before a row is taken.
#ifndef KV_SVG_ROWS_H
#define KV_SVG_ROWS_H

#include <cstdint>

#include "kvrecords.h"
#include "pnm_rows.h"

namespace kvsvg {

class BitmapRows final : public kvpdf::RowTarget {
 public:
  // preset: the host's bitmap, already width x height at bpp bits.
  BitmapRows(KvBitmapDesc* bitmap, int32_t width, int32_t height, int32_t bpp, bool preset) noexcept
      : bitmap_(bitmap), width_(width), height_(height), bpp_(bpp), preset_(preset) {}

  kvgs::SinkAnswer Begin(int32_t width, int32_t height) noexcept override;
  KV_RESULT Row(const uint8_t* rgb, int32_t y) noexcept override;
  KV_RESULT End() noexcept override;

 private:
  KvBitmapDesc* bitmap_;
  const int32_t width_, height_, bpp_;
  const bool preset_;
  int32_t rows_ = 0;
};

}  // namespace kvsvg

#endif
