// Recognition then loading, as the kernel drives them. The last 8 bytes of
// the input are the load's settings, the rest is the file:
//   t0  bits 0-2 LoadMode (0, 0, 0, 2, 3, 1, 7, -1); bit 3 no LoadOptions;
//       bit 4 LOAD_FLAG_SKIP_POSTSCRIPT; bit 5 load even when fltInfo refused,
//       with the format code of bits 6-7 (16, 63, 64, 300)
//   t1 t2  ReadBufferSize, signed 16-bit little-endian
//   t3  0xF0 | n: the (n+1)-th kernel allocation from fltInfo on fails
//   t4  bit 0 skip the bitmap set-up; bit 1 a host ColorCount of 300;
//       bits 2-4 the bitmap's Order at entry
//   t5  row index whose RowCallback answers kRowRefused (0xFF: none)
//   t6  bit 0 LoadFunction refuses; bit 1 LoadFlags bit 0
//   t7  the bitmap's Width at entry, in units of 16
// Each answer must be one its route can give; nothing may be left behind.
#include <cstring>
#include <vector>

#include "eps_internal.h"
#include "fuzz_support.h"

namespace {

constexpr KV_RESULT kRowRefused = -100;
constexpr KV_RESULT kLoadFunctionRefused = -101;
constexpr size_t kTrailer = 8;

struct RowLog {
  int32_t expectedNext = 0;
  int32_t height = 0;
  int64_t bytesPerRow = 0;
  int32_t refuseRow = -1;
  uint64_t hash = 1469598103934665603ull;
  int32_t rows = 0;
};

int64_t BytesPerRow(int32_t bits, int32_t width) {
  const int64_t w = width < 0 ? 0 : width;
  switch (bits) {
    case 1: return (w + 7) / 8;
    case 4: return (w + 1) / 2;
    case 8: return w;
    case 24: return 3 * w;
    case 32: return 4 * w;
    default: return 0;
  }
}

KV_RESULT OnRow(KvFileInfo* info, KvBitmapDesc* bitmap, uint8_t* row, uint32_t flags, int32_t first, int32_t count,
                uint64_t data) {
  RowLog& log = *reinterpret_cast<RowLog*>(data);
  fuzz::Expect(count == 1, "row count", count);
  fuzz::Expect(first == log.expectedNext, "rows out of order", first);
  fuzz::Expect(first < info->Height, "row past the height", first);
  uint32_t want = KV_ROW_FLAG_DATA;
  if (first == 0) want |= KV_ROW_FLAG_FIRST;
  if (first == info->Height - 1) want |= KV_ROW_FLAG_LAST;
  fuzz::Expect(flags == want, "row flags", flags);
  // Every byte of the row must be readable: the sanitizer checks the reads.
  const int64_t n = BytesPerRow(info->BitsPerPixel, info->Width);
  for (int64_t i = 0; i < n; ++i) log.hash = (log.hash ^ row[i]) * 1099511628211ull;
  if (bitmap->Pixels != nullptr && first < bitmap->Height && bitmap->BytesPerLine > 0) {
    std::memcpy(bitmap->Pixels + first * bitmap->BytesPerLine, row,
                static_cast<size_t>(std::min<int64_t>(n, bitmap->BytesPerLine)));
  }
  ++log.expectedNext;
  ++log.rows;
  return first == log.refuseRow ? kRowRefused : SUCCESS;
}

bool g_loadFunctionRefuses = false;

KV_RESULT OnLoadFunction(const KV_WCHAR* name, uint64_t target, KvLoadOptions*, KvFileInfo* info) {
  fuzz::Expect(name != nullptr && info != nullptr, "LoadFunction arguments", 0);
  const KV_HANDLE h = KernelOpen(name, KV_ACCESS_READ, KV_MODE_READ);
  fuzz::Expect(h != KV_INVALID_HANDLE, "the distilled file cannot be opened", 0);
  char head[8];
  KernelRead(h, head, sizeof(head));
  KernelClose(h);
  if (g_loadFunctionRefuses) return kLoadFunctionRefused;
  auto* svg = reinterpret_cast<KvSvgTarget*>(target);
  if (svg != nullptr && svg->StructSize == sizeof(KvSvgTarget)) {
    // The document the SVG codec draws and frees: two kernel blocks.
    auto* doc = static_cast<KvSvgDocument*>(KernelAlloc(sizeof(KvSvgDocument), 1, __LINE__, __FILE__));
    if (doc == nullptr) return ERROR_NO_MEMORY;
    std::memset(doc, 0, sizeof(*doc));
    doc->Data = static_cast<char*>(KernelAlloc(8, 1, __LINE__, __FILE__));
    if (doc->Data != nullptr) std::memcpy(doc->Data, "<svg/>", 7);
    svg->Document = reinterpret_cast<uint64_t>(doc);
  }
  return SUCCESS;
}

bool Allowed(KV_RESULT r, int32_t format, int32_t mode, int32_t readBufferSize, bool allocationFails) {
  using fuzz::OneOf;
  // Nothing here is large enough to fail on its own: only an injected
  // failure gives ERROR_NO_MEMORY, and only a read size below 1 a refused
  // request (every record and name here is present).
  if (r == ERROR_NO_MEMORY) return allocationFails;
  if (r == ERROR_INVALID_PARAMETER) return format == FORMAT_EPS && mode != 2 && mode != 3 && readBufferSize <= 0;
  const bool distiller = OneOf(r, {SUCCESS, ERROR_NOT_SUPPORTED, ERROR_TEMP_FILE, ERROR_PDF_MISSING,
                                   ERROR_SVG_MISSING, ERROR_FILE_CREATE, kLoadFunctionRefused});
  switch (format) {
    case FORMAT_EPS:
      if (mode == 2 || mode == 3) return distiller;
      return OneOf(r, {SUCCESS, ERROR_FILE_OPEN, ERROR_INVALID_FORMAT, ERROR_FILE_READ, ERROR_IMAGE_TOO_LARGE,
                       kRowRefused});
    case FORMAT_EPS_TIFF:
    case FORMAT_EPS_WMF:
      return OneOf(r, {SUCCESS, FAILURE, ERROR_FILE_OPEN, ERROR_FILE_READ, ERROR_TIFF_MISSING, ERROR_WMF_MISSING});
    case FORMAT_EPS_POSTSCRIPT:
      return distiller || OneOf(r, {FAILURE, ERROR_FILE_OPEN, ERROR_FILE_READ, ERROR_INVALID_FORMAT});
    case FORMAT_EPS_EPSI:
      return OneOf(r, {SUCCESS, ERROR_FILE_OPEN, ERROR_FILE_READ, ERROR_INVALID_FORMAT, ERROR_DAMAGED_FILE,
                       ERROR_IMAGE_TOO_LARGE, kRowRefused});
    default:
      return r == ERROR_INVALID_FORMAT;
  }
}

struct LoadRun {
  KV_RESULT result;
  RowLog log;
};

LoadRun Load(KvFileInfo* info, KvLoadOptions* options, int32_t mode, int32_t readBufferSize, const uint8_t* t) {
  LoadRun run{};
  run.log.refuseRow = t[5] == 0xFF ? -1 : t[5];
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  bitmap.Flags = (t[4] & 1) != 0 ? KV_BITMAP_FLAG_SKIP_INIT : 0;
  bitmap.ColorCount = (t[4] & 2) != 0 ? 300 : 0;
  bitmap.Order = (t[4] >> 2) & 7;
  bitmap.Width = 16 * t[7];
  KvFilterData filterData{};
  KvBitmapDesc target{};
  KvLoadRequest request{};
  request.FileName = u"srcMemory";
  request.Bitmap = &bitmap;
  request.RowCallback = OnRow;
  request.RowCallbackData = reinterpret_cast<uint64_t>(&run.log);
  request.ReadBufferSize = readBufferSize;
  request.FileInfo = info;
  request.FilterDataRecord = &filterData;
  request.LoadFlags = (t[6] & 2) != 0 ? 1 : 0;
  request.LoadMode = mode;
  request.LoadOptions = options;
  request.LoadTarget = reinterpret_cast<uint64_t>(&target);
  request.DrawTarget = reinterpret_cast<uint64_t>(&target);
  request.LoadFunction = OnLoadFunction;
  g_loadFunctionRefuses = (t[6] & 1) != 0;
  run.result = fltLoad(&request);
  fuzz::Expect(filterData.FilterData == nullptr, "filter data left behind", 0);
  KernelFreeBitmap(&bitmap);
  KernelFreeBitmap(&target);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kTrailer) return 0;
  const size_t fileSize = size - kTrailer;
  const uint8_t* t = data + fileSize;
  static constexpr int32_t kModes[8] = {0, 0, 0, 2, 3, 1, 7, -1};
  static constexpr int32_t kForced[4] = {FORMAT_EPS, FORMAT_EPS_TIFF, FORMAT_EPS_WMF, FORMAT_EPS_POSTSCRIPT};
  const int32_t mode = kModes[t[0] & 7];
  const int32_t readBufferSize = static_cast<int16_t>(t[1] | t[2] << 8);
  const int64_t failAt = (t[3] & 0xF0) == 0xF0 ? (t[3] & 0x0F) + 1 : 0;

