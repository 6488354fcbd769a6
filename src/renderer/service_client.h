// A run handed to the per-user renderer service (service_main.cpp), when it
// is running: the job runs on the service's warm renderers, under this
// run's own limits, and the page comes back through a pipe into the run's
// sink. When there is no service, it refuses, or it fails before the page
// is whole, the run goes on with the process's own renderers: the part of
// the page the sink has already had is checked against the new run's first
// bytes (ResumeSink) and not given twice.
#ifndef KV_SERVICE_CLIENT_H
#define KV_SERVICE_CLIENT_H

#include <cstdint>

#include "gs_process.h"

namespace kvgs {

// What a run on the service left for the run that takes over from it.
struct ServedPart {
  uint64_t bytes = 0;  // given to the sink
  uint64_t hash = 14695981039346656037ull;  // FNV-1a of those bytes
  int64_t elapsedMs = 0;                    // of the run's time limit
};

// Answers kNotServed when the run must go on with the process's own
// renderers (*part says how far the service got), else the run's answer as
// RunGhostscript gives it. limitMs: what is left of the run's time.
inline constexpr KV_RESULT kNotServed = 4;
KV_RESULT RunOnService(const RunOptions& options, int64_t limitMs, RunOutcome* outcome, ServedPart* part) noexcept;

// Passes on what comes after part.bytes; the bytes before must be those the
// sink already had (ERROR_RENDER_FAILED when they are not, or when the run
// ends before them).
class ResumeSink final : public OutputSink {
 public:
  ResumeSink(OutputSink* inner, const ServedPart& part) : inner_(inner), part_(part) {}
  SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override;
  KV_RESULT Finish() noexcept override;

 private:
  OutputSink* inner_;
  ServedPart part_;
  uint64_t seen_ = 0;
  uint64_t hash_ = ServedPart().hash;
};

}  // namespace kvgs

#endif
