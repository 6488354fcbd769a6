// kvpdf-renderer: a warm Ghostscript for many jobs (gs_pool.h starts it).
//
// It initialises Ghostscript once through its C API with the switches it was
// started with, then forks a copy of that initialised interpreter for every
// job. Each job therefore begins from exactly the state a fresh `gs` has
// after its switches: nothing a job does (redefined operators, parameters,
// graphics state, stacks, startjob/exitserver, memory, files) exists in the
// next one, which is forked from the untouched original. The renderer itself
// never runs a document.
//
// argv[1..]: the Ghostscript switches. Descriptor 3: the control socket
// (renderer_wire.h). The renderer ends when the socket ends (its host is
// gone) or the thread that started it ends (PR_SET_PDEATHSIG, as SIGTERM),
// removing its folder and its job's on the way; every job dies with the
// renderer (PR_SET_PDEATHSIG, as SIGKILL).
#include <dirent.h>
#include <fcntl.h>
#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confine.h"
#include "gs_guard.h"
#include "renderer_arguments.h"
#include "renderer_wire.h"

namespace {

using namespace kvgs::wire;
using kvgs::JobStep;
using kvgs::ParseJobSteps;

// Set when the thread that started us is gone (PR_SET_PDEATHSIG): the host
// is, or is going. The blocking calls below return with EINTR and look.
volatile sig_atomic_t g_hostGone = 0;
void OnHostGone(int) { g_hostGone = 1; }

int WriteAll(int fd, const char* data, int count) {
  int done = 0;
  while (done < count) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<int>(n);
  }
  return done;
}

// Ghostscript's standard output and error go straight to descriptors 1 and
// 2, unbuffered here, so that nothing of the renderer's own is held in a
// buffer a job would inherit.
int GsOut(void*, const char* data, int count) { return WriteAll(1, data, count); }
int GsErr(void*, const char* data, int count) { return WriteAll(2, data, count); }
int GsIn(void*, char*, int) { return 0; }

// Fills Ghostscript's colour conversions for grey, RGB and CMYK (a CMYK to
// RGB link costs some 60 ms the first time) in the renderer before later
// jobs are forked, so they do not each make them again. Run when the host
// asks (Warm: a renderer started ahead of its work), else once the first
// job has ended and been reported, so that the first file waits for none of
// it.
// Only what no document can see is warmed: the links live outside VM, and
// save/restore (errors caught inside it, $error being local) puts VM back as
// it was. A font is not loaded: a disk font goes into global VM, where
// FontDirectory, resourcestatus, the font cache and vmstatus would show it
// to every later job; what it saved was too small to measure
// (src/renderer/README.md).
constexpr const char* kWarmUp =
    "save mark { "
    "0 0 0 1 setcmykcolor 0 0 1 1 rectfill 0.5 setgray 0 0 1 1 rectfill "
    "1 0 0 setrgbcolor 0 0 1 1 rectfill "
    "} stopped pop cleartomark erasepage restore";

std::string PostScriptString(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Runs the arguments as the command line runs them after its switches
// (renderer_arguments.h).
// Answers the process exit code a fresh `gs` would give.
int RunArguments(void* gs, const std::vector<std::string>& args) {
  int exitCode = 0;
  auto run = [&](const std::string& code) {
    int e = 0;
    int r = gsapi_run_string(gs, code.c_str(), 0, &e);
    if (r == gs_error_Quit) {
      exitCode = e;
      return false;
    }
    if (r < 0) {
      exitCode = 1;
      return false;
    }
    return true;
  };
  // A file named on the command line may be read: the renderer grants it
  // as Ghostscript does.
  auto runFile = [&](const std::string& path) {
    gsapi_add_control_path(gs, GS_PERMIT_FILE_READING, path.c_str());
    if (!run(PostScriptString(path) + " .runfile")) return false;
    return run("flush flushpage");
  };
  std::vector<JobStep> steps;
  if (!ParseJobSteps(args, 0, &steps)) return 1;  // the host splits only what parses
  for (const JobStep& step : steps) {
    switch (step.kind) {
      case JobStep::Kind::kCode:
        if (!run(PostScriptString(step.text) + " .runstring")) return exitCode;
        break;
      case JobStep::Kind::kFile:
        if (!runFile(step.text)) return exitCode;
        break;
      case JobStep::Kind::kPermitRead:
        gsapi_add_control_path(gs, GS_PERMIT_FILE_READING, step.text.c_str());
        break;
    }
  }
  return exitCode;
}

// True when Ghostscript holds files open after its initialisation (the
// display-list files of a large first page): a forked descriptor shares its
// offset, and the file its contents, with every later job, so such a
// renderer would not give each job a fresh start.
bool HoldsFiles() {
  bool holds = false;
  DIR* list = opendir("/proc/self/fd");
  if (list == nullptr) return true;
  while (dirent* e = readdir(list)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd > kControlFd && fd != dirfd(list) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) holds = true;
  }
  closedir(list);
  return holds;
}

