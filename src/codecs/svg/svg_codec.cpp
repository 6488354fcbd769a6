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
#include "svg_rows.h"

namespace {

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
  kvsvg::BitmapRows rows(bitmap, width, height, bpp, preset);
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
  // An exception leaving a noexcept function would terminate the process, so each becomes a result
  // code.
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
  // Data goes first, because its pointer is read from the document freed next.
  if (document->Data != nullptr) KV_FREE(document->Data);
  KV_FREE(document);
  return SUCCESS;
}

}  // extern "C"
