// I/O redirection. Each thread has its own current record, so a window that
// one thread installs around a companion call cannot bend the file operations
// of another thread; a handle's own record (swapped in on the handle) wins
// over the thread's. The native record is made of the kernel's own
// functions, which act on a handle directly and never re-enter redirection.
#include <cstring>

#include "kernel_internal.h"

namespace kvk {
namespace {

constexpr RedirectRecord MakeNative() {
  RedirectRecord r{};
  r.OpenFunction = &NativeOpen;
  r.ReadFunction = &NativeRead;
  r.SeekFunction = &NativeSeek;
  r.WriteFunction = &NativeWrite;
  r.CloseFunction = &NativeClose;
  return r;
}

// Constant-initialised: usable from other libraries' static constructors.
constexpr RedirectRecord g_native = MakeNative();
thread_local RedirectRecord t_current = MakeNative();
std::atomic<int64_t> g_redirectCalls{0};

}  // namespace

const RedirectRecord& NativeRecord() noexcept {
  return g_native;
}
RedirectRecord CurrentRecord() noexcept {
  return t_current;
}
const RedirectRecord& CurrentRecordRef() noexcept {
  return t_current;
}

bool IsZeroRecord(const RedirectRecord& record) noexcept {
  static const RedirectRecord zero{};
  return std::memcmp(&record, &zero, sizeof(zero)) == 0;
}

void CountRedirectCall() noexcept {
  g_redirectCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KernelGetRedirect(RedirectRecord* record, uint32_t size, int32_t kind,
                                       int32_t) noexcept {
  CountRedirectCall();
  if (record == nullptr || size != sizeof(RedirectRecord)) return ERROR_INVALID_PARAMETER;
  switch (kind) {
    case KV_REDIRECT_CURRENT:
      *record = t_current;
      return SUCCESS;
    case KV_REDIRECT_NATIVE:
      *record = g_native;
      return SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

extern "C" KV_RESULT KernelSwapRedirect(RedirectRecord* record, int32_t, int32_t) noexcept {
  CountRedirectCall();
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  std::swap(t_current, *record);
  return SUCCESS;
}

extern "C" KV_RESULT KernelSwapHandleRedirect(KV_HANDLE handle, RedirectRecord* record) noexcept {
  CountRedirectCall();
  return SwapHandleRecord(handle, record);
}

extern "C" int64_t KernelDebugRedirectCalls(void) noexcept {
  return g_redirectCalls.load();
}
