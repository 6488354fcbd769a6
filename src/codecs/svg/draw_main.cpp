// kvsvg-draw (svg_draw.h): the SVG codec's drawing, in a sandboxed child
// started under the renderer's guard and limits, so that librsvg, and the
// decoders of the pictures an SVG carries, meet a stranger's document in a
// process of their own. Before anything is decoded, what the pictures claim
// is held against the pixel limit and the memory the child may take.
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_output.h"
#include "gs_process.h"
#include "internal/kvlimits_.h"
#include "svg_draw.h"
#include "svg_pictures.h"

namespace {

using kvsvg::kDrawNotDrawn;
using kvsvg::kDrawOutOfMemory;
using kvsvg::kDrawPictureTooLarge;

using kvgs::WriteAll;

template <typename T>
bool Number(const char* text, T* out) {
  const char* end = text + std::strlen(text);
  const auto r = std::from_chars(text, end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

struct Text {
  char* bytes = nullptr;
  size_t length = 0;
  ~Text() { g_free(bytes); }
};

// The whole SVG text, from the descriptor the runner hands over. 1: done;
// 0: not a text the codec gives; -1: no memory for it.
int ReadText(Text* text) {
  struct stat st {};
  if (fstat(kvgs::kDocumentDescriptor, &st) != 0 || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kv::kMaxSvgBytes) {
    return 0;
  }
  text->length = static_cast<size_t>(st.st_size);
  text->bytes = static_cast<char*>(g_try_malloc(text->length));
  if (text->bytes == nullptr) return -1;
  size_t got = 0;
  while (got < text->length) {
    const ssize_t n = pread(kvgs::kDocumentDescriptor, text->bytes + got, text->length - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  return 1;
}

int Draw(int32_t width, int32_t height, double viewportWidth, double viewportHeight, uint64_t pixelLimit) {
  Text text;
  const int read = ReadText(&text);
  if (read <= 0) return read < 0 ? kDrawOutOfMemory : kDrawNotDrawn;

  const kvsvg::PictureCensus census = kvsvg::CountPictures(text.bytes, text.length);
  if (census.largestPixels > pixelLimit) return kDrawPictureTooLarge;
  // Under an address-space limit a block this large is only mapped, never
  // touched: asking for it answers whether the drawing can fit at all,
  // before a decoder is half way through a picture it cannot hold.
  const uint64_t pagePixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const uint64_t need = kvsvg::DrawingBytes(census, pagePixels);
  if (need > SIZE_MAX) return kDrawOutOfMemory;
  void* room = std::malloc(static_cast<size_t>(need));
  if (room == nullptr) return kDrawOutOfMemory;
  std::free(room);

  GError* error = nullptr;
  RsvgHandle* svg = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(text.bytes),
                                              static_cast<gsize>(text.length), &error);
  if (error != nullptr) g_error_free(error);
  if (svg == nullptr) return kDrawNotDrawn;  // the process ends here: nothing to free for anyone
  rsvg_handle_set_dpi(svg, 72);              // the document's sizes are points; the viewport scales

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return kDrawOutOfMemory;
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  RsvgRectangle viewport{0, 0, viewportWidth, viewportHeight};
  error = nullptr;
  const gboolean drawn = rsvg_handle_render_document(svg, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  const cairo_status_t status = cairo_status(cr);
  if (status == CAIRO_STATUS_NO_MEMORY) return kDrawOutOfMemory;
  if (!drawn || status != CAIRO_STATUS_SUCCESS) return kDrawNotDrawn;
  cairo_surface_flush(surface);

  char header[64];
  const int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
  if (n <= 0 || !WriteAll(header, static_cast<size_t>(n))) return kDrawNotDrawn;
  const uint8_t* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  auto* row = static_cast<uint8_t*>(g_try_malloc(static_cast<size_t>(width) * 3));
  if (row == nullptr) return kDrawOutOfMemory;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    for (int32_t x = 0; x < width; ++x) {
      uint32_t word;
      std::memcpy(&word, src + static_cast<size_t>(x) * 4, 4);  // native-endian 0x00RRGGBB
      row[x * 3] = static_cast<uint8_t>(word >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(word >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(word);
    }
    if (!WriteAll(row, static_cast<size_t>(width) * 3)) return kDrawNotDrawn;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t width = 0, height = 0;
  double viewportWidth = 0, viewportHeight = 0;
  uint64_t pixelLimit = 0;
  if (argc != 6 || !Number(argv[1], &width) || !Number(argv[2], &height) || !Number(argv[3], &viewportWidth) ||
      !Number(argv[4], &viewportHeight) || !Number(argv[5], &pixelLimit) || width < 1 || height < 1 ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > pixelLimit || !(viewportWidth > 0) ||
      !(viewportHeight > 0) || viewportWidth > 1e9 || viewportHeight > 1e9) {
    return kDrawNotDrawn;
  }
  return Draw(width, height, viewportWidth, viewportHeight, pixelLimit);
}
