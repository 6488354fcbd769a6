// Hostile PostScript through the whole stack: as a plain EPS file (the
// kernel's choice gives it to the PostScript/PDF filter) and as the PostScript
// section of a DOS EPS file (the EPS filter serves it from memory to the same
// companion). A program that never ends is stopped at the host's time limit;
// one that reaches for files outside its input is refused by the sandbox.
// Neither leaves a process or a temporary file behind (the fixture checks),
// and the DOS EPS file's TIFF preview still loads when the host skips the
// PostScript.
#include <chrono>
#include <string>

#include "dos_eps_file.h"
#include "integration_support.h"

namespace it {
namespace {

struct HostileCase {
  const char* name;
  const char* program;  // after the EPS header lines
  KV_RESULT expected;
};

const HostileCase kHostile[] = {
    {"endless", "{ 1 pop } loop\n", ERROR_TIME_LIMIT},
    {"reads_passwd", "(/etc/passwd) (r) file 100 string readstring pop pop\nshowpage\n", ERROR_RENDER_FAILED},
    {"writes_outside", "(/tmp/kv-integration-escape) (w) file (x) writestring\nshowpage\n", ERROR_RENDER_FAILED},
};

constexpr int kLimit = 2;

class Hostile : public IntegrationTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, StoppedOrRefusedWithNothingLeftBehind) {
  const HostileCase& c = GetParam();
  const std::string postscript =
      std::string("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 10\n%%EndComments\n") + c.program + "%%EOF\n";
  WriteBytes(Work("plain.eps"), postscript);

  // A real TIFF preview, made by epstool from a harmless picture.
  ASSERT_FALSE(SaveGreyBlocks(Work("blocks.eps"), 40, 24).empty());
  ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("blocks.eps"), Work("blocks-dos.eps")}));
  ASSERT_TRUE(Epstool({"--extract-preview", Work("blocks-dos.eps"), Work("preview.tif")}));
  const Image preview = ReadTiffFile(Work("preview.tif"));
  ASSERT_FALSE(preview.empty());
  WriteBytes(Work("dos.eps"), kvtest::DosEpsOf(postscript, std::nullopt, ReadBytes(Work("preview.tif"))));

  LoadSettings settings;
  settings.timeLimit = kLimit;
  for (const char* file : {"plain.eps", "dos.eps"}) {
    SCOPED_TRACE(file);
    const auto start = std::chrono::steady_clock::now();
    HostLoad load = Load(Work(file), settings);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(load.result, c.expected) << KernelResultName(load.result);
    EXPECT_EQ(load.filter, std::string(file) == "dos.eps" ? "eps" : "pdf");
    EXPECT_LT(seconds, kLimit + 10);
    EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
  }
  EXPECT_FALSE(Exists("/tmp/kv-integration-escape"));

  settings.skipPostScript = true;
  HostLoad skipped = Load(Work("dos.eps"), settings);
  ASSERT_EQ(skipped.result, SUCCESS);
  EXPECT_EQ(skipped.info.Format, FORMAT_EPS_TIFF);
  EXPECT_TRUE(SamePixels(skipped.image, preview));
}

// Without a box the PostScript companion must draw the section to measure
// it, and the endless one is stopped at the host's limit: the TIFF preview is
// loaded in its place, and FileInfo says why.
TEST_F(Hostile, AnEndlessSectionWithoutABoxLoadsThePreviewAndSaysSo) {
  ASSERT_FALSE(SaveGreyBlocks(Work("blocks.eps"), 40, 24).empty());
  ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("blocks.eps"), Work("blocks-dos.eps")}));
  ASSERT_TRUE(Epstool({"--extract-preview", Work("blocks-dos.eps"), Work("preview.tif")}));
  const Image preview = ReadTiffFile(Work("preview.tif"));
  ASSERT_FALSE(preview.empty());
  WriteBytes(Work("dos.eps"), kvtest::DosEpsOf("%!PS-Adobe-3.0 EPSF-3.0\n%%EndComments\n{ 1 pop } loop\n%%EOF\n",
                                               std::nullopt, ReadBytes(Work("preview.tif"))));
  LoadSettings settings;
  settings.timeLimit = kLimit;
  const auto start = std::chrono::steady_clock::now();
  HostLoad load = Load(Work("dos.eps"), settings);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(load.result, SUCCESS) << KernelResultName(load.result);
  EXPECT_EQ(load.info.Format, FORMAT_EPS_TIFF);
  EXPECT_EQ(load.info.InfoFlags & INFO_FLAG_POSTSCRIPT_NOT_DRAWN, INFO_FLAG_POSTSCRIPT_NOT_DRAWN);
  EXPECT_EQ(load.info.PostScriptResult, ERROR_TIME_LIMIT) << KernelResultName(load.info.PostScriptResult);
  EXPECT_TRUE(SamePixels(load.image, preview));
  EXPECT_LT(seconds, kLimit + 10);
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
}

// LoadModes 2 and 3 first distil the section to PDF: the distiller stops
// Ghostscript at the host's own limit too.
TEST_F(Hostile, EndlessSectionStopsAtTheHostsLimitWhenDistilled) {
  ASSERT_FALSE(SaveGreyBlocks(Work("blocks.eps"), 40, 24).empty());
  ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("blocks.eps"), Work("blocks-dos.eps")}));
  ASSERT_TRUE(Epstool({"--extract-preview", Work("blocks-dos.eps"), Work("preview.tif")}));
  WriteBytes(Work("dos.eps"),
             kvtest::DosEpsOf("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 10\n{ 1 pop } loop\n", std::nullopt,
                              ReadBytes(Work("preview.tif"))));
  LoadSettings settings;
  settings.mode = 2;
  settings.timeLimit = kLimit;
  const auto start = std::chrono::steady_clock::now();
  HostLoad load = Load(Work("dos.eps"), settings);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(load.result, ERROR_TIME_LIMIT) << KernelResultName(load.result);
  EXPECT_LT(seconds, kLimit + 10);
}

INSTANTIATE_TEST_SUITE_P(PostScript, Hostile, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace it
