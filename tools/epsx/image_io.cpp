// Pictures in and out: kernel bitmaps to packed top-down rows, and PNG
// (libpng), PGM/PPM and TIFF (libtiff) files. Readers take files from
// strangers: every size is checked in 64 bits against the kernel's pixel limit
// before anything is allocated, and every read stays inside the buffer.
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "epsx.h"

namespace epsx {

uint8_t Luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

namespace {

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool FitsPixelLimit(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
         width * height <= KernelGetPixelLimit();
}

}  // namespace

bool FormatFromWord(const std::string& word, PictureFormat* format) {
  const std::string w = Lower(word);
  if (w == "png")
    *format = PictureFormat::Png;
  else if (w == "pgm")
    *format = PictureFormat::Pgm;
  else if (w == "ppm")
    *format = PictureFormat::Ppm;
  else if (w == "tif" || w == "tiff")
    *format = PictureFormat::Tiff;
  else
    return false;
  return true;
}

bool FormatFromName(const std::string& name, PictureFormat* format) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return FormatFromWord(name.substr(dot + 1), format);
}

const char* FormatExtension(PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return "png";
    case PictureFormat::Pgm:
      return "pgm";
    case PictureFormat::Ppm:
      return "ppm";
    case PictureFormat::Tiff:
      return "tiff";
  }
  return "png";
}

// ---------------------------------------------------------------- bitmaps

PictureRows RowsOf(const Picture& picture) {
  PictureRows rows;
  rows.Width = picture.Width;
  rows.Height = picture.Height;
  rows.Channels = picture.Channels;
  rows.Top = picture.Pixels.data();
  rows.Stride = static_cast<int64_t>(picture.Width) * picture.Channels;
  return rows;
}

namespace {

// What a bitmap's samples mean, after checking that its rows fit its pixels.
struct BitmapShape {
  int32_t colors = 0;
  bool indexed = false;
  bool grey = false;
};

Failure CheckBitmap(const KvBitmapDesc& bitmap, BitmapShape* shape) {
  const int32_t bpp = bitmap.BitsPerPixel;
  const int64_t w = bitmap.Width, h = bitmap.Height;
  if (bitmap.Pixels == nullptr) return Failure{ERROR_BITMAP_NOT_READY, ""};
  if (w <= 0 || h <= 0) return Failure{ERROR_INVALID_FORMAT, "the image is empty"};
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return Failure{ERROR_INVALID_BITS_PER_PIXEL, ""};
  const int64_t rowBytes = (w * bpp + 7) / 8;
  if (bitmap.BytesPerLine < rowBytes ||
      static_cast<uint64_t>(bitmap.BytesPerLine) > bitmap.PixelBytes / static_cast<uint64_t>(h)) {
    return Failure{ERROR_INVALID_PARAMETER, "bitmap rows do not fit its pixels"};
  }
  shape->colors = std::clamp(bitmap.ColorCount, 0, 256);
  shape->indexed = bpp <= 8 && shape->colors > 0;
  shape->grey = bpp <= 8;
  if (shape->indexed) {
    for (int32_t i = 0; i < shape->colors && shape->grey; ++i) {
      const uint8_t* e = bitmap.Palette + 4 * i;
      shape->grey = e[0] == e[1] && e[1] == e[2];
    }
  }
  return {};
}

}  // namespace

