// The sandboxed Ghostscript child: start, read, time out, reap, clean.
#include "gs_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "gs_guard.h"
#include "confine.h"
#include "gs_pool.h"
#include "service_client.h"
#include "internal/kvclasses_.h"
#include "sandbox.h"
#include "write_account.h"

namespace kvgs {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kErrorTextLimit = 8 * 1024;  // enough for Ghostscript's error block
constexpr int64_t kGuardGraceMs = 2000;
constexpr int64_t kWatchIntervalMs = 50;  // how often the private folder is measured        // for the guard to end the renderer and leave

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The guard process of one run (gs_guard.h), and the host's end of its
// lifeline and report pipe.
struct Guard {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int lifeline = -1;  // write end; closing it ends the run
  int report = -1;    // read end

  int ended = -1;      // the guard's pidfd: readable once it has ended
  bool watched = false;

  // True once the guard has ended; it is not reaped yet.
  bool Ended() {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
  }
  // Waits until the guard has ended or the clock reaches untilMs; true when
  // it has ended. Woken by the guard's end itself, not a polling interval
  // (the host's wait for the guard is on every load's critical path).
  bool AwaitEnd(int64_t untilMs) {
    if (!watched) {
      watched = true;
      ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // the unreaped child: its pid stays ours
    }
    while (!Ended()) {
      const int64_t left = untilMs - NowMs();
      if (left <= 0) return false;
      if (ended < 0) {
        usleep(1000);
        continue;
      }
      pollfd p{ended, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) usleep(1000);
    }
    return true;
  }
  // Ends the run and blocks until the guard is gone. Closing the lifeline
  // has the guard kill and reap the renderer; should it not be gone soon,
  // the whole group is killed, while the leader still exists (a zombie keeps
  // its pid from being reused).
  void Reap() {
    if (pid <= 0 || reaped) return;
    CloseFd(lifeline);
    if (!AwaitEnd(NowMs() + kGuardGraceMs)) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    for (;;) {
      pid_t r = waitpid(pid, &status, 0);
      if (r == pid) break;
      if (r < 0 && errno == EINTR) continue;
      status = 0;  // ECHILD: the host reaps its children itself
      break;
    }
    reaped = true;
    CloseFd(ended);
  }
  // The next record from the guard; false when none is there.
  bool Read(GuardRecord* record, bool wait) {
    if (report < 0) return false;
    if (!wait) SetNonBlocking(report);
    for (;;) {
      ssize_t n = read(report, record, sizeof(*record));
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(sizeof(*record));
    }
  }
  ~Guard() {
    Reap();
    CloseFd(ended);
    CloseFd(report);
  }
};

// One run's guard and the parent's ends of the renderer's outputs. Members end
// in reverse order: descriptors closed, the guard reaped, the directory
// removed, and only then the run's charge on the disk returned.
struct Session {
  WriteCharge charge;
  PrivateDir dir;
  Guard guard;
  int out = -1, err = -1;
  ~Session() {
    guard.Reap();
    CloseFd(out);
    CloseFd(err);
  }
};

// Reaps the runs whose answer is given before their guard is gone: a run
// stopped because the sink had all it wanted is answered at once, and its
// killed renderer is torn down (and its folder removed) while the host uses
// the page. One thread, started with the first such run; what is pending
// is reaped before the library is unloaded or the process exits. Made after
// the write account (every run is charged before it is handed here), so
// ended before it: the charges go back into an account that is still there.
class Reaper {
 public:
  ~Reaper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    pending_.clear();
  }
  // Returns once every run handed so far is reaped.
  void Drain() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [&] { return pending_.empty() && !reaping_; });
  }
  void Hand(std::unique_ptr<Session> s) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable() && !stopping_) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (...) {
      }
    }
    if (!thread_.joinable()) {
      lock.unlock();
      s.reset();  // no thread: reaped here, as before
      return;
    }
    try {
      pending_.push_back(std::move(s));
    } catch (...) {
      lock.unlock();
      s.reset();
      return;
    }
    wake_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::unique_ptr<Session> s = std::move(pending_.front());
      pending_.pop_front();
      reaping_ = true;
      lock.unlock();
      s.reset();
      lock.lock();
      reaping_ = false;
      drained_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  bool reaping_ = false;
  std::deque<std::unique_ptr<Session>> pending_;
  std::thread thread_;
  bool stopping_ = false;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

