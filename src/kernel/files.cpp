// Kernel file handles: a table of 64-bit handles over POSIX descriptors or
// memory-stream views, each with a read buffer (libtiff reads a tag or a few
// bytes at a time, a raster may be loaded with a small read buffer) and a
// write buffer (the writer hands over one line at a time). A write the kernel
// could not complete is never hidden: the handle remembers it, later writes
// come back short and the close reports it. These are the native operations;
// which operation a KernelRead or KernelSeek reaches is decided in
// redirect.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"

namespace kvk {
namespace {

constexpr int64_t kBufferSize = 64 * 1024;
constexpr int64_t kMaxSyscallBytes = int64_t{1} << 30;
constexpr KV_HANDLE kFirstHandle = 0x10000;  // small numbers never name a handle

struct Handle {
  std::mutex mu;
  std::atomic<bool> closed{false};
  int fd = -1;
  std::shared_ptr<StreamView> stream;  // set for a memory-stream handle
  bool readable = false;
  bool writable = false;
  bool append = false;
  bool seekable = true;
  int64_t pos = 0;
  // Bytes [readStart, readStart + readLength) of the file, as last read.
  std::unique_ptr<uint8_t[]> readBuffer;
  int64_t readStart = 0;
  int64_t readLength = 0;
  // Bytes written but not yet handed to the system, for [writeStart, +writeLength).
  std::unique_ptr<uint8_t[]> writeBuffer;
  int64_t writeStart = 0;
  int64_t writeLength = 0;
  bool writeFailed = false;
};

std::mutex g_tableMutex;
std::unordered_map<KV_HANDLE, std::shared_ptr<Handle>>* g_table = nullptr;  // never destroyed
KV_HANDLE g_nextHandle = kFirstHandle;

thread_local KV_HANDLE t_cachedId = KV_INVALID_HANDLE;
thread_local std::shared_ptr<Handle> t_cached;
thread_local uint64_t t_lostWrites = 0;
thread_local int64_t t_writeLimit = -1;

std::unordered_map<KV_HANDLE, std::shared_ptr<Handle>>& Table() {
  if (g_table == nullptr) g_table = new std::unordered_map<KV_HANDLE, std::shared_ptr<Handle>>();
  return *g_table;
}

// Handles are never reused, so a one-entry cache per thread is safe; it spares
// the table lock when a thread works on one handle, call after call.
std::shared_ptr<Handle> Lookup(KV_HANDLE id) {
  if (id == t_cachedId && t_cached && !t_cached->closed.load()) return t_cached;
  std::shared_ptr<Handle> found;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto& table = Table();
    auto it = table.find(id);
    if (it == table.end()) return nullptr;
    found = it->second;
  }
  t_cachedId = id;
  t_cached = found;
  return found;
}

// The same, without touching the reference count: the pointer stays valid
// while the thread's cache holds it, that is until this thread looks up or
// closes another handle.
Handle* CachedLookup(KV_HANDLE id) {
  if (id == t_cachedId && t_cached && !t_cached->closed.load()) return t_cached.get();
  return Lookup(id) ? t_cached.get() : nullptr;
}

KV_HANDLE Insert(std::shared_ptr<Handle> h) {
  try {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    KV_HANDLE id = g_nextHandle++;
    Table().emplace(id, std::move(h));
    return id;
  } catch (...) {
    return KV_INVALID_HANDLE;
  }
}

std::shared_ptr<Handle> Remove(KV_HANDLE id) {
  std::shared_ptr<Handle> found;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto& table = Table();
    auto it = table.find(id);
    if (it == table.end()) return nullptr;
    found = std::move(it->second);
    table.erase(it);
  }
  if (t_cachedId == id) {
    t_cachedId = KV_INVALID_HANDLE;
    t_cached.reset();
  }
  return found;
}

void MarkWriteFailed(Handle& h) {
  if (!h.writeFailed) NoteLostWrite();
  h.writeFailed = true;
}

