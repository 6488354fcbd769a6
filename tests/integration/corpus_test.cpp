// The whole real-world corpus through the kernel's host side with the real
// filters, companions and codecs: every file gets a result code from the
// documented set, within the renderer's own time limit, and leaves no kernel
// block, handle, memory stream, child process or temporary file behind (the
// fixture checks those after each file). Where the kernel's choice of filter
// hands a file to the PostScript/PDF filter (vector EPS, raster EPS whose
// prolog the scan does not resolve, PDF) the load is held against
// Ghostscript's own rendering in the corpus.
//
// With KV_CORPUS_TABLE=1 in the environment each file also prints one row of
// the table kept in CORPUS.md.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "integration_support.h"

namespace it {
namespace {

// The renderer's own limit for each file, and what a call may take beyond it
// (start-up, reading the raster back, the kernel's own work).
constexpr int kTimeLimit = 20;
constexpr double kSlack = 10;

// Files whose rendering differs from Ghostscript's by design.
const std::map<std::string, std::string> kKnownDifferences = {
    // The filter hides the leading Ctrl-D from Ghostscript, which otherwise
    // does not take the file for EPS and renders a whole A4 page.
    {"derived_ctrlD_pnmtops_grey.eps", "Ctrl-D hidden: EPS size, not A4"},
    // The filter takes an (atend) bounding box from the trailer; Ghostscript
    // ignores it and renders the whole A4 page.
    {"repo_pillow_zero_bb_trailer.eps", "(atend) box from the trailer, not A4"},
    // The page is set up from the header box; Ghostscript's own EPS crop
    // gives a blank A4 sheet for this file.
    {"tool_gm_eps3_grey64x48.eps", "page from the header box, not a blank A4"},
    // PostScript that is not EPS is cropped to its header box; Ghostscript
    // draws the whole A4 sheet.
    {"tool_im_ps_rgb70x46.ps", "cropped to the header box, not A4"},
};

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names = DirectoryEntries(std::string(KV_CORPUS_DIR) + "/files");
  return names;
}

std::string Code(KV_RESULT r) { return std::string(KernelResultName(r)); }

class CorpusFile : public IntegrationTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CorpusFile, DefinedAnswerWithinTheLimitAndNothingLeftBehind) {
  const std::string name = GetParam();
  const std::string path = Corpus(name);
  LoadSettings settings;
  settings.timeLimit = kTimeLimit;

  KvFileInfo info{};
  std::string filter;
  auto start = std::chrono::steady_clock::now();
  const KV_RESULT recognised = Info(path, settings, &info, &filter);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(Documented(recognised)) << "KvHostInfo answered " << recognised;
  EXPECT_LT(seconds, kTimeLimit + kSlack) << "KvHostInfo";

  // What the EPS filter alone makes of the file: whether the prolog scan
  // resolves it as the filter's own raster.
  LoadSettings epsOnly = settings;
  epsOnly.filter = "eps";
  KvFileInfo epsInfo{};
  const KV_RESULT epsAnswer = Info(path, epsOnly, &epsInfo, nullptr);
  EXPECT_TRUE(Documented(epsAnswer)) << "the EPS filter answered " << epsAnswer;

  start = std::chrono::steady_clock::now();
  const HostLoad load = Load(path, settings);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(Documented(load.result)) << "KvHostLoad answered " << load.result;
  EXPECT_LT(seconds, kTimeLimit + kSlack) << "KvHostLoad";
  if (recognised == SUCCESS && load.result == SUCCESS) {
    EXPECT_EQ(load.filter, filter);
    EXPECT_EQ(load.info.Format, info.Format);
    EXPECT_EQ(load.image.width, load.info.Width);
    EXPECT_EQ(load.image.height, load.info.Height);
    // What recognition described is what loads.
    EXPECT_EQ(load.image.width, info.Width);
    EXPECT_EQ(load.image.height, info.Height);
  }
  // The same with a resolution and a width asked for, which every route
  // draws the page at (a raster EPS at its box too): described as it loads.
  for (const bool byWidth : {false, true}) {
    LoadSettings sized = settings;
    if (byWidth) {
      sized.width = 300;
    } else {
      sized.dpi = 150;
      sized.flags = LOAD_FLAG_AT_RESOLUTION;
    }
    KvFileInfo sizedInfo{};
    const KV_RESULT described = Info(path, sized, &sizedInfo, nullptr);
    const HostLoad sizedLoad = Load(path, sized);
    EXPECT_TRUE(Documented(described)) << described;
    EXPECT_TRUE(Documented(sizedLoad.result)) << sizedLoad.result;
    if (described == SUCCESS && sizedLoad.result == SUCCESS) {
      EXPECT_EQ(sizedLoad.image.width, sizedInfo.Width) << (byWidth ? "--width 300" : "--dpi 150");
      EXPECT_EQ(sizedLoad.image.height, sizedInfo.Height) << (byWidth ? "--width 300" : "--dpi 150");
      // A page drawn at a width is that wide; a preview keeps its own size.
      if (byWidth && (sizedLoad.info.InfoFlags & INFO_FLAG_RENDERED) != 0 && sizedLoad.info.Format != FORMAT_WMF &&
          sizedLoad.info.Format != FORMAT_EPS_WMF) {
        EXPECT_EQ(sizedLoad.image.width, 300);
      }
    }
  }

