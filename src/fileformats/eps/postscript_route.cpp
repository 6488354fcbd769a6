// PostScript load route: the PostScript of a file (a DOS EPS file's section,
// served from memory, or the whole file) rendered by the PostScript/PDF
// companion, or distilled into a temporary PDF that the host loads as a
// bitmap or as an SVG document drawn by the SVG codec.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "companions.h"
#include "internal/kvclasses_.h"
#include "internal/kvdrawn_.h"
#include "internal/kvoptions_.h"
#include "internal/kvpage_.h"

namespace eps {

namespace {

constexpr KV_WCHAR kMemoryStreamName[] = u"srcMemory";
constexpr int32_t kMemoryStreamKind = 4;
constexpr int32_t kTempNameCapacity = KV_MAX_PATH;
constexpr int32_t kCopyFlags = 20;
// What the host is told about the PDF it is asked to load.
constexpr int32_t kPdfFormat = FORMAT_PDF;
constexpr uint32_t kPdfInfoFlags = 4096;

// The codec slots: loaded on first use under their own lock, kept until the
// library is unloaded.
K_DllLoader g_pdfCodec;
K_DllLoader g_svgCodec;
SlotLock g_pdfCodecLock;
SlotLock g_svgCodecLock;

struct CodecEntries {
  void* first = nullptr;
  void* second = nullptr;
};

// Loads the slot if need be and fetches its entries, all under the slot's
// lock; the entries are called after the lock is released.
CodecEntries LoadCodec(K_DllLoader& slot, SlotLock& lock, KV_LIBID family, int id, const char16_t* className,
                       const char* first, const char* second) noexcept {
  SlotLockGuard guard(lock);
  if (slot.IsLoaded() == 0 && slot.LoadLib(family, id, className) != 0) {
    slot.AddFunction(first);
    if (second != nullptr) slot.AddFunction(second);
  }
  CodecEntries entries;
  if (slot.IsLoaded() != 0) {
    if (slot.IsFunctionOk(first) != 0) entries.first = slot.GetFunction(first);
    if (second != nullptr && slot.IsFunctionOk(second) != 0) entries.second = slot.GetFunction(second);
  }
  return entries;
}

// Copies a wide name into a fixed record field; false when it does not fit.
bool CopyName(KV_WCHAR* out, const KV_WCHAR* name) noexcept {
  for (int32_t i = 0; i < KV_MAX_PATH; ++i) {
    out[i] = name[i];
    if (name[i] == 0) return true;
  }
  out[0] = 0;
  return false;
}

// The name the distiller is handed in its fixed record: the document's own,
// or for a memory stream and for a name of KV_MAX_PATH units or more (which
// the host takes) a private temporary copy of the document, which copy
// removes again.
KV_RESULT NameForRecords(const KV_WCHAR* fileName, kv::TempFileGuard* copy, KV_WCHAR* name) noexcept {
  if (KernelIsMemoryStream(fileName, -1) == 0 && CopyName(name, fileName)) return SUCCESS;
  const KV_RESULT made = KernelMakeTempName(copy->buffer(), kTempNameCapacity, "pdf", "tmp");
  if (made != SUCCESS) return made;
  copy->arm();  // the kernel created the file
  if (KernelCopyFile(fileName, copy->name(), kCopyFlags) == 0) {
    const KV_RESULT reported = KernelReportError(ERROR_TEMP_FILE);
    copy->remove();
    if (reported != SUCCESS) return reported;
  }
  return CopyName(name, copy->name()) ? SUCCESS : ERROR_TEMP_FILE;
}

bool HasEpsfText(const uint8_t* bytes) noexcept {
  for (int32_t i = 0; i + 4 <= kDosHeaderSize; ++i) {
    if (std::memcmp(bytes + i, "EPSF", 4) == 0) return true;
  }
  return false;
}

KV_RESULT LoadThroughCompanion(KvLoadRequest* request) noexcept {
  if (LoadCompanion(kSlotPostScript) == 0) return ERROR_PDF_MISSING;
  K_DllLoader& slot = CompanionSlot(kSlotPostScript);
  if (slot.IsFunctionOk("fltLoad") == 0) return ERROR_PDF_MISSING;
  return reinterpret_cast<KvFltLoad>(slot.GetFunction("fltLoad"))(request);
}

}  // namespace

KV_RESULT LoadPostScript(KvLoadRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;

  uint8_t header[kDosHeaderSize];
  if (KernelRead(file.get(), header, kDosHeaderSize) < kDosHeaderSize) return ERROR_FILE_READ;

  uint32_t offset = 0;
  uint32_t length = 0;
  bool epsf = false;
  const DosEpsHeader dos = DecodeDosEpsHeader(header);
  if (dos.hasMagic) {
    offset = dos.Section(kSlotPostScript).offset;
    if (offset != 0) {
      length = dos.Section(kSlotPostScript).length;
      KernelSeek(file.get(), 0, KV_SEEK_SET);
    }
  } else {
    epsf = HasEpsfText(header);
  }

  // Declared before the stream, so the stream is closed before its bytes go.
  kv::BlockGuard section;
  kv::MemoryStreamGuard stream;
  if (offset != 0 && length != 0) {
    // The header is a stranger's: its claim is held against the file's real
    // size before anything of that size is allocated.
    if (!SectionFitsWindow(offset, length)) return ERROR_FILE_READ;
    const int64_t fileSize = KernelSeek(file.get(), 0, KV_SEEK_END);
    if (fileSize < 0 || static_cast<int64_t>(offset) + length > fileSize) return ERROR_FILE_READ;
    section.reset(KV_ALLOC(length));
    if (section.get() == nullptr) return ERROR_NO_MEMORY;
    if (KernelSeek(file.get(), offset, KV_SEEK_SET) != static_cast<int64_t>(offset)) return ERROR_FILE_READ;
    if (KernelRead(file.get(), section.get(), length) != static_cast<int64_t>(length)) return ERROR_FILE_READ;
    const KV_RESULT opened = KernelOpenMemoryStream(stream.out(), 0, kMemoryStreamKind, section.get(), length);
    if (opened != SUCCESS) return opened;
    // From here on the request names the section; the host's name is not
    // put back, as the companion or distiller may keep reading by it.
    request->FileName = kMemoryStreamName;
  } else if (!epsf) {
    return ERROR_INVALID_FORMAT;
  }
  file.close();

  switch (request->LoadMode) {
    case 0: return LoadThroughCompanion(request);
    case kv::kDrawnBoxesMode:
      if (kv::MeasuresDrawnBoxes(request)) return LoadThroughCompanion(request);  // the section's drawn boxes
      return ERROR_NOT_SUPPORTED;
    case 2:
    case 3: return RenderThroughDistiller(request);
    default: return ERROR_NOT_SUPPORTED;
  }
}

KV_RESULT LoadDocumentByMode(KvLoadRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr || request->FileInfo == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // The drawn boxes are measured by the companion, of PostScript and PDF alike.
  if (kv::MeasuresDrawnBoxes(request)) return LoadThroughCompanion(request);
  if (request->LoadMode != 2 && request->LoadMode != 3) return ERROR_NOT_SUPPORTED;
  if (request->LoadFunction == nullptr) return ERROR_INVALID_PARAMETER;
  switch (request->FileInfo->Format) {
    case FORMAT_POSTSCRIPT: return RenderThroughDistiller(request);
    case FORMAT_PDF: {
      // A PDF needs no distilling: it is loaded, or drawn as SVG, as it is;
      // but the SVG conversion draws the page a PDF declares, so a tight page
      // is cut by the distiller first, as PostScript's is.
      kv::LoadSettings load;
      if (kv::ReadLoadOptions(request->LoadOptions, &load) != SUCCESS) return ERROR_INVALID_PARAMETER;
      if (request->LoadMode == 3 && load.Has(LOAD_FLAG_TIGHT)) return RenderThroughDistiller(request);
      return LoadPdfByMode(request, request->FileName);
    }
    default: return ERROR_INVALID_FORMAT;
  }
}

KV_RESULT RenderThroughDistiller(KvLoadRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr) return ERROR_INVALID_PARAMETER;
  if (request->LoadMode != 2 && request->LoadMode != 3) return ERROR_NOT_SUPPORTED;
  if (request->LoadFunction == nullptr) return ERROR_INVALID_PARAMETER;

