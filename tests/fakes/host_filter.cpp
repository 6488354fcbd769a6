// A do-nothing host filter for the kernel's tests, built once per filter name
// (FAKE_NAME, FAKE_ID). It recognises files whose first line is
// "FAKE <name> <width> <height> <bits>" followed by raw rows, answers
// -2000 - FAKE_ID for a first line "ERR <names...>" that names it,
// ERROR_NO_MEMORY for "NOMEM <names...>" that names it (and SUCCESS for the
// others), and FAILURE otherwise. Its save writes the grey rows it is given as a PGM.
// Built with FAKE_LACKING it has neither fltLoad nor fltSave.
#include <cstdio>
#include <cstring>

#include "internal/kvclasses_.h"
#include "kvrecords.h"

namespace {

struct Header {
  char kind[8];
  char name[16];
  int width, height, bits;
  char extra[16];
};

// The first line, read one byte at a time as a statement reader would.
bool ReadHeader(KV_HANDLE h, Header* out, char* line, int size) {
  int n = 0;
  char c;
  while (n < size - 1 && KernelRead(h, &c, 1) == 1 && c != '\n') line[n++] = c;
  line[n] = 0;
  std::memset(out, 0, sizeof(*out));
  return std::sscanf(line, "%7s %15s %d %d %d %15s", out->kind, out->name, &out->width, &out->height,
                     &out->bits, out->extra) >= 2;
}

bool Names(const char* line, const char* name) {
  for (const char* p = std::strstr(line, name); p != nullptr; p = std::strstr(p + 1, name)) {
    size_t n = std::strlen(name);
    if (p[-1] == ' ' && (p[n] == ' ' || p[n] == 0)) return true;
  }
  return false;
}

int g_saveMode = 0;  // 0 write all rows, 1 ask for 24 bits, 2 fail the open, 3 fail at row g_failRow
int g_failRow = -1;
int g_freeCalls = 0;
KvLoadRequest g_lastLoad{};
KvLoadOptions g_lastOptions{};  // what LoadOptions held during the last load

}  // namespace

extern "C" {

KV_EXPORT void FakeSetSave(int mode, int failRow) {
  g_saveMode = mode, g_failRow = failRow;
}
KV_EXPORT int FakeFreeCalls() {
  return g_freeCalls;
}
KV_EXPORT KvLoadRequest FakeLastLoad() {
  return g_lastLoad;
}
KV_EXPORT KvLoadOptions FakeLastLoadOptions() {
  return g_lastOptions;
}

KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) {
  if (request == nullptr || request->FileInfo == nullptr || request->FileHandle == KV_INVALID_HANDLE) {
    return ERROR_INVALID_PARAMETER;
  }
  Header hd;
  char line[128];
  if (!ReadHeader(request->FileHandle, &hd, line, sizeof(line))) return FAILURE;
  if (std::strcmp(hd.kind, "ERR") == 0 && Names(line, FAKE_NAME)) return -2000 - FAKE_ID;
  // "NOMEM <names...>": the named filters run out of memory, every other one
  // takes the file as a 1 x 1 picture.
  if (std::strcmp(hd.kind, "NOMEM") == 0) {
    if (Names(line, FAKE_NAME)) return ERROR_NO_MEMORY;
    hd.width = hd.height = 1, hd.bits = 8;
    std::strcpy(hd.kind, "FAKE");
    std::strcpy(hd.name, FAKE_NAME);
  }
  if (std::strcmp(hd.kind, "FAKE") != 0 || std::strcmp(hd.name, FAKE_NAME) != 0) return FAILURE;
  request->FileInfo->Format = 1000 + FAKE_ID;
  request->FileInfo->Width = hd.width;
  request->FileInfo->Height = hd.height;
  request->FileInfo->BitsPerPixel = hd.bits;
  if (request->FilterDataRecord != nullptr) request->FilterDataRecord->FilterData = KV_ALLOC(32);
  return SUCCESS;
}