  // A DOS EPS file's preview, when the host passes over the PostScript.
  std::string skipped = "-";
  const bool dos = info.Format == FORMAT_EPS_POSTSCRIPT || info.Format == FORMAT_EPS_TIFF ||
                   info.Format == FORMAT_EPS_WMF;
  if (dos) {
    LoadSettings skip = settings;
    skip.skipPostScript = true;
    const HostLoad preview = Load(path, skip);
    EXPECT_TRUE(Documented(preview.result)) << "preview load answered " << preview.result;
    skipped = preview.result == SUCCESS ? std::to_string(preview.info.Format) + " " +
                                              std::to_string(preview.image.width) + "x" +
                                              std::to_string(preview.image.height)
                                        : Code(preview.result);
  }

  // Whatever the route rendered is held against Ghostscript run on the file
  // by name: the filter reads Ghostscript's exact ppmraw, so RGB must be
  // equal. Where that rendering is grey, the grey load (the luma of RGB) is
  // also held against the corpus's pnggray rendering, and is equal too.
  std::string versusGs = "-";
  const bool rendered =
      load.result == SUCCESS && (load.filter == "pdf" || load.info.Format == FORMAT_EPS_POSTSCRIPT);
  const auto known = kKnownDifferences.find(name);
  if (rendered && known != kKnownDifferences.end()) {
    versusGs = known->second;
  } else if (rendered) {
    const Image gs = GsRender(path, 72, work_, true);
    if (gs.empty()) {
      versusGs = "gs fails";
    } else {
      EXPECT_TRUE(SamePixels(load.image, gs));
      versusGs = load.image.rgb == gs.rgb ? "exact" : "DIFFERS";
      bool colour = false;
      for (size_t i = 0; i + 2 < gs.rgb.size() && !colour; i += 3)
        colour = gs.rgb[i] != gs.rgb[i + 1] || gs.rgb[i + 1] != gs.rgb[i + 2];
      const std::string render = CorpusRender(name);
      if (!colour && !render.empty()) {
        LoadSettings grey = settings;
        grey.grey = true;
        const HostLoad greyLoad = Load(path, grey);
        ASSERT_EQ(greyLoad.result, SUCCESS);
        const Image reference = ReadPngFile(render);
        ASSERT_EQ(greyLoad.image.width, reference.width);
        ASSERT_EQ(greyLoad.image.height, reference.height);
        const std::vector<uint8_t> got = Grey(greyLoad.image), want = Grey(reference);
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_EQ(worst, 0) << "grey differs from the corpus rendering by up to " << worst;
        versusGs += ", grey " + std::to_string(worst);
      } else if (colour) {
        versusGs += ", colour";
      }
    }
  }

  if (const char* table = std::getenv("KV_CORPUS_TABLE"); table != nullptr && table[0] == '1') {
    std::printf("| %s | %s | %s %d | %s | %s | %s | %s |\n", name.c_str(), filter.empty() ? "-" : filter.c_str(),
                Code(recognised).c_str(), info.Format,
                epsAnswer == SUCCESS ? std::to_string(epsInfo.Format).c_str() : Code(epsAnswer).c_str(),
                load.result == SUCCESS
                    ? (std::to_string(load.image.width) + "x" + std::to_string(load.image.height)).c_str()
                    : Code(load.result).c_str(),
                skipped.c_str(), versusGs.c_str());
  }
}

// The whole corpus at once through `epsx convert --jobs 8 --outdir`: the
// files that load through the host side are written with the same pixels,
// the others are reported and leave no output, and the exit status says
// that some failed.
class CorpusBatch : public IntegrationTest {};

TEST_F(CorpusBatch, EpsxWritesWhatTheHostSideLoads) {
  const std::string out = Work("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  // The host side loads with the library's default, the renderer's own pixels.
  std::vector<std::string> args = {EpsxBinary(), "convert",  "--no-antialias", "--jobs", "8",
                                   "--outdir",   out,          "--format",       "ppm"};
  for (const std::string& name : CorpusFiles()) args.push_back(Corpus(name));
  std::string err;
  EXPECT_EQ(RunProgram(args, "", &err, 600), 1) << err;
  size_t written = 0;
  for (const std::string& name : CorpusFiles()) {
    SCOPED_TRACE(name);
    const std::string output = out + "/" + name.substr(0, name.rfind('.')) + ".ppm";
    const HostLoad load = Load(Corpus(name));
    if (load.result != SUCCESS) {
      EXPECT_FALSE(Exists(output));
      EXPECT_NE(err.find(name + ": " + KernelResultName(load.result)), std::string::npos) << err;
      continue;
    }
    ++written;
    EXPECT_TRUE(SamePixels(ReadPnm(output), load.image));
  }
  EXPECT_EQ(DirectoryEntries(out).size(), written);
}

INSTANTIATE_TEST_SUITE_P(All, CorpusFile, ::testing::ValuesIn(CorpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace it
