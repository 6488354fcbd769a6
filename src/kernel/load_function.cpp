// The kernel's LoadFunction, which filters call to have a file they produced
// (a PDF made by the distiller) loaded: into a bitmap through the PDF filter,
// or into an SVG document through the PDF codec.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "internal/kvclasses_.h"
#include "internal/kvoptions_.h"
#include "internal/kvpage_.h"
#include "kernel_internal.h"

namespace kvk {
namespace {

std::once_flag g_codecOnce;
K_DllLoader* g_codec = nullptr;  // loaded once, kept for the process's life

// The codec's conversion: the one that takes the load's options (the page,
// the time limit) where the codec has it, else the plain one.
struct SvgConversion {
  KvPdfToSvgDocument plain = nullptr;
  KvPdfToSvgDocumentWithOptions withOptions = nullptr;
};

SvgConversion PdfToSvg() {
  std::call_once(g_codecOnce, [] {
    auto* loader = new (std::nothrow) K_DllLoader();
    if (loader == nullptr) return;
    if (loader->LoadLib(KV_LIBID_CODEC, 0, u"Korvana.Codecs.Pdf.PdfCodec") == 0) {
      delete loader;
      return;
    }
    loader->AddFunction("K_PdfToSvgDocument");
    loader->AddFunction("K_PdfToSvgDocumentWithOptions");
    g_codec = loader;
  });
  SvgConversion c;
  if (g_codec != nullptr) {
    c.plain = reinterpret_cast<KvPdfToSvgDocument>(g_codec->GetFunction("K_PdfToSvgDocument"));
    c.withOptions =
        reinterpret_cast<KvPdfToSvgDocumentWithOptions>(g_codec->GetFunction("K_PdfToSvgDocumentWithOptions"));
  }
  return c;
}

// LoadMode 3: the PDF's page as an SVG document, with what the drawing must
// know of the load (resolution, size, grey) written into it.
KV_RESULT LoadSvg(const KV_WCHAR* fileName, KvSvgTarget* svg, const KvLoadOptions* loadOptions) {
  kv::LoadSettings settings;
  if (kv::ReadLoadOptions(loadOptions, &settings) != SUCCESS) return ERROR_INVALID_PARAMETER;
  const SvgConversion convert = PdfToSvg();
  if (convert.plain == nullptr && convert.withOptions == nullptr) return ERROR_NOT_SUPPORTED;
  // A codec without options draws only the first page.
  if (convert.withOptions == nullptr && settings.page != 1) return ERROR_NOT_SUPPORTED;
  KvSvgDocument* document = nullptr;
  const auto start = std::chrono::steady_clock::now();
  KV_RESULT r = convert.withOptions != nullptr ? convert.withOptions(fileName, loadOptions, &document)
                                               : convert.plain(fileName, &document);
  if (r != SUCCESS || document == nullptr) return r != SUCCESS ? r : ERROR_RENDER_FAILED;
  // The conversion and the drawing are one load under one time limit: the
  // drawing gets what the conversion left of it, and the load's memory limit.
  if (document->StructSize >= offsetof(KvSvgDocument, MemoryLimit) + sizeof(document->MemoryLimit)) {
    document->TimeLimitSeconds = settings.timeLimitSeconds;
    document->TimeSpentMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    document->MemoryLimit = settings.memoryLimit;
  }
  // The drawing happens later, in the SVG codec: it learns from the
  // document the size every route draws the page at.
  document->DrawResolution = settings.dpi;
  document->DrawGrey = settings.grey ? 1 : 0;
  if (settings.width > 0 || settings.height > 0) {
    const bool sized = document->StructSize >= offsetof(KvSvgDocument, DrawHeight) + sizeof(document->DrawHeight) &&
                       kv::DrawnPageSize(settings, document->WidthPoints, document->HeightPoints,
                                         &document->DrawWidth, &document->DrawHeight);
    if (!sized) {
      // Nobody else holds the document yet: both blocks are the kernel's.
      if (document->Data != nullptr) KV_FREE(document->Data);
      KV_FREE(document);
      return ERROR_IMAGE_TOO_LARGE;
    }
  }
  svg->Document = reinterpret_cast<uint64_t>(document);
  return SUCCESS;
}

}  // namespace
}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KvHostLoadFunction(const KV_WCHAR* fileName, uint64_t target, KvLoadOptions* loadOptions,
                                        KvFileInfo* fileInfo) noexcept {
  if (fileName == nullptr || target == 0) return ERROR_INVALID_PARAMETER;
  // Both targets begin with their own size; only the SVG target is 20 bytes.
  uint32_t size;
  std::memcpy(&size, reinterpret_cast<const void*>(target), sizeof(size));
  if (size == sizeof(KvSvgTarget)) return LoadSvg(fileName, reinterpret_cast<KvSvgTarget*>(target), loadOptions);
  // The caller's options go on as they are: every option of the load (page,
  // size, limits) reaches the PDF load after the distilling.
  HostRoute route;
  route.filterName = "pdf";
  KvFileInfo info;
  KV_RESULT r = HostLoadWithOptions(fileName, route, loadOptions, reinterpret_cast<KvBitmapDesc*>(target), &info,
                                    nullptr, 0);
  if (fileInfo != nullptr && r == SUCCESS) *fileInfo = info;
  return r;
}
