// Hex row coding.
#include "hex_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// One input byte through the reference rules.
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

}  // namespace

void EncodeReference(const uint8_t* bytes, size_t count, char* out) noexcept {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

void EncodeRow(const uint8_t* bytes, size_t count, char* out) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i c48 = _mm_set1_epi8(48);
  const __m128i c9 = _mm_set1_epi8(9);
  const __m128i c7 = _mm_set1_epi8(7);
  // A nibble n becomes '0' + n, and 7 more for 10..15 ('A'..'F').
  auto chars = [&](__m128i n) {
    return _mm_add_epi8(_mm_add_epi8(n, c48), _mm_and_si128(_mm_cmpgt_epi8(n, c9), c7));
  };
  auto block = [&](size_t at) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low4);
    const __m128i lo = _mm_and_si128(b, low4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * at), chars(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * at + 16), chars(_mm_unpackhi_epi8(hi, lo)));
  };
  for (; i + 16 <= count; i += 16) block(i);
  // A line is 60 bytes: its last 12 go through one more block overlapping
  // the previous one (it writes the same digits again), never past the end.
  if (i < count && count >= 16) {
    block(count - 16);
    i = count;
  }
#endif
  EncodeReference(bytes + i, count - i, out + 2 * i);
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

size_t DecodeTable(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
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

// The vector step takes 16 input bytes when none of them is skipped and the
// row still wants 16 digits or more starting on a whole byte; anything else
// (line ends, a row's last digits, a row continuing after an odd digit) goes
// through the byte rules, so the vector step never reasons about white space
// or row ends.
size_t DecodeFast(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
#if defined(__SSE2__)
  size_t i = 0;
  int64_t done = d.digitsDone;
  const int64_t need = d.digitsNeeded;
  uint8_t* const row = d.row;
  const __m128i cr = _mm_set1_epi8(13);
  const __m128i lf = _mm_set1_epi8(10);
  const __m128i blank = _mm_set1_epi8(32);
  const __m128i c48 = _mm_set1_epi8(48);
  const __m128i c65 = _mm_set1_epi8(65);
  const __m128i c7 = _mm_set1_epi8(7);
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  while (done < need && i < length) {
    if ((done & 1) == 0 && length - i >= 16 && need - done >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
      const __m128i skipped =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf)), _mm_cmpeq_epi8(b, blank));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(skipped));
      if (mask == 0) {
        // v = b - 48, and 7 less for b >= 65 (unsigned), in 8-bit arithmetic.
        const __m128i atLeast65 = _mm_cmpeq_epi8(_mm_max_epu8(b, c65), b);
        const __m128i v = _mm_sub_epi8(_mm_sub_epi8(b, c48), _mm_and_si128(atLeast65, c7));
        // Each 16-bit lane holds an even digit (low byte) and an odd one:
        // (even << 4) | odd, the odd digit ORed in whole, as the byte rules do.
        const __m128i joined = _mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8));
        const __m128i bytes = _mm_packus_epi16(_mm_and_si128(joined, lowBytes), _mm_setzero_si128());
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
    Step(input[i++], row, done);
  }
  d.digitsDone = done;
  return i;
#else
  return DecodeTable(d, input, length);
#endif
}

}  // namespace eps::hex
