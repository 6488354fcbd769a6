// The messages between a host and its warm renderer (renderer_main.cpp), on
// a SOCK_SEQPACKET socket: one message is one record, so no framing of our
// own. Descriptors travel beside a job as SCM_RIGHTS.
//
// Host to renderer: a Job (header, then `stringCount` NUL-terminated
// strings: the job's private folder first, then its arguments as on a
// Ghostscript command line after the switches the renderer was started
// with), with the descriptors for standard output, standard error and, when
// `hasInput` is set, the document, which the job holds as kJobDocumentFd;
// or Cancel, which ends the running job (answered at once, before the job
// is reaped); or Warm, which has the renderer make its warm-up drawing now
// rather than after its first job (for a renderer started ahead of work).
// Renderer to host: Reply kReady once, when Ghostscript is initialised (with
// kRefused when these switches cannot give every job a fresh start); then
// Reply kEnded once for every job, with the job's wait status, or kRefused
// when the job could not even start.
#ifndef KV_RENDERER_WIRE_H
#define KV_RENDERER_WIRE_H

#include <cstddef>
#include <cstdint>

namespace kvgs::wire {

enum : uint32_t {
  kJob = 0x4a4f4231,
  kCancel = 0x43414e31,
  kReady = 0x52445931,
  kEnded = 0x454e4431,
  kWarm = 0x5741524d,
};

// Large enough for a folder path and a page set-up; a job beyond it is run
// the one-shot way.
inline constexpr size_t kMaxMessage = 32 * 1024;
inline constexpr int kJobDescriptors = 3;
// The descriptor of the control socket in the renderer (a job has none),
// and of the document in a job.
inline constexpr int kControlFd = 3;
inline constexpr int kJobDocumentFd = 4;
// The process names of a job forked ahead that waits for its job, and of a
// job (the renderer's own).
inline constexpr char kSpareName[] = "kvpdf-spare";
inline constexpr char kJobName[] = "kvpdf-renderer";

struct Job {
  uint32_t type = kJob;
  int32_t timeLimitSeconds = 0;
  uint64_t addressSpaceLimit = 0;
  uint64_t fileSizeLimit = 0;
  uint32_t hasInput = 0;
  uint32_t stringCount = 0;
};

struct Cancel {
  uint32_t type = kCancel;
};

struct Warm {
  uint32_t type = kWarm;
};

inline constexpr int32_t kRefused = -1;

struct Reply {
  uint32_t type = kEnded;
  int32_t waitStatus = kRefused;
};

}  // namespace kvgs::wire

#endif
