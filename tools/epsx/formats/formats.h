// The writers and readers behind the table of output formats (table.cpp),
// one file a format, and what they share. Readers take files from
// strangers: every size is checked in 64 bits against the kernel's pixel
// limit before anything is allocated, and every read stays inside the
// buffer.
#ifndef EPSX_FORMATS_FORMATS_H
#define EPSX_FORMATS_FORMATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "epsx.h"

namespace epsx {

// Whether a picture of width x height may be read: not empty, each side in
// 32 bits, within the kernel's pixel limit.
bool FitsPixelLimit(uint64_t width, uint64_t height);

// Pixels with alpha laid on white: out gets colour samples per pixel, in has
// one more (the alpha) when alpha is set. Premultiplied samples are already
// scaled by their alpha.
void OnWhite(const uint8_t* in, size_t pixels, int colour, bool alpha, uint8_t* out, bool premultiplied = false);

// The largest sides the encoders take (their headers' WEBP_MAX_DIMENSION
// and JPEG_MAX_DIMENSION, checked where they are included).
inline constexpr int32_t kMaxWebPSide = 16383;
inline constexpr int32_t kMaxJpegSide = 65500;

Failure WritePng(std::FILE* file, ShapedRows& rows, const OutputSettings& settings);
bool IsPng(const std::vector<uint8_t>& bytes);
Failure ReadPng(const std::vector<uint8_t>& bytes, Picture* picture);

Failure WritePnm(std::FILE* file, ShapedRows& rows, const OutputSettings& settings);
bool IsPgm(const std::vector<uint8_t>& bytes);
bool IsPpm(const std::vector<uint8_t>& bytes);
Failure ReadPnm(const std::vector<uint8_t>& bytes, Picture* picture);

// PBM is read only (epsx save), outside the table of output formats.
bool IsPbm(const std::vector<uint8_t>& bytes);
Failure ReadPbm(const std::vector<uint8_t>& bytes, Picture* picture);

Failure WriteTiff(std::FILE* file, ShapedRows& rows, const OutputSettings& settings);
bool IsTiff(const std::vector<uint8_t>& bytes);
Failure ReadTiff(const std::vector<uint8_t>& bytes, Picture* picture);

Failure WriteJpeg(std::FILE* file, ShapedRows& rows, const OutputSettings& settings);
bool IsJpeg(const std::vector<uint8_t>& bytes);
Failure ReadJpeg(const std::vector<uint8_t>& bytes, Picture* picture);

Failure WriteWebP(std::FILE* file, ShapedRows& rows, const OutputSettings& settings);

// The TIFF preview of an EPS file: uncompressed strips, grey (channels 1)
// or RGB (3).
Failure EncodeTiffPreview(const PictureRows& rows, int32_t channels, std::string* out);

}  // namespace epsx

#endif
