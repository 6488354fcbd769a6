// Hex row coding.
#include "hex_codec.h"

#include "hex_decode.h"
#include "internal/kvsimd_.h"

namespace eps::hex {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

inline void EncodeBytes(const uint8_t* bytes, size_t count, char* out) noexcept {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

}  // namespace

void EncodeRow(const uint8_t* bytes, size_t count, char* out) noexcept {
  size_t i = 0;
#if KV_SSE2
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
  EncodeBytes(bytes + i, count - i, out + 2 * i);
}

size_t DecodeFast(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
  return DecodeDigits<KV_SSE2 != 0>(d, input, length);
}

}  // namespace eps::hex
