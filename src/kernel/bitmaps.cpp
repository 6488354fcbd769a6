// Kernel bitmaps. Sizes come from files written by strangers, so every size is
// computed in 64 bits and held against the pixel limit before anything is
// allocated. Pixel storage comes from calloc, not KernelAlloc: a filter's
// block accounting and its allocation fault injection concern its own blocks.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal/kvlimits_.h"
#include "kernel_internal.h"

namespace {

// A large bitmap is filled row by row right after it is made: in 2 MiB pages
// that is a few hundred times fewer page faults. Only a hint; where the
// system has no such pages nothing changes.
void AskForLargePages(void* p, uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  if (bytes < 2 * kLarge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes)) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}
std::atomic<uint64_t> g_pixelLimit{kv::kDefaultPixelLimit};

void ClearPixels(KvBitmapDesc* bitmap) {
  std::free(bitmap->Pixels);
  // What the pixels were goes with them: the next loader says it anew.
  bitmap->Flags &= ~KV_BITMAP_FLAG_RGBA;
  bitmap->Pixels = nullptr;
  bitmap->PixelBytes = 0;
  bitmap->BytesPerLine = 0;
}

// Rows padded to whole 32-bit words, as bitmaps are laid out.
uint64_t Stride(uint64_t width, int32_t bitsPerPixel) {
  return (width * static_cast<uint64_t>(bitsPerPixel) + 31) / 32 * 4;
}

KV_RESULT Fail(KvBitmapDesc* bitmap, KV_RESULT code) {
  bitmap->Width = 0;
  bitmap->Height = 0;
  bitmap->BitsPerPixel = 0;
  bitmap->InitResult = code;
  return code;
}

}  // namespace

extern "C" void KernelSetPixelLimit(uint64_t pixels) noexcept {
  g_pixelLimit.store(pixels == 0 ? kv::kDefaultPixelLimit : pixels);  // 0 brings the default back
}

extern "C" uint64_t KernelGetPixelLimit(void) noexcept {
  return g_pixelLimit.load();
}

// The limit counts pixels, as --max-pixels and max_pixels say: a picture of
// exactly the limit fits whatever its width. Row padding (at most 3 bytes a
// row) is not counted: even a picture one pixel wide then takes at most 4
// bytes a pixel, which is what a 32-bit picture at the limit takes anyway.
extern "C" KV_RESULT KernelCheckBitmapSize(int32_t width, int32_t height, int32_t bitsPerPixel) noexcept {
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24 &&
      bitsPerPixel != 32) {
    return ERROR_INVALID_BITS_PER_PIXEL;
  }
  if (width < 0 || height < 0) return ERROR_INVALID_PARAMETER;
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  // w, h < 2^31 and bpp <= 32: every product below fits 64 bits.
  const uint64_t pixels = w * h;
  const uint64_t bytes = Stride(w, bitsPerPixel) * h;
  if (pixels > g_pixelLimit.load() || bytes > (uint64_t{1} << 62) || bytes >= SIZE_MAX) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  return SUCCESS;
}

extern "C" KV_RESULT KernelInitBitmap(KvBitmapDesc* bitmap, uint32_t structSize, int32_t width,
                                      int32_t height, int32_t bitsPerPixel) noexcept {
  if (bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  ClearPixels(bitmap);
  // The record is the kernel's; a caller that says it is smaller holds
  // something else.
  if (structSize != 0 && structSize < sizeof(KvBitmapDesc)) return Fail(bitmap, ERROR_INVALID_PARAMETER);
  const KV_RESULT fits = KernelCheckBitmapSize(width, height, bitsPerPixel);
  if (fits != SUCCESS) return Fail(bitmap, fits);
  const uint64_t stride = Stride(static_cast<uint64_t>(width), bitsPerPixel);
  const uint64_t bytes = stride * static_cast<uint64_t>(height);
  // One byte at least, so that Pixels is set for an empty bitmap too.
  void* p = std::calloc(bytes > 0 ? static_cast<size_t>(bytes) : 1, 1);
  if (p == nullptr) return Fail(bitmap, ERROR_NO_MEMORY);
  AskForLargePages(p, bytes);
  bitmap->Width = width;
  bitmap->Height = height;
  bitmap->BitsPerPixel = bitsPerPixel;
  bitmap->BytesPerLine = static_cast<int64_t>(stride);
  bitmap->Pixels = static_cast<uint8_t*>(p);
  bitmap->PixelBytes = bytes;
  bitmap->InitResult = SUCCESS;
  return SUCCESS;
}

extern "C" KV_RESULT KernelSetPalette(KvBitmapDesc* bitmap, const uint8_t* entries, int32_t count) noexcept {
  if (bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  if (count < 0) count = 0;
  if (count > 256) count = 256;  // never reads past 256 entries
  if (entries == nullptr && count > 0) return ERROR_INVALID_PARAMETER;
  if (count > 0) std::memcpy(bitmap->Palette, entries, static_cast<size_t>(count) * 4);
  std::memset(bitmap->Palette + count * 4, 0, sizeof(bitmap->Palette) - static_cast<size_t>(count) * 4);
  bitmap->ColorCount = count;
  return SUCCESS;
}

extern "C" void KernelFreeBitmap(KvBitmapDesc* bitmap) noexcept {
  if (bitmap == nullptr) return;
  ClearPixels(bitmap);
  bitmap->InitResult = 0;
}
