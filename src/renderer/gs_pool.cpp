// The pool of warm renderers: starting them, handing them jobs, retiring
// them.
#include "gs_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "confine.h"
#include "renderer_arguments.h"
#include "renderer_wire.h"
#include "sandbox.h"
#include "service_wire.h"

namespace kvgs {

// A started renderer and the host's end of its control socket. Ending it
// kills its process group (the renderer and the job it may be running) and
// reaps it.
struct Renderer {
  PrivateDir dir;  // its temporary folder while Ghostscript initialises
  pid_t pid = -1;
  int control = -1;
  std::vector<std::string> switches;
  int jobs = 0;
  ~Renderer();
};

namespace {

using namespace wire;

static_assert(kJobDocumentFd == kDocumentDescriptor, "a job reads its document where a one-shot child does");

constexpr const char* kProgramName = "kvpdf-renderer";
// A renderer that has not said it is ready by then is taken for broken.
constexpr int64_t kStartMs = 20000;
// Starts that failed in a row before the pool stops trying, so that a host
// without the renderer's library does not pay a failed start for every file.
constexpr int kFailedStartsBeforeGivingUp = 3;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string RendererProgram() { return ProgramBeside(kProgramName, "KV_GS_RENDERER"); }

// Splits a command line into the leading switches (what a renderer is
// started with) and the rest (what each job runs). False when the rest holds
// something a warm renderer cannot run as one job.
bool SplitArguments(const std::vector<std::string>& args, std::vector<std::string>* switches,
                    std::vector<std::string>* rest) {
  const size_t first = LeadingSwitches(args);
  std::vector<JobStep> steps;
  if (!ParseJobSteps(args, first, &steps)) return false;
  switches->assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  rest->assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  return true;
}

// Waits until the deadline for one reply of the renderer. Answers 1 with the
// reply, 0 when the time is up, -1 when the renderer is gone or speaks
// nonsense.
int ReadReply(int control, int64_t deadline, Reply* reply) {
  for (;;) {
    const int64_t wait = deadline - NowMs();
    if (wait <= 0) return 0;
    pollfd p{control, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 1000)));
    if (n < 0 && errno != EINTR) return -1;
    if (n <= 0) continue;
    ssize_t got = recv(control, reply, sizeof *reply, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got == static_cast<ssize_t>(sizeof *reply) ? 1 : -1;
  }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecRenderer(int control, int report, int devNull, const char* program, char* const* argv,
                               char* const* envp, const SyscallFilter& filter) {
  setpgid(0, 0);
  // Until the renderer takes the signal over (it cleans up on it).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  int fds[3] = {control, report, devNull};
  for (int& fd : fds) {
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (fd < 0) _exit(127);
  }
  if (dup2(fds[2], 0) < 0 || dup2(fds[2], 1) < 0 || dup2(fds[2], 2) < 0 || dup2(fds[0], kControlFd) < 0 ||
      dup2(fds[1], kControlFd + 1) < 0) {
    _exit(127);
  }
  fcntl(kControlFd + 1, F_SETFD, FD_CLOEXEC);
  if (syscall(SYS_close_range, static_cast<unsigned>(kControlFd + 2), ~0u, 0u) != 0) {
    for (int fd = kControlFd + 2; fd < 65536; ++fd) close(fd);
  }
  // No network, no other program, no signal to the host; each job confines
  // itself further (its files, no exec at all).
  filter.Install();
  execve(program, argv, envp);
  int e = errno;
  ssize_t ignored = write(kControlFd + 1, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// Starts a renderer: fork and exec here, on the thread that calls it.
std::unique_ptr<Renderer> StartRenderer(const std::string& program, const std::vector<std::string>& switches) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), SafetySwitches().begin(), SafetySwitches().end());
  args.insert(args.end(), switches.begin(), switches.end());
  // A folder of its own, for what Ghostscript's initialisation writes (the
  // first page of a high resolution is a display list in files). Each job
  // gets its own folder and loses the rights to this one.
  auto r = std::make_unique<Renderer>();
  if (!r->dir.Make()) return nullptr;
  std::vector<std::string> env = MinimalEnvironment(r->dir.path());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pair[2] = {-1, -1}, report[2] = {-1, -1};
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  struct Fds {
    int* list[5];
    ~Fds() {
      for (int* fd : list) CloseFd(*fd);
    }
  } fds{{&pair[0], &pair[1], &report[0], &report[1], &devNull}};
  if (devNull < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    return nullptr;
  }
  r->switches = switches;
  NoteMissingConfinement();
  SyscallFilter filter;
  filter.Build(program.c_str(), false, getpid());
  r->pid = fork();
  if (r->pid < 0) return nullptr;
  if (r->pid == 0) ExecRenderer(pair[1], report[1], devNull, program.c_str(), argv.data(), envp.data(), filter);
  setpgid(r->pid, r->pid);  // also done by the child; whichever runs first
  CloseFd(pair[1]);
  CloseFd(report[1]);
  int execError = 0;
  for (;;) {
    ssize_t n = read(report[0], &execError, sizeof execError);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof execError)) execError = 0;
    break;
  }
  std::swap(r->control, pair[0]);
  if (execError != 0) return nullptr;  // r ends the child
  return r;
}

