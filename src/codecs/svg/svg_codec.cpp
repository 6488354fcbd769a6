// The SVG codec: K_SvgDrawDocument draws an SVG document (librsvg on cairo)
// into a kernel bitmap; K_SvgFreeNode releases a document made by the PDF
// codec. Every librsvg and cairo object lives inside one call.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "internal/kvpage_.h"

namespace {

struct Cairo {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  ~Cairo() {
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

struct Handle {
  RsvgHandle* p = nullptr;
  ~Handle() {
    if (p != nullptr) g_object_unref(p);
  }
};

KV_RESULT Draw(uint64_t drawTarget, KvSvgDocument* document) {
  auto* bitmap = reinterpret_cast<KvBitmapDesc*>(drawTarget);
  if (bitmap == nullptr || document == nullptr || document->Data == nullptr || document->Length == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const int32_t dpi = document->DrawResolution != 0 ? document->DrawResolution : kv::kDefaultDpi;
  if (dpi < 1 || dpi > kv::kMaxDpi) return ERROR_INVALID_PARAMETER;
  int32_t width = 0, height = 0, bpp = document->DrawGrey != 0 ? 8 : 24;
  double scaleX = dpi / 72.0, scaleY = dpi / 72.0;
  const bool preset = (bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) != 0;
  if (!(document->WidthPoints > 0) || document->WidthPoints > kv::kMaxPagePoints ||
      !(document->HeightPoints > 0) || document->HeightPoints > kv::kMaxPagePoints ||
      !kv::PagePixels(document->WidthPoints, dpi, &width) || !kv::PagePixels(document->HeightPoints, dpi, &height)) {
    return ERROR_RENDER_FAILED;
  }
  const bool sized = document->StructSize >= offsetof(KvSvgDocument, DrawHeight) + sizeof(document->DrawHeight) &&
                     document->DrawWidth > 0 && document->DrawHeight > 0;
  if (sized && !preset) {
    // The load asked for a size: the page scaled to it, as every route draws it.
    width = document->DrawWidth;
    height = document->DrawHeight;
    scaleX = width / kv::RendererPoints(document->WidthPoints);
    scaleY = height / kv::RendererPoints(document->HeightPoints);
  }
  if (preset) {
    // The host chose the size: the page is scaled to fill it.
    if (bitmap->Pixels == nullptr || bitmap->Width < 1 || bitmap->Height < 1) return ERROR_BITMAP_NOT_READY;
    bpp = bitmap->BitsPerPixel;
    if (bpp != 8 && bpp != 24 && bpp != 32) return ERROR_INVALID_BITS_PER_PIXEL;
    scaleX = bitmap->Width / document->WidthPoints;
    scaleY = bitmap->Height / document->HeightPoints;
    width = bitmap->Width;
    height = bitmap->Height;
  }
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > KernelGetPixelLimit()) {
    return ERROR_IMAGE_TOO_LARGE;
  }

  Handle svg;
  GError* error = nullptr;
  svg.p = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document->Data),
                                    static_cast<gsize>(document->Length), &error);
  if (error != nullptr) g_error_free(error);
  if (svg.p == nullptr) return ERROR_RENDER_FAILED;
  rsvg_handle_set_dpi(svg.p, 72);  // the document's sizes are points; the viewport scales

  Cairo c;
  c.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(c.surface) != CAIRO_STATUS_SUCCESS) return ERROR_NO_MEMORY;
  c.cr = cairo_create(c.surface);
  cairo_set_source_rgb(c.cr, 1, 1, 1);
  cairo_paint(c.cr);
  RsvgRectangle viewport{0, 0, document->WidthPoints * scaleX, document->HeightPoints * scaleY};
  error = nullptr;
  gboolean drawn = rsvg_handle_render_document(svg.p, c.cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  if (!drawn || cairo_status(c.cr) != CAIRO_STATUS_SUCCESS) return ERROR_RENDER_FAILED;
  cairo_surface_flush(c.surface);

  if (!preset) {
    KV_RESULT r = KernelInitBitmap(bitmap, bitmap->StructSize, width, height, bpp);
    if (r != SUCCESS) return r;
    bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
    bitmap->Order = KV_ORDER_RGB;
  }
  const uint8_t* pixels = cairo_image_surface_get_data(c.surface);
  const int stride = cairo_image_surface_get_stride(c.surface);
  const bool bgr = bitmap->Order == KV_ORDER_BGR;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    uint8_t* dst = bitmap->Pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap->BytesPerLine);
    for (int32_t x = 0; x < width; ++x) {
      uint32_t word;
      std::memcpy(&word, src + static_cast<size_t>(x) * 4, 4);  // native-endian 0x00RRGGBB
      const uint8_t r = static_cast<uint8_t>(word >> 16), g = static_cast<uint8_t>(word >> 8),
                    b = static_cast<uint8_t>(word);
      if (bpp == 8) {
        dst[x] = static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
        continue;
      }
      uint8_t* p = dst + static_cast<size_t>(x) * (bpp / 8);
      p[0] = bgr ? b : r;
      p[1] = g;
      p[2] = bgr ? r : b;
      if (bpp == 32) p[3] = 0;
    }
  }
  return SUCCESS;
}

}  // namespace

extern "C" {

KV_EXPORT KV_RESULT K_SvgDrawDocument(uint64_t drawTarget, KvSvgDocument* document, int32_t) noexcept {
  try {
    return Draw(drawTarget, document);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

KV_EXPORT KV_RESULT K_SvgFreeNode(KvSvgDocument* document) noexcept {
  if (document == nullptr) return ERROR_INVALID_PARAMETER;
  if (document->Data != nullptr) KV_FREE(document->Data);
  KV_FREE(document);
  return SUCCESS;
}

}  // extern "C"
