// libFuzzer target for the WMF player's pure core: header, sizing and
// playback on arbitrary bytes, onto a canvas that checks every call it gets
// and hands it on to the filter's cairo canvas, so that an input costs what
// drawing it really costs (the cost mode of scripts/ci-fuzz.sh looks for
// slow inputs). The last input byte picks the resolution for placeable
// files, so one target covers every sizing path. An "impossible" call (a
// coordinate that is not finite, an image of no pixels, an image ended that
// was never begun) aborts, so the fuzzer reports it like a crash.
#include <cairo.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cairo_canvas.h"
#include "wmf_player.h"

namespace {

using namespace kfwmfx;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Finite(double v) { return std::isfinite(v); }

// Checks each call, then hands it to next (when there is one).
class CheckingCanvas final : public WmfCanvas {
 public:
  explicit CheckingCanvas(WmfCanvas* next) : next_(next) {}
  void MoveTo(double x, double y) override {
    Check(Finite(x) && Finite(y));
    if (next_ != nullptr) next_->MoveTo(x, y);
  }
  void LineTo(double x, double y) override {
    Check(Finite(x) && Finite(y));
    if (next_ != nullptr) next_->LineTo(x, y);
  }
  void ClosePath() override {
    if (next_ != nullptr) next_->ClosePath();
  }
  void Ellipse(double cx, double cy, double rx, double ry) override {
    Check(Finite(cx) && Finite(cy) && rx > 0 && ry > 0 && Finite(rx) && Finite(ry));
    if (next_ != nullptr) next_->Ellipse(cx, cy, rx, ry);
  }
  void Arc(double cx, double cy, double rx, double ry, double from, double to, bool clockwise) override {
    Check(Finite(cx) && Finite(cy) && rx > 0 && ry > 0 && Finite(rx) && Finite(ry));
    // A sweep of at most a full turn, so the curve has a bounded length.
    Check(Finite(from) && Finite(to) && std::fabs(to - from) <= 2 * M_PI + 1e-9);
    if (next_ != nullptr) next_->Arc(cx, cy, rx, ry, from, to, clockwise);
  }
  void FillAndStroke(const WmfBrush* brush, const WmfPen* pen, bool winding) override {
    if (pen != nullptr) Check(pen->Width >= 1 && Finite(pen->Width));
    if (next_ != nullptr) next_->FillAndStroke(brush, pen, winding);
  }
  void Text(double x, double y, const char* utf8, const WmfTextStyle& style) override {
    Check(Finite(x) && Finite(y) && Finite(style.Size) && Finite(style.Angle));
    Check(utf8 != nullptr && utf8[0] != 0 && std::strlen(utf8) <= 2048);
    Check(style.Face != nullptr && std::strlen(style.Face) <= 32);
    if (next_ != nullptr) next_->Text(x, y, utf8, style);
  }
  uint32_t* BeginImage(int32_t width, int32_t height, size_t* stride) override {
    Check(width > 0 && height > 0 && !begun_);
    Check(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxPixels);
    image_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xDEADBEEFu);
    width_ = static_cast<size_t>(width);
    *stride = static_cast<size_t>(width);
    begun_ = true;
    return image_.data();
  }
  void EndImage(double x0, double y0, double x1, double y1) override {
    Check(begun_ && Finite(x0) && Finite(y0) && Finite(x1) && Finite(y1));
    // Every pixel was written, and only with a 24-bit colour.
    for (uint32_t p : image_) Check((p & 0xFF000000u) == 0);
    begun_ = false;
    if (next_ == nullptr) return;
    size_t stride = 0;
    const size_t height = image_.size() / width_;
    uint32_t* out = next_->BeginImage(static_cast<int32_t>(width_), static_cast<int32_t>(height), &stride);
    if (out == nullptr) return;
    for (size_t row = 0; row < height; ++row) {
      std::memcpy(out + row * stride, image_.data() + row * width_, width_ * sizeof(uint32_t));
    }
    next_->EndImage(x0, y0, x1, y1);
  }
  void Finish() const { Check(!begun_); }

  static constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

 private:
  WmfCanvas* next_;
  std::vector<uint32_t> image_;
  size_t width_ = 0;
  bool begun_ = false;
};

// The surface the filter would draw on, for pictures of at most 2^22
// pixels (larger ones are only checked, to keep a run's memory small).
struct Surface {
  explicit Surface(const WmfFrame& frame) {
    if (frame.Width > 32767 || frame.Height > 32767 || frame.Width * frame.Height > (int64_t{1} << 22)) return;
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(frame.Width),
                                         static_cast<int>(frame.Height));
    cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
    canvas = std::make_unique<CairoCanvas>(cr);
  }
  ~Surface() {
    canvas.reset();
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  std::unique_ptr<CairoCanvas> canvas;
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
  Surface surface(frame);
  CheckingCanvas canvas(surface.canvas.get());
  WmfLimits limits;
  limits.MaxImagePixels = CheckingCanvas::kMaxPixels;
  limits.MaxWork = WorkBudget(frame);
  limits.MaxPathWork = PathWorkBudget(size);
  const WmfStatus played = PlayWmf(data, size, header, frame, objects.data(), &canvas, limits);
  Check(played == WmfStatus::Ok || played == WmfStatus::Damaged || played == WmfStatus::TooMuchWork);
  canvas.Finish();
  return 0;
}
