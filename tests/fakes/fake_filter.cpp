// A fake companion filter: recognises its format by the first bytes it reads,
// records what it was shown through the kernel's file operations, and answers
// what the test tells it. Built as the PostScript/PDF (FAKE_KIND 0), TIFF (1)
// and WMF (2) companions; FAKE_NO_FLTLOAD builds one that lacks "fltLoad".
#include <cstring>
#include <new>

#include "fake_state.h"
#include "kvkrnx.h"

#ifndef FAKE_KIND
#error "FAKE_KIND must be 0, 1 or 2"
#endif

namespace {

// One record per library, kept across calls until FakeFilterState(1) rebuilds it. The entries
// write their findings here and read their orders from it.
fake::FilterState g_state;

bool KnownMagic(const uint8_t* b, int64_t n) {
  if (n < 4) return false;
  switch (FAKE_KIND) {
    case 0: return std::memcmp(b, "%!PS", 4) == 0 || std::memcmp(b, "%PDF", 4) == 0;
    // These patterns contain a zero byte, so the compare must run over a fixed four bytes; a
    // string compare would stop at the zero.
    case 1: return std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0;
    default:
      return std::memcmp(b, "\x01\x00\x09\x00", 4) == 0 || std::memcmp(b, "\xD7\xCD\xC6\x9A", 4) == 0;
  }
}

// The order is part of what gets recorded. Asking for the size leaves the handle at the end, so a
// first configured seek with KV_SEEK_CUR counts from there and not from the bytes just read.
void Observe(KV_HANDLE h) {
  fake::FilterState& s = g_state;
  s.bytesRead = KernelRead(h, s.bytes, fake::kRecordedBytes);
  s.sizeAnswer = KernelSeek(h, 0, KV_SEEK_END);
  for (int32_t i = 0; i < s.seekCount && i < fake::kMaxSeeks; ++i) {
    s.seekAnswers[i] = KernelSeek(h, s.seeks[i].offset, s.seeks[i].origin);
  }
  if (s.seekCount > 0) s.afterSeekRead = KernelRead(h, s.afterSeekBytes, sizeof(s.afterSeekBytes));
}

// Under kSniff the answer rests on the bytes Observe stored, so Observe has to run first; the
// handle itself is no longer needed.
int32_t Judge(int32_t told) {
  if (told != fake::kSniff) return told;
  return KnownMagic(g_state.bytes, g_state.bytesRead) ? SUCCESS : FAILURE;
}

void LeaveData(KvFilterData* record) {
  if (record != nullptr && g_state.leaveFilterData != nullptr) record->FilterData = g_state.leaveFilterData;
}

}  // namespace

extern "C" {

KV_EXPORT fake::FilterState* FakeFilterState(int32_t reset) noexcept {
  if (reset != 0) {
    // The atomic counters make the record unassignable, so it is destroyed and built again in
    // place. Its address stays the same and pointers handed out earlier still reach it, but no
    // entry may be running meanwhile.
    g_state.~FilterState();
    new (&g_state) fake::FilterState();
  }
  return &g_state;
}

KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) noexcept {
  g_state.infoCalls.fetch_add(1);
  // The hook comes before the null checks, so it also receives a request that the fake would
  // refuse.
  if (g_state.infoHook != nullptr) return g_state.infoHook(request, g_state.hookContext);
  if (request == nullptr || request->FileInfo == nullptr) return ERROR_INVALID_PARAMETER;
  const KV_HANDLE h = request->FileHandle;
  g_state.widthSeen = request->FileInfo->Width;
  // Taken before the rewind below, which would otherwise hide where the caller left the handle.
  g_state.entryPosition = KernelSeek(h, 0, KV_SEEK_CUR);
  g_state.rewindAnswer = KernelSeek(h, 0, KV_SEEK_SET);
  Observe(h);
  const int32_t answer = Judge(g_state.infoAnswer);
  // A companion fills FileInfo as it sees fit, also when it then refuses.
  request->FileInfo->Width = 7 + FAKE_KIND;
  request->FileInfo->Height = 5;
  request->FileInfo->BitsPerPixel = 8;
  LeaveData(request->FilterDataRecord);
  return answer;
}

#ifndef FAKE_NO_FLTLOAD
KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) noexcept {
  g_state.loadCalls.fetch_add(1);
  if (g_state.loadHook != nullptr) return g_state.loadHook(request, g_state.hookContext);
  if (request == nullptr || request->FileName == nullptr) return ERROR_INVALID_PARAMETER;
  KernelWideToUtf8(request->FileName, g_state.openedName, sizeof(g_state.openedName));
  const KV_HANDLE h = KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ);
  g_state.openedHandle = h;
  if (h == KV_INVALID_HANDLE) return ERROR_FILE_OPEN;
  g_state.entryPosition = KernelSeek(h, 0, KV_SEEK_CUR);
  Observe(h);
  g_state.closeAnswer = KernelClose(h);
  LeaveData(request->FilterDataRecord);
  // Judged after the handle is closed, from the recorded bytes alone.
  return Judge(g_state.loadAnswer);
}
#endif

KV_EXPORT KV_RESULT fltSave(KvSaveRequest*) noexcept { return ERROR_NOT_SUPPORTED; }

KV_EXPORT KV_RESULT fltFreeData(void* data, int32_t) noexcept {
  g_state.freeCalls.fetch_add(1);
  g_state.freedData = data;
  return g_state.freeDataAnswer;
}

}  // extern "C"
