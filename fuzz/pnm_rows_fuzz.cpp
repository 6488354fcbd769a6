// The PDF companion's reader of the renderer's PPM output, fed as a pipe
// would feed it. Byte 0 is the size of the pieces (1 to 256); the rest is
// the stream, each piece in a block of exactly its size. The same stream fed
// in one piece must give the same answer and the same rows; rows come in
// order, each readable, and never more than the header's height; a size
// above the pixel limit is refused by the target before a row is made, as
// the companion's own target does.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "pnm_rows.h"

namespace {

class Target final : public kvpdf::RowTarget {
 public:
  kvgs::SinkAnswer Begin(int32_t width, int32_t height) noexcept override {
    fuzz::Expect(!begun_, "Begin twice", 0);
    fuzz::Expect(width >= 1 && height >= 1, "size not positive", width < 1 ? width : height);
    begun_ = true;
    width_ = width;
    height_ = height;
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > fuzz::kPixelLimit) {
      return kvgs::SinkAnswer::From(ERROR_IMAGE_TOO_LARGE);
    }
    return kvgs::SinkAnswer::More();
  }
  KV_RESULT Row(const uint8_t* rgb, int32_t index) noexcept override {
    fuzz::Expect(begun_ && !ended_, "row outside Begin and End", index);
    fuzz::Expect(index == rows_, "rows out of order", index);
    fuzz::Expect(index < height_, "row past the height", index);
    for (int64_t i = 0; i < int64_t{width_} * 3; ++i) hash_ = (hash_ ^ rgb[i]) * 1099511628211ull;
    ++rows_;
    return SUCCESS;
  }
  KV_RESULT End() noexcept override {
    fuzz::Expect(rows_ == height_, "End before the last row", rows_);
    ended_ = true;
    return SUCCESS;
  }

  bool begun_ = false, ended_ = false;
  int32_t width_ = 0, height_ = 0, rows_ = 0;
  uint64_t hash_ = 1469598103934665603ull;
};

using Step = kvgs::SinkAnswer::Step;

struct Outcome {
  kvgs::SinkAnswer consumed = kvgs::SinkAnswer::More();
  KV_RESULT finished = ERROR_RENDER_FAILED;
  Target target;
};

void Feed(const uint8_t* data, size_t size, size_t piece, Outcome* out) {
  kvpdf::PnmRowReader reader(&out->target);
  for (size_t at = 0; at < size && out->consumed.step == Step::kMore; at += piece) {
    const size_t n = std::min(piece, size - at);
    std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
    std::memcpy(block.get(), data + at, n);
    out->consumed = reader.Consume(block.get(), n);
  }
  // The runner asks whether the page is complete only when every piece was taken.
  if (out->consumed.step == Step::kMore) out->finished = reader.Finish();
  fuzz::Expect(reader.sawHeader() == out->target.begun_ || out->consumed.step == Step::kFail,
               "header seen but not begun", 0);
}

}  // namespace

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0];
  const fuzz::Baseline baseline;
  {
    Outcome pieces, whole;
    Feed(data + 1, size - 1, piece, &pieces);
    Feed(data + 1, size - 1, size, &whole);
    for (const Outcome* o : {&pieces, &whole}) {
      fuzz::Expect(o->consumed.step != Step::kFail ||
                       fuzz::OneOf(o->consumed.failure, {ERROR_RENDER_FAILED, ERROR_IMAGE_TOO_LARGE, ERROR_NO_MEMORY}),
                   "Consume result", o->consumed.failure);
      fuzz::Expect(fuzz::OneOf(o->finished, {SUCCESS, ERROR_RENDER_FAILED}), "Finish result", o->finished);
      // The stream stops at the last row of the first page; a stream that
      // ends before it is incomplete.
      fuzz::Expect((o->consumed.step == Step::kEnough) == o->target.ended_, "Consume disagrees with the rows",
                   static_cast<long long>(o->consumed.step));
      if (o->consumed.step == Step::kMore) fuzz::Expect(o->finished == ERROR_RENDER_FAILED, "an incomplete page finished", 0);
    }
    fuzz::Expect(pieces.consumed == whole.consumed && pieces.finished == whole.finished,
                 "the answer depends on the piece size", pieces.consumed.failure);
    fuzz::Expect(pieces.target.rows_ == whole.target.rows_ && pieces.target.hash_ == whole.target.hash_,
                 "the rows depend on the piece size", pieces.target.rows_);
  }
  baseline.Check("PPM rows");
  return 0;
}
