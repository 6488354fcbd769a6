// One file through each LoadMode: 0 renders the PostScript with the
// PostScript/PDF filter, 2 distils it to PDF and loads that, 3 distils it
// and draws the PDF's SVG translation. The pictures agree within what the
// renderers' anti-aliasing changes (see Tolerance in the support header);
// a raster placed one pixel per point agrees exactly, since every renderer
// then samples each source pixel once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// Whole PostScript files and PDFs, which the PostScript/PDF filter
// recognises: every LoadMode takes effect. Ghostscript is a wrapper that
// writes down each start, so the test sees which route ran.
struct DocumentCase {
  const char* name;
  std::string text;  // PostScript; empty: a PDF distilled from kPlainPostScript
  bool pdf;
};
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

constexpr char kPlainPostScript[] =
    "%!PS-Adobe-3.0\n<< /PageSize [60 40] >> setpagedevice\n"
    "0 0 1 setrgbcolor 5 5 30 20 rectfill 1 0 0 setrgbcolor 40 10 15 25 rectfill showpage\n";

const DocumentCase kDocuments[] = {
    {"plain_postscript", kPlainPostScript, false},
    {"eps_without_dos_header",
     "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 10 50 40\n0 0.5 0 setrgbcolor 15 15 20 20 rectfill showpage\n",
     false},
    {"pdf", "", true},
};

class DocumentModes : public IntegrationTest, public ::testing::WithParamInterface<DocumentCase> {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    log_ = Work("gs-starts.log");
    const std::string wrapper = Work("gs-wrapper.sh");
    WriteBytes(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nexec /usr/bin/gs \"$@\"\n");
    ::chmod(wrapper.c_str(), 0700);
    ::setenv("KV_GS_PROGRAM", wrapper.c_str(), 1);
    const DocumentCase& c = GetParam();
    file_ = Work(c.pdf ? "document.pdf" : "document.ps");
    if (c.pdf) {
      WriteBytes(Work("source.ps"), kPlainPostScript);
      ASSERT_EQ(RunProgram({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                            "-sOutputFile=" + file_, Work("source.ps")}),
                0);
    } else {
      WriteBytes(file_, c.text);
    }
  }
  void TearDown() override {
    ::unsetenv("KV_GS_PROGRAM");
    IntegrationTest::TearDown();
  }
  // The starts of Ghostscript since the last call, as a device name each.
  std::vector<std::string> Starts() {
    std::vector<std::string> devices;
    const std::string text = Exists(log_) ? ReadBytes(log_) : "";
    for (size_t at = 0; (at = text.find("-sDEVICE=", at)) != std::string::npos; ++at) {
      devices.push_back(text.substr(at + 9, text.find(' ', at) - at - 9));
    }
    ::unlink(log_.c_str());
    return devices;
  }
  std::string log_, file_;
};

TEST_P(DocumentModes, EveryModeTakesItsOwnRoute) {
  const bool pdf = GetParam().pdf;
  HostLoad direct = Load(file_);
  ASSERT_EQ(direct.result, SUCCESS);
  EXPECT_EQ(direct.filter, "pdf");
  EXPECT_EQ(direct.info.Format, pdf ? FORMAT_PDF : FORMAT_POSTSCRIPT);
  std::vector<std::string> starts = Starts();
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "pdfwrite"), 0);

  for (int32_t mode : {2, 3}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.mode = mode;
    HostLoad load = Load(file_, settings);
    ASSERT_EQ(load.result, SUCCESS);
    starts = Starts();
    // PostScript is distilled; a PDF goes straight to the PDF load (which
    // renders it) or the SVG drawing (which needs no renderer).
    EXPECT_EQ(std::count(starts.begin(), starts.end(), "pdfwrite"), pdf ? 0 : 1);
    if (pdf && mode == 3) {
      EXPECT_TRUE(starts.empty());
    }
    EXPECT_TRUE(SamePicture(load.image, direct.image, mode == 2 ? Tolerance::SameRenderer : Tolerance::AntiAliased));
    // The tool's --mode reaches the same route.
    std::string err;
    const std::string out = Work("mode.ppm");
    ASSERT_EQ(RunProgram({EpsxBinary(), "convert", "--mode", std::to_string(mode), file_, out}, "", &err), 0) << err;
    starts = Starts();
    EXPECT_EQ(std::count(starts.begin(), starts.end(), "pdfwrite"), pdf ? 0 : 1);
    EXPECT_TRUE(SamePixels(ReadPnm(out), load.image));
  }
  for (int32_t mode : {1, 4, -1}) {
    LoadSettings settings;
    settings.mode = mode;
    EXPECT_EQ(Load(file_, settings).result, ERROR_NOT_SUPPORTED) << mode;
  }
}

// The load options that concern the distilling reach it: the whole sheet
// (PostScript with a header box is otherwise cropped to it in every mode),
// and the time limit (a program that never ends is stopped by it, not by
// the distiller's default of 30 s).
TEST_F(LoadModes, TheWholeSheetAndTheTimeLimitReachTheDistiller) {
  const std::string boxed = Work("boxed.ps");
  WriteBytes(boxed, "%!PS-Adobe-3.0\n%%BoundingBox: 10 20 50 40\n%%EndComments\n"
                    "0 setgray 15 25 20 10 rectfill showpage\n");
  for (uint32_t flags : {0u, static_cast<uint32_t>(LOAD_FLAG_FULL_PAGE)}) {
    LoadSettings settings;
    settings.flags = flags;
    const HostLoad direct = Load(boxed, settings);
    ASSERT_EQ(direct.result, SUCCESS);
    EXPECT_EQ(direct.image.width, flags != 0 ? 595 : 40);
    for (int32_t mode : {2, 3}) {
      SCOPED_TRACE("LoadMode " + std::to_string(mode) + ", flags " + std::to_string(flags));
      settings.mode = mode;
      const HostLoad distilled = Load(boxed, settings);
      ASSERT_EQ(distilled.result, SUCCESS);
      EXPECT_EQ(distilled.image.width, direct.image.width);
      EXPECT_EQ(distilled.image.height, direct.image.height);
    }
  }
  const std::string endless = Work("endless.ps");
  // Its box gives its size without a run, so the distiller is the first to run it.
  WriteBytes(endless, "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 10 10\n%%EndComments\n{ 1 pop } loop\n");
  LoadSettings settings;
  settings.mode = 2;
  settings.timeLimit = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Load(endless, settings).result, ERROR_TIME_LIMIT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  settings.timeLimit = -1;
  EXPECT_EQ(Load(boxed, settings).result, ERROR_INVALID_PARAMETER);
}

