// The SVG codec: K_SvgDrawDocument draws an SVG document into a kernel
// bitmap; K_SvgFreeNode releases a document made by the PDF codec. librsvg
// and the decoders of the pictures a document carries never run in this
// process: the drawing is done by a sandboxed child of its own (kvsvg-draw,
// draw_main.cpp) under the load's time and memory limits, and only its
// rows come back.
#include <cmath>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "gs_input.h"
#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "internal/kvpage_.h"
#include "pnm_rows.h"
#include "svg_draw.h"

namespace {

// The child's rows into the bitmap: one set up here at the size the child
// was asked for, or the host's own.
class BitmapRows final : public kvpdf::RowTarget {
 public:
  BitmapRows(KvBitmapDesc* bitmap, int32_t width, int32_t height, int32_t bpp, bool preset) noexcept
      : bitmap_(bitmap), width_(width), height_(height), bpp_(bpp), preset_(preset) {}

  kvgs::SinkAnswer Begin(int32_t width, int32_t height) noexcept override {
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

  KV_RESULT Row(const uint8_t* rgb, int32_t y) noexcept override {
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

  KV_RESULT End() noexcept override { return rows_ == height_ ? SUCCESS : ERROR_RENDER_FAILED; }

 private:
  KvBitmapDesc* bitmap_;
  const int32_t width_, height_, bpp_;
  const bool preset_;
  int32_t rows_ = 0;
};

template <typename T>
std::string Text(T value) {
  char buffer[40];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);  // the C locale's form, always
  return std::string(buffer, r.ptr);
}

bool Holds(const KvSvgDocument& d, size_t offset, size_t bytes) { return d.StructSize >= offset + bytes; }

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
  const bool sized = Holds(*document, offsetof(KvSvgDocument, DrawHeight), sizeof(document->DrawHeight)) &&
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
  const uint64_t pixelLimit = KernelGetPixelLimit();
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > pixelLimit) return ERROR_IMAGE_TOO_LARGE;
  if (document->Length > kv::kMaxSvgBytes) return ERROR_IMAGE_TOO_LARGE;

  // The load's limits, when the document carries them.
  kvgs::RunOptions run;
  if (Holds(*document, offsetof(KvSvgDocument, MemoryLimit), sizeof(document->MemoryLimit))) {
    if (document->TimeLimitSeconds < 0 || document->TimeLimitSeconds > kv::kMaxTimeLimitSeconds) {
      return ERROR_INVALID_PARAMETER;
    }
    if (document->TimeLimitSeconds != 0) run.timeLimitSeconds = document->TimeLimitSeconds;
    run.spentMs = document->TimeSpentMs;
    if (document->MemoryLimit != 0) run.addressSpaceLimit = document->MemoryLimit;
  }
  run.program = kvgs::ProgramBeside(kvsvg::kDrawProgramName, kvsvg::kDrawProgramVariable);
  if (run.program.empty()) return ERROR_SVG_MISSING;
  kvgs::DocumentFile text;
  const KV_RESULT opened = text.OpenBytes(document->Data, document->Length);
  if (opened != SUCCESS) return opened;
  run.document = text.descriptor();
  run.arguments = {Text(width), Text(height), Text(document->WidthPoints * scaleX),
                   Text(document->HeightPoints * scaleY), Text(pixelLimit)};
  BitmapRows rows(bitmap, width, height, bpp, preset);
  kvpdf::PnmRowReader reader(&rows);
  run.sink = &reader;
  kvgs::RunOutcome outcome;
  const KV_RESULT r = kvgs::RunGhostscript(run, &outcome);
  if (r == ERROR_RENDER_FAILED && outcome.signal == 0) {
    if (outcome.exitStatus == kvsvg::kDrawOutOfMemory) return ERROR_NO_MEMORY;
    if (outcome.exitStatus == kvsvg::kDrawPictureTooLarge) return ERROR_IMAGE_TOO_LARGE;
  }
  return r;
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
