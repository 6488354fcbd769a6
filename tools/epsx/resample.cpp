// Resizing a raster picture (a raster EPS, a preview, a TIFF) through cairo,
// whose good filter is pixman's separable convolution: a box-like filter
// when shrinking, bilinear when enlarging.
//
// cairo is opened on the first resize, not linked: with its dependencies it
// is some twenty shared objects, and loading them at start-up cost every
// epsx run about a millisecond (a third of its own start), resizing or not.
#include <cairo.h>
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "epsx.h"

namespace epsx {
namespace {

// The cairo calls used here, bound once; null members when cairo cannot be
// opened.
struct Cairo {
  decltype(&cairo_image_surface_create) image_surface_create = nullptr;
  decltype(&cairo_surface_status) surface_status = nullptr;
  decltype(&cairo_surface_flush) surface_flush = nullptr;
  decltype(&cairo_image_surface_get_data) image_surface_get_data = nullptr;
  decltype(&cairo_image_surface_get_stride) image_surface_get_stride = nullptr;
  decltype(&cairo_surface_mark_dirty) surface_mark_dirty = nullptr;
  decltype(&cairo_create) create = nullptr;
  decltype(&cairo_scale) scale = nullptr;
  decltype(&cairo_set_source_surface) set_source_surface = nullptr;
  decltype(&cairo_get_source) get_source = nullptr;
  decltype(&cairo_pattern_set_filter) pattern_set_filter = nullptr;
  decltype(&cairo_pattern_set_extend) pattern_set_extend = nullptr;
  decltype(&cairo_set_operator) set_operator = nullptr;
  decltype(&cairo_paint) paint = nullptr;
  decltype(&cairo_status) status = nullptr;
  decltype(&cairo_surface_destroy) surface_destroy = nullptr;
  decltype(&cairo_destroy) destroy = nullptr;

  // True only when every name below was found. The pointers may be called only after this has been
  // checked, since a failed bind leaves the rest null.
  bool loaded = false;
};

template <class Call>
bool Bind(void* library, const char* name, Call* call) {
  *call = reinterpret_cast<Call>(dlsym(library, name));
  return *call != nullptr;
}

// The process keeps the library once opened.
const Cairo& TheCairo() {
  // A function-local static is initialised once, even with several threads arriving together. A
  // failed opening is kept too: later calls see loaded false and do not try again.
  static const Cairo cairo = [] {
    Cairo c;
    void* library = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return c;
    // The chain stops at the first name that is missing, leaving loaded false and the later
    // members null.
    c.loaded = Bind(library, "cairo_image_surface_create", &c.image_surface_create)
             && Bind(library, "cairo_surface_status", &c.surface_status)
             && Bind(library, "cairo_surface_flush", &c.surface_flush)
             && Bind(library, "cairo_image_surface_get_data", &c.image_surface_get_data)
             && Bind(library, "cairo_image_surface_get_stride", &c.image_surface_get_stride)
             && Bind(library, "cairo_surface_mark_dirty", &c.surface_mark_dirty)
             && Bind(library, "cairo_create", &c.create)
             && Bind(library, "cairo_scale", &c.scale)
             && Bind(library, "cairo_set_source_surface", &c.set_source_surface)
             && Bind(library, "cairo_get_source", &c.get_source)
             && Bind(library, "cairo_pattern_set_filter", &c.pattern_set_filter)
             && Bind(library, "cairo_pattern_set_extend", &c.pattern_set_extend)
             && Bind(library, "cairo_set_operator", &c.set_operator)
             && Bind(library, "cairo_paint", &c.paint)
             && Bind(library, "cairo_status", &c.status)
             && Bind(library, "cairo_surface_destroy", &c.surface_destroy)
             && Bind(library, "cairo_destroy", &c.destroy);
    return c;
  }();
  return cairo;
}

// Both guards release through the bound table, so they may be created only once loaded is known to
// be true.
struct SurfaceGuard {
  cairo_surface_t* surface;
  ~SurfaceGuard() { TheCairo().surface_destroy(surface); }
};
struct ContextGuard {
  cairo_t* cr;
  ~ContextGuard() { TheCairo().destroy(cr); }
};

}  // namespace

// Copies the rows into a 32-bit cairo surface, paints that scaled onto a second surface, and
// unpacks the result into out with the same channel count. Width and height are scaled
// independently, so keeping the proportions is the caller's business (see RasterTarget). Each
// returned failure comes before out is touched.
Failure Resample(const PictureRows& rows, int32_t width, int32_t height, Picture* out) {
  if (width < 1 || height < 1 || rows.Width < 1 || rows.Height < 1 || (rows.Channels != 1 && rows.Channels != 3)) {
    return Failure{ERROR_INVALID_PARAMETER, "nothing to resize"};
  }
  // Multiplied in 64 bits: two int32 sides can overflow 32 bits, and a wrapped product could slip
  // under the limit.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > KernelGetPixelLimit()) {
    return Failure{ERROR_IMAGE_TOO_LARGE, ""};
  }
  const Cairo& cairo = TheCairo();
  if (!cairo.loaded) return Failure{ERROR_NOT_SUPPORTED, "cairo (libcairo.so.2) could not be opened to resize"};
  SurfaceGuard source{cairo.image_surface_create(CAIRO_FORMAT_RGB24, rows.Width, rows.Height)};
  SurfaceGuard target{cairo.image_surface_create(CAIRO_FORMAT_RGB24, width, height)};
  // cairo reports a failed creation through an error surface, not a null pointer, so the status
  // has to be asked before the pixels are used.
  if (cairo.surface_status(source.surface) != CAIRO_STATUS_SUCCESS ||
      cairo.surface_status(target.surface) != CAIRO_STATUS_SUCCESS) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
  // cairo requires a flush before its pixels are accessed directly, and surface_mark_dirty after
  // they were changed, so that it does not work from stale contents.
  cairo.surface_flush(source.surface);
  uint8_t* const in = cairo.image_surface_get_data(source.surface);
  // The stride is in bytes and may include padding, hence the row address is computed on the byte
  // pointer and cast afterwards.
  const int inStride = cairo.image_surface_get_stride(source.surface);
  for (int32_t y = 0; y < rows.Height; ++y) {
    const uint8_t* row = rows.Row(y);
    auto* pixel = reinterpret_cast<uint32_t*>(in + static_cast<int64_t>(y) * inStride);
    for (int32_t x = 0; x < rows.Width; ++x) {
      const uint8_t* s = row + static_cast<int64_t>(x) * rows.Channels;
      const uint32_t r = s[0], g = rows.Channels == 3 ? s[1] : s[0], b = rows.Channels == 3 ? s[2] : s[0];
      // RGB24 is a native-endian 32-bit word with red in bits 16 to 23, so shifts are right on
      // either byte order. Samples 18, 52, 86 become 0xFF123456.
      pixel[x] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  }
  cairo.surface_mark_dirty(source.surface);
  // Declared after the surfaces, so it is destroyed before them.
  ContextGuard cr{cairo.create(target.surface)};
  // The scale must be set before the source, because cairo fixes the pattern to the user space in
  // force at set_source_surface. From 200x100 to 50x50 the factors are 0.25 and 0.5.
  cairo.scale(cr.cr, static_cast<double>(width) / rows.Width, static_cast<double>(height) / rows.Height);
  cairo.set_source_surface(cr.cr, source.surface, 0, 0);
  // The pattern belongs to the context and is not released here.
  cairo_pattern_t* pattern = cairo.get_source(cr.cr);
  cairo.pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  cairo.pattern_set_extend(pattern, CAIRO_EXTEND_PAD);  // edges keep their own colour
  // SOURCE replaces the target's pixels instead of blending over them.
  cairo.set_operator(cr.cr, CAIRO_OPERATOR_SOURCE);
  cairo.paint(cr.cr);
  // A context keeps its first error and ignores later drawing, so this one check covers all calls
  // since create.
  if (cairo.status(cr.cr) != CAIRO_STATUS_SUCCESS) return Failure{ERROR_NO_MEMORY, ""};
  cairo.surface_flush(target.surface);
  const uint8_t* const done = cairo.image_surface_get_data(target.surface);
  const int doneStride = cairo.image_surface_get_stride(target.surface);
  out->Width = width;
  out->Height = height;
  out->Channels = rows.Channels;
  // Output rows are packed without padding, unlike the surface's, so the two sides are addressed
  // separately below.
  out->Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(rows.Channels));
  for (int32_t y = 0; y < height; ++y) {
    const auto* pixel = reinterpret_cast<const uint32_t*>(done + static_cast<int64_t>(y) * doneStride);
    uint8_t* o = out->Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * rows.Channels;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t p = pixel[x];
      if (rows.Channels == 1) {
        *o++ = static_cast<uint8_t>(p >> 8);  // grey went in as equal channels
      } else {
        *o++ = static_cast<uint8_t>(p >> 16);
        *o++ = static_cast<uint8_t>(p >> 8);
        *o++ = static_cast<uint8_t>(p);
      }
    }
  }
  return {};
}

