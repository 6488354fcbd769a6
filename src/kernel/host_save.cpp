// The host side of saving: a filter's fltSave gets 8-bit grey (or 24-bit RGB) rows from the
// kernel's SaveSetup/SaveGetRow/SaveCleanup and writes into a private
// temporary file beside the target, which takes the target's place only once
// the filter said SUCCESS and every byte was written (and, when it replaces
// a file, reached the disk: internal/kvcommit_.h). A failed save leaves an
// existing target byte for byte as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/kvclasses_.h"
#include "internal/kvcommit_.h"
#include "kernel_internal.h"

namespace kvk {
namespace {

// What SaveSetup captured of the source, so that a row is always read within
// the pixels that were validated.
struct SaveState {
  KvBitmapDesc rowSource;  // describes the 8-bit grey or 24-bit RGB rows handed out
  KvBitmapDesc source;     // the source as validated, its palette with it
};

KV_RESULT HostSaveSetup(KvBitmapDesc* source, KvBitmapDesc** rowSource, int32_t bitsPerPixel, uint32_t* flags,
                        uint8_t** rowBuffer, int32_t, uint64_t, uint64_t, uint64_t* state) {
  if (rowSource == nullptr || rowBuffer == nullptr || state == nullptr || flags == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *rowSource = nullptr;
  *rowBuffer = nullptr;
  *state = 0;
  if (bitsPerPixel != 8 && bitsPerPixel != 24) return ERROR_INVALID_BITS_PER_PIXEL;
  KV_RESULT r = CheckBitmapLayout(source);
  if (r != SUCCESS) return r;
  const uint64_t channels = static_cast<uint64_t>(bitsPerPixel / 8);
  kv::BlockGuard block(KV_ALLOC(sizeof(SaveState)));
  // Row buffer: a row of samples, one byte at least, so an empty row still has one.
  kv::BlockGuard row(KV_ALLOC(source->Width > 0 ? channels * static_cast<uint64_t>(source->Width) : 1));
  if (block.get() == nullptr || row.get() == nullptr) return ERROR_NO_MEMORY;
  auto* s = block.as<SaveState>();
  std::memset(s, 0, sizeof(*s));
  s->rowSource.StructSize = sizeof(KvBitmapDesc);
  s->rowSource.Width = source->Width;
  s->rowSource.Height = source->Height;
  s->rowSource.ViewPerspective = source->ViewPerspective;
  s->rowSource.BitsPerPixel = bitsPerPixel;
  s->rowSource.BytesPerLine = (static_cast<int64_t>(channels) * source->Width + 3) / 4 * 4;
  s->rowSource.InitResult = SUCCESS;
  s->source = *source;
  s->source.ColorCount = std::clamp(source->ColorCount, 0, 256);
  *rowBuffer = static_cast<uint8_t*>(row.release());
  *rowSource = &s->rowSource;
  *state = reinterpret_cast<uint64_t>(block.release());
  return SUCCESS;
}

KV_RESULT HostSaveCleanup(KvBitmapDesc*, KvBitmapDesc** rowSource, uint32_t*, uint8_t** rowBuffer,
                          uint64_t* state) {
  if (rowBuffer != nullptr) {
    KV_FREE(*rowBuffer);
    *rowBuffer = nullptr;
  }
  if (state != nullptr) {
    KV_FREE(reinterpret_cast<void*>(*state));
    *state = 0;
  }
  if (rowSource != nullptr) *rowSource = nullptr;
  return SUCCESS;
}

KV_RESULT HostSaveGetRow(KvBitmapDesc*, KvBitmapDesc*, uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                         uint32_t, uint64_t, uint64_t, uint64_t state) {
  const auto* s = reinterpret_cast<const SaveState*>(state);
  if (s == nullptr || rowBuffer == nullptr || rowCount != 1) return ERROR_INVALID_PARAMETER;
  if (rowIndex < 0 || rowIndex >= s->source.Height) return ERROR_INVALID_PARAMETER;
  ExpandRow(&s->source, s->source.Pixels + static_cast<int64_t>(rowIndex) * s->source.BytesPerLine,
            s->rowSource.BitsPerPixel / 8, rowBuffer);
  return SUCCESS;
}

}  // namespace

KV_RESULT SaveEntryFor(const char* filterName, KvBitmapDesc* bitmap, KvFltSave* fltSave) {
  if (filterName == nullptr) filterName = "eps";
  if (!KnownFilterName(filterName)) return ERROR_INVALID_PARAMETER;
  KV_RESULT r = CheckBitmapLayout(bitmap);
  if (r != SUCCESS) return r;
  K_DllLoader* loader = FilterLoader(filterName);
  if (loader == nullptr) return ERROR_NO_FILTER;
  *fltSave = reinterpret_cast<KvFltSave>(loader->GetFunction("fltSave"));
  return *fltSave == nullptr ? ERROR_FILTER_INVALID : SUCCESS;
}

KV_RESULT SaveThroughFilter(KvFltSave fltSave, const std::string& name, KvBitmapDesc* bitmap, uint32_t saveFlags) {
  std::vector<KV_WCHAR> wide(name.size() + 1);
  if (KernelUtf8ToWide(name.c_str(), wide.data(), static_cast<int32_t>(wide.size())) < 0) {
    return ERROR_INVALID_PARAMETER;
  }
  KvSaveRequest request{};
  request.FileName = wide.data();
  request.Bitmap = bitmap;
  request.BitsPerPixel = 8;
  request.SaveFlags = saveFlags;
  request.SaveSetup = &HostSaveSetup;
  request.SaveCleanup = &HostSaveCleanup;
  request.SaveGetRow = &HostSaveGetRow;
  // A filter need not look at KernelClose's answer: the kernel counts the
  // writes it could not complete on this thread, and the save fails if any.
  const uint64_t lostBefore = LostWritesOnThread();
  KV_RESULT r = fltSave(&request);
  if (r == SUCCESS && LostWritesOnThread() != lostBefore) r = ERROR_FILE_WRITE;
  return r;
}

}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KvHostSave(const char* path, KvBitmapDesc* bitmap, const char* filterName) noexcept {
  return KvHostSaveWith(path, bitmap, filterName, 0);
}

extern "C" KV_RESULT KvHostSaveWith(const char* path, KvBitmapDesc* bitmap, const char* filterName,
                                    uint32_t saveFlags) noexcept {
  if (path == nullptr || path[0] == 0 || bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  KvFltSave fltSave = nullptr;
  KV_RESULT r = SaveEntryFor(filterName, bitmap, &fltSave);
  if (r != SUCCESS) return r;
  try {
    // Over a symbolic link, the save writes through to the file it names.
    std::string target;
    if (!kv::ResolveLinks(path, &target)) return ERROR_FILE_CREATE;
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return ERROR_INVALID_PARAMETER;
    struct stat st;
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) return ERROR_FILE_CREATE;
    // Beside the target, so the move into place stays within one file
    // system; the filter opens it by the name the pending file gives.
    kv::PendingFile pending;
    if (!pending.Create(target, existed ? 0600 : 0666)) return ERROR_FILE_CREATE;
    r = SaveThroughFilter(fltSave, pending.path(), bitmap, saveFlags);
    if (r == SUCCESS && existed && !kv::CarryOver(pending.fd(), target, st)) r = ERROR_FILE_WRITE;
    if (r == SUCCESS && pending.Commit(true) != kv::CommitResult::kDone) r = ERROR_FILE_WRITE;
    return r;  // a save not committed leaves no file: the pending one ends here
  } catch (...) {
    return ERROR_NO_MEMORY;
  }
}
