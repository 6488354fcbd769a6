// Drawing the player's calls with cairo. cairo's state is sticky on error, so
// nothing here may hand it a singular matrix: zero sizes are refused before
// any scale.
#include "cairo_canvas.h"

#include <cmath>

namespace kfwmfx {
namespace {

// Shapes are built in cairo's current path by the path calls, then painted and cleared by one
// FillAndStroke. Text and EndImage fill through that same current path, so they belong between
// shapes, not inside one. A picture takes two steps: BeginImage lends out pixel memory for the
// caller to fill, and EndImage scales it into place and frees it. Colours are 0xRRGGBB words,
// split here into cairo's 0 to 1 range.
void SetColor(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Glyphs beyond this size are not drawn: a forged font height must not make
// the rasteriser build a glyph of gigabytes.
constexpr double kMaxTextSize = 4096;

}  // namespace

CairoCanvas::~CairoCanvas() {
  if (image_ != nullptr) cairo_surface_destroy(image_);
}

void CairoCanvas::MoveTo(double x, double y) { cairo_move_to(cr_, x, y); }
void CairoCanvas::LineTo(double x, double y) { cairo_line_to(cr_, x, y); }
void CairoCanvas::ClosePath() { cairo_close_path(cr_); }

void CairoCanvas::Ellipse(double cx, double cy, double rx, double ry) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(rx > 0) || !(ry > 0)) return;
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  // Without a new sub-path, cairo_arc would draw a line from the current point to the ellipse.
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
  cairo_close_path(cr_);
  cairo_restore(cr_);  // the path stays, in device space
}

void CairoCanvas::Arc(double cx, double cy, double rx, double ry, double from, double to, bool clockwise) {
  if (!(rx > 0) || !(ry > 0)) return;
  // The scale is undone before any stroke; otherwise rx and ry would stretch the pen as well.
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  // Unlike Ellipse, this joins the current point to the arc's start, which gives a pie its first
  // radial and a rounded box its sides. With y growing downwards, rising angles run clockwise:
  // from 0 to pi/2 is a quarter turn clockwise, but three quarters the other way.
  if (clockwise) {
    cairo_arc(cr_, 0, 0, 1, from, to);
  } else {
    cairo_arc_negative(cr_, 0, 0, 1, from, to);
  }
  cairo_restore(cr_);
}

void CairoCanvas::FillAndStroke(const WmfBrush* brush, const WmfPen* pen, bool winding) {
  if (brush != nullptr) {
    SetColor(cr_, brush->Color);
    cairo_set_fill_rule(cr_, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill_preserve(cr_);
  }
  if (pen != nullptr) {
    SetColor(cr_, pen->Color);
    cairo_set_line_width(cr_, pen->Width);
    // Dash lengths follow the width: at 2, a dash is 36 on and 12 off. A width of 0 would make
    // every length zero, a sticky cairo error; the player passes at least 1.
    const double w = pen->Width;
    const double dash[] = {18 * w, 6 * w};
    const double dot[] = {3 * w, 3 * w};
    const double dashDot[] = {9 * w, 6 * w, 3 * w, 6 * w};
    const double dashDotDot[] = {9 * w, 3 * w, 3 * w, 3 * w, 3 * w, 3 * w};
    switch (pen->Style & 0x0F) {
      case 1: cairo_set_dash(cr_, dash, 2, 0); break;
      case 2: cairo_set_dash(cr_, dot, 2, 0); break;
      case 3: cairo_set_dash(cr_, dashDot, 4, 0); break;
      case 4: cairo_set_dash(cr_, dashDotDot, 6, 0); break;
      // The dash pattern outlives the stroke, so a solid pen has to clear it.
      default: cairo_set_dash(cr_, nullptr, 0, 0); break;
    }
    switch (pen->Style & 0x0F00) {
      case 0x0100: cairo_set_line_cap(cr_, CAIRO_LINE_CAP_SQUARE); break;
      case 0x0200: cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT); break;
      default: cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND); break;
    }
    switch (pen->Style & 0xF000) {
      case 0x1000: cairo_set_line_join(cr_, CAIRO_LINE_JOIN_BEVEL); break;
      case 0x2000: cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER); break;
      default: cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND); break;
    }
    cairo_stroke_preserve(cr_);
  }
  // Both paints preserve the path; without this the next shape would include it.
  cairo_new_path(cr_);
}

