// The host side of loading: open a file, let the filters recognise it in the
// kernel's order (or only the one asked for), then load it through the
// winner's fltLoad into a kernel bitmap, row by row.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "kernel_internal.h"

namespace kvk {
namespace {

using kv::kDefaultReadBuffer;
// The size of the first KvHostOptions, which ended with WantGrey; fields
// added since are read only from callers whose StructSize covers them.
constexpr size_t kHostOptionsFirstSize = offsetof(KvHostOptions, Page);

// The caller's options over the defaults (null: the defaults). A caller
// built against an older, shorter record says so by its size: only that
// much is read, the fields it lacks keep their defaults. False for a record
// too short to be one.
bool CallersHostOptions(const KvHostOptions* options, KvHostOptions* opts) noexcept {
  KvHostDefaultOptions(opts);
  if (options == nullptr) return true;
  if (options->StructSize < kHostOptionsFirstSize) return false;
  std::memcpy(opts, options, std::min<size_t>(options->StructSize, sizeof *opts));
  opts->StructSize = sizeof *opts;
  return true;
}

// The kernel's order of recognition: EPS first, then the companions.
constexpr FilterEntry kFilters[] = {
    {"eps", KV_LIBID_FILTER, KV_FILTER_ID_EPS},
    {"pdf", KV_LIBID_FILTER, KV_FILTER_ID_PDF},
    {"tiff", KV_LIBID_FILTER, KV_FILTER_ID_TIFF},
    {"wmf", KV_LIBID_FILTER, KV_FILTER_ID_WMF},
};
constexpr int kFilterCount = sizeof(kFilters) / sizeof(kFilters[0]);

// Each filter library is loaded once per process and kept for its life: a
// filter's answers may point into it (filter data, its own slots).
struct FilterSlot {
  std::once_flag once;
  K_DllLoader* loader = nullptr;
};
FilterSlot g_slots[kFilterCount];

int FilterIndex(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kFilterCount; ++i) {
    if (std::strcmp(kFilters[i].name, name) == 0) return i;
  }
  return -1;
}

K_DllLoader* SlotLoader(int index) {
  FilterSlot& slot = g_slots[index];
  std::call_once(slot.once, [&] {
    auto* loader = new (std::nothrow) K_DllLoader();
    if (loader == nullptr) return;
    if (loader->LoadLib(kFilters[index].family, kFilters[index].id, nullptr) == 0) {
      delete loader;
      return;
    }
    loader->AddFunction("fltInfo");
    loader->AddFunction("fltLoad");
    loader->AddFunction("fltSave");
    loader->AddFunction("fltFreeData");
    loader->AddFunction("fltPrepare");  // optional: a filter that starts work ahead
    slot.loader = loader;
  });
  return slot.loader;
}

void FreeFilterData(K_DllLoader* loader, KvFilterData* data) {
  if (data->FilterData == nullptr) return;
  auto freeData = reinterpret_cast<KvFltFreeData>(loader->GetFunction("fltFreeData"));
  if (freeData != nullptr && freeData(data->FilterData, 0) == SUCCESS) data->FilterData = nullptr;
}

void CopyName(const char* name, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return;
  size_t n = std::strlen(name);
  if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
  std::memcpy(out, name, n);
  out[n] = 0;
}

void ResetInfo(KvFileInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->StructSize = sizeof(KvFileInfo);
  info->ViewPerspective = KV_VIEW_TOP_LEFT;
}

// Copies row after row into the bitmap, every one bounds-checked: rows come
// from filters that read files written by strangers.
KV_RESULT HostRowCallback(KvFileInfo*, KvBitmapDesc* bitmap, uint8_t* row, uint32_t, int32_t firstRow,
                          int32_t rowCount, uint64_t) {
  if (bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  if (bitmap->Pixels == nullptr) return bitmap->InitResult < 0 ? bitmap->InitResult : ERROR_BITMAP_NOT_READY;
  if (row == nullptr || rowCount < 1 || firstRow < 0) return ERROR_INVALID_PARAMETER;
  const int32_t bpp = bitmap->BitsPerPixel;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return ERROR_INVALID_PARAMETER;
  const int64_t end = static_cast<int64_t>(firstRow) + rowCount;
  if (end > bitmap->Height || bitmap->Width < 0 || bitmap->BytesPerLine <= 0) return ERROR_INVALID_PARAMETER;
  const int64_t rowBytes = (static_cast<int64_t>(bitmap->Width) * bitmap->BitsPerPixel + 7) / 8;
  const int64_t copy = rowBytes < bitmap->BytesPerLine ? rowBytes : bitmap->BytesPerLine;
  if (static_cast<uint64_t>(end) > bitmap->PixelBytes / static_cast<uint64_t>(bitmap->BytesPerLine)) {
    return ERROR_INVALID_PARAMETER;
  }
  for (int32_t i = 0; i < rowCount; ++i) {
    std::memcpy(bitmap->Pixels + (static_cast<int64_t>(firstRow) + i) * bitmap->BytesPerLine,
                row + i * rowBytes, static_cast<size_t>(copy));
  }
  return SUCCESS;
}

struct Recognition {
  int index = -1;
  K_DllLoader* loader = nullptr;
  KvFilterData data{};
};

// Asks the filters' fltInfo in turn. The first SUCCESS wins; otherwise the
// answer is the first error a filter gave (a filter that says what is wrong
// with the file tells more than a later one that merely did not recognise
// it), or ERROR_NO_FILTER when none answered anything but FAILURE. A filter
// that ran out of memory, or found the file damaged or too large, ends the
// search with that answer.
KV_RESULT Recognise(KV_HANDLE handle, int only, KvLoadOptions* options, KvFileInfo* info, Recognition* out) {
  KV_RESULT firstError = 0;
  // The previews a filter saw are kept for the filter that describes the file.
  uint32_t previews = 0;
  for (int i = 0; i < kFilterCount; ++i) {
    if (only >= 0 && i != only) continue;
    K_DllLoader* loader = SlotLoader(i);
    if (loader == nullptr) continue;  // not installed
    auto fltInfo = reinterpret_cast<KvFltInfo>(loader->GetFunction("fltInfo"));
    if (fltInfo == nullptr || loader->GetFunction("fltLoad") == nullptr) {
      if (only >= 0) return ERROR_FILTER_INVALID;
      continue;
    }
    KernelSeek(handle, 0, KV_SEEK_SET);
    ResetInfo(info);
    KvFilterData data{};
    KvInfoRequest request{handle, info, &data, options};
    KV_RESULT r = fltInfo(&request);
    previews |= info->Previews;
    if (r == SUCCESS) {
      info->Previews = previews;
      out->index = i;
      out->loader = loader;
      out->data = data;
      return SUCCESS;
    }
    FreeFilterData(loader, &data);
    // Out of memory says nothing about the file, and a filter that found its
    // own structure in the file damaged or too large (a preview the load
    // asked for) has said what the file is: asking the next filter would
    // hand back a different picture (a rendering instead of the raster or
    // the preview) as a success.
    if (r == ERROR_NO_MEMORY || r == ERROR_DAMAGED_FILE || r == ERROR_IMAGE_TOO_LARGE) {
      ResetInfo(info);
      return r;
    }
    if (r < 0 && firstError == 0) firstError = r;
  }
  ResetInfo(info);
  return firstError != 0 ? firstError : ERROR_NO_FILTER;
}

}  // namespace

bool KnownFilterName(const char* name) noexcept {
  return FilterIndex(name) >= 0;
}

K_DllLoader* FilterLoader(const char* name) noexcept {
  int i = FilterIndex(name);
  return i >= 0 ? SlotLoader(i) : nullptr;
}

void LoadOptionsFromHost(const KvHostOptions& host, KvLoadOptions* load) noexcept {
  *load = KvLoadOptions{};
  load->StructSize = sizeof(*load);
  load->Flags = host.LoadOptionFlags;
  load->Resolution = host.Resolution;
  load->TimeLimitSeconds = host.TimeLimitSeconds;
  load->WantGrey = host.WantGrey;
  load->Page = host.Page;
  load->MemoryLimit = host.MemoryLimit;
  load->RenderWriteLimit = host.RenderWriteLimit;
  load->Width = host.Width;
  load->Height = host.Height;
}

KV_RESULT HostLoadWide(const KV_WCHAR* name, const KvHostOptions* options, const char* filterName,
                       KvBitmapDesc* bitmap, KvFileInfo* info, char* filterNameOut,
                       int32_t filterNameSize) noexcept {
  if (filterNameOut != nullptr && filterNameSize > 0) filterNameOut[0] = 0;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  KvHostOptions opts;
  if (!CallersHostOptions(options, &opts)) return ERROR_INVALID_PARAMETER;
  KvLoadOptions loadOptions;
  LoadOptionsFromHost(opts, &loadOptions);
  const HostRoute route{filterName != nullptr ? filterName : opts.FilterName, opts.LoadMode, opts.ReadBufferSize,
                        opts.LoadFlags};
  return HostLoadWithOptions(name, route, &loadOptions, bitmap, info, filterNameOut, filterNameSize);
}

KV_RESULT HostLoadWithOptions(const KV_WCHAR* name, const HostRoute& route, KvLoadOptions* loadOptions,
                              KvBitmapDesc* bitmap, KvFileInfo* info, char* filterNameOut,
                              int32_t filterNameSize) noexcept {
  if (filterNameOut != nullptr && filterNameSize > 0) filterNameOut[0] = 0;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  int only = -1;
  if (route.filterName != nullptr) {
    only = FilterIndex(route.filterName);
    if (only < 0) return ERROR_INVALID_PARAMETER;
  }
  KvFileInfo localInfo;
  if (info == nullptr) info = &localInfo;
  ResetInfo(info);

  Recognition found;
  {
    kv::HandleGuard file(KernelOpen(name, KV_ACCESS_READ, KV_MODE_READ));
    if (!file.valid()) return ERROR_FILE_OPEN;
    KV_RESULT r = Recognise(file.get(), only, loadOptions, info, &found);
    if (r != SUCCESS) return r;
  }
  CopyName(kFilters[found.index].name, filterNameOut, filterNameSize);
  if (bitmap == nullptr) {  // recognition only
    FreeFilterData(found.loader, &found.data);
    return SUCCESS;
  }

  // Every LoadMode takes effect on every file that has PostScript: a whole
  // PostScript file or PDF that the PostScript/PDF filter recognised goes,
  // for any LoadMode but 0, through the EPS filter's distiller route (a PDF
  // straight to the PDF load or the SVG drawing) like a DOS EPS file's
  // PostScript section does.
  K_DllLoader* loader = found.loader;
  // A measurement of drawn boxes (a loadTarget of its own) is of PostScript
  // or PDF only, and always through the EPS filter's routes.
  if (route.loadTarget != 0 && (info->Format == FORMAT_TIFF || info->Format == FORMAT_WMF)) {
    FreeFilterData(found.loader, &found.data);
    return ERROR_NOT_SUPPORTED;
  }
  if (route.loadTarget != 0 ||
      (route.loadMode != 0 && (info->Format == FORMAT_POSTSCRIPT || info->Format == FORMAT_PDF))) {
    loader = SlotLoader(FilterIndex("eps"));
    if (loader == nullptr || loader->GetFunction("fltLoad") == nullptr) {
      FreeFilterData(found.loader, &found.data);
      return ERROR_FILTER_INVALID;
    }
  }
  auto fltLoad = reinterpret_cast<KvFltLoad>(loader->GetFunction("fltLoad"));
  KvLoadRequest request{};
  request.FileName = name;
  request.Bitmap = bitmap;
  request.RowCallback = &HostRowCallback;
  request.RowCallbackData = 0;
  request.ReadBufferSize = route.readBufferSize != 0 ? route.readBufferSize : kDefaultReadBuffer;
  request.FileInfo = info;
  request.FilterDataRecord = &found.data;
  request.LoadFlags = route.loadFlags;
  request.LoadMode = route.loadMode;
  request.LoadOptions = loadOptions;
  request.LoadTarget = route.loadTarget != 0 ? route.loadTarget : reinterpret_cast<uint64_t>(bitmap);
  request.DrawTarget = reinterpret_cast<uint64_t>(bitmap);
  request.LoadFunction = &KvHostLoadFunction;
  KV_RESULT r = fltLoad(&request);
  FreeFilterData(found.loader, &found.data);
  // A load that never set the bitmap up has loaded nothing, whatever it says
  // (a KvDrawnBoxes target is filled in place of the bitmap).
  if (r == SUCCESS && route.loadTarget == 0 && bitmap->Pixels == nullptr)
    r = bitmap->InitResult < 0 ? bitmap->InitResult : ERROR_BITMAP_NOT_READY;
  return r;
}

KV_RESULT ExpectLoads(const KvHostOptions* options, int32_t concurrent) noexcept {
  if (concurrent <= 0) return ERROR_INVALID_PARAMETER;
  KvHostOptions opts;
  if (!CallersHostOptions(options, &opts)) return ERROR_INVALID_PARAMETER;
  KvLoadOptions loadOptions;
  LoadOptionsFromHost(opts, &loadOptions);
  // Only the PostScript/PDF filter has work to start ahead (its renderers);
  // the EPS filter's PostScript goes through it too.
  K_DllLoader* pdf = FilterLoader("pdf");
  using Prepare = KV_RESULT (*)(const KvLoadOptions*, int32_t);
  void* prepare = pdf != nullptr ? pdf->GetFunction("fltPrepare") : nullptr;
  return prepare != nullptr ? reinterpret_cast<Prepare>(prepare)(&loadOptions, concurrent) : SUCCESS;
}

}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KvHostExpectLoads(const KvHostOptions* options, int32_t concurrent) noexcept {
  return kvk::ExpectLoads(options, concurrent);
}

