// Hexadecimal sample rows: encoding for the writer, decoding for the loader.
// Pure byte work, shared with tests, fuzzers and benchmarks.
#ifndef EPS_HEX_CODEC_H
#define EPS_HEX_CODEC_H

#include <cstddef>
#include <cstdint>

namespace eps::hex {

// Writes 2 * count upper-case digits for bytes, high half first. No terminator,
// and nothing written past the 2 * count digits. 16 bytes a step where the
// build has SSE2 (the plain loops it must equal are in the reference
// library, tests/reference, never in the plug-in).
void EncodeRow(const uint8_t* bytes, size_t count, char* out) noexcept;

// CR, LF and blank are the only bytes between digits that are skipped; every
// other byte counts as a digit.
constexpr bool IsSkipped(uint8_t b) noexcept { return b <= 32 && ((0x100002400ull >> b) & 1u) != 0; }

// A digit's value in 8-bit arithmetic: 'A'.. and above minus 55, else minus
// 48. Not validated: any byte gives some value, as the loader always did.
constexpr uint8_t DigitValue(uint8_t b) noexcept { return static_cast<uint8_t>(b >= 65 ? b - 55 : b - 48); }

// One row being decoded. digitsDone carries over between calls, so a row may
// be fed from several blocks of input.
struct RowDecoder {
  uint8_t* row;         // at least (digitsNeeded + 1) / 2 bytes
  int64_t digitsNeeded; // twice the bytes per row
  int64_t digitsDone;
};

inline bool RowComplete(const RowDecoder& d) noexcept { return d.digitsDone >= d.digitsNeeded; }

// Consumes input until the row has its digits or the input is spent and
// answers the number of bytes consumed: digit pairs through a table, 16 bytes
// at a time where the build has SSE2 (hex_decode.h). The reference library
// holds the plain loop and the portable loop it must equal.
size_t DecodeFast(RowDecoder& decoder, const uint8_t* input, size_t length) noexcept;

}  // namespace eps::hex

#endif
