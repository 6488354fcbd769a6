// Scope guards over kernel resources: each releases its resource when its
// scope ends, early returns included. release() hands the resource back to the
// caller without freeing it.
#ifndef KVCLASSES__H
#define KVCLASSES__H

#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "../kvkrnx.h"

#define KV_ALLOC(bytes) KernelAlloc((bytes), 1, __LINE__, __FILE__)
#define KV_FREE(block) KernelFree((block), __LINE__, __FILE__)

namespace kv {

// The place in the caller's code a guard's release is recorded at.
// std::source_location where the library has it; clang before 15 with
// libstdc++ lacks it, and there the builtins it is made of serve.
#if defined(__cpp_lib_source_location)
using CallSite = std::source_location;
#else
struct CallSite {
  static constexpr CallSite current(const char* file = __builtin_FILE(), uint_least32_t line = __builtin_LINE()) noexcept {
    return CallSite{file, line};
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr uint_least32_t line() const noexcept { return lineNumber; }
  const char* file;
  uint_least32_t lineNumber;
};
#endif

// The kernel records each release with the place that asked for it: the
// guard's, where it was made (or last reset), not this header's.
class BlockGuard {
 public:
  explicit BlockGuard(void* block = nullptr, CallSite site = CallSite::current()) noexcept
      : block_(block), site_(site) {}
  ~BlockGuard() { Free(site_); }
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  void* get() const noexcept { return block_; }
  template <typename T> T* as() const noexcept { return static_cast<T*>(block_); }
  void reset(void* block = nullptr, CallSite site = CallSite::current()) noexcept {
    Free(site);
    block_ = block;
    site_ = site;
  }
  void* release() noexcept {
    void* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  void Free(const CallSite& site) noexcept {
    if (block_ != nullptr) KernelFree(block_, static_cast<int32_t>(site.line()), site.file_name());
  }
  void* block_;
  CallSite site_;
};

class HandleGuard {
 public:
  explicit HandleGuard(KV_HANDLE handle = KV_INVALID_HANDLE) noexcept : handle_(handle) {}
  ~HandleGuard() { close(); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  KV_HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != KV_INVALID_HANDLE; }
  // Closes now; answers KernelClose's result (SUCCESS when nothing was open).
  int32_t close() noexcept {
    int32_t result = SUCCESS;
    if (handle_ != KV_INVALID_HANDLE) result = KernelClose(handle_);
    handle_ = KV_INVALID_HANDLE;
    return result;
  }
  KV_HANDLE release() noexcept {
    KV_HANDLE h = handle_;
    handle_ = KV_INVALID_HANDLE;
    return h;
  }
  // Closes what was held and takes handle.
  void reset(KV_HANDLE handle) noexcept {
    close();
    handle_ = handle;
  }

 private:
  KV_HANDLE handle_;
};

class MemoryStreamGuard {
 public:
  MemoryStreamGuard() noexcept = default;
  ~MemoryStreamGuard() { close(); }
  MemoryStreamGuard(const MemoryStreamGuard&) = delete;
  MemoryStreamGuard& operator=(const MemoryStreamGuard&) = delete;
  KvMemoryStream** out() noexcept { return &stream_; }
  KvMemoryStream* get() const noexcept { return stream_; }
  void close() noexcept {
    if (stream_ != nullptr) KernelCloseMemoryStream(stream_, 0, 0);
    stream_ = nullptr;
  }

 private:
  KvMemoryStream* stream_ = nullptr;
};

// Holds a temporary file's name and deletes the file when armed.
class TempFileGuard {
 public:
  TempFileGuard() noexcept { name_[0] = 0; }
  ~TempFileGuard() { remove(); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  KV_WCHAR* buffer() noexcept { return name_; }
  const KV_WCHAR* name() const noexcept { return name_; }
  void arm() noexcept { armed_ = true; }
  bool armed() const noexcept { return armed_; }
  void remove() noexcept {
    if (armed_) KernelDeleteFile(name_);
    armed_ = false;
  }

 private:
  KV_WCHAR name_[KV_MAX_PATH];
  bool armed_ = false;
};

// Swaps a redirection record in on construction (when asked) and back out at
// the end of the scope; a second swap with the same buffer restores the first.
class RedirectSwapGuard {
 public:
  RedirectSwapGuard() noexcept = default;
  ~RedirectSwapGuard() { restore(); }
  RedirectSwapGuard(const RedirectSwapGuard&) = delete;
  RedirectSwapGuard& operator=(const RedirectSwapGuard&) = delete;
  void swapIn(RedirectRecord* record) noexcept {
    KernelSwapRedirect(record, 0, 0);
    record_ = record;
  }
  void restore() noexcept {
    if (record_ != nullptr) KernelSwapRedirect(record_, 0, 0);
    record_ = nullptr;
  }

 private:
  RedirectRecord* record_ = nullptr;
};

}  // namespace kv

#endif
