// The table-driven and vector hex decoders against the plain byte loop, and
// the vector encoder against the plain encoder, on arbitrary input: every
// byte value, line breaks anywhere, rows of any length, and the input cut
// into blocks at arbitrary places (a row may continue in the next block,
// after an odd digit too). Then the loader itself on wide rows, re-spaced
// with CR, LF and blanks, for read buffers of 1 byte upwards.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "eps_test_support.h"
#include "hex_reference.h"

namespace {

using eps::hex::RowDecoder;
using DecodeFn = size_t (*)(RowDecoder&, const uint8_t*, size_t) noexcept;

// Input biased towards what matters: digits, the three skipped bytes, bytes
// that look skipped but are not (tab, VT, FF, NUL), and any byte at all.
std::vector<uint8_t> MakeInput(std::mt19937_64& rng, size_t n) {
  static const char kCommon[] = "0123456789ABCDEFabcdef";
  static const uint8_t kWhite[] = {'\r', '\n', ' '};
  static const uint8_t kNearWhite[] = {'\t', 0x0B, 0x0C, 0x00, 0x1F, 0x21, 0x80, 0xFF, '@', 'G', 'Z', '/'};
  std::vector<uint8_t> v(n);
  // Long clean runs sometimes, so the vector step is exercised, and dense
  // white space other times, so the fallbacks are.
  const unsigned whiteShare = static_cast<unsigned>(rng() % 4) * 10;  // 0, 10, 20, 30 %
  for (auto& b : v) {
    const unsigned r = static_cast<unsigned>(rng() % 100);
    if (r < whiteShare) b = kWhite[rng() % 3];
    else if (r < whiteShare + 5) b = kNearWhite[rng() % sizeof kNearWhite];
    else if (r < whiteShare + 8) b = static_cast<uint8_t>(rng());
    else b = static_cast<uint8_t>(kCommon[rng() % (sizeof kCommon - 1)]);
  }
  return v;
}

struct Trace {
  std::vector<uint8_t> rows;    // every row as decoded, one after another
  std::vector<size_t> consumed; // answer of every call
};

// Decodes rows of `digits` digits from input fed in the given block sizes,
// the way the loader does: the read index carries over, a row may span blocks.
Trace DecodeRows(DecodeFn decode, const std::vector<uint8_t>& input, const std::vector<size_t>& blocks, int64_t digits) {
  Trace t;
  std::vector<uint8_t> row(static_cast<size_t>(digits / 2 + 1) + 16, 0xA5);
  size_t pos = 0;
  size_t blockIndex = 0;
  size_t blockEnd = std::min(input.size(), blocks[0]);
  for (;;) {
    RowDecoder d{row.data(), digits, 0};
    std::fill(row.begin(), row.end(), 0xA5);
    while (!eps::hex::RowComplete(d)) {
      if (pos == blockEnd) {
        if (blockEnd == input.size()) return t;  // input spent inside a row
        blockIndex = (blockIndex + 1) % blocks.size();
        blockEnd = std::min(input.size(), blockEnd + blocks[blockIndex]);
      }
      const size_t used = decode(d, input.data() + pos, blockEnd - pos);
      t.consumed.push_back(used);
      pos += used;
    }
    t.rows.insert(t.rows.end(), row.begin(), row.end());  // the slack too: nothing written past the row
    if (digits == 0) return t;  // a row without digits consumes nothing
  }
}

TEST(HexPaths, DecodersEqualTheByteLoopOnArbitraryInput) {
  std::mt19937_64 rng(20261222);
  for (int round = 0; round < 3000; ++round) {
    const std::vector<uint8_t> input = MakeInput(rng, static_cast<size_t>(rng() % 3000));
    // Rows of 0 to 300 digits, odd counts too (the decoder takes any).
    const int64_t digits = static_cast<int64_t>(rng() % 301);
    std::vector<size_t> blocks;
    const size_t kinds = 1 + rng() % 4;
    for (size_t k = 0; k < kinds; ++k) blocks.push_back(1 + rng() % (k == 0 ? 4096 : 40));
    const Trace ref = DecodeRows(&eps::hex::DecodeReference, input, blocks, digits);
    const Trace fast = DecodeRows(&eps::hex::DecodeTable, input, blocks, digits);
    const Trace simd = DecodeRows(&eps::hex::DecodeFast, input, blocks, digits);
    ASSERT_EQ(ref.consumed, fast.consumed) << "round " << round;
    ASSERT_EQ(ref.rows, fast.rows) << "round " << round;
    ASSERT_EQ(ref.consumed, simd.consumed) << "round " << round;
    ASSERT_EQ(ref.rows, simd.rows) << "round " << round;
  }
}

// Every byte value at every position of a 16-byte vector step, next to
// digits on both sides, and a row whose decoding starts mid-block after an
// odd digit.
TEST(HexPaths, EveryByteValueInEveryLane) {
  for (int lane = 0; lane < 32; ++lane) {
    for (int value = 0; value < 256; ++value) {
      std::vector<uint8_t> input(80, 'C');
      input[static_cast<size_t>(lane)] = static_cast<uint8_t>(value);
      for (const int64_t start : {int64_t{0}, int64_t{1}}) {
        std::vector<uint8_t> a(48, 0), b(48, 0), c(48, 0);
        if (start == 1) a[0] = b[0] = c[0] = 0x50;
        RowDecoder da{a.data(), 64, start}, db{b.data(), 64, start}, dc{c.data(), 64, start};
        const size_t ua = eps::hex::DecodeReference(da, input.data(), input.size());
        ASSERT_EQ(ua, eps::hex::DecodeTable(db, input.data(), input.size())) << lane << " " << value;
        ASSERT_EQ(ua, eps::hex::DecodeFast(dc, input.data(), input.size())) << lane << " " << value;
        ASSERT_EQ(da.digitsDone, dc.digitsDone);
        ASSERT_EQ(a, b) << lane << " " << value;
        ASSERT_EQ(a, c) << lane << " " << value;
      }
    }
  }
}

TEST(HexPaths, VectorEncoderEqualsThePlainEncoder) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{60}, size_t{61}, size_t{256}}) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      std::vector<uint8_t> bytes(count + offset);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = count == 256 ? all[i % 256] : static_cast<uint8_t>(rng());
      std::vector<char> plain(2 * count + 8, '#'), vector(2 * count + 8, '#');
      eps::hex::EncodeReference(bytes.data() + offset, count, plain.data());
      eps::hex::EncodeRow(bytes.data() + offset, count, vector.data());
      // Equal, and nothing written past the 2 * count digits.
      EXPECT_EQ(plain, vector) << count << " at " << offset;
      EXPECT_EQ(std::string(vector.end() - 8, vector.end()), "########");
    }
  }
  for (int round = 0; round < 500; ++round) {
    const size_t count = static_cast<size_t>(rng() % 500);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::vector<char> plain(2 * count + 1, 0), vector(2 * count + 1, 0);
    eps::hex::EncodeReference(bytes.data(), count, plain.data());
    eps::hex::EncodeRow(bytes.data(), count, vector.data());
    ASSERT_EQ(plain, vector) << count;
  }
}