void Limit(int resource, uint64_t value) {
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(value);
  setrlimit(resource, &lim);
}

// The address space this process has mapped, in bytes (0 when unknown).
uint64_t MappedBytes() {
  char text[64] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The forked job: its descriptors, limits and folder, then the document.
[[noreturn]] void RunJob(void* gs, pid_t renderer, const Job& job, const std::vector<std::string>& strings,
                         const int* fds, const kvgs::SyscallFilter& filter) {
  signal(SIGTERM, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != renderer) _exit(127);
  if (dup2(fds[0], 1) < 0 || dup2(fds[1], 2) < 0) _exit(127);
  if (job.hasInput != 0 && dup2(fds[2], kJobDocumentFd) < 0) _exit(127);
  close(kControlFd);
  for (int i = 0; i < (job.hasInput != 0 ? 3 : 2); ++i) {
    if (fds[i] > kJobDocumentFd || (fds[i] == kJobDocumentFd && job.hasInput == 0)) close(fds[i]);
  }
  Limit(RLIMIT_AS, job.addressSpaceLimit);
  // A job has the initialised interpreter mapped already, which a limit set
  // now does not take away: under a limit smaller than that a fresh `gs`
  // cannot even be loaded (the loader fails, 127), and the job must not run
  // as if it had been.
  if (MappedBytes() > job.addressSpaceLimit) {
    static constexpr char kTooSmall[] = "kvpdf-renderer: the address space limit is below the interpreter's size\n";
    WriteAll(2, kTooSmall, sizeof kTooSmall - 1);
    _exit(127);
  }
  // CPU seconds: a little above the wall-clock limit; the host's cancel is
  // the real bound, this one catches a job nobody watches any more.
  Limit(RLIMIT_CPU, static_cast<uint64_t>(job.timeLimitSeconds) + 5);
  Limit(RLIMIT_FSIZE, job.fileSizeLimit);
  Limit(RLIMIT_CORE, 0);
  // The job's folder is its temporary folder, with the rights a fresh `gs`
  // grants its own at initialisation ("folder/*" to read, write and
  // control); the renderer's own folder loses them.
  const char* own = std::getenv("TMPDIR");
  const std::string renderers = std::string(own != nullptr ? own : "/tmp") + "/*";
  const std::string& dir = strings[0];
  if (setenv("TMPDIR", dir.c_str(), 1) != 0 || setenv("TEMP", dir.c_str(), 1) != 0 ||
      setenv("HOME", dir.c_str(), 1) != 0 || chdir(dir.c_str()) != 0) {
    _exit(127);
  }
  const std::string inside = dir + "/*";
  for (int right : {GS_PERMIT_FILE_READING, GS_PERMIT_FILE_WRITING, GS_PERMIT_FILE_CONTROL}) {
    if (gsapi_remove_control_path(gs, right, renderers.c_str()) < 0) _exit(127);
    gsapi_add_control_path(gs, right, inside.c_str());
  }
  // The job's own files only, no exec at all, no signal to the renderer.
  kvgs::FileRules files;
  files.folder = dir.c_str();
  files.document = job.hasInput != 0 ? kJobDocumentFd : -1;
  kvgs::ConfineFiles(files);
  filter.Install();
  const int code = RunArguments(gs, std::vector<std::string>(strings.begin() + 1, strings.end()));
  const int exitCode = gsapi_exit(gs);
  _exit(code != 0 ? code : (exitCode < 0 ? 1 : 0));
}

bool Send(const Reply& reply) {
  for (;;) {
    ssize_t n = send(kControlFd, &reply, sizeof reply, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof reply);
  }
}

// One message from the host: its bytes and the descriptors that came with
// it. Answers false when the host is gone.
bool Receive(std::vector<char>* bytes, std::vector<int>* fds, int from = kControlFd) {
  bytes->assign(kMaxMessage, 0);
  fds->clear();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kJobDescriptors)];
  iovec iov{bytes->data(), bytes->size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR && g_hostGone == 0);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds->push_back(fd);
      }
    }
  }
  bytes->resize(static_cast<size_t>(n));
  // A cut message or cut descriptors cannot be a job we understand.
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) bytes->clear();
  return true;
}