// Picks the pixel size for a raster picture, the first matching rule winning: fit into a box,
// explicit sides, scale or resolution, else the size unchanged. With one explicit side the other
// follows in proportion: 400x200 with only Width 100 gives 100x50. Width and height are divisors
// and must be positive.
void RasterTarget(int32_t width, int32_t height, const OutputSettings& settings, const KvHostOptions& options,
                  int32_t* w, int32_t* h) {
  // Rounds to the nearest pixel and clamps to 1..INT32_MAX before the cast, as converting an
  // out-of-range double is undefined. 3 by 0.5 gives 2; 1000 by 0.0001 gives 1, not 0.
  const auto scaled = [](int32_t side, double by) {
    const double v = side * by + 0.5;
    return v < 1 ? 1 : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
  };
  *w = width;
  *h = height;
  // Fitting needs both sides of the box; with only one given, the flag has no effect and the next
  // branch applies.
  if ((options.LoadOptionFlags & LOAD_FLAG_FIT) != 0 && options.Width > 0 && options.Height > 0) {
    // The smaller ratio keeps both sides inside the box: 400x200 into 100x100 takes 0.25, giving
    // 100x50. The ratio may exceed 1, so small pictures are enlarged.
    const double by = std::min(static_cast<double>(options.Width) / width, static_cast<double>(options.Height) / height);
    *w = scaled(width, by);
    *h = scaled(height, by);
  } else if (options.Width > 0 || options.Height > 0) {
    *w = options.Width > 0 ? options.Width : scaled(width, static_cast<double>(options.Height) / height);
    *h = options.Height > 0 ? options.Height : scaled(height, static_cast<double>(options.Width) / width);
  } else if (settings.Scale > 0 || settings.RasterDpi > 0) {
    // Scale wins over RasterDpi. One source pixel counts as 1/72 inch, so 144 dpi doubles each
    // side.
    const double by = settings.Scale > 0 ? settings.Scale : settings.RasterDpi / 72.0;
    *w = scaled(width, by);
    *h = scaled(height, by);
  }
}


}  // namespace epsx
