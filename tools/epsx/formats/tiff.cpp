// TIFF through libtiff: 8-bit grey, RGB or RGBA written LZW-compressed with
// the resolution; read from memory through libtiff's RGBA reader, first
// image only.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "formats/formats.h"

namespace epsx {
namespace {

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
  const toff_t n = static_cast<toff_t>(count) < left ? static_cast<toff_t>(count) : left;
  std::memcpy(out, source->data + source->offset, static_cast<size_t>(n));
  source->offset += n;
  return static_cast<tsize_t>(n);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(h);
  const toff_t base = whence == SEEK_CUR ? source->offset : whence == SEEK_END ? source->size : 0;
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  source->offset = std::min(base + offset, source->size);  // libtiff checks what it then reads
  return source->offset;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

// The handle's own handlers: the first error is kept for the failure it
// explains, and libtiff's process-wide handlers stay silent.
int TiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* source = static_cast<TiffSource*>(user);
  if (source->message[0] == 0) std::vsnprintf(source->message, sizeof source->message, format, args);
  return 1;
}
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// What libtiff may allocate at once: a strip or tile of the largest picture
// the pixel limit lets through, at 16 bits and 4 samples.
constexpr tmsize_t kMaxTiffAlloc = tmsize_t{1} << 31;

}  // namespace

Failure WriteTiff(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  if (std::fflush(file) != 0) return Failure{ERROR_FILE_WRITE, ""};
  // libtiff closes what it is given: hand it a descriptor of its own.
  int fd = ::dup(fileno(file));
  if (fd < 0) return Failure{ERROR_FILE_WRITE, "dup failed"};
  TIFF* tif = TIFFFdOpen(fd, "output", "w");
  if (tif == nullptr) {
    ::close(fd);
    return Failure{ERROR_FILE_WRITE, "libtiff could not start the file"};
  }
  const uint32_t w = static_cast<uint32_t>(rows.source().Width), h = static_cast<uint32_t>(rows.source().Height);
  const uint16_t spp = static_cast<uint16_t>(rows.channels());
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  if (spp == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;  // colour not premultiplied
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  if (settings.Dpi > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(settings.Dpi));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(settings.Dpi));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    // Without a predictor libtiff leaves the row as it is.
    ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(rows.Row(y)), y, 0) == 1;
  }
  ok = TIFFWriteDirectory(tif) == 1 && ok;
  TIFFClose(tif);
  if (!ok) return Failure{ERROR_FILE_WRITE, "libtiff could not write the image"};
  // The descriptor shared its offset with ours; keep the stream consistent.
  std::fseek(file, 0, SEEK_END);
  return {};
}

Failure ReadTiff(const std::vector<uint8_t>& bytes, Picture* picture) {
  TiffSource source{bytes.data(), bytes.size(), 0, ""};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return Failure{ERROR_NO_MEMORY, ""};
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &source);
  TIFF* tif = TIFFClientOpenExt("input", "rm", &source, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                TiffUnmap, options);
  TIFFOpenOptionsFree(options);
  const char* tiffMessage = source.message;
  if (tif == nullptr) return Failure{ERROR_DAMAGED_FILE, std::string("TIFF: ") + tiffMessage};
  struct Close {
    TIFF* tif;
    ~Close() { TIFFClose(tif); }
  } close{tif};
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
  if (TIFFReadRGBAImageOriented(tif, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0) != 1) {
    return Failure{ERROR_DAMAGED_FILE, std::string("TIFF: ") + (tiffMessage[0] ? tiffMessage : "unreadable image")};
  }
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    samples <= 2;
  // Unpacked in place into R, G, B, A bytes (grey: level, A): each word is
  // read before its own bytes are written, and the grey pairs land on words
  // already read.
  uint8_t* unpacked = reinterpret_cast<uint8_t*>(rgba.data());
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t p = rgba[i];
    uint8_t* o = unpacked + i * 4;
    o[0] = static_cast<uint8_t>(TIFFGetR(p)), o[1] = static_cast<uint8_t>(TIFFGetG(p));
    o[2] = static_cast<uint8_t>(TIFFGetB(p)), o[3] = static_cast<uint8_t>(TIFFGetA(p));
  }
  if (grey) {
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

}  // namespace epsx
