// Hex row coding: the loader's decoder (16 bytes a step where the machine
// has SSE2), the portable table-driven one and the plain reference loop, fed
// the same input in the same blocks, must consume the same bytes and build
// the same rows; likewise the writer's encoder and its reference. Every
// block, row and output lives in a heap block of exactly its size, so a
// read or write one byte past it is seen. Then the encoder's digits of the
// decoded rows, with blanks and line ends spread between them, must decode
// back to the same rows. Input: bytes per row (12 bits; bit 4 of the second
// byte asks for an odd digit count), the block size (1 to 256), the text.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "hex_reference.h"

using eps::hex::RowDecoder;

namespace {

// A heap block of exactly n bytes (one when n is 0, never touched then).
std::unique_ptr<uint8_t[]> Exact(const uint8_t* from, size_t n) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[n == 0 ? 1 : n]);
  if (n > 0 && from != nullptr) std::memcpy(p.get(), from, n);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t bytesPerRow = static_cast<size_t>(data[0] | (data[1] & 0x0F) << 8);  // 0 .. 4095
  const bool odd = (data[1] & 0x10) != 0 && bytesPerRow > 0;
  const size_t block = 1 + data[2];  // 1 .. 256
  const uint8_t* input = data + 3;
  const size_t length = size - 3;

  const int64_t digits = 2 * static_cast<int64_t>(bytesPerRow) - (odd ? 1 : 0);
  std::vector<uint8_t> rows;  // complete rows, as the reference decoded them
  size_t at = 0;
  // Rows are decoded until the input is spent; a row of no digits consumes
  // nothing, so it is decoded once.
  do {
    auto rowRef = Exact(nullptr, bytesPerRow), rowTable = Exact(nullptr, bytesPerRow),
         rowFast = Exact(nullptr, bytesPerRow);
    RowDecoder ref{rowRef.get(), digits, 0}, table{rowTable.get(), digits, 0}, fast{rowFast.get(), digits, 0};
    while (!eps::hex::RowComplete(ref) && at < length) {
      const size_t n = std::min(block, length - at);
      const auto piece = Exact(input + at, n);
      const size_t usedRef = eps::hex::DecodeReference(ref, piece.get(), n);
      const size_t usedTable = eps::hex::DecodeTable(table, piece.get(), n);
      const size_t usedFast = eps::hex::DecodeFast(fast, piece.get(), n);
      fuzz::Expect(usedRef == usedTable && usedRef == usedFast, "decoders consumed different counts",
                   static_cast<long long>(at));
      fuzz::Expect(ref.digitsDone == table.digitsDone && ref.digitsDone == fast.digitsDone,
                   "decoders counted different digits", ref.digitsDone);
      fuzz::Expect(usedRef <= n && usedRef > 0, "decoder consumed outside its input", static_cast<long long>(usedRef));
      at += usedRef;
    }
    // Only the bytes the digits so far have filled are defined.
    const size_t filled = static_cast<size_t>((ref.digitsDone + 1) / 2);
    fuzz::Expect(std::memcmp(rowRef.get(), rowTable.get(), filled) == 0 &&
                     std::memcmp(rowRef.get(), rowFast.get(), filled) == 0,
                 "decoders built different rows", static_cast<long long>(at));
    if (eps::hex::RowComplete(ref) && !odd) rows.insert(rows.end(), rowRef.get(), rowRef.get() + bytesPerRow);
  } while (digits > 0 && at < length);

  if (rows.empty()) return 0;
  const auto source = Exact(rows.data(), rows.size());
  // Every prefix length, so each way a row's tail falls across 16-byte steps
  // is met.
  const size_t count = rows.size() - (input[0] % std::min<size_t>(rows.size(), 17));
  const auto encoded = Exact(nullptr, 2 * count), reference = Exact(nullptr, 2 * count);
  eps::hex::EncodeRow(source.get(), count, reinterpret_cast<char*>(encoded.get()));
  eps::hex::EncodeReference(source.get(), count, reinterpret_cast<char*>(reference.get()));
  fuzz::Expect(std::memcmp(encoded.get(), reference.get(), 2 * count) == 0, "encoders differ",
               static_cast<long long>(count));
  for (size_t i = 0; i < 2 * count; ++i) {
    const uint8_t c = encoded[i];
    fuzz::Expect((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "encoder digit", c);
  }

  std::vector<uint8_t> spread;
  static constexpr uint8_t kBlanks[3] = {'\r', '\n', ' '};
  for (size_t i = 0; i < 2 * count; ++i) {
    spread.push_back(encoded[i]);
    const uint8_t noise = input[i % length];
    if (noise & 0x80) spread.push_back(kBlanks[noise % 3]);
  }
  auto back = Exact(nullptr, count);
  RowDecoder d{back.get(), static_cast<int64_t>(2 * count), 0};
  size_t pos = 0;
  while (!eps::hex::RowComplete(d) && pos < spread.size()) {
    const size_t n = std::min(block, spread.size() - pos);
    const auto piece = Exact(spread.data() + pos, n);
    pos += eps::hex::DecodeFast(d, piece.get(), n);
  }
  fuzz::Expect(eps::hex::RowComplete(d), "round trip lost digits", d.digitsDone);
  fuzz::Expect(count == 0 || std::memcmp(back.get(), source.get(), count) == 0, "round trip changed bytes", 0);
  return 0;
}
