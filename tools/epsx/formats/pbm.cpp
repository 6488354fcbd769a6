// PBM, plain (P1) and raw (P4), read for epsx save: 1 is black, each pixel
// becomes the grey level 0 or 255, so a black and white picture stays one
// the writer can keep at 1 bit.
#include "formats/formats.h"

namespace epsx {

bool IsPbm(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '1' || bytes[1] == '4');
}

Failure ReadPbm(const std::vector<uint8_t>& bytes, Picture* picture) {
  const bool plain = bytes[1] == '1';
  size_t at = 2;
  auto skip = [&] {
    while (at < bytes.size()) {
      const uint8_t c = bytes[at];
      if (c == '#') {
        while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++at;
      } else {
        return;
      }
    }
  };
  auto number = [&](uint64_t* out) {
    skip();
    uint64_t v = 0;
    const size_t start = at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
      v = v * 10 + (bytes[at] - '0');
      if (v > 0x7FFFFFFF) return false;
      ++at;
    }
    *out = v;
    return at > start;
  };
  uint64_t width = 0, height = 0;
  if (!number(&width) || !number(&height)) return Failure{ERROR_DAMAGED_FILE, "PBM: bad header"};
  if (width == 0 || height == 0) return Failure{ERROR_DAMAGED_FILE, "PBM: the image is empty"};
  if (!FitsPixelLimit(width, height)) return Failure{ERROR_IMAGE_TOO_LARGE, "PBM: size above the pixel limit"};
  const uint64_t pixels = width * height;
  if (plain) {
    // Each pixel takes a digit at least: a file too short for its size is
    // refused before the pixels are allocated.
    if (pixels > bytes.size() - at) return Failure{ERROR_DAMAGED_FILE, "PBM: the file ends inside the image"};
    picture->Pixels.resize(static_cast<size_t>(pixels));
    for (uint64_t i = 0; i < pixels; ++i) {
      skip();
      if (at == bytes.size() || (bytes[at] != '0' && bytes[at] != '1')) {
        return Failure{ERROR_DAMAGED_FILE, "PBM: bad or missing pixel"};
      }
      picture->Pixels[static_cast<size_t>(i)] = bytes[at++] == '1' ? 0 : 255;
    }
  } else {
    // Exactly one whitespace byte separates the header from the rows.
    if (at >= bytes.size()) return Failure{ERROR_DAMAGED_FILE, "PBM: no pixels"};
    const uint8_t sep = bytes[at];
    if (sep != ' ' && sep != '\t' && sep != '\n' && sep != '\r') return Failure{ERROR_DAMAGED_FILE, "PBM: bad header"};
    ++at;
    const uint64_t rowBytes = (width + 7) / 8;
    if ((bytes.size() - at) / rowBytes < height) return Failure{ERROR_DAMAGED_FILE, "PBM: the file ends inside the image"};
    picture->Pixels.resize(static_cast<size_t>(pixels));
    for (uint64_t y = 0; y < height; ++y) {
      const uint8_t* row = bytes.data() + at + y * rowBytes;
      uint8_t* out = picture->Pixels.data() + y * width;
      for (uint64_t x = 0; x < width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7)) & 1u) != 0 ? 0 : 255;
    }
  }
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  picture->Channels = 1;
  return {};
}

}  // namespace epsx