  // Guards in this order end the route as it must end: the output PDF is
  // deleted first, then the redirection is swapped back, then the temporary
  // input goes.
  KvDistillerInput input{};
  input.StructSize = sizeof(KvDistillerInput);
  kv::TempFileGuard tempInput;
  const KV_RESULT copied = NameForRecords(request->FileName, &tempInput, input.FileName);
  if (copied != SUCCESS) return copied;

  RedirectRecord native{};
  kv::RedirectSwapGuard redirection;
  if (KernelGetRedirect(&native, sizeof(native), KV_REDIRECT_NATIVE, 0) == SUCCESS) redirection.swapIn(&native);

  kv::TempFileGuard pdf;
  const KV_RESULT named = KernelMakePdfName(pdf.buffer(), "pdf");
  if (named != SUCCESS) return named;
  pdf.arm();

  const CodecEntries pdfCodec =
      LoadCodec(g_pdfCodec, g_pdfCodecLock, KV_LIBID_CODEC, 0, u"Korvana.Codecs.Pdf.PdfCodec",
                "K_PdfToolsDistiller", "K_PdfToolsDistillerWithOptions");
  if (pdfCodec.first == nullptr) return ERROR_PDF_MISSING;

  KvDistillerOutput output{};
  output.StructSize = sizeof(KvDistillerOutput);
  if (!CopyName(output.FileName, pdf.name())) return ERROR_TEMP_FILE;
  KvDistillerOptions options{};
  options.StructSize = sizeof(KvDistillerOptions);
  options.LoadFlag = (request->LoadFlags & 1u) != 0 ? 1u : 0u;
  // What of the load options concerns the distilling: the page, and the
  // time it may take.
  kv::LoadSettings load;
  if (kv::ReadLoadOptions(request->LoadOptions, &load) != SUCCESS) return ERROR_INVALID_PARAMETER;
  if (load.Has(LOAD_FLAG_FULL_PAGE)) options.Flags |= KV_DISTILL_FULL_PAGE;
  options.TimeLimitSeconds = load.timeLimitSeconds;

