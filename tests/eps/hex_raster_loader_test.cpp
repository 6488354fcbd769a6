// Hex raster loader: rows, flags, palettes and bitmap set-up from real
// files, and every way a strange file or request ends the load.
#include <cstring>

#include "dos_eps_file.h"
#include "eps_test_support.h"
#include "hex_reference.h"
#include "hex_raster_loader.h"

namespace {

using epstest::DataPath;
using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using HexRasterLoader = EpsTest;
using epstest::LoadFile;
using epstest::LoadSettings;
using Bytes = std::vector<uint8_t>;

// Rows are compared as one vector of vectors, so a single check covers their number, their order
// and their bytes.
std::vector<Bytes> RowBytes(const epstest::LoadOutcome& out) {
  std::vector<Bytes> rows;
  for (const auto& r : out.collector.rows) rows.push_back(r.bytes);
  return rows;
}
std::vector<uint32_t> RowFlags(const epstest::LoadOutcome& out) {
  std::vector<uint32_t> flags;
  for (const auto& r : out.collector.rows) flags.push_back(r.flags);
  return flags;
}

// One file and what its load must give. The rows hold packed samples, leftmost pixel in the
// highest bits: ten one-bit pixels take two bytes, and 0x55 0x40 is 0101010101 followed by six
// unused bits.
struct DecodeCase {
  const char* file;
  int32_t bits;
  int32_t colorCount;  // as the bitmap ends up
  std::vector<Bytes> rows;
};

// GoogleTest finds this by its name and shows the file in a failure message instead of a dump of
// the structure.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.file; }

// EpsTest is already a test fixture, so only the parameter interface is added, and the check for
// leftover blocks and handles runs for each file too.
class DecodeTest : public EpsTest, public ::testing::WithParamInterface<DecodeCase> {};

// Every file decodes to the same rows whatever the read buffer's size.
TEST_P(DecodeTest, DeliversRowsInFileOrderForEveryReadBufferSize) {
  const DecodeCase& c = GetParam();
  // With a buffer of 1 the two digits of each byte come from different reads, so the decoder has
  // to carry a half-finished byte from one read to the next. Sizes 3 and 7 move that split about
  // within the rows.
  for (int32_t size : {65536, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE(size);
    LoadSettings settings;
    settings.readBufferSize = size;
    const auto out = LoadFile(DataPath(std::string("eps/") + c.file), settings);
    ASSERT_EQ(out.info, SUCCESS);
    EXPECT_EQ(out.fileInfo.Format, FORMAT_EPS);
    EXPECT_EQ(out.fileInfo.BitsPerPixel, c.bits);
    EXPECT_EQ(out.load, SUCCESS);
    EXPECT_EQ(RowBytes(out), c.rows);
    EXPECT_EQ(out.bitmap.ColorCount, c.colorCount);
    EXPECT_EQ(out.initResult, SUCCESS);
    EXPECT_EQ(out.bitmap.BitsPerPixel, c.bits);
    // Each row comes in a callback of its own, numbered from 0 in the order of the file.
    for (size_t i = 0; i < out.collector.rows.size(); ++i) {
      EXPECT_EQ(out.collector.rows[i].index, static_cast<int32_t>(i));
      EXPECT_EQ(out.collector.rows[i].count, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecodeTest,
    ::testing::Values(DecodeCase{"grey_2x2_rows_00ff_7f80.eps", 8, 256, {{0x00, 0xFF}, {0x7F, 0x80}}},
                      DecodeCase{"grey_2x2_digits_split_over_lines_crlf.eps", 8, 256, {{0x00, 0xFF}, {0x7F, 0x80}}},
                      DecodeCase{"grey_2x2_digits_split_over_lines_lf.eps", 8, 256, {{0x00, 0xFF}, {0x7F, 0x80}}},
                      DecodeCase{"one_bit_10x2.eps", 1, 2, {{0xFF, 0xC0}, {0x55, 0x40}}},
                      DecodeCase{"four_bit_3x2.eps", 4, 16, {{0x0F, 0x70}, {0xFA, 0x50}}},
                      DecodeCase{"rgb24_2x1_colorimage.eps", 24, 0, {{0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF}}},
                      DecodeCase{"cmyk32_2x1_colorimage.eps", 32, 0, {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}}),
    [](const auto& info) {
      std::string n = info.param.file;
      // Cut at the dot, because a GoogleTest name may hold only letters, digits and underscores.
      return n.substr(0, n.find('.'));
    });

// The flags are bits: 3 is set in both rows, 4 marks the first and 8 the last. Two rows therefore
// give 3 + 4 = 7 and 3 + 8 = 11, and a row that is first and last at once gives 15.
TEST_F(HexRasterLoader, RowFlagsMarkFirstAndLastRow) {
  auto two = LoadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"));
  EXPECT_EQ(RowFlags(two), (std::vector<uint32_t>{7, 11}));
  auto one = LoadFile(DataPath("eps/grey_1x1_one_row.eps"));
  EXPECT_EQ(RowFlags(one), (std::vector<uint32_t>{15}));
  EXPECT_EQ(RowBytes(one), (std::vector<Bytes>{{0xAB}}));
}

TEST_F(HexRasterLoader, GreyPalettesRunFromBlackToWhite) {
  struct PaletteCase {
    const char* file;
    std::vector<uint8_t> levels;
  };
  std::vector<uint8_t> grey8(256), grey4;
  for (int i = 0; i < 256; ++i) grey8[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // Steps of 17 spread 16 levels over the whole byte: 0 gives 0, 1 gives 17 and 15 gives 255.
  for (int i = 0; i < 16; ++i) grey4.push_back(static_cast<uint8_t>(17 * i));
  const PaletteCase cases[] = {{"eps/one_bit_10x2.eps", {0, 255}},
                               {"eps/four_bit_3x2.eps", grey4},
                               {"eps/grey_2x2_rows_00ff_7f80.eps", grey8}};
  for (const PaletteCase& c : cases) {
    SCOPED_TRACE(c.file);
    const auto out = LoadFile(DataPath(c.file));
    ASSERT_EQ(out.load, SUCCESS);
    ASSERT_EQ(out.bitmap.ColorCount, static_cast<int32_t>(c.levels.size()));
    // All 256 entries are looked at, not just the ColorCount in use: those past the count must be
    // zero. After one_bit_10x2.eps entry 1 is white and entries 2 to 255 are zero.
    for (size_t i = 0; i < 256; ++i) {
      const uint8_t level = i < c.levels.size() ? c.levels[i] : 0;
      const uint8_t expected[4] = {level, level, level, 0};
      EXPECT_EQ(std::memcmp(out.bitmap.Palette + 4 * i, expected, 4), 0) << "entry " << i;
    }
  }
}

TEST_F(HexRasterLoader, OrderKeepsZeroAndOneOnly) {
  // Each pair is the order the host asks for and the one the bitmap ends up with. A value out of
  // range is no error: the load succeeds and the order becomes 0.
  for (auto [in, expected] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{5, 0}, std::pair{-1, 0}}) {
    LoadSettings settings;
    settings.order = in;
    const auto out = LoadFile(DataPath("eps/rgb24_2x1_colorimage.eps"), settings);
    EXPECT_EQ(out.load, SUCCESS);
    EXPECT_EQ(out.bitmap.Order, expected) << in;
  }
}

// A raster whose matrix turns its rows (bottom row first), so the view the
// bitmap gets is not the zero it starts with.
TEST_F(HexRasterLoader, SkippedSetUpStillGetsPaletteAndRowOrder) {
  LoadSettings settings;
  settings.bitmapFlags = KV_BITMAP_FLAG_SKIP_INIT;
  // Out of range on purpose: the order must be put right even when the bitmap's set-up is skipped.
  settings.order = 7;
  const std::string path = epstest::TempPath("bottom_up.eps");
  epstest::WriteFile(path, "%!PS-Adobe-3.0 EPSF-3.0\r\n/width 2 def\r\n/height 2 def\r\n"
                           "/m [width 0 0 height 0 height neg] def\r\nwidth height 8 m image\r\n00FF\r\n7F80\r\n");
  const auto out = LoadFile(path, settings);
  // Asserted first, because the comparison of the two views below would prove nothing if the file
  // were recognised as the view a zeroed bitmap already has.
  ASSERT_EQ(out.fileInfo.ViewPerspective, KV_VIEW_BOTTOM_LEFT);
  EXPECT_EQ(out.load, SUCCESS);  // the collector needs no pixels
  EXPECT_EQ(out.initResult, 0) << "KernelInitBitmap was called";
  EXPECT_FALSE(out.hadPixels);
  EXPECT_EQ(out.bitmap.ColorCount, 256);
  // An entry takes four bytes, so grey 200 starts at byte 800.
  EXPECT_EQ(out.bitmap.Palette[4 * 200], 200);
  EXPECT_EQ(out.bitmap.ViewPerspective, out.fileInfo.ViewPerspective);
  EXPECT_EQ(out.bitmap.Order, 0);
  EXPECT_EQ(out.collector.rows.size(), 2u);
}

// A host count above the palette block is never taken at its word.
TEST_F(HexRasterLoader, HostColorCountAboveBlockIsClamped) {
  // A 24-bit raster has no palette to set a count from, so with the set-up skipped the host's
  // 100000 is still there to be cut down to the 256 entries the block holds.
  LoadSettings settings;
  settings.bitmapFlags = KV_BITMAP_FLAG_SKIP_INIT;
  settings.colorCount = 100000;
  const auto out = LoadFile(DataPath("eps/rgb24_2x1_colorimage.eps"), settings);
  EXPECT_EQ(out.load, SUCCESS);
  EXPECT_EQ(out.bitmap.ColorCount, 256);
  // The 256 entries of four bytes, 1024 in all, must come back cleared along with the clamped
  // count.
  for (int i = 0; i < 256 * 4; ++i) ASSERT_EQ(out.bitmap.Palette[i], 0) << i;
}

// The callback's own answer comes back from fltLoad unchanged, and the second of the two rows is
// never offered.
TEST_F(HexRasterLoader, RowCallbackAnswerEndsTheLoad) {
  LoadSettings settings;
  settings.failAtRow = 0;
  settings.failAnswer = -100;
  const auto out = LoadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"), settings);
  EXPECT_EQ(out.load, -100);
  EXPECT_EQ(out.collector.rows.size(), 1u);
}

// Recognition reports 16 bits as a valid image and only the load refuses it. That has to happen
// before the bitmap is set up or given a palette, so the host's descriptor stays as it was.
TEST_F(HexRasterLoader, UndecodedDepthLeavesBitmapUntouched) {
  const auto out = LoadFile(DataPath("eps/bits16_2x1.eps"));
  EXPECT_EQ(out.info, SUCCESS);
  EXPECT_EQ(out.fileInfo.BitsPerPixel, 16);
  EXPECT_EQ(out.load, ERROR_INVALID_FORMAT);
  EXPECT_EQ(out.initResult, 0);
  EXPECT_EQ(out.bitmap.ColorCount, 0);
  EXPECT_TRUE(out.collector.rows.empty());
}

// Rows without samples need no bytes, so each counts as one pixel against
// the kernel's limit: two thousand million of them are not delivered one by
// one from a file of a few bytes, a few of them are.
TEST_F(HexRasterLoader, RowsWithoutSamplesCountAgainstThePixelLimit) {
  const auto tall = LoadFile(DataPath("eps/zero_width_2e9_rows.eps"));
  EXPECT_EQ(tall.info, SUCCESS);
  EXPECT_EQ(tall.fileInfo.Width, 0);
  EXPECT_EQ(tall.fileInfo.Height, 2000000000);
  EXPECT_EQ(tall.load, ERROR_IMAGE_TOO_LARGE);
  // Refused before the set-up, as the rows are counted from the recognised height alone.
  EXPECT_EQ(tall.initResult, 0);
  EXPECT_TRUE(tall.collector.rows.empty());
  const auto few = LoadFile(DataPath("eps/zero_width_3_rows.eps"));
  EXPECT_EQ(few.info, SUCCESS);
  EXPECT_EQ(few.load, SUCCESS);
  EXPECT_EQ(few.collector.rows.size(), 3u);
}

// A file that ends inside a row ends the load; rows before it stay
// delivered, and bytes of an earlier read are never decoded twice.
TEST_F(HexRasterLoader, FileEndingInsideARowEndsWithReadError) {
  // When the last read fills only part of the buffer, digits of the read before still lie behind
  // it. A loader that went by the buffer's size instead of the number of bytes read would take
  // them for the rest of the second row.
  for (int32_t size : {65536, 1, 2, 3, 5, 8}) {
    SCOPED_TRACE(size);
    LoadSettings settings;
    settings.readBufferSize = size;
    const auto out = LoadFile(DataPath("eps/grey_2x2_last_row_cut_short.eps"), settings);
    EXPECT_EQ(out.load, ERROR_FILE_READ);
    EXPECT_EQ(RowBytes(out), (std::vector<Bytes>{{0x00, 0xFF}}));
  }
}

TEST_F(HexRasterLoader, SizesThatDoNotFitEndBeforeAnythingIsSetUp) {
  for (const char* file : {"eps/huge_width_2p30.eps", "eps/over_pixel_limit_20000x20000.eps"}) {
    SCOPED_TRACE(file);
    const int64_t allocationsBefore = KernelDebugAllocationCount();
    const auto out = LoadFile(DataPath(file));
    EXPECT_EQ(out.info, SUCCESS);
    EXPECT_EQ(out.load, ERROR_IMAGE_TOO_LARGE);
    EXPECT_EQ(out.initResult, 0);
    EXPECT_EQ(out.bitmap.ColorCount, 0);
    EXPECT_TRUE(out.collector.rows.empty());
    // Recognition runs twice; the loader itself allocates nothing.
    const int64_t allocations = KernelDebugAllocationCount() - allocationsBefore;
    KvFileInfo info{};
    const int64_t recognitionBefore = KernelDebugAllocationCount();
    epstest::Recognise(DataPath(file), &info);
    // LoadFile recognises the file once and fltLoad does so again, which makes exactly two
    // recognitions. A read or row buffer allocated before the size check would push the count
    // above that.
    EXPECT_EQ(allocations, 2 * (KernelDebugAllocationCount() - recognitionBefore));
  }
}

TEST_F(HexRasterLoader, ReadBufferSizeMustBePositive) {
  // INT32_MIN has no positive counterpart, so it also catches a check that negates the size or
  // takes its absolute value.
  for (int32_t size : {0, -1, INT32_MIN}) {
    LoadSettings settings;
    settings.readBufferSize = size;
    const auto out = LoadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"), settings);
    EXPECT_EQ(out.load, ERROR_INVALID_PARAMETER) << size;
    EXPECT_EQ(out.initResult, 0);
    EXPECT_TRUE(out.collector.rows.empty());
  }
}

// The file no longer holds a raster when it is loaded: nothing is decoded.
TEST_F(HexRasterLoader, FileThatIsNoLongerARasterIsRefused) {
  // Filled in by hand, because recognition would not describe any of the files below as an 8-bit
  // raster of 2 by 2. The load has to go by what it finds in the file, not by these fields.
  KvFileInfo info{};
  info.Format = FORMAT_EPS;
  info.Width = 2;
  info.Height = 2;
  info.BitsPerPixel = 8;
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof bitmap;
  epstest::RowCollector collector;
  // A DOS EPS header whose sections hold nothing any companion accepts.
  const std::string dos = epstest::TempPath("dos.eps");
  epstest::WriteFile(dos, kvtest::DosEps(30, 4, 0, 0, 0, 0, "junk", 0));
  for (const std::string& file :
       {DataPath("eps/prolog_without_image_operator.eps"), DataPath("eps/bits16_2x1.eps"), dos}) {
    const std::u16string name = epstest::Wide(file);
    KvLoadRequest request{};
    request.FileName = name.c_str();
    request.Bitmap = &bitmap;
    request.RowCallback = &epstest::CollectRow;
    request.RowCallbackData = reinterpret_cast<uint64_t>(&collector);
    request.ReadBufferSize = 4096;
    request.FileInfo = &info;
    EXPECT_EQ(fltLoad(&request), ERROR_INVALID_FORMAT) << file;
    EXPECT_EQ(bitmap.InitResult, 0);
    // All rounds share this info, so the format is set again in case the refused load changed it;
    // the next file must reach the same route.
    info.Format = FORMAT_EPS;
  }
  EXPECT_TRUE(collector.rows.empty());
}

// Starts from one request with its pointers filled in and spoils a single field in each copy, so
// that an answer can only come from that field. A name that is there but cannot be opened gets a
// code of its own, ERROR_FILE_OPEN.
TEST_F(HexRasterLoader, LoaderChecksItsRequest) {
  KvFileInfo info{};
  info.Format = FORMAT_EPS;
  KvBitmapDesc bitmap{};
  const std::u16string name = epstest::Wide(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"));
  const std::u16string missing = epstest::Wide(epstest::TempPath("missing.eps"));
  KvLoadRequest base{};
  base.FileName = name.c_str();
  base.Bitmap = &bitmap;
  base.RowCallback = &epstest::CollectRow;
  base.ReadBufferSize = 16;
  base.FileInfo = &info;
  EXPECT_EQ(fltLoad(nullptr), ERROR_INVALID_PARAMETER);
  KvLoadRequest r = base;
  r.FileInfo = nullptr;
  EXPECT_EQ(fltLoad(&r), ERROR_INVALID_PARAMETER);
  r = base;
  r.Bitmap = nullptr;
  EXPECT_EQ(fltLoad(&r), ERROR_INVALID_PARAMETER);
  r = base;
  r.RowCallback = nullptr;
  EXPECT_EQ(fltLoad(&r), ERROR_INVALID_PARAMETER);
  r = base;
  r.FileName = nullptr;
  EXPECT_EQ(fltLoad(&r), ERROR_INVALID_PARAMETER);
  r = base;
  r.FileName = missing.c_str();
  EXPECT_EQ(fltLoad(&r), ERROR_FILE_OPEN);
  // One bitmap served all the requests, so this covers every refusal above.
  EXPECT_EQ(bitmap.InitResult, 0);
}

// LoadModes 2 and 3 go to the distiller route with the request as it is.
KV_RESULT NoLoad(const KV_WCHAR*, uint64_t, KvLoadOptions*, KvFileInfo*) { return ERROR_INVALID_FORMAT; }

// The distiller's answer, not the raster loader's: the read buffer of 0 the
// loader refuses is none of its business in these modes.
TEST_F(HexRasterLoader, DistillerModesAreHandedOn) {
  KvFileInfo info{};
  info.Format = FORMAT_EPS;
  KvBitmapDesc bitmap{};
  const std::u16string missing = epstest::Wide(epstest::TempPath("missing.eps"));
  for (int32_t mode : {2, 3}) {
    KvLoadRequest request{};
    request.FileName = missing.c_str();
    request.Bitmap = &bitmap;
    request.RowCallback = &epstest::CollectRow;
    request.ReadBufferSize = 0;
    request.FileInfo = &info;
    request.LoadMode = mode;
    request.LoadFunction = &NoLoad;
    // Copied before fltLoad can change the request, so that the direct call to the distiller route
    // starts from the same fields.
    KvLoadRequest copy = request;
    const KV_RESULT r = fltLoad(&request);
    EXPECT_EQ(r, eps::RenderThroughDistiller(&copy)) << mode;
    EXPECT_NE(r, ERROR_INVALID_PARAMETER) << mode;
  }
}

// EncodeRow writes two characters for each byte and no terminating zero: five bytes fill the ten
// characters exactly, so the string is built with its length. The codec tests need no kernel
// fixture.
TEST(HexCodec, EncodesUpperCaseHighHalfFirst) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xF0, 0x9A, 0xAB};
  char out[10];
  eps::hex::EncodeRow(bytes, 5, out);
  EXPECT_EQ(std::string(out, 10), "000FF09AAB");
}

TEST(HexCodec, DigitsAreNotValidated) {
  // Lower case and other bytes go through the same arithmetic; a tab is a digit.
  const std::string text = "ab\t0 G";
  uint8_t row[2] = {};
  // The row wants four digits and has none yet. Decoding stops at the fourth, so 4 of the 6 bytes
  // are used and the blank and the G are left unread.
  eps::hex::RowDecoder d{row, 4, 0};
  EXPECT_EQ(eps::hex::DecodeReference(d, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 4u);
  // The arithmetic gives 42 for 'a' and 43 for 'b', not 10 and 11, but the surplus bits do no
  // harm: 0x2A0 | 0x2B is 0x2AB, and the byte keeps 0xAB.
  EXPECT_EQ(row[0], static_cast<uint8_t>((42 << 4) | 43));
  // The tab is 9 - 48, which is 217 as a byte; shifted by four that is 0xD90, and 0x90 remains.
  // The '0' after it adds nothing.
  EXPECT_EQ(row[1], static_cast<uint8_t>(((9 - 48 + 256) << 4) & 0xFF));
  EXPECT_EQ(d.digitsDone, 4);
}

// The table-driven decoder against the plain loop, on random text fed in
// random pieces.
TEST(HexCodec, FastDecoderMatchesReference) {
  // A fixed seed makes every run go through the same inputs, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so they are dropped.
    return seed >> 8;
  };
  const char alphabet[] = "0123456789ABCDEFabcdef \r\n\t%gZ\x80\xff";
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> input(next() % 200);
    // One byte in four may have any value, and the rest come from the alphabet, whose terminating
    // zero is left out by the - 1.
    for (auto& b : input) b = static_cast<uint8_t>(next() % 4 == 0 ? next() : alphabet[next() % (sizeof alphabet - 1)]);
    const int64_t digits = static_cast<int64_t>(next() % 120);
    // The extra byte takes the last digit of an odd count: 3 digits need 2 bytes. Both rows start
    // as 0xCC, so a decoder that touches a byte the other leaves alone shows up in the comparison.
    std::vector<uint8_t> rowA(static_cast<size_t>(digits / 2 + 1), 0xCC), rowB = rowA;
    eps::hex::RowDecoder a{rowA.data(), digits, 0}, b{rowB.data(), digits, 0};
    size_t at = 0;
    while (at < input.size() && !eps::hex::RowComplete(a)) {
      // Pieces of 1 to 9 bytes, cut to what is left, make the decoders stop and resume in the
      // middle of a byte.
      const size_t piece = std::min<size_t>(1 + next() % 9, input.size() - at);
      const size_t usedA = eps::hex::DecodeReference(a, input.data() + at, piece);
      const size_t usedB = eps::hex::DecodeFast(b, input.data() + at, piece);
      ASSERT_EQ(usedA, usedB);
      // Moves on by the bytes used, not by the piece, since a row that fills up leaves the rest of
      // its piece unread.
      at += usedA;
    }
    ASSERT_EQ(a.digitsDone, b.digitsDone);
    ASSERT_EQ(rowA, rowB);
  }
}

}  // namespace
