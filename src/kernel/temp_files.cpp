// Temporary files, copies and deletion. A temporary name is only handed out
// once a file of that name has been created exclusively, owner-only, so no
// other user can slip a file or a link in under it.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kernel_internal.h"

namespace kvk {
namespace {

constexpr int kRandomChars = 12;
constexpr int kAttempts = 100;
constexpr size_t kMaxPrefix = 32;
constexpr size_t kMaxExtension = 16;

std::atomic<KvReportErrorHook> g_reportHook{nullptr};

std::string RandomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomChars];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t r = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < sizeof(bytes)) {
    // getrandom is always there on Linux; this only keeps names distinct if not.
    static std::atomic<uint64_t> counter{0};
    uint64_t v =
        (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^ reinterpret_cast<uintptr_t>(&got);
    for (auto& b : bytes)
      b = static_cast<unsigned char>(v), v = v * 6364136223846793005ull + 1442695040888963407ull;
  }
  std::string s;
  for (unsigned char b : bytes) s.push_back(kChars[b % (sizeof(kChars) - 1)]);
  return s;
}

// A prefix or extension becomes part of a path: only plain name characters
// (no slash), so it can never name another directory; with the random part
// in between, the whole name is never "." or "..".
bool PlainName(const char* text, size_t maxLength) {
  if (text == nullptr) return true;
  size_t n = std::strlen(text);
  if (n > maxLength) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') {
    struct stat st;
    if (::stat(env, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string dir = env;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return dir;
    }
  }
  return "/tmp";
}

}  // namespace

bool CreateUniqueFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                      unsigned permissions, std::string* path) noexcept {
  try {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string candidate = dir + "/" + prefix + RandomPart() + suffix;
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, permissions);
      if (fd >= 0) {
        ::close(fd);
        *path = candidate;
        return true;
      }
      if (errno != EEXIST) return false;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KernelMakeTempName(KV_WCHAR* buffer, int32_t capacity, const char* prefix,
                                        const char* extension) noexcept {
  if (buffer == nullptr || capacity <= 0) return ERROR_INVALID_PARAMETER;
  buffer[0] = 0;
  if (!PlainName(prefix, kMaxPrefix) || !PlainName(extension, kMaxExtension)) return ERROR_INVALID_PARAMETER;
  try {
    std::string dir = TempDirectory();
    std::string pre = prefix != nullptr ? prefix : "";
    std::string suffix = (extension != nullptr && extension[0] != 0) ? std::string(".") + extension : "";
    // Every candidate has the same length: check that it fits before creating.
    std::string probe = dir + "/" + pre + std::string(kRandomChars, 'x') + suffix;
    std::unique_ptr<KV_WCHAR[]> wide(new KV_WCHAR[probe.size() + 1]);
    if (KernelUtf8ToWide(probe.c_str(), wide.get(), static_cast<int32_t>(probe.size() + 1)) < 0) {
      return ERROR_TEMP_FILE;  // TMPDIR is not valid UTF-8
    }
    int32_t needed = 0;
    while (wide[needed] != 0) ++needed;
    if (needed + 1 > capacity) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!CreateUniqueFile(dir, pre, suffix, 0600, &path)) return ERROR_TEMP_FILE;
    if (KernelUtf8ToWide(path.c_str(), buffer, capacity) < 0) {
      ::unlink(path.c_str());
      buffer[0] = 0;
      return ERROR_TEMP_FILE;
    }
    return SUCCESS;
  } catch (...) {
    return ERROR_TEMP_FILE;
  }
}

extern "C" KV_RESULT KernelMakePdfName(KV_WCHAR* buffer, const char* prefix) noexcept {
  return KernelMakeTempName(buffer, KV_MAX_PATH, prefix, "pdf");
}

extern "C" KV_RESULT KernelDeleteFile(const KV_WCHAR* name) noexcept {
  // The memory stream's name is no file: never unlink something called so.
  if (name == nullptr || IsSrcMemoryName(name)) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (!WideToUtf8(name, &path)) return ERROR_INVALID_PARAMETER;
  return ::unlink(path.c_str()) == 0 ? SUCCESS : FAILURE;
}

extern "C" int32_t KernelCopyFile(const KV_WCHAR* source, const KV_WCHAR* target, int32_t) noexcept {
  if (source == nullptr || target == nullptr || IsSrcMemoryName(target)) return 0;
  std::string targetPath;
  if (!WideToUtf8(target, &targetPath)) return 0;
  // Copying a file onto itself would truncate it before the first read.
  if (!IsSrcMemoryName(source)) {
    std::string sourcePath;
    struct stat a, b;
    if (!WideToUtf8(source, &sourcePath)) return 0;
    if (::stat(sourcePath.c_str(), &a) == 0 && ::stat(targetPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      return 0;
    }
  }
  // The kernel's own operations: the copy never goes through a redirection.
  KV_HANDLE in = NativeOpen(source, KV_ACCESS_READ, KV_MODE_READ, nullptr);
  if (in == KV_INVALID_HANDLE) return 0;
  KV_HANDLE out = NativeOpen(target, KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE, nullptr);
  if (out == KV_INVALID_HANDLE) {
    NativeClose(in, nullptr);
    return 0;
  }
  constexpr int64_t kChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunk]);
  bool ok = chunk != nullptr;
  while (ok) {
    int64_t n = NativeRead(in, chunk.get(), kChunk, nullptr);
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (NativeWrite(out, chunk.get(), n, nullptr) != n) ok = false;
  }
  NativeClose(in, nullptr);
  if (NativeClose(out, nullptr) != SUCCESS) ok = false;
  if (!ok) ::unlink(targetPath.c_str());  // no partial copy is left behind
  return ok ? 1 : 0;
}

extern "C" KV_RESULT KernelReportError(KV_RESULT code) noexcept {
  KvReportErrorHook hook = g_reportHook.load();
  return hook != nullptr ? hook(code) : code;
}

extern "C" void KernelDebugSetReportErrorHook(KvReportErrorHook hook) noexcept {
  g_reportHook.store(hook);
}
