// Pictures in and out: kernel bitmaps to packed top-down rows, and PNG
// (libpng), PGM/PPM, TIFF (libtiff), JPEG (libjpeg-turbo) and WebP (libwebp)
// files. Readers take files from strangers: every size is checked in 64 bits
// against the kernel's pixel limit before anything is allocated, and every
// read stays inside the buffer.
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>  // the codes of its messages

#include "epsx.h"

namespace epsx {

// Integer luma with rounding. The weights add up to 1000, so equal samples keep their level: 255,
// 255, 255 gives 255500 / 1000 = 255, while pure red gives 76745 / 1000 = 76.
uint8_t Luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

namespace {

// Folds only A to Z, so the result does not depend on the locale.
std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Both sides are held to INT32_MAX first, so the 64-bit product stays below 2^62 and cannot wrap,
// and the sides fit the int32_t fields of Picture. Zero sides are refused as well.
bool FitsPixelLimit(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
         width * height <= KernelGetPixelLimit();
}

}  // namespace

// Case does not matter. An unknown word gives false and leaves *format as it was.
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
  else if (w == "jpg" || w == "jpeg")
    *format = PictureFormat::Jpeg;
  else if (w == "webp")
    *format = PictureFormat::WebP;
  else
    return false;
  return true;
}

// WriteRows uses this to refuse four-channel rows for the other formats.
bool FormatTakesAlpha(PictureFormat format) {
  return format == PictureFormat::Png || format == PictureFormat::Tiff;
}

// Takes "white", "transparent" or "#rrggbb" in either case. The default Background stands for
// white. On false, *background may already hold part of a colour, so the caller must not use it.
bool BackgroundFromWord(const std::string& word, Background* background) {
  const std::string w = Lower(word);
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
      // Digit k of channel c sits at index 2 * c + k, after the '#'. "#ff8000" has red at 1 and 2,
      // green at 3 and 4, blue at 5 and 6, and gives 255, 128, 0.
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

bool FormatTakesQuality(PictureFormat format) {
  return format == PictureFormat::Jpeg || format == PictureFormat::WebP;
}

bool FormatFromName(const std::string& name, PictureFormat* format) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension. A name ending in
  // a dot passes an empty word on, which FormatFromWord refuses.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return FormatFromWord(name.substr(dot + 1), format);
}

// Gives one spelling per format, and FormatFromWord accepts each of them back.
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
    case PictureFormat::Jpeg:
      return "jpg";
    case PictureFormat::WebP:
      return "webp";
  }
  return "png";
}

// ---------------------------------------------------------------- bitmaps

PictureRows RowsOf(const Picture& picture) {
  // The rows only point into picture.Pixels, so the picture must outlive them and its pixels must
  // not be resized meanwhile. The stride has no padding.
  PictureRows rows;
  rows.Width = picture.Width;
  rows.Height = picture.Height;
  rows.Channels = picture.Channels;
  rows.Top = picture.Pixels.data();
  rows.Stride = static_cast<int64_t>(picture.Width) * picture.Channels;
  return rows;
}

