// How big a drawn page comes out: the resolution a page of a given size in
// points is drawn at for a load's settings, and the pixels a side covers.
// Stated once for every route that draws a page (the PostScript/PDF filter,
// the SVG drawing of LoadMode 3), so that each gives the same size.
#ifndef KV_INTERNAL_KVPAGE_H
#define KV_INTERNAL_KVPAGE_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kvoptions_.h"

namespace kv {

// The renderer keeps page sizes as single-precision reals.
inline double RendererPoints(double points) noexcept { return static_cast<float>(points); }

// Pixels that a side of points covers at dpi, rounded to the nearest as the
// renderer rounds its page. False when the side is not positive or does not
// fit 31 bits.
inline bool PagePixels(double points, double dpi, int32_t* pixels) noexcept {
  if (!(points > 0) || !(dpi > 0)) return false;
  const double v = std::floor(RendererPoints(points) * dpi / 72.0 + 0.5);
  if (!(v >= 1) || v > 2147483647.0) return false;
  *pixels = static_cast<int32_t>(v);
  return true;
}

// The resolution a page of wide x high points is drawn at: the settings' dpi,
// or what gives the Width and Height asked for (one side alone keeps the
// proportions; with LOAD_FLAG_FIT the larger page that fits within both).
// False when the page has no area or the resolution would pass 16 times
// kMaxDpi (a size asked of a tiny page).
inline bool DrawingResolution(const LoadSettings& s, double wide, double high, double* xDpi, double* yDpi) noexcept {
  *xDpi = *yDpi = s.dpi;
  if (s.width == 0 && s.height == 0) return true;
  wide = RendererPoints(wide);
  high = RendererPoints(high);
  if (!(wide > 0) || !(high > 0)) return false;
  const double across = s.width * 72.0 / wide, down = s.height * 72.0 / high;
  if (s.Has(LOAD_FLAG_FIT) && s.width > 0 && s.height > 0) {
    *xDpi = *yDpi = std::min(across, down);
  } else {
    *xDpi = s.width > 0 ? across : down;
    *yDpi = s.height > 0 ? down : across;
  }
  return *xDpi <= kMaxDpi * 16.0 && *yDpi <= kMaxDpi * 16.0;
}

// The pixels of a page of wide x high points drawn as the settings ask;
// nothing is written when false.
inline bool DrawnPageSize(const LoadSettings& s, double wide, double high, int32_t* width, int32_t* height) noexcept {
  double xDpi = 0, yDpi = 0;
  int32_t w = 0, h = 0;
  if (!DrawingResolution(s, wide, high, &xDpi, &yDpi) || !PagePixels(wide, xDpi, &w) || !PagePixels(high, yDpi, &h)) {
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

}  // namespace kv

#endif