  // The file's bytes in a block of their own, so a read past them is seen.
  std::vector<uint8_t> file(data, data + fileSize);
  const fuzz::Baseline baseline;
  {
    fuzz::MemoryFile stream(file.data(), file.size());
    KvLoadOptions options{};
    options.StructSize = sizeof(options);
    options.Flags = (t[0] & 0x10) != 0 ? LOAD_FLAG_SKIP_POSTSCRIPT : 0;
    KvLoadOptions* optionsPtr = (t[0] & 0x08) != 0 ? nullptr : &options;

    KvFileInfo info{};
    KvInfoRequest inforeq{stream.handle, &info, nullptr, optionsPtr};
    KernelDebugFailAllocation(failAt);
    const KV_RESULT recognised = fltInfo(&inforeq);
    const bool previewAsked = optionsPtr != nullptr && (options.Flags & LOAD_FLAG_SKIP_POSTSCRIPT) != 0;
    fuzz::Expect(fuzz::OneOf(recognised, {SUCCESS, FAILURE, ERROR_EPS_NO_SECTION}) ||
                     (previewAsked && fuzz::OneOf(recognised, {ERROR_DAMAGED_FILE, ERROR_IMAGE_TOO_LARGE})) ||
                     (recognised == ERROR_NO_MEMORY && failAt != 0),
                 "fltInfo result", recognised);
    bool load = recognised == SUCCESS;
    if (!load && (t[0] & 0x20) != 0) {
      info.Format = kForced[t[0] >> 6];
      load = true;
    }
    if (load) {
      const int32_t format = info.Format;
      const LoadRun run = Load(&info, optionsPtr, mode, readBufferSize, t);
      KernelDebugFailAllocation(0);
      if (!Allowed(run.result, format, mode, readBufferSize, failAt != 0)) {
        fuzz::Trap("fltLoad result not listed for its route", run.result);
      }
      if (format == FORMAT_EPS_EPSI && run.result == SUCCESS) {
        fuzz::Expect(run.log.rows == info.Height, "preview rows delivered", run.log.rows);
      }
      if (format == FORMAT_EPS && run.result == SUCCESS && mode != 2 && mode != 3) {
        fuzz::Expect(info.Height <= 0 || run.log.rows == info.Height, "rows delivered", run.log.rows);
        // The same file read in blocks of another size decodes to the same
        // rows, when the image is small enough to do it twice.
        if (failAt == 0 && static_cast<int64_t>(std::max(info.Height, 0)) *
                                   BytesPerRow(info.BitsPerPixel, info.Width) < (1 << 20)) {
          KvFileInfo again{};
          again.Format = FORMAT_EPS;
          const LoadRun other = Load(&again, optionsPtr, mode, readBufferSize == 7 ? 3 : 7, t);
          fuzz::Expect(other.result == SUCCESS, "reload with another read size", other.result);
          fuzz::Expect(other.log.hash == run.log.hash && other.log.rows == run.log.rows,
                       "rows depend on the read size", 0);
        }
      }
    }
    KernelDebugFailAllocation(0);
  }
  baseline.Check("fltInfo+fltLoad");
  return 0;
}
