// I/O redirection, and the file operations that go through it. This file
// alone decides which record applies to an operation: the handle's own record
// (swapped in on the handle by the calling thread) when it has one, else the
// calling thread's. Both kinds belong to the thread that swapped them in, so
// a window that one thread installs around a companion call cannot bend the
// file operations of another thread, on its own handles or on a shared one.
// The native record is made of the kernel's own functions (files.cpp), which
// act on a handle directly and never re-enter redirection.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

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

bool IsZeroRecord(const RedirectRecord& record) noexcept {
  static const RedirectRecord zero{};
  return std::memcmp(&record, &zero, sizeof(zero)) == 0;
}

void CountRedirectCall() noexcept {
  g_redirectCalls.fetch_add(1, std::memory_order_relaxed);
}

// The records this thread swapped in on handles; a handle without an entry
// follows the thread's record. Like the thread's own record, a handle's
// record applies to the thread that swapped it in and to no other: a second
// thread sharing the handle is not bent by a window the first one installed,
// and never reads a record from the first one's stack. The list ends with its
// thread. A thread holds one entry per window it has open, so a short list
// serves.
struct HandleEntry {
  KV_HANDLE handle;
  RedirectRecord record;
};
using HandleEntries = std::vector<HandleEntry>;

// Trivially destructible, so it still reads as "none" when a file operation
// comes after the thread's destructors ran (a static destructor at exit).
thread_local HandleEntries* t_handleEntries = nullptr;

class HandleRecords {
 public:
  static bool Empty() noexcept { return t_handleEntries == nullptr || t_handleEntries->empty(); }
  // Copies the handle's record into out; false when it has none.
  static bool Find(KV_HANDLE handle, RedirectRecord* out) noexcept {
    if (Empty()) return false;
    for (const HandleEntry& entry : *t_handleEntries) {
      if (entry.handle == handle) {
        *out = entry.record;
        return true;
      }
    }
    return false;
  }
  // Swaps *record with the handle's record (all zero when it has none); an
  // all-zero record left behind removes the entry.
  static KV_RESULT Swap(KV_HANDLE handle, RedirectRecord* record) noexcept;
  static void Forget(KV_HANDLE handle) noexcept {
    if (Empty()) return;
    HandleEntries& entries = *t_handleEntries;
    std::erase_if(entries, [&](const HandleEntry& e) { return e.handle == handle; });
  }
  void Arm() noexcept {}
  // The thread ends: its records go with it.
  ~HandleRecords() {
    delete t_handleEntries;
    t_handleEntries = nullptr;
  }
};

// Its destructor frees the thread's list when the thread ends; it is armed
// by the first swap, so threads that never swap pay nothing.
thread_local HandleRecords t_handleRecords;

KV_RESULT HandleRecords::Swap(KV_HANDLE handle, RedirectRecord* record) noexcept {
  try {
    if (t_handleEntries == nullptr) {
      t_handleRecords.Arm();
      t_handleEntries = new HandleEntries();
    }
    HandleEntries& entries = *t_handleEntries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const HandleEntry& e) { return e.handle == handle; });
    if (it == entries.end()) {
      if (IsZeroRecord(*record)) return SUCCESS;  // zero for zero: nothing changes
      entries.push_back(HandleEntry{handle, *record});
      *record = RedirectRecord{};
      return SUCCESS;
    }
    std::swap(it->record, *record);
    if (IsZeroRecord(it->record)) entries.erase(it);
    return SUCCESS;
  } catch (...) {
    return ERROR_NO_MEMORY;
  }
}

// The record in force for an operation on handle.
RedirectRecord RecordFor(KV_HANDLE handle) {
  RedirectRecord own;
  if (HandleRecords::Find(handle, &own)) return own;
  return t_current;
}

// True when an operation on handle goes straight to the native function:
// this thread swapped nothing in on any handle and its record names the
// native function (or none). Spares the record copy on every call.
template <typename F>
bool GoesNative(F RedirectRecord::*field, std::type_identity_t<F> native) {
  if (!HandleRecords::Empty()) return false;
  const F fn = t_current.*field;
  return fn == nullptr || fn == native;
}

// The function a record names for an operation, or the native one.
template <typename F>
F Pick(F fn, std::type_identity_t<F> native) {
  return fn != nullptr ? fn : native;
}

}  // namespace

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
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  if (!HandleExists(handle)) {
    HandleRecords::Forget(handle);
    return ERROR_INVALID_PARAMETER;
  }
  return HandleRecords::Swap(handle, record);
}

extern "C" KV_HANDLE KernelReopenHandle(KV_HANDLE handle, int32_t, int32_t, void*) noexcept {
  CountRedirectCall();
  return HandleExists(handle) ? handle : KV_INVALID_HANDLE;
}

extern "C" int64_t KernelDebugRedirectCalls(void) noexcept {
  return g_redirectCalls.load();
}

extern "C" KV_HANDLE KernelOpen(const KV_WCHAR* name, int32_t access, int32_t mode) noexcept {
  const RedirectRecord& rec = t_current;
  return Pick(rec.OpenFunction, &NativeOpen)(name, access, mode, rec.OpenData);
}

extern "C" int64_t KernelRead(KV_HANDLE handle, void* buffer, int64_t count) noexcept {
  if (GoesNative(&RedirectRecord::ReadFunction, &NativeRead)) return NativeRead(handle, buffer, count, nullptr);
  RedirectRecord rec = RecordFor(handle);
  return Pick(rec.ReadFunction, &NativeRead)(handle, buffer, count, rec.ReadData);
}

extern "C" int64_t KernelWrite(KV_HANDLE handle, const void* buffer, int64_t count) noexcept {
  if (GoesNative(&RedirectRecord::WriteFunction, &NativeWrite)) {
    return NativeWrite(handle, buffer, count, nullptr);
  }
  RedirectRecord rec = RecordFor(handle);
  return Pick(rec.WriteFunction, &NativeWrite)(handle, buffer, count, rec.WriteData);
}

extern "C" int64_t KernelSeek(KV_HANDLE handle, int64_t offset, int32_t origin) noexcept {
  if (GoesNative(&RedirectRecord::SeekFunction, &NativeSeek)) {
    return NativeSeek(handle, offset, origin, nullptr);
  }
  RedirectRecord rec = RecordFor(handle);
  return Pick(rec.SeekFunction, &NativeSeek)(handle, offset, origin, rec.SeekData);
}

extern "C" int32_t KernelClose(KV_HANDLE handle) noexcept {
  RedirectRecord rec = RecordFor(handle);
  const int32_t r = Pick(rec.CloseFunction, &NativeClose)(handle, rec.CloseData);
  if (!HandleExists(handle)) HandleRecords::Forget(handle);
  return r;
}
