// EPSI previews through the kernel's host side and epsx, with the PostScript
// passed over: the corpus's EPSI files give their previews exactly as a
// plain reference decoding of the comments reads them, previews that epstool
// adds give Ghostscript's own rendering (epstool writes that rendering as the
// preview), and none of it starts a renderer: the PostScript/PDF companion is
// pointed at a program that does not exist.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "integration_support.h"

namespace it {
namespace {

// The seven corpus files that carry an EPSI preview.
const char* const kEpsiFiles[] = {
    "deb_cdlabelgen_recycle_epsi.eps",
    "repo_exiv2_eps-flat_inkscape-epsi.eps",
    "repo_exiv2_eps-nested_noxmp_oodraw-lev2-epsi.eps",
    "tool_epstool_i_pnmtops_grey.epsi",
    "tool_fig2dev_eps_A_epsi.eps",
    "tool_gs_ps2epsi_pnmtops_grey.epsi",
    "tool_im_epsi_rgb70x46.epsi",
};

// The preview as the comments say it, read the plainest way: the numbers
// of the header line, then every digit of the lines that follow it.
Image ReferencePreview(const std::string& bytes) {
  Image image;
  const size_t key = bytes.find("%%BeginPreview:");
  if (key == std::string::npos) return image;
  std::istringstream lines(bytes.substr(key));
  std::string line;
  std::getline(lines, line);
  int w = 0, h = 0, depth = 0, count = 0;
  if (std::sscanf(line.c_str(), "%%%%BeginPreview: %d %d %d %d", &w, &h, &depth, &count) != 4) return image;
  std::string digits;
  for (int i = 0; i < count && std::getline(lines, line); ++i) {
    for (char c : line.substr(1))
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  const size_t rowBytes = (static_cast<size_t>(w) * depth + 7) / 8;
  if (digits.size() < 2 * rowBytes * h) return image;
  image.width = w;
  image.height = h;
  const int highest = (1 << depth) - 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t bit = static_cast<size_t>(x) * depth;
      const int byte = std::stoi(digits.substr(2 * (y * rowBytes + bit / 8), 2), nullptr, 16);
      const int value = (byte >> (8 - depth - bit % 8)) & highest;
      const uint8_t grey = static_cast<uint8_t>(255 - value * 255 / highest);
      image.rgb.insert(image.rgb.end(), {grey, grey, grey});
    }
  }
  return image;
}

class EpsiPreviews : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    const char* old = std::getenv("KV_GS_PROGRAM");
    hadGs_ = old != nullptr;
    if (hadGs_) oldGs_ = old;
    ::setenv("KV_GS_PROGRAM", "/nonexistent/gs", 1);
  }
  void TearDown() override {
    if (hadGs_) ::setenv("KV_GS_PROGRAM", oldGs_.c_str(), 1);
    else ::unsetenv("KV_GS_PROGRAM");
    IntegrationTest::TearDown();
  }
  bool hadGs_ = false;
  std::string oldGs_;
};

LoadSettings PassOverPostScript() {
  LoadSettings settings;
  settings.skipPostScript = true;
  return settings;
}

TEST_F(EpsiPreviews, CorpusFilesGiveTheirPreviewsWithoutARenderer) {
  for (const char* name : kEpsiFiles) {
    SCOPED_TRACE(name);
    const std::string path = Corpus(name);
    const Image want = ReferencePreview(ReadBytes(path));
    ASSERT_FALSE(want.empty());
    KvFileInfo info{};
    std::string filter;
    ASSERT_EQ(Info(path, PassOverPostScript(), &info, &filter), SUCCESS);
    EXPECT_EQ(filter, "eps");
    EXPECT_EQ(info.Format, FORMAT_EPS_EPSI);
    EXPECT_EQ(info.Width, want.width);
    EXPECT_EQ(info.Height, want.height);
    const HostLoad load = Load(path, PassOverPostScript());
    ASSERT_EQ(load.result, SUCCESS);
    EXPECT_EQ(load.bitsPerPixel, 8);
    EXPECT_TRUE(SamePixels(load.image, want));
    // Without the flag the file is rendered, and there is no renderer.
    EXPECT_EQ(Load(path).result, ERROR_RENDERER_MISSING);
  }
}

// epstool's EPSI preview is Ghostscript's 72 dpi rendering of the page, in
// grey (pgmraw) or as one bit (its default, pbmraw).
TEST_F(EpsiPreviews, EpstoolPreviewsAreGhostscriptsRendering) {
  const std::string source = Work("source.eps");
  ASSERT_FALSE(SaveGreyBlocks(source, 40, 24).empty());
  for (const char* device : {"pgmraw", "pbmraw"}) {
    SCOPED_TRACE(device);
    const std::string epsi = Work(std::string("epsi-") + device + ".eps");
    ASSERT_TRUE(Epstool({"--quiet", "--add-interchange-preview", "--device", device, source, epsi}));
    const std::string rendered = Work(std::string("gs-") + device + ".pnm");
    ::unsetenv("KV_GS_PROGRAM");
    ASSERT_EQ(RunProgram({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-r72",
                          std::string("-sDEVICE=") + device, "-sOutputFile=" + rendered, source}),
              0);
    ::setenv("KV_GS_PROGRAM", "/nonexistent/gs", 1);
    const Image want = ReadPnm(rendered);
    ASSERT_FALSE(want.empty());
    const HostLoad load = Load(epsi, PassOverPostScript());
    ASSERT_EQ(load.result, SUCCESS);
    EXPECT_EQ(load.info.Format, FORMAT_EPS_EPSI);
    EXPECT_TRUE(SamePixels(load.image, want));
  }
}

// A damaged preview is the answer when the load asked for the preview: the
// kernel does not hand the file to the next filter to be rendered instead,
// though a renderer is there to render it.
TEST_F(EpsiPreviews, DamagedPreviewIsTheAnswerNotARendering) {
  if (hadGs_) ::setenv("KV_GS_PROGRAM", oldGs_.c_str(), 1);
  else ::unsetenv("KV_GS_PROGRAM");
  const std::string path = Work("damaged.eps");
  WriteBytes(path,
             "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 2\n%%EndComments\n%%BeginPreview: 8 2 1 2\n% ff\n% zz\n"
             "%%EndPreview\nshowpage\n");
  KvFileInfo info{};
  EXPECT_EQ(Info(path, PassOverPostScript(), &info, nullptr), ERROR_DAMAGED_FILE);
  EXPECT_EQ(Load(path, PassOverPostScript()).result, ERROR_DAMAGED_FILE);
  std::string err;
  EXPECT_EQ(RunProgram({EpsxBinary(), "convert", "--skip-postscript", path, Work("out.pgm")}, "", &err), 1);
  EXPECT_NE(err.find("ERROR_DAMAGED_FILE"), std::string::npos) << err;
  EXPECT_FALSE(Exists(Work("out.pgm")));
  EXPECT_EQ(Load(path).result, SUCCESS);  // rendered, when the PostScript is wanted
}

TEST_F(EpsiPreviews, EpsxConvertWritesThePreview) {
  const std::string path = Corpus("tool_gs_ps2epsi_pnmtops_grey.epsi");
  const std::string out = Work("preview.pgm");
  std::string err;
  ASSERT_EQ(RunProgram({EpsxBinary(), "convert", "--skip-postscript", path, out}, "", &err), 0) << err;
  EXPECT_TRUE(SamePixels(ReadPnm(out), ReferencePreview(ReadBytes(path))));
}

}  // namespace
}  // namespace it