Failure RowsFromBitmap(const KvBitmapDesc& bitmap, Picture* picture, PictureRows* rows) {
  BitmapShape shape;
  Failure checked = CheckBitmap(bitmap, &shape);
  if (checked.code != SUCCESS) return checked;
  // The samples are the picture's own when 8-bit grey levels (no palette, or
  // one that maps every byte to itself) or 24-bit RGB in that order.
  bool direct = false;
  if (bitmap.BitsPerPixel == 8) {
    direct = !shape.indexed || shape.grey;
    for (int i = 0; i < 256 && direct && shape.indexed; ++i) direct = bitmap.Palette[4 * i] == i;
  } else if (bitmap.BitsPerPixel == 24) {
    direct = bitmap.Order != KV_ORDER_BGR;
  }
  if (!direct) {
    Failure shaped = PictureFromBitmap(bitmap, picture);
    if (shaped.code == SUCCESS) *rows = RowsOf(*picture);
    return shaped;
  }
  const int64_t h = bitmap.Height;
  const bool bottomUp = bitmap.ViewPerspective == KV_VIEW_BOTTOM_LEFT;
  rows->Width = bitmap.Width;
  rows->Height = bitmap.Height;
  rows->Channels = bitmap.BitsPerPixel == 8 ? 1 : 3;
  rows->Top = bitmap.Pixels + (bottomUp ? (h - 1) * bitmap.BytesPerLine : 0);
  rows->Stride = bottomUp ? -bitmap.BytesPerLine : bitmap.BytesPerLine;
  return {};
}