// The distiller draws every page in the document's box, as the direct
// route does: page 2 of a document whose box does not start at the origin
// shows its own drawing, where it lies in the box.
TEST_F(LoadModes, EveryPageOfABoxedDocumentIsDistilledInItsBox) {
  const std::string path = std::string(KV_TEST_DATA) + "/page/two_pages_in_a_box.ps";  // box 100 100 300 200
  for (int32_t mode : {0, 2}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.page = 2;
    settings.mode = mode;
    const HostLoad load = Load(path, settings);
    ASSERT_EQ(load.result, SUCCESS);
    ASSERT_EQ(load.image.width, 200);
    ASSERT_EQ(load.image.height, 100);
    // 200 170 90 20 rectfill: ink over x 100..189, y 10..29 from the top.
    int64_t inkInside = 0, inkOutside = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 200; ++x) {
        const bool dark = load.image.rgb[(static_cast<size_t>(y) * 200 + x) * 3] < 128;
        (x >= 100 && x < 190 && y >= 10 && y < 30 ? inkInside : inkOutside) += dark;
      }
    }
    EXPECT_EQ(inkInside, 90 * 20);
    EXPECT_EQ(inkOutside, 0);
  }
}

// A document that asks for a page of its own is distilled on its box, as
// the direct route draws it.
TEST_F(LoadModes, TheBoxStaysThePageThroughTheDistiller) {
  struct Case {
    const char* file;
    int32_t width, height;
  } const cases[] = {
      {"box_asks_for_a4.eps", 567, 816},
      {"tiny_box_asks_for_a_huge_page.eps", 10, 10},  // 16000 x 16000 asked: past the limit below
      {"box_with_driver_features.ps", 200, 100},
      {"box_with_paper_names.eps", 100, 50},
  };
  KernelSetPixelLimit(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LoadSettings settings;
    settings.mode = 2;
    const HostLoad load = Load(std::string(KV_TEST_DATA) + "/page/" + c.file, settings);
    EXPECT_EQ(load.result, SUCCESS);
    EXPECT_EQ(load.image.width, c.width);
    EXPECT_EQ(load.image.height, c.height);
  }
  KernelSetPixelLimit(0);
}

INSTANTIATE_TEST_SUITE_P(Whole, DocumentModes, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

// The distiller keeps images lossless: photographs (JPEG and raw samples,
// grey, RGB and CMYK) come back through a PDF with the pixels LoadMode 0
// renders.
TEST_F(LoadModes, DistilledPhotosEqualTheDirectRendering) {
  for (const char* name : {"deb_cfi-sv_Image1_photoshop.eps", "repo_exiv2_eps-flat_photoshop-e9-win-doseps.eps",
                           "repo_mdx_Photoshop_Eps_Sample.eps", "repo_exiv2_eps-flat_photoshop-cs5-ascii.eps",
                           "deb_pdftex_pic_tiff2ps_rgb.eps", "repo_pillow_pil_sample_cmyk.eps"}) {
    SCOPED_TRACE(name);
    const HostLoad direct = Load(Corpus(name));
    ASSERT_EQ(direct.result, SUCCESS);
    LoadSettings settings;
    settings.mode = 2;
    const HostLoad viaPdf = Load(Corpus(name), settings);
    ASSERT_EQ(viaPdf.result, SUCCESS);
    EXPECT_TRUE(SamePixels(viaPdf.image, direct.image));
  }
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

// A name of 260 UTF-16 units or more, which the host takes (up to 4096) but
// the distiller's record cannot hold, reaches the distiller through a
// temporary copy of the document, as a memory stream does: the pixels are
// those of the same file under a short name.
TEST_F(LoadModes, LongNamesReachTheDistillerThroughACopy) {
  ASSERT_FALSE(SaveGreyBlocks(Work("blocks.eps"), 40, 24).empty());
  WriteBytes(Work("plain.ps"), kPlainPostScript);
  std::string folder = work_;
  while (folder.size() < KV_MAX_PATH + 10) {
    folder += "/" + std::string(60, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  }
  for (const char* name : {"blocks.eps", "plain.ps"}) {
    const std::string longName = folder + "/" + name;
    WriteBytes(longName, ReadBytes(Work(name)));
    for (int32_t mode : {2, 3}) {
      SCOPED_TRACE(std::string(name) + ", LoadMode " + std::to_string(mode));
      LoadSettings settings;
      settings.mode = mode;
      const HostLoad shortLoad = Load(Work(name), settings);
      const HostLoad longLoad = Load(longName, settings);
      ASSERT_EQ(shortLoad.result, SUCCESS);
      ASSERT_EQ(longLoad.result, SUCCESS);
      EXPECT_TRUE(SamePixels(longLoad.image, shortLoad.image));
    }
  }
}

}  // namespace
}  // namespace it
