// The document as a file for the Ghostscript child: the plain file itself, or
// a sealed memory copy of what the kernel serves.
#include "gs_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "internal/kvclasses_.h"
#include "sandbox.h"

namespace kvgs {
namespace {

constexpr int64_t kCopyChunk = 1 << 20;

// True when the kernel's file operations on this thread are its own, so that
// a name means the file of that name and nothing else.
bool ThreadReadsFilesDirectly() {
  RedirectRecord current{}, native{};
  if (KernelGetRedirect(&current, sizeof(current), KV_REDIRECT_CURRENT, 0) != SUCCESS) return false;
  if (KernelGetRedirect(&native, sizeof(native), KV_REDIRECT_NATIVE, 0) != SUCCESS) return false;
  return std::memcmp(&current, &native, sizeof(current)) == 0;
}

bool WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

DocumentFile::~DocumentFile() { Close(); }

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), copied_(other.copied_) {}

DocumentFile& DocumentFile::operator=(DocumentFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    copied_ = other.copied_;
  }
  return *this;
}

void DocumentFile::Close() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  copied_ = false;
}

KV_RESULT DocumentFile::Open(const KV_WCHAR* name, KV_HANDLE handle, int64_t start, int64_t length) noexcept {
  Close();
  if (start == 0 && name != nullptr && KernelIsMemoryStream(name, 0) == 0 && ThreadReadsFilesDirectly() &&
      OpenPlain(name)) {
    return SUCCESS;
  }
  const KV_RESULT r = Copy(handle, start, length);
  if (r != SUCCESS) Close();
  return r;
}

bool DocumentFile::OpenPlain(const KV_WCHAR* name) noexcept {
  size_t units = 0;
  while (name[units] != 0) ++units;
  std::string path;
  try {
    path.resize(units * 3 + 1);
  } catch (...) {
    return false;
  }
  if (KernelWideToUtf8(name, path.data(), static_cast<int32_t>(path.size())) <= 0) return false;
  // Non-blocking only for the open, so that a FIFO's open cannot hang; a FIFO
  // or device is then copied like any stream.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The child reads the file as /proc/self/fd/4, and the renderer lets a
  // program open a file it may read in "r+" mode: a name opened anew grants
  // what the file allows, not what the descriptor does. A file the child
  // could write is therefore copied, and only one it cannot is used in place.
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EROFS)) {
    close(fd);
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  copied_ = false;
  return true;
}

KV_RESULT DocumentFile::Copy(KV_HANDLE handle, int64_t start, int64_t length) noexcept {
  int fd = memfd_create("kvgs-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return SystemFailure(errno, ERROR_TEMP_FILE);
  fd_ = fd;
  copied_ = true;
  kv::BlockGuard block(KV_ALLOC(kCopyChunk));
  if (block.get() == nullptr) return ERROR_NO_MEMORY;
  if (KernelSeek(handle, start, KV_SEEK_SET) != start) return ERROR_FILE_READ;
  int64_t remaining = length;
  while (remaining != 0) {
    const int64_t want = remaining < 0 || remaining > kCopyChunk ? kCopyChunk : remaining;
    const int64_t got = KernelRead(handle, block.get(), want);
    if (got < 0) return ERROR_FILE_READ;
    if (got == 0) break;
    if (!WriteAll(fd, block.as<uint8_t>(), static_cast<size_t>(got))) return ERROR_TEMP_FILE;
    if (remaining > 0) remaining -= got;
  }
  return Seal();
}

KV_RESULT DocumentFile::Seal() noexcept {
  if (fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return ERROR_TEMP_FILE;
  if (lseek(fd_, 0, SEEK_SET) != 0) return ERROR_TEMP_FILE;
  return SUCCESS;
}

KV_RESULT DocumentFile::OpenBytes(const void* data, uint64_t length) noexcept {
  Close();
  int fd = memfd_create("kvgs-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return errno == ENOMEM ? ERROR_NO_MEMORY : ERROR_TEMP_FILE;
  fd_ = fd;
  copied_ = true;
  const KV_RESULT r =
      WriteAll(fd, static_cast<const uint8_t*>(data), static_cast<size_t>(length)) ? Seal() : ERROR_TEMP_FILE;
  if (r != SUCCESS) Close();
  return r;
}

}  // namespace kvgs
