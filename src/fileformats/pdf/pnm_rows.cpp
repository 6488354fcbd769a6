// Streaming P6 reader: header state machine, then fixed-size rows.
#include "pnm_rows.h"

#include <cstring>

#include "internal/kvclasses_.h"

namespace kvpdf {

// Turns a P6 image arriving in arbitrary chunks into calls on a row target. Consume feeds header
// bytes one at a time to HeaderByte, which calls Begin and allocates the row buffer, then gathers
// samples into that one buffer and calls Row for each full row and End after the last.
PnmRowReader::~PnmRowReader() {
  if (row_ != nullptr) KV_FREE(row_);
}

KV_RESULT PnmRowReader::HeaderByte(uint8_t c) noexcept {
  if (++headerBytes_ > kMaxHeader) return ERROR_RENDER_FAILED;
  const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  switch (state_) {
    case kMagic:
      // headerBytes_ is already incremented, so the two magic bytes land at 0 and 1.
      magic_[headerBytes_ - 1] = c;
      if (headerBytes_ == 2) {
        if (magic_[0] != 'P' || magic_[1] != '6') return ERROR_RENDER_FAILED;
        state_ = kFields;
      }
      return SUCCESS;
    case kComment:
      if (c == '\n' || c == '\r') state_ = kFields;
      return SUCCESS;
    case kFields:
      // A '#' directly after a digit is not a comment and fails below as a non-space.
      if (c == '#' && digits_ == 0) {
        state_ = kComment;
        return SUCCESS;
      }
      if (c >= '0' && c <= '9') {
        if (++digits_ > 10) return ERROR_RENDER_FAILED;
        fields_[fieldCount_] = fields_[fieldCount_] * 10 + (c - '0');
        return SUCCESS;
      }
      if (!space) return ERROR_RENDER_FAILED;
      if (digits_ == 0) return SUCCESS;  // whitespace between fields
      digits_ = 0;
      if (++fieldCount_ < 3) return SUCCESS;
      // The single whitespace byte after maxval ends the header.
      if (fields_[2] != 255 || fields_[0] < 1 || fields_[1] < 1 || fields_[0] > INT32_MAX / 3 ||
          fields_[1] > INT32_MAX) {
        return ERROR_RENDER_FAILED;
      }
      width_ = static_cast<int32_t>(fields_[0]);
      height_ = static_cast<int32_t>(fields_[1]);
      {
        // Begin comes before the allocation, so a target that wants only the size costs no row
        // buffer.
        const kvgs::SinkAnswer a = target_->Begin(width_, height_);
        if (a.step != kvgs::SinkAnswer::Step::kMore) {
          state_ = kDone;
          return a.failure;
        }
      }
      rowBytes_ = static_cast<size_t>(width_) * 3;
      row_ = static_cast<uint8_t*>(KV_ALLOC(rowBytes_));
      if (row_ == nullptr) return ERROR_NO_MEMORY;
      state_ = kRows;
      return SUCCESS;
    default:
      return ERROR_RENDER_FAILED;
  }
}

kvgs::SinkAnswer PnmRowReader::Consume(const uint8_t* data, size_t count) noexcept {
  size_t i = 0;
  while (i < count) {
    if (state_ == kDone) return kvgs::SinkAnswer::Enough();  // a second page: not wanted
    if (state_ != kRows) {
      KV_RESULT r = HeaderByte(data[i++]);
      if (r != SUCCESS) return kvgs::SinkAnswer::From(r);
      continue;
    }
    // Chunks need not match rows: at width 2 a row is 6 bytes, so chunks of 4 and 5 bytes complete
    // row 0 and leave 3 bytes of row 1.
    size_t take = rowBytes_ - rowFill_;
    if (take > count - i) take = count - i;
    std::memcpy(row_ + rowFill_, data + i, take);
    rowFill_ += take;
    i += take;
    if (rowFill_ == rowBytes_) {
      rowFill_ = 0;
      KV_RESULT r = target_->Row(row_, rowIndex_);
      if (r != SUCCESS) return kvgs::SinkAnswer::From(r);
      if (++rowIndex_ == height_) {
        state_ = kDone;
        r = target_->End();
        return r == SUCCESS ? kvgs::SinkAnswer::Enough() : kvgs::SinkAnswer::From(r);
      }
    }
  }
  return state_ == kDone ? kvgs::SinkAnswer::Enough() : kvgs::SinkAnswer::More();
}

// A Row failure leaves the state at kRows, so its own code is reported only by Consume.
KV_RESULT PnmRowReader::Finish() noexcept {
  // The child ended without a complete page: no showpage, or cut short.
  return state_ == kDone ? SUCCESS : ERROR_RENDER_FAILED;
}

}  // namespace kvpdf