  // A codec that takes the load's options gets them all (its limits too).
  const KV_RESULT distilled =
      pdfCodec.second != nullptr
          ? reinterpret_cast<KvPdfToolsDistillerWithOptions>(pdfCodec.second)(&output, &options, &input,
                                                                               request->LoadOptions)
          : reinterpret_cast<KvPdfToolsDistiller>(pdfCodec.first)(&output, &options, &input);
  if (distilled != SUCCESS) return distilled;

  // The distiller cut the page to what it draws already: the PDF's page is
  // loaded as it is.
  KvLoadOptions pdfOptions{};
  if (load.Has(LOAD_FLAG_TIGHT)) {
    std::memcpy(&pdfOptions, request->LoadOptions,
                std::min<size_t>(request->LoadOptions->StructSize != 0 ? request->LoadOptions->StructSize
                                                                      : sizeof(KvLoadOptions),
                                 sizeof(KvLoadOptions)));
    pdfOptions.Flags &= ~LOAD_FLAG_TIGHT;
    request->LoadOptions = &pdfOptions;
  }
  return LoadPdfByMode(request, pdf.name());
}

namespace {

// The host's description of the file becomes that of the picture drawn: its
// size, depth and resolution, and that a renderer drew it (a host resizes
// only what was not drawn at the size it asked for).
void DescribeDrawn(KvFileInfo* info, int32_t width, int32_t height, int32_t bitsPerPixel, int32_t xDpi,
                   int32_t yDpi) noexcept {
  if (info == nullptr) return;
  info->Width = width;
  info->Height = height;
  info->BitsPerPixel = bitsPerPixel;
  info->ImageSize = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel) + 31) / 32 * 4 *
                    static_cast<uint64_t>(height);
  info->XResolution = xDpi;
  info->YResolution = yDpi;
  info->InfoFlags |= INFO_FLAG_RENDERED;
}

