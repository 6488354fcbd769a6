// The per-user renderer service's protocol, and where its socket lives.
//
// A client connects to a SOCK_SEQPACKET socket in $XDG_RUNTIME_DIR (a folder
// that must be the user's own with mode 0700) and sends one Request: a
// header, then `stringCount` NUL-terminated strings (the arguments before
// the document, then those after it), with SCM_RIGHTS descriptors: the write
// end of the pipe the page comes back on and, when `hasDocument` is set, the
// document. The service never opens a file by a name a client gave. It
// answers a Reply kTaken once it has read a render request, then one Reply
// (a header, then `errorLength` bytes of the renderer's error text) after
// the page's pipe is closed on its side; kStatus and kStop
// carry no strings and no descriptors. Every size is bounded by
// kvlimits_.h; a message of another version is answered kBadVersion.
#ifndef KV_SERVICE_WIRE_H
#define KV_SERVICE_WIRE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/kvlimits_.h"
#include "kvtypes.h"

namespace kvgs::service {

inline constexpr uint32_t kMagic = 0x4b565331;  // "KVS1"
inline constexpr uint32_t kVersion = 1;

enum : uint32_t { kRender = 1, kStatus = 2, kStop = 3 };

// Why the service did not run a request (Reply::refusal); kServed when it did.
enum : uint32_t { kServed = 0, kBadRequest = 1, kBadVersion = 2, kOtherUser = 3, kStopping = 4, kTaken = 5 };
// A render request is answered twice: kTaken as soon as the service has
// read it (a client that hears nothing within kTakenMs renders by itself:
// a service that hangs costs that, not the job's time limit), then the
// job's own Reply.
inline constexpr int64_t kTakenMs = 2000;

struct Request {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t type = kRender;
  int32_t timeLimitSeconds = 0;
  int64_t spentMs = 0;
  uint64_t addressSpaceLimit = 0;
  uint64_t fileSizeLimit = 0;
  uint64_t writeLimit = 0;
  uint64_t pixelLimit = 0;  // 0: none
  uint32_t hasDocument = 0;
  uint32_t stringCount = 0;
  uint32_t beforeDocument = 0;  // of the strings, those before the document
  uint32_t reserved = 0;
};

struct Reply {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t refusal = kServed;
  int32_t result = SUCCESS;
  int32_t exitStatus = -1;
  int32_t signal = 0;
  uint32_t timedOut = 0;
  uint32_t stoppedEarly = 0;
  // kStatus: the service's process, its clients now, the jobs it ran and
  // how long it has been idle, and its idle limit.
  int32_t pid = 0;
  int32_t clients = 0;
  uint64_t jobs = 0;
  int64_t idleMs = 0;
  int32_t idleLimitSeconds = 0;
  uint32_t errorLength = 0;
};

// The layouts are the protocol: both sides are this build, but a field moved
// must change kVersion.
static_assert(sizeof(Request) == 72 && sizeof(Reply) == 64, "the wire layout of version 1");

// A request as the service takes it: checked, its strings split.
struct ParsedRequest {
  Request header;
  std::vector<std::string> before, after;
};

// Reads a request of `size` bytes that came with `descriptors` descriptors.
// Answers kServed, kBadVersion or kBadRequest: wrong magic or type, a size
// or count past kvlimits_.h, a string without its NUL, bytes after the
// last string, the wrong number of descriptors, a limit out of range.
uint32_t ParseRequest(const uint8_t* data, size_t size, size_t descriptors, ParsedRequest* out);

// The bytes of a render request (false when they exceed the bounds).
bool BuildRequest(const Request& header, const std::vector<std::string>& before,
                  const std::vector<std::string>& after, std::vector<char>* bytes);

// The service's socket: $XDG_RUNTIME_DIR/<kSocketName>, when that folder is
// this user's own with mode 0700 (no other user may enter it); else empty,
// with *why saying what is wrong.
inline constexpr char kSocketName[] = "kvkrnx-renderer.sock";
inline constexpr char kLockName[] = "kvkrnx-renderer.lock";
std::string SocketPath(std::string* why);
std::string RuntimeFile(const char* name);  // beside the socket; empty as above

// The variable that turns the service off for a process and its children
// ("off" or "0"); the service sets it for itself, so that its own runs are
// never sent to a service.
inline constexpr char kServiceVariable[] = "KV_RENDER_SERVICE";
bool ServiceTurnedOff();

// The program of the service, beside the kernel's plug-ins.
inline constexpr char kServiceProgram[] = "kvpdf-service";

// Sends bytes with descriptors on a SOCK_SEQPACKET socket as one message.
bool SendMessage(int socket, const void* data, size_t size, const int* fds, int count);
// One message (at most kMaxServiceMessage bytes) and its descriptors
// (at most `maxFds`; more, or a cut message, closes them all and answers
// false). -1 when the peer is gone or the deadline passed (deadline < 0:
// none).
ssize_t ReceiveMessage(int socket, std::vector<uint8_t>* bytes, std::vector<int>* fds, int maxFds,
                       int64_t deadline);

}  // namespace kvgs::service

#endif
