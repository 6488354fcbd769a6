// One file through each LoadMode: 0 renders the PostScript with the
// PostScript/PDF filter, 2 distils it to PDF and loads that, 3 distils it
// and draws the PDF's SVG translation. The pictures agree within what the
// renderers' anti-aliasing changes (see Tolerance in the support header);
// a raster placed one pixel per point agrees exactly, since every renderer
// then samples each source pixel once.
#include <algorithm>
#include <string>

#include "integration_support.h"

namespace it {
namespace {

class LoadModes : public IntegrationTest {};

TEST_F(LoadModes, RasterAtOnePixelAPointIsExactInEveryMode) {
  const Image known = WriteRgbPnmtops(Work("source.eps"), work_);
  ASSERT_FALSE(known.empty());
  ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("source.eps"), Work("dos.eps")}));
  for (int32_t mode : {0, 2, 3}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.mode = mode;
    HostLoad load = Load(Work("dos.eps"), settings);
    ASSERT_EQ(load.result, SUCCESS);
    EXPECT_EQ(load.filter, "eps");
    EXPECT_EQ(load.info.Format, FORMAT_EPS_POSTSCRIPT);
    EXPECT_TRUE(SamePixels(load.image, known));
    // From memory the section is a memory stream opened while the host's
    // own is open, and the distiller copies it to a temporary file first.
    HostLoad fromMemory = LoadMemory(ReadBytes(Work("dos.eps")), settings);
    ASSERT_EQ(fromMemory.result, SUCCESS);
    EXPECT_TRUE(SamePixels(fromMemory.image, known));
  }
  // The tool's --mode reaches the same route.
  std::string err;
  ASSERT_EQ(RunProgram({EpsxBinary(), "convert", "--mode", "3", Work("dos.eps"), Work("mode3.ppm")}, "", &err), 0)
      << err;
  EXPECT_TRUE(SamePixels(ReadPnm(Work("mode3.ppm")), known));
}

// The filter's own hex raster: LoadMode 0 decodes the samples themselves (one
// pixel each), LoadModes 2 and 3 hand the file to the distiller, which draws
// it at its bounding box (three quarters of a point a pixel), as Ghostscript
// does with the file.
TEST_F(LoadModes, HexRasterDecodedOrRenderedAtItsBoundingBox) {
  const Image known = SaveGreyBlocks(Work("blocks.eps"), 40, 24);
  ASSERT_FALSE(known.empty());
  const Image gs = GsRender(Work("blocks.eps"), 72, work_);
  ASSERT_FALSE(gs.empty());
  EXPECT_EQ(gs.width, 30);
  EXPECT_EQ(gs.height, 18);

  HostLoad decoded = Load(Work("blocks.eps"));
  ASSERT_EQ(decoded.result, SUCCESS);
  EXPECT_EQ(decoded.info.Format, FORMAT_EPS);
  EXPECT_TRUE(SamePixels(decoded.image, known));

  LoadSettings settings;
  settings.mode = 2;
  HostLoad viaPdf = Load(Work("blocks.eps"), settings);
  ASSERT_EQ(viaPdf.result, SUCCESS);
  EXPECT_EQ(viaPdf.filter, "eps");
  EXPECT_TRUE(SamePicture(viaPdf.image, gs, Tolerance::SameRenderer));
  settings.mode = 3;
  HostLoad viaSvg = Load(Work("blocks.eps"), settings);
  ASSERT_EQ(viaSvg.result, SUCCESS);
  EXPECT_TRUE(SamePicture(viaSvg.image, gs, Tolerance::AntiAliased));
  HostLoad fromMemory = LoadMemory(ReadBytes(Work("blocks.eps")), settings);
  ASSERT_EQ(fromMemory.result, SUCCESS);
  EXPECT_TRUE(SamePixels(fromMemory.image, viaSvg.image));
}

// Other LoadModes: the PostScript route refuses them; the hex raster loader
// hands only 2 and 3 to the distiller and decodes the samples otherwise.
TEST_F(LoadModes, OtherModesAreRefusedOnThePostScriptRoute) {
  const Image known = SaveGreyBlocks(Work("blocks.eps"), 40, 24);
  ASSERT_FALSE(known.empty());
  ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("blocks.eps"), Work("dos.eps")}));
  for (int32_t mode : {1, 4, -1}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.mode = mode;
    EXPECT_EQ(Load(Work("dos.eps"), settings).result, ERROR_NOT_SUPPORTED);
    HostLoad raster = Load(Work("blocks.eps"), settings);
    ASSERT_EQ(raster.result, SUCCESS);
    EXPECT_TRUE(SamePixels(raster.image, known));
  }
}

