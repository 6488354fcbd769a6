// Reads the first PNG image from a byte stream as it arrives (libpng's
// progressive reader) and hands it on row by row as 8-bit R, G, B, A (or R,
// G, B): the renderer's output when the page's background is to stay
// transparent, or when the renderer chose the resolution itself. The
// resolution the image records (pHYs) is told to the target before Begin.
#ifndef KV_PDF_PNG_ROWS_H
#define KV_PDF_PNG_ROWS_H

#include <cstddef>
#include <cstdint>

#include "pnm_rows.h"

namespace kvpdf {

class PngRowReader final : public RowReader {
 public:
  // channels: 4 for R, G, B, A rows, 3 for R, G, B.
  explicit PngRowReader(RowTarget* target, int32_t channels = 4) noexcept
      : RowReader(target), channels_(channels) {}
  ~PngRowReader() override;

  kvgs::SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override;
  KV_RESULT Finish() noexcept override;
  bool sawHeader() const noexcept override { return width_ > 0; }

  // libpng's callbacks: the reader is their progressive pointer.
  void OnInfo() noexcept;
  void OnRow(const uint8_t* row, uint32_t index) noexcept;
  void OnEnd() noexcept;

 private:
  int32_t channels_;
  void* png_ = nullptr;   // png_structp
  void* info_ = nullptr;  // png_infop
  bool started_ = false, done_ = false;
  KV_RESULT failure_ = SUCCESS;
  int32_t width_ = 0, height_ = 0, rows_ = 0;
};

}  // namespace kvpdf

#endif
