// Hex row coding.
#include "hex_codec.h"

#include <array>

namespace eps::hex {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Per byte: its digit value, or -1 for a skipped byte.
constexpr std::array<int16_t, 256> MakeDigitTable() {
  std::array<int16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    table[static_cast<size_t>(b)] = IsSkipped(byte) ? int16_t{-1} : int16_t{DigitValue(byte)};
  }
  return table;
}
constexpr std::array<int16_t, 256> kDigitTable = MakeDigitTable();

}  // namespace

void EncodeRow(const uint8_t* bytes, size_t count, char* out) noexcept {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

size_t DecodeReference(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
  size_t i = 0;
  while (i < length && d.digitsDone < d.digitsNeeded) {
    const uint8_t b = input[i++];
    if (IsSkipped(b)) continue;
    const uint8_t v = DigitValue(b);
    const int64_t k = d.digitsDone++;
    if ((k & 1) == 0) {
      d.row[k / 2] = static_cast<uint8_t>(v << 4);
    } else {
      d.row[(k - 1) / 2] |= v;
    }
  }
  return i;
}

size_t DecodeFast(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
  size_t i = 0;
  int64_t done = d.digitsDone;
  const int64_t need = d.digitsNeeded;
  uint8_t* const row = d.row;
  while (i < length && done < need) {
    const int16_t v = kDigitTable[input[i]];
    if (v < 0) {
      ++i;
      continue;
    }
    if ((done & 1) == 0) {
      // Two digits side by side make a whole byte at once: the common case.
      if (i + 1 < length && done + 1 < need) {
        const int16_t w = kDigitTable[input[i + 1]];
        if (w >= 0) {
          row[done >> 1] = static_cast<uint8_t>(static_cast<uint8_t>(v << 4) | static_cast<uint8_t>(w));
          done += 2;
          i += 2;
          continue;
        }
      }
      row[done >> 1] = static_cast<uint8_t>(v << 4);
    } else {
      row[done >> 1] |= static_cast<uint8_t>(v);
    }
    ++done;
    ++i;
  }
  d.digitsDone = done;
  return i;
}

}  // namespace eps::hex
