// The host side of pictures: a loaded bitmap of any layout (1, 4 or 8 bits
// with or without a palette, RGB or BGR, CMYK, bottom up or top down) as
// packed 8-bit grey, RGB or RGBA rows, top row first, so a host never has to
// know the layouts the filters deliver. Rows without alpha show a picture
// that has it on white.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"

namespace kvk {

uint8_t Luma(unsigned r, unsigned g, unsigned b) noexcept {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

KV_RESULT CheckBitmapLayout(const KvBitmapDesc* bitmap) noexcept {
  if (bitmap == nullptr) return ERROR_INVALID_PARAMETER;
  const int32_t bpp = bitmap->BitsPerPixel;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return ERROR_INVALID_BITS_PER_PIXEL;
  if (bitmap->Width < 0 || bitmap->Height < 0) return ERROR_INVALID_PARAMETER;
  if (bitmap->Pixels == nullptr) return ERROR_BITMAP_NOT_READY;
  const int64_t rowBytes = (static_cast<int64_t>(bitmap->Width) * bpp + 7) / 8;
  if (bitmap->BytesPerLine < rowBytes || bitmap->BytesPerLine <= 0) return ERROR_INVALID_PARAMETER;
  uint64_t total;
  if (__builtin_mul_overflow(static_cast<uint64_t>(bitmap->BytesPerLine), static_cast<uint64_t>(bitmap->Height),
                             &total) ||
      total > bitmap->PixelBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  return SUCCESS;
}

bool BitmapIsGrey(const KvBitmapDesc* bitmap) noexcept {
  if (bitmap->BitsPerPixel > 8) return false;
  const int32_t colors = std::clamp(bitmap->ColorCount, 0, 256);
  for (int32_t i = 0; i < colors; ++i) {
    const uint8_t* e = bitmap->Palette + 4 * i;
    if (e[0] != e[1] || e[1] != e[2]) return false;
  }
  return true;
}

namespace {

// The pixel-by-pixel rule for every layout.
void ExpandPixels(const KvBitmapDesc* bitmap, const uint8_t* src, int32_t channels, uint8_t* out) noexcept {
  const int32_t bpp = bitmap->BitsPerPixel;
  const int64_t w = bitmap->Width;
  const bool indexed = bpp <= 8 && bitmap->ColorCount > 0;
  const bool bgr = bitmap->Order == KV_ORDER_BGR;
  for (int64_t x = 0; x < w; ++x) {
    uint8_t rgb[3];
    unsigned alpha = 255;
    if (bpp <= 8) {
      unsigned v;
      if (bpp == 1)
        v = (src[x >> 3] >> (7 - (x & 7))) & 1u;
      else if (bpp == 4)
        v = (x & 1) ? (src[x >> 1] & 0x0Fu) : (src[x >> 1] >> 4);
      else
        v = src[x];
      if (indexed) {
        std::memcpy(rgb, bitmap->Palette + 4 * v, 3);  // v < 256: inside the palette block
      } else {
        // Without a palette the samples are grey levels, the highest white.
        rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(bpp == 1 ? v * 255 : bpp == 4 ? v * 17 : v);
      }
    } else if (bpp == 24) {
      const uint8_t* p = src + 3 * x;
      rgb[0] = bgr ? p[2] : p[0];
      rgb[1] = p[1];
      rgb[2] = bgr ? p[0] : p[2];
    } else if (bitmap->Flags & KV_BITMAP_FLAG_RGBA) {
      std::memcpy(rgb, src + 4 * x, 3);
      alpha = src[4 * x + 3];
    } else {
      // 32 bits are the C, M, Y, K samples of a four-component colorimage:
      // each ink takes away from its light, black from all three.
      const uint8_t* p = src + 4 * x;
      const unsigned k = p[3];
      for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>(255 - std::min(255u, p[c] + k));
    }
    if (channels != 4 && alpha != 255) {
      // Rows without alpha show the picture on white.
      for (uint8_t& c : rgb) c = static_cast<uint8_t>((c * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    if (channels == 1) {
      // Grey levels stay exactly as they are; colour becomes its luma.
      out[x] = rgb[0] == rgb[1] && rgb[1] == rgb[2] ? rgb[0] : Luma(rgb[0], rgb[1], rgb[2]);
    } else {
      uint8_t* o = out + channels * x;
      std::memcpy(o, rgb, 3);
      if (channels == 4) o[3] = static_cast<uint8_t>(alpha);
    }
  }
}

}  // namespace

// Saves and row loads of whole pictures pass every pixel through here: the
// layouts whose rows are already what is asked for are copied, and 8-bit
// palette rows into grey go through a table of what the rule gives each
// index; every other layout takes the rule pixel by pixel.
void ExpandRow(const KvBitmapDesc* bitmap, const uint8_t* src, int32_t channels, uint8_t* out) noexcept {
  const int32_t bpp = bitmap->BitsPerPixel;
  const int64_t w = bitmap->Width;
  const bool indexed = bpp <= 8 && bitmap->ColorCount > 0;
  if (bpp == 8 && channels == 1 && !indexed) {
    std::memcpy(out, src, static_cast<size_t>(w));
  } else if (bpp == 24 && channels == 3 && bitmap->Order != KV_ORDER_BGR) {
    std::memcpy(out, src, static_cast<size_t>(w) * 3);
  } else if (bpp == 8 && channels == 1 && w >= 256) {
    static constexpr std::array<uint8_t, 256> kEveryIndex = [] {
      std::array<uint8_t, 256> all{};
      for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
      return all;
    }();
    KvBitmapDesc row = *bitmap;
    row.Width = 256;
    uint8_t grey[256];
    ExpandPixels(&row, kEveryIndex.data(), 1, grey);
    for (int64_t x = 0; x < w; ++x) out[x] = grey[src[x]];
  } else {
    ExpandPixels(bitmap, src, channels, out);
  }
}

}  // namespace kvk

using namespace kvk;

extern "C" KV_RESULT KvHostRowsFromBitmap(const KvBitmapDesc* bitmap, int32_t channels, KvHostRows* rows) noexcept {
  if (rows == nullptr || rows->StructSize < sizeof(KvHostRows)) return ERROR_INVALID_PARAMETER;
  rows->Width = rows->Height = rows->Channels = 0;
  rows->Stride = 0;
  rows->Pixels = nullptr;
  rows->PixelBytes = 0;
  if (channels != KV_ROWS_NATURAL && channels != KV_ROWS_GREY && channels != KV_ROWS_RGB &&
      channels != KV_ROWS_RGBA) {
    return ERROR_INVALID_PARAMETER;
  }
  KV_RESULT r = CheckBitmapLayout(bitmap);
  if (r != SUCCESS) return r;
  if (bitmap->Width == 0 || bitmap->Height == 0) return ERROR_INVALID_FORMAT;
  if (channels == KV_ROWS_NATURAL) {
    channels = bitmap->BitsPerPixel == 32 && (bitmap->Flags & KV_BITMAP_FLAG_RGBA) ? KV_ROWS_RGBA
               : BitmapIsGrey(bitmap)                                             ? KV_ROWS_GREY
                                                                                  : KV_ROWS_RGB;
  }
  const int64_t w = bitmap->Width, h = bitmap->Height;
  const int64_t stride = w * channels;  // both below 2^31: no overflow
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(stride), static_cast<uint64_t>(h), &bytes) ||
      bytes > SIZE_MAX) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  auto* pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  if (pixels == nullptr) return ERROR_NO_MEMORY;
  const bool bottomUp = bitmap->ViewPerspective == KV_VIEW_BOTTOM_LEFT;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = bitmap->Pixels + (bottomUp ? h - 1 - y : y) * bitmap->BytesPerLine;
    ExpandRow(bitmap, src, channels, pixels + y * stride);
  }
  rows->Width = bitmap->Width;
  rows->Height = bitmap->Height;
  rows->Channels = channels;
  rows->Stride = stride;
  rows->Pixels = pixels;
  rows->PixelBytes = bytes;
  return SUCCESS;
}

extern "C" void KvHostFreeRows(KvHostRows* rows) noexcept {
  if (rows == nullptr || rows->StructSize < sizeof(KvHostRows)) return;
  std::free(rows->Pixels);
  rows->Pixels = nullptr;
  rows->PixelBytes = 0;
  rows->Width = rows->Height = rows->Channels = 0;
  rows->Stride = 0;
}

extern "C" KV_RESULT KvHostLoadRows(const char* path, const KvHostOptions* options, int32_t channels,
                                    KvHostRows* rows, KvFileInfo* info, char* filterName,
                                    int32_t filterNameSize) noexcept {
  if (filterName != nullptr && filterNameSize > 0) filterName[0] = 0;
  if (rows == nullptr || rows->StructSize < sizeof(KvHostRows)) return ERROR_INVALID_PARAMETER;
  rows->Pixels = nullptr;
  KvBitmapDesc bitmap;
  std::memset(&bitmap, 0, sizeof bitmap);
  bitmap.StructSize = sizeof bitmap;
  KV_RESULT r = KvHostLoad(path, options, &bitmap, info, filterName, filterNameSize);
  if (r == SUCCESS) r = KvHostRowsFromBitmap(&bitmap, channels, rows);
  KernelFreeBitmap(&bitmap);
  return r;
}
