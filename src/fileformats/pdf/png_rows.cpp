// Streaming PNG reader over libpng's progressive interface. libpng reports
// errors by longjmp: the functions it may leave that way hold no objects
// with destructors.
#include "png_rows.h"

#include <png.h>

#include <csetjmp>

namespace kvpdf {
namespace {

void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

PngRowReader* ReaderOf(png_structp png) { return static_cast<PngRowReader*>(png_get_progressive_ptr(png)); }

void InfoCallback(png_structp png, png_infop) { ReaderOf(png)->OnInfo(); }
void RowCallback(png_structp png, png_bytep row, png_uint_32 index, int) { ReaderOf(png)->OnRow(row, index); }
void EndCallback(png_structp png, png_infop) { ReaderOf(png)->OnEnd(); }

}  // namespace

PngRowReader::~PngRowReader() {
  auto png = static_cast<png_structp>(png_);
  auto info = static_cast<png_infop>(info_);
  if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
}

void PngRowReader::OnInfo() noexcept {
  auto png = static_cast<png_structp>(png_);
  auto info = static_cast<png_infop>(info_);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  // Rows arrive once each, in order, only without interlacing.
  if (interlace != PNG_INTERLACE_NONE || w > INT32_MAX / 4 || h > INT32_MAX) {
    failure_ = ERROR_RENDER_FAILED;
    done_ = true;
    return;
  }
  // Whatever the renderer chose, 8-bit R, G, B (and A) comes out.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (channels_ == 4) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  else png_set_strip_alpha(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * channels_) {
    failure_ = ERROR_RENDER_FAILED;
    done_ = true;
    return;
  }
  width_ = static_cast<int32_t>(w);
  height_ = static_cast<int32_t>(h);
  png_uint_32 xPerMetre = 0, yPerMetre = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xPerMetre, &yPerMetre, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
      xPerMetre > 0 && yPerMetre > 0) {
    target_->DrawnAt(xPerMetre * 0.0254, yPerMetre * 0.0254);
  }
  const kvgs::SinkAnswer a = target_->Begin(width_, height_);
  if (a.step != kvgs::SinkAnswer::Step::kMore) {
    failure_ = a.failure;
    done_ = true;
  }
}

void PngRowReader::OnRow(const uint8_t* row, uint32_t index) noexcept {
  if (done_ || row == nullptr || index >= static_cast<uint32_t>(height_)) return;
  const KV_RESULT r = target_->Row(row, static_cast<int32_t>(index));
  if (r == SUCCESS) ++rows_;
  if (r != SUCCESS) {
    failure_ = r;
    done_ = true;
  }
}

void PngRowReader::OnEnd() noexcept {
  if (done_) return;
  done_ = true;
  // libpng takes image data that ends early for a warning and goes on to
  // the end of the file: the rows it never gave make the page incomplete.
  failure_ = rows_ == height_ ? target_->End() : ERROR_RENDER_FAILED;
}

kvgs::SinkAnswer PngRowReader::Consume(const uint8_t* data, size_t count) noexcept {
  if (done_) return failure_ == SUCCESS ? kvgs::SinkAnswer::Enough() : kvgs::SinkAnswer::From(failure_);
  if (!started_) {
    started_ = true;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) return kvgs::SinkAnswer::From(ERROR_NO_MEMORY);
    png_ = png;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) return kvgs::SinkAnswer::From(ERROR_NO_MEMORY);
    info_ = info;
    png_set_progressive_read_fn(png, this, InfoCallback, RowCallback, EndCallback);
  }
  auto png = static_cast<png_structp>(png_);
  auto info = static_cast<png_infop>(info_);
  if (png == nullptr || info == nullptr) return kvgs::SinkAnswer::From(ERROR_NO_MEMORY);
  if (setjmp(png_jmpbuf(png))) {
    done_ = true;
    if (failure_ == SUCCESS) failure_ = ERROR_RENDER_FAILED;
    return kvgs::SinkAnswer::From(failure_);
  }
  png_process_data(png, info, const_cast<uint8_t*>(data), count);
  if (!done_) return kvgs::SinkAnswer::More();
  return failure_ == SUCCESS ? kvgs::SinkAnswer::Enough() : kvgs::SinkAnswer::From(failure_);
}

KV_RESULT PngRowReader::Finish() noexcept {
  // The child ended without a complete page: no showpage, or cut short.
  if (!done_) return ERROR_RENDER_FAILED;
  return failure_;
}

}  // namespace kvpdf
