// EPS writer: the exact text of the file, the host calls around it, and the
// ways a save ends early.
#include <cstring>
#include <filesystem>

#include "eps_test_support.h"
#include "eps_writer.h"

namespace {

using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using EpsWriter = EpsTest;
using epstest::ReadFile;
using epstest::SaveImage;
using epstest::TempPath;

// Follows the last row of a complete save. A save cut short by a failing row does not have it.
const std::string kTrailer = "%%Trailer\r\nshowpage\r\n";

// Byte i is i * 7 + 3 modulo 256: 03, 0A, 11 and so on, wrapping from FF at index 36 to 06 at 37.
// Neighbours differ, so swapped or shifted bytes show up in the text.
SaveImage Image(int32_t w, int32_t h, int32_t view = 0) {
  SaveImage image;
  image.width = w;
  image.height = h;
  image.viewPerspective = view;
  image.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 + 3);
  return image;
}

// Upper-case digits, high half first, so 0xAB becomes AB. A count of 0 gives a bare line end,
// which the layout test relies on. The range must lie within bytes.
std::string HexLine(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = from; i < from + count; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s + "\r\n";
}

TEST_F(EpsWriter, OneByOneImageIsWrittenExactly) {
  SaveImage image = Image(1, 1);
  image.pixels = {0xAB};
  const std::string path = TempPath("one.eps");
  const std::u16string name = epstest::Wide(path);
  KvSaveRequest request = epstest::MakeSaveRequest(image, name);
  EXPECT_EQ(fltSave(&request), SUCCESS);
  // Spelled out in full and not built with RasterEpsHeader, so a mistake in that helper cannot
  // hide one in the writer. One pixel is 0.75 point, cut to 0, hence the empty bounding box.
  EXPECT_EQ(ReadFile(path),
            "%!PS-Adobe-3.0 EPSF-3.0\r\n%%TemplateBox:0 0 1 1\r\n%%BoundingBox: 0 0 0 0\r\n%%PageOrigin:0 0\r\n"
            "/width 1 def\r\n/height 1 def\r\n/pixwidth 0 def\r\n/pixheight 0 def\r\n/picstr width string def\r\n"
            "/dopic {\r\ngsave\r\nwidth height 8\r\n[width 0 0 height neg 0 height]\r\n"
            "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n} def\r\npixwidth pixheight scale\r\n"
            "dopic\r\nAB\r\n%%Trailer\r\nshowpage\r\n");
  // The request starts with 0x10 and fltSave adds 0x800 before it calls SaveSetup. The caller's
  // own request shows the change afterwards.
  EXPECT_EQ(image.flagsSeenBySetup, 0x810u);
  EXPECT_EQ(request.SaveFlags, 0x810u);
  EXPECT_EQ(image.setups, 1);
  EXPECT_EQ(image.cleanups, 1);
}

