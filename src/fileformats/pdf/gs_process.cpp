// The sandboxed Ghostscript child: start, feed, read, time out, reap, clean.
#include "gs_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/kvclasses_.h"

namespace kvgs {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kErrorTextLimit = 8 * 1024;  // enough for Ghostscript's error block
constexpr int kMaxTimeLimitSeconds = 24 * 3600;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

// Removes what the child left in its private directory, then the directory.
// Ghostscript can create files but no directories; the depth bound is only a
// guard against the unexpected.
void RemoveTree(int parentFd, const char* name, int depth) {
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
    } else {
      while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (unlinkat(dirfd(dir), e->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM) && depth < 8) {
          RemoveTree(dirfd(dir), e->d_name, depth + 1);
        }
      }
      closedir(dir);
    }
  }
  unlinkat(parentFd, name, AT_REMOVEDIR);
}

class PrivateDir {
 public:
  PrivateDir() = default;
  ~PrivateDir() {
    if (!path_.empty()) RemoveTree(AT_FDCWD, path_.c_str(), 0);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  bool Make() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = (base != nullptr && base[0] == '/') ? base : "/tmp";
    tmpl += "/kvgs-XXXXXX";
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) return false;
    path_ = buffer.data();
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(int in, int out, int err, int report, const char* program, char* const* argv,
                            char* const* envp, const RunOptions& options) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  // Move the four descriptors clear of 0..3 first, so that no dup2 below can
  // overwrite a source that happens to sit there.
  int fds[4] = {in, out, err, report};
  for (int& fd : fds) {
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (fd < 0) _exit(127);
  }
  if (dup2(fds[0], 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[2], 2) < 0 || dup2(fds[3], 3) < 0) _exit(127);
  fcntl(3, F_SETFD, FD_CLOEXEC);
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 65536; ++fd) close(fd);
  }
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = options.addressSpaceLimit;
  setrlimit(RLIMIT_AS, &lim);
  // CPU seconds: a little above the wall-clock limit; the parent's kill is the
  // real bound, this one catches a child the parent could no longer watch.
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(options.timeLimitSeconds) + 5;
  setrlimit(RLIMIT_CPU, &lim);
  lim.rlim_cur = lim.rlim_max = options.fileSizeLimit;
  setrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = lim.rlim_max = 0;
  setrlimit(RLIMIT_CORE, &lim);
  execve(program, argv, envp);
  int e = errno;
  ssize_t ignored = write(3, &e, sizeof(e));
  (void)ignored;
  _exit(127);
}

struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  void KillGroup() {
    if (pid > 0 && !reaped) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }
  // Blocks until the child is gone. The group is killed first, while the
  // leader still exists (a zombie keeps its pid from being reused), so that
  // nothing it started outlives it.
  void Reap() {
    if (pid <= 0 || reaped) return;
    KillGroup();
    for (;;) {
      pid_t r = waitpid(pid, &status, 0);
      if (r == pid) break;
      if (r < 0 && errno == EINTR) continue;
      status = 0;  // ECHILD: the host reaps its children itself
      break;
    }
    reaped = true;
  }
  // True once the child has ended; it is not reaped yet.
  bool Ended() {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
  }
  ~Child() { Reap(); }
};

