// kvpdf-service: the per-user renderer service. It keeps the warm renderers
// of the pool (gs_pool.h) alive between commands, and runs each client's job
// on them exactly as the client's own pool would: a job forked from a warm
// renderer, under the client's time, address-space, file-size, write and
// pixel limits. It serves only its own user (SO_PEERCRED), reads documents
// only through the descriptors clients pass, and ends after its idle time,
// when its socket is removed or replaced (the user's session ended and its
// runtime folder went with it), on SIGTERM, SIGINT or SIGHUP, or on a stop
// request; its renderers and jobs end with it.
//
//   kvpdf-service [--idle SECONDS] [--ready-fd N]
//
// Started by `epsx service start` (which passes --ready-fd, and is told "ok"
// or why not) or by systemd's socket activation (LISTEN_FDS=1: the socket
// is descriptor 3).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gs_pool.h"
#include "gs_process.h"
#include "sandbox.h"
#include "service_wire.h"

namespace {

using namespace kvgs::service;

volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

std::atomic<int> g_clients{0};
std::atomic<uint64_t> g_jobs{0};
std::atomic<int64_t> g_lastActivity{0};
std::atomic<bool> g_stopRequested{false};
int32_t g_idleSeconds = kv::kDefaultServiceIdleSeconds;

// Hands the page to the client's pipe, checking the caller's pixel limit
// on the page's header here too: a client that forgot its own check still
// gets no page past its limit. A client that closed its end has what it
// wanted.
class Forward final : public kvgs::OutputSink {
 public:
  Forward(int fd, uint64_t pixelLimit, int64_t deadline) : fd_(fd), pixelLimit_(pixelLimit), deadline_(deadline) {}
  kvgs::SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override {
    if (!checked_) {
      const size_t take = std::min(count, sizeof head_ - headSize_);
      std::memcpy(head_ + headSize_, data, take);
      headSize_ += take;
      const KV_RESULT r = CheckHeader();
      if (r != SUCCESS) return kvgs::SinkAnswer::From(r);
    }
    while (count > 0) {
      const ssize_t n = write(fd_, data, count);
      if (n > 0) {
        data += n;
        count -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        const int64_t wait = deadline_ - kvgs::NowMs();
        if (wait <= 0) return kvgs::SinkAnswer::From(ERROR_TIME_LIMIT);
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 1000)));
        continue;
      }
      return kvgs::SinkAnswer::Enough();  // EPIPE: the client stopped reading
    }
    return kvgs::SinkAnswer::More();
  }
  KV_RESULT Finish() noexcept override { return SUCCESS; }

 private:
  // PNM (P4 to P7 as Ghostscript writes them) and PNG: width and height.
  KV_RESULT CheckHeader() noexcept {
    uint64_t w = 0, h = 0;
    if (headSize_ >= 24 && std::memcmp(head_, "\x89PNG", 4) == 0) {
      w = (uint64_t{head_[16]} << 24) | (uint64_t{head_[17]} << 16) | (uint64_t{head_[18]} << 8) | head_[19];
      h = (uint64_t{head_[20]} << 24) | (uint64_t{head_[21]} << 16) | (uint64_t{head_[22]} << 8) | head_[23];
    } else if (headSize_ >= 2 && head_[0] == 'P' && head_[1] >= '4' && head_[1] <= '6') {
      // Two numbers after the magic, comments ("# ...\n") and white space between.
      size_t at = 2;
      uint64_t* sides[2] = {&w, &h};
      for (uint64_t* side : sides) {
        for (;;) {
          while (at < headSize_ && std::strchr(" \t\r\n", head_[at]) != nullptr && head_[at] != 0) ++at;
          if (at < headSize_ && head_[at] == '#') {
            while (at < headSize_ && head_[at] != '\n') ++at;
            continue;
          }
          break;
        }
        size_t digits = 0;
        while (at < headSize_ && head_[at] >= '0' && head_[at] <= '9' && digits < 12) {
          *side = *side * 10 + static_cast<uint64_t>(head_[at++] - '0');
          ++digits;
        }
        if (at >= headSize_) return headSize_ < sizeof head_ ? SUCCESS : Give();
        if (digits == 0) return Give();
      }
    } else {
      return headSize_ < 24 ? SUCCESS : Give();
    }
    checked_ = true;
    return pixelLimit_ != 0 && w * h > pixelLimit_ ? ERROR_IMAGE_TOO_LARGE : SUCCESS;
  }
  // Not a header this check knows (a comment in it, another format): the
  // client's own reader decides.
  KV_RESULT Give() noexcept {
    checked_ = true;
    return SUCCESS;
  }

  int fd_;
  uint64_t pixelLimit_;
  int64_t deadline_;
  uint8_t head_[512] = {};
  size_t headSize_ = 0;
  bool checked_ = false;
};

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void Answer(int socket, Reply reply, const std::string& errorText = {}) {
  std::string message(sizeof reply, '\0');
  reply.errorLength = static_cast<uint32_t>(std::min<size_t>(errorText.size(), kv::kMaxServiceMessage - sizeof reply));
  std::memcpy(message.data(), &reply, sizeof reply);
  message.append(errorText, 0, reply.errorLength);
  SendMessage(socket, message.data(), message.size(), nullptr, 0);
}

