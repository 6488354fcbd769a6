// Companion delegation: the three companion filter slots, the two codec
// slots' spin lock, the window bounds, and the windowed stream that
// shows a companion one section of an open file as a file of its own.
//
// Window contract (between InstallWindow and RemoveWindow, on the calling
// thread only, because the kernel keeps both the current redirection and a
// handle's own one per thread; another thread sharing the handle is not
// bent):
// - positions on the window's handle count from WindowStart; a seek from the
//   end counts from WindowStart + WindowLength, or from the real end of the
//   file when WindowLength is -1;
// - reads are not bounded: after the window's end they return the bytes that
//   follow the section in the file;
// - an open of any name answers the window's handle, positioned at
//   WindowStart; a close answers 0 and leaves the handle open, since it
//   belongs to the delegation's caller;
// - a seek the file refuses is answered -1, never translated into a position.
#ifndef EPS_COMPANIONS_H
#define EPS_COMPANIONS_H

#include <atomic>
#include <cstdint>

#include "eps_internal.h"
#include "kvkrnx.h"

namespace eps {

struct CompanionRow {
  int32_t libraryId;     // with family KV_LIBID_FILTER
  const char* libraryFile;
  KV_RESULT missingCode; // answered when the library or its entry is unavailable
};

// Slot 0: PostScript/PDF filter, slot 1: TIFF filter, slot 2: WMF filter.
extern const CompanionRow CompanionTable[kCompanionSlotCount];

// The slots' loaders live for the whole life of the library; a slot is read
// without its lock only after LoadCompanion answered nonzero for it, from
// which point nothing changes it until the library is unloaded.
K_DllLoader& CompanionSlot(int32_t slot) noexcept;

// A 32-bit counter used as a spin lock with a one-millisecond back-off. It
// guards only the check-and-load of a slot, never a call into a library.
struct SlotLock {
  std::atomic<int32_t> counter{0};
  void Acquire() noexcept;
  void Release() noexcept;
};

class SlotLockGuard {
 public:
  explicit SlotLockGuard(SlotLock& lock) noexcept : lock_(lock) { lock_.Acquire(); }
  ~SlotLockGuard() { lock_.Release(); }
  SlotLockGuard(const SlotLockGuard&) = delete;
  SlotLockGuard& operator=(const SlotLockGuard&) = delete;

 private:
  SlotLock& lock_;
};

// --- Window bounds ------------------------------------------------------------
// A window's start and length are signed 32-bit and its end must stay below
// 2^31, so a section beyond that cannot be shown to a companion; such a
// section is treated as not there (recognition) or as unreadable (loading).
bool SectionFitsWindow(uint32_t offset, uint32_t length) noexcept;
// The same test for the signed values a delegation is given; length -1 means
// "to the end of the file".
bool WindowIsValid(int32_t start, int32_t length) noexcept;

// --- Windowed stream ----------------------------------------------------------
struct WindowedStream {
  RedirectRecord SavedRecord;   // the thread's redirection when the window was installed
  RedirectRecord HookRecord;    // SavedRecord with the three hooks; swapped in for the thread
  RedirectRecord HandleRecord;  // a second copy of HookRecord; swapped in on Handle, for the thread
  KV_HANDLE Handle;
  int32_t WindowStart;
  int32_t WindowLength;         // -1: to the end of the file
};

void InstallWindow(KV_HANDLE handle, int32_t start, int32_t length, WindowedStream* stream) noexcept;
void RemoveWindow(WindowedStream* stream) noexcept;

// Installed for the length of one companion call; removed on every way out.
class WindowGuard {
 public:
  WindowGuard(KV_HANDLE handle, int32_t start, int32_t length) noexcept {
    InstallWindow(handle, start, length, &stream_);
  }
  ~WindowGuard() { RemoveWindow(&stream_); }
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;

 private:
  WindowedStream stream_;
};

KV_HANDLE WindowOpen(const KV_WCHAR* name, int32_t access, int32_t mode, void* stream) noexcept;
int64_t WindowSeek(KV_HANDLE handle, int64_t offset, int32_t origin, void* stream) noexcept;
int32_t WindowClose(KV_HANDLE handle, void* stream) noexcept;

}  // namespace eps

#endif
