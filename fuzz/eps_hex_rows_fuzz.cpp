// Hex row decoding: the table-driven decoder against the plain reference
// loop, fed the same input in the same blocks (sizes from the input), must
// consume the same bytes and build the same rows. Then the encoder's digits
// of the decoded rows, with the input's blanks and line ends between them,
// must decode back to the same rows.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "hex_codec.h"

using eps::hex::RowDecoder;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t bytesPerRow = static_cast<size_t>(data[0] | (data[1] & 0x0F) << 8);  // 0 .. 4095
  const size_t block = 1 + data[2];                                                  // 1 .. 256
  const uint8_t* input = data + 3;
  const size_t length = size - 3;

  const int64_t digits = 2 * static_cast<int64_t>(bytesPerRow);
  std::vector<uint8_t> rowA(bytesPerRow + 1, 0xEE), rowB(bytesPerRow + 1, 0xEE);
  std::vector<uint8_t> rowsA, rowsB;
  size_t at = 0;
  // Rows are decoded until the input is spent; a row of 0 bytes consumes
  // nothing, so it is decoded once.
  do {
    RowDecoder a{rowA.data(), digits, 0};
    RowDecoder b{rowB.data(), digits, 0};
    size_t atA = at, atB = at;
    while (!eps::hex::RowComplete(a) && atA < length) {
      const size_t n = std::min(block, length - atA);
      const size_t usedA = eps::hex::DecodeReference(a, input + atA, n);
      const size_t usedB = eps::hex::DecodeFast(b, input + atB, n);
      fuzz::Expect(usedA == usedB, "decoders consumed different counts", static_cast<long long>(atA));
      fuzz::Expect(a.digitsDone == b.digitsDone, "decoders counted different digits", a.digitsDone);
      fuzz::Expect(usedA <= n, "decoder consumed past its input", static_cast<long long>(usedA));
      atA += usedA;
      atB += usedB;
      if (usedA == 0) break;
    }
    fuzz::Expect(std::memcmp(rowA.data(), rowB.data(), bytesPerRow) == 0, "decoders built different rows",
                 static_cast<long long>(at));
    fuzz::Expect(rowA[bytesPerRow] == 0xEE && rowB[bytesPerRow] == 0xEE, "row overrun", 0);
    if (eps::hex::RowComplete(a)) {
      rowsA.insert(rowsA.end(), rowA.begin(), rowA.begin() + static_cast<long>(bytesPerRow));
    }
    at = atA;
  } while (bytesPerRow > 0 && at < length);

  // Round trip through the encoder, with the input's skipped bytes spread
  // between the digits.
  if (rowsA.empty()) return 0;
  std::vector<char> encoded(2 * rowsA.size());
  eps::hex::EncodeRow(rowsA.data(), rowsA.size(), encoded.data());
  for (char c : encoded) {
    fuzz::Expect((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "encoder digit", c);
  }
  std::vector<uint8_t> spread;
  static constexpr uint8_t kBlanks[3] = {'\r', '\n', ' '};
  for (size_t i = 0; i < encoded.size(); ++i) {
    spread.push_back(static_cast<uint8_t>(encoded[i]));
    const uint8_t noise = input[i % length];
    if (noise & 0x80) spread.push_back(kBlanks[noise % 3]);
  }
  std::vector<uint8_t> back(rowsA.size() + 1, 0xEE);
  RowDecoder d{back.data(), static_cast<int64_t>(2 * rowsA.size()), 0};
  size_t pos = 0;
  while (!eps::hex::RowComplete(d) && pos < spread.size()) {
    pos += eps::hex::DecodeFast(d, spread.data() + pos, std::min(block, spread.size() - pos));
  }
  fuzz::Expect(eps::hex::RowComplete(d), "round trip lost digits", d.digitsDone);
  fuzz::Expect(std::memcmp(back.data(), rowsA.data(), rowsA.size()) == 0, "round trip changed bytes", 0);
  return 0;
}
