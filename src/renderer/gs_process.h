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
// - The document is a descriptor (gs_input.h) that the child reads as the
//   file kDocumentPath, named after -f between the caller's arguments before
//   and after it; no file name of the host's stands on the command line.
//   stdin is empty. stdout and stderr are read through poll(), so neither can
//   block the other.
// - The child runs under a guard process (gs_guard.h) in a new process group,
//   confined by the kernel (confine.h: files, network, exec, signals), with
//   all other descriptors closed, a minimal environment, a private, empty
//   temporary directory ($TMPDIR and $HOME) that is removed with everything in
//   it after the child is gone, and limits on address space, CPU time and
//   file size; the directory's whole contents are bounded too (writeLimit,
//   measured every few tens of milliseconds): ERROR_WRITE_LIMIT. So are
//   the contents of all the runs of the process at once, by the room the
//   temporary file system has (write_account.h): a run past its share is
//   stopped with ERROR_WRITE_LIMIT, one on a file system something else
//   filled ends with ERROR_TEMP_FILE. Neither child nor directory outlives
//   the host: its death in any way (SIGKILL too, from any thread) ends the
//   run and removes the directory.
// - The time limit covers one load, earlier runs for it included (spentMs);
//   a limit already spent answers ERROR_TIME_LIMIT without starting anything.
// - On the time limit the run is ended and the answer is ERROR_TIME_LIMIT.
//   Guard and child are reaped before RunGhostscript returns, on every path
//   but one: a run the sink stopped because it had the whole page, whose
//   folder is empty, is answered at once (the folder removed) and its
//   killed child reaped by a thread of the library, while the host uses the
//   page; AwaitEndedRuns waits for those, as the library's unloading and
//   the process's exit do.
#ifndef KV_GS_PROCESS_H
#define KV_GS_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/kvlimits_.h"
#include "kvtypes.h"

namespace kvgs {

// What a sink answers to a piece of output. Stopping because everything
// wanted has arrived is no result code: it has a step of its own.
struct SinkAnswer {
  enum class Step : uint8_t {
    kMore,    // go on
    kEnough,  // stop the child: everything wanted has arrived
    kFail,    // stop the child; failure becomes the run's answer
  };
  Step step;
  KV_RESULT failure;  // SUCCESS unless kFail

  static constexpr SinkAnswer More() noexcept { return {Step::kMore, SUCCESS}; }
  static constexpr SinkAnswer Enough() noexcept { return {Step::kEnough, SUCCESS}; }
  // SUCCESS goes on: a step that succeeded asks for more.
  static constexpr SinkAnswer From(KV_RESULT r) noexcept { return r == SUCCESS ? More() : SinkAnswer{Step::kFail, r}; }
  bool operator==(const SinkAnswer&) const = default;
};

// Receives the child's stdout as it arrives.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual SinkAnswer Consume(const uint8_t* data, size_t count) noexcept = 0;
  // The child's stdout ended; SUCCESS when what arrived is complete.
  virtual KV_RESULT Finish() noexcept = 0;
};

// The document's name inside the child: the descriptor it inherits.
inline constexpr int kDocumentDescriptor = 4;
inline constexpr const char* kDocumentPath = "/proc/self/fd/4";

struct RunOptions {
  std::vector<std::string> arguments;  // after the runner's own safety switches
  int document = -1;                   // a readable, seekable descriptor; -1: no document
  std::vector<std::string> argumentsAfterDocument;
  int32_t timeLimitSeconds = kv::kDefaultTimeLimitSeconds;
  int64_t spentMs = 0;  // of the limit, spent by an earlier run for the same load
  uint64_t addressSpaceLimit = kv::kDefaultRendererAddressSpace;
  uint64_t fileSizeLimit = kv::kRendererFileSizeLimit;
  uint64_t writeLimit = kv::kDefaultRendererWriteLimit;  // the private directory's total; 0: the default
  OutputSink* sink = nullptr;          // null: stdout is read and dropped
  bool reuse = false;                  // may run on a warm renderer (gs_pool.h), or the
                                       // user's renderer service (service_client.h)
  uint64_t pixelLimit = 0;             // of the page; 0: none. The sink checks it, the service too
  // Also handed the child's whole stderr (errorText keeps its start only):
  // for a device that reports there, as the bbox device does. Its answers
  // count as the sink's do.
  OutputSink* errorSink = nullptr;
  // A program of the project's own (ProgramBeside) to run in place of
  // Ghostscript, under the same guard, sandbox and limits, with exactly
  // `arguments`: no Ghostscript switches, the document only as its
  // descriptor. Never on a warm renderer.
  std::string program;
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
// ERROR_WRITE_LIMIT, ERROR_TEMP_FILE, ERROR_NO_MEMORY, ERROR_SYSTEM_LIMIT (no
// descriptor or process for the run: the limits of open files or
// processes), or the sink's own code.
KV_RESULT RunGhostscript(const RunOptions& options, RunOutcome* outcome) noexcept;

// Returns once every run answered before its child was reaped is reaped.
void AwaitEndedRuns() noexcept;

// The variable that names the program to run in place of Ghostscript (an
// absolute path; for tests and wrappers). Read only through the two below.
inline constexpr char kGhostscriptVariable[] = "KV_GS_PROGRAM";
// Whether that variable is set: such a program is always run one-shot, and
// its writes are not confined to the run's folder.
bool GhostscriptForced();

// The program that RunGhostscript would start, or empty when there is none.
std::string FindGhostscript();

// A program of the project's own: $overrideVariable when that names an
// executable by an absolute path (for tests), else `name` in the folder of
// the library (or program) this code is linked into; empty when neither is
// there.
std::string ProgramBeside(const char* name, const char* overrideVariable);

}  // namespace kvgs

#endif
