// LoadMode 3 through epsx: the SVG is drawn by a child of its own under the
// load's limits. Small files whose pictures claim huge sizes, or many large
// pictures, end with a clear code within the time limit, and the host
// process itself never holds more than a little memory.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "claimed_pictures.h"
#include "integration_support.h"

namespace it {
namespace {

// Far above what epsx needs for these small pages, far below one decoded
// picture of the ones below.
constexpr uint64_t kHostPeakLimit = uint64_t{512} << 20;
constexpr int kTimeLimitSeconds = 30;
constexpr auto kGrace = std::chrono::seconds(5);

class SvgDrawing : public IntegrationTest {};

struct Drawn {
  int exit = -1;
  std::string err;
  uint64_t peak = 0;
  std::chrono::steady_clock::duration took{};
};

Drawn ConvertInMode3(const std::string& in, const std::string& out, int timeLimitSeconds) {
  Drawn d;
  const auto start = std::chrono::steady_clock::now();
  d.exit = RunProgram({EpsxBinary(), "convert", "--mode", "3", "--time-limit", std::to_string(timeLimitSeconds), in,
                       out},
                      "", &d.err, 120, &d.peak);
  d.took = std::chrono::steady_clock::now() - start;
  return d;
}

TEST_F(SvgDrawing, PicturesBeyondTheLimitsFailInTheChildNotTheHost) {
  const struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    const char* error;  // null: drawn
  } cases[] = {
      {"the picture at its own size", "own.pdf", kvtest::PdfOfClaimedJpegs(8, 1), nullptr},
      {"a 1 KB PDF of a picture claiming 65500 x 65500", "claims.pdf", kvtest::PdfOfClaimedJpegs(65500, 1),
       "ERROR_IMAGE_TOO_LARGE"},
      {"an EPS file of it, through the distiller", "claims.eps", kvtest::EpsOfClaimedJpeg(65500),
       "ERROR_IMAGE_TOO_LARGE"},
      {"six pictures claiming 16000 x 16000, each within the pixel limit", "six.pdf",
       kvtest::PdfOfClaimedJpegs(16000, 6), "ERROR_NO_MEMORY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(Work(c.name), c.bytes);
    const std::string out = Work(std::string(c.name) + ".png");
    const Drawn d = ConvertInMode3(Work(c.name), out, kTimeLimitSeconds);
    if (c.error == nullptr) {
      EXPECT_EQ(d.exit, 0) << d.err;
      EXPECT_TRUE(Exists(out));
    } else {
      EXPECT_EQ(d.exit, 1) << d.err;
      EXPECT_NE(d.err.find(c.error), std::string::npos) << d.err;
      EXPECT_FALSE(Exists(out));
    }
    EXPECT_GT(d.peak, 0u);
    EXPECT_LT(d.peak, kHostPeakLimit);
    EXPECT_LT(d.took, std::chrono::seconds(kTimeLimitSeconds) + kGrace);
  }
}

// The conversion and the drawing are one load under one limit: a
// conversion that takes most of it leaves the drawing only the rest.
TEST_F(SvgDrawing, TheDrawingGetsWhatTheConversionLeftOfTheTimeLimit) {
  WriteBytes(Work("any.pdf"), kvtest::PdfOfClaimedJpegs(8, 1));
  const std::string convert = Work("slow-svg"), draw = Work("endless-draw");
  WriteBytes(convert,
             "#!/bin/sh\n/bin/sleep 4\nprintf '10 10\\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10pt\" "
             "height=\"10pt\"/>'\n");
  WriteBytes(draw, "#!/bin/sh\nwhile :; do :; done\n");
  ASSERT_EQ(::chmod(convert.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(draw.c_str(), 0700), 0);
  ::setenv("KV_PDF_SVG_PROGRAM", convert.c_str(), 1);
  ::setenv("KV_SVG_DRAW_PROGRAM", draw.c_str(), 1);
  const int limit = 5;
  const Drawn d = ConvertInMode3(Work("any.pdf"), Work("any.png"), limit);
  ::unsetenv("KV_PDF_SVG_PROGRAM");
  ::unsetenv("KV_SVG_DRAW_PROGRAM");
  EXPECT_EQ(d.exit, 1) << d.err;
  EXPECT_NE(d.err.find("ERROR_TIME_LIMIT"), std::string::npos) << d.err;
  // Each child under the whole limit would end after 4 + 5 seconds.
  EXPECT_LT(d.took, std::chrono::seconds(limit + 2));
}

}  // namespace
}  // namespace it
