// The bbox device's report, read from the child's stderr.
#include "drawn_box.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kvgs {
namespace {

constexpr char kReport[] = "%%HiResBoundingBox:";

// With the tolerance of 0.02, 99.99 becomes 100 while 99.97 stays as it is.
double Snapped(double v) {
  const double whole = std::round(v);
  return std::fabs(v - whole) <= kDrawnBoxTolerance ? whole : v;
}

// A plain decimal number as the device prints it (%f), locale independent.
bool Number(const char*& p, const char* end, double* v) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* start = p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  double value = 0, scale = 1;
  // Counts digits on both sides of the point together, so ".5" and "5." are numbers and a lone "."
  // is not. Reaching 30 digits refuses the number.
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9' && digits < 30) value = value * 10 + (*p++ - '0'), ++digits;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p >= '0' && *p <= '9' && digits < 30) scale /= 10, value += (*p++ - '0') * scale, ++digits;
  }
  if (digits == 0 || digits >= 30) {
    p = start;
    return false;
  }
  *v = negative ? -value : value;
  return true;
}

}  // namespace

bool ParseDrawnBoxLine(const char* text, size_t count, DrawnBox* box) noexcept {
  // The array's size includes its closing zero, which the line does not carry.
  const size_t n = sizeof(kReport) - 1;
  if (count < n || std::memcmp(text, kReport, n) != 0) return false;
  const char* p = text + n;
  const char* end = text + count;
  double v[4];
  for (double& x : v) {
    if (!Number(p, end, &x)) return false;
  }
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  // Anything but blanks after the fourth number refuses the line, and box is then left untouched.
  if (p != end) return false;
  DrawnBox b;
  // Compares the sides before snapping: a mark from 9.99 to 10.01 counts as drawn, though both
  // sides then become 10.
  b.drawn = v[2] > v[0] && v[3] > v[1];
  if (b.drawn) {
    b.llx = Snapped(v[0]);
    b.lly = Snapped(v[1]);
    b.urx = Snapped(v[2]);
    b.ury = Snapped(v[3]);
  }
  *box = b;
  return true;
}

KV_RESULT DrawnBoxReader::Line() noexcept {
  DrawnBox box;
  // An overlong line is refused unparsed, since line_ holds just its first kMaxLine bytes.
  const bool report = !overlong_ && ParseDrawnBoxLine(line_, length_, &box);
  // Reset before any return, so that the next line starts empty whatever this one was.
  length_ = 0;
  overlong_ = false;
  if (!report) return SUCCESS;
  if (boxes_.size() >= static_cast<size_t>(kv::kMaxMeasuredPages)) return ERROR_NOT_SUPPORTED;
  try {
    boxes_.push_back(box);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
  return SUCCESS;
}

// A chunk may end in the middle of a line; line_ and length_ carry the piece over to the next
// call.
SinkAnswer DrawnBoxReader::Consume(const uint8_t* data, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      const KV_RESULT r = Line();
      if (r != SUCCESS) return SinkAnswer::From(r);
      if (wanted_ > 0 && boxes_.size() >= static_cast<size_t>(wanted_)) return SinkAnswer::Enough();
    } else if (length_ < kMaxLine) {
      line_[length_++] = c;
    } else {
      overlong_ = true;
    }
  }
  return SinkAnswer::More();
}

// A last line without a newline is still waiting in line_ and is read here.
KV_RESULT DrawnBoxReader::Finish() noexcept { return length_ == 0 && !overlong_ ? SUCCESS : Line(); }

KV_RESULT MeasureDrawnBoxes(RunOptions run, int32_t wanted, std::vector<DrawnBox>* boxes) noexcept {
  try {
    DrawnBoxReader reader(wanted);
    // run is a copy, so the caller's own options keep their arguments and sinks.
    run.arguments.insert(run.arguments.begin(), kBoxDeviceSwitch);
    run.sink = nullptr;
    run.errorSink = &reader;
    RunOutcome outcome;
    const KV_RESULT r = RunGhostscript(run, &outcome);
    // A failed run leaves the caller's list as it was, even if some pages were measured.
    if (r != SUCCESS) return r;
    *boxes = reader.boxes();
    return SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
}

}  // namespace kvgs
