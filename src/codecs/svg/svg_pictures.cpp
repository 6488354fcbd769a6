// Reading a picture's size from the first bytes of its base64 payload.
#include "svg_pictures.h"

#include <cstring>

namespace kvsvg {
namespace {

constexpr char kDataImage[] = "data:image/";
constexpr size_t kDataImageLength = sizeof(kDataImage) - 1;
// A media type and its parameters before the comma: more is not a data URI
// anyone writes.
constexpr size_t kMaxMediaType = 256;

int Base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bytes decoded one at a time from a base64 payload, which ends at the
// first byte that is neither base64 nor white space.
class Base64Reader {
 public:
  Base64Reader(const char* p, const char* end) noexcept : p_(p), end_(end) {}

  bool Byte(uint8_t* out) noexcept {
    while (bitCount_ < 8) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++p_;
        continue;
      }
      const int v = Base64Value(c);
      if (v < 0) return false;
      ++p_;
      bits_ = (bits_ << 6) | static_cast<uint32_t>(v);
      bitCount_ += 6;
    }
    bitCount_ -= 8;
    *out = static_cast<uint8_t>(bits_ >> bitCount_);
    bits_ &= (1u << bitCount_) - 1;
    return true;
  }
  bool Skip(uint64_t count) noexcept {
    uint8_t b;
    for (uint64_t i = 0; i < count; ++i) {
      if (!Byte(&b)) return false;
    }
    return true;
  }
  bool BigEndian(int bytes, uint64_t* out) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      uint8_t b;
      if (!Byte(&b)) return false;
      v = (v << 8) | b;
    }
    *out = v;
    return true;
  }
  const char* position() const noexcept { return p_; }

 private:
  const char* p_;
  const char* end_;
  uint32_t bits_ = 0;
  int bitCount_ = 0;
};

// After PNG's signature: the first chunk is IHDR, width then height.
bool PngSize(Base64Reader* in, uint64_t* width, uint64_t* height) noexcept {
  uint64_t length = 0, type = 0;
  if (!in->BigEndian(4, &length) || !in->BigEndian(4, &type) || type != 0x49484452u) return false;  // "IHDR"
  return in->BigEndian(4, width) && in->BigEndian(4, height);
}

// After a GIF's "GIF8": the logical screen, little-endian.
bool GifSize(Base64Reader* in, uint64_t* width, uint64_t* height) noexcept {
  uint8_t b[6];
  for (uint8_t& x : b) {
    if (!in->Byte(&x)) return false;
  }
  if ((b[0] != '7' && b[0] != '9') || b[1] != 'a') return false;
  *width = b[2] | (uint64_t{b[3]} << 8);
  *height = b[4] | (uint64_t{b[5]} << 8);
  return true;
}

// After a JPEG's SOI: segments up to the first frame header. A height of
// 0 (given later by a DNL segment) is not read.
bool JpegSize(Base64Reader* in, uint64_t* width, uint64_t* height) noexcept {
  for (;;) {
    uint8_t b;
    if (!in->Byte(&b) || b != 0xFF) return false;
    do {
      if (!in->Byte(&b)) return false;
    } while (b == 0xFF);  // fill bytes
    const uint8_t marker = b;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;  // the image ends or its scan starts: no frame
    uint64_t length = 0;
    if (!in->BigEndian(2, &length) || length < 2) return false;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) {
      if (!in->Skip(length - 2)) return false;
      continue;
    }
    uint8_t precision;
    return in->Byte(&precision) && in->BigEndian(2, height) && in->BigEndian(2, width) && *height > 0;
  }
}

bool PictureSize(Base64Reader* in, uint64_t* width, uint64_t* height) noexcept {
  uint8_t first[4];
  for (int i = 0; i < 2; ++i) {
    if (!in->Byte(&first[i])) return false;
  }
  if (first[0] == 0xFF && first[1] == 0xD8) return JpegSize(in, width, height);
  for (int i = 2; i < 4; ++i) {
    if (!in->Byte(&first[i])) return false;
  }
  if (std::memcmp(first, "\x89PNG", 4) == 0) return in->Skip(4) && PngSize(in, width, height);
  if (std::memcmp(first, "GIF8", 4) == 0) return GifSize(in, width, height);
  return false;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t SaturatingMultiply(uint64_t a, uint64_t b) noexcept {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace

PictureCensus CountPictures(const char* text, size_t length) noexcept {
  PictureCensus census;
  if (text == nullptr) return census;
  const char* const end = text + length;
  const char* p = text;
  while (static_cast<size_t>(end - p) >= kDataImageLength) {
    const void* found = memmem(p, static_cast<size_t>(end - p), kDataImage, kDataImageLength);
    if (found == nullptr) break;
    const char* type = static_cast<const char*>(found) + kDataImageLength;
    p = type;
    // The media type's parameters run to the comma; base64 is the last.
    const char* comma = type;
    while (comma < end && comma - type < static_cast<ptrdiff_t>(kMaxMediaType) && *comma != ',' && *comma != '"' &&
           *comma != '\'' && *comma != '<' && *comma != '>') {
      ++comma;
    }
    constexpr char kBase64[] = ";base64";
    constexpr size_t kBase64Length = sizeof(kBase64) - 1;
    if (comma == end || *comma != ',' || static_cast<size_t>(comma - type) < kBase64Length ||
        std::memcmp(comma - kBase64Length, kBase64, kBase64Length) != 0) {
      ++census.unknown;
      continue;
    }
    Base64Reader in(comma + 1, end);
    uint64_t width = 0, height = 0;
    if (PictureSize(&in, &width, &height)) {
      const uint64_t pixels = SaturatingMultiply(width, height);
      ++census.sized;
      if (pixels > census.largestPixels) census.largestPixels = pixels;
      census.totalPixels = SaturatingAdd(census.totalPixels, pixels);
    } else {
      ++census.unknown;
    }
    // What was decoded is never looked at again.
    if (in.position() > p) p = in.position();
  }
  return census;
}

uint64_t DrawingBytes(const PictureCensus& census, uint64_t pagePixels) noexcept {
  const uint64_t pixels = SaturatingAdd(SaturatingAdd(census.totalPixels, census.largestPixels), pagePixels);
  return SaturatingMultiply(pixels, 4);
}

}  // namespace kvsvg
