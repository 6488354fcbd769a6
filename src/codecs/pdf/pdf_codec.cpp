// The PDF codec: K_PdfToolsDistiller turns PostScript into PDF with the
// sandboxed Ghostscript child's pdfwrite device; K_PdfToSvgDocument turns a
// PDF's first page into SVG text with poppler and cairo's SVG surface, in a
// sandboxed child of its own (kvpdf-svg, svg_main.cpp). Both read their
// input through the kernel's file operations.
#include <poppler.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "gs_input.h"
#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "internal/kvoptions_.h"
#include "document_page.h"
#include "drawn_page.h"

namespace {

constexpr int32_t kUtf8Capacity = KV_MAX_PATH * 4 + 1;
using kv::kMaxPdfBytes;
using kv::kMaxSvgBytes;

// A wide name from a fixed record field: terminated within the field, not
// empty, and valid UTF-16.
bool NameOf(const KV_WCHAR* field, std::string* out) {
  size_t n = 0;
  while (n < KV_MAX_PATH && field[n] != 0) ++n;
  if (n == 0 || n == KV_MAX_PATH) return false;
  char text[kUtf8Capacity];
  if (KernelWideToUtf8(field, text, kUtf8Capacity) <= 0) return false;
  *out = text;
  return true;
}

// Ghostscript reads an output name starting with '%' as a device ("%pipe%...")
// and one starting with '|' as a command; "-" is its standard output. Those
// are refused; any other '%' is a page-number template to it, so it is
// doubled to stand for itself.
bool OutputArgument(const std::string& name, std::string* argument) {
  if (name.empty() || name[0] == '%' || name[0] == '|' || name == "-") return false;
  std::string escaped;
  for (char c : name) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  *argument = "-sOutputFile=" + escaped;
  return true;
}

// The whole file, read through the kernel into one block.
KV_RESULT ReadWhole(const KV_WCHAR* name, kv::BlockGuard* block, int64_t* length) {
  kv::HandleGuard file(KernelOpen(name, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  const int64_t size = KernelSeek(file.get(), 0, KV_SEEK_END);
  if (size <= 0) return size == 0 ? ERROR_RENDER_FAILED : ERROR_FILE_READ;
  if (size > kMaxPdfBytes) return ERROR_IMAGE_TOO_LARGE;
  if (KernelSeek(file.get(), 0, KV_SEEK_SET) != 0) return ERROR_FILE_READ;
  block->reset(KV_ALLOC(static_cast<uint64_t>(size)));
  if (block->get() == nullptr) return ERROR_NO_MEMORY;
  int64_t got = 0;
  while (got < size) {
    int64_t n = KernelRead(file.get(), block->as<uint8_t>() + got, size - got);
    if (n <= 0) return ERROR_FILE_READ;
    got += n;
  }
  *length = size;
  return SUCCESS;
}

template <typename T>
struct GObjectRef {
  T* p = nullptr;
  ~GObjectRef() {
    if (p != nullptr) g_object_unref(p);
  }
};

// poppler's document over bytes that stay the caller's.
PopplerDocument* OpenPdf(const kv::BlockGuard& bytes, int64_t length) {
  GBytes* view = g_bytes_new_static(bytes.get(), static_cast<gsize>(length));
  GError* error = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(view, nullptr, &error);
  g_bytes_unref(view);  // the document holds its own reference
  if (error != nullptr) g_error_free(error);
  return doc;
}

// What pdfwrite wrote is only taken when poppler opens it and finds a page.
std::mutex& PopplerLock() {
  static std::mutex lock;
  return lock;
}

bool IsUsablePdf(const KV_WCHAR* name) {
  kv::BlockGuard bytes;
  int64_t length = 0;
  if (ReadWhole(name, &bytes, &length) != SUCCESS) return false;
  std::lock_guard<std::mutex> lock(PopplerLock());
  GObjectRef<PopplerDocument> doc;
  doc.p = OpenPdf(bytes, length);
  return doc.p != nullptr && poppler_document_get_n_pages(doc.p) >= 1;
}

// loadOptions: the load's own record, when the caller has one to give: its
// memory and write limits hold for the distilling as for every renderer run.
KV_RESULT Distill(KvDistillerOutput* output, KvDistillerOptions* options, KvDistillerInput* input,
                  const KvLoadOptions* loadOptions) {
  if (output == nullptr || options == nullptr || input == nullptr) return ERROR_INVALID_PARAMETER;
  kv::LoadSettings settings;
  if (kv::ReadLoadOptions(loadOptions, &settings) != SUCCESS) return ERROR_INVALID_PARAMETER;
  if (output->StructSize != sizeof(KvDistillerOutput) || input->StructSize != sizeof(KvDistillerInput) ||
      options->StructSize != sizeof(KvDistillerOptions)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (options->TimeLimitSeconds < 0 || options->TimeLimitSeconds > kv::kMaxTimeLimitSeconds) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string outputName, argument;
  if (!NameOf(output->FileName, &outputName) || !OutputArgument(outputName, &argument)) {
    return ERROR_INVALID_PARAMETER;
  }
  size_t n = 0;
  while (n < KV_MAX_PATH && input->FileName[n] != 0) ++n;
  if (n == 0 || n == KV_MAX_PATH) return ERROR_INVALID_PARAMETER;

  // The input reaches the child as a descriptor, never as a name on its command line.
  kv::HandleGuard file(KernelOpen(input->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  // The program gets the page the PostScript filter gives it (its box, a
  // showpage when it shows none), without what real files put in front of
  // it (a Ctrl-D, a byte-order mark, a PJL header).
  kvpdf::Document page;
  const KV_RESULT inspected = kvpdf::InspectDocument(file.get(), &page);
  if (inspected != SUCCESS) return inspected;
  // LOAD_FLAG_TIGHT: the page is the box the page asked for draws.
  const KV_RESULT tightened = kvpdf::TightenPage(input->FileName, file.get(), &page, settings);
  if (tightened != SUCCESS) return tightened;
  const int64_t skip = page.sniff.kind == kvpdf::DocumentKind::kPostScript ? page.sniff.skip : 0;
  kvgs::DocumentFile document;
  KV_RESULT opened = document.Open(input->FileName, file.get(), skip, page.size >= 0 ? page.size - skip : -1);
  if (opened != SUCCESS) return opened;

  kvgs::RunOptions run;
  // pdfwrite compresses colour and grey images as JPEG unless told not to;
  // Flate keeps them as they were drawn, so the PDF loads to the same pixels.
  // It also turns pages whose text runs up the page unless told not to: the
  // PDF keeps the page as the program drew it, as every other route shows it.
  run.arguments = {"-sDEVICE=pdfwrite",
                   "-dAutoRotatePages=/None",
                   "-dAutoFilterColorImages=false",
                   "-dColorImageFilter=/FlateEncode",
                   "-dAutoFilterGrayImages=false",
                   "-dGrayImageFilter=/FlateEncode",
                   argument};
  kvpdf::PostScriptPageArguments(page, (options->Flags & KV_DISTILL_FULL_PAGE) != 0, &run.arguments,
                                 &run.argumentsAfterDocument);
  if (options->TimeLimitSeconds != 0) run.timeLimitSeconds = options->TimeLimitSeconds;
  run.addressSpaceLimit = settings.MemoryLimitOr(kv::kDefaultRendererAddressSpace);
  run.writeLimit = settings.writeLimit;
  run.document = document.descriptor();
  run.fileSizeLimit = kv::kDistillerFileSizeLimit;
  KV_RESULT r = kvgs::RunGhostscript(run, nullptr);
  file.close();
  // pdfwrite leaves a plausible partial PDF behind when it fails.
  if (r == SUCCESS && !IsUsablePdf(output->FileName)) r = ERROR_RENDER_FAILED;
  if (r != SUCCESS) KernelDeleteFile(output->FileName);
  return r;
}

// The converter's output: its header line, then the SVG text, gathered in
// kernel blocks.
class SvgSink final : public kvgs::OutputSink {
 public:
  ~SvgSink() override {
    if (data_ != nullptr) KV_FREE(data_);
  }
  kvgs::SinkAnswer Consume(const uint8_t* bytes, size_t count) noexcept override {
    while (!headerDone_ && count > 0) {
      const char c = static_cast<char>(*bytes++);
      --count;
      if (c == '\n') {
        header_[headerLength_] = 0;
        headerDone_ = true;
      } else if (headerLength_ + 1 < sizeof header_) {
        header_[headerLength_++] = c;
      } else {
        return kvgs::SinkAnswer::From(ERROR_RENDER_FAILED);
      }
    }
    return count == 0 || Append(bytes, count) ? kvgs::SinkAnswer::More()
                                              : kvgs::SinkAnswer::From(ERROR_RENDER_FAILED);
  }
  KV_RESULT Finish() noexcept override {
    if (!headerDone_ || length_ == 0) return ERROR_RENDER_FAILED;
    // Numbers in the C locale's form whatever the host's locale is.
    const char* const end = header_ + headerLength_;
    const auto w = std::from_chars(header_, end, width_);
    if (w.ec != std::errc() || w.ptr == end || *w.ptr != ' ') return ERROR_RENDER_FAILED;
    const auto h = std::from_chars(w.ptr + 1, end, height_);
    if (h.ec != std::errc() || h.ptr != end || !(width_ > 0) || !(height_ > 0) || width_ > kv::kMaxPagePoints ||
        height_ > kv::kMaxPagePoints) {
      return ERROR_RENDER_FAILED;
    }
    return SUCCESS;
  }

  // The SVG text, terminated, handed over with the page's size.
  KV_RESULT TakeDocument(KvSvgDocument** document) noexcept {
    kv::BlockGuard record(KV_ALLOC(sizeof(KvSvgDocument)));
    if (record.get() == nullptr) return ERROR_NO_MEMORY;
    KvSvgDocument* d = record.as<KvSvgDocument>();
    std::memset(d, 0, sizeof(*d));
    d->StructSize = sizeof(KvSvgDocument);
    data_[length_] = 0;
    d->Data = reinterpret_cast<char*>(data_);  // the buffer becomes the document's
    d->Length = length_;
    data_ = nullptr;
    d->WidthPoints = width_;
    d->HeightPoints = height_;
    *document = static_cast<KvSvgDocument*>(record.release());
    return SUCCESS;
  }

 private:
  bool Append(const uint8_t* bytes, size_t count) noexcept {
    if (length_ + count + 1 > kMaxSvgBytes) return false;
    if (length_ + count + 1 > capacity_) {
      uint64_t capacity = capacity_ < 65536 ? 65536 : capacity_ * 2;
      while (capacity < length_ + count + 1) capacity *= 2;
      auto* grown = static_cast<uint8_t*>(KV_ALLOC(capacity));
      if (grown == nullptr) return false;
      if (length_ > 0) std::memcpy(grown, data_, length_);
      if (data_ != nullptr) KV_FREE(data_);
      data_ = grown;
      capacity_ = capacity;
    }
    std::memcpy(data_ + length_, bytes, count);
    length_ += count;
    return true;
  }

  char header_[64] = {};
  size_t headerLength_ = 0;
  bool headerDone_ = false;
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0, capacity_ = 0;
  double width_ = 0, height_ = 0;
};

// The program that draws a PDF's page as SVG (svg_main.cpp), beside this codec.
constexpr const char* kSvgProgramName = "kvpdf-svg";
constexpr int kSvgExitOutOfMemory = 3;
constexpr int kSvgExitNoSuchPage = 4;

// poppler reads the stranger's PDF in the sandboxed child, under the
// renderer's guard, time and memory limits; this process only gathers text.
KV_RESULT ToSvg(const KV_WCHAR* pdfFileName, const KvLoadOptions* options, KvSvgDocument** document) {
  if (document == nullptr) return ERROR_INVALID_PARAMETER;
  *document = nullptr;
  kv::LoadSettings settings;
  if (pdfFileName == nullptr || kv::ReadLoadOptions(options, &settings) != SUCCESS) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(pdfFileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  const int64_t size = KernelSeek(file.get(), 0, KV_SEEK_END);
  if (size <= 0) return size == 0 ? ERROR_RENDER_FAILED : ERROR_FILE_READ;
  if (size > kMaxPdfBytes) return ERROR_IMAGE_TOO_LARGE;
  if (KernelSeek(file.get(), 0, KV_SEEK_SET) != 0) return ERROR_FILE_READ;
  kvgs::DocumentFile pdf;
  const KV_RESULT opened = pdf.Open(pdfFileName, file.get(), 0, -1);
  if (opened != SUCCESS) return opened;
  file.close();

  kvgs::RunOptions run;
  run.program = kvgs::ProgramBeside(kSvgProgramName, "KV_PDF_SVG_PROGRAM");
  if (run.program.empty()) return ERROR_PDF_MISSING;
  run.document = pdf.descriptor();
  run.arguments = {std::to_string(settings.page)};
  run.timeLimitSeconds = settings.timeLimitSeconds;
  run.addressSpaceLimit = settings.MemoryLimitOr(kv::kDefaultRendererAddressSpace);
  SvgSink svg;
  run.sink = &svg;
  kvgs::RunOutcome outcome;
  const KV_RESULT r = kvgs::RunGhostscript(run, &outcome);
  if (r != SUCCESS) {
    if (outcome.exitStatus == kSvgExitOutOfMemory) return ERROR_NO_MEMORY;
    if (outcome.exitStatus == kSvgExitNoSuchPage) return ERROR_NO_SUCH_PAGE;
    return r;
  }
  return svg.TakeDocument(document);
}

}  // namespace

extern "C" {

// options->LoadFlag (bit 0 of the load's flags) changes nothing in this
// distiller: the conversion is the same either way.
KV_EXPORT KV_RESULT K_PdfToolsDistillerWithOptions(KvDistillerOutput* output, KvDistillerOptions* options,
                                                   KvDistillerInput* input, const KvLoadOptions* loadOptions) noexcept {
  try {
    return Distill(output, options, input, loadOptions);
  } catch (const std::bad_alloc&) {  // only before the child starts: nothing written yet
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

KV_EXPORT KV_RESULT K_PdfToolsDistiller(KvDistillerOutput* output, KvDistillerOptions* options,
                                        KvDistillerInput* input) noexcept {
  return K_PdfToolsDistillerWithOptions(output, options, input, nullptr);
}

KV_EXPORT KV_RESULT K_PdfToSvgDocumentWithOptions(const KV_WCHAR* pdfFileName, const KvLoadOptions* loadOptions,
                                                  KvSvgDocument** document) noexcept {
  try {
    return ToSvg(pdfFileName, loadOptions, document);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

KV_EXPORT KV_RESULT K_PdfToSvgDocument(const KV_WCHAR* pdfFileName, KvSvgDocument** document) noexcept {
  return K_PdfToSvgDocumentWithOptions(pdfFileName, nullptr, document);
}

}  // extern "C"