void CairoCanvas::Text(double x, double y, const char* utf8, const WmfTextStyle& style) {
  if (!(style.Size >= 0.5) || style.Size > kMaxTextSize) return;
  cairo_save(cr_);
  cairo_select_font_face(cr_, style.Face[0] != 0 ? style.Face : "sans-serif",
                         style.Italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         style.Weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, style.Size);
  cairo_font_extents_t font;
  cairo_font_extents(cr_, &font);
  cairo_text_extents_t text;
  cairo_text_extents(cr_, utf8, &text);
  cairo_translate(cr_, x, y);
  // Angle is in degrees counter-clockwise, cairo's turn is clockwise here, hence the minus.
  // Translating first makes the reference point the pivot.
  if (style.Angle != 0) cairo_rotate(cr_, -style.Angle * M_PI / 180.0);
  // Reference point: left, right or centre; top, bottom or baseline.
  double dx = 0, dy = font.ascent;
  switch (style.Align & 0x0006) {
    case 0x0002: dx = -text.x_advance; break;
    case 0x0006: dx = -text.x_advance / 2; break;
    default: break;
  }
  // With ascent 10 and descent 3, the baseline lies 10 below the point for top, 3 above it for
  // bottom, and on it for baseline.
  switch (style.Align & 0x0018) {
    case 0x0008: dy = -font.descent; break;
    case 0x0018: dy = 0; break;
    default: break;
  }
  if (style.Opaque) {
    SetColor(cr_, style.BackColor);
    cairo_rectangle(cr_, dx, dy - font.ascent, text.x_advance, font.ascent + font.descent);
    cairo_fill(cr_);
  }
  SetColor(cr_, style.Color);
  cairo_move_to(cr_, dx, dy);
  cairo_show_text(cr_, utf8);
  if (style.Underline) {
    // At size 28 the line is 2 thick and starts 2 below the baseline.
    const double t = style.Size / 14 < 1 ? 1 : style.Size / 14;
    cairo_rectangle(cr_, dx, dy + t, text.x_advance, t);
    cairo_fill(cr_);
  }
  cairo_restore(cr_);
}

uint32_t* CairoCanvas::BeginImage(int32_t width, int32_t height, size_t* stride) {
  // An image begun but never ended is dropped, and its pixel pointer dies with it.
  if (image_ != nullptr) cairo_surface_destroy(image_);
  image_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(image_) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image_);
    image_ = nullptr;
    return nullptr;
  }
  cairo_surface_flush(image_);
  *stride = static_cast<size_t>(cairo_image_surface_get_stride(image_)) / 4;
  // The surface owns this memory. The stride handed out counts pixels, not bytes.
  return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(image_));
}

void CairoCanvas::EndImage(double x0, double y0, double x1, double y1) {
  if (image_ == nullptr) return;
  // cairo must be told that the pixels were written behind its back.
  cairo_surface_mark_dirty(image_);
  const int w = cairo_image_surface_get_width(image_), h = cairo_image_surface_get_height(image_);
  // A negative factor mirrors: x0 = 100, x1 = 0 and w = 50 give -2, drawing leftwards from 100.
  const double sx = (x1 - x0) / w, sy = (y1 - y0) / h;
  if (sx != 0 && sy != 0 && std::isfinite(sx) && std::isfinite(sy)) {
    cairo_save(cr_);
    cairo_translate(cr_, x0, y0);
    cairo_scale(cr_, sx, sy);
    cairo_set_source_surface(cr_, image_, 0, 0);
    // At 1:1 a pixel must stay that pixel: no filtering, no edge blending.
    const bool unscaled = std::fabs(std::fabs(sx) - 1) < 1e-9 && std::fabs(std::fabs(sy) - 1) < 1e-9;
    cairo_pattern_t* pattern = cairo_get_source(cr_);
    cairo_pattern_set_filter(pattern, unscaled ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    // Smoothing near the border would otherwise mix in transparent pixels from outside the image.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr_, 0, 0, w, h);
    cairo_fill(cr_);
    cairo_restore(cr_);
  }
  // Reached even when nothing was drawn, so each image ends here.
  cairo_surface_destroy(image_);
  image_ = nullptr;
}

}  // namespace kfwmfx
