// The renderer service's request reader (src/renderer/service_wire.cpp), on
// bytes alone: byte 0 is the number of descriptors that came with the
// message (0 to 3), the rest is the message, in a block of exactly its size
// so that a read past it is seen. A request it takes must be within every
// bound of kvlimits_.h, and a render request must be the bytes
// BuildRequest makes of what was read: nothing read that was not there.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "service_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  namespace ws = kvgs::service;
  const size_t descriptors = data[0] % 4;
  std::vector<uint8_t> message(data + 1, data + size);
  ws::ParsedRequest request;
  const uint32_t answer = ws::ParseRequest(message.data(), message.size(), descriptors, &request);
  fuzz::Expect(answer == ws::kServed || answer == ws::kBadRequest || answer == ws::kBadVersion, "unknown answer",
               answer);
  if (answer != ws::kServed) return 0;
  const ws::Request& h = request.header;
  fuzz::Expect(message.size() <= kv::kMaxServiceMessage, "message past its bound", static_cast<long long>(message.size()));
  if (h.type != ws::kRender) {
    fuzz::Expect((h.type == ws::kStatus || h.type == ws::kStop) && descriptors == 0, "plain request with more", h.type);
    return 0;
  }
  fuzz::Expect(h.timeLimitSeconds >= 1 && h.timeLimitSeconds <= kv::kMaxTimeLimitSeconds, "time limit", h.timeLimitSeconds);
  fuzz::Expect(h.fileSizeLimit <= kv::kRendererFileSizeLimit && h.writeLimit <= kv::kDefaultRendererWriteLimit,
               "write limits", static_cast<long long>(h.writeLimit));
  fuzz::Expect(descriptors == 1u + h.hasDocument, "descriptors", static_cast<long long>(descriptors));
  fuzz::Expect(request.before.size() + request.after.size() == h.stringCount &&
                   request.before.size() == h.beforeDocument && h.stringCount <= kv::kMaxServiceStrings,
               "strings", h.stringCount);
  std::vector<char> rebuilt;
  fuzz::Expect(ws::BuildRequest(h, request.before, request.after, &rebuilt), "cannot be built again", 0);
  fuzz::Expect(rebuilt.size() == message.size() && std::memcmp(rebuilt.data(), message.data(), message.size()) == 0,
               "not the bytes it was read from", static_cast<long long>(rebuilt.size()));
  return 0;
}
