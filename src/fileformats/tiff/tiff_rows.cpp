// From a TIFF directory to host rows. Bilevel and 8-bit grey strips go
// through the scanline interface and keep their samples (with a palette that
// says which end is white); every other kind goes through libtiff's RGBA
// interface a band of rows at a time, so memory stays bounded by the band,
// never by the image.
#include <cstring>

#include "internal/kvclasses_.h"
#include "tiff_internal.h"

namespace kftifx {
namespace {

// A band of RGBA rows is at most this big (or the memory cap, when smaller).
constexpr uint64_t kBandBytes = uint64_t{32} << 20;

// Rounds a row up to whole 32-bit words: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 = 8
// words, so 32 bytes.
uint64_t PaddedStride(uint64_t width, int32_t bitsPerPixel) {
  return (width * static_cast<uint64_t>(bitsPerPixel) + 31) / 32 * 4;
}

// Here y counts rows in the order they are handed out, not as they lie in the file. An image of
// one row gets both the first and the last flag.
uint32_t RowFlags(uint32_t y, uint32_t height) {
  uint32_t flags = KV_ROW_FLAG_DATA;
  if (y == 0) flags |= KV_ROW_FLAG_FIRST;
  if (y + 1 == height) flags |= KV_ROW_FLAG_LAST;
  return flags;
}

KV_RESULT SetUpBitmap(KvLoadRequest* request, const TiffLayout& layout) {
  KvBitmapDesc* bitmap = request->Bitmap;
  // With this flag the bitmap is left exactly as the host prepared it: neither size, order nor
  // palette is set here.
  if ((bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) != 0) return SUCCESS;
  const KV_RESULT init = KernelInitBitmap(bitmap, bitmap->StructSize, static_cast<int32_t>(layout.Width),
                                          static_cast<int32_t>(layout.Height), layout.BitsPerPixel);
  if (init != SUCCESS) return init;
  bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
  bitmap->Order = KV_ORDER_RGB;
  if (layout.Path == RowPath::Rgb) return SUCCESS;
  // Samples are kept as stored; the palette carries the photometric meaning.
  const int count = layout.Path == RowPath::Bilevel ? 2 : 256;
  uint8_t palette[256 * 4];
  for (int i = 0; i < count; ++i) {
    // Bilevel index 0 is black and 1 white, grey index i is level i; MinIsWhite turns the scale
    // round, so grey 200 shows as 55.
    int level = layout.Path == RowPath::Bilevel ? (i == 0 ? 0 : 255) : i;
    if (layout.MinIsWhite) level = 255 - level;
    palette[i * 4 + 0] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<uint8_t>(level);
    palette[i * 4 + 3] = 0;
  }
  return KernelSetPalette(bitmap, palette, count);
}

KV_RESULT DeliverScanlines(TIFF* tif, const TiffLayout& layout, KvLoadRequest* request, uint64_t memoryCap) {
  const uint64_t stride = PaddedStride(layout.Width, layout.BitsPerPixel);
  const uint64_t scanline = TIFFScanlineSize64(tif);
  if (scanline == 0) return ERROR_DAMAGED_FILE;
  // libtiff writes a whole scanline and the host is given a padded row, so the buffer takes the
  // larger: 10 grey pixels fill 10 bytes, but the stride is 12. Clearing it once keeps the padding
  // zero.
  const uint64_t bytes = scanline > stride ? scanline : stride;
  if (bytes > memoryCap) return ERROR_IMAGE_TOO_LARGE;
  kv::BlockGuard row(KV_ALLOC(bytes));
  if (row.get() == nullptr) return ERROR_NO_MEMORY;
  std::memset(row.get(), 0, bytes);
  for (uint32_t y = 0; y < layout.Height; ++y) {
    // Rows are asked for in ascending order, which compressed strips need, since libtiff cannot
    // step freely backwards within them.
    if (TIFFReadScanline(tif, row.get(), y, 0) < 0) return ERROR_DAMAGED_FILE;
    // The same buffer serves the next row, so its contents hold only until the next read.
    const KV_RESULT r = request->RowCallback(request->FileInfo, request->Bitmap, row.as<uint8_t>(),
                                             RowFlags(y, layout.Height), static_cast<int32_t>(y), 1,
                                             request->RowCallbackData);
    if (r != SUCCESS) return r;
  }
  return SUCCESS;
}

// Ends the RGBA image on every return path, but only once begun is set, that is after
// TIFFRGBAImageBegin has succeeded.
struct RgbaImageGuard {
  TIFFRGBAImage image{};
  bool begun = false;
  ~RgbaImageGuard() {
    if (begun) TIFFRGBAImageEnd(&image);
  }
};

// libtiff's RGBA samples are premultiplied by alpha, so laying them on white
// is adding what the alpha leaves uncovered.
inline uint8_t OnWhite(uint32_t premultiplied, uint32_t alpha) {
  // Black at alpha 128 gives 0 + 127 = 127. A file may store a colour above its alpha, such as 200
  // at alpha 100, which makes 355 and is held at 255.
  const uint32_t v = premultiplied + (255 - alpha);
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

KV_RESULT DeliverRgb(TIFF* tif, const TiffLayout& layout, KvLoadRequest* request, uint64_t memoryCap) {
  RgbaImageGuard rgba;
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return ERROR_NOT_SUPPORTED;
  // The argument 1 makes libtiff stop at the first decoding error, so a damaged strip fails the
  // load instead of leaving a gap in the picture.
  if (!TIFFRGBAImageBegin(&rgba.image, tif, 1, message)) return ERROR_DAMAGED_FILE;
  rgba.begun = true;
  // libtiff is told the rows are already top-left; the flips the file asks
  // for are done here, so that bands can be read in any order.
  bool flipX = false, flipY = false;
  // Only mirroring is done: the orientations that also swap rows and columns are flipped like
  // their unswapped partners, and width and height stay as the tags give them.
  switch (rgba.image.orientation) {
    case ORIENTATION_TOPRIGHT: case ORIENTATION_RIGHTTOP: flipX = true; break;
    case ORIENTATION_BOTRIGHT: case ORIENTATION_RIGHTBOT: flipX = flipY = true; break;
    case ORIENTATION_BOTLEFT: case ORIENTATION_LEFTBOT: flipY = true; break;
    default: break;
  }
  rgba.image.orientation = ORIENTATION_TOPLEFT;
  rgba.image.req_orientation = ORIENTATION_TOPLEFT;

  const uint64_t w = layout.Width, h = layout.Height;
  const uint64_t rowRgba = w * 4;
  const uint64_t bandLimit = memoryCap < kBandBytes ? memoryCap : kBandBytes;
  // One row must fit the limit, which also keeps the division below from giving zero rows.
  if (rowRgba > bandLimit) return ERROR_IMAGE_TOO_LARGE;
  uint32_t unit = 0;  // rows libtiff decodes together: strip or tile height
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  // A band of one strip or tile height lets libtiff decode each unit once. A missing unit counts
  // as 1, and the huge default for a single strip is cut to the image height. At width 10000 a row
  // takes 40000 bytes, so 32 MiB holds at most 838 rows.
  uint64_t band = unit == 0 ? 1 : unit;
  if (band > h) band = h;
  if (band * rowRgba > bandLimit) band = bandLimit / rowRgba;
  if (band == 0) band = 1;

  kv::BlockGuard raster(KV_ALLOC(band * rowRgba));
  kv::BlockGuard row(KV_ALLOC(PaddedStride(w, 24)));
  if (raster.get() == nullptr || row.get() == nullptr) return ERROR_NO_MEMORY;
  std::memset(row.get(), 0, PaddedStride(w, 24));
  const uint32_t* pixels = raster.as<uint32_t>();
  uint8_t* out = row.as<uint8_t>();

  const uint64_t bands = (h + band - 1) / band;
  uint32_t delivered = 0;
  for (uint64_t i = 0; i < bands; ++i) {
    // For a vertical flip the bands are read last to first and the rows inside each are reversed.
    // With 100 rows in bands of 32, band 3 comes first, starts at row 96 and holds 4 rows, so
    // source row 99 goes out as row 0.
    const uint64_t b = flipY ? bands - 1 - i : i;
    const uint64_t first = b * band;
    const uint64_t rows = first + band > h ? h - first : band;
    rgba.image.row_offset = static_cast<int>(first);
    rgba.image.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba.image, raster.as<uint32_t>(), layout.Width, static_cast<uint32_t>(rows))) {
      return ERROR_DAMAGED_FILE;
    }
    for (uint64_t k = 0; k < rows; ++k) {
      const uint64_t r = flipY ? rows - 1 - k : k;
      const uint32_t* src = pixels + r * w;
      for (uint64_t x = 0; x < w; ++x) {
        const uint32_t p = src[flipX ? w - 1 - x : x];
        const uint32_t a = TIFFGetA(p);
        out[x * 3 + 0] = OnWhite(TIFFGetR(p), a);
        out[x * 3 + 1] = OnWhite(TIFFGetG(p), a);
        out[x * 3 + 2] = OnWhite(TIFFGetB(p), a);
      }
      const KV_RESULT res = request->RowCallback(request->FileInfo, request->Bitmap, out,
                                                 RowFlags(delivered, layout.Height),
                                                 static_cast<int32_t>(delivered), 1, request->RowCallbackData);
      if (res != SUCCESS) return res;
      // Counts output rows, so the host sees indices rising from 0 and correct first and last
      // flags even when the source is read bottom up.
      ++delivered;
    }
  }
  return SUCCESS;
}

}  // namespace

