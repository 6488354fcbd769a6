// Hex raster loader. It runs recognition again on its own handle, which
// leaves the file just past the prolog's last statement, where the sample
// rows begin, and decodes from there without seeking.
#include "hex_raster_loader.h"

#include <algorithm>
#include <cstring>

#include "eps_internal.h"
#include "filtered_raster.h"
#include "hex_codec.h"
#include "internal/kvclasses_.h"

namespace eps {

bool LayoutForBits(int32_t bitsPerPixel, int32_t width, RasterLayout* layout) noexcept {
  const int64_t w = width;
  switch (bitsPerPixel) {
    case 1: *layout = {2, (w + 7) / 8}; return true;
    case 4: *layout = {16, (w + 1) / 2}; return true;
    case 8: *layout = {256, w}; return true;
    case 24: *layout = {0, 3 * w}; return true;
    case 32: *layout = {0, 4 * w}; return true;
    default: return false;
  }
}

void FillGreyPalette(int32_t bitsPerPixel, uint8_t* palette) noexcept {
  std::memset(palette, 0, kPaletteEntries * 4);
  int32_t entries = 0;
  int32_t step = 0;
  switch (bitsPerPixel) {
    case 1: entries = 2; step = 255; break;
    case 4: entries = 16; step = 17; break;
    case 8: entries = 256; step = 1; break;
    default: return;
  }
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t level = static_cast<uint8_t>(i * step);
    palette[4 * i] = level;
    palette[4 * i + 1] = level;
    palette[4 * i + 2] = level;
  }
}

int64_t RowBufferSize(int32_t fileWidth, int32_t bitmapWidth) noexcept {
  const int64_t wider = std::max<int64_t>({fileWidth, bitmapWidth, 0});
  return 4 * wider + 16;
}

namespace {

// The bitmap the file asks for must be one the kernel can hold: within its
// pixel limit, and its byte size representable. A row counts as one pixel at
// least: rows without samples need no bytes, and without that a file of a
// few bytes could ask for two thousand million rows, each delivered alone.
bool FitsBitmap(const KvFileInfo& info) noexcept {
  if (info.Height <= 0) return true;
  const uint64_t columns = info.Width > 0 ? static_cast<uint64_t>(info.Width) : 1;
  const uint64_t pixels = columns * static_cast<uint64_t>(info.Height);
  if (pixels > KernelGetPixelLimit()) return false;
  if (info.Width <= 0) return true;
  const uint64_t rowBytes =
      ((static_cast<uint64_t>(info.BitsPerPixel) * static_cast<uint64_t>(info.Width) + 31) >> 5) * 4;
  return rowBytes <= static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(info.Height);
}

}  // namespace

KV_RESULT LoadHexRaster(KvLoadRequest* request, KvFileInfo* fileInfo) noexcept {
  if (request == nullptr || request->Bitmap == nullptr || request->RowCallback == nullptr ||
      request->FileName == nullptr || fileInfo == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (request->LoadMode == 2 || request->LoadMode == 3) return RenderThroughDistiller(request);
  const int32_t readBufferSize = request->ReadBufferSize;
  if (readBufferSize <= 0) return ERROR_INVALID_PARAMETER;

  KvBitmapDesc* bitmap = request->Bitmap;
  const int32_t order = bitmap->Order;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;

  KvInfoRequest info{};
  info.FileHandle = file.get();
  info.FileInfo = fileInfo;
  info.LoadOptions = request->LoadOptions;
  // The file may have changed since it was recognised; decoding is only
  // meaningful where the scan found a raster again.
  const KV_RESULT recognised = RecognizeFile(&info);
  if (recognised == ERROR_NO_MEMORY) return ERROR_NO_MEMORY;
  if (recognised != SUCCESS || fileInfo->Format != FORMAT_EPS) return ERROR_INVALID_FORMAT;

  RasterLayout layout{};
  if (!LayoutForBits(fileInfo->BitsPerPixel, fileInfo->Width, &layout)) return ERROR_INVALID_FORMAT;
  if (RowBufferSize(fileInfo->Width, 0) > kMaxRowBufferSize || !FitsBitmap(*fileInfo)) return ERROR_IMAGE_TOO_LARGE;

  uint8_t palette[kPaletteEntries * 4];
  FillGreyPalette(fileInfo->BitsPerPixel, palette);
  if ((bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) == 0) {
    KernelInitBitmap(bitmap, bitmap->StructSize, fileInfo->Width, fileInfo->Height, fileInfo->BitsPerPixel);
  }
  if (layout.paletteEntries > 0) bitmap->ColorCount = layout.paletteEntries;
  // A host's own count may exceed the palette block; never hand out more.
  if (bitmap->ColorCount > 0) KernelSetPalette(bitmap, palette, std::min(bitmap->ColorCount, kPaletteEntries));
  bitmap->ViewPerspective = fileInfo->ViewPerspective;
  bitmap->Order = (order == KV_ORDER_RGB || order == KV_ORDER_BGR) ? order : KV_ORDER_RGB;

  const int64_t rowBufferSize = RowBufferSize(fileInfo->Width, bitmap->Width);
  if (rowBufferSize > kMaxRowBufferSize) return ERROR_IMAGE_TOO_LARGE;
  kv::BlockGuard readBuffer(KV_ALLOC(static_cast<uint64_t>(readBufferSize)));
  if (readBuffer.get() == nullptr) return ERROR_NO_MEMORY;
  kv::BlockGuard rowBuffer(KV_ALLOC(static_cast<uint64_t>(rowBufferSize)));
  if (rowBuffer.get() == nullptr) return ERROR_NO_MEMORY;

  uint8_t* const input = readBuffer.as<uint8_t>();
  if (IsFilteredRaster(*fileInfo)) return LoadFilteredRows(request, fileInfo, file.get(), input, readBufferSize);
  uint8_t* const row = rowBuffer.as<uint8_t>();
  const int64_t digitsPerRow = 2 * std::max<int64_t>(layout.bytesPerRow, 0);
  const int32_t height = fileInfo->Height;
  int64_t filled = 0;  // valid bytes in the read buffer
  int64_t index = 0;   // next byte to decode
  for (int32_t rowIndex = 0; rowIndex < height; ++rowIndex) {
    hex::RowDecoder decoder{row, digitsPerRow, 0};
    while (!hex::RowComplete(decoder)) {
      if (index == filled) {
        // Only bytes this read delivered are decoded; a file that ends
        // before its last row is complete ends the load.
        const int64_t got = KernelRead(file.get(), input, readBufferSize);
        if (got <= 0) return ERROR_FILE_READ;
        filled = std::min<int64_t>(got, readBufferSize);
        index = 0;
      }
      index += static_cast<int64_t>(hex::DecodeFast(decoder, input + index, static_cast<size_t>(filled - index)));
    }
    uint32_t flags = KV_ROW_FLAG_DATA;
    if (rowIndex == 0) flags |= KV_ROW_FLAG_FIRST;
    if (rowIndex == height - 1) flags |= KV_ROW_FLAG_LAST;
    const KV_RESULT answer = request->RowCallback(request->FileInfo, bitmap, row, flags, rowIndex, 1,
                                                  request->RowCallbackData);
    if (answer != SUCCESS) return answer;
  }
  return SUCCESS;
}

}  // namespace eps
