// Vector output (kvvector_.h): PostScript or PDF as PDF, SVG or EPS.
//
// Every route goes through a PDF made by Ghostscript's pdfwrite in the
// sandboxed renderer (warm where the pool has one), on the page the
// PostScript filter gives the program (document_page.h: the box as page,
// its origin at the box's lower-left corner), so PDF, SVG, EPS and the
// raster route show one picture. SVG is that PDF's page drawn by the
// kvpdf-svg child; EPS is that page through eps2write, with the page as its
// box. Outputs are gathered whole, within the load's write limit, and handed
// on only when they hold a page.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "document_page.h"
#include "drawn_page.h"
#include "gs_input.h"
#include "gs_pool.h"
#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "internal/kvoptions_.h"
#include "internal/kvvector_.h"

namespace {

using Clock = std::chrono::steady_clock;

// The renderer's standard output, gathered up to a limit.
class Gather final : public kvgs::OutputSink {
 public:
  explicit Gather(uint64_t limit) : limit_(limit) {}
  kvgs::SinkAnswer Consume(const uint8_t* bytes, size_t count) noexcept override {
    if (bytes_.size() + count > limit_) return kvgs::SinkAnswer::From(ERROR_WRITE_LIMIT);
    try {
      bytes_.insert(bytes_.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
      return kvgs::SinkAnswer::From(ERROR_NO_MEMORY);
    }
    return kvgs::SinkAnswer::More();
  }
  KV_RESULT Finish() noexcept override { return bytes_.empty() ? ERROR_NO_SUCH_PAGE : SUCCESS; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  uint64_t limit_;
  std::vector<uint8_t> bytes_;
};

// Pages of a PDF that pdfwrite made, and the size of the first in points;
// 0 when it is not whole. pdfwrite writes its page tree and page
// dictionaries as plain objects, and its end-of-file line last, once it
// has finished (a run that fails leaves a plausible partial file behind).
int PdfPages(const std::vector<uint8_t>& pdf, double* width, double* height) {
  constexpr size_t kTail = 64;
  const size_t from = pdf.size() > kTail ? pdf.size() - kTail : 0;
  const std::string tail(pdf.begin() + static_cast<std::ptrdiff_t>(from), pdf.end());
  if (tail.find("%%EOF") == std::string::npos) return 0;
  const int32_t pages = kvpdf::FindPdfPageCount(pdf.data(), pdf.size());
  kvpdf::PageBox box;
  int rotate = 0;
  if (pages < 1 || !kvpdf::FindPdfPageBox(pdf.data(), pdf.size(), &box, &rotate)) return 0;
  *width = box.Width();
  *height = box.Height();
  return pages;
}

// The PDF codec's conversion to SVG (pdf_codec.cpp), loaded only when an
// SVG is asked for: it brings poppler, which PDF and EPS outputs do without.
KvPdfToSvgDocumentWithOptions SvgConversion() {
  static std::once_flag once;
  static KvPdfToSvgDocumentWithOptions entry = nullptr;
  std::call_once(once, [] {
    static K_DllLoader loader;
    if (loader.LoadLib(KV_LIBID_CODEC, 0, u"Korvana.Codecs.Pdf.PdfCodec") == 0) return;
    loader.AddFunction("K_PdfToSvgDocumentWithOptions");
    entry = reinterpret_cast<KvPdfToSvgDocumentWithOptions>(loader.GetFunction("K_PdfToSvgDocumentWithOptions"));
  });
  return entry;
}

struct Job {
  const KvVectorRequest* request;
  kv::LoadSettings settings;
  Clock::time_point start = Clock::now();
  int64_t SpentMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
  void Limit(kvgs::RunOptions* run) const {
    run->timeLimitSeconds = settings.timeLimitSeconds;
    run->spentMs = SpentMs();
    run->addressSpaceLimit = settings.MemoryLimitOr(kv::kDefaultRendererAddressSpace);
    run->writeLimit = settings.writeLimit;
  }
};

std::string Version(int32_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

constexpr const char* kPagesShown = "KvPagesShown=";

// The document as PDF: page `page` (0: every page). A PDF asked for whole is
// taken as it is.
KV_RESULT MakePdf(const Job& job, const kvpdf::Document& doc, const KV_WCHAR* name, KV_HANDLE file, int32_t page,
                  std::vector<uint8_t>* pdf) {
  kvgs::DocumentFile document;
  const int64_t skip = doc.sniff.kind == kvpdf::DocumentKind::kPostScript ? doc.sniff.skip : 0;
  KV_RESULT r = document.Open(name, file, skip, doc.size >= 0 ? doc.size - skip : -1);
  if (r != SUCCESS) return r;
  kvgs::RunOptions run;
  const int32_t version = job.request->PdfVersion != 0 ? job.request->PdfVersion : kDefaultPdfVersion;
  // pdfwrite opens its files when it is selected: selected on the command
  // line, a warm renderer would share them between its jobs, and the pool
  // refuses it. So the renderer starts on the null device and each job
  // selects pdfwrite for itself, in its own folder. A page of a PostScript
  // document is the exception: the renderer skips pages for the device it
  // was started with, so that run selects pdfwrite on the command line, one-shot.
  const bool onTheCommandLine = page > 0 && doc.sniff.kind == kvpdf::DocumentKind::kPostScript;
  run.arguments = {onTheCommandLine ? "-sDEVICE=pdfwrite" : "-sDEVICE=nullpage"};
  // A PostScript document's XMP stream repeats what the information
  // dictionary holds (title, creator, dates, producer, all from its
  // comments), uncompressed: some 1.3 KB a figure. A PDF's own metadata
  // stays.
  const bool omitXmp = doc.sniff.kind == kvpdf::DocumentKind::kPostScript;
  if (onTheCommandLine) {
    run.arguments.push_back("-sOutputFile=-");
    if (omitXmp) run.arguments.push_back("-dOmitXMP");
  }
  if (page > 0) {
    run.arguments.push_back("-dFirstPage=" + std::to_string(page));
    run.arguments.push_back("-dLastPage=" + std::to_string(page));
  }
  run.arguments.push_back("-c");
  // pdfwrite writes what differs from the graphics state it was told is the
  // initial one; selected on the command line it is told at start-up (an
  // empty fill, as Ghostscript's own initialisation does); selected by a job
  // it is not, and then writes the renderer's default transfer, black
  // generation and under-colour removal into every page as an ExtGState.
  // So the job sets the defaults Ghostscript gives a device of pdfwrite's
  // resolution (.setdefaultscreen: screen, identity transfer, BG/UCR, and
  // no stroke adjustment, which the null device's 72 dpi turns on) and then
  // tells pdfwrite, before the document runs: a document's own functions
  // still differ and are kept.
  const std::string select = onTheCommandLine ? std::string()
                                              : std::string("<< /OutputDevice /pdfwrite /OutputFile (-)") +
                                                    (omitXmp ? " /OmitXMP true" : "") +
                                                    " >> setpagedevice"
                                                    " /.setdefaultscreen where { pop .setdefaultscreen } if"
                                                    " newpath fill ";
  // Images as they were drawn: Flate in place of pdfwrite's JPEG for colour
  // and grey rasters (JPEG data itself is passed through untouched), the
  // page as the program drew it (no turning by the text's direction), and
  // every font embedded as a subset, the standard ones too, so the file
  // shows the same wherever it is opened.
  run.arguments.push_back(select +
                          "<< /CompatibilityLevel " + Version(version) +
                          " /AutoRotatePages /None /AutoFilterColorImages false /ColorImageFilter /FlateEncode"
                          " /AutoFilterGrayImages false /GrayImageFilter /FlateEncode /PassThroughJPEGImages true"
                          " /EmbedAllFonts true /SubsetFonts true /NeverEmbed [ ] >> setdistillerparams");
  kvpdf::Document paged = doc;
  if (job.request->HasBox != 0) {
    // The box given stands for the one the comments say.
    paged.dsc.isEps = true;
    paged.dsc.atEnd = false;
    paged.dsc.box = kvpdf::PageBox{job.request->Box[0], job.request->Box[1], job.request->Box[2],
                                   job.request->Box[3], true};
  }
  kvpdf::PostScriptPageArguments(paged, job.settings.Has(LOAD_FLAG_FULL_PAGE), &run.arguments,
                                 &run.argumentsAfterDocument);
  // Past the first page the program must show nothing of its own: a page
  // past the last is no page, not a blank one. pdfwrite still writes a blank
  // page when none was shown (past the last page of a document that does not
  // count its pages): the device's count of pages says whether one was.
  if (page > 1) {
    run.argumentsAfterDocument = {"-c", std::string("(\n") + kPagesShown + ") print currentpagedevice /PageCount get == flush"};
  }
  run.document = document.descriptor();
  run.reuse = !onTheCommandLine;
  job.Limit(&run);
  Gather out(job.settings.writeLimit);
  run.sink = &out;
  kvgs::RunOutcome outcome;
  r = kvgs::RunGhostscript(run, &outcome);
  if (r != SUCCESS) return r;
  if (page > 1 && outcome.errorText.find(std::string("\n") + kPagesShown + "0\n") != std::string::npos) {
    return ERROR_NO_SUCH_PAGE;
  }
  double w = 0, h = 0;
  if (PdfPages(out.bytes(), &w, &h) < 1) return ERROR_NO_SUCH_PAGE;
  *pdf = std::move(out.bytes());
  return SUCCESS;
}

// The whole file, through the kernel, within the PDF limit.
KV_RESULT ReadAll(KV_HANDLE file, std::vector<uint8_t>* bytes) {
  const int64_t size = KernelSeek(file, 0, KV_SEEK_END);
  if (size <= 0) return size == 0 ? ERROR_INVALID_FORMAT : ERROR_FILE_READ;
  if (size > kv::kMaxPdfBytes) return ERROR_IMAGE_TOO_LARGE;
  if (KernelSeek(file, 0, KV_SEEK_SET) != 0) return ERROR_FILE_READ;
  bytes->resize(static_cast<size_t>(size));
  int64_t got = 0;
  while (got < size) {
    const int64_t n = KernelRead(file, bytes->data() + got, size - got);
    if (n <= 0) return ERROR_FILE_READ;
    got += n;
  }
  return SUCCESS;
}

// "%%BoundingBox: ..." and "%%HiResBoundingBox: ..." of the header made the
// page's: eps2write gives the box of what is drawn.
bool CleanEps(std::vector<uint8_t>* eps, double width, double height) {
  std::string text(eps->begin(), eps->end());
  const size_t header = text.find("%%EndComments");
  if (header == std::string::npos) return false;
  char box[160];
  std::snprintf(box, sizeof box, "%%%%BoundingBox: 0 0 %ld %ld\n%%%%HiResBoundingBox: 0 0 %.4f %.4f\n",
                static_cast<long>(std::ceil(width - 1e-4)), static_cast<long>(std::ceil(height - 1e-4)), width,
                height);
  std::string head;
  bool placed = false;
  size_t at = 0;
  while (at < header) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos || end > header) end = header;
    const std::string line = text.substr(at, end - at + (end < header ? 1 : 0));
    if (line.rfind("%%BoundingBox:", 0) == 0 || line.rfind("%%HiResBoundingBox:", 0) == 0) {
      if (!placed) head += box;
      placed = true;
    } else {
      head += line;
    }
    at = end + 1;
  }
  if (!placed) head += box;
  text = head + text.substr(header);
  eps->assign(text.begin(), text.end());
  return true;
}

KV_RESULT ToEps(const Job& job, const std::vector<uint8_t>& pdf, std::vector<uint8_t>* eps) {
  double w = 0, h = 0;
  if (PdfPages(pdf, &w, &h) < 1 || !(w > 0) || !(h > 0)) return ERROR_NO_SUCH_PAGE;
  kvgs::DocumentFile document;
  KV_RESULT r = document.OpenBytes(pdf.data(), pdf.size());
  if (r != SUCCESS) return r;
  kvgs::RunOptions run;
  // Selected by the job, as pdfwrite is (MakePdf), its first page only.
  // So selected, it also leaves the page device alone: the prolog it writes
  // then has no setpagedevice, which one selected on the command line has.
  run.arguments = {"-sDEVICE=nullpage", "-dFirstPage=1", "-dLastPage=1", "-c",
                   "<< /OutputDevice /eps2write /OutputFile (-) >> setpagedevice"};
  run.document = document.descriptor();
  run.reuse = true;
  job.Limit(&run);
  Gather out(job.settings.writeLimit);
  run.sink = &out;
  r = kvgs::RunGhostscript(run, nullptr);
  if (r != SUCCESS) return r;
  if (!CleanEps(&out.bytes(), w, h)) return ERROR_RENDER_FAILED;
  *eps = std::move(out.bytes());
  return SUCCESS;
}

KV_RESULT ToSvg(const Job& job, const KV_WCHAR* pdfName, int32_t page, std::vector<uint8_t>* svg) {
  KvLoadOptions options{};
  options.StructSize = sizeof options;
  options.Page = page;
  options.TimeLimitSeconds = job.settings.timeLimitSeconds;
  options.MemoryLimit = job.settings.memoryLimit;
  // The conversion's share of the time already spent is not known to the
  // child: it gets the load's limit less what went before, at least a second.
  const int64_t left = job.settings.timeLimitSeconds - job.SpentMs() / 1000;
  if (left < 1) return ERROR_TIME_LIMIT;
  options.TimeLimitSeconds = static_cast<int32_t>(left);
  const KvPdfToSvgDocumentWithOptions toSvg = SvgConversion();
  if (toSvg == nullptr) return ERROR_PDF_MISSING;
  KvSvgDocument* document = nullptr;
  KV_RESULT r = toSvg(pdfName, &options, &document);
  if (r != SUCCESS) return r;
  struct Free {
    KvSvgDocument* d;
    ~Free() {
      if (d->Data != nullptr) KV_FREE(d->Data);
      KV_FREE(d);
    }
  } owner{document};
  if (document->Length == 0) return ERROR_NO_SUCH_PAGE;
  if (document->Length > job.settings.writeLimit) return ERROR_WRITE_LIMIT;
  svg->assign(document->Data, document->Data + document->Length);
  return SUCCESS;
}

// A PDF in a temporary file of the kernel's, for the SVG child, which reads
// a named file.
KV_RESULT SvgOfPdfBytes(const Job& job, const std::vector<uint8_t>& pdf, std::vector<uint8_t>* svg) {
  kv::TempFileGuard temp;
  KV_RESULT r = KernelMakePdfName(temp.buffer(), "vec");
  if (r != SUCCESS) return r;
  temp.arm();
  {
    kv::HandleGuard out(KernelOpen(temp.name(), KV_ACCESS_WRITE | KV_ACCESS_CREATE, KV_MODE_WRITE));
    if (!out.valid()) return ERROR_TEMP_FILE;
    if (KernelWrite(out.get(), pdf.data(), static_cast<int64_t>(pdf.size())) != static_cast<int64_t>(pdf.size())) {
      return ERROR_TEMP_FILE;
    }
    if (out.close() != SUCCESS) return ERROR_TEMP_FILE;
  }
  return ToSvg(job, temp.name(), 1, svg);
}

// LOAD_FLAG_TIGHT: doc->drawn becomes the box page `page` draws, or for
// every page (0) the box that holds what all of them draw, so that the
// pages of a document keep one size and their marks their places on it.
KV_RESULT Tighten(const Job& job, const KV_WCHAR* name, KV_HANDLE file, int32_t page, kvpdf::Document* doc) {
  kv::LoadSettings s = job.settings;
  if (page > 0) {
    s.page = page;
    return kvpdf::TightenPage(name, file, doc, s);
  }
  std::vector<kvgs::DrawnBox> boxes;
  const KV_RESULT r = kvpdf::MeasurePages(name, file, *doc, s, 0, &boxes);
  if (r != SUCCESS) return r;
  if (boxes.empty()) return ERROR_NO_SUCH_PAGE;
  kvpdf::PageBox all;
  for (const kvgs::DrawnBox& b : boxes) {
    if (!b.drawn) continue;
    all = all.valid ? kvpdf::PageBox{std::min(all.llx, b.llx), std::min(all.lly, b.lly), std::max(all.urx, b.urx),
                                     std::max(all.ury, b.ury), true}
                    : kvpdf::PageBox{b.llx, b.lly, b.urx, b.ury, true};
  }
  if (!all.valid) return ERROR_NOTHING_DRAWN;
  doc->drawn = all;
  return SUCCESS;
}

constexpr KV_WCHAR kSectionName[] = u"srcMemory";
constexpr int32_t kMemoryStreamKind = 4;

KV_RESULT WriteVector(const KV_WCHAR* input, const KvVectorRequest* request, const KvLoadOptions* loadOptions) {
  if (input == nullptr || request == nullptr || request->StructSize != sizeof(KvVectorRequest) ||
      request->Write == nullptr || request->Page < 0 || request->Page > kv::kMaxPages ||
      (request->PdfVersion != 0 &&
       (request->PdfVersion < kMinPdfVersion || request->PdfVersion > kMaxPdfVersion)) ||
      (request->Format != KV_VECTOR_PDF && request->Format != KV_VECTOR_SVG && request->Format != KV_VECTOR_EPS)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (request->HasBox != 0 && !(request->Box[2] > request->Box[0] && request->Box[3] > request->Box[1])) {
    return ERROR_INVALID_PARAMETER;
  }
  Job job{request, {}};
  if (kv::ReadLoadOptions(loadOptions, &job.settings) != SUCCESS) return ERROR_INVALID_PARAMETER;

  kv::HandleGuard file(KernelOpen(input, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  // A DOS EPS file: its PostScript section, as the EPS filter reads it.
  const KV_WCHAR* name = input;
  std::vector<uint8_t> section;
  kv::MemoryStreamGuard stream;
  uint8_t head[12] = {};
  if (KernelRead(file.get(), head, sizeof head) == static_cast<int64_t>(sizeof head) && head[0] == 0xC5 &&
      head[1] == 0xD0 && head[2] == 0xD3 && head[3] == 0xC6) {
    const auto le = [&head](int at) {
      return static_cast<uint32_t>(head[at]) | static_cast<uint32_t>(head[at + 1]) << 8 |
             static_cast<uint32_t>(head[at + 2]) << 16 | static_cast<uint32_t>(head[at + 3]) << 24;
    };
    const uint32_t offset = le(4), length = le(8);
    const int64_t size = KernelSeek(file.get(), 0, KV_SEEK_END);
    if (offset == 0 || length == 0 || size < 0 || static_cast<int64_t>(offset) + length > size) {
      return ERROR_INVALID_FORMAT;
    }
    section.resize(length);
    if (KernelSeek(file.get(), offset, KV_SEEK_SET) != static_cast<int64_t>(offset) ||
        KernelRead(file.get(), section.data(), length) != static_cast<int64_t>(length)) {
      return ERROR_FILE_READ;
    }
    file.close();
    const KV_RESULT opened =
        KernelOpenMemoryStream(stream.out(), 0, kMemoryStreamKind, section.data(), static_cast<int64_t>(length));
    if (opened != SUCCESS) return opened;
    name = kSectionName;
    file.reset(KernelOpen(name, KV_ACCESS_READ, KV_MODE_READ));
    if (!file.valid()) return ERROR_FILE_OPEN;
  }
  KernelSeek(file.get(), 0, KV_SEEK_SET);
  kvpdf::Document doc;
  KV_RESULT r = kvpdf::InspectDocument(file.get(), &doc);
  if (r != SUCCESS) return r;
  if (doc.sniff.kind == kvpdf::DocumentKind::kNone) return ERROR_INVALID_FORMAT;
  const bool isPdf = doc.sniff.kind == kvpdf::DocumentKind::kPdf;
  if (isPdf && request->HasBox != 0) return ERROR_NOT_SUPPORTED;

  std::vector<uint8_t> out, pdf;
  const int32_t one = request->Page > 0 ? request->Page : 1;
  // The page is what is drawn: measured here, in the same sandbox and under
  // the same limits, unless a box was given. SVG and EPS show one page.
  const bool tight = job.settings.Has(LOAD_FLAG_TIGHT) && request->HasBox == 0;
  if (tight) {
    r = Tighten(job, name, file.get(), request->Format == KV_VECTOR_PDF ? request->Page : one, &doc);
    if (r != SUCCESS) return r;
  }
  if (request->Format == KV_VECTOR_PDF) {
    if (isPdf && request->Page == 0 && !tight) {
      // Copied as it is: a PDF asked for whole needs nothing done to it.
      r = ReadAll(file.get(), &out);
      if (r == SUCCESS && out.size() > job.settings.writeLimit) r = ERROR_WRITE_LIMIT;
    } else {
      r = MakePdf(job, doc, name, file.get(), request->Page, &out);
    }
  } else if (request->Format == KV_VECTOR_SVG && isPdf && section.empty() && !tight) {
    file.close();
    r = ToSvg(job, input, one, &out);
  } else {
    // Every page when none is asked for: the warm renderer's form. SVG
    // takes the first page of that PDF, EPS likewise.
    r = MakePdf(job, doc, name, file.get(), request->Page, &pdf);
    file.close();
    if (r == SUCCESS) r = request->Format == KV_VECTOR_SVG ? SvgOfPdfBytes(job, pdf, &out) : ToEps(job, pdf, &out);
  }
  if (r != SUCCESS) return r;
  if (out.empty()) return ERROR_NO_SUCH_PAGE;
  return request->Write(request->WriteData, out.data(), out.size());
}

}  // namespace

extern "C" KV_EXPORT KV_RESULT K_PdfToolsWriteVector(const KV_WCHAR* input, const KvVectorRequest* request,
                                                     const KvLoadOptions* loadOptions) noexcept {
  try {
    return WriteVector(input, request, loadOptions);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

// The warm renderers of the vector outputs are this library's own: a host
// (or a test) that wants them gone now ends the idle ones, as with the
// PostScript/PDF filter's KvPdfxEndIdleRenderers.
extern "C" KV_EXPORT void KcVecxEndIdleRenderers() noexcept { kvgs::EndIdleRenderers(); }