KV_RESULT DescribeTiff(TIFF* tif, TiffLayout* layout) noexcept {
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    return ERROR_DAMAGED_FILE;
  }
  if (width == 0 || height == 0) return ERROR_DAMAGED_FILE;
  // The kernel takes sizes as int32_t, so larger ones must be turned away before the casts here
  // and in the callers.
  if (width > INT32_MAX || height > INT32_MAX) return ERROR_IMAGE_TOO_LARGE;

  uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0xFFFF, compression = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Read without a default: when the tag is missing, photometric keeps 0xFFFF, which matches
  // neither grey kind, and the image takes the RGBA path.
  const bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  if (!TIFFIsCODECConfigured(compression)) return ERROR_NOT_SUPPORTED;

  layout->Width = width;
  layout->Height = height;
  layout->Compression = compression;
  const bool grey = hasPhotometric && (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
  // The scanline interface cannot read tiles, and the palette describes one unsigned sample per
  // pixel. Anything else, 4-bit grey and signed samples included, goes through RGBA.
  const bool plain = grey && samples == 1 && format == SAMPLEFORMAT_UINT && !TIFFIsTiled(tif);
  layout->MinIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
  if (plain && bits == 1) {
    layout->Path = RowPath::Bilevel;
    layout->BitsPerPixel = 1;
  } else if (plain && bits == 8) {
    layout->Path = RowPath::Grey8;
    layout->BitsPerPixel = 8;
  } else {
    char message[1024] = {};
    // Asked already here, so that fltInfo too turns down a file whose pixels libtiff cannot
    // convert.
    if (!TIFFRGBAImageOK(tif, message)) return ERROR_NOT_SUPPORTED;
    layout->Path = RowPath::Rgb;
    layout->BitsPerPixel = 24;
  }
  // Told before any strip is decoded: the bitmap's pixels and bytes.
  return KernelCheckBitmapSize(static_cast<int32_t>(width), static_cast<int32_t>(height), layout->BitsPerPixel);
}

KV_RESULT DeliverRows(TIFF* tif, const TiffLayout& layout, KvLoadRequest* request, uint64_t memoryCap) noexcept {
  // The bitmap and its palette must be ready before the first RowCallback, which receives that
  // bitmap with every row.
  const KV_RESULT setup = SetUpBitmap(request, layout);
  if (setup != SUCCESS) return setup;
  if (layout.Path == RowPath::Rgb) return DeliverRgb(tif, layout, request, memoryCap);
  return DeliverScanlines(tif, layout, request, memoryCap);
}

}  // namespace kftifx
