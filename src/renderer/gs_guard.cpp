// The guard process and the renderer's last steps before exec.
#include "gs_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace kvgs {
namespace {

// The guard's own descriptors, after the renderer's 0..4.
constexpr int kReportFd = 5;
constexpr int kLifelineFd = 6;
constexpr int kFirstFree = 7;
constexpr int kWaitIntervalMs = 10;  // without a pidfd, how often the renderer is looked at
constexpr int kMaxFolderDepth = 8;    // the renderer makes files only; a guard against the unexpected

struct LinuxDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Calls fn(dirFd, name) for each entry of the open folder fd.
template <typename Fn>
void ForEachEntry(int fd, Fn fn) {
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const LinuxDirent*>(buffer + at);
      at += e->reclen;
      if (!IsDotOrDotDot(e->name)) fn(fd, e->name);
    }
  }
}

void RemoveEntries(int fd, int depth) {
  ForEachEntry(fd, [depth](int dirFd, const char* name) {
    if (unlinkat(dirFd, name, 0) == 0 || depth >= kMaxFolderDepth) return;
    const int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    RemoveEntries(sub, depth + 1);
    close(sub);
    unlinkat(dirFd, name, AT_REMOVEDIR);
  });
}

// Bytes the files of a folder take on the disk.
uint64_t FolderBytes(int fd, int depth) {
  uint64_t total = 0;
  ForEachEntry(fd, [&total, depth](int dirFd, const char* name) {
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode) && depth < kMaxFolderDepth) {
      const int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        total += FolderBytes(sub, depth + 1);
        close(sub);
      }
    }
  });
  return total;
}

}  // namespace

uint64_t FolderBytes(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const uint64_t total = FolderBytes(fd, 0);
  close(fd);
  return total;
}

uint64_t UnlinkedBytesHeld(int parent, int document) {
  struct stat input {};
  const bool hasInput = document >= 0 && fstat(document, &input) == 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", parent, parent);
  char list[512];
  const int listFd = open(path, O_RDONLY | O_CLOEXEC);
  if (listFd < 0) return 0;
  const ssize_t got = read(listFd, list, sizeof list - 1);
  close(listFd);
  if (got <= 0) return 0;
  list[got] = 0;
  uint64_t total = 0;
  for (char* at = list; *at != 0;) {
    char* end = nullptr;
    const long child = strtol(at, &end, 10);
    if (end == at) break;
    at = end;
    snprintf(path, sizeof path, "/proc/%ld/fd", child);
    const int fds = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;
    ForEachEntry(fds, [&](int dirFd, const char* name) {
      struct stat st {};
      if (fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return;
      if (hasInput && st.st_dev == input.st_dev && st.st_ino == input.st_ino) return;
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    });
    close(fds);
  }
  return total;
}

namespace {

void ReportTo(int fd, GuardRecord::Kind kind, int32_t value) {
  const GuardRecord record{kind, value};
  while (write(fd, &record, sizeof(record)) < 0 && errno == EINTR) {
  }
}

void Report(GuardRecord::Kind kind, int32_t value) { ReportTo(kReportFd, kind, value); }

// Tells the host why the run could not be set up, and ends the guard.
[[noreturn]] void SetupFailed(int report, int error) {
  ReportTo(report, GuardRecord::kSetupFailed, error);
  _exit(0);
}

// Closes every descriptor but the `count` in keep (-1: none).
void CloseAllBut(const int* keep, int count) {
  int sorted[8];
  int n = 0;
  for (int i = 0; i < count && n < 8; ++i) {
    if (keep[i] < 0) continue;
    int at = n++;
    for (; at > 0 && sorted[at - 1] > keep[i]; --at) sorted[at] = sorted[at - 1];
    sorted[at] = keep[i];
  }
  unsigned from = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) syscall(SYS_close_range, from, fd - 1, 0u);
    from = fd + 1;
  }
  syscall(SYS_close_range, from, ~0u, 0u);
}

void CloseFrom(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) != 0) {
    for (int fd = first; fd < 65536; ++fd) close(fd);
  }
}