bool ParseJob(const std::vector<char>& bytes, size_t fdCount, Job* job, std::vector<std::string>* strings) {
  if (bytes.size() < sizeof(Job)) return false;
  std::memcpy(job, bytes.data(), sizeof(Job));
  if (job->type != kJob || job->stringCount < 1 || job->timeLimitSeconds <= 0) return false;
  if (fdCount != (job->hasInput != 0 ? 3u : 2u)) return false;
  size_t at = sizeof(Job);
  for (uint32_t i = 0; i < job->stringCount; ++i) {
    const void* end = std::memchr(bytes.data() + at, 0, bytes.size() - at);
    if (end == nullptr) return false;
    const size_t length = static_cast<const char*>(end) - (bytes.data() + at);
    strings->emplace_back(bytes.data() + at, length);
    at += length + 1;
  }
  return at == bytes.size() && !(*strings)[0].empty() && (*strings)[0][0] == '/';
}

// Waits for the job to end, or for the host to cancel it or to go away.
// Answers false when the host is gone; the job's folder is then removed
// here, since nobody else will.
bool Supervise(pid_t job, const std::string& dir) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, job, 0));
  bool hostThere = true;
  bool answered = false;
  for (;;) {
    pollfd p[2] = {{kControlFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 5);
    if (g_hostGone != 0) {
      hostThere = false;
      kill(job, SIGKILL);
      break;
    }
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::vector<char> bytes;
      std::vector<int> fds;
      const bool got = Receive(&bytes, &fds);
      for (int fd : fds) close(fd);
      if (!got) hostThere = false;
      // A cancel, or anything else while a job runs: the job ends. The host
      // is answered at once (it does not look at a cancelled job's status);
      // the reaping below runs while it writes what the job gave.
      kill(job, SIGKILL);
      if (hostThere) {
        Reply ended;
        ended.waitStatus = W_EXITCODE(0, SIGKILL);
        answered = Send(ended);
        if (!answered) hostThere = false;
      }
      break;
    }
    if (pidfd < 0 || (p[1].revents & POLLIN)) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job) {
        break;
      }
    }
  }
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) close(pidfd);
  // What the job left behind, in a session of its own too, is ours now:
  // nothing of it may hold the job's pipes or outlive it.
  kvgs::KillAllChildren();
  if (!hostThere) {
    kvgs::RemoveFolder(dir.c_str());
    return false;
  }
  if (answered) return true;
  Reply ended;
  ended.waitStatus = status;
  return Send(ended);
}

// A job forked ahead of its request, from the interpreter as it stands
// between jobs: the fork is off the next job's critical path. It waits on a
// socket of its own for the job (the message and descriptors as the host
// sent them), and dies with the renderer or when that socket ends.
struct Spare {
  pid_t pid = -1;
  int channel = -1;  // the renderer's end
};

[[noreturn]] void AwaitJob(void* gs, pid_t renderer, int channel, const kvgs::SyscallFilter& filter) {
  signal(SIGTERM, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != renderer) _exit(127);
  close(kControlFd);
  // Named apart from a job while it waits (for the tests' process counts);
  // a job again once it has one.
  prctl(PR_SET_NAME, kSpareName);
  std::vector<char> bytes;
  std::vector<int> fds;
  Job job;
  std::vector<std::string> strings;
  if (!Receive(&bytes, &fds, channel) || !ParseJob(bytes, fds.size(), &job, &strings)) _exit(127);
  close(channel);
  prctl(PR_SET_NAME, kJobName);
  RunJob(gs, renderer, job, strings, fds.data(), filter);
}