extern "C" void KvHostDefaultOptions(KvHostOptions* options) noexcept {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof(*options));
  options->StructSize = sizeof(*options);
  options->ReadBufferSize = kDefaultReadBuffer;
  options->Resolution = kv::kDefaultDpi;
  options->TimeLimitSeconds = kv::kDefaultTimeLimitSeconds;
}

// The names are kFilters' own, so a host's list of them cannot drift from
// what FilterName accepts.
extern "C" const char* KvHostFilterName(int32_t index) noexcept {
  return index >= 0 && index < kFilterCount ? kFilters[index].name : nullptr;
}

extern "C" KV_RESULT KvHostInfo(const char* path, const KvHostOptions* options, KvFileInfo* info,
                                char* filterName, int32_t filterNameSize) noexcept {
  if (filterName != nullptr && filterNameSize > 0) filterName[0] = 0;
  if (path == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  KV_WCHAR wide[kv::kMaxHostPathUnits];
  if (KernelUtf8ToWide(path, wide, kv::kMaxHostPathUnits) <= 0) return ERROR_INVALID_PARAMETER;
  return HostLoadWide(wide, options, nullptr, nullptr, info, filterName, filterNameSize);
}

extern "C" KV_RESULT KvHostLoad(const char* path, const KvHostOptions* options, KvBitmapDesc* bitmap,
                                KvFileInfo* info, char* filterName, int32_t filterNameSize) noexcept {
  if (filterName != nullptr && filterNameSize > 0) filterName[0] = 0;
  if (path == nullptr || bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  KV_WCHAR wide[kv::kMaxHostPathUnits];
  if (KernelUtf8ToWide(path, wide, kv::kMaxHostPathUnits) <= 0) return ERROR_INVALID_PARAMETER;
  return HostLoadWide(wide, options, nullptr, bitmap, info, filterName, filterNameSize);
}

extern "C" KV_RESULT KvHostLoadMemory(const void* data, int64_t length, const KvHostOptions* options,
                                      KvBitmapDesc* bitmap, KvFileInfo* info, char* filterName,
                                      int32_t filterNameSize) noexcept {
  if (filterName != nullptr && filterNameSize > 0) filterName[0] = 0;
  if (bitmap == nullptr || length < 0 || (data == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
  kv::MemoryStreamGuard stream;
  KV_RESULT r = KernelOpenMemoryStream(stream.out(), 0, 4, data, length);
  if (r != SUCCESS) return r;
  return HostLoadWide(u"srcMemory", options, nullptr, bitmap, info, filterName, filterNameSize);
}