Failure PictureFromBitmap(const KvBitmapDesc& bitmap, Picture* picture) {
  BitmapShape shape;
  Failure checked = CheckBitmap(bitmap, &shape);
  if (checked.code != SUCCESS) return checked;
  const int32_t bpp = bitmap.BitsPerPixel;
  const int64_t w = bitmap.Width, h = bitmap.Height;
  const bool indexed = shape.indexed;
  const bool grey = shape.grey;
  picture->Width = static_cast<int32_t>(w);
  picture->Height = static_cast<int32_t>(h);
  picture->Channels = grey ? 1 : 3;
  picture->Pixels.assign(static_cast<size_t>(w * h * picture->Channels), 0);
  const bool bottomUp = bitmap.ViewPerspective == KV_VIEW_BOTTOM_LEFT;
  const bool bgr = bitmap.Order == KV_ORDER_BGR;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = bitmap.Pixels + (bottomUp ? h - 1 - y : y) * bitmap.BytesPerLine;
    uint8_t* out = picture->Pixels.data() + y * w * picture->Channels;
    for (int64_t x = 0; x < w; ++x) {
      if (bpp <= 8) {
        unsigned v;
        if (bpp == 1)
          v = (src[x >> 3] >> (7 - (x & 7))) & 1u;
        else if (bpp == 4)
          v = (x & 1) ? (src[x >> 1] & 0x0Fu) : (src[x >> 1] >> 4);
        else
          v = src[x];
        if (indexed) {
          const uint8_t* e = bitmap.Palette + 4 * v;  // v < 256: inside the palette block
          if (grey)
            out[x] = e[0];
          else
            std::memcpy(out + 3 * x, e, 3);
        } else {
          // Without a palette the samples are grey levels, the highest white.
          out[x] = static_cast<uint8_t>(bpp == 1 ? v * 255 : bpp == 4 ? v * 17 : v);
        }
      } else if (bpp == 24) {
        const uint8_t* p = src + 3 * x;
        out[3 * x + 0] = bgr ? p[2] : p[0];
        out[3 * x + 1] = p[1];
        out[3 * x + 2] = bgr ? p[0] : p[2];
      } else {
        // 32 bits are the C, M, Y, K samples of a four-component colorimage:
        // each ink takes away from its light, black from all three.
        const uint8_t* p = src + 4 * x;
        const unsigned k = p[3];
        for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(255 - std::min(255u, p[c] + k));
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------- writers

namespace {

struct PngErrorState {
  char message[256] = "";
};

void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  if (state != nullptr) std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Row y of rows with `channels` samples per pixel: the row itself, or its
// luma (RGB to grey) or its level repeated (grey to RGB) in scratch.
const uint8_t* ShapedRow(const PictureRows& rows, int64_t y, int channels, uint8_t* scratch) {
  const uint8_t* row = rows.Row(y);
  if (channels == rows.Channels) return row;
  const int64_t w = rows.Width;
  if (channels == 1) {
    for (int64_t x = 0; x < w; ++x) scratch[x] = Luma(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
  } else {
    for (int64_t x = 0; x < w; ++x) scratch[3 * x] = scratch[3 * x + 1] = scratch[3 * x + 2] = row[x];
  }
  return scratch;
}

// Kept free of objects with destructors: libpng leaves it by longjmp.
bool WritePngRows(std::FILE* file, const PictureRows& rows, int channels, uint8_t* scratch,
                  PngErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.Width), static_cast<png_uint_32>(rows.Height), 8,
               channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int64_t y = 0; y < rows.Height; ++y) {
    png_write_row(png, ShapedRow(rows, y, channels, scratch));  // libpng only reads the row
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

Failure WriteTiff(std::FILE* file, const PictureRows& rows, int channels, uint8_t* scratch) {
  if (std::fflush(file) != 0) return Failure{ERROR_FILE_WRITE, ""};
  // libtiff closes what it is given: hand it a descriptor of its own.
  int fd = ::dup(fileno(file));
  if (fd < 0) return Failure{ERROR_FILE_WRITE, "dup failed"};
  TIFF* tif = TIFFFdOpen(fd, "output", "w");
  if (tif == nullptr) {
    ::close(fd);
    return Failure{ERROR_FILE_WRITE, "libtiff could not start the file"};
  }
  const uint32_t w = static_cast<uint32_t>(rows.Width), h = static_cast<uint32_t>(rows.Height);
  const uint16_t spp = static_cast<uint16_t>(channels);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    // Without a predictor libtiff leaves the row as it is.
    ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(ShapedRow(rows, y, channels, scratch)), y, 0) == 1;
  }
  ok = TIFFWriteDirectory(tif) == 1 && ok;
  TIFFClose(tif);
  if (!ok) return Failure{ERROR_FILE_WRITE, "libtiff could not write the image"};
  // The descriptor shared its offset with ours; keep the stream consistent.
  std::fseek(file, 0, SEEK_END);
  return {};
}

}  // namespace

Failure WritePicture(std::FILE* file, const Picture& picture, PictureFormat format) {
  return WriteRows(file, RowsOf(picture), format);
}

Failure WriteRows(std::FILE* file, const PictureRows& rows, PictureFormat format) {
  const int channels = format == PictureFormat::Pgm ? 1 : format == PictureFormat::Ppm ? 3 : rows.Channels;
  // One row of scratch, used only when the channels change.
  std::vector<uint8_t> scratch(channels != rows.Channels ? static_cast<size_t>(rows.Width) * 3 : 0);
  const size_t stride = static_cast<size_t>(rows.Width) * static_cast<size_t>(channels);
  switch (format) {
    case PictureFormat::Pgm:
    case PictureFormat::Ppm: {
      std::fprintf(file, "P%c\n%d %d\n255\n", channels == 1 ? '5' : '6', rows.Width, rows.Height);
      for (int64_t y = 0; y < rows.Height; ++y) {
        if (std::fwrite(ShapedRow(rows, y, channels, scratch.data()), 1, stride, file) != stride) {
          return Failure{ERROR_FILE_WRITE, ""};
        }
      }
      return {};
    }
    case PictureFormat::Tiff:
      return WriteTiff(file, rows, channels, scratch.data());
    case PictureFormat::Png: {
      PngErrorState state;
      if (!WritePngRows(file, rows, channels, scratch.data(), &state))
        return Failure{ERROR_FILE_WRITE, state.message};
      return {};
    }
  }
  return Failure{ERROR_INVALID_PARAMETER, ""};
}

// ---------------------------------------------------------------- readers

namespace {

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t offset;
  PngErrorState errors;
  bool tooLarge;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->offset) png_error(png, "the file ends inside the image");
  std::memcpy(out, source->data + source->offset, count);
  source->offset += count;
}

// The one frame that libpng may longjmp to. The pixel vector lives in the
// caller, so nothing here has a destructor that the jump could skip.
bool ReadPngInto(PngSource* source, Picture* picture, std::vector<png_bytep>* rows, std::vector<uint8_t>* raw,
                 int* channelsOut) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source->errors, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, PngRead);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!FitsPixelLimit(width, height)) {
    source->tooLarge = true;
    std::snprintf(source->errors.message, sizeof source->errors.message, "%ux%u is above the pixel limit",
                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Everything to 8-bit grey+alpha or RGB+alpha; alpha is laid on white below.
  const int colorType = png_get_color_type(png, info);
  png_set_scale_16(png);
  png_set_packing(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (channels < 1 || channels > 4 ||
      rowBytes != static_cast<size_t>(width) * static_cast<size_t>(channels)) {
    std::snprintf(source->errors.message, sizeof source->errors.message, "unexpected PNG layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  raw->resize(rowBytes * height);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = raw->data() + y * rowBytes;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  *channelsOut = channels;
  return true;
}

Failure ReadPng(const std::vector<uint8_t>& bytes, Picture* picture) {
  PngSource source{bytes.data(), bytes.size(), 0, {}, false};
  std::vector<png_bytep> rows;
  std::vector<uint8_t> raw;
  int channels = 0;
  bool ok;
  try {
    ok = ReadPngInto(&source, picture, &rows, &raw, &channels);
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
  if (!ok) {
    return Failure{source.tooLarge ? ERROR_IMAGE_TOO_LARGE : ERROR_DAMAGED_FILE,
                   std::string("PNG: ") + source.errors.message};
  }
  const bool alpha = channels == 2 || channels == 4;
  const int colour = alpha ? channels - 1 : channels;
  const size_t pixels = static_cast<size_t>(picture->Width) * static_cast<size_t>(picture->Height);
  picture->Channels = colour;
  picture->Pixels.resize(pixels * static_cast<size_t>(colour));
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = raw.data() + i * static_cast<size_t>(channels);
    const unsigned a = alpha ? p[colour] : 255;
    for (int c = 0; c < colour; ++c) {
      picture->Pixels[i * colour + c] = static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return {};
}

// PNM header fields: decimal numbers between whitespace and '#' comments.
struct PnmCursor {
  const uint8_t* data;
  size_t size;
  size_t offset;

  void SkipSpace() {
    while (offset < size) {
      const uint8_t c = data[offset];
      if (c == '#') {
        while (offset < size && data[offset] != '\n' && data[offset] != '\r') ++offset;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++offset;
      } else {
        return;
      }
    }
  }
  bool Number(uint64_t limit, uint64_t* out) {
    SkipSpace();
    uint64_t v = 0;
    size_t start = offset;
    while (offset < size && data[offset] >= '0' && data[offset] <= '9') {
      v = v * 10 + (data[offset] - '0');
      if (v > limit) return false;  // limit < 2^32: v never wraps
      ++offset;
    }
    if (offset == start) return false;
    *out = v;
    return true;
  }
};

// A binary sample as an 8-bit level: clamped to maxval, then scaled to 255.
uint8_t PnmLevel(uint64_t v, uint64_t maxval) {
  if (v > maxval) v = maxval;
  return maxval == 255 ? static_cast<uint8_t>(v) : static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
}

Failure ReadPnm(const std::vector<uint8_t>& bytes, Picture* picture) {
  const char kind = static_cast<char>(bytes[1]);
  const bool plain = kind == '2' || kind == '3';
  const int channels = (kind == '2' || kind == '5') ? 1 : 3;
  PnmCursor cursor{bytes.data(), bytes.size(), 2};
  uint64_t width, height, maxval;
  if (!cursor.Number(0x7FFFFFFF, &width) || !cursor.Number(0x7FFFFFFF, &height) ||
      !cursor.Number(65535, &maxval) || maxval == 0) {
    return Failure{ERROR_DAMAGED_FILE, "PNM: bad header"};
  }
  if (width == 0 || height == 0) return Failure{ERROR_DAMAGED_FILE, "PNM: the image is empty"};
  if (!FitsPixelLimit(width, height)) {
    return Failure{ERROR_IMAGE_TOO_LARGE, "PNM: size above the pixel limit"};
  }
  const uint64_t samples = width * height * static_cast<uint64_t>(channels);
  auto scale = [maxval](uint64_t v) { return static_cast<uint8_t>((v * 255 + maxval / 2) / maxval); };
  if (plain) {
    picture->Pixels.resize(static_cast<size_t>(samples));
    for (uint64_t i = 0; i < samples; ++i) {
      uint64_t v;
      if (!cursor.Number(65535, &v) || v > maxval)
        return Failure{ERROR_DAMAGED_FILE, "PNM: bad or missing sample"};
      picture->Pixels[static_cast<size_t>(i)] = scale(v);
    }
  } else {
    // Exactly one whitespace byte separates the header from the samples.
    if (cursor.offset >= bytes.size()) return Failure{ERROR_DAMAGED_FILE, "PNM: no samples"};
    const uint8_t sep = bytes[cursor.offset];
    if (sep != ' ' && sep != '\t' && sep != '\n' && sep != '\r')
      return Failure{ERROR_DAMAGED_FILE, "PNM: bad header"};
    cursor.offset += 1;
    const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t need = samples * sampleBytes;  // below 2^28 * 3 * 2
    if (bytes.size() - cursor.offset < need)
      return Failure{ERROR_DAMAGED_FILE, "PNM: the file ends inside the image"};
    picture->Pixels.resize(static_cast<size_t>(samples));
    const uint8_t* p = bytes.data() + cursor.offset;
    for (uint64_t i = 0; i < samples; ++i) {
      uint64_t v = sampleBytes == 2 ? (uint64_t{p[2 * i]} << 8 | p[2 * i + 1]) : p[i];
      picture->Pixels[static_cast<size_t>(i)] = PnmLevel(v, maxval);
    }
  }
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  picture->Channels = channels;
  return {};
}

}  // namespace

bool ParseBinaryPnmHeader(const uint8_t* bytes, size_t size, PnmHeader* header) {
  if (size < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return false;
  PnmCursor cursor{bytes, size, 2};
  uint64_t width, height, maxval;
  if (!cursor.Number(0x7FFFFFFF, &width) || !cursor.Number(0x7FFFFFFF, &height) ||
      !cursor.Number(65535, &maxval) || maxval == 0) {
    return false;
  }
  // A number that runs to the end of bytes may go on beyond them.
  if (cursor.offset >= size || !FitsPixelLimit(width, height)) return false;
  const uint8_t sep = bytes[cursor.offset];
  if (sep != ' ' && sep != '\t' && sep != '\n' && sep != '\r') return false;
  header->Width = static_cast<int32_t>(width);
  header->Height = static_cast<int32_t>(height);
  header->Channels = bytes[1] == '5' ? 1 : 3;
  header->MaxVal = maxval;
  header->DataOffset = cursor.offset + 1;
  return true;
}

void PnmRowToLevels(const PnmHeader& header, const uint8_t* in, uint8_t* out) {
  const size_t samples = static_cast<size_t>(header.Width) * static_cast<size_t>(header.Channels);
  if (header.MaxVal > 255) {
    for (size_t i = 0; i < samples; ++i) out[i] = PnmLevel(uint64_t{in[2 * i]} << 8 | in[2 * i + 1], header.MaxVal);
  } else if (header.MaxVal == 255) {
    std::memcpy(out, in, samples);
  } else {
    for (size_t i = 0; i < samples; ++i) out[i] = PnmLevel(in[i], header.MaxVal);
  }
}

Failure ReadPicture(const std::vector<uint8_t>& bytes, Picture* picture) {
  static const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  try {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngMagic, 8) == 0) return ReadPng(bytes, picture);
    if (bytes.size() >= 2 && bytes[0] == 'P' &&
        (bytes[1] == '2' || bytes[1] == '3' || bytes[1] == '5' || bytes[1] == '6')) {
      return ReadPnm(bytes, picture);
    }
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
  return Failure{ERROR_INVALID_FORMAT, "not a PNG, PGM or PPM picture"};
}

}  // namespace epsx
