// PNG through libpng: 8-bit grey, RGB or RGBA written with the resolution in
// pHYs; any PNG read as 8-bit grey or RGB on white.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "formats/formats.h"
#include "formats/png_deflate.h"

namespace epsx {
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

// A level asked for: zlib's level with libpng's own strategy (Z_FILTERED)
// and choice of filters, none when nothing is compressed; level 6 is
// libpng's default file.
void SetPacking(png_structp png, int32_t level) {
  png_set_compression_level(png, level);
  if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
}

// Kept free of objects with destructors: libpng leaves it by longjmp. With
// no level asked for, only the header: the caller writes the image data.
bool WritePngRows(std::FILE* file, ShapedRows& rows, int32_t dpi, int32_t level, PngErrorState* state) {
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
  const int channels = rows.channels();
  png_init_io(png, file);
  if (level >= 0) SetPacking(png, level);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.source().Width), static_cast<png_uint_32>(rows.source().Height),
               8,
               channels == 1   ? PNG_COLOR_TYPE_GRAY
               : channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA
                               : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (dpi > 0) {
    // pHYs counts pixels per metre.
    const auto perMetre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  if (level < 0) {
    png_destroy_write_struct(&png, &info);
    return true;
  }
  for (int64_t y = 0; y < rows.source().Height; ++y) {
    png_write_row(png, rows.Row(y));  // libpng only reads the row
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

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
  // Deflate packs at most 1032 bytes into one: a file too short to hold its
  // rows (each with its filter byte) is refused before they are allocated.
  constexpr uint64_t kDeflateMaxRatio = 1032;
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

}  // namespace

Failure WritePng(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  PngErrorState state;
  if (!WritePngRows(file, rows, settings.Dpi, settings.Level, &state)) return Failure{ERROR_FILE_WRITE, state.message};
  if (settings.Level >= 0) return {};
  const int threads =
      settings.Alone ? std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxPngThreads) : 1;
  std::string error;
  if (!WritePngImageData(file, rows, threads, &error)) return Failure{ERROR_FILE_WRITE, error};
  return {};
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
  OnWhite(raw.data(), pixels, colour, alpha, picture->Pixels.data());
  return {};
}

}  // namespace epsx
