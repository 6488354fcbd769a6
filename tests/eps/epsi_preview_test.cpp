// The EPSI preview in a plain EPS file's comments: found only when the load
// passes over the PostScript, decoded exactly at every depth, and every
// damaged preview refused with a clear code by fltInfo and fltLoad alike.
#include <cstring>

#include "eps_test_support.h"
#include "epsi_preview.h"

namespace {

using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using EpsiPreview = EpsTest;
using Rows = std::vector<std::vector<uint8_t>>;

constexpr char kHeader[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 2\n%%EndComments\n";
constexpr char kProgram[] = "%%EndPreview\n%%BeginProlog\n%%EndProlog\nnewpath 0 0 moveto showpage\n%%EOF\n";

struct PreviewRun {
  KV_RESULT info = 0;
  KV_RESULT load = 0;
  KvFileInfo fileInfo{};
  KvBitmapDesc bitmap{};
  epstest::RowCollector rows;
};

// fltInfo, then (when it succeeded, or when forced) fltLoad of a file holding text.
PreviewRun Recognise(const std::string& text, uint32_t flags, bool forceLoad = false, uint32_t bitmapFlags = 0,
              int32_t bitmapWidth = 0) {
  PreviewRun run;
  const std::string path = epstest::TempPath("preview.eps");
  epstest::WriteFile(path, text);
  KvLoadOptions options{};
  options.StructSize = sizeof(options);
  options.Flags = flags;
  run.fileInfo.StructSize = sizeof(KvFileInfo);
  {
    epstest::OpenedFile file(path);
    KvInfoRequest request{file.handle, &run.fileInfo, nullptr, &options};
    run.info = fltInfo(&request);
  }
  if (run.info != SUCCESS && !forceLoad) return run;
  if (forceLoad) run.fileInfo.Format = FORMAT_EPS_EPSI;
  const std::u16string name = epstest::Wide(path);
  run.bitmap.StructSize = sizeof(KvBitmapDesc);
  run.bitmap.Flags = bitmapFlags;
  run.bitmap.Width = bitmapWidth;
  run.rows.rowBytes = std::max(run.fileInfo.Width, bitmapWidth);
  KvLoadRequest load{};
  load.FileName = name.c_str();
  load.Bitmap = &run.bitmap;
  load.RowCallback = &epstest::CollectRow;
  load.RowCallbackData = reinterpret_cast<uint64_t>(&run.rows);
  load.ReadBufferSize = 65536;
  load.FileInfo = &run.fileInfo;
  load.LoadOptions = &options;
  run.load = fltLoad(&load);
  KernelFreeBitmap(&run.bitmap);
  return run;
}

Rows Delivered(const PreviewRun& run) {
  Rows rows;
  for (const auto& r : run.rows.rows) rows.push_back(r.bytes);
  return rows;
}

struct GoodCase {
  const char* name;
  std::string preview;  // from %%BeginPreview to the last hex line
  int32_t width, height;
  Rows grey;
};
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

const GoodCase kGood[] = {
    // 10 pixels need two bytes a row; both rows share one line.
    {"one_bit_two_rows_on_one_line", "%%BeginPreview: 10 2 1 1\n% 80c0 ff40\n", 10, 2,
     {{0, 255, 255, 255, 255, 255, 255, 255, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 255, 0}}},
    // A byte's two digits on two lines, no blank after the '%'.
    {"two_bit_digits_split_over_lines", "%%BeginPreview: 3 2 2 3\n%1\n% b\n%  fc\n", 3, 2,
     {{255, 170, 85}, {0, 0, 0}}},
    {"four_bit_crlf_line_ends", "%%BeginPreview: 3 1 4 1\r\n% 0F80\r\n", 3, 1, {{255, 0, 119}}},
    {"eight_bit_upper_and_lower_case", "%%BeginPreview: 2 2 8 2\n% 00FF\n% 7f80\n", 2, 2, {{255, 0}, {128, 127}}},
    // The header may announce more lines than the rows need.
    {"more_lines_announced_than_used", "%%BeginPreview: 8 1 1 5\n% 0f\n", 8, 1,
     {{255, 255, 255, 255, 0, 0, 0, 0}}},
    {"trailing_blanks_on_the_header_line", "%%BeginPreview: 8 1 1 1 \t\n% f0\n", 8, 1,
     {{0, 0, 0, 0, 255, 255, 255, 255}}},
};

class GoodPreview : public EpsTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(GoodPreview, LoadsExactlyAsGreyTopRowFirst) {
  const GoodCase& c = GetParam();
  const PreviewRun run = Recognise(kHeader + c.preview + kProgram, LOAD_FLAG_SKIP_POSTSCRIPT);
  ASSERT_EQ(run.info, SUCCESS);
  EXPECT_EQ(run.fileInfo.Format, FORMAT_EPS_EPSI);
  EXPECT_EQ(run.fileInfo.Width, c.width);
  EXPECT_EQ(run.fileInfo.Height, c.height);
  EXPECT_EQ(run.fileInfo.BitsPerPixel, 8);
  EXPECT_EQ(run.fileInfo.ViewPerspective, KV_VIEW_TOP_LEFT);
  EXPECT_EQ(run.fileInfo.ImageSize, static_cast<uint64_t>((c.width + 3) / 4 * 4 * c.height));
  ASSERT_EQ(run.load, SUCCESS);
  EXPECT_EQ(Delivered(run), c.grey);
  EXPECT_EQ(run.bitmap.BitsPerPixel, 8);
  EXPECT_EQ(run.bitmap.ColorCount, 256);
  EXPECT_EQ(run.bitmap.ViewPerspective, KV_VIEW_TOP_LEFT);
  ASSERT_EQ(run.rows.rows.size(), static_cast<size_t>(c.height));
  for (int32_t i = 0; i < c.height; ++i) {
    uint32_t flags = KV_ROW_FLAG_DATA;
    if (i == 0) flags |= KV_ROW_FLAG_FIRST;
    if (i == c.height - 1) flags |= KV_ROW_FLAG_LAST;
    EXPECT_EQ(run.rows.rows[i].flags, flags);
    EXPECT_EQ(run.rows.rows[i].index, i);
  }
}

// Without the flag the file is PostScript like any other: the prolog scan
// finds no raster in it.
TEST_P(GoodPreview, IsNotLookedAtUnlessThePostScriptIsPassedOver) {
  const PreviewRun run = Recognise(kHeader + GetParam().preview + kProgram, 0);
  EXPECT_EQ(run.info, FAILURE);
}

INSTANTIATE_TEST_SUITE_P(Epsi, GoodPreview, ::testing::ValuesIn(kGood),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamagedCase {
  const char* name;
  std::string preview;
  KV_RESULT answer;
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

const DamagedCase kDamaged[] = {
    {"too_few_lines", "%%BeginPreview: 8 2 1 1\n% ff\n% ff\n", ERROR_DAMAGED_FILE},
    {"bad_hex_digit", "%%BeginPreview: 8 2 1 2\n% ff\n% fg\n", ERROR_DAMAGED_FILE},
    {"end_of_preview_before_the_last_row", "%%BeginPreview: 8 2 1 2\n% ff\n", ERROR_DAMAGED_FILE},
    {"hex_line_without_its_percent", "%%BeginPreview: 8 2 1 2\n% ff\nff\n", ERROR_DAMAGED_FILE},
    {"width_beyond_31_bits", "%%BeginPreview: 2147483648 1 1 1\n% ff\n", ERROR_DAMAGED_FILE},
    {"height_of_twenty_digits", "%%BeginPreview: 1 99999999999999999999 1 1\n% ff\n", ERROR_DAMAGED_FILE},
    {"zero_width", "%%BeginPreview: 0 1 1 1\n% ff\n", ERROR_DAMAGED_FILE},
    {"zero_lines", "%%BeginPreview: 8 1 1 0\n% ff\n", ERROR_DAMAGED_FILE},
    {"negative_height", "%%BeginPreview: 8 -1 1 1\n% ff\n", ERROR_DAMAGED_FILE},
    {"depth_of_three_bits", "%%BeginPreview: 8 1 3 1\n% ffffff\n", ERROR_DAMAGED_FILE},
    {"lines_field_missing", "%%BeginPreview: 8 1 1\n% ff\n", ERROR_DAMAGED_FILE},
    {"number_run_into_text", "%%BeginPreview: 8x 1 1 1\n% ff\n", ERROR_DAMAGED_FILE},
    {"over_the_pixel_limit", "%%BeginPreview: 20000 20000 1 20000\n% ff\n", ERROR_IMAGE_TOO_LARGE},
};

class DamagedPreview : public EpsTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedPreview, RefusedByInfoAndByLoad) {
  const DamagedCase& c = GetParam();
  const std::string text = kHeader + c.preview + kProgram;
  const PreviewRun run = Recognise(text, LOAD_FLAG_SKIP_POSTSCRIPT);
  EXPECT_EQ(run.info, c.answer);
  // A load of the same file, as if it had changed since recognition.
  const PreviewRun forced = Recognise(text, LOAD_FLAG_SKIP_POSTSCRIPT, true);
  EXPECT_EQ(forced.load, c.answer);
}

INSTANTIATE_TEST_SUITE_P(Epsi, DamagedPreview, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// The file ends inside the preview, wherever that is: the rows are not all
// there, and no program follows.
TEST_F(EpsiPreview, EpsiPreviewCutShortAnywhere) {
  const std::string preview = "%%BeginPreview: 8 2 1 2\n% ff\n% 0f\n";
  const size_t rowsStart = preview.find('\n') + 1;
  for (size_t cut = rowsStart; cut <= preview.size() - 2; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Recognise(std::string(kHeader) + preview.substr(0, cut), 0).info, FAILURE);  // not looked at
    EXPECT_EQ(Recognise(std::string(kHeader) + preview.substr(0, cut), LOAD_FLAG_SKIP_POSTSCRIPT).info,
              ERROR_DAMAGED_FILE);
  }
  // The last digit is all it takes.
  EXPECT_EQ(Recognise(std::string(kHeader) + preview.substr(0, preview.size() - 1), LOAD_FLAG_SKIP_POSTSCRIPT).info,
            SUCCESS);
}

TEST_F(EpsiPreview, EpsiPreviewAfterTheProgramHasBegunIsNotOne) {
  const std::string text = std::string(kHeader) + "/x 1 def\n%%BeginPreview: 8 1 1 1\n% ff\n" + kProgram;
  EXPECT_EQ(Recognise(text, LOAD_FLAG_SKIP_POSTSCRIPT).info, FAILURE);
}

// The search looks at the first MiB of the file only.
TEST_F(EpsiPreview, EpsiPreviewIsLookedForWithinItsSearchBytes) {
  const std::string preview = "%%BeginPreview: 8 1 1 1\n% 0f\n";
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past);
    const std::string comment = "%" + std::string(62, 'c') + "\n";
    const size_t stop = static_cast<size_t>(eps::kEpsiSearchBytes) - (past ? 0 : 128);
    std::string text = kHeader;
    while (text.size() < stop) text += comment;
    const PreviewRun run = Recognise(text + preview + kProgram, LOAD_FLAG_SKIP_POSTSCRIPT);
    EXPECT_EQ(run.info, past ? FAILURE : SUCCESS);
  }
}

// A comment line longer than the search bytes ends the search too, and is
// read no further than them.
TEST_F(EpsiPreview, EpsiSearchStopsInsideAnEndlessCommentLine) {
  std::string text = kHeader;
  text += "%" + std::string(static_cast<size_t>(eps::kEpsiSearchBytes), 'c') + "\n%%BeginPreview: 8 1 1 1\n% 0f\n";
  EXPECT_EQ(Recognise(text, LOAD_FLAG_SKIP_POSTSCRIPT).info, FAILURE);
}

// A host that set its bitmap up wider than the preview gets rows of its own
// width, white past the preview's.
TEST_F(EpsiPreview, EpsiRowsPaddedWithWhiteToTheHostsBitmap) {
  const std::string text = std::string(kHeader) + "%%BeginPreview: 2 1 8 1\n% 8040\n" + kProgram;
  const PreviewRun run = Recognise(text, LOAD_FLAG_SKIP_POSTSCRIPT, false, KV_BITMAP_FLAG_SKIP_INIT, 5);
  ASSERT_EQ(run.load, SUCCESS);
  EXPECT_EQ(Delivered(run), (Rows{{127, 191, 255, 255, 255}}));
}

// Every allocation that fails ends the call with ERROR_NO_MEMORY, and
// nothing is left behind (the fixture checks).
TEST_F(EpsiPreview, EpsiPreviewAllocationFailures) {
  const std::string text = std::string(kHeader) + "%%BeginPreview: 8 1 1 1\n% 0f\n" + kProgram;
  // The n-th allocation fails, once: fltInfo allocates its work buffer and
  // a row of samples, the load of the same file a row of samples and one of
  // grey.
  const KV_RESULT infoAnswers[] = {ERROR_NO_MEMORY, ERROR_NO_MEMORY, SUCCESS, SUCCESS};
  const KV_RESULT loadAnswers[] = {SUCCESS, SUCCESS, ERROR_NO_MEMORY, ERROR_NO_MEMORY};
  for (int64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    KernelDebugFailAllocation(n);
    const PreviewRun run = Recognise(text, LOAD_FLAG_SKIP_POSTSCRIPT, true);
    KernelDebugFailAllocation(0);
    EXPECT_EQ(run.info, infoAnswers[n - 1]);
    EXPECT_EQ(run.load, loadAnswers[n - 1]);
  }
}

TEST_F(EpsiPreview, EpsiPreviewLineParser) {
  eps::EpsiPreview p{};
  const std::string line = " 61 46 8 92 ";
  ASSERT_EQ(eps::ParseEpsiPreviewLine(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &p), SUCCESS);
  EXPECT_EQ(p.width, 61);
  EXPECT_EQ(p.height, 46);
  EXPECT_EQ(p.depth, 8);
  EXPECT_EQ(p.lines, 92);
  EXPECT_EQ(eps::EpsiRowBytes(p), 61);
  p.depth = 1;
  EXPECT_EQ(eps::EpsiRowBytes(p), 8);
}

}  // namespace