void AwaitEndedRuns() noexcept { TheReaper().Drain(); }

namespace {

// Makes the private directory and the pipes, starts the guard and the
// renderer and waits until the renderer's exec has either happened or failed.
KV_RESULT Spawn(const std::string& program, const RunOptions& options, Session* s) {
  if (!s->dir.Make()) return ERROR_TEMP_FILE;

  std::vector<std::string> args = {program};
  if (!options.program.empty()) {
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  } else {
    args.insert(args.end(), SafetySwitches().begin(), SafetySwitches().end());
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    if (options.document >= 0) {
      // SAFER lets Ghostscript read the file its command line names, that
      // exact path and nothing beside it (not /proc/self/fd/3, not 0), so no
      // --permit-file-read is added; the render tests hold it to that.
      args.push_back("-f");
      args.push_back(kDocumentPath);
    }
    args.insert(args.end(), options.argumentsAfterDocument.begin(), options.argumentsAfterDocument.end());
  }
  const std::string& dir = s->dir.path();
  std::vector<std::string> env = MinimalEnvironment(dir);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, reportPipe[2] = {-1, -1},
      lifeline[2] = {-1, -1};
  struct Fds {
    int* list[10];
    ~Fds() {
      for (int* fd : list) CloseFd(*fd);
    }
  } fds{{&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &reportPipe[0],
         &reportPipe[1], &lifeline[0], &lifeline[1]}};
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(reportPipe, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0) {
    return SystemFailure(errno, ERROR_NO_MEMORY);
  }
  WidenPagePipe(outPipe[0]);
  GuardSetup setup{};
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.renderer[0] = inPipe[0];
  setup.renderer[1] = outPipe[1];
  setup.renderer[2] = errPipe[1];
  setup.renderer[3] = -1;
  setup.renderer[4] = options.document;
  setup.report = reportPipe[1];
  setup.lifeline = lifeline[0];
  setup.folder = dir.c_str();
  std::string outputFile;
  const std::string outputSwitch = "-sOutputFile=";
  for (const std::string& a : options.arguments) {
    if (a.compare(0, outputSwitch.size(), outputSwitch) == 0) outputFile = a.substr(outputSwitch.size());
  }
  // "-" is standard output; "%%" stands for '%', and any other '%' begins
  // something the renderer expands, not a plain name.
  std::string plainName;
  bool namesFile = !outputFile.empty() && outputFile != "-";
  for (size_t i = 0; namesFile && i < outputFile.size(); ++i) {
    if (outputFile[i] == '%' && (i + 1 == outputFile.size() || outputFile[++i] != '%')) namesFile = false;
    plainName += outputFile[i];
  }
  // A program the host chose (a wrapper) may read, write and start what it
  // likes; it still reaches no network and no other process.
  const bool chosen = options.program.empty() && GhostscriptForced();
  const std::vector<std::string> interpreters = FindInterpreters(program);
  FileRules files;
  files.folder = dir.c_str();
  files.outputFile = namesFile ? plainName.c_str() : nullptr;
  files.program = program.c_str();
  for (size_t i = 0; i < interpreters.size() && i < 2; ++i) files.interpreters[i] = interpreters[i].c_str();
  files.document = options.document >= 0 ? kDocumentDescriptor : -1;
  setup.files = chosen ? nullptr : &files;
  SyscallFilter filter;
  NoteMissingConfinement();
  if (filter.Build(program.c_str(), chosen, getpid())) setup.filter = &filter;
  setup.addressSpaceLimit = options.addressSpaceLimit;
  setup.fileSizeLimit = options.fileSizeLimit;
  // CPU seconds: a little above the wall-clock limit; the parent's kill is the
  // real bound, this one catches a child the parent could no longer watch.
  setup.cpuSeconds = static_cast<uint32_t>(options.timeLimitSeconds) + 5;

  s->guard.pid = fork();
  if (s->guard.pid < 0) return SystemFailure(errno, ERROR_NO_MEMORY);
  if (s->guard.pid == 0) RunGuard(setup);
  setpgid(s->guard.pid, s->guard.pid);  // also done by the guard; whichever runs first
  std::swap(s->guard.lifeline, lifeline[1]);
  std::swap(s->guard.report, reportPipe[0]);
  CloseFd(reportPipe[1]);

  // A program that cannot be run is missing; a guard that could not set the
  // run up says why (a descriptor, a process), and one that vanished without
  // a word failed.
  GuardRecord first{};
  const bool told = s->guard.Read(&first, true);
  if (!told || first.kind != GuardRecord::kStarted) {
    s->guard.Reap();
    if (!told) return ERROR_RENDER_FAILED;
    return SystemFailure(first.value, first.kind == GuardRecord::kSetupFailed ? ERROR_RENDER_FAILED
                                                                               : ERROR_RENDERER_MISSING);
  }
  std::swap(s->out, outPipe[0]);
  std::swap(s->err, errPipe[0]);
  SetNonBlocking(s->out);
  SetNonBlocking(s->err);
  return SUCCESS;
}

// What a run writes: its private folder, and the process `parent` started
// for it (the renderer below a guard, a job below a warm renderer).
struct RunFiles {
  const std::string& folder;
  int parent;
  WriteCharge& charge;
};

KV_RESULT PumpOutputs(const RunOptions& options, Session& s, const RunFiles& files, uint8_t* buffer,
                      int64_t deadline, RunOutcome* outcome);

// Charges the process's account with the run's files, those in its private
// folder and those it deleted but holds open, and answers whether the run
// may go on (SUCCESS): ERROR_WRITE_LIMIT when they take more than its write
// limit or its share of the disk, ERROR_TEMP_FILE when the disk is full of
// what others wrote (write_account.h).
KV_RESULT WriteVerdict(const RunOptions& options, const RunFiles& files) {
  const uint64_t limit = options.writeLimit != 0 ? options.writeLimit : kv::kDefaultRendererWriteLimit;
  if (files.folder.empty()) return SUCCESS;
  uint64_t held = FolderBytes(files.folder.c_str());
  if (held <= limit) held += UnlinkedBytesHeld(files.parent, options.document);
  return files.charge.Charge(files.folder.c_str(), held, limit);
}

// Reads both outputs until they close, the sink has had enough or wants to
// stop, the deadline, or the private folder holds more than the write limit
// (looked at every kWatchIntervalMs and once more at the end, so that a run
// that wrote too much and finished between two looks is caught too).
KV_RESULT Pump(const RunOptions& options, Session& s, const RunFiles& files, uint8_t* buffer, int64_t deadline,
               RunOutcome* outcome) {
  const KV_RESULT r = PumpOutputs(options, s, files, buffer, deadline, outcome);
  if (r == SUCCESS || r == ERROR_RENDER_FAILED) {
    const KV_RESULT written = WriteVerdict(options, files);
    if (written != SUCCESS) return written;
  }
  return r;
}

KV_RESULT PumpOutputs(const RunOptions& options, Session& s, const RunFiles& files, uint8_t* buffer,
                      int64_t deadline, RunOutcome* outcome) {
  int64_t nextWatch = NowMs() + kWatchIntervalMs;
  while (s.out >= 0 || s.err >= 0) {
    if (NowMs() >= nextWatch) {
      const KV_RESULT written = WriteVerdict(options, files);
      if (written != SUCCESS) return written;
      nextWatch = NowMs() + kWatchIntervalMs;
    }
    pollfd p[2];
    int n = 0, outIdx = -1, errIdx = -1;
    if (s.out >= 0) {
      outIdx = n;
      p[n++] = {s.out, POLLIN, 0};
    }
    if (s.err >= 0) {
      errIdx = n;
      p[n++] = {s.err, POLLIN, 0};
    }
    int64_t wait = deadline - NowMs();
    if (wait <= 0) {
      outcome->timedOut = true;
      return ERROR_TIME_LIMIT;
    }
    int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(wait, kWatchIntervalMs)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ERROR_RENDER_FAILED;
    }
    if (ready == 0) continue;
    if (outIdx >= 0 && (p[outIdx].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = read(s.out, buffer, kChunk);
      if (r > 0) {
        const SinkAnswer c =
            options.sink != nullptr ? options.sink->Consume(buffer, static_cast<size_t>(r)) : SinkAnswer::More();
        if (c.step == SinkAnswer::Step::kEnough) {
          outcome->stoppedEarly = true;
          return SUCCESS;
        }
        if (c.step == SinkAnswer::Step::kFail) return c.failure;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(s.out);
      }
    }
    if (errIdx >= 0 && (p[errIdx].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = read(s.err, buffer, kChunk);
      if (r > 0) {
        size_t room = kErrorTextLimit - outcome->errorText.size();
        outcome->errorText.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(r) < room ? r : room);
        if (options.errorSink != nullptr) {
          const SinkAnswer c = options.errorSink->Consume(buffer, static_cast<size_t>(r));
          if (c.step == SinkAnswer::Step::kEnough) {
            outcome->stoppedEarly = true;
            return SUCCESS;
          }
          if (c.step == SinkAnswer::Step::kFail) return c.failure;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(s.err);
      }
    }
  }
  return SUCCESS;
}

// Turns how the renderer ended into the run's answer.
KV_RESULT Answer(const RunOptions& options, KV_RESULT result, int status, RunOutcome* outcome) {
  if (WIFEXITED(status)) outcome->exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
  if (result != SUCCESS) return result;
  if (outcome->stoppedEarly) return SUCCESS;
  // Past the file-size limit: it wrote more than it may.
  if (outcome->signal == SIGXFSZ) return ERROR_WRITE_LIMIT;
  if (outcome->signal != 0 || outcome->exitStatus != 0) return ERROR_RENDER_FAILED;
  const KV_RESULT finished = options.sink != nullptr ? options.sink->Finish() : SUCCESS;
  if (finished != SUCCESS || options.errorSink == nullptr) return finished;
  return options.errorSink->Finish();
}

// Waits for a child whose outputs have closed (until the deadline), reaps it
// and turns how it ended into the run's answer.
KV_RESULT Collect(const RunOptions& options, std::unique_ptr<Session> owned, KV_RESULT pumped, int64_t deadline,
                  RunOutcome* outcome) {
  Session& s = *owned;
  KV_RESULT result = pumped;
  // The page is whole: the renderer's end tells nothing more. It is ended
  // now and reaped off the critical path, when it left its folder empty
  // (removed here: nothing can be made in a removed folder, and the run
  // leaves no temporary behind its answer); a folder with files in it is
  // removed after the renderer is gone, as for every other run.
  if (result == SUCCESS && outcome->stoppedEarly) {
    CloseFd(s.guard.lifeline);
    if (rmdir(s.dir.path().c_str()) == 0) {
      CloseFd(s.out);
      CloseFd(s.err);
      TheReaper().Hand(std::move(owned));
      return Answer(options, result, W_EXITCODE(0, SIGKILL), outcome);
    }
  }
  if (result == SUCCESS && !outcome->stoppedEarly) {
    if (!s.guard.AwaitEnd(deadline)) {
      outcome->timedOut = true;
      result = ERROR_TIME_LIMIT;
    }
  }
  s.guard.Reap();
  CloseFd(s.out);
  CloseFd(s.err);

  // The renderer's own end, as the guard saw it; a guard that had to be
  // killed tells nothing, and counts as a renderer killed.
  GuardRecord last{};
  int status = W_EXITCODE(0, SIGKILL);
  if (s.guard.Read(&last, false)) {
    if (last.kind == GuardRecord::kEnded) status = last.value;
  }
  return Answer(options, result, status, outcome);
}

// A job on a warm renderer (gs_pool.h): its outputs read as a one-shot
// child's are, then ended by its renderer. kNotPooled when it must run
// one-shot.
KV_RESULT RunWarm(const RunOptions& options, uint8_t* buffer, int64_t deadline, RunOutcome* outcome) {
  Session s;
  WarmJob job;
  KV_RESULT r = job.Start(options, &s.out, &s.err);
  if (r != SUCCESS) return r;
  SetNonBlocking(s.out);
  SetNonBlocking(s.err);
  const RunFiles files{job.folder(), job.renderer(), s.charge};
  r = Pump(options, s, files, buffer, deadline, outcome);
  if (r != SUCCESS || outcome->stoppedEarly) job.Cancel();
  int status = 0;
  if (!job.Finish(deadline, &status)) {
    if (r == SUCCESS && !outcome->stoppedEarly) {
      outcome->timedOut = true;
      r = ERROR_TIME_LIMIT;
    }
    job.Cancel();
    job.Finish(NowMs() + WarmJob::kCancelGraceMs, &status);
  }
  return Answer(options, r, status, outcome);
}

KV_RESULT Run(const RunOptions& options, RunOutcome* outcome) {
  const std::string program = options.program.empty() ? FindGhostscript() : options.program;
  if (program.empty()) return ERROR_RENDERER_MISSING;
  RunOptions effective = options;
  effective.timeLimitSeconds = std::clamp(
      options.timeLimitSeconds <= 0 ? kv::kDefaultTimeLimitSeconds : options.timeLimitSeconds, 1,
      kv::kMaxTimeLimitSeconds);
  int64_t limitMs = static_cast<int64_t>(effective.timeLimitSeconds) * 1000 - std::max<int64_t>(options.spentMs, 0);
  if (limitMs <= 0) {
    outcome->timedOut = true;
    return ERROR_TIME_LIMIT;
  }
  effective.fileSizeLimit = std::min(effective.fileSizeLimit, FileRoom(TemporaryBase().c_str()));
  kv::BlockGuard buffer(KV_ALLOC(kChunk));  // taken before the child starts
  if (buffer.get() == nullptr) return ERROR_NO_MEMORY;
  // The user's service first; what it gave the sink before it failed is
  // not given again. It sends back the page only, so a run that reads the
  // child's stderr (a measurement) stays here.
  ServedPart served;
  if (effective.reuse && options.program.empty() && options.errorSink == nullptr) {
    KV_RESULT r = RunOnService(effective, limitMs, outcome, &served);
    if (r != kNotServed) return r;
    *outcome = RunOutcome();
    limitMs -= served.elapsedMs;
    if (limitMs <= 0) {
      outcome->timedOut = true;
      return ERROR_TIME_LIMIT;
    }
  }
  ResumeSink resume(effective.sink, served);
  if (served.bytes > 0) effective.sink = &resume;
  if (effective.reuse && options.program.empty()) {
    KV_RESULT r = RunWarm(effective, buffer.as<uint8_t>(), NowMs() + limitMs, outcome);
    if (r != WarmJob::kNotPooled) return r;
    *outcome = RunOutcome();
  }
  auto session = std::make_unique<Session>();
  KV_RESULT r = Spawn(program, effective, session.get());
  if (r != SUCCESS) return r;
  const int64_t deadline = NowMs() + limitMs;
  const RunFiles files{session->dir.path(), session->guard.pid, session->charge};
  r = Pump(effective, *session, files, buffer.as<uint8_t>(), deadline, outcome);
  return Collect(effective, std::move(session), r, deadline, outcome);
}

}  // namespace

std::string ProgramBeside(const char* name, const char* overrideVariable) {
  try {
    const char* forced = std::getenv(overrideVariable);
    if (forced != nullptr && forced[0] != 0) {
      return forced[0] == '/' && IsExecutableFile(forced) ? std::string(forced) : std::string();
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ProgramBeside), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    std::string path = self.substr(0, slash + 1) + name;
    return IsExecutableFile(path) ? path : std::string();
  } catch (...) {
    return {};
  }
}

namespace {

// The variable's value, the one place it is read; null when unset or empty.
const char* ForcedGhostscript() {
  const char* forced = std::getenv(kGhostscriptVariable);
  return forced != nullptr && forced[0] != 0 ? forced : nullptr;
}

}  // namespace

bool GhostscriptForced() { return ForcedGhostscript() != nullptr; }

std::string FindGhostscript() {
  try {
    if (const char* forced = ForcedGhostscript()) {
      // Only an absolute path: a relative one would depend on the current
      // directory of whatever host loaded us.
      std::string path = forced;
      return (path[0] == '/' && IsExecutableFile(path)) ? path : std::string();
    }
    const char* pathVar = std::getenv("PATH");
    std::string dirs = pathVar != nullptr && pathVar[0] != 0 ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = dir + "/gs";
        if (IsExecutableFile(candidate)) return candidate;
      }
      start = end + 1;
    }
  } catch (...) {
  }
  return std::string();
}

KV_RESULT RunGhostscript(const RunOptions& options, RunOutcome* outcome) noexcept {
  RunOutcome local;
  if (outcome == nullptr) outcome = &local;
  *outcome = RunOutcome();
  try {
    return Run(options, outcome);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

}  // namespace kvgs
