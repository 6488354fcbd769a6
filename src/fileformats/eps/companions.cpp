// Companion slots and the windowed stream: the TIFF, WMF and PostScript/PDF
// filters are loaded on first use and shown one section of the open file,
// with positions counted from the section's first byte.
#include "companions.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/kvclasses_.h"

namespace eps {

const CompanionRow CompanionTable[kCompanionSlotCount] = {
    {KV_FILTER_ID_PDF, "libKvPdfx.so", ERROR_PDF_MISSING},
    {KV_FILTER_ID_TIFF, "libKfTifx.so", ERROR_TIFF_MISSING},
    {KV_FILTER_ID_WMF, "libKfWmfx.so", ERROR_WMF_MISSING},
};

namespace {

constexpr const char* kEntryNames[] = {"fltInfo", "fltLoad", "fltSave", "fltFreeData"};

// Constructed empty when the library is loaded, destroyed when it is unloaded,
// the last slot first (array elements are destroyed in reverse order).
K_DllLoader g_slots[kCompanionSlotCount];
SlotLock g_slotLocks[kCompanionSlotCount];
// Set, with release order, once a slot holds its library: later callers skip
// the lock, and their reads of the slot happen after the load completed.
std::atomic<bool> g_slotReady[kCompanionSlotCount];

bool HasFilterData(const KvFilterData* record) noexcept {
  return record != nullptr && record->FilterData != nullptr;
}

template <typename Request>
KV_RESULT Delegate(Request* request, KV_HANDLE handle, int32_t slot, int32_t start, int32_t length,
                   const char* entryName) noexcept {
  const bool hadNoData = !HasFilterData(request->FilterDataRecord);
  if (slot < 0 || slot >= kCompanionSlotCount) return ERROR_INVALID_PARAMETER;
  if (handle == KV_INVALID_HANDLE) return ERROR_INVALID_PARAMETER;
  // A window that cannot be represented names bytes no read can reach.
  if (!WindowIsValid(start, length)) return ERROR_FILE_READ;
  if (LoadCompanion(slot) == 0) return CompanionTable[slot].missingCode;
  K_DllLoader& loader = g_slots[slot];
  if (loader.IsFunctionOk(entryName) == 0) return CompanionTable[slot].missingCode;

  WindowGuard window(handle, start, length);
  using Entry = KV_RESULT (*)(Request*);
  auto entry = reinterpret_cast<Entry>(loader.GetFunction(entryName));
  const KV_RESULT answer = entry(request);

  // Data the companion left for a request that carried none goes back
  // through the companion's own release, while its window still stands.
  if (hadNoData && HasFilterData(request->FilterDataRecord) && loader.IsFunctionOk("fltFreeData") != 0) {
    auto freeData = reinterpret_cast<KvFltFreeData>(loader.GetFunction("fltFreeData"));
    if (freeData(request->FilterDataRecord->FilterData, 0) == SUCCESS) {
      request->FilterDataRecord->FilterData = nullptr;
    }
  }
  return answer;
}

}  // namespace

void SlotLock::Acquire() noexcept {
  while (counter.fetch_add(1, std::memory_order_acq_rel) + 1 > 1) {
    counter.fetch_sub(1, std::memory_order_acq_rel);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SlotLock::Release() noexcept { counter.fetch_sub(1, std::memory_order_acq_rel); }

K_DllLoader& CompanionSlot(int32_t slot) noexcept { return g_slots[slot]; }

bool SectionFitsWindow(uint32_t offset, uint32_t length) noexcept {
  return kv::WindowFits(offset, length);
}

bool WindowIsValid(int32_t start, int32_t length) noexcept {
  if (start < 0 || length < -1) return false;
  return length == -1 || kv::WindowFits(static_cast<uint64_t>(start), static_cast<uint64_t>(length));
}

int LoadCompanion(int32_t slot) noexcept {
  if (slot < 0 || slot >= kCompanionSlotCount) return 0;
  if (g_slotReady[slot].load(std::memory_order_acquire)) return 1;
  SlotLockGuard guard(g_slotLocks[slot]);
  K_DllLoader& loader = g_slots[slot];
  if (loader.IsLoaded() != 0) return 1;
  const int loaded = loader.LoadLib(KV_LIBID_FILTER, CompanionTable[slot].libraryId, nullptr);
  if (loaded != 0) {
    for (const char* name : kEntryNames) loader.AddFunction(name);
    g_slotReady[slot].store(true, std::memory_order_release);
  }
  return loaded;
}

void InstallWindow(KV_HANDLE handle, int32_t start, int32_t length, WindowedStream* stream) noexcept {
  KernelGetRedirect(&stream->SavedRecord, sizeof(RedirectRecord), KV_REDIRECT_CURRENT, 0);
  stream->HookRecord = stream->SavedRecord;
  stream->Handle = handle;
  stream->WindowStart = start;
  stream->WindowLength = length;
  stream->HookRecord.OpenFunction = &WindowOpen;
  stream->HookRecord.OpenData = stream;
  stream->HookRecord.SeekFunction = &WindowSeek;
  stream->HookRecord.SeekData = stream;
  stream->HookRecord.CloseFunction = &WindowClose;
  stream->HookRecord.CloseData = stream;
  stream->HandleRecord = stream->HookRecord;
  KernelSwapRedirect(&stream->HookRecord, 0, 0);
  KernelSwapHandleRedirect(stream->Handle, &stream->HandleRecord);
}

void RemoveWindow(WindowedStream* stream) noexcept {
  // Each buffer now holds what its swap replaced; the same two swaps, in the
  // same order, trade it back.
  KernelSwapRedirect(&stream->HookRecord, 0, 0);
  KernelSwapHandleRedirect(stream->Handle, &stream->HandleRecord);
}

KV_HANDLE WindowOpen(const KV_WCHAR*, int32_t access, int32_t mode, void* data) noexcept {
  auto* stream = static_cast<WindowedStream*>(data);
  if (stream == nullptr) return KV_INVALID_HANDLE;
  const KV_HANDLE h = KernelReopenHandle(stream->Handle, access, mode, stream);
  if (h != KV_INVALID_HANDLE && stream->SavedRecord.SeekFunction != nullptr) {
    stream->SavedRecord.SeekFunction(h, stream->WindowStart, KV_SEEK_SET, stream->SavedRecord.SeekData);
  }
  return h;
}

int64_t WindowSeek(KV_HANDLE handle, int64_t offset, int32_t origin, void* data) noexcept {
  auto* stream = static_cast<WindowedStream*>(data);
  if (stream == nullptr || stream->SavedRecord.SeekFunction == nullptr) return -1;
  const int64_t start = stream->WindowStart;
  int64_t target = offset;
  int32_t targetOrigin = origin;
  if (origin == KV_SEEK_SET) {
    if (__builtin_add_overflow(offset, start, &target)) return -1;
  } else if (origin == KV_SEEK_END && stream->WindowLength != -1) {
    if (__builtin_add_overflow(start + stream->WindowLength, offset, &target)) return -1;
    targetOrigin = KV_SEEK_SET;
  }
  const int64_t answer = stream->SavedRecord.SeekFunction(handle, target, targetOrigin, stream->SavedRecord.SeekData);
  // A refused seek stays a refusal: translated, -1 would look like a position.
  if (answer < 0) return -1;
  int64_t position;
  if (__builtin_sub_overflow(answer, start, &position)) return -1;
  return position;
}

int32_t WindowClose(KV_HANDLE, void*) noexcept { return 0; }

KV_RESULT DelegateInfo(KvInfoRequest* request, int32_t slot, int32_t windowStart, int32_t windowLength) noexcept {
  if (request == nullptr) return ERROR_INVALID_PARAMETER;
  return Delegate(request, request->FileHandle, slot, windowStart, windowLength, "fltInfo");
}

KV_RESULT DelegateLoad(KvLoadRequest* request, KV_HANDLE handle, int32_t slot, int32_t windowStart,
                       int32_t windowLength) noexcept {
  if (request == nullptr) return ERROR_INVALID_PARAMETER;
  return Delegate(request, handle, slot, windowStart, windowLength, "fltLoad");
}

}  // namespace eps
