// How the pictures epsx save reads are told apart: by their first bytes
// alone, so that telling needs none of the libraries that read them.
#include <cstring>

#include "formats/formats.h"

namespace epsx {

bool IsPng(const std::vector<uint8_t>& bytes) {
  static const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngMagic, 8) == 0;
}

bool IsJpeg(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool IsTiff(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 &&
         ((bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
          (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43)));
}

}  // namespace epsx
