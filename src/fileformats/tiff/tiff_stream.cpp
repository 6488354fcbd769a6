// libtiff over kernel handles. Every byte libtiff sees comes through
// KernelRead and KernelSeek, so a window the kernel has on the handle applies:
// position 0 is wherever the window starts, and the size is the window's.
#include <cstdarg>
#include <cstdio>

#include "tiff_internal.h"

namespace kftifx {
namespace {

KV_HANDLE HandleOf(thandle_t h) { return static_cast<TiffSource*>(h)->Handle; }

tmsize_t ReadProc(thandle_t h, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  const int64_t got = KernelRead(HandleOf(h), buffer, static_cast<int64_t>(size));
  return got < 0 ? static_cast<tmsize_t>(-1) : static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return static_cast<tmsize_t>(-1); }  // read-only filter

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  int32_t origin = KV_SEEK_SET;
  if (whence == SEEK_CUR) origin = KV_SEEK_CUR;
  else if (whence == SEEK_END) origin = KV_SEEK_END;
  // Offsets from a file are unsigned 64-bit; one past INT64_MAX cannot be a
  // position, and the kernel must not see it turned negative.
  if (origin == KV_SEEK_SET && offset > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
  const int64_t pos = KernelSeek(HandleOf(h), static_cast<int64_t>(offset), origin);
  return pos < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(pos);
}

// The handle is the caller's; libtiff closing it would close the EPS file
// that a window shows a section of.
int CloseProc(thandle_t) { return 0; }

// Size through a seek to the end, position restored: that is the one way the
// kernel answers a window's length instead of the whole file's.
toff_t SizeProc(thandle_t h) {
  const KV_HANDLE handle = HandleOf(h);
  const int64_t here = KernelSeek(handle, 0, KV_SEEK_CUR);
  const int64_t end = KernelSeek(handle, 0, KV_SEEK_END);
  if (here >= 0) KernelSeek(handle, here, KV_SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}

// "Mapping" reads the whole file through the kernel into one block; without
// AllowMap it is refused and libtiff reads piece by piece.
int MapProc(thandle_t h, void** base, toff_t* size) {
  auto* source = static_cast<TiffSource*>(h);
  if (!source->AllowMap) return 0;
  const toff_t bytes = SizeProc(h);
  if (bytes == 0 || bytes > source->MapLimit) return 0;
  void* block = KernelAlloc(bytes, 1, __LINE__, __FILE__);
  if (block == nullptr) {
    source->MapOutOfMemory = true;
    return 0;
  }
  const int64_t here = KernelSeek(source->Handle, 0, KV_SEEK_CUR);
  int64_t total = 0;
  if (KernelSeek(source->Handle, 0, KV_SEEK_SET) == 0) {
    while (static_cast<toff_t>(total) < bytes) {
      const int64_t got = KernelRead(source->Handle, static_cast<uint8_t*>(block) + total,
                                     static_cast<int64_t>(bytes) - total);
      if (got <= 0) break;
      total += got;
    }
  }
  if (here >= 0) KernelSeek(source->Handle, here, KV_SEEK_SET);
  if (static_cast<toff_t>(total) != bytes) {
    KernelFree(block, __LINE__, __FILE__);
    return 0;
  }
  *base = block;
  *size = bytes;
  return 1;
}

void UnmapProc(thandle_t, void* base, toff_t) {
  if (base != nullptr) KernelFree(base, __LINE__, __FILE__);
}

int ErrorProc(TIFF*, void* userData, const char* module, const char* fmt, va_list ap) {
  auto* source = static_cast<TiffSource*>(userData);
  if (source != nullptr) {
    if (source->ErrorCount++ == 0) {
      int n = std::snprintf(source->FirstError, sizeof source->FirstError, "%s: ", module ? module : "tiff");
      if (n < 0) n = 0;
      if (static_cast<size_t>(n) < sizeof source->FirstError) {
        std::vsnprintf(source->FirstError + n, sizeof source->FirstError - static_cast<size_t>(n), fmt, ap);
      }
    }
  }
  return 1;  // handled: libtiff's process-wide handler stays silent
}

int WarningProc(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

bool HasTiffSignature(KV_HANDLE handle) noexcept {
  unsigned char b[4];
  if (KernelSeek(handle, 0, KV_SEEK_SET) != 0) return false;
  if (KernelRead(handle, b, 4) != 4) return false;
  KernelSeek(handle, 0, KV_SEEK_SET);
  const bool ii = b[0] == 'I' && b[1] == 'I' && b[3] == 0 && (b[2] == 42 || b[2] == 43);
  const bool mm = b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43);
  return ii || mm;
}

TIFF* OpenTiff(TiffSource* source, uint64_t memoryCap) noexcept {
  if (KernelSeek(source->Handle, 0, KV_SEEK_SET) != 0) return nullptr;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  const uint64_t cap = memoryCap > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX) : memoryCap;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(cap));
  TIFFOpenOptionsSetErrorHandlerExtR(options, ErrorProc, source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, WarningProc, source);
  // "m": no mapping, unless the caller asked for it.
  TIFF* tif = TIFFClientOpenExt("kernel handle", source->AllowMap ? "r" : "rm", static_cast<thandle_t>(source), ReadProc, WriteProc, SeekProc,
                                CloseProc, SizeProc, MapProc, UnmapProc, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

bool NeedsMapping(TIFF* tif) noexcept {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  return TIFFIsTiled(tif) && compression == COMPRESSION_NONE;
}

}  // namespace kftifx