KV_EXPORT KV_RESULT fltFreeData(void* data, int32_t) {
  ++g_freeCalls;
  KV_FREE(data);
  return SUCCESS;
}

#ifndef FAKE_LACKING  // a filter that recognises files but can neither load nor save them
KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) {
  if (request == nullptr || request->Bitmap == nullptr || request->RowCallback == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  g_lastLoad = *request;
  g_lastOptions = request->LoadOptions != nullptr ? *request->LoadOptions : KvLoadOptions{};
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  Header hd;
  char line[128];
  if (!ReadHeader(file.get(), &hd, line, sizeof(line))) return ERROR_FILE_READ;
  KvBitmapDesc* bmp = request->Bitmap;
  if (std::strcmp(hd.extra, "noinit") == 0) return SUCCESS;  // claims a load it never made
  if (!(bmp->Flags & KV_BITMAP_FLAG_SKIP_INIT))
    KernelInitBitmap(bmp, bmp->StructSize, hd.width, hd.height, hd.bits);
  bmp->ViewPerspective = KV_VIEW_BOTTOM_LEFT;
  const int rowBytes = (hd.width * hd.bits + 7) / 8;
  kv::BlockGuard row(KV_ALLOC(rowBytes + 1));
  if (row.get() == nullptr) return ERROR_NO_MEMORY;
  for (int i = 0; i < hd.height; ++i) {
    if (KernelRead(file.get(), row.get(), rowBytes) != rowBytes) return ERROR_FILE_READ;
    uint32_t flags =
        KV_ROW_FLAG_DATA | (i == 0 ? KV_ROW_FLAG_FIRST : 0) | (i == hd.height - 1 ? KV_ROW_FLAG_LAST : 0);
    int index = std::strcmp(hd.extra, "badrow") == 0 ? hd.height : i;
    KV_RESULT r = request->RowCallback(request->FileInfo, bmp, row.as<uint8_t>(), flags, index, 1,
                                       request->RowCallbackData);
    if (r != SUCCESS) return r;
  }
  return SUCCESS;
}

KV_EXPORT KV_RESULT fltSave(KvSaveRequest* request) {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr)
    return ERROR_INVALID_PARAMETER;
  KvBitmapDesc* rows = nullptr;
  uint8_t* buffer = nullptr;
  uint64_t state = 0;
  uint32_t flags = request->SaveFlags | 0x800;
  KV_RESULT r = request->SaveSetup(request->Bitmap, &rows, g_saveMode == 1 ? 16 : 8, &flags, &buffer, 1,
                                   request->SaveData1, request->SaveData2, &state);
  if (r < 1) {
    request->SaveCleanup(request->Bitmap, &rows, &flags, &buffer, &state);
    return r;
  }
  KV_HANDLE h = KernelOpen(g_saveMode == 2 ? u"/nonexistent-dir/x.eps" : request->FileName,
                           KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE);
  if (h == KV_INVALID_HANDLE) {
    request->SaveCleanup(request->Bitmap, &rows, &flags, &buffer, &state);
    return ERROR_FILE_CREATE;
  }
  char head[64];
  int n = std::snprintf(head, sizeof(head), "P5\n%d %d\n255\n", rows->Width, rows->Height);
  KernelWrite(h, head, n);
  for (int i = 0; i < rows->Height; ++i) {
    if (g_saveMode == 3 && i == g_failRow)
      r = -100;
    else
      r = request->SaveGetRow(request->Bitmap, rows, buffer, i, 1, flags, request->SaveData1,
                              request->SaveData2, state);
    if (r != SUCCESS) break;
    KernelWrite(h, buffer, rows->Width);
  }
  KernelClose(h);  // like the EPS writer, the answer is not looked at
  request->SaveCleanup(request->Bitmap, &rows, &flags, &buffer, &state);
  return r;
}

#endif

}  // extern "C"