using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using HexPathsInTheFilter = EpsTest;

// A saved random image, its hex text re-spaced (every CR, LF and blank
// between the digits moved, runs of them anywhere, rows no longer starting
// on a line of their own), loads back to the same rows whatever the read
// buffer's size: the refill of the buffer may fall anywhere in a vector step.
TEST_F(HexPathsInTheFilter, LoaderDecodesWideRowsAlikeForEveryReadBufferSize) {
  std::mt19937_64 rng(42);
  epstest::SaveImage image;
  image.width = 203;
  image.height = 5;
  image.pixels.resize(static_cast<size_t>(image.width * image.height));
  for (auto& p : image.pixels) p = static_cast<uint8_t>(rng());
  const std::string saved = epstest::TempPath("wide.eps");
  ASSERT_EQ(epstest::SaveImageFile(image, saved), SUCCESS);
  const std::string text = epstest::ReadFile(saved);
  const size_t start = text.find("dopic\r\n", text.find("} def")) + 7;
  const size_t end = text.find("%%Trailer");
  ASSERT_NE(end, std::string::npos);
  std::string digits;
  for (size_t i = start; i < end; ++i)
    if (text[i] != '\r' && text[i] != '\n') digits += text[i];
  ASSERT_EQ(digits.size(), image.pixels.size() * 2);

  std::string spaced = text.substr(0, start);
  static const char* kGaps[] = {"\r\n", "\n", " ", "  \r\n ", "\r", "\n\n\n"};
  for (char c : digits) {
    spaced += c;
    if (rng() % 23 == 0) spaced += kGaps[rng() % 6];
  }
  spaced += "\r\n" + text.substr(end);
  const std::string respaced = epstest::TempPath("respaced.eps");
  epstest::WriteFile(respaced, spaced);

  std::vector<int32_t> sizes;
  for (int32_t s = 1; s <= 40; ++s) sizes.push_back(s);
  for (int32_t s : {63, 64, 65, 127, 500, 4096, 65536}) sizes.push_back(s);
  for (const std::string& path : {saved, respaced}) {
    for (int32_t size : sizes) {
      SCOPED_TRACE(path + " buffer " + std::to_string(size));
      epstest::LoadSettings settings;
      settings.readBufferSize = size;
      const auto out = epstest::LoadFile(path, settings);
      ASSERT_EQ(out.load, SUCCESS);
      ASSERT_EQ(out.collector.rows.size(), static_cast<size_t>(image.height));
      for (int32_t r = 0; r < image.height; ++r) {
        const auto* first = image.pixels.data() + r * image.width;
        ASSERT_EQ(out.collector.rows[static_cast<size_t>(r)].bytes, std::vector<uint8_t>(first, first + image.width));
      }
    }
  }
}

// The writer's bytes for random rows of every width around the vector step
// (16 bytes) and the line (60 bytes), built here from the plain encoder.
TEST_F(HexPathsInTheFilter, WriterBytesEqualThePlainEncodersForEveryWidth) {
  std::mt19937_64 rng(5);
  const std::string path = epstest::TempPath("rows.eps");
  for (int32_t width : {1, 15, 16, 17, 31, 32, 33, 44, 59, 60, 61, 75, 76, 119, 120, 121, 250}) {
    epstest::SaveImage image;
    image.width = width;
    image.height = 3;
    image.pixels.resize(static_cast<size_t>(width * 3));
    for (auto& p : image.pixels) p = static_cast<uint8_t>(rng());
    ASSERT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
    std::string expected = epstest::RasterEpsHeader(width, 3, width * 3 / 4, 3 * 3 / 4);
    for (int32_t r = 0; r < 3; ++r) {
      for (int32_t at = 0;; at += 60) {
        const int32_t n = std::min(60, width - at);
        char digits[120];
        eps::hex::EncodeReference(image.pixels.data() + r * width + at, static_cast<size_t>(n), digits);
        expected.append(digits, static_cast<size_t>(2 * n)).append("\r\n");
        if (n < 60) break;
      }
    }
    EXPECT_EQ(epstest::ReadFile(path), expected + "%%Trailer\r\nshowpage\r\n") << width;
  }
}

}  // namespace