KV_RESULT Run(const RunOptions& options, RunOutcome* outcome) {
  const std::string program = FindGhostscript();
  if (program.empty()) return ERROR_RENDERER_MISSING;
  int32_t limit = options.timeLimitSeconds;
  if (limit <= 0) limit = 30;
  if (limit > kMaxTimeLimitSeconds) limit = kMaxTimeLimitSeconds;
  RunOptions effective = options;
  effective.timeLimitSeconds = limit;

  PrivateDir dir;
  if (!dir.Make()) return ERROR_TEMP_FILE;

  std::vector<std::string> args = {program, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOPROMPT", "-q",
                                   "-sstdout=%stderr"};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + dir.path(), "TEMP=" + dir.path(),
                                  "HOME=" + dir.path()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  kv::BlockGuard feedBlock(KV_ALLOC(kChunk));
  kv::BlockGuard readBlock(KV_ALLOC(kChunk));
  if (feedBlock.get() == nullptr || readBlock.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* feed = feedBlock.as<uint8_t>();
  uint8_t* buffer = readBlock.as<uint8_t>();

  int inPair[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, reportPipe[2] = {-1, -1};
  struct Fds {
    int* list[8];
    ~Fds() {
      for (int* fd : list) CloseFd(*fd);
    }
  } fds{{&inPair[0], &inPair[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &reportPipe[0],
         &reportPipe[1]}};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(reportPipe, O_CLOEXEC) != 0) {
    return ERROR_NO_MEMORY;
  }

  Child child;
  child.pid = fork();
  if (child.pid < 0) return ERROR_NO_MEMORY;
  if (child.pid == 0) {
    ExecChild(inPair[1], outPipe[1], errPipe[1], reportPipe[1], program.c_str(), argv.data(), envp.data(),
              effective);
  }
  setpgid(child.pid, child.pid);  // also done by the child; whichever runs first
  CloseFd(inPair[1]);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  CloseFd(reportPipe[1]);

  // exec closes the report pipe on success; otherwise the child writes errno.
  int execError = 0;
  for (;;) {
    ssize_t n = read(reportPipe[0], &execError, sizeof(execError));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(execError))) execError = 0;
    break;
  }
  CloseFd(reportPipe[0]);
  if (execError != 0) {
    child.Reap();
    return ERROR_RENDERER_MISSING;
  }

  SetNonBlocking(inPair[0]);
  SetNonBlocking(outPipe[0]);
  SetNonBlocking(errPipe[0]);
  if (options.input == KV_INVALID_HANDLE) CloseFd(inPair[0]);

  const int64_t deadline = NowMs() + static_cast<int64_t>(limit) * 1000;
  int64_t remainingInput = options.inputLength;
  size_t feedStart = 0, feedEnd = 0;
  KV_RESULT result = SUCCESS;
  bool stop = false;

  while (!stop && (outPipe[0] >= 0 || errPipe[0] >= 0)) {
    // Refill the feed buffer from the kernel on this thread.
    if (inPair[0] >= 0 && feedStart == feedEnd) {
      int64_t want = static_cast<int64_t>(kChunk);
      if (remainingInput >= 0 && remainingInput < want) want = remainingInput;
      int64_t got = want > 0 ? KernelRead(options.input, feed, want) : 0;
      if (got < 0) {
        result = ERROR_FILE_READ;
        break;
      }
      if (got == 0) {
        shutdown(inPair[0], SHUT_WR);
        CloseFd(inPair[0]);
      } else {
        feedStart = 0;
        feedEnd = static_cast<size_t>(got);
        if (remainingInput >= 0) remainingInput -= got;
      }
    }
    pollfd p[3];
    int n = 0, inIdx = -1, outIdx = -1, errIdx = -1;
    if (inPair[0] >= 0) {
      inIdx = n;
      p[n++] = {inPair[0], POLLOUT, 0};
    }
    if (outPipe[0] >= 0) {
      outIdx = n;
      p[n++] = {outPipe[0], POLLIN, 0};
    }
    if (errPipe[0] >= 0) {
      errIdx = n;
      p[n++] = {errPipe[0], POLLIN, 0};
    }
    int64_t wait = deadline - NowMs();
    if (wait <= 0) {
      outcome->timedOut = true;
      result = ERROR_TIME_LIMIT;
      break;
    }
    int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(wait > 1000 ? 1000 : wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = ERROR_RENDER_FAILED;
      break;
    }
    if (ready == 0) continue;
    if (inIdx >= 0 && (p[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = send(inPair[0], feed + feedStart, feedEnd - feedStart, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        feedStart += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The child stopped reading (it finished or failed): what it says on
        // its way out decides the answer, not the unread rest of the input.
        CloseFd(inPair[0]);
      }
    }
    if (outIdx >= 0 && (p[outIdx].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = read(outPipe[0], buffer, kChunk);
      if (r > 0) {
        KV_RESULT c = options.sink != nullptr ? options.sink->Consume(buffer, static_cast<size_t>(r)) : SUCCESS;
        if (c == OutputSink::kDone) {
          outcome->stoppedEarly = true;
          stop = true;
        } else if (c != SUCCESS) {
          result = c;
          stop = true;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(outPipe[0]);
      }
    }
    if (errIdx >= 0 && (p[errIdx].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = read(errPipe[0], buffer, kChunk);
      if (r > 0) {
        size_t room = kErrorTextLimit - outcome->errorText.size();
        outcome->errorText.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(r) < room ? r : room);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(errPipe[0]);
      }
    }
  }

  if (result == SUCCESS && !outcome->stoppedEarly) {
    // Both outputs are closed: the child is ending. Give it until the deadline.
    while (!child.Ended()) {
      if (NowMs() >= deadline) {
        outcome->timedOut = true;
        result = ERROR_TIME_LIMIT;
        break;
      }
      usleep(2000);
    }
  }
  child.Reap();
  CloseFd(inPair[0]);
  CloseFd(outPipe[0]);
  CloseFd(errPipe[0]);

  if (WIFEXITED(child.status)) outcome->exitStatus = WEXITSTATUS(child.status);
  if (WIFSIGNALED(child.status)) outcome->signal = WTERMSIG(child.status);
  if (result != SUCCESS) return result;
  if (outcome->stoppedEarly) return SUCCESS;
  if (outcome->signal != 0 || outcome->exitStatus != 0) return ERROR_RENDER_FAILED;
  return options.sink != nullptr ? options.sink->Finish() : SUCCESS;
}

}  // namespace

std::string FindGhostscript() {
  try {
    const char* forced = std::getenv("KV_GS_PROGRAM");
    if (forced != nullptr && forced[0] != 0) {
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