// Writes n bytes at offset through the system, within the thread's write
// limit; answers how many were written.
int64_t WriteThrough(Handle& h, const uint8_t* data, int64_t n, int64_t offset) {
  int64_t done = 0;
  while (done < n) {
    int64_t chunk = ChargeWriteLimit(std::min(n - done, kMaxSyscallBytes));
    if (chunk <= 0) break;
    ssize_t r = h.seekable ? ::pwrite(h.fd, data + done, static_cast<size_t>(chunk), offset + done)
                           : ::write(h.fd, data + done, static_cast<size_t>(chunk));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  return done;
}

bool FlushLocked(Handle& h) {
  if (h.writeLength == 0) return !h.writeFailed;
  int64_t n = WriteThrough(h, h.writeBuffer.get(), h.writeLength, h.writeStart);
  bool ok = n == h.writeLength;
  h.writeLength = 0;
  if (!ok) MarkWriteFailed(h);
  return ok;
}

int64_t FileSizeLocked(Handle& h) {
  if (h.stream) return h.stream->length;
  struct stat st;
  if (::fstat(h.fd, &st) != 0) return -1;
  int64_t size = st.st_size;
  if (h.writeLength > 0) size = std::max(size, h.writeStart + h.writeLength);
  return size;
}

int64_t ReadLocked(Handle& h, uint8_t* out, int64_t count) {
  if (h.closed || !h.readable || count < 0 || (out == nullptr && count > 0)) return -1;
  if (h.stream) {
    if (h.stream->closed.load()) return -1;
    int64_t avail = h.pos < h.stream->length ? h.stream->length - h.pos : 0;
    int64_t n = std::min(avail, count);
    if (n > 0) std::memcpy(out, h.stream->data + h.pos, static_cast<size_t>(n));
    h.pos += n;
    return n;
  }
  // Reads see what this handle wrote before.
  if (h.writeLength > 0) FlushLocked(h);
  int64_t done = 0;
  bool error = false;
  while (done < count) {
    if (h.readLength > 0 && h.pos >= h.readStart && h.pos < h.readStart + h.readLength) {
      int64_t off = h.pos - h.readStart;
      int64_t n = std::min(count - done, h.readLength - off);
      std::memcpy(out + done, h.readBuffer.get() + off, static_cast<size_t>(n));
      done += n;
      h.pos += n;
      continue;
    }
    int64_t want = count - done;
    // Large reads go straight to the caller, also the part of one that the
    // buffer did not hold: a reader of whole buffers then stays in step
    // with the file instead of having every byte copied twice.
    if (count >= kBufferSize) {
      ssize_t r =
          h.seekable ? ::pread(h.fd, out + done, static_cast<size_t>(std::min(want, kMaxSyscallBytes)), h.pos)
                     : ::read(h.fd, out + done, static_cast<size_t>(std::min(want, kMaxSyscallBytes)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error = true;
      if (r <= 0) break;
      done += r;
      h.pos += r;
      continue;
    }
    if (!h.readBuffer) {
      h.readBuffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
      if (!h.readBuffer) {
        error = true;
        break;
      }
    }
    ssize_t r = h.seekable ? ::pread(h.fd, h.readBuffer.get(), kBufferSize, h.pos)
                           : ::read(h.fd, h.readBuffer.get(), kBufferSize);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) error = true;
    if (r <= 0) break;
    h.readStart = h.pos;
    h.readLength = r;
  }
  if (done == 0 && error) return -1;
  return done;
}

int64_t WriteLocked(Handle& h, const uint8_t* in, int64_t count) {
  if (h.closed || !h.writable || count < 0 || (in == nullptr && count > 0)) return -1;
  if (h.writeFailed) return 0;
  if (count == 0) return 0;
  h.readLength = 0;  // the bytes read before may be overwritten
  if (h.append && h.writeLength == 0) {
    int64_t size = FileSizeLocked(h);
    if (size < 0) {
      MarkWriteFailed(h);
      return 0;
    }
    h.pos = size;
  }
  if (h.writeLength > 0 && (h.writeStart + h.writeLength != h.pos || h.writeLength + count > kBufferSize)) {
    if (!FlushLocked(h)) return 0;
  }
  if (count >= kBufferSize) {
    int64_t n = WriteThrough(h, in, count, h.pos);
    h.pos += n;
    if (n < count) MarkWriteFailed(h);
    return n;
  }
  if (!h.writeBuffer) {
    h.writeBuffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!h.writeBuffer) {
      MarkWriteFailed(h);
      return 0;
    }
  }
  if (h.writeLength == 0) h.writeStart = h.pos;
  std::memcpy(h.writeBuffer.get() + h.writeLength, in, static_cast<size_t>(count));
  h.writeLength += count;
  h.pos += count;
  return count;
}

int64_t SeekLocked(Handle& h, int64_t offset, int32_t origin) {
  if (h.closed) return -1;
  if (!h.seekable) return (origin == KV_SEEK_CUR && offset == 0) ? h.pos : -1;
  int64_t base;
  switch (origin) {
    case KV_SEEK_SET:
      base = 0;
      break;
    case KV_SEEK_CUR:
      base = h.pos;
      break;
    case KV_SEEK_END:
      base = FileSizeLocked(h);
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  h.pos = target;  // the buffers stay: a seek back into them costs nothing
  return target;
}

int32_t CloseLocked(Handle& h) {
  if (h.closed) return ERROR_INVALID_PARAMETER;
  bool ok = true;
  if (h.writable) ok = FlushLocked(h);
  if (h.fd >= 0) {
    if (::close(h.fd) != 0 && h.writable && errno != EINTR) {
      if (ok) NoteLostWrite();
      ok = false;
    }
    h.fd = -1;
  }
  h.closed = true;
  h.stream.reset();
  h.readBuffer.reset();
  h.writeBuffer.reset();
  return ok ? SUCCESS : ERROR_FILE_WRITE;
}

}  // namespace

uint64_t LostWritesOnThread() noexcept {
  return t_lostWrites;
}
void NoteLostWrite() noexcept {
  ++t_lostWrites;
}

int64_t ChargeWriteLimit(int64_t n) noexcept {
  if (t_writeLimit < 0) return n;
  int64_t allowed = std::min(n, t_writeLimit);
  t_writeLimit -= allowed;
  return allowed;
}

KV_HANDLE OpenPath(const char* path, int32_t access, int32_t mode) noexcept {
  if (path == nullptr || path[0] == 0) return KV_INVALID_HANDLE;
  // The run-time's access values, mapped to POSIX in this one place.
  int rw = access & 0x3;
  if (rw == 3) return KV_INVALID_HANDLE;
  int flags = rw == 0 ? O_RDONLY : rw == 1 ? O_WRONLY : O_RDWR;
  if (access & KV_ACCESS_CREATE) {
    flags |= O_CREAT;
    // Creating for writing replaces the old contents: a shorter file written
    // over a longer one must not keep the old tail. Appending keeps them.
    if (rw != 0 && !(access & KV_ACCESS_APPEND)) flags |= O_TRUNC;
    if (access & KV_ACCESS_EXCLUSIVE) flags |= O_EXCL;
  }
  if (access & KV_ACCESS_TRUNCATE) {
    if (rw == 0) return KV_INVALID_HANDLE;
    flags |= O_TRUNC;
  }
  if ((access & KV_ACCESS_APPEND) && rw == 0) return KV_INVALID_HANDLE;
  mode_t perms = 0444 | ((mode & KV_MODE_WRITE) ? 0222 : 0);
  // Non-blocking only for the open itself, so a FIFO's open cannot hang.
  int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, perms);
  if (fd < 0) return KV_INVALID_HANDLE;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return KV_INVALID_HANDLE;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  auto h = std::shared_ptr<Handle>(new (std::nothrow) Handle());
  if (!h) {
    ::close(fd);
    return KV_INVALID_HANDLE;
  }
  h->fd = fd;
  h->readable = rw != 1;
  h->writable = rw != 0;
  h->append = (access & KV_ACCESS_APPEND) != 0;
  h->seekable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) >= 0;
  KV_HANDLE id = Insert(h);
  if (id == KV_INVALID_HANDLE) ::close(fd);
  return id;
}

