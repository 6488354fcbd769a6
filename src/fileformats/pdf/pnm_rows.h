// Reads the first raw PPM image (P6, maxval 255) from a byte stream as it
// arrives, and hands it on row by row. Ghostscript writes a comment line into
// the header; comments are skipped wherever the format allows them.
#ifndef KV_PDF_PNM_ROWS_H
#define KV_PDF_PNM_ROWS_H

#include <cstddef>
#include <cstdint>

#include "gs_process.h"

namespace kvpdf {

class RowTarget {
 public:
  virtual ~RowTarget() = default;
  // The resolution the page is drawn at, in dots per inch, told before
  // Begin by whoever knows it.
  virtual void DrawnAt(double /*xDpi*/, double /*yDpi*/) noexcept {}
  // The image's size, before any row: more to go on, enough to stop here
  // (only the size was wanted), or a failure.
  virtual kvgs::SinkAnswer Begin(int32_t width, int32_t height) noexcept = 0;
  // One row of width * 3 bytes R, G, B (R, G, B, A from the PNG reader),
  // top row first.
  virtual KV_RESULT Row(const uint8_t* rgb, int32_t index) noexcept = 0;
  // After the last row.
  virtual KV_RESULT End() noexcept = 0;
};

// A reader of the renderer's output (raw PPM, or PNG with alpha): the rows
// of the page it decodes go to target.
class RowReader : public kvgs::OutputSink {
 public:
  explicit RowReader(RowTarget* target) noexcept : target_(target) {}
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;
  // Whether the page's header came: a run that ends without one drew no page.
  virtual bool sawHeader() const noexcept = 0;

 protected:
  RowTarget* target_;
};

class PnmRowReader final : public RowReader {
 public:
  using RowReader::RowReader;
  ~PnmRowReader() override;

  kvgs::SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override;
  KV_RESULT Finish() noexcept override;

  bool sawHeader() const noexcept override { return state_ >= kRows; }
  int32_t width() const noexcept { return width_; }
  int32_t height() const noexcept { return height_; }

  // Header fields are bounded: 10 digits a number, 4 KiB of header in all.
  static constexpr size_t kMaxHeader = 4096;

 private:
  enum State { kMagic, kFields, kComment, kRows, kDone };
  KV_RESULT HeaderByte(uint8_t c) noexcept;

  State state_ = kMagic;
  size_t headerBytes_ = 0;
  uint8_t magic_[2] = {0, 0};
  int fieldCount_ = 0;
  int64_t fields_[3] = {0, 0, 0};
  int digits_ = 0;
  int32_t width_ = 0, height_ = 0;
  uint8_t* row_ = nullptr;  // KernelAlloc'ed, width * 3 bytes
  size_t rowBytes_ = 0, rowFill_ = 0;
  int32_t rowIndex_ = 0;
};

}  // namespace kvpdf

#endif
