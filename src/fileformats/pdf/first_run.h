// What the renderer drew while fltInfo measured a page, kept for the fltLoad
// of the same document, so that describing and loading a file start the
// interpreter once, and one time limit covers both.
//
// - One record for the process: the newest measuring run. A load takes it
//   when the renderer, its arguments and the document's bytes are all the
//   same (compared byte for byte, never by name or date), so a file changed
//   in between is run again.
// - The page is kept when it has at most kMaxKeptPageBytes of RGB; a larger
//   one is kept as its run time only, charged against the load's limit.
// - Documents above kMaxKeptDocumentBytes are not kept at all.
#ifndef KV_PDF_FIRST_RUN_H
#define KV_PDF_FIRST_RUN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drawn_box.h"
#include "pnm_rows.h"

namespace kvpdf {

using kv::kMaxKeptPageBytes;
inline constexpr uint64_t kMaxKeptDocumentBytes = uint64_t{64} << 20;

struct RunKey {
  std::string program;
  std::vector<std::string> arguments;  // the whole argument list, the document's place included
  bool operator==(const RunKey&) const = default;
};

struct FirstRun {
  int32_t width = 0, height = 0;
  double xDpi = 0, yDpi = 0;  // as drawn; 0 when nobody told
  int32_t channels = 3;       // R, G, B, or R, G, B, A for a transparent background
  std::vector<uint8_t> rgb;   // width * height * channels bytes, top row first; empty when not kept
  int64_t elapsedMs = 0;
  // A drawn-box measurement of one page (drawn_page.h) keeps its box, and
  // no page, for the load that cuts the page to it.
  bool measuredBox = false;
  kvgs::DrawnBox box;
  bool hasPage() const { return !rgb.empty(); }
};

// Collects the first page of a measuring run: its size and resolution
// always, its rows when they fit the limit above (otherwise the run is
// stopped at the header).
class PageKeeper final : public RowTarget {
 public:
  explicit PageKeeper(int32_t channels) noexcept { run_.channels = channels; }
  void DrawnAt(double xDpi, double yDpi) noexcept override {
    run_.xDpi = xDpi;
    run_.yDpi = yDpi;
  }
  kvgs::SinkAnswer Begin(int32_t width, int32_t height) noexcept override;
  KV_RESULT Row(const uint8_t* rgb, int32_t index) noexcept override;
  KV_RESULT End() noexcept override { return SUCCESS; }
  FirstRun& run() { return run_; }

 private:
  FirstRun run_;
};

// Keeps a finished measuring run over the document read from descriptor.
void KeepFirstRun(const RunKey& key, int document, FirstRun run) noexcept;
// Takes the kept run when key and the document's bytes match; false otherwise.
bool TakeFirstRun(const RunKey& key, int document, FirstRun* out) noexcept;
// Hands a kept page to target as the renderer would.
KV_RESULT ReplayPage(const FirstRun& run, RowTarget* target) noexcept;

}  // namespace kvpdf

#endif
