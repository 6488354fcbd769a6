// The player's canvas on a cairo context.
#ifndef KFWMFX_CAIRO_CANVAS_H
#define KFWMFX_CAIRO_CANVAS_H

#include <cairo.h>

#include "wmf_player.h"

namespace kfwmfx {

// Turns the metafile player's drawing calls into cairo calls on a context it borrows. It holds at
// most one image at a time, and copying is disabled because two canvases would both release it.
class CairoCanvas final : public WmfCanvas {
 public:
  explicit CairoCanvas(cairo_t* cr) noexcept : cr_(cr) {}
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void MoveTo(double x, double y) override;
  void LineTo(double x, double y) override;
  void ClosePath() override;
  void Ellipse(double cx, double cy, double rx, double ry) override;
  void Arc(double cx, double cy, double rx, double ry, double from, double to, bool clockwise) override;
  void FillAndStroke(const WmfBrush* brush, const WmfPen* pen, bool winding) override;
  void Text(double x, double y, const char* utf8, const WmfTextStyle& style) override;
  uint32_t* BeginImage(int32_t width, int32_t height, size_t* stride) override;
  void EndImage(double x0, double y0, double x1, double y1) override;

 private:
  // Never destroyed here; it must stay valid for as long as drawing calls are made.
  cairo_t* cr_;
  // Null unless BeginImage has succeeded and EndImage has not yet followed.
  cairo_surface_t* image_ = nullptr;
};

}  // namespace kfwmfx

#endif