// What the SVG codec draws a document at (the target stays the codec's:
// only the document says it).
void DescribeSvgDrawing(KvFileInfo* info, const KvSvgDocument& document) noexcept {
  const bool sized = document.StructSize >= offsetof(KvSvgDocument, DrawHeight) + sizeof(document.DrawHeight) &&
                     document.DrawWidth > 0 && document.DrawHeight > 0;
  const double dpi = document.DrawResolution != 0 ? document.DrawResolution : kv::kDefaultDpi;
  int32_t width = 0, height = 0;
  if (sized) {
    width = document.DrawWidth;
    height = document.DrawHeight;
  } else if (!kv::PagePixels(document.WidthPoints, dpi, &width) || !kv::PagePixels(document.HeightPoints, dpi, &height)) {
    return;
  }
  const auto dotsPerInch = [](int32_t pixels, double points) {
    return points > 0 ? static_cast<int32_t>(pixels * 72.0 / kv::RendererPoints(points) + 0.5) : 0;
  };
  DescribeDrawn(info, width, height, document.DrawGrey != 0 ? 8 : 24, dotsPerInch(width, document.WidthPoints),
                dotsPerInch(height, document.HeightPoints));
}

}  // namespace

KV_RESULT LoadPdfByMode(KvLoadRequest* request, const KV_WCHAR* pdfName) noexcept {
  KvFileInfo pdfInfo{};
  pdfInfo.StructSize = sizeof(KvFileInfo);
  pdfInfo.Format = kPdfFormat;
  pdfInfo.InfoFlags = kPdfInfoFlags;

  if (request->LoadMode == 2) {
    const KV_RESULT loaded = request->LoadFunction(pdfName, request->LoadTarget, request->LoadOptions, &pdfInfo);
    if (loaded == SUCCESS && (pdfInfo.InfoFlags & INFO_FLAG_RENDERED) != 0) {
      DescribeDrawn(request->FileInfo, pdfInfo.Width, pdfInfo.Height, pdfInfo.BitsPerPixel, pdfInfo.XResolution,
                    pdfInfo.YResolution);
    }
    return loaded;
  }

  KvSvgTarget target{};
  target.StructSize = sizeof(KvSvgTarget);
  const KV_RESULT loaded = request->LoadFunction(pdfName, reinterpret_cast<uint64_t>(&target),
                                                 request->LoadOptions, &pdfInfo);
  if (loaded != SUCCESS) return loaded;
  const CodecEntries svgCodec = LoadCodec(g_svgCodec, g_svgCodecLock, KV_LIBID_SVG, 53,
                                          u"Korvana.Codecs.Svg.SvgCodec", "K_SvgDrawDocument", "K_SvgFreeNode");
  auto* document = reinterpret_cast<KvSvgDocument*>(target.Document);
  KV_RESULT result = ERROR_SVG_MISSING;
  if (svgCodec.first != nullptr) {
    result = reinterpret_cast<KvSvgDrawDocument>(svgCodec.first)(request->DrawTarget, document, 0);
    if (result == SUCCESS && document != nullptr) DescribeSvgDrawing(request->FileInfo, *document);
  }
  if (svgCodec.second != nullptr) reinterpret_cast<KvSvgFreeNode>(svgCodec.second)(document);
  return result;
}

}  // namespace eps
