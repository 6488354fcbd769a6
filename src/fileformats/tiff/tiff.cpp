// KfTifx: the TIFF filter. Entry points and dispatch; libtiff sees only the
// kernel's handles (tiff_stream.cpp), rows are made in tiff_rows.cpp.
#include "internal/kvclasses_.h"
#include "internal/kvcompanion_.h"
#include "tiff_internal.h"

namespace kftifx {
namespace {

// Closes libtiff's state on every way out; the kernel handle under it is
// closed by its own guard, after this one.
class TiffGuard {
 public:
  explicit TiffGuard(TIFF* tif) noexcept : tif_(tif) {}
  ~TiffGuard() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  TiffGuard(const TiffGuard&) = delete;
  TiffGuard& operator=(const TiffGuard&) = delete;
  TIFF* get() const noexcept { return tif_; }
  void reset(TIFF* tif = nullptr) noexcept {
    if (tif_ != nullptr) TIFFClose(tif_);
    tif_ = tif;
  }

 private:
  TIFF* tif_;
};

void SetCompressionName(KV_WCHAR* out, uint16_t compression) {
  const char* name = "Other";
  switch (compression) {
    case COMPRESSION_NONE: name = "None"; break;
    case COMPRESSION_CCITTRLE: name = "CCITT RLE"; break;
    case COMPRESSION_CCITTFAX3: name = "CCITT G3"; break;
    case COMPRESSION_CCITTFAX4: name = "CCITT G4"; break;
    case COMPRESSION_LZW: name = "LZW"; break;
    case COMPRESSION_OJPEG: name = "JPEG (old style)"; break;
    case COMPRESSION_JPEG: name = "JPEG"; break;
    case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE: name = "Deflate"; break;
    case COMPRESSION_PACKBITS: name = "PackBits"; break;
    case COMPRESSION_LZMA: name = "LZMA"; break;
    case COMPRESSION_ZSTD: name = "ZSTD"; break;
    case COMPRESSION_WEBP: name = "WebP"; break;
    default: break;
  }
  int i = 0;
  for (; name[i] != 0 && i < 19; ++i) out[i] = static_cast<KV_WCHAR>(name[i]);
  out[i] = 0;
}

}  // namespace
}  // namespace kftifx

using namespace kftifx;

KV_API KV_RESULT fltInfo(KvInfoRequest* request) noexcept {
  if (const KV_RESULT checked = kv::CheckInfoRequest(request); checked != SUCCESS) return checked;
  if (!HasTiffSignature(request->FileHandle)) return FAILURE;
  TiffSource source;
  source.Handle = request->FileHandle;
  TiffGuard tif(OpenTiff(&source, kv::CompanionMemoryCap(request->LoadOptions)));
  if (tif.get() == nullptr) return FAILURE;
  TiffLayout layout;
  const KV_RESULT described = DescribeTiff(tif.get(), &layout);
  // A real TIFF too big to load is worth saying so; anything else that does
  // not describe a loadable image is simply not ours.
  if (described == ERROR_IMAGE_TOO_LARGE) return described;
  if (described != SUCCESS) return FAILURE;

  KvFileInfo* info = request->FileInfo;
  info->Format = FORMAT_TIFF;
  info->Width = static_cast<int32_t>(layout.Width);
  info->Height = static_cast<int32_t>(layout.Height);
  info->BitsPerPixel = layout.BitsPerPixel;
  info->ImageSize = (static_cast<uint64_t>(layout.Width) * static_cast<uint64_t>(layout.BitsPerPixel) + 31) / 32 * 4 *
                    layout.Height;
  SetCompressionName(info->Compression, layout.Compression);
  info->ViewPerspective = KV_VIEW_TOP_LEFT;
  return SUCCESS;
}

KV_API KV_RESULT fltLoad(KvLoadRequest* request) noexcept {
  kv::HandleGuard handle;
  if (const KV_RESULT opened = kv::OpenLoadRequest(request, &handle); opened != SUCCESS) return opened;
  if (!HasTiffSignature(handle.get())) return ERROR_INVALID_FORMAT;
  const uint64_t cap = kv::CompanionMemoryCap(request->LoadOptions);
  TiffSource source;
  source.Handle = handle.get();
  TiffGuard tif(OpenTiff(&source, cap));
  if (tif.get() == nullptr) return ERROR_DAMAGED_FILE;
  TiffLayout layout;
  const KV_RESULT described = DescribeTiff(tif.get(), &layout);
  if (described != SUCCESS) return described;
  if (layout.Path == RowPath::Rgb && NeedsMapping(tif.get())) {
    tif.reset();
    source.AllowMap = true;
    source.MapLimit = cap;
    tif.reset(OpenTiff(&source, cap));
    if (source.MapOutOfMemory) return ERROR_NO_MEMORY;
    if (tif.get() == nullptr) return ERROR_DAMAGED_FILE;
  }
  return DeliverRows(tif.get(), layout, request, cap);
}

KV_API KV_RESULT fltSave(KvSaveRequest*) noexcept { return ERROR_NOT_SUPPORTED; }

// fltInfo and fltLoad never leave data in a FilterDataRecord: there is
// nothing to release, and a pointer that is not ours is not touched.
KV_API KV_RESULT fltFreeData(void* data, int32_t) noexcept { return data == nullptr ? SUCCESS : ERROR_INVALID_PARAMETER; }