// The renderer, between its fork and exec. Descriptor 3 reports a failed exec.
[[noreturn]] void ExecRenderer(const GuardSetup& setup, pid_t guard, int execReport) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != guard) _exit(127);  // the guard died before the line above
  // A group of its own, so that whatever the renderer starts ends with it
  // (EndRenderer, SweepRenderer).
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);  // ignored by the guard; an ignored signal survives exec
  if (dup2(execReport, 3) < 0) _exit(127);
  fcntl(3, F_SETFD, FD_CLOEXEC);
  CloseFrom(kReportFd);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = setup.addressSpaceLimit;
  setrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = lim.rlim_max = setup.cpuSeconds;
  setrlimit(RLIMIT_CPU, &lim);
  lim.rlim_cur = lim.rlim_max = setup.fileSizeLimit;
  setrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = lim.rlim_max = 0;
  setrlimit(RLIMIT_CORE, &lim);
  if (setup.files != nullptr) ConfineFiles(*setup.files);
  // Last: from here on the only execve allowed is this one.
  if (setup.filter != nullptr) setup.filter->Install();
  execve(setup.program, setup.argv, setup.envp);
  const int e = errno;
  ssize_t ignored = write(3, &e, sizeof(e));
  (void)ignored;
  _exit(127);
}

// Kills whatever is left in the renderer's group (the renderer too) while
// the renderer is not yet reaped, so its pid, the group's id, cannot have
// been given to another process.
void SweepRenderer(pid_t renderer) {
  kill(-renderer, SIGKILL);
  kill(renderer, SIGKILL);  // in case it had not made its group yet
}

// Kills the renderer and all it started, and waits for it; answers its wait
// status. What left its group ended up below the guard and goes too.
int EndRenderer(pid_t renderer) {
  SweepRenderer(renderer);
  int status = 0;
  while (waitpid(renderer, &status, 0) < 0 && errno == EINTR) {
  }
  KillAllChildren();
  return status;
}

}  // namespace

void RemoveFolder(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    RemoveEntries(fd, 0);
    close(fd);
  }
  rmdir(path);
}

void RunGuard(const GuardSetup& setup) {
  setpgid(0, 0);
  // Whatever the renderer starts and leaves behind becomes the guard's.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  signal(SIGPIPE, SIG_IGN);  // a host gone while the guard reports must not stop the cleanup

  // Every descriptor to its place: the renderer's 0..4, then the guard's own.
  // The host's others are closed first, so that a host near its limit of
  // open files leaves the guard room to move them; all are moved clear of
  // 0..6 next, so that no dup2 overwrites a source.
  const int sources[7] = {setup.renderer[0], setup.renderer[1], setup.renderer[2], -1,
                          setup.renderer[4], setup.report,      setup.lifeline};
  CloseAllBut(sources, 7);
  int report = setup.report;  // where a failure is told until the report is in place
  int moved[7];
  for (int i = 0; i < 7; ++i) {
    moved[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD_CLOEXEC, kFirstFree);
    if (sources[i] >= 0 && moved[i] < 0) SetupFailed(report, errno);
  }
  report = moved[kReportFd];
  for (int i = 0; i < 7; ++i) {
    if (moved[i] >= 0 && dup2(moved[i], i) < 0) SetupFailed(report, errno);
  }
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC);
  CloseFrom(kFirstFree);

  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) SetupFailed(kReportFd, errno);
  const pid_t guard = getpid();
  // The renderer shares the guard's memory until its exec (the guard waits
  // meanwhile): no copy of the guard's page tables on every run's way to
  // the first page. What ExecRenderer does until then touches only the
  // child's own descriptors, limits, signals and confinement, never memory
  // the guard uses after.
  const pid_t renderer = vfork();
  if (renderer < 0) SetupFailed(kReportFd, errno);
  if (renderer == 0) ExecRenderer(setup, guard, execPipe[1]);
  close(execPipe[1]);
  for (int fd = 0; fd <= 4; ++fd) close(fd);  // the host sees the outputs end with the renderer

  int execError = 0;
  ssize_t n;
  while ((n = read(execPipe[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
  }
  close(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof(execError)) && execError != 0) {
    EndRenderer(renderer);
    Report(GuardRecord::kExecFailed, execError);
    _exit(0);
  }
  Report(GuardRecord::kStarted, 0);

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, renderer, 0));
  for (;;) {
    pollfd p[2] = {{kLifelineFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int timeout = pidfd < 0 ? kWaitIntervalMs : -1;
    const int ready = poll(p, pidfd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) _exit(127);
    if (ready > 0 && p[0].revents != 0) {
      // The host ended the run, or is gone: nothing of the run may stay.
      EndRenderer(renderer);
      RemoveFolder(setup.folder);
      _exit(0);
    }
    int status = 0;
    if (pidfd >= 0 && ready > 0 && p[1].revents != 0) {
      // The renderer has ended; anything it started goes with it.
      status = EndRenderer(renderer);
      Report(GuardRecord::kEnded, status);
      _exit(0);
    }
    siginfo_t info{};
    if (pidfd < 0 && waitid(P_PID, static_cast<id_t>(renderer), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == renderer) {
      status = EndRenderer(renderer);
      Report(GuardRecord::kEnded, status);
      _exit(0);
    }
  }
}

}  // namespace kvgs
