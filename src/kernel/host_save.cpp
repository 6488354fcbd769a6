// The host side of saving: a filter's fltSave gets 8-bit grey rows from the
// kernel's SaveSetup/SaveGetRow/SaveCleanup and writes into a private
// temporary file beside the target, which replaces the target only once the
// filter said SUCCESS and every byte reached the disk. A failed save leaves
// an existing target byte for byte as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/kvclasses_.h"
#include "kernel_internal.h"

namespace kvk {
namespace {

// What SaveSetup captured of the source, so that a row is always read within
// the pixels that were validated.
struct SaveState {
  KvBitmapDesc rowSource;  // describes the 8-bit grey rows handed out
  const uint8_t* pixels;
  int64_t bytesPerLine;
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  int32_t colorCount;
  int32_t order;
  uint8_t palette[256 * 4];
};

// ITU-R BT.601 luma, rounded to the nearest level.
inline uint8_t Luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

KV_RESULT ValidateSource(const KvBitmapDesc* bitmap) {
  if (bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  const int32_t bpp = bitmap->BitsPerPixel;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return ERROR_INVALID_BITS_PER_PIXEL;
  if (bitmap->Width < 0 || bitmap->Height < 0) return ERROR_INVALID_PARAMETER;
  if (bitmap->Pixels == nullptr) return ERROR_BITMAP_NOT_READY;
  const int64_t rowBytes = (static_cast<int64_t>(bitmap->Width) * bpp + 7) / 8;
  if (bitmap->BytesPerLine < rowBytes || bitmap->BytesPerLine <= 0) return ERROR_INVALID_PARAMETER;
  uint64_t total;
  if (__builtin_mul_overflow(static_cast<uint64_t>(bitmap->BytesPerLine),
                             static_cast<uint64_t>(bitmap->Height), &total) ||
      total > bitmap->PixelBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  return SUCCESS;
}

KV_RESULT HostSaveSetup(KvBitmapDesc* source, KvBitmapDesc** rowSource, int32_t bitsPerPixel, uint32_t* flags,
                        uint8_t** rowBuffer, int32_t, uint64_t, uint64_t, uint64_t* state) {
  if (rowSource == nullptr || rowBuffer == nullptr || state == nullptr || flags == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *rowSource = nullptr;
  *rowBuffer = nullptr;
  *state = 0;
  if (bitsPerPixel != 8) return ERROR_INVALID_BITS_PER_PIXEL;
  KV_RESULT r = ValidateSource(source);
  if (r != SUCCESS) return r;
  kv::BlockGuard block(KV_ALLOC(sizeof(SaveState)));
  // Row buffer: Width bytes, one at least, so an empty row still has one.
  kv::BlockGuard row(KV_ALLOC(source->Width > 0 ? static_cast<uint64_t>(source->Width) : 1));
  if (block.get() == nullptr || row.get() == nullptr) return ERROR_NO_MEMORY;
  auto* s = block.as<SaveState>();
  std::memset(s, 0, sizeof(*s));
  s->rowSource.StructSize = sizeof(KvBitmapDesc);
  s->rowSource.Width = source->Width;
  s->rowSource.Height = source->Height;
  s->rowSource.ViewPerspective = source->ViewPerspective;
  s->rowSource.BitsPerPixel = 8;
  s->rowSource.BytesPerLine = (static_cast<int64_t>(source->Width) + 3) / 4 * 4;
  s->rowSource.InitResult = SUCCESS;
  s->pixels = source->Pixels;
  s->bytesPerLine = source->BytesPerLine;
  s->width = source->Width;
  s->height = source->Height;
  s->bitsPerPixel = source->BitsPerPixel;
  s->colorCount = source->ColorCount < 0 ? 0 : source->ColorCount > 256 ? 256 : source->ColorCount;
  s->order = source->Order;
  std::memcpy(s->palette, source->Palette, sizeof(s->palette));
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
  if (rowIndex < 0 || rowIndex >= s->height) return ERROR_INVALID_PARAMETER;
  const uint8_t* src = s->pixels + static_cast<int64_t>(rowIndex) * s->bytesPerLine;
  const int32_t w = s->width;
  const bool palette = s->colorCount > 0;
  auto fromPalette = [&](unsigned index) {
    const uint8_t* e = s->palette + (index & 0xFF) * 4;
    return Luma(e[0], e[1], e[2]);
  };
  switch (s->bitsPerPixel) {
    case 1:
      for (int32_t x = 0; x < w; ++x) {
        unsigned bit = (src[x >> 3] >> (7 - (x & 7))) & 1u;
        rowBuffer[x] = palette ? fromPalette(bit) : static_cast<uint8_t>(bit ? 255 : 0);
      }
      break;
    case 4:
      for (int32_t x = 0; x < w; ++x) {
        unsigned v = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
        rowBuffer[x] = palette ? fromPalette(v) : static_cast<uint8_t>(v * 17);
      }
      break;
    case 8:
      if (palette) {
        for (int32_t x = 0; x < w; ++x) rowBuffer[x] = fromPalette(src[x]);
      } else {
        std::memcpy(rowBuffer, src, static_cast<size_t>(w));
      }
      break;
    case 24: {
      const bool bgr = s->order == KV_ORDER_BGR;
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* p = src + static_cast<int64_t>(x) * 3;
        rowBuffer[x] = bgr ? Luma(p[2], p[1], p[0]) : Luma(p[0], p[1], p[2]);
      }
      break;
    }
    default: {  // 32: C, M, Y, K, as a four-component colorimage delivers them
      auto ink = [](unsigned c, unsigned k) { return static_cast<uint8_t>(255 - std::min(255u, c + k)); };
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* p = src + static_cast<int64_t>(x) * 4;
        rowBuffer[x] = Luma(ink(p[0], p[3]), ink(p[1], p[3]), ink(p[2], p[3]));
      }
      break;
    }
  }
  return SUCCESS;
}

bool SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace
}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KvHostSave(const char* path, KvBitmapDesc* bitmap, const char* filterName) noexcept {
  if (path == nullptr || path[0] == 0 || bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  if (filterName == nullptr) filterName = "eps";
  if (!KnownFilterName(filterName)) return ERROR_INVALID_PARAMETER;
  KV_RESULT r = ValidateSource(bitmap);
  if (r != SUCCESS) return r;
  K_DllLoader* loader = FilterLoader(filterName);
  if (loader == nullptr) return ERROR_NO_FILTER;
  auto fltSave = reinterpret_cast<KvFltSave>(loader->GetFunction("fltSave"));
  if (fltSave == nullptr) return ERROR_FILTER_INVALID;
  try {
    std::string target = path;
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return ERROR_INVALID_PARAMETER;
    struct stat st;
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) return ERROR_FILE_CREATE;
    // A private name beside the target, so the final rename stays within one
    // file system; created exclusively, so nothing else can be under it.
    std::string prefix = "." + base.substr(0, 64) + ".";
    std::string temp;
    if (!CreateUniqueFile(dir == "/" ? "" : dir, prefix, ".tmp", existed ? 0600 : 0666, &temp)) {
      return ERROR_FILE_CREATE;
    }
    std::vector<KV_WCHAR> wide(temp.size() + 1);
    if (KernelUtf8ToWide(temp.c_str(), wide.data(), static_cast<int32_t>(wide.size())) < 0) {
      ::unlink(temp.c_str());
      return ERROR_INVALID_PARAMETER;
    }
    KvSaveRequest request{};
    request.FileName = wide.data();
    request.Bitmap = bitmap;
    request.BitsPerPixel = 8;
    request.SaveSetup = &HostSaveSetup;
    request.SaveCleanup = &HostSaveCleanup;
    request.SaveGetRow = &HostSaveGetRow;
    // A filter need not look at KernelClose's answer: the kernel counts the
    // writes it could not complete on this thread, and the save fails if any.
    const uint64_t lostBefore = LostWritesOnThread();
    r = fltSave(&request);
    if (r == SUCCESS && LostWritesOnThread() != lostBefore) r = ERROR_FILE_WRITE;
    if (r == SUCCESS && !SyncPath(temp, O_RDONLY)) r = ERROR_FILE_WRITE;
    if (r == SUCCESS && existed && ::chmod(temp.c_str(), st.st_mode & 07777) != 0) r = ERROR_FILE_WRITE;
    if (r == SUCCESS && ::rename(temp.c_str(), target.c_str()) != 0) r = ERROR_FILE_WRITE;
    if (r != SUCCESS) {
      ::unlink(temp.c_str());
      return r;
    }
    SyncPath(dir, O_RDONLY | O_DIRECTORY);  // the rename itself; the file is safe already
    return SUCCESS;
  } catch (...) {
    return ERROR_NO_MEMORY;
  }
}
