// Saving into memory: the filter writes into an unnamed file (memfd), which
// no signal can leave behind, and the bytes come back to the caller only
// once the filter said SUCCESS and every write landed.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/kvclasses_.h"
#include "kernel_internal.h"

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole of fd from its start into a block of malloc's.
KV_RESULT ReadAll(int fd, uint8_t** data, int64_t* length) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return ERROR_FILE_READ;
  const size_t size = static_cast<size_t>(st.st_size);
  auto* out = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (out == nullptr) return ERROR_NO_MEMORY;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::free(out);
      return ERROR_FILE_READ;
    }
    done += static_cast<size_t>(n);
  }
  *data = out;
  *length = static_cast<int64_t>(size);
  return SUCCESS;
}

}  // namespace

using namespace kvk;

extern "C" KV_RESULT KvHostSaveMemory(KvBitmapDesc* bitmap, const char* filterName, uint32_t saveFlags,
                                      uint8_t** data, int64_t* length) noexcept {
  if (data == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  *data = nullptr;
  *length = 0;
  if (bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  KvFltSave fltSave = nullptr;
  KV_RESULT r = SaveEntryFor(filterName, bitmap, &fltSave);
  if (r != SUCCESS) return r;
  try {
    FdGuard file;
    file.fd = ::memfd_create("kvsave", MFD_CLOEXEC);
    if (file.fd < 0) return ERROR_FILE_CREATE;
    // The filter opens its output by name: this process's name for the
    // unnamed file, which opens the same file again.
    r = SaveThroughFilter(fltSave, "/proc/self/fd/" + std::to_string(file.fd), bitmap, saveFlags);
    if (r != SUCCESS) return r;
    return ReadAll(file.fd, data, length);
  } catch (...) {
    return ERROR_NO_MEMORY;
  }
}

extern "C" void KvHostFreeSaved(uint8_t* data) noexcept {
  std::free(data);
}