Reply Refusal(uint32_t why) {
  Reply r;
  r.refusal = why;
  r.result = ERROR_INVALID_PARAMETER;
  return r;
}

// One client: one request, one answer. Another user's is read (so that the
// refusal reaches it) and refused, whatever it asked.
void Serve(int socket, bool ownUser) noexcept {
  Fd conn(socket);
  try {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    // A client that connects and says nothing is not waited for long.
    if (ReceiveMessage(socket, &bytes, &fds, 2, kvgs::NowMs() + 5000) < 0) return;
    Fd out(fds.empty() ? -1 : fds[0]), document(fds.size() > 1 ? fds[1] : -1);
    if (!ownUser) return Answer(socket, Refusal(kOtherUser));
    ParsedRequest request;
    const uint32_t parsed = ParseRequest(bytes.data(), bytes.size(), fds.size(), &request);
    if (parsed != kServed) return Answer(socket, Refusal(parsed));
    if (request.header.type == kStop) {
      g_stopRequested = true;
      return Answer(socket, Reply());
    }
    if (request.header.type == kStatus) {
      Reply r;
      r.pid = getpid();
      r.clients = g_clients.load() - 1;  // not counting this one
      r.jobs = g_jobs.load();
      r.idleMs = r.clients > 0 ? 0 : kvgs::NowMs() - g_lastActivity.load();
      r.idleLimitSeconds = g_idleSeconds;
      return Answer(socket, r);
    }
    if (g_stopRequested) return Answer(socket, Refusal(kStopping));
    const int flags = fcntl(out.fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(out.fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return Answer(socket, Refusal(kBadRequest));
    }
    fcntl(out.fd, F_SETFL, flags | O_NONBLOCK);
    Reply taken;
    taken.refusal = kTaken;
    Answer(socket, taken);
    const Request& h = request.header;
    const int64_t limitMs = static_cast<int64_t>(h.timeLimitSeconds) * 1000 - h.spentMs;
    Forward forward(out.fd, h.pixelLimit, kvgs::NowMs() + limitMs);
    kvgs::RunOptions run;
    run.arguments = request.before;
    run.argumentsAfterDocument = request.after;
    run.document = h.hasDocument != 0 ? document.fd : -1;
    run.timeLimitSeconds = h.timeLimitSeconds;
    run.spentMs = h.spentMs;
    run.addressSpaceLimit = h.addressSpaceLimit;
    run.fileSizeLimit = h.fileSizeLimit;
    run.writeLimit = h.writeLimit;
    run.pixelLimit = h.pixelLimit;
    run.sink = &forward;
    run.reuse = true;
    kvgs::RunOutcome outcome;
    const KV_RESULT result = kvgs::RunGhostscript(run, &outcome);
    ++g_jobs;
    // The page is whole on the client's side before the answer comes.
    close(out.fd);
    out.fd = -1;
    Reply r;
    r.result = result;
    r.exitStatus = outcome.exitStatus;
    r.signal = outcome.signal;
    r.timedOut = outcome.timedOut ? 1 : 0;
    r.stoppedEarly = outcome.stoppedEarly ? 1 : 0;
    Answer(socket, r, outcome.errorText);
  } catch (...) {
  }
}

void ServeAndCount(int socket, bool ownUser) noexcept {
  Serve(socket, ownUser);
  g_lastActivity = kvgs::NowMs();
  --g_clients;
}

// The socket systemd passed, or -1.
int ActivatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr || std::atol(pid) != getpid() || std::strcmp(count, "1") != 0) return -1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

