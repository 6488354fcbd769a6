// kvpdf-svg PAGE: one page (from 1) of the PDF on descriptor 4 (gs_process.h's
// kDocumentDescriptor) as SVG text on standard output, after one line
// "WIDTH HEIGHT\n" giving the page in points. The PDF codec runs it as a
// sandboxed child under the renderer's guard and limits, so that poppler
// meets a stranger's PDF in a process of its own: a crash, a page that never
// ends or a memory bomb costs this process, never the host.
//
// Exit status: 0 done; 2 not a PDF with a usable page, or more SVG text than
// the codec takes; 3 out of memory; 4 the PDF has fewer pages.
#include <cairo-svg.h>
#include <cairo.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_output.h"
#include "gs_process.h"
#include "internal/kvlimits_.h"

namespace {

constexpr int kNotAPage = 2;
constexpr int kOutOfMemory = 3;
constexpr int kNoSuchPage = 4;

using kvgs::WriteAll;

struct Output {
  uint64_t written = 0;
  bool tooMuch = false;
};

cairo_status_t WriteSvg(void* closure, const unsigned char* bytes, unsigned int count) {
  auto* out = static_cast<Output*>(closure);
  if (out->written + count > kv::kMaxSvgBytes) {
    out->tooMuch = true;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  out->written += count;
  return WriteAll(bytes, count) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// The whole document, from the descriptor the runner hands over.
GBytes* ReadDocument() {
  struct stat st {};
  if (fstat(kvgs::kDocumentDescriptor, &st) != 0 || st.st_size <= 0 || st.st_size > kv::kMaxPdfBytes) {
    return nullptr;
  }
  const auto size = static_cast<size_t>(st.st_size);
  auto* bytes = static_cast<char*>(g_try_malloc(size));
  if (bytes == nullptr) return nullptr;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(kvgs::kDocumentDescriptor, bytes + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != size) {
    g_free(bytes);
    return nullptr;
  }
  return g_bytes_new_take(bytes, size);
}

// page: from 1, as the load asks for it.
int Convert(int page) {
  GBytes* bytes = ReadDocument();
  if (bytes == nullptr) return kNotAPage;
  GError* error = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, &error);
  g_bytes_unref(bytes);  // the document holds its own reference
  if (error != nullptr) g_error_free(error);
  if (doc == nullptr) return kNotAPage;
  const int pages = poppler_document_get_n_pages(doc);
  if (pages >= 1 && page > pages) return kNoSuchPage;
  PopplerPage* shown = pages >= 1 ? poppler_document_get_page(doc, page - 1) : nullptr;
  if (shown == nullptr) return kNotAPage;  // the process ends here: nothing to free for anyone
  double width = 0, height = 0;
  poppler_page_get_size(shown, &width, &height);
  if (!(width > 0) || !(height > 0) || width > kv::kMaxPagePoints || height > kv::kMaxPagePoints) return kNotAPage;

  char header[64];
  const int n = std::snprintf(header, sizeof header, "%.17g %.17g\n", width, height);
  if (n <= 0 || !WriteAll(header, static_cast<size_t>(n))) return kNotAPage;
  Output out;
  cairo_surface_t* surface = cairo_svg_surface_create_for_stream(&WriteSvg, &out, width, height);
  cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PT);
  cairo_t* cr = cairo_create(surface);
  poppler_page_render_for_printing(shown, cr);
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (out.tooMuch) return kNotAPage;
  if (drawn == CAIRO_STATUS_NO_MEMORY || finished == CAIRO_STATUS_NO_MEMORY) return kOutOfMemory;
  if (drawn != CAIRO_STATUS_SUCCESS || finished != CAIRO_STATUS_SUCCESS || out.written == 0) return kNotAPage;
  return 0;
}

}  // namespace

// argv[1]: the page, from 1 (the first when absent).
int main(int argc, char** argv) {
  int page = 1;
  if (argc > 1) {
    char* end = nullptr;
    const long asked = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != 0 || asked < 1 || asked > kv::kMaxPages) return kNotAPage;
    page = static_cast<int>(asked);
  }
  return Convert(page);
}
