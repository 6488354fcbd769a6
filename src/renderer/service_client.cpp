// The client's side of the renderer service: see service_client.h.
#include "service_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox.h"
#include "service_wire.h"

namespace kvgs {

namespace {

using namespace service;

// How long past the run's own limit the client waits for the service's
// answer before it takes the run for lost (the service ends the job at the
// limit itself).
constexpr int64_t kAnswerGraceMs = 3000;

void Hash(uint64_t* h, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) *h = (*h ^ data[i]) * 1099511628211ull;
}

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A connection to this user's service, or -1.
int Connect() {
  std::string why;
  const std::string path = SocketPath(&why);
  if (path.empty()) return -1;
  Fd s;
  // Never blocking: a service whose queue is full, or that hangs, is no
  // service.
  s.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  // Only a service of our own user's is handed a document.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) return -1;
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

}  // namespace

SinkAnswer ResumeSink::Consume(const uint8_t* data, size_t count) noexcept {
  if (seen_ < part_.bytes) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, part_.bytes - seen_));
    Hash(&hash_, data, take);
    seen_ += take;
    data += take;
    count -= take;
    if (seen_ == part_.bytes && hash_ != part_.hash) return SinkAnswer::From(ERROR_RENDER_FAILED);
    if (count == 0) return SinkAnswer::More();
  }
  return inner_ != nullptr ? inner_->Consume(data, count) : SinkAnswer::More();
}

KV_RESULT ResumeSink::Finish() noexcept {
  if (seen_ < part_.bytes) return ERROR_RENDER_FAILED;
  return inner_ != nullptr ? inner_->Finish() : SUCCESS;
}

KV_RESULT RunOnService(const RunOptions& options, int64_t limitMs, RunOutcome* outcome, ServedPart* part) noexcept {
  try {
    *part = ServedPart();
    if (ServiceTurnedOff()) return kNotServed;
    const int64_t start = NowMs();
    Fd conn;
    conn.fd = Connect();
    if (conn.fd < 0) return kNotServed;
    Request h;
    h.timeLimitSeconds = options.timeLimitSeconds;
    h.spentMs = static_cast<int64_t>(options.timeLimitSeconds) * 1000 - limitMs;
    h.addressSpaceLimit = options.addressSpaceLimit;
    h.fileSizeLimit = options.fileSizeLimit;
    h.writeLimit = options.writeLimit == 0 ? kv::kDefaultRendererWriteLimit : options.writeLimit;
    h.pixelLimit = options.pixelLimit;
    h.hasDocument = options.document >= 0 ? 1 : 0;
    std::vector<char> message;
    if (!BuildRequest(h, options.arguments, options.argumentsAfterDocument, &message)) return kNotServed;
    int pipeFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return kNotServed;
    Fd page, pageWrite;
    page.fd = pipeFds[0];
    pageWrite.fd = pipeFds[1];
    WidenPagePipe(page.fd);
    const int fds[2] = {pageWrite.fd, options.document};
    if (!SendMessage(conn.fd, message.data(), message.size(), fds, h.hasDocument != 0 ? 2 : 1)) return kNotServed;
    pageWrite.Close();
    fcntl(page.fd, F_SETFL, fcntl(page.fd, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> bytes;
    std::vector<int> none;
    Reply reply;
    // Taken, or refused (another version, the service stopping): nothing
    // was run yet either way.
    if (ReceiveMessage(conn.fd, &bytes, &none, 0, NowMs() + kTakenMs) < static_cast<ssize_t>(sizeof reply)) {
      return kNotServed;
    }
    std::memcpy(&reply, bytes.data(), sizeof reply);
    if (reply.magic != kMagic || reply.version != kVersion || reply.refusal != kTaken) return kNotServed;

    const int64_t deadline = start + limitMs + kAnswerGraceMs;
    uint8_t buffer[65536];
    auto lost = [&] {
      part->elapsedMs = NowMs() - start;
      return kNotServed;
    };
    // The page to its end (the service closes its end before it answers).
    while (page.fd >= 0) {
      const int64_t wait = deadline - NowMs();
      if (wait <= 0) {
        outcome->timedOut = true;
        return ERROR_TIME_LIMIT;
      }
      pollfd p{page.fd, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 1000)));
      if (n < 0 && errno != EINTR) return lost();
      if (n <= 0) continue;
      const ssize_t got = read(page.fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        page.Close();
        break;
      }
      const size_t count = static_cast<size_t>(got);
      const SinkAnswer a = options.sink != nullptr ? options.sink->Consume(buffer, count) : SinkAnswer::More();
      Hash(&part->hash, buffer, count);
      part->bytes += count;
      if (a.step == SinkAnswer::Step::kEnough) {
        // Closing both ends the job on the service's side.
        outcome->stoppedEarly = true;
        return SUCCESS;
      }
      if (a.step == SinkAnswer::Step::kFail) return a.failure;
    }
    if (ReceiveMessage(conn.fd, &bytes, &none, 0, std::max<int64_t>(deadline, NowMs() + 100)) <
            static_cast<ssize_t>(sizeof reply)) {
      return lost();  // the service died during the job
    }
    std::memcpy(&reply, bytes.data(), sizeof reply);
    if (reply.magic != kMagic || reply.version != kVersion || reply.refusal != kServed) return lost();
    outcome->exitStatus = reply.exitStatus;
    outcome->signal = reply.signal;
    outcome->timedOut = reply.timedOut != 0;
    outcome->stoppedEarly = reply.stoppedEarly != 0;
    const size_t textLength = std::min<size_t>(reply.errorLength, bytes.size() - sizeof reply);
    outcome->errorText.assign(reinterpret_cast<const char*>(bytes.data() + sizeof reply), textLength);
    KV_RESULT r = reply.result;
    if (r == SUCCESS && !outcome->stoppedEarly && options.sink != nullptr) r = options.sink->Finish();
    return r;
  } catch (...) {
    return kNotServed;
  }
}

}  // namespace kvgs