Spare ForkSpare(void* gs, pid_t self, const kvgs::SyscallFilter& filter) {
  Spare spare;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return spare;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    AwaitJob(gs, self, pair[1], filter);
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return spare;
  }
  spare.pid = pid;
  spare.channel = pair[0];
  return spare;
}

void EndSpare(Spare* spare) {
  if (spare->channel >= 0) close(spare->channel);
  if (spare->pid > 0) {
    kill(spare->pid, SIGKILL);
    while (waitpid(spare->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  *spare = Spare();
}

// Hands the job to the spare; its process id, or -1 when it is not there
// any more (it is then ended, and the job forked the ordinary way).
pid_t HandToSpare(Spare* spare, const std::vector<char>& bytes, const std::vector<int>& fds) {
  if (spare->pid <= 0) return -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kJobDescriptors)] = {};
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  do {
    n = sendmsg(spare->channel, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) {
    EndSpare(spare);
    return -1;
  }
  const pid_t pid = spare->pid;
  close(spare->channel);
  *spare = Spare();
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction gone {};
  gone.sa_handler = OnHostGone;  // no SA_RESTART: blocking calls return
  sigaction(SIGTERM, &gone, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 0;  // the host went before we could watch it
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Control socket there, or no host to serve.
  if (fcntl(kControlFd, F_GETFD) < 0) return 2;
  const pid_t self = getpid();

  void* gs = nullptr;
  if (gsapi_new_instance(&gs, nullptr) < 0) return 3;
  gsapi_set_stdio(gs, GsIn, GsOut, GsErr);
  gsapi_set_arg_encoding(gs, GS_ARG_ENCODING_UTF8);
  // The switches alone: gsapi_init_with_args ends the initialisation as the
  // command line does before its first -c or -f, and any code run here would
  // leave its objects in the VM every job starts from.
  std::vector<char*> args;
  static char name[] = "gs";
  args.push_back(name);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (gsapi_init_with_args(gs, static_cast<int>(args.size()), args.data()) < 0) return 4;
  Reply ready;
  ready.type = kReady;
  ready.waitStatus = HoldsFiles() ? kRefused : 0;
  if (!Send(ready) || ready.waitStatus != 0) return 0;

  // Every job's filter, built while allocating is fine.
  kvgs::SyscallFilter jobFilter;
  jobFilter.Build(nullptr, false, self);
  bool warm = false;
  auto warmUp = [&] {
    if (warm) return;
    int e = 0;
    gsapi_run_string(gs, kWarmUp, 0, &e);
    warm = true;
  };
  // Forked only from the warmed interpreter, which every later job starts
  // from; the first job of a renderer nobody warmed forks when it comes.
  Spare spare;
  for (;;) {
    if (warm && spare.pid <= 0) spare = ForkSpare(gs, self, jobFilter);
    std::vector<char> bytes;
    std::vector<int> fds;
    if (!Receive(&bytes, &fds)) break;
    uint32_t type = 0;
    if (bytes.size() >= sizeof type) std::memcpy(&type, bytes.data(), sizeof type);
    Job job;
    std::vector<std::string> strings;
    if (!ParseJob(bytes, fds.size(), &job, &strings)) {
      for (int fd : fds) close(fd);
      if (type == kCancel) continue;  // the job it meant has ended already
      if (type == kWarm && bytes.size() == sizeof(Warm) && fds.empty()) {
        warmUp();
        continue;
      }
      if (!Send(Reply())) break;
      continue;
    }
    pid_t pid = HandToSpare(&spare, bytes, fds);
    if (pid < 0) {
      pid = fork();
      if (pid == 0) RunJob(gs, self, job, strings, fds.data(), jobFilter);
    }
    for (int fd : fds) close(fd);
    if (pid < 0) {
      if (!Send(Reply())) break;
      continue;
    }
    if (!Supervise(pid, strings[0])) break;
    warmUp();
  }
  EndSpare(&spare);
  // The host is gone: so is our folder (the job's went in Supervise).
  if (const char* own = std::getenv("TMPDIR")) kvgs::RemoveFolder(own);
  return 0;
}