// The renderers of one library: the idle ones, and the thread that starts
// them all.
class Pool {
 public:
  // What the starter thread reads is made first, so it is destroyed after
  // the pool, whose end joins that thread: the process may exit while
  // renderers started ahead are still on their way.
  Pool() { SafetySwitches(); }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      idle_.clear();
    }
    wake_.notify_all();
    if (starter_.joinable()) starter_.join();
  }

  // An idle renderer with these switches, or a new one; null when none can
  // be started.
  std::unique_ptr<Renderer> Acquire(const std::string& program, const std::vector<std::string>& switches) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const int64_t deadline = NowMs() + kStartMs;
      for (;;) {
        if (stopping_ || failedStarts_ >= kFailedStartsBeforeGivingUp) return nullptr;
        if (std::find(refused_.begin(), refused_.end(), switches) != refused_.end()) return nullptr;
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if ((*it)->switches == switches) {
            std::unique_ptr<Renderer> r = std::move(*it);
            idle_.erase(std::next(it).base());
            return r;
          }
        }
        // A renderer started ahead for these switches is nearer than a
        // start of our own.
        if (std::find(pending_.begin(), pending_.end(), switches) == pending_.end() || NowMs() >= deadline) break;
        started_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(deadline - NowMs(), 1)));
      }
      // The first run with these switches goes one-shot: a host that
      // renders one file (`epsx convert IN OUT`) pays for one Ghostscript,
      // not for a renderer and its job; renderers start from the second on.
      if (std::find(asked_.begin(), asked_.end(), switches) == asked_.end()) {
        asked_.push_back(switches);
        return nullptr;
      }
    }
    std::unique_ptr<Renderer> r = Start(program, switches);
    if (r != nullptr) Track(r->pid, true);
    Reply ready;
    const bool ok = r != nullptr && ReadReply(r->control, NowMs() + kStartMs, &ready) == 1 &&
                    ready.type == kReady;
    // Initialisation is over, and left nothing open: nothing needs the
    // folder any more.
    if (ok && ready.waitStatus == 0) r->dir.Remove();
    std::lock_guard<std::mutex> lock(mutex_);
    failedStarts_ = ok ? 0 : failedStarts_ + 1;
    if (!ok) return nullptr;
    if (ready.waitStatus != 0) {
      refused_.push_back(switches);  // these switches run one-shot from now on
      return nullptr;
    }
    return r;
  }

  // Back to the idle ones, unless worn out; the oldest idle one goes when
  // there are more than the machine has cores.
  void Release(std::unique_ptr<Renderer> r) {
    if (r == nullptr || r->jobs >= kJobsPerRenderer) return;
    std::unique_ptr<Renderer> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    idle_.push_back(std::move(r));
    if (idle_.size() > IdleCap()) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  // Starts renderers with these switches until `count` of them are idle or
  // on their way (no more than the idle ones kept), each warmed up as soon
  // as it is ready; the caller does not wait. The first run with these
  // switches then takes one of them rather than going one-shot.
  void Prepare(const std::string& program, const std::vector<std::string>& switches, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_ || failedStarts_ >= kFailedStartsBeforeGivingUp) return;
    if (std::find(refused_.begin(), refused_.end(), switches) != refused_.end()) return;
    if (std::find(asked_.begin(), asked_.end(), switches) == asked_.end()) asked_.push_back(switches);
    count = std::min(count, static_cast<int>(IdleCap()));
    int have = static_cast<int>(std::count(pending_.begin(), pending_.end(), switches));
    for (const auto& r : idle_) have += r->switches == switches ? 1 : 0;
    if (have >= count || !StartStarter()) return;
    for (; have < count; ++have) {
      prepares_.push_back(Prepared{program, switches});
      pending_.push_back(switches);
    }
    wake_.notify_all();
  }

  void EndIdle() {
    std::vector<std::unique_ptr<Renderer>> ending;
    std::lock_guard<std::mutex> lock(mutex_);
    ending.swap(idle_);
  }

  void Track(pid_t pid, bool alive) {
    std::lock_guard<std::mutex> lock(trackMutex_);
    if (alive) {
      live_.push_back(pid);
    } else {
      live_.erase(std::remove(live_.begin(), live_.end(), pid), live_.end());
    }
  }

  std::vector<pid_t> Live() {
    std::lock_guard<std::mutex> lock(trackMutex_);
    return live_;
  }

 private:
  struct StartRequest {
    const std::string* program;
    const std::vector<std::string>* switches;
    std::unique_ptr<Renderer> renderer;
    bool done = false;
  };

  struct Prepared {
    std::string program;
    std::vector<std::string> switches;
  };

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  static size_t IdleCap() { return std::max(2u, std::thread::hardware_concurrency()); }

  // With mutex_ held.
  bool StartStarter() {
    if (starter_.joinable()) return true;
    try {
      starter_ = std::thread([this] { StartLoop(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Hands the start to the starter thread, which lives as long as the pool:
  // a renderer's PR_SET_PDEATHSIG follows the thread that forked it.
  std::unique_ptr<Renderer> Start(const std::string& program, const std::vector<std::string>& switches) {
    StartRequest request{&program, &switches, nullptr};
    std::unique_lock<std::mutex> lock(mutex_);
    if (!StartStarter()) return nullptr;
    requests_.push_back(&request);
    wake_.notify_all();
    started_.wait(lock, [&] { return request.done; });
    return std::move(request.renderer);
  }

  // Starts the renderers asked for ahead of the work, all at once (they
  // initialise side by side), and makes each one idle and warming up as
  // soon as it says it is ready. With mutex_ held.
  void StartPrepared(std::unique_lock<std::mutex>& lock) {
    std::vector<Prepared> batch(prepares_.begin(), prepares_.end());
    prepares_.clear();
    lock.unlock();
    std::vector<std::unique_ptr<Renderer>> started;
    for (const Prepared& p : batch) {
      std::unique_ptr<Renderer> r;
      if (Stopping()) {
        started.push_back(nullptr);
        continue;
      }
      try {
        r = StartRenderer(p.program, p.switches);
      } catch (...) {
      }
      if (r != nullptr) Track(r->pid, true);
      started.push_back(std::move(r));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      std::unique_ptr<Renderer>& r = started[i];
      // Looked at now and then: an exiting host does not wait for a
      // renderer's initialisation.
      Reply ready;
      int got = 0;
      const int64_t deadline = NowMs() + kStartMs;
      while (r != nullptr && got == 0 && !Stopping() && NowMs() < deadline) {
        got = ReadReply(r->control, std::min(deadline, NowMs() + 50), &ready);
      }
      const bool ok = got == 1 && ready.type == kReady;
      const bool fresh = ok && ready.waitStatus == 0;
      if (fresh) {
        r->dir.Remove();
        const Warm warm;
        if (send(r->control, &warm, sizeof warm, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof warm)) r.reset();
      }
      std::unique_ptr<Renderer> dropped;
      lock.lock();
      auto it = std::find(pending_.begin(), pending_.end(), batch[i].switches);
      if (it != pending_.end()) pending_.erase(it);
      failedStarts_ = ok ? 0 : failedStarts_ + 1;
      // One that cannot start, or cannot give each job a fresh start: these
      // switches run one-shot from now on, rather than each load of the
      // batch paying a failed start of its own.
      if (!fresh && std::find(refused_.begin(), refused_.end(), batch[i].switches) == refused_.end()) {
        refused_.push_back(batch[i].switches);
      }
      if (fresh && r != nullptr && !stopping_ && idle_.size() < IdleCap()) {
        idle_.push_back(std::move(r));
      } else {
        dropped = std::move(r);
      }
      started_.notify_all();
      lock.unlock();
    }
    lock.lock();
  }

  void StartLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !requests_.empty() || !prepares_.empty(); });
      if (requests_.empty() && !prepares_.empty() && !stopping_) {
        StartPrepared(lock);
        continue;
      }
      if (requests_.empty()) return;  // stopping, and nobody waits
      StartRequest* request = requests_.front();
      requests_.pop_front();
      lock.unlock();
      std::unique_ptr<Renderer> r;
      try {
        r = StartRenderer(*request->program, *request->switches);
      } catch (...) {
      }
      lock.lock();
      request->renderer = std::move(r);
      request->done = true;
      started_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, started_;
  std::vector<std::unique_ptr<Renderer>> idle_;
  std::deque<StartRequest*> requests_;
  std::deque<Prepared> prepares_;
  // The switches of each renderer started ahead that is not ready yet.
  std::vector<std::vector<std::string>> pending_;
  std::thread starter_;
  bool stopping_ = false;
  int failedStarts_ = 0;
  std::vector<std::vector<std::string>> refused_, asked_;
  std::mutex trackMutex_;
  std::vector<pid_t> live_;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

// One message with the job's descriptors, sent as the service's are.
bool SendJob(int control, const std::vector<char>& message, const int* fds, int count) {
  static_assert(kJobDescriptors <= 4, "SendMessage carries at most four descriptors");
  return service::SendMessage(control, message.data(), message.size(), fds, count);
}

}  // namespace

Renderer::~Renderer() {
  CloseFd(control);
  if (pid > 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ThePool().Track(pid, false);
  }
}

WarmJob::WarmJob() = default;

WarmJob::~WarmJob() {
  // A job that has not ended takes its renderer with it.
  if (renderer_ != nullptr && ended_) ThePool().Release(std::move(renderer_));
  renderer_.reset();
}

namespace {

// The command line a one-shot child would get for the options, split where
// the renderer's own switches end. False when it cannot run warm.
bool PooledLine(const RunOptions& options, bool hasInput, std::vector<std::string>* switches,
                std::vector<std::string>* rest) {
  if (GhostscriptForced()) return false;
  std::vector<std::string> line = options.arguments;
  if (hasInput) line.insert(line.end(), {"-f", kDocumentPath});
  line.insert(line.end(), options.argumentsAfterDocument.begin(), options.argumentsAfterDocument.end());
  return SplitArguments(line, switches, rest);
}

}  // namespace

KV_RESULT WarmJob::Start(const RunOptions& options, int* out, int* err) {
  std::vector<std::string> switches, rest;
  const bool hasInput = options.document >= 0;
  if (!PooledLine(options, hasInput, &switches, &rest)) return kNotPooled;
  const std::string program = RendererProgram();
  if (program.empty()) return kNotPooled;

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  struct Fds {
    int* list[4];
    ~Fds() {
      for (int* fd : list) CloseFd(*fd);
    }
  } fds{{&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}};
  for (const std::string& a : rest) {
    if (a.find('\0') != std::string::npos) return kNotPooled;
  }

  renderer_ = ThePool().Acquire(program, switches);
  if (renderer_ == nullptr) return kNotPooled;
  // From here on nothing was sent yet: a job that stops goes back as it was.
  // The job's folder is made only now, once a renderer takes the job (a run
  // the pool declines, such as the first, must not pay for making and
  // removing one).
  ended_ = true;
  if (!dir_.Make()) return ERROR_TEMP_FILE;
  Job job;
  job.timeLimitSeconds = options.timeLimitSeconds;
  job.addressSpaceLimit = options.addressSpaceLimit;
  job.fileSizeLimit = options.fileSizeLimit;
  job.hasInput = hasInput ? 1 : 0;
  job.stringCount = static_cast<uint32_t>(rest.size() + 1);
  std::vector<char> message(sizeof job);
  std::memcpy(message.data(), &job, sizeof job);
  message.insert(message.end(), dir_.path().begin(), dir_.path().end());
  message.push_back(0);
  for (const std::string& a : rest) {
    message.insert(message.end(), a.begin(), a.end());
    message.push_back(0);
  }
  if (message.size() > kMaxMessage) {
    dir_.Remove();
    return kNotPooled;
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    return SystemFailure(errno, ERROR_NO_MEMORY);
  }
  WidenPagePipe(outPipe[0]);
  ended_ = false;
  const int jobFds[3] = {outPipe[1], errPipe[1], options.document};
  // An idle renderer may have died since its last job: one more try on a
  // fresh one.
  if (!SendJob(renderer_->control, message, jobFds, hasInput ? 3 : 2)) {
    renderer_ = ThePool().Acquire(program, switches);
    if (renderer_ == nullptr || !SendJob(renderer_->control, message, jobFds, hasInput ? 3 : 2)) {
      renderer_.reset();
      return ERROR_RENDER_FAILED;
    }
  }
  ++renderer_->jobs;
  std::swap(*out, outPipe[0]);
  std::swap(*err, errPipe[0]);
  return SUCCESS;
}

int WarmJob::renderer() const { return renderer_ != nullptr ? renderer_->pid : -1; }

void WarmJob::Cancel() {
  if (renderer_ == nullptr || ended_) return;
  wire::Cancel cancel;
  if (send(renderer_->control, &cancel, sizeof cancel, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof cancel)) {
    renderer_.reset();
  }
}

bool WarmJob::Finish(int64_t deadline, int* status) {
  *status = W_EXITCODE(127, 0);
  if (renderer_ == nullptr) return true;  // its renderer was ended: the job with it
  for (;;) {
    Reply reply;
    const int got = ReadReply(renderer_->control, deadline, &reply);
    if (got == 0) return false;
    if (got < 0 || reply.type != kEnded) {
      renderer_.reset();
      return true;
    }
    ended_ = true;
    if (reply.waitStatus != kRefused) *status = reply.waitStatus;
    return true;
  }
}

void PrepareRenderers(const RunOptions& like, int count) noexcept {
  try {
    std::vector<std::string> switches, rest;
    if (count <= 0 || !like.reuse || !like.program.empty() || !PooledLine(like, true, &switches, &rest)) return;
    const std::string program = RendererProgram();
    if (!program.empty()) ThePool().Prepare(program, switches, count);
  } catch (...) {
  }
}

void EndIdleRenderers() noexcept {
  try {
    ThePool().EndIdle();
  } catch (...) {
  }
  AwaitEndedRuns();
}

std::vector<pid_t> RendererProcesses() { return ThePool().Live(); }

}  // namespace kvgs
