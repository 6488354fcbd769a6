// Warm renderers: Ghostscript started once and handed job after job, for
// hosts (and `epsx convert --jobs`) that render many files. Design and
// measurements: README.md in this folder.
//
// Contracts:
// - A renderer is the program kvpdf-renderer (renderer_main.cpp) next to the
//   library this code is in, or $KV_GS_RENDERER (an absolute path, for
//   tests). It holds Ghostscript initialised with one set of switches and
//   forks a fresh copy of it for every job, so each job starts from a fresh
//   interpreter whatever the jobs before it did.
// - Every job keeps the one-shot sandbox: -dSAFER and the same switches,
//   its own private folder (removed when the job ends), a minimal
//   environment, its own address-space, CPU and file-size limits, and it can
//   read only its own input and the paths its arguments permit. Its time
//   limit is its own: a job that fails, times out or dies gives its own
//   answer, and the next job runs on a fresh copy.
// - A renderer is retired after kJobsPerRenderer jobs, and whenever it does
//   not answer as it should (a new one is started for the next job).
// - Renderers are started from one thread that lives as long as the pool, so
//   PR_SET_PDEATHSIG ends them with the host and not with whichever thread
//   asked first; they also end when their control socket does. Every job
//   process dies with its renderer. The pool ends all renderers when the
//   library is unloaded or the process exits, and EndIdleRenderers ends the
//   idle ones at once.
// - The first run with a set of switches is not pooled: a host that renders
//   one file starts one Ghostscript only; unless the host said it will
//   render many (PrepareRenderers).
// - Not pooled (answer kNotPooled, nothing done): a substitute program in
//   $KV_GS_PROGRAM, no renderer program, or arguments that a warm renderer
//   cannot run as the command line would (switches after the first file).
#ifndef KV_GS_POOL_H
#define KV_GS_POOL_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "gs_process.h"
#include "sandbox.h"

namespace kvgs {

inline constexpr int kJobsPerRenderer = 256;

struct Renderer;

// One job on a warm renderer. Start hands the job over and gives the job's
// output and error pipes; the caller reads them (as for a one-shot child),
// then Finish waits for the job's end and answers its wait status.
class WarmJob {
 public:
  static constexpr KV_RESULT kNotPooled = 3;
  // How long a cancelled job may take to be gone before its renderer is.
  static constexpr int64_t kCancelGraceMs = 2000;
  WarmJob();
  ~WarmJob();
  WarmJob(const WarmJob&) = delete;
  WarmJob& operator=(const WarmJob&) = delete;

  // SUCCESS, kNotPooled, ERROR_FILE_READ (the input), ERROR_TEMP_FILE,
  // ERROR_SYSTEM_LIMIT (no descriptor for its pipes) or ERROR_NO_MEMORY. On SUCCESS *out and *err are the read ends, the
  // caller's to close.
  KV_RESULT Start(const RunOptions& options, int* out, int* err);
  // Ends the job now (the sink has what it wanted, or the time is up).
  void Cancel();
  // Waits until the deadline for the job to end; false when it did not, or
  // its renderer failed (the renderer is then retired). *status is a wait
  // status as waitpid gives it.
  bool Finish(int64_t deadline, int* status);
  // The job's private folder, as its renderer was told.
  const std::string& folder() const { return dir_.path(); }
  // The process the job runs below (-1 once it is gone).
  int renderer() const;

 private:
  PrivateDir dir_;  // removed after the renderer let go of the job
  std::unique_ptr<Renderer> renderer_;
  bool ended_ = false;
};

// Starts renderers for runs like `like` (its switches; the document and
// what follows it do not matter) ahead of the work, with their warm-up, so
// that the first of them already finds one warm: for a host that knows it
// will render many files, `count` at a time (one renderer a job slot, at
// most the idle renderers kept). Returns at once; a run that comes before a
// renderer is ready waits for it rather than starting one of its own. Does
// nothing for runs that would not be pooled.
void PrepareRenderers(const RunOptions& like, int count) noexcept;

// Ends every renderer that is not running a job, and waits for the one-shot
// runs still being reaped (AwaitEndedRuns).
void EndIdleRenderers() noexcept;

// The process ids of the renderers alive now, idle or busy (for tests).
std::vector<pid_t> RendererProcesses();

}  // namespace kvgs

#endif
