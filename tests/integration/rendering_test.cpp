// Vector EPS, and raster EPS whose prolog the scan does not resolve, go to the
// PostScript/PDF filter by the kernel's choice and come back as Ghostscript
// renders them itself: exactly as the corpus's own pnggray rendering at 72
// dpi (in grey, for pictures without colour: Ghostscript's grey devices
// convert colour through its colour management, the filter takes the luma),
// and in RGB exactly as Ghostscript's ppmraw at 72 and at 144 dpi, through
// the host side and through `epsx convert --dpi`.
#include <cstdlib>
#include <string>

#include "integration_support.h"

namespace it {
namespace {

struct RenderCase {
  const char* corpusName;
  bool colour;
};

class Rendering : public IntegrationTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(Rendering, KernelsChoiceEqualsGhostscript) {
  const std::string name = GetParam().corpusName;
  const std::string path = Corpus(name);

  // The EPS filter alone does not take the file for its own raster.
  LoadSettings epsOnly;
  epsOnly.filter = "eps";
  KvFileInfo info{};
  EXPECT_EQ(Info(path, epsOnly, &info, nullptr), ERROR_NO_FILTER);

  HostLoad atDefault = Load(path);
  ASSERT_EQ(atDefault.result, SUCCESS);
  EXPECT_EQ(atDefault.filter, "pdf");
  EXPECT_EQ(atDefault.info.Format, FORMAT_POSTSCRIPT);
  EXPECT_TRUE(SamePixels(atDefault.image, GsRender(path, 72, work_)));
  if (!GetParam().colour) {
    LoadSettings grey;
    grey.grey = true;
    HostLoad greyLoad = Load(path, grey);
    ASSERT_EQ(greyLoad.result, SUCCESS);
    EXPECT_EQ(greyLoad.bitsPerPixel, 8);
    const std::string render = CorpusRender(name);
    ASSERT_FALSE(render.empty());
    EXPECT_TRUE(SamePixels(greyLoad.image, ReadPngFile(render)));
  }

  LoadSettings fine;
  fine.dpi = 144;
  HostLoad atFine = Load(path, fine);
  ASSERT_EQ(atFine.result, SUCCESS);
  EXPECT_EQ(atFine.info.XResolution, 144);
  const Image gs = GsRender(path, 144, work_);
  EXPECT_TRUE(SamePixels(atFine.image, gs));

  std::string err;
  // Ghostscript's default pixels: epsx anti-aliases unless told not to.
  ASSERT_EQ(RunProgram({EpsxBinary(), "convert", "--no-antialias", "--dpi", "144", path, Work("fine.ppm")}, "", &err),
            0)
      << err;
  EXPECT_TRUE(SamePixels(ReadPnm(Work("fine.ppm")), gs));
}

INSTANTIATE_TEST_SUITE_P(Corpus, Rendering,
                         ::testing::Values(
                             // vector
                             RenderCase{"deb_hp2xx_pages2_vector.eps", false},
                             RenderCase{"repo_mdx_mathematica.eps", false},
                             RenderCase{"repo_exiv2_eps-flat_oodraw_ai-3-lev2.eps", false},
                             RenderCase{"deb_europecv_EuropeFlagCMYK_gs.eps", true},
                             // raster the scan does not resolve: hex grey, 2 bits, binary RLE, hex RGB
                             RenderCase{"tool_pnmtops_grey64x48_noturn_nocenter.eps", false},
                             RenderCase{"tool_pnmtops_grey_bps2.eps", false},
                             RenderCase{"tool_im_eps2_grey64x48.eps", false},
                             RenderCase{"tool_pil_RGB_rgb70x46.eps", true}),
                         [](const ::testing::TestParamInfo<RenderCase>& info) {
                           std::string name = info.param.corpusName;
                           name = name.substr(0, name.rfind('.'));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Every resolution `epsx convert --dpi` accepts reaches the renderer: the
// highest one renders a small plain EPS file, and the PostScript section of
// a DOS EPS file (never its preview instead), as Ghostscript does.
class ToolResolution : public IntegrationTest {};

TEST_F(ToolResolution, HighestAcceptedDpiIsRendered) {
  std::string err;
  ASSERT_EQ(RunProgram({EpsxBinary(), "convert", "--dpi", "0", Work("in.eps"), Work("out.ppm")}, "", &err), 2);
  const size_t to = err.find(" to ");
  ASSERT_NE(to, std::string::npos) << err;
  const int highest = std::atoi(err.c_str() + to + 4);
  ASSERT_GT(highest, 72) << err;

  ASSERT_FALSE(WriteRgbPnmtops(Work("plain.eps"), work_).empty());
  ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("plain.eps"), Work("dos.eps")}));
  const Image gs = GsRender(Work("plain.eps"), highest, work_);
  ASSERT_FALSE(gs.empty());
  for (const char* file : {"plain.eps", "dos.eps"}) {
    SCOPED_TRACE(std::string(file) + " at " + std::to_string(highest) + " dpi");
    const std::string out = Work(std::string(file) + ".ppm");
    // When the tool takes more than the renderer does, a plain file fails
    // with ERROR_INVALID_PARAMETER and a DOS EPS file quietly becomes its
    // preview (the refused section counts as not accepted).
    EXPECT_EQ(RunProgram({EpsxBinary(), "convert", "--dpi", std::to_string(highest), Work(file), out}, "", &err), 0)
        << err;
    EXPECT_TRUE(SamePixels(ReadPnm(out), gs)) << "a preview instead of the rendering?";
  }
}

// The only corpus files the prolog scan resolves as the filter's own raster
// (a top-level `image` with literal operands and hex rows): the samples it
// decodes are exactly what Ghostscript draws at the resolution that puts one
// sample on one pixel (the bounding box is 360 points wide).
struct ResolvedCase {
  const char* corpusName;
  int32_t width, height;
  double dpi;
};

class ResolvedRaster : public IntegrationTest, public ::testing::WithParamInterface<ResolvedCase> {};

TEST_P(ResolvedRaster, DecodedSamplesAreWhatGhostscriptDraws) {
  const ResolvedCase& c = GetParam();
  const std::string path = Corpus(c.corpusName);
  HostLoad load = Load(path);
  ASSERT_EQ(load.result, SUCCESS);
  EXPECT_EQ(load.filter, "eps");
  EXPECT_EQ(load.info.Format, FORMAT_EPS);
  EXPECT_EQ(load.image.width, c.width);
  EXPECT_EQ(load.image.height, c.height);
  EXPECT_TRUE(SamePixels(load.image, GsRender(path, c.dpi, work_)));
}

INSTANTIATE_TEST_SUITE_P(Corpus, ResolvedRaster,
                         ::testing::Values(ResolvedCase{"repo_mdx_FLAG_B24.EPS", 124, 124, 24.8},
                                           ResolvedCase{"repo_mdx_TRU256.EPS", 256, 64, 51.2},
                                           ResolvedCase{"repo_mdx_VENUS.EPS", 300, 150, 60}),
                         [](const ::testing::TestParamInfo<ResolvedCase>& info) {
                           std::string name = info.param.corpusName;
                           return name.substr(name.find_last_of('_') + 1, name.find('.') - name.find_last_of('_') - 1);
                         });

}  // namespace
}  // namespace it
