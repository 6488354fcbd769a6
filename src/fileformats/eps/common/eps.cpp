// The filter's entry points: argument checks, then the route the file's kind
// needs. The format code in FileInfo is all that passes from recognition to
// loading.
#include <cstring>

#include "eps_internal.h"
#include "internal/kvclasses_.h"

namespace eps {

// Reads the first 30 bytes and lets the leading four choose the route: the DOS EPS magic goes to
// RecognizeDosEps, "%!PS" to ScanProlog, and other content gives FAILURE. The handle stays the
// caller's, and its position is not restored on return.
KV_RESULT RecognizeFile(KvInfoRequest* request) noexcept {
  if (request == nullptr || request->FileInfo == nullptr || request->FileHandle == KV_INVALID_HANDLE) {
    return ERROR_INVALID_PARAMETER;
  }
  const KV_HANDLE handle = request->FileHandle;
  KernelSeek(handle, 0, KV_SEEK_SET);
  // Far larger than the 30 bytes read here, because ScanProlog goes on to use the same block as
  // its statement buffer.
  kv::BlockGuard work(KV_ALLOC(kWorkBufferSize));
  if (work.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* const buffer = work.as<uint8_t>();
  // A shorter file is refused even when it begins with "%!PS".
  if (KernelRead(handle, buffer, kDosHeaderSize) != kDosHeaderSize) return FAILURE;
  buffer[kDosHeaderSize] = 0;

  static constexpr uint8_t kDosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  if (std::memcmp(buffer, kDosMagic, 4) == 0) return RecognizeDosEps(request, buffer);
  if (std::memcmp(buffer, "%!PS", 4) == 0) return ScanProlog(request, reinterpret_cast<char*>(buffer));
  return FAILURE;
}

bool PreviewWindow(const uint8_t* header, int32_t slot, int32_t* offset, int32_t* length) noexcept {
  const int at = slot == kSlotTiff ? 20 : 12;
  // Assembles the value byte by byte, low byte first, so the host's byte order and alignment do
  // not matter: 1E 01 00 00 gives 0x11E, or 286.
  auto word = [&](int p) noexcept {
    return static_cast<uint32_t>(header[p]) | static_cast<uint32_t>(header[p + 1]) << 8 |
           static_cast<uint32_t>(header[p + 2]) << 16 | static_cast<uint32_t>(header[p + 3]) << 24;
  };
  const uint32_t start = word(at);
  // Two values can pass alone and fail together: start 0x7FFFFFF0 with size 0x20 ends at
  // 0x80000010. The sum is taken in 64 bits so that it cannot wrap.
  const uint32_t size = word(at + 4);
  // The window is handed on as 32-bit signed values, and its end must be a
  // position the same arithmetic can reach.
  if (start > static_cast<uint32_t>(INT32_MAX) || size > static_cast<uint32_t>(INT32_MAX) ||
      static_cast<uint64_t>(start) + size > static_cast<uint64_t>(INT32_MAX)) {
    // Both outputs keep their earlier values here.
    return false;
  }
  *offset = static_cast<int32_t>(start);
  *length = static_cast<int32_t>(size);
  return true;
}

// Opens the file by name and parses the header again, since recognition passes on no offsets. A
// short header and an unusable window both give ERROR_FILE_READ.
KV_RESULT LoadPreview(KvLoadRequest* request, int32_t slot) noexcept {
  if (request == nullptr || request->FileName == nullptr) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  uint8_t header[kDosHeaderSize];
  if (KernelRead(file.get(), header, kDosHeaderSize) != kDosHeaderSize) return ERROR_FILE_READ;
  int32_t offset = 0;
  int32_t length = 0;
  if (!PreviewWindow(header, slot, &offset, &length)) return ERROR_FILE_READ;
  return DelegateLoad(request, file.get(), slot, offset, length);
}

}  // namespace eps

extern "C" {

KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) noexcept { return eps::RecognizeFile(request); }

KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) noexcept {
  if (request == nullptr || request->FileInfo == nullptr) return ERROR_INVALID_PARAMETER;
  // Relies on the Format that fltInfo stored, so recognition has to come first; the file's bytes
  // are not examined here.
  switch (request->FileInfo->Format) {
    case FORMAT_EPS: return eps::LoadHexRaster(request, request->FileInfo);
    case FORMAT_EPS_TIFF: return eps::LoadPreview(request, eps::kSlotTiff);
    case FORMAT_EPS_WMF: return eps::LoadPreview(request, eps::kSlotWmf);
    case FORMAT_EPS_POSTSCRIPT: return eps::LoadPostScript(request);
    default: return ERROR_INVALID_FORMAT;
  }
}

KV_EXPORT KV_RESULT fltSave(KvSaveRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // Other depths are turned away before the writer runs.
  if (request->BitsPerPixel != 8) return ERROR_INVALID_BITS_PER_PIXEL;
  return eps::WriteRasterEps(request);
}

// The kernel wants an address inside this library, to know which module the
// call comes from.
KV_EXPORT KV_RESULT KORVA_Load(void* module, uint32_t reason, void* reserved) noexcept {
  (void)module;
  return KernelModuleLoad(reinterpret_cast<void*>(&KORVA_Load), reason, reserved);
}

}  // extern "C"