struct LayoutCase {
  const char* name;
  int32_t width, height, view;
  std::vector<int32_t> order;  // rows asked for, in turn
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Deriving from EpsTest gives each case its own leak check and its own temporary directory.
class WriterLayoutTest : public EpsTest, public ::testing::WithParamInterface<LayoutCase> {};

// Rows of 60 bytes fill a line and end with an empty one; longer rows break
// after 120 digits; a bottom-up bitmap is written top row first.
TEST_P(WriterLayoutTest, RowsBecomeLinesOf120Digits) {
  const LayoutCase& c = GetParam();
  SaveImage image = Image(c.width, c.height, c.view);
  const std::string path = TempPath("layout.eps");
  EXPECT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
  EXPECT_EQ(image.rowsAsked, c.order);
  // Whole-number division matches the writer's truncation for these sizes: 61 pixels give 45
  // points, 121 give 90.
  std::string expected = epstest::RasterEpsHeader(c.width, c.height, c.width * 3 / 4, c.height * 3 / 4);
  for (int32_t row : c.order) {
    const size_t start = static_cast<size_t>(row) * static_cast<size_t>(c.width);
    size_t done = 0;
    // The subtraction is unsigned, but done grows only while 60 bytes remain, so it cannot pass
    // the width and wrap. For width 121 it goes 60, 120 and stops with one byte left.
    while (c.width - done >= 60) {
      expected += HexLine(image.pixels, start + done, 60);
      done += 60;
    }
    // Added even when nothing remains: width 60 gives a full line and an empty one, and width 0
    // gives one empty line for each row.
    expected += HexLine(image.pixels, start + done, static_cast<size_t>(c.width) - done);
  }
  EXPECT_EQ(ReadFile(path), expected + kTrailer);
  EXPECT_EQ(image.cleanups, 1);
}

// The widths sit at the edges of the 60-byte line: exactly full, one byte over, two lines and one
// byte, and none. View 4 is the bottom-up case, so its three rows are asked for as 2, 1, 0. The
// last argument turns each name into the test's suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WriterLayoutTest,
                         ::testing::Values(LayoutCase{"wide60", 60, 2, 0, {0, 1}},
                                           LayoutCase{"wide61", 61, 1, 0, {0}},
                                           LayoutCase{"wide121", 121, 1, 0, {0}},
                                           LayoutCase{"wide0", 0, 2, 0, {0, 1}},
                                           LayoutCase{"bottom_up", 3, 3, 4, {2, 1, 0}},
                                           LayoutCase{"top_down", 3, 3, 1, {0, 1, 2}},
                                           LayoutCase{"size100x50", 100, 50, 0, [] {
                                                        std::vector<int32_t> v;
                                                        for (int i = 0; i < 50; ++i) v.push_back(i);
                                                        return v;
                                                      }()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EpsWriter, ThreeQuartersOfThePixelsAsPoints) {
  EXPECT_EQ(eps::PointsFromPixels(100), 75);
  EXPECT_EQ(eps::PointsFromPixels(50), 37);
  // Fractions are cut toward zero: 0.75 becomes 0, 37.5 becomes 37, and -2.25 becomes -2 where
  // rounding down would give -3.
  EXPECT_EQ(eps::PointsFromPixels(1), 0);
  EXPECT_EQ(eps::PointsFromPixels(0), 0);
  EXPECT_EQ(eps::PointsFromPixels(-3), -2);
  EXPECT_EQ(eps::PointsFromPixels(16777217), 12582912);  // single precision first
}

TEST_F(EpsWriter, SavedFileReloadsWithItsRowsAndFlags) {
  SaveImage image = Image(100, 50);
  const std::string path = TempPath("reload.eps");
  ASSERT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
  // Goes through fltInfo and fltLoad, so a change to the written text that the loader cannot parse
  // fails here.
  const auto out = epstest::LoadFile(path);
  ASSERT_EQ(out.info, SUCCESS);
  EXPECT_EQ(out.fileInfo.Width, 100);
  EXPECT_EQ(out.fileInfo.Height, 50);
  EXPECT_EQ(out.fileInfo.BitsPerPixel, 8);
  EXPECT_EQ(out.fileInfo.ImageSize, 5000u);
  ASSERT_EQ(out.load, SUCCESS);
  ASSERT_EQ(out.collector.rows.size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    // Every row carries 3. The first adds 4, giving 7, and the last adds 8, giving 11.
    EXPECT_EQ(out.collector.rows[i].flags, i == 0 ? 7u : i == 49 ? 11u : 3u);
    EXPECT_EQ(0, std::memcmp(out.collector.rows[i].bytes.data(), image.pixels.data() + i * 100, 100)) << i;
  }
}

// The loader's 2 x 2 fixture is exactly what the writer makes of its rows.
TEST_F(EpsWriter, TwoByTwoMatchesTheLoadersFixture) {
  SaveImage image = Image(2, 2);
  image.pixels = {0x00, 0xFF, 0x7F, 0x80};
  const std::string path = TempPath("2x2.eps");
  ASSERT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
  EXPECT_EQ(ReadFile(path), ReadFile(epstest::DataPath("eps/grey_2x2_rows_00ff_7f80.eps")));
}

TEST_F(EpsWriter, HeightZeroAnswersWithSetupsAnswer) {
  SaveImage image = Image(5, 0);
  // ImageSetup refuses only below 1, so 7 lets the save go on. With no row fetched to replace it,
  // the same 7 comes back from fltSave.
  image.setupAnswer = 7;
  const std::string path = TempPath("empty.eps");
  EXPECT_EQ(epstest::SaveImageFile(image, path), 7);
  EXPECT_TRUE(image.rowsAsked.empty());
  // Header and trailer are written even without rows. Five pixels make 3.75 points, cut to 3.
  EXPECT_EQ(ReadFile(path), epstest::RasterEpsHeader(5, 0, 3, 0) + kTrailer);
  EXPECT_EQ(image.cleanups, 1);
}

TEST_F(EpsWriter, SetupRefusingCreatesNoFile) {
  // Zero counts as a refusal just like the negative answers, and each comes back unchanged.
  for (KV_RESULT answer : {0, -1, -27}) {
    SaveImage image = Image(2, 2);
    image.setupAnswer = answer;
    const std::string path = TempPath("refused.eps");
    const std::u16string name = epstest::Wide(path);
    KvSaveRequest request = epstest::MakeSaveRequest(image, name);
    EXPECT_EQ(fltSave(&request), answer);
    // Cleanup is owed once SaveSetup has been called, even if it refused.
    EXPECT_EQ(image.cleanups, 1);
    EXPECT_EQ(request.SaveFlags & 0x800u, 0x800u);
    // The file is created only after setup has agreed, so a refusal leaves the disk untouched.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(EpsWriter, FailingRowLeavesHeaderAndEarlierRowsWithoutTrailer) {
  SaveImage image = Image(2, 3);
  // The second call asks for row 1, so row 0 is already written when the save stops.
  image.failGetRowCall = 2;
  image.getRowFailure = -42;
  const std::string path = TempPath("cut.eps");
  EXPECT_EQ(epstest::SaveImageFile(image, path), -42);
  // The partial file stays on disk: the header, with 2 x 3 pixels as 1 x 2 points, then row 0 as
  // 030A.
  EXPECT_EQ(ReadFile(path), epstest::RasterEpsHeader(2, 3, 1, 2) + HexLine(image.pixels, 0, 2));
  EXPECT_EQ(image.cleanups, 1);
}

TEST_F(EpsWriter, UnopenableNameGivesCreateError) {
  SaveImage image = Image(2, 2);
  // TempPath makes only the test's directory, so the ones named here do not exist.
  const std::string path = TempPath("no/such/dir/x.eps");
  EXPECT_EQ(epstest::SaveImageFile(image, path), ERROR_FILE_CREATE);
  EXPECT_TRUE(image.rowsAsked.empty());
  // Setup ran before the file was opened, so cleanup must follow although no row was fetched.
  EXPECT_EQ(image.cleanups, 1);
}

TEST_F(EpsWriter, SavingOverALongerFileLeavesNoTail) {
  const std::string path = TempPath("over.eps");
  // Much longer than the file for one pixel, so old bytes would remain after the trailer if the
  // save did not truncate.
  epstest::WriteFile(path, std::string(20000, 'x'));
  SaveImage image = Image(1, 1);
  image.pixels = {0x01};
  ASSERT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
  EXPECT_EQ(ReadFile(path), epstest::RasterEpsHeader(1, 1, 0, 0) + "01\r\n" + kTrailer);
}

// Whatever write comes back short, a file cut short is never reported saved.
TEST_F(EpsWriter, ShortWritesNeverPassForSuccess) {
  // An unlimited save gives the full size that bounds the limits below. Its 70-byte rows make a
  // line of 60 bytes and one of 10, so cuts fall in both kinds of line.
  SaveImage probe = Image(70, 3);
  const std::string path = TempPath("full.eps");
  ASSERT_EQ(epstest::SaveImageFile(probe, path), SUCCESS);
  const int64_t size = static_cast<int64_t>(ReadFile(path).size());
  for (int64_t limit = 0; limit < size; limit += 13) {
    SaveImage image = Image(70, 3);
    KernelDebugSetWriteLimit(limit);
    EXPECT_EQ(epstest::SaveImageFile(image, path), ERROR_FILE_WRITE) << limit;
    // Lifted before the next round, which sets its own limit.
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(image.cleanups, 1);
  }
  SaveImage image = Image(70, 3);
  // The boundary: a limit of exactly the file's size must still succeed.
  KernelDebugSetWriteLimit(size);
  EXPECT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
  KernelDebugSetWriteLimit(-1);
  // Large enough for the kernel to flush in the middle of the rows.
  for (int64_t limit : {0, 5000, 100000, 300000}) {
    // Each row is 800 digits in seven lines, 814 bytes with the line ends. 400 rows make 325600
    // bytes, so even the limit of 300000 cuts the file short.
    SaveImage wide = Image(400, 400);
    KernelDebugSetWriteLimit(limit);
    EXPECT_EQ(epstest::SaveImageFile(wide, path), ERROR_FILE_WRITE) << limit;
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(wide.cleanups, 1);
  }
}

// The row source decides the width (bytes a row, and the width the text
// declares), the source bitmap how many rows are fetched.
TEST_F(EpsWriter, WidthFromTheRowSourceRowsFromTheSource) {
  SaveImage image = Image(3, 2);
  image.pixels = {0x10, 0x11, 0x12, 0x20, 0x21, 0x22};
  // ImageGetRow still copies three bytes into the row buffer. The writer must take only the first
  // two, so 10 11 12 is written as 1011.
  image.rowSourceWidth = 2;
  image.rowSourceHeight = 5;
  const std::string path = TempPath("sizes.eps");
  ASSERT_EQ(epstest::SaveImageFile(image, path), SUCCESS);
  // Two rows, the source's height, although the row source and the text both say 5.
  EXPECT_EQ(image.rowsAsked, (std::vector<int32_t>{0, 1}));
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("%%TemplateBox:0 0 2 5\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/width 2 def\r\n/height 5 def\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dopic\r\n1011\r\n2021\r\n" + kTrailer), std::string::npos) << text;
}

// A row whose last line comes back short ends the rows: none is fetched
// after it. (The kernel buffers writes, so the first short one is where a
// flush fails, well before the 5000th row of 62 bytes.)
TEST_F(EpsWriter, NoRowIsFetchedAfterAShortRowEnd) {
  SaveImage image = Image(30, 5000);
  const std::string path = TempPath("short.eps");
  KernelDebugSetWriteLimit(0);
  const KV_RESULT r = epstest::SaveImageFile(image, path);
  KernelDebugSetWriteLimit(-1);
  EXPECT_EQ(r, ERROR_FILE_WRITE);
  // The header and at least one row are accepted before the failure shows, because writes are
  // buffered.
  EXPECT_GT(image.rowsAsked.size(), 0u);
  // Half of the 5000 rows is about 155000 bytes of text. A writer that ignored the short write
  // would ask for all of them.
  EXPECT_LT(image.rowsAsked.size(), 2500u);
  EXPECT_EQ(image.cleanups, 1);
}

TEST_F(EpsWriter, SaveChecksItsRequestFirst) {
  SaveImage image = Image(2, 2);
  const std::string path = TempPath("checked.eps");
  const std::u16string name = epstest::Wide(path);
  KvSaveRequest request = epstest::MakeSaveRequest(image, name);
  EXPECT_EQ(fltSave(nullptr), ERROR_INVALID_PARAMETER);
  KvSaveRequest r = request;
  r.BitsPerPixel = 24;
  EXPECT_EQ(fltSave(&r), ERROR_INVALID_BITS_PER_PIXEL);
  // The copy still asks for 24 bits, so this answer also shows that the missing bitmap is checked
  // before the depth.
  r.Bitmap = nullptr;
  EXPECT_EQ(fltSave(&r), ERROR_INVALID_PARAMETER);
  r = request;
  r.FileName = nullptr;
  EXPECT_EQ(fltSave(&r), ERROR_INVALID_PARAMETER);
  // A request that fails these checks reaches no host function, so there is no setup and no
  // cleanup to pair with it.
  EXPECT_EQ(image.setups, 0);
  EXPECT_EQ(image.cleanups, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Host functions that are missing, or a SaveSetup that claims success
// without a row source, cannot feed the writer: nothing is written.
TEST_F(EpsWriter, HostThatPreparesNothingGetsParameterError) {
  SaveImage image = Image(2, 2);
  image.setupLeavesNoRowSource = true;
  const std::string path = TempPath("unprepared.eps");
  EXPECT_EQ(epstest::SaveImageFile(image, path), ERROR_INVALID_PARAMETER);
  // Setup was called and claimed success, so cleanup is still due.
  EXPECT_EQ(image.cleanups, 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A fresh image, so its counters start at zero and the cleanup counted above does not mix in.
  SaveImage other = Image(2, 2);
  const std::u16string name = epstest::Wide(path);
  KvSaveRequest request = epstest::MakeSaveRequest(other, name);
  request.SaveGetRow = nullptr;
  EXPECT_EQ(fltSave(&request), ERROR_INVALID_PARAMETER);
  // Built anew to bring SaveGetRow back, so SaveSetup is the only function absent in the next
  // call.
  request = epstest::MakeSaveRequest(other, name);
  request.SaveSetup = nullptr;
  EXPECT_EQ(fltSave(&request), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(other.setups, 0);
  // Absent functions are found before setup is called, unlike the case above, so cleanup is not
  // called either.
  EXPECT_EQ(other.cleanups, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EpsWriter, WriteLineWritesAllOrSaysSo) {
  EXPECT_EQ(eps::WriteLine(KV_INVALID_HANDLE, "x"), ERROR_INVALID_PARAMETER);
  const std::string path = TempPath("line.txt");
  const std::u16string name = epstest::Wide(path);
  const KV_HANDLE h = KernelOpen(name.c_str(), KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE);
  ASSERT_NE(h, KV_INVALID_HANDLE);
  EXPECT_EQ(eps::WriteLine(h, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::WriteLine(h, "abc\r\n"), 1);
  // Writing nothing is a complete write and answers 1, while 0 is kept for a short one.
  EXPECT_EQ(eps::WriteLine(h, ""), 1);
  // The kernel buffers writes; a failed flush makes every later write short.
  KernelDebugSetWriteLimit(2);
  const std::string big(1 << 20, 'z');
  // The result is ignored: this write is only there to overflow the buffer and make a flush run
  // into the limit of 2 bytes.
  KernelWrite(h, big.data(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(eps::WriteLine(h, "defgh"), 0);
  KernelDebugSetWriteLimit(-1);
  // Lifting the limit does not clear the earlier failure: the handle remembers it and reports it
  // on close.
  EXPECT_EQ(KernelClose(h), ERROR_FILE_WRITE);
}

}  // namespace
