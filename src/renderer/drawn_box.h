// What a page draws, as Ghostscript's bbox device measures it: the box of
// every mark made on each page shown, reported on the child's stderr as a
// %%HiResBoundingBox line a page. The run is any RunGhostscript run (the
// same sandbox, guard, time and write limits, one-shot or warm); only the
// device and the reading of stderr are the measurement's own.
#ifndef KV_RENDERER_DRAWN_BOX_H
#define KV_RENDERER_DRAWN_BOX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gs_process.h"

namespace kvgs {

// A page's drawn box in the page device's default coordinates (points);
// drawn false when the page shows no mark (the device says 0 0 0 0).
struct DrawnBox {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  bool drawn = false;
};

// The device switch of a measuring run.
inline constexpr const char* kBoxDeviceSwitch = "-sDEVICE=bbox";

// The device measures at 4000 dpi and a side may stand up to one of its
// pixels (0.018 pt) out of where it was drawn: a side this close to a whole
// point is taken as that point, so that a square drawn on whole points
// measures as it was drawn.
inline constexpr double kDrawnBoxTolerance = 0.02;

// Reads the device's report line by line. Lines it does not know (the
// document's own output shares stderr) are passed over; a line longer than
// kMaxLine is no report. More pages than kv::kMaxMeasuredPages fail with
// ERROR_NOT_SUPPORTED.
class DrawnBoxReader final : public OutputSink {
 public:
  static constexpr size_t kMaxLine = 256;
  // wanted above 0: the run is stopped once that many pages are measured.
  explicit DrawnBoxReader(int32_t wanted = 0) noexcept : wanted_(wanted) {}
  SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override;
  KV_RESULT Finish() noexcept override;
  const std::vector<DrawnBox>& boxes() const noexcept { return boxes_; }

 private:
  KV_RESULT Line() noexcept;
  char line_[kMaxLine];
  size_t length_ = 0;
  bool overlong_ = false;
  int32_t wanted_;
  std::vector<DrawnBox> boxes_;
};

// One report line, "%%HiResBoundingBox: llx lly urx ury"; false for any
// other line.
bool ParseDrawnBoxLine(const char* text, size_t count, DrawnBox* box) noexcept;

// Runs run (its arguments after kBoxDeviceSwitch, which this puts first;
// stdout is dropped) and answers each shown page's box, stopping it after
// wanted pages when wanted is above 0. RunGhostscript's answers, and
// ERROR_NOT_SUPPORTED past kv::kMaxMeasuredPages.
KV_RESULT MeasureDrawnBoxes(RunOptions run, int32_t wanted, std::vector<DrawnBox>* boxes) noexcept;

}  // namespace kvgs

#endif
