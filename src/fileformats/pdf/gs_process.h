// Runs the Ghostscript program as a sandboxed child process.
//
// Ghostscript is never linked in: PostScript from strangers has escaped its
// own sandbox often enough that a crash, an endless loop or a memory bomb must
// cost a killed child and a clear result code, never the host.
//
// Contracts:
// - The program is $KV_GS_PROGRAM when that is set (an absolute path, for
//   tests), otherwise "gs" searched on $PATH. Not found or not executable:
//   ERROR_RENDERER_MISSING.
// - argv only, no shell. The runner always puts -dSAFER -dBATCH -dNOPAUSE -q
//   and -sstdout=%stderr (so PostScript's own output can never be mixed into a
//   raster on stdout) in front of the caller's arguments.
// - stdin is fed from a kernel handle, read on the calling thread (kernel
//   redirections and memory streams are per thread), interleaved with reading
//   stdout and stderr through poll(), so neither side can block the other.
//   Writes use MSG_NOSIGNAL: the host never gets SIGPIPE.
// - The child runs in a new process group, with all other descriptors closed,
//   a minimal environment, a private, empty temporary directory ($TMPDIR and
//   $HOME) that is removed with everything in it after the child is gone, and
//   limits on address space, CPU time and file size.
// - On the time limit the whole group gets SIGKILL and the answer is
//   ERROR_TIME_LIMIT. The child is always reaped before RunGhostscript
//   returns, on every path.
#ifndef KV_GS_PROCESS_H
#define KV_GS_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvtypes.h"

namespace kvgs {

// Receives the child's stdout as it arrives.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // SUCCESS to go on; kDone to stop the child because everything wanted has
  // arrived; any other code stops the child and becomes the run's answer.
  virtual KV_RESULT Consume(const uint8_t* data, size_t count) noexcept = 0;
  // The child's stdout ended; SUCCESS when what arrived is complete.
  virtual KV_RESULT Finish() noexcept = 0;
  static constexpr KV_RESULT kDone = 2;
};

struct RunOptions {
  std::vector<std::string> arguments;  // after the runner's own safety switches
  KV_HANDLE input = KV_INVALID_HANDLE; // fed to stdin from its current position; -1: empty stdin
  int64_t inputLength = -1;            // bytes to feed; -1: up to the end of the file
  int32_t timeLimitSeconds = 30;
  uint64_t addressSpaceLimit = uint64_t{2} << 30;
  uint64_t fileSizeLimit = uint64_t{1} << 30;
  OutputSink* sink = nullptr;          // null: stdout is read and dropped
};

struct RunOutcome {
  int exitStatus = -1;   // exit code when the child exited by itself
  int signal = 0;        // signal that ended it, when it did not exit by itself
  bool timedOut = false;
  bool stoppedEarly = false;  // the sink had all it wanted, the child was killed
  std::string errorText;      // the start of the child's stderr, bounded
};

// SUCCESS when the child exited 0 (or was stopped because the sink was done)
// and the sink's Finish agreed; ERROR_RENDERER_MISSING, ERROR_TIME_LIMIT,
// ERROR_RENDER_FAILED (non-zero exit, death by signal, incomplete output),
// ERROR_FILE_READ (the input could not be read), ERROR_NO_MEMORY, or the
// sink's own code.
KV_RESULT RunGhostscript(const RunOptions& options, RunOutcome* outcome) noexcept;

// The program that RunGhostscript would start, or empty when there is none.
std::string FindGhostscript();

}  // namespace kvgs

#endif
