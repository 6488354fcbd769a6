// The hex row decoding loop, written once: the loader's DecodeFast runs it
// with the build's vector step, the reference library without it, so the two
// can be set side by side in one build.
#ifndef EPS_HEX_DECODE_H
#define EPS_HEX_DECODE_H

#include <array>

#include "hex_codec.h"
#include "internal/kvsimd_.h"

namespace eps::hex {

// Per byte: its digit value, or -1 for a skipped byte.
constexpr std::array<int16_t, 256> MakeDigitTable() {
  std::array<int16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    table[static_cast<size_t>(b)] = IsSkipped(byte) ? int16_t{-1} : int16_t{DigitValue(byte)};
  }
  return table;
}
inline constexpr std::array<int16_t, 256> kDigitTable = MakeDigitTable();

// One input byte through the byte rules.
inline void Step(uint8_t b, uint8_t* row, int64_t& done) noexcept {
  const int16_t v = kDigitTable[b];
  if (v < 0) return;
  if ((done & 1) == 0) {
    row[done >> 1] = static_cast<uint8_t>(v << 4);
  } else {
    row[done >> 1] |= static_cast<uint8_t>(v);
  }
  ++done;
}

// Digit pairs through the table. With kVector (SSE2 built in), 16 input
// bytes are taken at once when none of them is skipped and the row still
// wants 16 digits or more starting on a whole byte; anything else (line
// ends, a row's last digits, a row continuing after an odd digit) goes
// through the byte rules, so the vector step never reasons about white space
// or row ends.
template <bool kVector>
size_t DecodeDigits(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
  static_assert(!kVector || KV_SSE2, "the vector step needs SSE2 built in");
  size_t i = 0;
  int64_t done = d.digitsDone;
  const int64_t need = d.digitsNeeded;
  uint8_t* const row = d.row;
  while (i < length && done < need) {
#if KV_SSE2
    if constexpr (kVector) {
      if ((done & 1) == 0 && length - i >= 16 && need - done >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
        const __m128i skipped = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(13)), _mm_cmpeq_epi8(b, _mm_set1_epi8(10))),
            _mm_cmpeq_epi8(b, _mm_set1_epi8(32)));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(skipped));
        if (mask == 0) {
          // v = b - 48, and 7 less for b >= 65 (unsigned), in 8-bit arithmetic.
          const __m128i c65 = _mm_set1_epi8(65);
          const __m128i atLeast65 = _mm_cmpeq_epi8(_mm_max_epu8(b, c65), b);
          const __m128i v =
              _mm_sub_epi8(_mm_sub_epi8(b, _mm_set1_epi8(48)), _mm_and_si128(atLeast65, _mm_set1_epi8(7)));
          // Each 16-bit lane holds an even digit (low byte) and an odd one:
          // (even << 4) | odd, the odd digit ORed in whole, as the byte rules do.
          const __m128i joined = _mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8));
          const __m128i bytes =
              _mm_packus_epi16(_mm_and_si128(joined, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
          _mm_storel_epi64(reinterpret_cast<__m128i*>(row + (done >> 1)), bytes);
          done += 16;
          i += 16;
          continue;
        }
        // Fewer than 16 digits stand before the first skipped byte: the byte
        // rules take them and the skipped byte.
        const size_t stop = i + static_cast<size_t>(__builtin_ctz(mask)) + 1;
        while (i < stop) Step(input[i++], row, done);
        continue;
      }
    }
#endif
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

#endif
