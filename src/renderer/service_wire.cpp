// The service's protocol: reading and writing its messages, and finding its
// socket.
#include "service_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kvgs::service {

namespace {

// Turns render, status and stop requests into bytes and back, moves them with their descriptors
// over a socket, and works out the socket's path from the environment. BuildRequest writes the
// layout that ParseRequest takes apart, so a change to one needs the same change in the other.
// SendMessage and ReceiveMessage know nothing of that layout; they carry one whole message or
// fail. No state is kept between calls.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Fills out->header only when it answers kServed. A refusal halfway through the strings leaves
// those already split in `out`, so the answer must be checked before `out` is used.
uint32_t ParseRequest(const uint8_t* data, size_t size, size_t descriptors, ParsedRequest* out) {
  *out = ParsedRequest();
  if (size < sizeof(Request) || size > kv::kMaxServiceMessage) return kBadRequest;
  Request h;
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kMagic) return kBadRequest;
  if (h.version != kVersion) return kBadVersion;
  if (h.type == kStatus || h.type == kStop) {
    if (size != sizeof h || descriptors != 0 || h.stringCount != 0) return kBadRequest;
    out->header = h;
    return kServed;
  }
  if (h.type != kRender) return kBadRequest;
  // The first test also guards the sum: a hasDocument of 0xFFFFFFFF would wrap 1u + hasDocument to
  // 0.
  if (h.hasDocument > 1 || descriptors != 1u + h.hasDocument) return kBadRequest;
  if (h.stringCount > kv::kMaxServiceStrings || h.beforeDocument > h.stringCount) return kBadRequest;
  // The time already spent must leave some of the limit: with 30 seconds, 29999 ms passes and
  // 30000 is refused. The product is widened because it could overflow 32 bits.
  if (h.timeLimitSeconds < 1 || h.timeLimitSeconds > kv::kMaxTimeLimitSeconds || h.spentMs < 0 ||
      h.spentMs >= static_cast<int64_t>(h.timeLimitSeconds) * 1000) {
    return kBadRequest;
  }
  if (h.addressSpaceLimit == 0 || h.fileSizeLimit == 0 || h.fileSizeLimit > kv::kRendererFileSizeLimit ||
      h.writeLimit > kv::kDefaultRendererWriteLimit || h.reserved != 0) {
    return kBadRequest;
  }
  size_t at = sizeof h;
  for (uint32_t i = 0; i < h.stringCount; ++i) {
    // The search stops at the message's end, and finds nothing once at == size, so a stringCount
    // larger than the strings present is refused. For "a", NUL, "bc", NUL and a count of 2, `at`
    // goes 72, 74, 77, which is the size.
    const void* end = std::memchr(data + at, 0, size - at);
    if (end == nullptr) return kBadRequest;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - (data + at));
    (i < h.beforeDocument ? out->before : out->after).emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length + 1;
  }
  if (at != size) return kBadRequest;
  out->header = h;
  return kServed;
}

// The two counts come from the lists, whatever `header` says. On false, `bytes` may hold part of a
// message.
bool BuildRequest(const Request& header, const std::vector<std::string>& before,
                  const std::vector<std::string>& after, std::vector<char>* bytes) {
  Request h = header;
  h.stringCount = static_cast<uint32_t>(before.size() + after.size());
  h.beforeDocument = static_cast<uint32_t>(before.size());
  if (before.size() + after.size() > kv::kMaxServiceStrings) return false;
  bytes->assign(sizeof h, 0);
  std::memcpy(bytes->data(), &h, sizeof h);
  for (const auto* list : {&before, &after}) {
    for (const std::string& s : *list) {
      // An embedded NUL would be read back as the end of the string and shift all that follow.
      if (s.find('\0') != std::string::npos) return false;
      bytes->insert(bytes->end(), s.begin(), s.end());
      bytes->push_back(0);
      if (bytes->size() > kv::kMaxServiceMessage) return false;
    }
  }
  return true;
}

std::string RuntimeFile(const char* name) {
  std::string why;
  std::string path = SocketPath(&why);
  if (path.empty()) return path;
  return path.substr(0, path.rfind('/') + 1) + name;
}

std::string SocketPath(std::string* why) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') {
    *why = "XDG_RUNTIME_DIR is not set to an absolute path";
    return {};
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a folder is refused too.
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = std::string("XDG_RUNTIME_DIR (") + dir + ") is not a folder";
    return {};
  }
  // The mask takes in the set-id and sticky bits, so 01700 fails as 0755 does.
  if (st.st_uid != getuid() || (st.st_mode & 07777) != 0700) {
    *why = std::string("XDG_RUNTIME_DIR (") + dir + ") is not this user's own with mode 0700";
    return {};
  }
  std::string path = std::string(dir) + "/" + kSocketName;
  // Equal length is refused because sun_path must also hold the closing NUL.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *why = "XDG_RUNTIME_DIR is too long a path for a socket";
    return {};
  }
  return path;
}

bool ServiceTurnedOff() {
  const char* v = std::getenv(kServiceVariable);
  return v != nullptr && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0);
}

bool SendMessage(int socket, const void* data, size_t size, const int* fds, int count) {
  alignas(cmsghdr) char buffer[CMSG_SPACE(sizeof(int) * 4)] = {};
  if (count < 0 || count > 4) return false;
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = buffer;
    // The control length spans the padded space, while cmsg_len below counts only the header and
    // the descriptors.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(count));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(count));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

ssize_t ReceiveMessage(int socket, std::vector<uint8_t>* bytes, std::vector<int>* fds, int maxFds,
                       int64_t deadline) {
  bytes->assign(kv::kMaxServiceMessage, 0);
  fds->clear();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  for (;;) {
    if (deadline >= 0) {
      const int64_t wait = deadline - Now();
      if (wait <= 0) return -1;
      pollfd p{socket, POLLIN, 0};
      // Waits in slices of at most a second, which keeps the cast to int in range; the loop then
      // measures the remaining time afresh.
      const int n = poll(&p, 1, static_cast<int>(wait < 1000 ? wait : 1000));
      if (n < 0 && errno != EINTR) return -1;
      if (n <= 0) continue;
    }
    iovec iov{bytes->data(), bytes->size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With a deadline the read must not block, even if poll's readiness proves stale; EAGAIN then
    // leads back to poll.
    const ssize_t n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (deadline >= 0 ? MSG_DONTWAIT : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The descriptors are gathered before the message is judged, so that a refused one can have
    // them closed. After a failed recvmsg the control buffer was not filled, hence the test of n.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds->push_back(fd);
        }
      }
    }
    const bool cut = n >= 0 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    // A length of 0 is how the peer's close shows, so an empty message counts as one.
    if (n <= 0 || cut || static_cast<int>(fds->size()) > maxFds) {
      for (int fd : *fds) close(fd);
      fds->clear();
      return -1;
    }
    bytes->resize(static_cast<size_t>(n));
    return n;
  }
}

}  // namespace kvgs::service
