// Drawn boxes for hosts: LoadMode 4 through the filters, as every load
// goes, and an EPS file's box comments rewritten by the EPS filter.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/kvclasses_.h"
#include "internal/kvdrawn_.h"
#include "internal/kvlimits_.h"
#include "kernel_internal.h"

namespace kvk {
namespace {


std::once_flag g_epsOnce;
K_DllLoader* g_eps = nullptr;  // the EPS filter, for its box rewrite; kept for the process's life

using RewriteBox = KV_RESULT (*)(const uint8_t*, int64_t, const double*, uint8_t**, int64_t*);

RewriteBox Rewriter() {
  std::call_once(g_epsOnce, [] {
    auto* loader = new (std::nothrow) K_DllLoader();
    if (loader == nullptr) return;
    if (loader->LoadLib(KV_LIBID_FILTER, KV_FILTER_ID_EPS, nullptr) == 0) {
      delete loader;
      return;
    }
    loader->AddFunction("KfEpsxRewriteBox");
    g_eps = loader;
  });
  return g_eps != nullptr ? reinterpret_cast<RewriteBox>(g_eps->GetFunction("KfEpsxRewriteBox")) : nullptr;
}

}  // namespace
}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KvHostDrawnBoxes(const char* path, const KvHostOptions* options, KvDrawnBoxes* boxes,
                                      KvFileInfo* info) noexcept {
  if (path == nullptr || boxes == nullptr || boxes->StructSize < sizeof(KvDrawnBoxes)) return ERROR_INVALID_PARAMETER;
  boxes->Count = 0;
  boxes->Boxes = nullptr;
  boxes->Declared = KvDrawnBox{};
  KvHostOptions opts;
  KvHostDefaultOptions(&opts);
  if (options != nullptr) {
    if (options->StructSize < offsetof(KvHostOptions, Page)) return ERROR_INVALID_PARAMETER;
    std::memcpy(&opts, options, std::min<size_t>(options->StructSize, sizeof opts));
    opts.StructSize = sizeof opts;
  }
  // The measurement is the page as it draws: no crop of its own asked.
  opts.LoadOptionFlags &= ~(LOAD_FLAG_TIGHT | LOAD_FLAG_FULL_PAGE);
  KV_WCHAR wide[kv::kMaxHostPathUnits];
  if (KernelUtf8ToWide(path, wide, kv::kMaxHostPathUnits) <= 0) return ERROR_INVALID_PARAMETER;
  KvLoadOptions loadOptions;
  LoadOptionsFromHost(opts, &loadOptions);
  HostRoute route;
  route.filterName = opts.FilterName;
  route.loadMode = kv::kDrawnBoxesMode;
  route.readBufferSize = opts.ReadBufferSize;
  route.loadFlags = opts.LoadFlags;
  KvDrawnBoxes found{};
  found.StructSize = sizeof found;
  route.loadTarget = reinterpret_cast<uint64_t>(&found);
  // The load's bitmap stays empty: the request's LoadTarget is the boxes.
  KvBitmapDesc unused{};
  unused.StructSize = sizeof unused;
  KvFileInfo local{};
  KvFileInfo* described = info != nullptr ? info : &local;
  KV_RESULT r = HostLoadWithOptions(wide, route, &loadOptions, &unused, described, nullptr, 0);
  KernelFreeBitmap(&unused);  // nothing is drawn into it; a filter that did is not kept
  if (r == SUCCESS && found.Boxes == nullptr) r = ERROR_NOT_SUPPORTED;  // no route measured it
  if (r != SUCCESS) {
    if (found.Boxes != nullptr) KV_FREE(found.Boxes);
    return r;
  }
  boxes->Count = found.Count;
  boxes->Boxes = found.Boxes;
  boxes->Declared = found.Declared;
  return SUCCESS;
}

extern "C" void KvHostFreeDrawnBoxes(KvDrawnBoxes* boxes) noexcept {
  if (boxes == nullptr) return;
  if (boxes->Boxes != nullptr) KV_FREE(boxes->Boxes);
  boxes->Boxes = nullptr;
  boxes->Count = 0;
}

extern "C" void KvHostFreeBytes(KvHostBytes* bytes) noexcept {
  if (bytes == nullptr) return;
  if (bytes->Data != nullptr) KV_FREE(bytes->Data);
  bytes->Data = nullptr;
  bytes->Length = 0;
}

extern "C" KV_RESULT KvHostRewriteEpsBox(const char* path, const KvDrawnBox* box, KvHostBytes* out) noexcept {
  if (path == nullptr || box == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  out->Data = nullptr;
  out->Length = 0;
  const RewriteBox rewrite = Rewriter();
  if (rewrite == nullptr) return ERROR_FILTER_INVALID;
  kv::HandleGuard file(OpenPath(path, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  const int64_t size = KernelSeek(file.get(), 0, KV_SEEK_END);
  // DOS EPS offsets are 32 bits: no EPS file is larger.
  if (size < 0 || static_cast<uint64_t>(size) > kv::kMaxWindowEnd) return size < 0 ? ERROR_FILE_READ : ERROR_NOT_SUPPORTED;
  if (KernelSeek(file.get(), 0, KV_SEEK_SET) != 0) return ERROR_FILE_READ;
  kv::BlockGuard data(KV_ALLOC(size > 0 ? static_cast<uint64_t>(size) : 1));
  if (data.get() == nullptr) return ERROR_NO_MEMORY;
  int64_t got = 0;
  while (got < size) {
    const int64_t n = KernelRead(file.get(), data.as<uint8_t>() + got, size - got);
    if (n <= 0) return ERROR_FILE_READ;
    got += n;
  }
  const double corners[4] = {box->Llx, box->Lly, box->Urx, box->Ury};
  return rewrite(data.as<uint8_t>(), size, corners, &out->Data, &out->Length);
}