bool SameFile(const std::string& path, const struct stat& bound) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_ino == bound.st_ino && st.st_dev == bound.st_dev;
}

int Fail(int readyFd, const std::string& why) {
  if (readyFd >= 0) {
    ssize_t ignored = write(readyFd, why.data(), why.size());
    (void)ignored;
  } else {
    std::fprintf(stderr, "kvpdf-service: %s\n", why.c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int readyFd = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    const long value = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != 0) return Fail(-1, "bad value for " + name);
    if (name == "--idle" && value >= 1 && value <= kv::kMaxServiceIdleSeconds) {
      g_idleSeconds = static_cast<int32_t>(value);
    } else if (name == "--ready-fd" && value >= 0) {
      readyFd = static_cast<int>(value);
    } else {
      return Fail(-1, "usage: kvpdf-service [--idle SECONDS] [--ready-fd N]");
    }
  }
  // The service's own runs never go to a service.
  setenv(kServiceVariable, "off", 1);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction end {};
  end.sa_handler = OnSignal;  // no SA_RESTART: poll returns
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &end, nullptr);

  std::string why;
  const std::string path = SocketPath(&why);
  if (path.empty()) return Fail(readyFd, why);
  int listener = ActivatedSocket();
  const bool activated = listener >= 0;
  Fd lock;
  if (!activated) {
    // One service a user: the lock is held for the service's life.
    const std::string lockPath = RuntimeFile(kLockName);
    lock.fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd < 0) return Fail(readyFd, "cannot open " + lockPath + ": " + std::strerror(errno));
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return Fail(readyFd, "a service is running already");
    listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0) return Fail(readyFd, std::string("socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());  // a socket left by a service that was killed
    const mode_t old = umask(0177);
    const int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0 || listen(listener, 128) != 0) {
      return Fail(readyFd, "cannot listen on " + path + ": " + std::strerror(errno));
    }
  }
  struct stat socketFile {};
  if (lstat(path.c_str(), &socketFile) != 0) return Fail(readyFd, "the socket " + path + " is not there");
  g_lastActivity = kvgs::NowMs();
  if (readyFd >= 0) {
    ssize_t ignored = write(readyFd, "ok", 2);
    (void)ignored;
    close(readyFd);
  }
  const uid_t self = getuid();
  while (g_signalled == 0 && !g_stopRequested) {
    pollfd p{listener, POLLIN, 0};
    const int n = poll(&p, 1, 500);
    if (n > 0 && (p.revents & POLLIN)) {
      const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        g_lastActivity = kvgs::NowMs();
        const bool own = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == self;
        if (g_clients.load() >= kv::kMaxServiceClients) {
          close(conn);  // the client runs its own renderer
        } else {
          ++g_clients;
          try {
            std::thread(ServeAndCount, conn, own).detach();
          } catch (...) {
            --g_clients;
            close(conn);
          }
        }
      }
    }
    // The user's session ended (its runtime folder is removed) or another
    // service took the name.
    if (!SameFile(path, socketFile)) break;
    if (g_clients.load() == 0 && kvgs::NowMs() - g_lastActivity.load() >= int64_t{g_idleSeconds} * 1000) break;
  }
  close(listener);
  if (!activated && SameFile(path, socketFile)) unlink(path.c_str());
  // Give a stop request's answer a moment to leave; the running jobs'
  // renderers and guards end with this process (their parent-death signal).
  for (int i = 0; i < 100 && g_stopRequested && g_clients.load() > 0; ++i) usleep(10000);
  kvgs::EndIdleRenderers();
  std::fflush(nullptr);
  _exit(0);
}
