// JPEG through libjpeg-turbo: grey or RGB written at a quality, with the
// resolution in the JFIF density; grey, RGB and CMYK read, progressive files
// within a bound on their scans.
#include <algorithm>
#include <csetjmp>
#include <cstring>
// jpeglib.h wants size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>  // the codes of its messages

#include "formats/formats.h"

namespace epsx {
namespace {

static_assert(kMaxJpegSide == JPEG_MAX_DIMENSION, "the table's largest JPEG side is libjpeg's");

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;  // the data ended before the image (libjpeg only warns)
};

void JpegError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void JpegQuiet(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(cinfo->err)->truncated = true;
}

// Kept free of objects with destructors: libjpeg leaves it by longjmp.
bool WriteJpegRows(std::FILE* file, ShapedRows& rows, int32_t quality, int32_t dpi, JpegErrors* errors) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = JpegError;
  errors->manager.emit_message = JpegQuiet;
  if (setjmp(errors->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(rows.source().Width);
  cinfo.image_height = static_cast<JDIMENSION>(rows.source().Height);
  cinfo.input_components = rows.channels();
  cinfo.in_color_space = rows.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (dpi > 0) {
    cinfo.density_unit = 1;  // dots per inch
    cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(std::min<int32_t>(dpi, 65535));
  }
  jpeg_start_compress(&cinfo, TRUE);
  for (int64_t y = 0; y < rows.source().Height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.Row(y));  // libjpeg only reads the row
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Progressive files may hold any number of scans, each of which passes over
// the whole picture: a small file of many scans would cost far more than its
// bytes. No encoder writes more than a few dozen.
constexpr int kMaxJpegScans = 256;

struct JpegProgress {
  jpeg_progress_mgr manager;
  JpegErrors* errors;
};

void JpegCountScans(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxJpegScans) {
    std::snprintf(reinterpret_cast<JpegProgress*>(cinfo->progress)->errors->message, JMSG_LENGTH_MAX,
                  "more than %d scans", kMaxJpegScans);
    std::longjmp(reinterpret_cast<JpegProgress*>(cinfo->progress)->errors->jump, 1);
  }
}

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
  cinfo.progress = &progress.manager;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!FitsPixelLimit(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(errors->message, sizeof errors->message, "%ux%u is above the pixel limit",
                  static_cast<unsigned>(cinfo.image_width), static_cast<unsigned>(cinfo.image_height));
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::TooLarge;
  }
  const bool fourInks = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = fourInks ? JCS_CMYK : cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  *inverted = fourInks && cinfo.saw_Adobe_marker;  // Adobe's writers store the inks inverted
  jpeg_start_decompress(&cinfo);
  const size_t width = cinfo.output_width, components = static_cast<size_t>(cinfo.output_components);
  std::vector<uint8_t>& out = fourInks ? *cmyk : picture->Pixels;
  out.resize(width * cinfo.output_height * components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * width * components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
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

}  // namespace

Failure WriteJpeg(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  JpegErrors errors{};
  if (!WriteJpegRows(file, rows, settings.Quality, settings.Dpi, &errors)) {
    return Failure{ERROR_FILE_WRITE, errors.message};
  }
  return {};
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
      for (int c = 0; c < 4; ++c) ink[c] = inverted ? 255u - cmyk[i * 4 + c] : cmyk[i * 4 + c];
      for (int c = 0; c < 3; ++c) picture->Pixels[i * 3 + c] = static_cast<uint8_t>(255 - std::min(255u, ink[c] + ink[3]));
    }
  }
  return {};
}


}  // namespace epsx
