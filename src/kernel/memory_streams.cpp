// Memory streams: a view of a caller's buffer, served under the name
// "srcMemory" to opens on the thread that opened the stream. Each thread sees
// only its own streams, the newest first; the buffer is never copied.
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_internal.h"

struct KvMemoryStream {
  std::shared_ptr<kvk::StreamView> view;
  std::thread::id owner;
};

namespace kvk {
namespace {

std::mutex g_streamsMutex;
std::vector<KvMemoryStream*>* g_streams = nullptr;  // oldest first; never destroyed

std::vector<KvMemoryStream*>& Streams() {
  if (g_streams == nullptr) g_streams = new std::vector<KvMemoryStream*>();
  return *g_streams;
}

}  // namespace

std::shared_ptr<StreamView> NewestStreamOnThread() noexcept {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  auto& streams = Streams();
  const auto self = std::this_thread::get_id();
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
    if ((*it)->owner == self) return (*it)->view;
  }
  return nullptr;
}

}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KernelOpenMemoryStream(KvMemoryStream** stream, int32_t, int32_t kind,
                                            const void* buffer, int64_t length) noexcept {
  if (stream == nullptr) return ERROR_INVALID_PARAMETER;
  *stream = nullptr;
  // Kind 4 is the only kind: a read-only view of the caller's bytes.
  if (kind != 4 || length < 0 || (buffer == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
  try {
    auto s = std::make_unique<KvMemoryStream>();
    s->view = std::make_shared<StreamView>();
    s->view->data = static_cast<const uint8_t*>(buffer);
    s->view->length = length;
    s->owner = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    Streams().push_back(s.get());
    *stream = s.release();
    return SUCCESS;
  } catch (...) {
    return ERROR_NO_MEMORY;
  }
}

extern "C" KV_RESULT KernelCloseMemoryStream(KvMemoryStream* stream, int32_t, int32_t) noexcept {
  if (stream == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    auto& streams = Streams();
    bool found = false;
    for (auto it = streams.begin(); it != streams.end(); ++it) {
      if (*it == stream) {
        streams.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return ERROR_INVALID_PARAMETER;  // closed twice, or never opened
    // Handles still open on it read nothing from now on: the caller may free
    // the buffer as soon as this returns.
    stream->view->closed.store(true);
  }
  delete stream;
  return SUCCESS;
}

extern "C" int32_t KernelIsMemoryStream(const KV_WCHAR* name, int32_t) noexcept {
  return IsSrcMemoryName(name) ? 1 : 0;
}

extern "C" int64_t KernelDebugLiveMemoryStreams(void) noexcept {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  return static_cast<int64_t>(Streams().size());
}
