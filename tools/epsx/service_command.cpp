// epsx service start|stop|status: the per-user renderer service
// (src/renderer/service_main.cpp), which keeps warm renderers between
// commands.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "epsx.h"
#include "service_wire.h"

namespace epsx {

namespace {

using namespace kvgs::service;

// Only status returns this, so that scripts can tell "not running" from a failure; the help text
// states the same number.
constexpr int kExitNotRunning = 3;

// Milliseconds on the steady clock, so a change of the system time neither shortens nor extends a
// deadline.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Asks the service one plain question; false when none answers.
bool Ask(uint32_t type, Reply* reply) {
  std::string why;
  const std::string path = SocketPath(&why);
  if (path.empty()) return false;
  // Not blocking: a service that hangs answers nothing, it does not hang us.
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte copies the terminating zero.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Request request;
  request.type = type;
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  // Each step runs only if the one before succeeded. The reply has five seconds to arrive, and a
  // shorter message than Reply counts as no answer, which keeps the copy below within the received
  // bytes.
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  SendMessage(s, &request, sizeof request, nullptr, 0) &&
                  ReceiveMessage(s, &bytes, &fds, 0, Now() + 5000) >= static_cast<ssize_t>(sizeof *reply);
  // Closed before the result is looked at, so that success and failure both release the socket.
  close(s);
  if (!ok) return false;
  std::memcpy(reply, bytes.data(), sizeof *reply);
  // The reply has been overwritten even when this is false, so callers may rely on its contents
  // only after true.
  return reply->magic == kMagic && reply->refusal == kServed;
}

// The service's program, in the kernel's module folder.
std::string ServiceProgram() {
  Dl_info info{};
  // dladdr names the file that holds KernelGetPixelLimit. If that were /opt/k/lib.so, the program
  // would be looked for in the module folder under /opt/k. An empty result means it was not found
  // or is not executable.
  if (dladdr(reinterpret_cast<void*>(&KernelGetPixelLimit), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  std::string path = self.substr(0, slash) + "/" KV_MODULE_DIR_NAME "/" + kServiceProgram;
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Starts the program detached and waits for its word on a pipe: exactly "ok" means started, other
// text is the reason for failure, and nothing at all means it failed without giving one.
int Start(int64_t idleSeconds) {
  std::string why;
  const std::string path = SocketPath(&why);
  if (path.empty()) {
    std::fprintf(stderr, "epsx: service: %s\n", why.c_str());
    return kExitFailed;
  }
  Reply reply;
  // Starting twice is no error. The running service is left as it is, so this call's idle time has
  // no effect on it.
  if (Ask(kStatus, &reply)) {
    std::printf("epsx: the service is running already (pid %d)\n", reply.pid);
    return kExitOk;
  }
  const std::string program = ServiceProgram();
  if (program.empty()) {
    std::fprintf(stderr, "epsx: service: %s is not installed beside the kernel's filters\n", kServiceProgram);
    return kExitFailed;
  }
  int ready[2];
  // Both ends are close-on-exec, so the program does not inherit the pipe's original descriptors.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "epsx: service: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  // Built before the fork, so that the child only passes ready strings to exec and need not
  // allocate memory.
  const std::string idle = std::to_string(idleSeconds), readyFd = "3";
  const pid_t child = fork();
  if (child == 0) {
    // A session of its own, so that the terminal's signals and this
    // command's end do not reach it; a grandchild, so that nobody waits for it.
    setsid();
    // _exit, unlike exit, does not flush stdio buffers copied from the parent or run its exit
    // handlers.
    if (fork() != 0) _exit(0);
    const int devNull = open("/dev/null", O_RDWR);
    // The standard streams go to /dev/null so the service does not hold the caller's terminal or
    // pipes open. Descriptor 3 is the pipe end announced by --ready-fd. A failure here ends the
    // process without "ok", which the parent sees as end of file.
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0 || dup2(ready[1], 3) < 0) {
      _exit(127);
    }
    // Otherwise the service would keep the caller's folder in use for as long as it lives.
    if (chdir("/") != 0) _exit(127);
    // Blocked and ignored signals stay so across exec. Without this reset a caller that ignores
    // SIGTERM, say, would pass that on to the service.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    execl(program.c_str(), program.c_str(), "--idle", idle.c_str(), "--ready-fd", readyFd.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when exec failed.
    _exit(127);
  }
  // The parent's own write end has to go, or read would never report end of file. If fork failed,
  // no writer is left now, so the loop below ends at once with nothing said.
  close(ready[1]);
  if (child > 0) {
    // Collects the first child, which exits right after its own fork; the wait is therefore short
    // and leaves no zombie.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::string said;
  char buffer[512];
  for (;;) {
    pollfd p{ready[0], POLLIN, 0};
    // Reads until end of file, as the message may arrive in pieces. The 20 seconds apply to each
    // wait, not to the whole loop.
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (said != "ok") {
    std::fprintf(stderr, "epsx: service: not started: %s\n", said.empty() ? "the program failed" : said.c_str());
    return kExitFailed;
  }
  // The start already counts as done; this question only fetches the pid and limit to print, and
  // without an answer the line is left out.
  if (Ask(kStatus, &reply)) {
    std::printf("epsx: service started (pid %d, %s, ends after %d s without a job)\n", reply.pid, path.c_str(),
                reply.idleLimitSeconds);
  }
  return kExitOk;
}

// A service that is not running is already what was asked for, hence exit status 0. Otherwise the
// request is sent and the end awaited, so that a start may follow directly.
int Stop() {
  Reply reply;
  if (!Ask(kStatus, &reply)) {
    std::printf("epsx: the service is not running\n");
    return kExitOk;
  }
  // Kept apart because the loop below asks into reply again and may overwrite it.
  const pid_t pid = reply.pid;
  Reply stopped;
  if (!Ask(kStop, &stopped)) {
    std::fprintf(stderr, "epsx: service: no answer to the stop request\n");
    return kExitFailed;
  }
  // Stopped once its socket answers no more and its process is gone.
  for (int i = 0; i < 500; ++i) {
    // Signal 0 sends nothing and only tests whether the process exists. It is tried only once the
    // socket is silent. The pauses add up to 5 seconds (500 times 10 ms), plus the time the
    // questions take.
    if (!Ask(kStatus, &reply) && kill(pid, 0) != 0) {
      std::printf("epsx: service stopped (pid %d)\n", pid);
      return kExitOk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "epsx: service: pid %d has not ended\n", pid);
  return kExitFailed;
}

int Status() {
  std::string why;
  const std::string path = SocketPath(&why);
  if (path.empty()) {
    std::printf("epsx: the service is not running (%s)\n", why.c_str());
    return kExitNotRunning;
  }
  Reply reply;
  if (!Ask(kStatus, &reply)) {
    std::printf("epsx: the service is not running\n");
    return kExitNotRunning;
  }
  std::printf("running: pid %d, socket %s\n", reply.pid, path.c_str());
  std::printf("jobs: %llu done, %d running\n", static_cast<unsigned long long>(reply.jobs), reply.clients);
  // Whole seconds, rounded down: 59999 ms prints as 59.
  std::printf("idle: %lld s of %d s\n", static_cast<long long>(reply.idleMs / 1000), reply.idleLimitSeconds);
  return kExitOk;
}

// The default, the maximum, the socket name and the variable come from the constants the code
// uses, so the text follows when they change.
std::string BuildServiceHelp() {
  return "Usage: epsx service start [--idle SECONDS]\n"
         "       epsx service stop\n"
         "       epsx service status\n"
         "\n" +
         HelpWrapped("", 0,
                 "Runs a renderer service for this user: warm PostScript renderers that outlive one command, so "
                 "that epsx convert (and every program that loads through the kernel) started one figure at a "
                 "time does not pay the renderer's start-up each time. It listens on the socket " +
                     std::string(kSocketName) +
                     " in $XDG_RUNTIME_DIR, which must be the user's own folder with mode 0700; it serves only "
                     "its own user, takes each document as an open descriptor, never by name, and runs every job "
                     "as a fresh copy of a warm renderer under the caller's limits. It ends after SECONDS "
                     "without a job (default " +
                     std::to_string(kv::kDefaultServiceIdleSeconds) +
                     "), when the user's session ends, or on stop; its renderers end with it.") +
         "\n"
         "Commands:\n"
         "  start   start the service unless it is running\n"
         "  stop    stop it and wait until it is gone\n"
         "  status  say whether it runs, its jobs and its idle time\n"
         "\n"
         "Options:\n" +
         HelpWrapped("  --idle SECONDS", 18,
                 "end after SECONDS without a job (1 to " + std::to_string(kv::kMaxServiceIdleSeconds) + ")") +
         "  --help          show this text\n"
         "\n" +
         HelpWrapped("", 0,
                 "epsx convert --no-service, or " + std::string(kServiceVariable) +
                     "=off in the environment, runs without it.") +
         "\n"
         "Exit status: 0 done, 1 failed, 2 usage error, 3 (status) not running.\n";
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid.
const std::string& ServiceHelp() {
  static const std::string text = BuildServiceHelp();
  return text;
}

// The last argument replaces a value already set in the environment. Processes started afterwards
// inherit it.
void TurnServiceOff() { setenv(kServiceVariable, "off", 1); }

int ServiceCommand(int argc, char** argv) {
  Args args;
  // Any result but kGoOn is the exit status of a command that is already finished.
  if (int done = StartCommand(argc, argv, "service", {{"idle", true}}, ServiceHelp(), &args); done != kGoOn) {
    return done;
  }
  if (args.positional.size() != 1) return UsageError("service", "give one of start, stop, status");
  const std::string& what = args.positional[0];
  int64_t idle = kv::kDefaultServiceIdleSeconds;
  if (const std::string* value = OptionValue(args, "idle")) {
    // Refused rather than ignored with other words. This comes before the word itself is checked,
    // so an unknown command with --idle gets this message.
    if (what != "start") return UsageError("service", "--idle goes with start");
    if (!ParseInt(*value, 1, kv::kMaxServiceIdleSeconds, &idle)) {
      return UsageError("service", "--idle must be from 1 to " + std::to_string(kv::kMaxServiceIdleSeconds));
    }
  }
  if (what == "start") return Start(idle);
  if (what == "stop") return Stop();
  if (what == "status") return Status();
  return UsageError("service", "unknown service command '" + what + "'");
}

}  // namespace epsx