// The tolerances are loose enough for anti-aliasing, and still see a lost,
// shifted or flipped drawing.
TEST_F(LoadModes, TolerancesSeeALostShiftedOrFlippedDrawing) {
  HostLoad direct = Load(Corpus("tool_epstool_wmf_deb_transistor.eps"));
  ASSERT_EQ(direct.result, SUCCESS);
  Image blank = direct.image, shifted = direct.image, flipped = direct.image;
  std::fill(blank.rgb.begin(), blank.rgb.end(), 255);
  const size_t row = static_cast<size_t>(direct.image.width) * 3;
  std::fill(shifted.rgb.begin(), shifted.rgb.end(), 255);
  for (int32_t y = 0; y + 4 < direct.image.height; ++y)
    std::copy_n(direct.image.rgb.begin() + y * row, row - 12, shifted.rgb.begin() + (y + 4) * row + 12);
  for (int32_t y = 0; y < direct.image.height; ++y)
    std::copy_n(direct.image.rgb.begin() + y * row, row, flipped.rgb.begin() + (direct.image.height - 1 - y) * row);
  for (const Image* wrong : {&blank, &shifted, &flipped}) {
    EXPECT_FALSE(SamePicture(*wrong, direct.image, Tolerance::AntiAliased));
    EXPECT_FALSE(SamePicture(*wrong, direct.image, Tolerance::SameRenderer));
  }
}

// The host's resolution reaches the renderer in every mode.
TEST_F(LoadModes, ResolutionReachesEveryMode) {
  const std::string file = Corpus("tool_epstool_wmf_deb_transistor.eps");
  const Image gs = GsRender(file, 144, work_);
  ASSERT_EQ(gs.width, 348);
  LoadSettings settings;
  settings.dpi = 144;
  HostLoad direct = Load(file, settings);
  ASSERT_EQ(direct.result, SUCCESS);
  EXPECT_TRUE(SamePixels(direct.image, gs));
  settings.mode = 2;
  HostLoad viaPdf = Load(file, settings);
  ASSERT_EQ(viaPdf.result, SUCCESS);
  EXPECT_TRUE(SamePicture(viaPdf.image, gs, Tolerance::SameRenderer));
  settings.mode = 3;
  HostLoad viaSvg = Load(file, settings);
  ASSERT_EQ(viaSvg.result, SUCCESS);
  EXPECT_TRUE(SamePicture(viaSvg.image, gs, Tolerance::AntiAliased));
}

// WantGrey reaches every mode: an 8-bit grey bitmap whose levels are those
// of the colour load's pixels (299 R + 587 G + 114 B, rounded).
TEST_F(LoadModes, GreyIsDeliveredInEveryMode) {
  const std::string file = Corpus("tool_epstool_wmf_deb_transistor.eps");
  for (int32_t mode : {0, 2, 3}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.mode = mode;
    HostLoad colour = Load(file, settings);
    ASSERT_EQ(colour.result, SUCCESS);
    EXPECT_EQ(colour.bitsPerPixel, 24);
    settings.grey = true;
    HostLoad grey = Load(file, settings);
    ASSERT_EQ(grey.result, SUCCESS);
    EXPECT_EQ(grey.bitsPerPixel, 8);
    ASSERT_EQ(grey.image.width, colour.image.width);
    ASSERT_EQ(grey.image.height, colour.image.height);
    EXPECT_EQ(Grey(grey.image), Grey(colour.image));
  }
}

// Vector PostScript sections of real DOS EPS files, or of a real vector EPS
// file that epstool wraps as DOS EPS.
struct VectorCase {
  const char* corpusName;
  bool wrap;
};

class VectorModes : public IntegrationTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(VectorModes, SamePictureInEveryMode) {
  std::string file = Corpus(GetParam().corpusName);
  if (GetParam().wrap) {
    ASSERT_TRUE(Epstool({"--add-tiff4-preview", file, Work("wrapped.eps")}));
    file = Work("wrapped.eps");
  }
  HostLoad direct = Load(file);
  ASSERT_EQ(direct.result, SUCCESS);
  EXPECT_EQ(direct.info.Format, FORMAT_EPS_POSTSCRIPT);
  LoadSettings settings;
  settings.mode = 2;
  HostLoad viaPdf = Load(file, settings);
  ASSERT_EQ(viaPdf.result, SUCCESS);
  EXPECT_TRUE(SamePicture(viaPdf.image, direct.image, Tolerance::SameRenderer));
  settings.mode = 3;
  HostLoad viaSvg = Load(file, settings);
  ASSERT_EQ(viaSvg.result, SUCCESS);
  EXPECT_TRUE(SamePicture(viaSvg.image, direct.image, Tolerance::AntiAliased));

}

INSTANTIATE_TEST_SUITE_P(Corpus, VectorModes,
                         ::testing::Values(VectorCase{"tool_epstool_wmf_deb_transistor.eps", false},
                                           VectorCase{"tool_epstool_wmf_mono_fig2dev.eps", false},
                                           VectorCase{"repo_mdx_mathematica.eps", true},
                                           VectorCase{"repo_exiv2_eps-flat_oodraw_ai-3-lev2.eps", true}),
                         [](const ::testing::TestParamInfo<VectorCase>& info) {
                           std::string name = info.param.corpusName;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace it