// Gives top-down rows, either pointing straight into the bitmap or converted into owned. The
// result borrows that memory, so the bitmap or owned must live as long as rows is used.
Failure RowsFromBitmap(const KvBitmapDesc& bitmap, const Background& background, HostRowsGuard* owned,
                       PictureRows* rows) {
  const int32_t bpp = bitmap.BitsPerPixel;
  const int64_t w = bitmap.Width, h = bitmap.Height;
  // The samples are the picture's own when 8-bit grey levels (no palette, or
  // one that maps every byte to itself) or 24-bit RGB in that order.
  bool direct = false;
  // The bitmap's own figures are checked before its memory is used directly. Dividing PixelBytes
  // by the height avoids the overflow that multiplying by it could bring. A bitmap that fails goes
  // to the kernel's converter, which reports the error.
  if (bitmap.Pixels != nullptr && w > 0 && h > 0 && bitmap.BytesPerLine >= w * (bpp / 8) &&
      static_cast<uint64_t>(bitmap.BytesPerLine) <= bitmap.PixelBytes / static_cast<uint64_t>(h)) {
    if (bpp == 8) {
      direct = bitmap.ColorCount <= 0 || bitmap.ColorCount >= 256;
      // A single palette entry that differs from its index ends the direct path. The loop is
      // skipped when there is no palette, as the bytes are then levels already.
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
    // Without alpha the kernel picks the layout. With alpha, a white background is left to the
    // kernel's RGB rows, and a colour or transparency needs the RGBA rows.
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
        // Alpha is read before the pixel is written, because the smaller RGB pixels overwrite the
        // start of the RGBA data. Pixel 1 is written to bytes 3 to 5 and read from 4 to 7.
        const unsigned a = p[4 * i + 3];
        for (int c = 0; c < 3; ++c)
          p[3 * i + c] = static_cast<uint8_t>((p[4 * i + c] * a + background.Rgb[c] * (255 - a) + 127) / 255);
      }
      owned->rows.Channels = 3;
      // The loop treated the rows as one unbroken run, so the RGB rows lie end to end.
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
  // For a bottom-up bitmap, Top is the last stored row and the stride is negative. With 3 rows of
  // 8 bytes, Top is at byte 16 and the next rows at 8 and 0, so nothing is copied.
  rows->Top = bitmap.Pixels + (bottomUp ? (h - 1) * bitmap.BytesPerLine : 0);
  rows->Stride = bottomUp ? -bitmap.BytesPerLine : bitmap.BytesPerLine;
  return {};
}

// ---------------------------------------------------------------- writers

namespace {

// Holds the text outside the libpng call, since the longjmp out of it discards the frames in which
// the message may have been built.
struct PngErrorState {
  char message[256] = "";
};

// libpng requires that its error handler does not return, hence the jump to the setjmp of the
// function that made the png struct.
void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  if (state != nullptr) std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are swallowed so that libpng prints nothing to standard error.
void PngWarning(png_structp, png_const_charp) {}

// Row y of rows with `channels` samples per pixel: the row itself, or its
// luma (RGB to grey) or its level repeated (grey to RGB) in scratch.
const uint8_t* ShapedRow(const PictureRows& rows, int64_t y, int channels, uint8_t* scratch) {
  const uint8_t* row = rows.Row(y);
  // With equal channel counts scratch is never touched, so callers may pass the null pointer of an
  // empty vector. The result is valid only until the next call that uses the same scratch.
  if (channels == rows.Channels) return row;
  const int64_t w = rows.Width;
  // This branch reads three samples per pixel and the other reads one. Four-channel rows never
  // need reshaping, because WriteRows admits them only for PNG and TIFF, which keep the channel
  // count.
  if (channels == 1) {
    for (int64_t x = 0; x < w; ++x) scratch[x] = Luma(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
  } else {
    for (int64_t x = 0; x < w; ++x) scratch[3 * x] = scratch[3 * x + 1] = scratch[3 * x + 2] = row[x];
  }
  return scratch;
}

// Kept free of objects with destructors: libpng leaves it by longjmp.
bool WritePngRows(std::FILE* file, const PictureRows& rows, int channels, int32_t dpi, uint8_t* scratch,
                  PngErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // An error in any libpng call below comes back here with a nonzero value. PngError has already
  // put the message in state.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.Width), static_cast<png_uint_32>(rows.Height), 8,
               channels == 1   ? PNG_COLOR_TYPE_GRAY
               : channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA
                               : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (dpi > 0) {
    // pHYs counts pixels per metre.
    const auto perMetre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
    // Has to be set before png_write_info, which writes out the header chunks.
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (int64_t y = 0; y < rows.Height; ++y) {
    png_write_row(png, ShapedRow(rows, y, channels, scratch));  // libpng only reads the row
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes LZW strips through a second descriptor for the same open file. Since libtiff goes round
// the stdio stream, the stream is flushed before and moved to the end afterwards.
Failure WriteTiff(std::FILE* file, const PictureRows& rows, int channels, int32_t dpi, uint8_t* scratch) {
  // Bytes still in the stdio buffer would otherwise reach the file after libtiff's and land in the
  // wrong place.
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
  // The fourth sample has to be declared, or readers could not tell that it is alpha.
  if (spp == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;  // colour not premultiplied
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Comes after the width, the sample fields and the compression, from which libtiff works out the
  // strip size; 0 asks for its default.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  if (dpi > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    // Without a predictor libtiff leaves the row as it is.
    ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(ShapedRow(rows, y, channels, scratch)), y, 0) == 1;
  }
  // The directory is written even after a failed row, but the call stands first so that an earlier
  // failure still decides the result.
  ok = TIFFWriteDirectory(tif) == 1 && ok;
  // Closes only the duplicate, so the caller's stream stays open.
  TIFFClose(tif);
  if (!ok) return Failure{ERROR_FILE_WRITE, "libtiff could not write the image"};
  // The descriptor shared its offset with ours; keep the stream consistent.
  std::fseek(file, 0, SEEK_END);
  return {};
}

// manager must stay the first member: the callbacks get a pointer to it and cast that to the whole
// struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;  // the data ended before the image (libjpeg only warns)
};

// libjpeg's error_exit must not return. The message is formatted before the jump because it
// depends on state held in cinfo.
void JpegError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Replaces libjpeg's printing. Negative levels are warnings, and the one for a premature end of
// data is remembered; ReadJpegInto turns it into a failure after decoding.
void JpegQuiet(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(cinfo->err)->truncated = true;
}

// Kept free of objects with destructors: libjpeg leaves it by longjmp.
bool WriteJpegRows(std::FILE* file, const PictureRows& rows, int32_t quality, int32_t dpi, JpegErrors* errors) {
  jpeg_compress_struct cinfo;
  // jpeg_std_error fills the whole manager, so the two handlers are put in after it.
  cinfo.err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = JpegError;
  errors->manager.emit_message = JpegQuiet;
  // Set before the first libjpeg call that can fail, since an error with no jump target would have
  // nowhere to go.
  if (setjmp(errors->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(rows.Width);
  cinfo.image_height = static_cast<JDIMENSION>(rows.Height);
  cinfo.input_components = rows.Channels;
  cinfo.in_color_space = rows.Channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Derives its settings from in_color_space, so that must be set first. It also resets the
  // density fields, which is why the resolution follows below.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (dpi > 0) {
    cinfo.density_unit = 1;  // dots per inch
    // The field has 16 bits; a larger resolution is capped at 65535 and not wrapped.
    cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(std::min<int32_t>(dpi, 65535));
  }
  jpeg_start_compress(&cinfo, TRUE);
  for (int64_t y = 0; y < rows.Height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.Row(y));  // libjpeg only reads the row
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// WebP has no grey pictures: grey rows are repeated into RGB, all rows into
// one buffer, as the encoder takes them.
Failure WriteWebP(std::FILE* file, const PictureRows& rows, int32_t quality, uint8_t* scratch) {
  // Checked before the buffer is allocated. It also bounds the stride to 16383 * 3 = 49149, which
  // fits the int that the encoder takes.
  if (rows.Width > kMaxWebPSide || rows.Height > kMaxWebPSide) {
    return Failure{ERROR_IMAGE_TOO_LARGE, "WebP pictures are at most 16383 pixels a side"};
  }
  const size_t stride = static_cast<size_t>(rows.Width) * 3;
  std::vector<uint8_t> rgb(stride * static_cast<size_t>(rows.Height));
  for (int64_t y = 0; y < rows.Height; ++y) {
    std::memcpy(rgb.data() + static_cast<size_t>(y) * stride, ShapedRow(rows, y, 3, scratch), stride);
  }
  uint8_t* encoded = nullptr;
  const int stride32 = static_cast<int>(stride);
  // A quality of 0 or less selects lossless coding here, whereas for JPEG the same value selects
  // the default quality.
  const size_t size = quality > 0
                          ? WebPEncodeRGB(rgb.data(), rows.Width, rows.Height, stride32, static_cast<float>(quality),
                                          &encoded)
                          : WebPEncodeLosslessRGB(rgb.data(), rows.Width, rows.Height, stride32, &encoded);
  // The encoder's output belongs to libwebp and is released on each return below; WebPFree accepts
  // the null pointer left by a failed encode.
  struct Release {
    uint8_t* p;
    ~Release() { WebPFree(p); }
  } release{encoded};
  if (size == 0) return Failure{ERROR_NO_MEMORY, "libwebp could not encode the picture"};
  if (std::fwrite(encoded, 1, size, file) != size) return Failure{ERROR_FILE_WRITE, ""};
  return {};
}

}  // namespace

Failure WritePicture(std::FILE* file, const Picture& picture, const OutputSettings& settings) {
  return WriteRows(file, RowsOf(picture), settings);
}

// Decides the channel count, prepares the scratch row and hands over to the format's writer.
// Success does not mean the bytes are on disk: they may still sit in the stream's buffer, whose
// flush the caller must check.
Failure WriteRows(std::FILE* file, const PictureRows& rows, const OutputSettings& settings) {
  const PictureFormat format = settings.Format;
  if (rows.Channels == 4 && !FormatTakesAlpha(format))
    return Failure{ERROR_NOT_SUPPORTED, "a transparent background needs a PNG or TIFF output"};
  // PGM and PPM fix the channel count; the other formats keep that of the rows.
  const int channels = format == PictureFormat::Pgm ? 1 : format == PictureFormat::Ppm ? 3 : rows.Channels;
  // One row of scratch, used only when the channels change.
  const bool reshaped = channels != rows.Channels || (format == PictureFormat::WebP && rows.Channels == 1);
  // Three bytes per pixel is the larger of the two shapes, so the same size also serves luma rows.
  std::vector<uint8_t> scratch(reshaped ? static_cast<size_t>(rows.Width) * 3 : 0);
  const size_t stride = static_cast<size_t>(rows.Width) * static_cast<size_t>(channels);
  switch (format) {
    case PictureFormat::Pgm:
    case PictureFormat::Ppm: {
      // The header's result is not tested here; a failure sets the stream's error flag, which
      // OutputFile::Commit looks at.
      std::fprintf(file, "P%c\n%d %d\n255\n", channels == 1 ? '5' : '6', rows.Width, rows.Height);
      for (int64_t y = 0; y < rows.Height; ++y) {
        if (std::fwrite(ShapedRow(rows, y, channels, scratch.data()), 1, stride, file) != stride) {
          return Failure{ERROR_FILE_WRITE, ""};
        }
      }
      return {};
    }
    case PictureFormat::Tiff:
      return WriteTiff(file, rows, channels, settings.Dpi, scratch.data());
    case PictureFormat::Png: {
      PngErrorState state;
      if (!WritePngRows(file, rows, channels, settings.Dpi, scratch.data(), &state))
        return Failure{ERROR_FILE_WRITE, state.message};
      return {};
    }
    case PictureFormat::Jpeg: {
      JpegErrors errors{};
      const int32_t quality = settings.Quality > 0 ? settings.Quality : kDefaultJpegQuality;
      if (!WriteJpegRows(file, rows, quality, settings.Dpi, &errors)) return Failure{ERROR_FILE_WRITE, errors.message};
      return {};
    }
    case PictureFormat::WebP:
      return WriteWebP(file, rows, settings.Quality, scratch.data());
  }
  return Failure{ERROR_INVALID_PARAMETER, ""};
}

// ---------------------------------------------------------------- readers

namespace {

// Pixels with alpha laid on white: out gets colour samples per pixel, in has
// one more (the alpha) when alpha is set. Premultiplied samples are already
// scaled by their alpha.
void OnWhite(const uint8_t* in, size_t pixels, int colour, bool alpha, uint8_t* out, bool premultiplied = false) {
  // The rounding term 127 keeps both ends exact: alpha 255 leaves the sample alone and alpha 0
  // gives 255.
  const int step = colour + (alpha ? 1 : 0);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = in + i * static_cast<size_t>(step);
    const unsigned a = alpha ? p[colour] : 255;
    for (int c = 0; c < colour; ++c) {
      // A sample of 100 at alpha 128 gives (12800 + 32385 + 127) / 255 = 177. Premultiplied, the
      // same sample arrives as 50 and gives 50 + 127 = 177. The minimum guards against
      // premultiplied samples larger than their alpha.
      out[i * colour + c] = premultiplied ? static_cast<uint8_t>(std::min(255u, p[c] + 255 - a))
                                          : static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
}


// A read position over the file's bytes, passed to libpng as its io pointer. offset never exceeds
// size, so the subtraction in PngRead cannot wrap.
struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t offset;
  PngErrorState errors;
  bool tooLarge;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when all count bytes are there.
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
  // Errors from the calls below land here, including those raised by PngRead when the file ends
  // early.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, PngRead);
  // libpng's built-in limit on each side is lower than this; it is raised so that FitsPixelLimit
  // alone decides, with its own message.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!FitsPixelLimit(width, height)) {
    // Lets ReadPng tell a picture that is too large from a damaged one, as both come back as
    // false.
    source->tooLarge = true;
    std::snprintf(source->errors.message, sizeof source->errors.message, "%ux%u is above the pixel limit",
                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Deflate packs at most 1032 bytes into one: a file too short to hold its
  // rows (each with its filter byte) is refused before they are allocated.
  constexpr uint64_t kDeflateMaxRatio = 1032;
  // Uses the row size as stored, before the transformations below widen it. A 100-byte file passes
  // only if its rows with their filter bytes come to at most 103200 bytes.
  if ((uint64_t{png_get_rowbytes(png, info)} + 1) * height > kDeflateMaxRatio * source->size) {
    std::snprintf(source->errors.message, sizeof source->errors.message, "the file is too short for its image");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Everything to 8-bit grey+alpha or RGB+alpha; alpha is laid on white below.
  const int colorType = png_get_color_type(png, info);
  png_set_scale_16(png);
  png_set_packing(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  // Transparency given as a separate chunk becomes an ordinary alpha channel, so one path handles
  // both kinds.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Requested before png_read_update_info so that png_read_image combines the passes of an
  // interlaced file into whole rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  // Asked again after the update, since the transformations change the row size. The check that
  // follows makes sure that a row is exactly width * channels bytes, as OnWhite assumes.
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
  // Reads on to the end of the file's chunks, so an error after the last row still fails the
  // picture.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  *channelsOut = channels;
  return true;
}

Failure ReadPng(const std::vector<uint8_t>& bytes, Picture* picture) {
  // source, rows and raw live here, outside the frame that libpng jumps to, and their destructors
  // run normally.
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
  // Two channels are grey with alpha and four are RGB with alpha. Dropping the alpha leaves 1 or 3
  // colour samples.
  const bool alpha = channels == 2 || channels == 4;
  const int colour = alpha ? channels - 1 : channels;
  const size_t pixels = static_cast<size_t>(picture->Width) * static_cast<size_t>(picture->Height);
  picture->Channels = colour;
  picture->Pixels.resize(pixels * static_cast<size_t>(colour));
  OnWhite(raw.data(), pixels, colour, alpha, picture->Pixels.data());
  return {};
}

// PNM header fields: decimal numbers between whitespace and '#' comments.
struct PnmCursor {
  const uint8_t* data;
  size_t size;
  size_t offset;

  // A comment is skipped up to its line end, which the next turn takes as white space. offset may
  // reach size, so callers must check before reading a byte.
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
  // Stops at the first byte that is not a digit and leaves it unread: "12a" gives 12 with the
  // cursor on 'a'. With no digit at all, or a value above limit, it returns false and *out keeps
  // its old value.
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
  // maxval must not be 0. Adding half of it rounds to nearest: level 1 of 15 gives (255 + 7) / 15
  // = 17, and 32768 of 65535 gives 128.
  if (v > maxval) v = maxval;
  return maxval == 255 ? static_cast<uint8_t>(v) : static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
}

Failure ReadPnm(const std::vector<uint8_t>& bytes, Picture* picture) {
  // Needs at least two bytes, which ReadPicture has made sure of.
  const char kind = static_cast<char>(bytes[1]);
  const bool plain = kind == '2' || kind == '3';
  const int channels = (kind == '2' || kind == '5') ? 1 : 3;
  PnmCursor cursor{bytes.data(), bytes.size(), 2};
  uint64_t width, height, maxval;
  // maxval is held to 65535, the most that two bytes can carry, and 0 is refused because the
  // scaling divides by it.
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
    // Each sample takes a digit and the blank before it: a file too short
    // for its size is refused before the pixels are allocated.
    if (samples > (bytes.size() - cursor.offset) / 2) {
      return Failure{ERROR_DAMAGED_FILE, "PNM: the file ends inside the image"};
    }
    picture->Pixels.resize(static_cast<size_t>(samples));
    for (uint64_t i = 0; i < samples; ++i) {
      uint64_t v;
      // Plain files with a sample above maxval are refused, whereas PnmLevel clamps such samples
      // in binary files.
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
    // The sample width follows from maxval alone: up to 255 takes one byte, above that two.
    const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t need = samples * sampleBytes;  // below 2^28 * 3 * 2
    if (bytes.size() - cursor.offset < need)
      return Failure{ERROR_DAMAGED_FILE, "PNM: the file ends inside the image"};
    picture->Pixels.resize(static_cast<size_t>(samples));
    const uint8_t* p = bytes.data() + cursor.offset;
    for (uint64_t i = 0; i < samples; ++i) {
      // Two-byte samples have the high byte first: 0x01 0x02 is 258.
      uint64_t v = sampleBytes == 2 ? (uint64_t{p[2 * i]} << 8 | p[2 * i + 1]) : p[i];
      picture->Pixels[static_cast<size_t>(i)] = PnmLevel(v, maxval);
    }
  }
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  picture->Channels = channels;
  return {};
}

// --- TIFF, through libtiff reading from memory

struct TiffSource {
  const uint8_t* data;
  toff_t size;
  toff_t offset;
  char message[256];  // libtiff's first complaint
};

tsize_t TiffRead(thandle_t h, tdata_t out, tsize_t count) {
  auto* source = static_cast<TiffSource*>(h);
  if (count < 0) return -1;
  const toff_t left = source->size - source->offset;
  // A read past the end is shortened, not refused; libtiff compares the count with what it asked
  // for.
  const toff_t n = static_cast<toff_t>(count) < left ? static_cast<toff_t>(count) : left;
  std::memcpy(out, source->data + source->offset, static_cast<size_t>(n));
  source->offset += n;
  return static_cast<tsize_t>(n);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(h);
  const toff_t base = whence == SEEK_CUR ? source->offset : whence == SEEK_END ? source->size : 0;
  // toff_t is unsigned, so this catches a sum that would wrap past 2^64; -1 is the failure value
  // libtiff expects.
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  source->offset = std::min(base + offset, source->size);  // libtiff checks what it then reads
  return source->offset;
}
// The bytes belong to the caller, so closing the handle has nothing to release.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
// Returning 0 says that the file cannot be mapped, which makes libtiff use the read and seek
// callbacks.
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

// The handle's own handlers: the first error is kept for the failure it
// explains, and libtiff's process-wide handlers stay silent.
int TiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* source = static_cast<TiffSource*>(user);
  if (source->message[0] == 0) std::vsnprintf(source->message, sizeof source->message, format, args);
  // A nonzero result tells libtiff that the message is dealt with, so its global handler is not
  // called.
  return 1;
}
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// What libtiff may allocate at once: a strip or tile of the largest picture
// the pixel limit lets through, at 16 bits and 4 samples.
constexpr tmsize_t kMaxTiffAlloc = tmsize_t{1} << 31;

Failure ReadTiff(const std::vector<uint8_t>& bytes, Picture* picture) {
  TiffSource source{bytes.data(), bytes.size(), 0, ""};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return Failure{ERROR_NO_MEMORY, ""};
  // Set through the open options so that the limit already holds while the directory is read
  // during the open.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &source);
  TIFF* tif = TIFFClientOpenExt("input", "rm", &source, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                TiffUnmap, options);
  // libtiff copies the options during the open, so they can go at once, whether or not it
  // succeeded.
  TIFFOpenOptionsFree(options);
  const char* tiffMessage = source.message;
  if (tif == nullptr) return Failure{ERROR_DAMAGED_FILE, std::string("TIFF: ") + tiffMessage};
  // Closes the handle on each return and if an allocation throws. It is declared after source, so
  // it runs before source is gone; the handle still refers to source.
  struct Close {
    TIFF* tif;
    ~Close() { TIFFClose(tif); }
  } close{tif};
  // The starting values stand if a tag is missing. A file without a width or height keeps 0 and is
  // then refused as empty.
  uint32_t width = 0, height = 0;
  uint16_t photometric = PHOTOMETRIC_RGB, samples = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (!FitsPixelLimit(width, height)) {
    return Failure{width == 0 || height == 0 ? ERROR_DAMAGED_FILE : ERROR_IMAGE_TOO_LARGE,
                   "TIFF: " + std::to_string(width) + "x" + std::to_string(height) +
                       (width == 0 || height == 0 ? " is empty" : " is above the pixel limit")};
  }
  // libtiff's RGBA reader turns every photometric, depth and layout it knows
  // into 8-bit RGBA, top row first.
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint32_t> rgba(pixels);
  // The zero at the end tells libtiff to go on after an error where it can; a failure that ends
  // the read is reported as a damaged file.
  if (TIFFReadRGBAImageOriented(tif, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0) != 1) {
    return Failure{ERROR_DAMAGED_FILE, std::string("TIFF: ") + (tiffMessage[0] ? tiffMessage : "unreadable image")};
  }
  // Up to two samples allows for grey with alpha. For white-is-zero files the RGBA reader has
  // already turned the levels round, so both kinds are handled alike.
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    samples <= 2;
  // Unpacked in place into R, G, B, A bytes (grey: level, A): each word is
  // read before its own bytes are written, and the grey pairs land on words
  // already read.
  uint8_t* unpacked = reinterpret_cast<uint8_t*>(rgba.data());
  for (size_t i = 0; i < pixels; ++i) {
    // The colours are taken out with libtiff's macros and stored one by one, so the byte order in
    // memory is R, G, B, A on any machine.
    const uint32_t p = rgba[i];
    uint8_t* o = unpacked + i * 4;
    o[0] = static_cast<uint8_t>(TIFFGetR(p)), o[1] = static_cast<uint8_t>(TIFFGetG(p));
    o[2] = static_cast<uint8_t>(TIFFGetB(p)), o[3] = static_cast<uint8_t>(TIFFGetA(p));
  }
  if (grey) {
    // Red stands for the level, as the three colours are equal. Pixel 1 is read from bytes 4 and 7
    // and written to 2 and 3, so going upwards never overwrites a pixel still to be read.
    for (size_t i = 0; i < pixels; ++i) unpacked[i * 2] = unpacked[i * 4], unpacked[i * 2 + 1] = unpacked[i * 4 + 3];
  }
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  picture->Channels = grey ? 1 : 3;
  picture->Pixels.resize(pixels * static_cast<size_t>(picture->Channels));
  // libtiff's RGBA samples are premultiplied, whichever alpha the file has.
  OnWhite(unpacked, pixels, picture->Channels, true, picture->Pixels.data(), true);
  return {};
}

// --- JPEG, through libjpeg-turbo

// Progressive files may hold any number of scans, each of which passes over
// the whole picture: a small file of many scans would cost far more than its
// bytes. No encoder writes more than a few dozen.
constexpr int kMaxJpegScans = 256;

// manager comes first for the same reason as in JpegErrors: libjpeg hands back a pointer to it,
// and JpegCountScans casts that to the whole struct.
struct JpegProgress {
  jpeg_progress_mgr manager;
  JpegErrors* errors;
};

void JpegCountScans(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // Called by libjpeg as decoding goes on, so a file with too many scans is stopped on the way. It
  // writes its own message and jumps to the same place as JpegError.
  if (d->is_decompressor && d->input_scan_number > kMaxJpegScans) {
    std::snprintf(reinterpret_cast<JpegProgress*>(cinfo->progress)->errors->message, JMSG_LENGTH_MAX,
                  "more than %d scans", kMaxJpegScans);
    std::longjmp(reinterpret_cast<JpegProgress*>(cinfo->progress)->errors->jump, 1);
  }
}

// Keeps a picture over the pixel limit apart from a broken one, as ReadJpeg gives them different
// codes.
enum class JpegOutcome { Read, Damaged, TooLarge };

// The one frame libjpeg may longjmp to; the pixels live in the caller.
JpegOutcome ReadJpegInto(const std::vector<uint8_t>& bytes, JpegErrors* errors, Picture* picture,
                         std::vector<uint8_t>* cmyk, bool* inverted) {
  jpeg_decompress_struct cinfo;
  JpegProgress progress{};
  cinfo.err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = JpegError;
  errors->manager.emit_message = JpegQuiet;
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::Damaged;
  }
  jpeg_create_decompress(&cinfo);
  progress.manager.progress_monitor = JpegCountScans;
  progress.errors = errors;
  // Must follow jpeg_create_decompress, which clears the struct apart from its error manager and
  // client data.
  cinfo.progress = &progress.manager;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The header alone gives the size, so the limit is applied before jpeg_start_decompress
  // allocates its working memory.
  if (!FitsPixelLimit(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(errors->message, sizeof errors->message, "%ux%u is above the pixel limit",
                  static_cast<unsigned>(cinfo.image_width), static_cast<unsigned>(cinfo.image_height));
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::TooLarge;
  }
  const bool fourInks = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but neither into RGB, so pictures with four inks are read as CMYK
  // and converted in ReadJpeg. One component stays grey, and the rest become RGB.
  cinfo.out_color_space = fourInks ? JCS_CMYK : cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  *inverted = fourInks && cinfo.saw_Adobe_marker;  // Adobe's writers store the inks inverted
  jpeg_start_decompress(&cinfo);
  const size_t width = cinfo.output_width, components = static_cast<size_t>(cinfo.output_components);
  // Grey and RGB go straight into the picture; only ink samples need the extra buffer, and
  // ReadJpeg takes a non-empty cmyk as the sign to convert.
  std::vector<uint8_t>& out = fourInks ? *cmyk : picture->Pixels;
  out.resize(width * cinfo.output_height * components);
  while (cinfo.output_scanline < cinfo.output_height) {
    // The row pointer is worked out from output_scanline, which libjpeg advances, so each call
    // fills the next row.
    JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * width * components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // When data runs out libjpeg fills in the rest and finishes normally, so only this flag shows
  // that part of the picture is invented.
  if (errors->truncated) {
    std::snprintf(errors->message, sizeof errors->message, "the file ends inside the image");
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::Damaged;
  }
  picture->Width = static_cast<int32_t>(cinfo.output_width);
  picture->Height = static_cast<int32_t>(cinfo.output_height);
  picture->Channels = fourInks ? 3 : static_cast<int32_t>(components);
  jpeg_destroy_decompress(&cinfo);
  return JpegOutcome::Read;
}

Failure ReadJpeg(const std::vector<uint8_t>& bytes, Picture* picture) {
  JpegErrors errors{};
  std::vector<uint8_t> cmyk;
  bool inverted = false;
  const JpegOutcome outcome = ReadJpegInto(bytes, &errors, picture, &cmyk, &inverted);
  if (outcome != JpegOutcome::Read) {
    return Failure{outcome == JpegOutcome::TooLarge ? ERROR_IMAGE_TOO_LARGE : ERROR_DAMAGED_FILE,
                   std::string("JPEG: ") + errors.message};
  }
  if (!cmyk.empty()) {
    // Inks as the converter's help says: each takes away from its light,
    // black from all three.
    const size_t pixels = cmyk.size() / 4;
    picture->Pixels.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
      unsigned ink[4];
      // Brings both conventions to 0 for no ink and 255 for full ink.
      for (int c = 0; c < 4; ++c) ink[c] = inverted ? 255u - cmyk[i * 4 + c] : cmyk[i * 4 + c];
      // With cyan 55 and black 25, red is 255 - 80 = 175. Sums above 255 are capped, so heavy ink
      // gives 0 instead of wrapping.
      for (int c = 0; c < 3; ++c) picture->Pixels[i * 3 + c] = static_cast<uint8_t>(255 - std::min(255u, ink[c] + ink[3]));
    }
  }
  return {};
}

}  // namespace

// Works on the beginning of a file, without needing the samples. False can also mean that the
// header runs on past size, so it does not prove the file bad. header is written only on success.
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
  // Just past the single separator byte: for "P5\n2 2\n255\n" the separator is byte 10 and the
  // samples start at 11.
  header->DataOffset = cursor.offset + 1;
  return true;
}

// Converts one row. in must hold Width * Channels samples, each of two bytes when MaxVal is above
// 255, and out takes one byte per sample. ParseBinaryPnmHeader ensures that MaxVal is not 0.
void PnmRowToLevels(const PnmHeader& header, const uint8_t* in, uint8_t* out) {
  const size_t samples = static_cast<size_t>(header.Width) * static_cast<size_t>(header.Channels);
  if (header.MaxVal > 255) {
    for (size_t i = 0; i < samples; ++i) out[i] = PnmLevel(uint64_t{in[2 * i]} << 8 | in[2 * i + 1], header.MaxVal);
  } else if (header.MaxVal == 255) {
    // At a MaxVal of 255 the bytes are the levels already, so they are copied whole.
    std::memcpy(out, in, samples);
  } else {
    for (size_t i = 0; i < samples; ++i) out[i] = PnmLevel(in[i], header.MaxVal);
  }
}

// Chooses the reader by the first bytes, never by a file name. On failure *picture may be partly
// filled and must not be used.
Failure ReadPicture(const std::vector<uint8_t>& bytes, Picture* picture) {
  static const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  try {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngMagic, 8) == 0) return ReadPng(bytes, picture);
    // "II" marks little-endian and "MM" big-endian files, which is why the number after it is
    // tested in both byte orders; 42 is classic TIFF and 43 is BigTIFF.
    if (bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
                              (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43)))) {
      return ReadTiff(bytes, picture);
    }
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ReadJpeg(bytes, picture);
    // Kinds 1 and 4, the bitmap forms of PNM, are not taken and end up as an unknown format.
    if (bytes.size() >= 2 && bytes[0] == 'P' &&
        (bytes[1] == '2' || bytes[1] == '3' || bytes[1] == '5' || bytes[1] == '6')) {
      return ReadPnm(bytes, picture);
    }
  } catch (const std::bad_alloc&) {
    // Catches allocation failures from all the readers called above, such as the resize of a large
    // pixel buffer.
    return Failure{ERROR_NO_MEMORY, ""};
  }
  return Failure{ERROR_INVALID_FORMAT, "not a PNG, TIFF, JPEG, PGM or PPM picture"};
}

}  // namespace epsx
