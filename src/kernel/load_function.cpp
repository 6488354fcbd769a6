// The kernel's LoadFunction, which filters call to have a file they produced
// (a PDF made by the distiller) loaded: into a bitmap through the PDF filter,
// or into an SVG document through the PDF codec.
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

namespace kvk {
namespace {

std::once_flag g_codecOnce;
K_DllLoader* g_codec = nullptr;  // loaded once, kept for the process's life

// The codec's conversion: the one that takes the load's time limit where
// the codec has it, else the plain one.
struct SvgConversion {
  KvPdfToSvgDocument plain = nullptr;
  KvPdfToSvgDocumentLimited limited = nullptr;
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
    loader->AddFunction("K_PdfToSvgDocumentLimited");
    g_codec = loader;
  });
  SvgConversion c;
  if (g_codec != nullptr) {
    c.plain = reinterpret_cast<KvPdfToSvgDocument>(g_codec->GetFunction("K_PdfToSvgDocument"));
    c.limited = reinterpret_cast<KvPdfToSvgDocumentLimited>(g_codec->GetFunction("K_PdfToSvgDocumentLimited"));
  }
  return c;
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
  if (size == sizeof(KvSvgTarget)) {
    auto* svg = reinterpret_cast<KvSvgTarget*>(target);
    const SvgConversion convert = PdfToSvg();
    if (convert.plain == nullptr && convert.limited == nullptr) return ERROR_NOT_SUPPORTED;
    KvSvgDocument* document = nullptr;
    const int32_t timeLimit = loadOptions != nullptr ? loadOptions->TimeLimitSeconds : 0;
    KV_RESULT r = convert.limited != nullptr ? convert.limited(fileName, timeLimit, &document)
                                             : convert.plain(fileName, &document);
    if (r == SUCCESS && document != nullptr) {
      // The drawing happens later, in the SVG codec: it learns the load's
      // resolution and whether grey is wanted from the document, as the
      // other load modes take them.
      if (loadOptions != nullptr) {
        document->DrawResolution = loadOptions->Resolution;
        document->DrawGrey = loadOptions->WantGrey != 0 ? 1 : 0;
      }
      svg->Document = reinterpret_cast<uint64_t>(document);
    }
    return r;
  }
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
