// The checks shared by the targets of the PDF companion's readers of the
// renderer's output (PPM rows, and PNG rows for a transparent page), fed as
// a pipe would feed them. Byte 0 is the size of the pieces (1 to 256); the
// rest is the stream, each piece in a block of exactly its size. The same
// stream fed in one piece must give the same answer and the same rows; rows
// come in order, each readable, and never more than the header's height; a
// size above the pixel limit is refused by the target before a row is made,
// as the companion's own target does.
#ifndef KV_FUZZ_RENDERER_ROWS_FUZZ_H
#define KV_FUZZ_RENDERER_ROWS_FUZZ_H

#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "pnm_rows.h"

namespace fuzz {

class RowsTarget final : public kvpdf::RowTarget {
 public:
  explicit RowsTarget(int channels) : channels_(channels) {}

  kvgs::SinkAnswer Begin(int32_t width, int32_t height) noexcept override {
    Expect(!begun_, "Begin twice", 0);
    Expect(width >= 1 && height >= 1, "size not positive", width < 1 ? width : height);
    begun_ = true;
    width_ = width;
    height_ = height;
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kPixelLimit) {
      return kvgs::SinkAnswer::From(ERROR_IMAGE_TOO_LARGE);
    }
    return kvgs::SinkAnswer::More();
  }
  KV_RESULT Row(const uint8_t* samples, int32_t index) noexcept override {
    Expect(begun_ && !ended_, "row outside Begin and End", index);
    Expect(index == rows_, "rows out of order", index);
    Expect(index < height_, "row past the height", index);
    for (int64_t i = 0; i < int64_t{width_} * channels_; ++i) hash_ = (hash_ ^ samples[i]) * 1099511628211ull;
    ++rows_;
    return SUCCESS;
  }
  KV_RESULT End() noexcept override {
    Expect(rows_ == height_, "End before the last row", rows_);
    ended_ = true;
    return SUCCESS;
  }

  const int channels_;
  bool begun_ = false, ended_ = false;
  int32_t width_ = 0, height_ = 0, rows_ = 0;
  uint64_t hash_ = 1469598103934665603ull;
};

using Step = kvgs::SinkAnswer::Step;

struct RowsOutcome {
  explicit RowsOutcome(int channels) : target(channels) {}
  kvgs::SinkAnswer consumed = kvgs::SinkAnswer::More();
  KV_RESULT finished = ERROR_RENDER_FAILED;
  RowsTarget target;
};

template <class Reader>
void FeedRows(const uint8_t* data, size_t size, size_t piece, RowsOutcome* out) {
  Reader reader(&out->target);
  for (size_t at = 0; at < size && out->consumed.step == Step::kMore; at += piece) {
    const size_t n = std::min(piece, size - at);
    std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
    std::memcpy(block.get(), data + at, n);
    out->consumed = reader.Consume(block.get(), n);
  }
  // The runner asks whether the page is complete only when every piece was taken.
  if (out->consumed.step == Step::kMore) out->finished = reader.Finish();
  Expect(reader.sawHeader() == out->target.begun_ || out->consumed.step == Step::kFail, "header seen but not begun",
         0);
}

// How much of a failure must be the same however the stream was cut: the
// rows handed on before it, and whether it was seen while the stream came or
// only at its end (a stream that ends before the page does). A failed page is
// thrown away whole and the load answers the same code either way, so only a
// reader's own promise asks for more: libpng decodes a chunk's data before it
// checks the chunk's CRC, and may hold back what it has until more arrives,
// so how far it got when it fails follows the pieces.
enum class RowsBeforeFailure { kSame, kMayDiffer };

// What the load answers in the end.
inline KV_RESULT PageResult(const RowsOutcome& o) {
  if (o.consumed.step == Step::kEnough) return SUCCESS;
  return o.consumed.step == Step::kFail ? o.consumed.failure : o.finished;
}

// One input through Reader, whose rows carry CHANNELS bytes a pixel.
template <class Reader>
int CheckRowReader(const uint8_t* data, size_t size, int channels, RowsBeforeFailure before_failure,
                   const char* what) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0];
  const Baseline baseline;
  {
    RowsOutcome pieces(channels), whole(channels);
    FeedRows<Reader>(data + 1, size - 1, piece, &pieces);
    FeedRows<Reader>(data + 1, size - 1, size, &whole);
    for (const RowsOutcome* o : {&pieces, &whole}) {
      Expect(o->consumed.step != Step::kFail ||
                 OneOf(o->consumed.failure, {ERROR_RENDER_FAILED, ERROR_IMAGE_TOO_LARGE, ERROR_NO_MEMORY}),
             "Consume result", o->consumed.failure);
      Expect(OneOf(o->finished, {SUCCESS, ERROR_RENDER_FAILED}), "Finish result", o->finished);
      // The stream stops at the last row of the first page; a stream that
      // ends before it is incomplete.
      Expect((o->consumed.step == Step::kEnough) == o->target.ended_, "Consume disagrees with the rows",
             static_cast<long long>(o->consumed.step));
      if (o->consumed.step == Step::kMore) Expect(o->finished == ERROR_RENDER_FAILED, "an incomplete page finished", 0);
    }
    if (before_failure == RowsBeforeFailure::kSame) {
      Expect(pieces.consumed == whole.consumed && pieces.finished == whole.finished,
             "the answer depends on the piece size", pieces.consumed.failure);
    }
    Expect(PageResult(pieces) == PageResult(whole), "the result depends on the piece size", PageResult(pieces));
    if (before_failure == RowsBeforeFailure::kSame || PageResult(pieces) == SUCCESS) {
      Expect(pieces.target.rows_ == whole.target.rows_ && pieces.target.hash_ == whole.target.hash_,
             "the rows depend on the piece size", pieces.target.rows_);
    }
  }
  baseline.Check(what);
  return 0;
}

}  // namespace fuzz

#endif