KV_HANDLE OpenStreamHandle(const std::shared_ptr<StreamView>& view) noexcept {
  if (!view) return KV_INVALID_HANDLE;
  auto h = std::shared_ptr<Handle>(new (std::nothrow) Handle());
  if (!h) return KV_INVALID_HANDLE;
  h->stream = view;
  h->readable = true;
  return Insert(h);
}

bool HandleExists(KV_HANDLE handle) noexcept {
  return Lookup(handle) != nullptr;
}

KV_HANDLE NativeOpen(const KV_WCHAR* name, int32_t access, int32_t mode, void*) noexcept {
  if (name == nullptr) return KV_INVALID_HANDLE;
  // "srcMemory" names the thread's newest memory stream, never a file.
  if (IsSrcMemoryName(name)) {
    if ((access & 0x3) != 0 || (access & (KV_ACCESS_CREATE | KV_ACCESS_TRUNCATE | KV_ACCESS_APPEND))) {
      return KV_INVALID_HANDLE;
    }
    return OpenStreamHandle(NewestStreamOnThread());
  }
  std::string path;
  if (!WideToUtf8(name, &path)) return KV_INVALID_HANDLE;
  return OpenPath(path.c_str(), access, mode);
}

// Read, seek and write take the handle's lock and no table lock while the
// thread stays on one handle: a small read costs little more than its copy.
int64_t NativeRead(KV_HANDLE handle, void* buffer, int64_t count, void*) noexcept {
  Handle* h = CachedLookup(handle);
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> lock(h->mu);
  return ReadLocked(*h, static_cast<uint8_t*>(buffer), count);
}

int64_t NativeSeek(KV_HANDLE handle, int64_t offset, int32_t origin, void*) noexcept {
  Handle* h = CachedLookup(handle);
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> lock(h->mu);
  return SeekLocked(*h, offset, origin);
}

int64_t NativeWrite(KV_HANDLE handle, const void* buffer, int64_t count, void*) noexcept {
  Handle* h = CachedLookup(handle);
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> lock(h->mu);
  return WriteLocked(*h, static_cast<const uint8_t*>(buffer), count);
}

int32_t NativeClose(KV_HANDLE handle, void*) noexcept {
  auto h = Remove(handle);
  if (!h) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(h->mu);
  return CloseLocked(*h);
}

}  // namespace kvk

using namespace kvk;

extern "C" void KernelDebugSetWriteLimit(int64_t bytes) noexcept {
  t_writeLimit = bytes < 0 ? -1 : bytes;
}

extern "C" int64_t KernelDebugLiveHandles(void) noexcept {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return static_cast<int64_t>(Table().size());
}
