// Pictures as the tool holds them: a kernel bitmap as packed top-down rows,
// the background under a page's alpha, the luma colour becomes.
#include "epsx.h"

namespace epsx {

uint8_t Luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

std::string AsciiLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool BackgroundFromWord(const std::string& word, Background* background) {
  const std::string w = AsciiLower(word);
  *background = Background();
  if (w == "white") return true;
  if (w == "transparent") {
    background->Transparent = true;
    return true;
  }
  if (w.size() != 7 || w[0] != '#') return false;
  for (int c = 0; c < 3; ++c) {
    unsigned value = 0;
    for (int k = 1; k <= 2; ++k) {
      const char d = w[static_cast<size_t>(2 * c + k)];
      if (d >= '0' && d <= '9')
        value = value * 16 + static_cast<unsigned>(d - '0');
      else if (d >= 'a' && d <= 'f')
        value = value * 16 + static_cast<unsigned>(d - 'a' + 10);
      else
        return false;
    }
    background->Rgb[c] = static_cast<uint8_t>(value);
  }
  return true;
}

PictureRows RowsOf(const Picture& picture) {
  PictureRows rows;
  rows.Width = picture.Width;
  rows.Height = picture.Height;
  rows.Channels = picture.Channels;
  rows.Top = picture.Pixels.data();
  rows.Stride = static_cast<int64_t>(picture.Width) * picture.Channels;
  return rows;
}

Failure RowsFromBitmap(const KvBitmapDesc& bitmap, const Background& background, HostRowsGuard* owned,
                       PictureRows* rows) {
  const int32_t bpp = bitmap.BitsPerPixel;
  const int64_t w = bitmap.Width, h = bitmap.Height;
  // The samples are the picture's own when 8-bit grey levels (no palette, or
  // one that maps every byte to itself) or 24-bit RGB in that order.
  bool direct = false;
  if (bitmap.Pixels != nullptr && w > 0 && h > 0 && bitmap.BytesPerLine >= w * (bpp / 8) &&
      static_cast<uint64_t>(bitmap.BytesPerLine) <= bitmap.PixelBytes / static_cast<uint64_t>(h)) {
    if (bpp == 8) {
      direct = bitmap.ColorCount <= 0 || bitmap.ColorCount >= 256;
      for (int i = 0; i < 256 && direct && bitmap.ColorCount > 0; ++i) {
        const uint8_t* e = bitmap.Palette + 4 * i;
        direct = e[0] == i && e[1] == i && e[2] == i;
      }
    } else if (bpp == 24) {
      direct = bitmap.Order != KV_ORDER_BGR;
    }
  }
  if (!direct) {
    // The kernel shows alpha on white itself; another colour is laid under
    // the RGBA rows here.
    const bool alpha = bitmap.BitsPerPixel == 32 && (bitmap.Flags & KV_BITMAP_FLAG_RGBA) != 0;
    const int32_t kind = !alpha ? KV_ROWS_NATURAL : background.White() ? KV_ROWS_RGB : KV_ROWS_RGBA;
    KV_RESULT r = KvHostRowsFromBitmap(&bitmap, kind, &owned->rows);
    if (r == ERROR_INVALID_FORMAT) return Failure{r, "the image is empty"};
    if (r == ERROR_INVALID_PARAMETER) return Failure{r, "bitmap rows do not fit its pixels"};
    if (r != SUCCESS) return Failure{r, ""};
    if (kind == KV_ROWS_RGBA && !background.Transparent) {
      // Over the colour, in place: each RGB pixel lands at or before its RGBA.
      uint8_t* p = owned->rows.Pixels;
      const uint64_t pixels = owned->rows.PixelBytes / 4;
      for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned a = p[4 * i + 3];
        for (int c = 0; c < 3; ++c)
          p[3 * i + c] = static_cast<uint8_t>((p[4 * i + c] * a + background.Rgb[c] * (255 - a) + 127) / 255);
      }
      owned->rows.Channels = 3;
      owned->rows.Stride = static_cast<int64_t>(owned->rows.Width) * 3;
    }
    rows->Width = owned->rows.Width;
    rows->Height = owned->rows.Height;
    rows->Channels = owned->rows.Channels;
    rows->Top = owned->rows.Pixels;
    rows->Stride = owned->rows.Stride;
    return {};
  }
  const bool bottomUp = bitmap.ViewPerspective == KV_VIEW_BOTTOM_LEFT;
  rows->Width = bitmap.Width;
  rows->Height = bitmap.Height;
  rows->Channels = bpp == 8 ? 1 : 3;
  rows->Top = bitmap.Pixels + (bottomUp ? (h - 1) * bitmap.BytesPerLine : 0);
  rows->Stride = bottomUp ? -bitmap.BytesPerLine : bitmap.BytesPerLine;
  return {};
}

// Rows a writer (or a preview) takes, colour as its luma or grey made RGB.
ShapedRows::ShapedRows(const PictureRows& source, int32_t channels)
    : source_(source), channels_(channels),
      scratch_(channels != source.Channels ? static_cast<size_t>(source.Width) * 3 : 0) {}

const uint8_t* ShapedRows::Row(int64_t y) {
  const uint8_t* row = source_.Row(y);
  if (channels_ == source_.Channels) return row;
  const int64_t w = source_.Width;
  uint8_t* out = scratch_.data();
  if (channels_ == 1) {
    for (int64_t x = 0; x < w; ++x) out[x] = Luma(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
  } else {
    for (int64_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
  }
  return out;
}

}  // namespace epsx
