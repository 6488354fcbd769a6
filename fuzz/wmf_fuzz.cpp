// libFuzzer target for the WMF player's pure core: header, sizing and
// playback on arbitrary bytes, onto a canvas that checks every call it gets.
// The last input byte picks the resolution for placeable files, so one target
// covers every sizing path. An "impossible" call (a coordinate that is not
// finite, an image of no pixels, an image ended that was never begun) aborts,
// so the fuzzer reports it like a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wmf_player.h"

namespace {

using namespace kfwmfx;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Finite(double v) { return std::isfinite(v); }

class CheckingCanvas final : public WmfCanvas {
 public:
  void MoveTo(double x, double y) override { Check(Finite(x) && Finite(y)); }
  void LineTo(double x, double y) override { Check(Finite(x) && Finite(y)); }
  void ClosePath() override {}
  void Ellipse(double cx, double cy, double rx, double ry) override {
    Check(Finite(cx) && Finite(cy) && rx > 0 && ry > 0 && Finite(rx) && Finite(ry));
  }
  void Arc(double cx, double cy, double rx, double ry, double from, double to, bool) override {
    Check(Finite(cx) && Finite(cy) && rx > 0 && ry > 0 && Finite(rx) && Finite(ry));
    // A sweep of at most a full turn, so the curve has a bounded length.
    Check(Finite(from) && Finite(to) && std::fabs(to - from) <= 2 * M_PI + 1e-9);
  }
  void FillAndStroke(const WmfBrush*, const WmfPen* pen, bool) override {
    if (pen != nullptr) Check(pen->Width >= 1 && Finite(pen->Width));
  }
  void Text(double x, double y, const char* utf8, const WmfTextStyle& style) override {
    Check(Finite(x) && Finite(y) && Finite(style.Size) && Finite(style.Angle));
    Check(utf8 != nullptr && utf8[0] != 0 && std::strlen(utf8) <= 2048);
    Check(style.Face != nullptr && std::strlen(style.Face) <= 32);
  }
  uint32_t* BeginImage(int32_t width, int32_t height, size_t* stride) override {
    Check(width > 0 && height > 0 && !begun_);
    Check(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxPixels);
    image_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xDEADBEEFu);
    width_ = width;
    *stride = static_cast<size_t>(width);
    begun_ = true;
    return image_.data();
  }
  void EndImage(double x0, double y0, double x1, double y1) override {
    Check(begun_ && Finite(x0) && Finite(y0) && Finite(x1) && Finite(y1));
    // Every pixel was written, and only with a 24-bit colour.
    for (uint32_t p : image_) Check((p & 0xFF000000u) == 0);
    begun_ = false;
  }
  void Finish() const { Check(!begun_); }

  static constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

 private:
  std::vector<uint32_t> image_;
  int32_t width_ = 0;
  bool begun_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t dpi = 1 + data[size - 1];  // 1 to 256
  WmfHeader header;
  if (ReadWmfHeader(data, size, &header) != WmfStatus::Ok) return 0;
  Check(header.RecordsStart <= size);
  WmfFrame frame;
  if (MeasureWmf(data, size, dpi, &frame) != WmfStatus::Ok) return 0;
  Check(frame.Width >= 1 && frame.Height >= 1);
  Check(Finite(frame.OrgX) && Finite(frame.OrgY) && Finite(frame.ExtX) && Finite(frame.ExtY));
  std::vector<WmfObject> objects(header.ObjectCount);
  CheckingCanvas canvas;
  WmfLimits limits;
  limits.MaxImagePixels = CheckingCanvas::kMaxPixels;
  limits.MaxWork = WorkBudget(frame);
  const WmfStatus played = PlayWmf(data, size, header, frame, objects.data(), &canvas, limits);
  Check(played == WmfStatus::Ok || played == WmfStatus::Damaged || played == WmfStatus::TooMuchWork);
  canvas.Finish();
  return 0;
}
