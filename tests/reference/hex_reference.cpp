// Reference hex coding.
#include "hex_reference.h"

#include "hex_decode.h"

namespace eps::hex {

// Writes exactly 2 * count characters and no terminating zero: 0x3F becomes '3', 'F'.
void EncodeReference(const uint8_t* bytes, size_t count, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789ABCDEF";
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
    // The count lives in the decoder, so a byte split across calls resumes: k = 5 fills the low
    // half of row[2].
    const int64_t k = d.digitsDone++;
    if ((k & 1) == 0) {
      // Assigning clears the row's old byte, which the OR below relies on.
      d.row[k / 2] = static_cast<uint8_t>(v << 4);
    } else {
      d.row[(k - 1) / 2] |= v;
    }
  }
  // Includes skipped bytes, but none after the last needed digit.
  return i;
}

size_t DecodeTable(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
  return DecodeDigits<false>(d, input, length);
}

}  // namespace eps::hex
