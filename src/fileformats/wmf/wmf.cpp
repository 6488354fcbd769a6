// KfWmfx: the WMF filter. Reads the metafile through the kernel (so a window
// on the handle applies), sizes it, plays it with our own player onto a cairo
// surface painted white, and hands the rows over as 24-bit RGB.
#include <algorithm>
#include <cairo.h>

#include <new>

#include "cairo_canvas.h"
#include "internal/kvclasses_.h"
#include "internal/kvlimits_.h"
#include "internal/kvcompanion_.h"
#include "wmf_player.h"

namespace kfwmfx {
namespace {

// cairo's image surfaces stop at 32767 pixels a side.
constexpr int64_t kMaxSide = 32767;

// The load's resolution, read by the record's size (kvoptions_.h); values
// out of range were refused before it is asked.
int32_t Resolution(const KvLoadOptions* options) {
  kv::LoadSettings s;
  kv::ReadLoadOptions(options, &s);
  return s.dpi;
}

// Reads the whole file from position 0 into a kernel block. The size comes
// from a seek to the end, which a window answers with its own length.
KV_RESULT ReadAll(KV_HANDLE handle, uint64_t cap, kv::BlockGuard* block, size_t* size) {
  const int64_t end = KernelSeek(handle, 0, KV_SEEK_END);
  if (end < 0 || KernelSeek(handle, 0, KV_SEEK_SET) != 0) return ERROR_FILE_READ;
  if (static_cast<uint64_t>(end) > cap || static_cast<uint64_t>(end) >= SIZE_MAX) return ERROR_IMAGE_TOO_LARGE;
  block->reset(KV_ALLOC(end > 0 ? static_cast<uint64_t>(end) : 1));
  if (block->get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* p = block->as<uint8_t>();
  int64_t total = 0;
  while (total < end) {
    const int64_t got = KernelRead(handle, p + total, end - total);
    if (got <= 0) break;  // a file cut short: the player judges what is there
    total += got;
  }
  *size = static_cast<size_t>(total);
  return SUCCESS;
}

bool LooksLikeWmf(KV_HANDLE handle) {
  uint8_t head[kPlaceableSize + kStandardHeaderSize];
  if (KernelSeek(handle, 0, KV_SEEK_SET) != 0) return false;
  const int64_t got = KernelRead(handle, head, sizeof head);
  if (got <= 0) return false;
  WmfHeader header;
  const WmfStatus status = ReadWmfHeader(head, static_cast<size_t>(got), &header);
  return status != WmfStatus::NotWmf;
}

KV_RESULT ResultOf(WmfStatus status) {
  switch (status) {
    case WmfStatus::Ok: return SUCCESS;
    case WmfStatus::NotWmf: return ERROR_INVALID_FORMAT;
    case WmfStatus::TooLarge:
    case WmfStatus::TooMuchWork: return ERROR_IMAGE_TOO_LARGE;
    case WmfStatus::Damaged:
    case WmfStatus::NoExtent: break;
  }
  return ERROR_DAMAGED_FILE;
}

// The picture must fit the kernel's pixel limit, cairo's side limit, and the
// memory cap: the surface it is drawn on takes 4 bytes a pixel.
KV_RESULT CheckSize(const WmfFrame& frame, uint64_t memoryCap) {
  if (frame.Width < 1 || frame.Height < 1) return ERROR_DAMAGED_FILE;
  if (frame.Width > kMaxSide || frame.Height > kMaxSide) return ERROR_IMAGE_TOO_LARGE;
  const uint64_t pixels = static_cast<uint64_t>(frame.Width) * static_cast<uint64_t>(frame.Height);  // < 2^30
  if (pixels > KernelGetPixelLimit() || pixels * 4 > memoryCap) return ERROR_IMAGE_TOO_LARGE;
  return SUCCESS;
}

// Measures the file behind handle; the bytes stay in block for playback.
KV_RESULT Measure(KV_HANDLE handle, const KvLoadOptions* options, kv::BlockGuard* block, size_t* size,
                  WmfHeader* header, WmfFrame* frame) {
  const KV_RESULT read = ReadAll(handle, kv::CompanionMemoryCap(options), block, size);
  if (read != SUCCESS) return read;
  const uint8_t* data = block->as<uint8_t>();
  WmfStatus status = ReadWmfHeader(data, *size, header);
  if (status == WmfStatus::Ok) status = MeasureWmf(data, *size, Resolution(options), frame);
  if (status != WmfStatus::Ok) return ResultOf(status);
  return CheckSize(*frame, kv::CompanionMemoryCap(options));
}

struct CairoGuard {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  ~CairoGuard() {
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

KV_RESULT Render(const uint8_t* data, size_t size, const WmfHeader& header, const WmfFrame& frame,
                 KvLoadRequest* request) {
  kv::BlockGuard table;
  WmfObject* objects = nullptr;
  if (header.ObjectCount > 0) {
    table.reset(KV_ALLOC(static_cast<uint64_t>(header.ObjectCount) * sizeof(WmfObject)));
    if (table.get() == nullptr) return ERROR_NO_MEMORY;
    objects = table.as<WmfObject>();
    for (size_t i = 0; i < header.ObjectCount; ++i) new (&objects[i]) WmfObject();
  }
  const int w = static_cast<int>(frame.Width), h = static_cast<int>(frame.Height);
  KvBitmapDesc* bitmap = request->Bitmap;
  // A transparent background keeps cairo's alpha, unless the host's own
  // bitmap has no place for it.
  const KvLoadOptions* options = request->LoadOptions;
  const bool alpha = options != nullptr && (options->Flags & LOAD_FLAG_TRANSPARENT) != 0 &&
                     (bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) == 0;
  CairoGuard cairo;
  cairo.surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(cairo.surface) != CAIRO_STATUS_SUCCESS) return ERROR_NO_MEMORY;
  cairo.cr = cairo_create(cairo.surface);
  if (cairo_status(cairo.cr) != CAIRO_STATUS_SUCCESS) return ERROR_NO_MEMORY;
  if (!alpha) {  // an ARGB32 surface starts transparent
    cairo_set_source_rgb(cairo.cr, 1, 1, 1);
    cairo_paint(cairo.cr);
  }

  WmfLimits limits;
  limits.MaxImagePixels = KernelGetPixelLimit();
  limits.MaxWork = WorkBudget(frame);
  limits.MaxPathWork = PathWorkBudget(size);
  WmfStatus played;
  {
    CairoCanvas canvas(cairo.cr);
    played = PlayWmf(data, size, header, frame, objects, &canvas, limits);
  }
  if (played != WmfStatus::Ok) return ResultOf(played);
  cairo_surface_flush(cairo.surface);

  const int bits = alpha ? 32 : 24;
  if ((bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) == 0) {
    const KV_RESULT init = KernelInitBitmap(bitmap, bitmap->StructSize, w, h, bits);
    if (init != SUCCESS) return init;
    if (alpha) bitmap->Flags |= KV_BITMAP_FLAG_RGBA;
    bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
    bitmap->Order = KV_ORDER_RGB;
  }
  const uint64_t stride = (static_cast<uint64_t>(w) * bits + 31) / 32 * 4;
  kv::BlockGuard row(KV_ALLOC(stride));
  if (row.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* out = row.as<uint8_t>();
  for (uint64_t i = static_cast<uint64_t>(w) * (bits / 8); i < stride; ++i) out[i] = 0;
  const uint8_t* pixels = cairo_image_surface_get_data(cairo.surface);
  const int surfaceStride = cairo_image_surface_get_stride(cairo.surface);
  for (int y = 0; y < h; ++y) {
    // RGB24 pixels are native-endian 0x00RRGGBB words; ARGB32 ones
    // 0xAARRGGBB with the colour premultiplied, which the bitmap's is not.
    const uint32_t* src = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(y) * surfaceStride);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = src[x];
      if (!alpha) {
        out[x * 3 + 0] = static_cast<uint8_t>(p >> 16);
        out[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
        out[x * 3 + 2] = static_cast<uint8_t>(p);
        continue;
      }
      const uint32_t a = p >> 24;
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = (p >> (16 - 8 * c)) & 0xFF;
        out[x * 4 + c] = static_cast<uint8_t>(a == 0 ? 0 : std::min(255u, (v * 255 + a / 2) / a));
      }
      out[x * 4 + 3] = static_cast<uint8_t>(a);
    }
    uint32_t flags = KV_ROW_FLAG_DATA;
    if (y == 0) flags |= KV_ROW_FLAG_FIRST;
    if (y == h - 1) flags |= KV_ROW_FLAG_LAST;
    const KV_RESULT r = request->RowCallback(request->FileInfo, bitmap, out, flags, y, 1, request->RowCallbackData);
    if (r != SUCCESS) return r;
  }
  return SUCCESS;
}

}  // namespace
}  // namespace kfwmfx

using namespace kfwmfx;

KV_API KV_RESULT fltInfo(KvInfoRequest* request) noexcept {
  if (const KV_RESULT checked = kv::CheckInfoRequest(request); checked != SUCCESS) return checked;
  if (!LooksLikeWmf(request->FileHandle)) return FAILURE;
  kv::BlockGuard block;
  size_t size = 0;
  WmfHeader header;
  WmfFrame frame;
  const KV_RESULT measured = Measure(request->FileHandle, request->LoadOptions, &block, &size, &header, &frame);
  if (measured != SUCCESS) return measured;
  KvFileInfo* info = request->FileInfo;
  info->Format = FORMAT_WMF;
  info->Width = static_cast<int32_t>(frame.Width);
  info->Height = static_cast<int32_t>(frame.Height);
  info->BitsPerPixel = 24;
  info->ImageSize = (static_cast<uint64_t>(frame.Width) * 24 + 31) / 32 * 4 * static_cast<uint64_t>(frame.Height);
  const char* none = "None";
  for (int i = 0; i < 5; ++i) info->Compression[i] = static_cast<KV_WCHAR>(none[i]);
  info->ViewPerspective = KV_VIEW_TOP_LEFT;
  // A placeable metafile says its size in inches: it is drawn at the load's
  // resolution, like a rendered page. Without that header it has its own pixels.
  const int32_t dpi = header.Placeable ? Resolution(request->LoadOptions) : 0;
  info->XResolution = info->YResolution = dpi;
  if (header.Placeable) info->InfoFlags |= INFO_FLAG_RENDERED;
  return SUCCESS;
}

KV_API KV_RESULT fltLoad(KvLoadRequest* request) noexcept {
  kv::HandleGuard handle;
  if (const KV_RESULT opened = kv::OpenLoadRequest(request, &handle); opened != SUCCESS) return opened;
  if (!LooksLikeWmf(handle.get())) return ERROR_INVALID_FORMAT;
  kv::BlockGuard block;
  size_t size = 0;
  WmfHeader header;
  WmfFrame frame;
  const KV_RESULT measured = Measure(handle.get(), request->LoadOptions, &block, &size, &header, &frame);
  if (measured != SUCCESS) return measured;
  return Render(block.as<uint8_t>(), size, header, frame, request);
}

KV_API KV_RESULT fltSave(KvSaveRequest*) noexcept { return ERROR_NOT_SUPPORTED; }

// fltInfo and fltLoad never leave data in a FilterDataRecord: there is
// nothing to release, and a pointer that is not ours is not touched.
KV_API KV_RESULT fltFreeData(void* data, int32_t) noexcept { return data == nullptr ? SUCCESS : ERROR_INVALID_PARAMETER; }
