// The PDF codec: K_PdfToolsDistiller turns PostScript into PDF with the
// sandboxed Ghostscript child's pdfwrite device; K_PdfToSvgDocument turns a
// PDF's first page into SVG text with poppler and cairo's SVG surface.
// Both read their input through the kernel's file operations.
#include <cairo-svg.h>
#include <cairo.h>
#include <poppler.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "gs_input.h"
#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "document_page.h"

namespace {

constexpr int32_t kUtf8Capacity = KV_MAX_PATH * 4 + 1;
constexpr int64_t kMaxPdfBytes = int64_t{1} << 30;   // read whole into memory for poppler
constexpr uint64_t kMaxSvgBytes = uint64_t{1} << 29;  // SVG text of one page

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

KV_RESULT Distill(KvDistillerOutput* output, KvDistillerOptions* options, KvDistillerInput* input) {
  if (output == nullptr || options == nullptr || input == nullptr) return ERROR_INVALID_PARAMETER;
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
  const int64_t skip = page.sniff.kind == kvpdf::DocumentKind::kPostScript ? page.sniff.skip : 0;
  kvgs::DocumentFile document;
  KV_RESULT opened = document.Open(input->FileName, file.get(), skip, page.size >= 0 ? page.size - skip : -1);
  if (opened != SUCCESS) return opened;

  kvgs::RunOptions run;
  // pdfwrite compresses colour and grey images as JPEG unless told not to;
  // Flate keeps them as they were drawn, so the PDF loads to the same pixels.
  run.arguments = {"-sDEVICE=pdfwrite",
                   "-dAutoFilterColorImages=false",
                   "-dColorImageFilter=/FlateEncode",
                   "-dAutoFilterGrayImages=false",
                   "-dGrayImageFilter=/FlateEncode",
                   argument};
  kvpdf::PostScriptPageArguments(page, (options->Flags & KV_DISTILL_FULL_PAGE) != 0, &run.arguments,
                                 &run.argumentsAfterDocument);
  if (options->TimeLimitSeconds != 0) run.timeLimitSeconds = options->TimeLimitSeconds;
  run.document = document.descriptor();
  run.fileSizeLimit = uint64_t{2} << 30;
  KV_RESULT r = kvgs::RunGhostscript(run, nullptr);
  file.close();
  // pdfwrite leaves a plausible partial PDF behind when it fails.
  if (r == SUCCESS && !IsUsablePdf(output->FileName)) r = ERROR_RENDER_FAILED;
  if (r != SUCCESS) KernelDeleteFile(output->FileName);
  return r;
}

// cairo's SVG output, gathered in kernel blocks.
struct SvgBuffer {
  uint8_t* data = nullptr;
  uint64_t length = 0, capacity = 0;
  ~SvgBuffer() {
    if (data != nullptr) KV_FREE(data);
  }
};

cairo_status_t WriteSvg(void* closure, const unsigned char* bytes, unsigned int count) {
  auto* b = static_cast<SvgBuffer*>(closure);
  if (b->length + count + 1 > kMaxSvgBytes) return CAIRO_STATUS_WRITE_ERROR;
  if (b->length + count + 1 > b->capacity) {
    uint64_t capacity = b->capacity < 65536 ? 65536 : b->capacity * 2;
    while (capacity < b->length + count + 1) capacity *= 2;
    auto* grown = static_cast<uint8_t*>(KV_ALLOC(capacity));
    if (grown == nullptr) return CAIRO_STATUS_NO_MEMORY;
    if (b->length > 0) std::memcpy(grown, b->data, b->length);
    if (b->data != nullptr) KV_FREE(b->data);
    b->data = grown;
    b->capacity = capacity;
  }
  std::memcpy(b->data + b->length, bytes, count);
  b->length += count;
  return CAIRO_STATUS_SUCCESS;
}


KV_RESULT ToSvg(const KV_WCHAR* pdfFileName, KvSvgDocument** document) {
  if (document == nullptr) return ERROR_INVALID_PARAMETER;
  *document = nullptr;
  if (pdfFileName == nullptr) return ERROR_INVALID_PARAMETER;
  kv::BlockGuard pdf;
  int64_t size = 0;
  KV_RESULT r = ReadWhole(pdfFileName, &pdf, &size);
  if (r != SUCCESS) return r;

  // The bytes stay ours; poppler's objects are gone before they are freed.
  SvgBuffer svg;
  double width = 0, height = 0;
  {
    // Each call has its own document, but poppler shares colour-management
    // state behind them (ThreadSanitizer catches its profiles being freed by
    // one thread while another made them): one conversion at a time.
    std::lock_guard<std::mutex> lock(PopplerLock());
    GObjectRef<PopplerDocument> doc;
    doc.p = OpenPdf(pdf, size);
    if (doc.p == nullptr) return ERROR_RENDER_FAILED;
    if (poppler_document_get_n_pages(doc.p) < 1) return ERROR_RENDER_FAILED;
    GObjectRef<PopplerPage> page;
    page.p = poppler_document_get_page(doc.p, 0);
    if (page.p == nullptr) return ERROR_RENDER_FAILED;
    poppler_page_get_size(page.p, &width, &height);
    if (!(width > 0) || !(height > 0) || width > kv::kMaxPagePoints || height > kv::kMaxPagePoints) {
      return ERROR_RENDER_FAILED;
    }
    cairo_surface_t* surface = cairo_svg_surface_create_for_stream(&WriteSvg, &svg, width, height);
    cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PT);
    cairo_t* cr = cairo_create(surface);
    poppler_page_render_for_printing(page.p, cr);
    cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_status_t finished = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (drawn == CAIRO_STATUS_NO_MEMORY || finished == CAIRO_STATUS_NO_MEMORY) return ERROR_NO_MEMORY;
    if (drawn != CAIRO_STATUS_SUCCESS || finished != CAIRO_STATUS_SUCCESS || svg.length == 0) {
      return ERROR_RENDER_FAILED;
    }
  }
  kv::BlockGuard record(KV_ALLOC(sizeof(KvSvgDocument)));
  if (record.get() == nullptr) return ERROR_NO_MEMORY;
  KvSvgDocument* d = record.as<KvSvgDocument>();
  std::memset(d, 0, sizeof(*d));
  d->StructSize = sizeof(KvSvgDocument);
  svg.data[svg.length] = 0;
  d->Data = reinterpret_cast<char*>(svg.data);  // the buffer becomes the document's
  d->Length = svg.length;
  svg.data = nullptr;
  d->WidthPoints = width;
  d->HeightPoints = height;
  *document = static_cast<KvSvgDocument*>(record.release());
  return SUCCESS;
}

}  // namespace

extern "C" {

// options->LoadFlag (bit 0 of the load's flags) changes nothing in this
// distiller: the conversion is the same either way.
KV_EXPORT KV_RESULT K_PdfToolsDistiller(KvDistillerOutput* output, KvDistillerOptions* options,
                                        KvDistillerInput* input) noexcept {
  try {
    return Distill(output, options, input);
  } catch (const std::bad_alloc&) {  // only before the child starts: nothing written yet
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

KV_EXPORT KV_RESULT K_PdfToSvgDocument(const KV_WCHAR* pdfFileName, KvSvgDocument** document) noexcept {
  try {
    return ToSvg(pdfFileName, document);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

}  // extern "C"
