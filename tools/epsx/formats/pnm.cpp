// PGM and PPM: binary (P5, P6) written at 255; binary and plain (P2, P3, P5,
// P6) read at any maxval up to 65535, scaled to 8-bit levels.
#include <cstring>

#include "formats/formats.h"

namespace epsx {
namespace {

// PNM header fields: decimal numbers between whitespace and '#' comments.
struct PnmCursor {
  // The bytes are borrowed, so the caller must keep them alive while the cursor is in use.
  const uint8_t* data;
  size_t size;
  // The next unread byte. The methods here never move it past size, so size - offset can't wrap.
  size_t offset;

  // Stops at the first byte of a field or at the end. A comment is skipped up to its line end, and
  // the next pass then takes that line end as whitespace.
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
  // Reads one decimal field of at most limit. False on a missing number, a sign or letter in its
  // place, or a value above limit, with *out left as it was. On success offset rests on the byte
  // just after the last digit, which lets callers check the separator themselves.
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
  // Adding maxval / 2 rounds to the nearest level: with maxval 15, v 7 gives (1785 + 7) / 15 =
  // 119.
  return maxval == 255 ? static_cast<uint8_t>(v) : static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
}

// The size test comes first because ReadPnm reads bytes[1] unchecked and relies on a recogniser
// having passed.
bool Pnm(const std::vector<uint8_t>& bytes, char plain, char binary) {
  return bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == plain || bytes[1] == binary);
}

}  // namespace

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
  // Tested ahead of FitsPixelLimit, which also refuses zero sides but would have them reported as
  // too large.
  if (width == 0 || height == 0) return Failure{ERROR_DAMAGED_FILE, "PNM: the image is empty"};
  if (!FitsPixelLimit(width, height)) {
    return Failure{ERROR_IMAGE_TOO_LARGE, "PNM: size above the pixel limit"};
  }
  const uint64_t samples = width * height * static_cast<uint64_t>(channels);
  // No clamp here, unlike PnmLevel: the plain loop refuses samples above maxval before scaling
  // them.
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
    // Skipping more than one byte would shift the picture, since a first sample of 10 or 32 looks
    // like whitespace.
    cursor.offset += 1;
    const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t need = samples * sampleBytes;  // below 2^28 * 3 * 2
    // Bytes beyond need are ignored.
    if (bytes.size() - cursor.offset < need)
      return Failure{ERROR_DAMAGED_FILE, "PNM: the file ends inside the image"};
    picture->Pixels.resize(static_cast<size_t>(samples));
    const uint8_t* p = bytes.data() + cursor.offset;
    for (uint64_t i = 0; i < samples; ++i) {
      // Two-byte samples have the high byte first: 1 then 0 is 256.
      uint64_t v = sampleBytes == 2 ? (uint64_t{p[2 * i]} << 8 | p[2 * i + 1]) : p[i];
      picture->Pixels[static_cast<size_t>(i)] = PnmLevel(v, maxval);
    }
  }
  picture->Width = static_cast<int32_t>(width);
  picture->Height = static_cast<int32_t>(height);
  picture->Channels = channels;
  return {};
}

// The table asks for 1 channel for PGM and 3 for PPM, so the channel count alone picks P5 or P6.
// Rows go out unpadded, top row first.
Failure WritePnm(std::FILE* file, ShapedRows& rows, const OutputSettings&) {
  const PictureRows& source = rows.source();
  const size_t stride = static_cast<size_t>(source.Width) * static_cast<size_t>(rows.channels());
  std::fprintf(file, "P%c\n%d %d\n255\n", rows.channels() == 1 ? '5' : '6', source.Width, source.Height);
  for (int64_t y = 0; y < source.Height; ++y) {
    if (std::fwrite(rows.Row(y), 1, stride, file) != stride) return Failure{ERROR_FILE_WRITE, ""};
  }
  return {};
}

bool IsPgm(const std::vector<uint8_t>& bytes) {
  return Pnm(bytes, '2', '5');
}

bool IsPpm(const std::vector<uint8_t>& bytes) {
  return Pnm(bytes, '3', '6');
}

// Works on just the start of a file. A header cut short and a malformed one both give false, and
// *header is written only on success. DataOffset may equal size when the samples have not been
// read yet.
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

// Converts one row. in must hold Width * Channels samples, at two bytes each when MaxVal is above
// 255, and out takes one byte a sample.
void PnmRowToLevels(const PnmHeader& header, const uint8_t* in, uint8_t* out) {
  const size_t samples = static_cast<size_t>(header.Width) * static_cast<size_t>(header.Channels);
  if (header.MaxVal > 255) {
    for (size_t i = 0; i < samples; ++i) out[i] = PnmLevel(uint64_t{in[2 * i]} << 8 | in[2 * i + 1], header.MaxVal);
  } else if (header.MaxVal == 255) {
    // At 255 PnmLevel changes nothing, so a plain copy gives the same levels. The buffers must not
    // overlap.
    std::memcpy(out, in, samples);
  } else {
    for (size_t i = 0; i < samples; ++i) out[i] = PnmLevel(in[i], header.MaxVal);
  }
}

}  // namespace epsx
