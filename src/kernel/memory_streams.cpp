// Memory streams: a view of a caller's buffer, served under the name
// "srcMemory" to opens on the thread that opened the stream. Each thread sees
// only its own streams, the newest first; the buffer is never copied. A
// stream belongs to its thread's lifetime, not to its std::thread::id (which
// a later thread may be given): a thread that ends with streams still open
// has them closed and freed, and no later thread sees them.
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

struct KvMemoryStream {
  std::shared_ptr<kvk::StreamView> view;
  uint64_t owner;  // the serial of the thread that opened it
};

namespace kvk {
namespace {

std::mutex g_streamsMutex;
std::vector<KvMemoryStream*>* g_streams = nullptr;  // oldest first; never destroyed
std::atomic<uint64_t> g_threadSerials{0};

std::vector<KvMemoryStream*>& Streams() {
  if (g_streams == nullptr) g_streams = new std::vector<KvMemoryStream*>();
  return *g_streams;
}

// Closes what the stream's handles read from, then frees the stream; the
// stream is already out of the list.
void Release(KvMemoryStream* stream) noexcept {
  stream->view->closed.store(true);
  delete stream;
}

// One per thread that touched a memory stream: a serial that no other thread
// of the process is ever given, and at the thread's end the release of the
// streams it left open.
class ThreadStreams {
 public:
  ThreadStreams() noexcept : serial_(g_threadSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}
  ~ThreadStreams() {
    std::vector<KvMemoryStream*> left;
    {
      std::lock_guard<std::mutex> lock(g_streamsMutex);
      auto& streams = Streams();
      for (auto it = streams.begin(); it != streams.end();) {
        if ((*it)->owner == serial_) {
          left.push_back(*it);
          it = streams.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (KvMemoryStream* stream : left) Release(stream);
  }
  ThreadStreams(const ThreadStreams&) = delete;
  ThreadStreams& operator=(const ThreadStreams&) = delete;
  uint64_t serial() const noexcept { return serial_; }

 private:
  const uint64_t serial_;
};

thread_local ThreadStreams t_streams;

}  // namespace

std::shared_ptr<StreamView> NewestStreamOnThread() noexcept {
  const uint64_t self = t_streams.serial();
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  auto& streams = Streams();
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
    s->owner = t_streams.serial();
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
    // Closed twice, never opened, or released when its thread ended.
    if (!found) return ERROR_INVALID_PARAMETER;
  }
  // Handles still open on it read nothing from now on: the caller may free
  // the buffer as soon as this returns.
  Release(stream);
  return SUCCESS;
}

extern "C" int32_t KernelIsMemoryStream(const KV_WCHAR* name, int32_t) noexcept {
  return IsSrcMemoryName(name) ? 1 : 0;
}

extern "C" int64_t KernelDebugLiveMemoryStreams(void) noexcept {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  return static_cast<int64_t>(Streams().size());
}
