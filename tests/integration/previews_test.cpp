// DOS EPS files made by epstool from raster EPS whose pixels are known, loaded
// through the kernel's host side and through the epsx tool. With the
// PostScript skipped the preview comes back exactly as the independent
// decoders read the preview epstool extracts (libtiff for TIFF; for WMF the
// bitmap epstool embedded, which is Ghostscript's rendering); without it the
// PostScript section is rendered exactly as Ghostscript renders the
// extracted section itself (both read raw PPM from Ghostscript, so the
// comparison is exact).
#include <string>
#include <tuple>
#include <vector>

#include "integration_support.h"

namespace it {
namespace {

struct PreviewCase {
  const char* name;
  std::vector<std::string> epstool;  // the options that add the preview
  int32_t format;
  int32_t previewFlag;
  int32_t bitsPerPixel;  // of the preview as the TIFF or WMF filter describes it
  bool wmf;
  // For the RGB source, whose pixels every renderer samples once: the preview
  // carries the known pixels themselves (colour previews only).
  bool carriesKnownColour;
};

const PreviewCase kPreviews[] = {
    {"tiff4", {"--add-tiff4-preview"}, FORMAT_EPS_TIFF, 1, 1, false, false},
    {"tiff6u", {"--add-tiff6u-preview"}, FORMAT_EPS_TIFF, 1, 24, false, true},
    {"tiff6p", {"--add-tiff6p-preview"}, FORMAT_EPS_TIFF, 1, 24, false, true},
    {"tiffg4", {"--add-tiff-preview", "--device", "tiffg4"}, FORMAT_EPS_TIFF, 1, 1, false, false},
    {"tifflzw", {"--add-tiff-preview", "--device", "tifflzw"}, FORMAT_EPS_TIFF, 1, 1, false, false},
    {"tiffgray", {"--add-tiff-preview", "--device", "tiffgray"}, FORMAT_EPS_TIFF, 1, 8, false, false},
    {"tiff24nc", {"--add-tiff-preview", "--device", "tiff24nc"}, FORMAT_EPS_TIFF, 1, 24, false, true},
    {"tiff6p_reversed", {"--add-tiff6p-preview", "--doseps-reverse"}, FORMAT_EPS_TIFF, 1, 24, false, true},
    {"wmf", {"--add-metafile-preview"}, FORMAT_EPS_WMF, 0, 24, true, true},
    {"wmf_grey", {"--add-metafile-preview", "--device", "pgmraw"}, FORMAT_EPS_WMF, 0, 24, true, false},
    {"wmf_mono", {"--add-metafile-preview", "--device", "pbmraw"}, FORMAT_EPS_WMF, 0, 24, true, false},
    {"wmf_reversed", {"--add-metafile-preview", "--doseps-reverse"}, FORMAT_EPS_WMF, 0, 24, true, true},
};

enum class Source { GreySavedByFilter, RgbFromPnmtops };

class Previews : public IntegrationTest, public ::testing::WithParamInterface<std::tuple<PreviewCase, Source>> {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    const auto& [c, source] = GetParam();
    rgb_ = source == Source::RgbFromPnmtops;
    const std::string src = Work("source.eps");
    known_ = rgb_ ? WriteRgbPnmtops(src, work_) : SaveGreyBlocks(src, 40, 24);
    ASSERT_FALSE(known_.empty());
    dos_ = Work("dos.eps");
    std::vector<std::string> args = c.epstool;
    args.push_back(src);
    args.push_back(dos_);
    ASSERT_TRUE(Epstool(args));
    ASSERT_TRUE(Epstool({"--extract-preview", dos_, Work("preview")}));
    ASSERT_TRUE(Epstool({"--extract-postscript", dos_, Work("section.eps")}));
    preview_ = c.wmf ? ReadWmfBitmap(Work("preview")) : ReadTiffFile(Work("preview"));
    ASSERT_FALSE(preview_.empty()) << "the extracted preview does not decode";
    rendered_ = GsRender(Work("section.eps"), 72, work_);
    ASSERT_FALSE(rendered_.empty());
  }
  bool rgb_ = false;
  Image known_, preview_, rendered_;
  std::string dos_;
};

TEST_P(Previews, HostSideGivesThePreviewOrThePostScript) {
  const PreviewCase& c = std::get<0>(GetParam());
  LoadSettings skip;
  skip.skipPostScript = true;
  KvFileInfo info{};
  std::string filter;
  ASSERT_EQ(Info(dos_, skip, &info, &filter), SUCCESS);
  EXPECT_EQ(filter, "eps");
  EXPECT_EQ(info.Format, c.format);
  EXPECT_EQ(info.PreviewFlag, c.previewFlag);
  EXPECT_EQ(info.BitsPerPixel, c.bitsPerPixel);
  EXPECT_EQ(info.Width, preview_.width);
  EXPECT_EQ(info.Height, preview_.height);

  HostLoad previewLoad = Load(dos_, skip);
  ASSERT_EQ(previewLoad.result, SUCCESS);
  EXPECT_EQ(previewLoad.info.Format, c.format);
  EXPECT_TRUE(SamePixels(previewLoad.image, preview_));
  if (rgb_ && c.carriesKnownColour) {
    EXPECT_TRUE(SamePixels(previewLoad.image, known_));
  }

  // The same bytes served from memory ("srcMemory" to the filters).
  const std::string bytes = ReadBytes(dos_);
  HostLoad fromMemory = LoadMemory(bytes, skip);
  ASSERT_EQ(fromMemory.result, SUCCESS);
  EXPECT_EQ(fromMemory.info.Format, c.format);
  EXPECT_TRUE(SamePixels(fromMemory.image, preview_));
  fromMemory = LoadMemory(bytes, {});
  ASSERT_EQ(fromMemory.result, SUCCESS);
  EXPECT_EQ(fromMemory.info.Format, FORMAT_EPS_POSTSCRIPT);
  EXPECT_TRUE(SamePixels(fromMemory.image, rendered_));

  // The extracted preview on its own goes to the TIFF or WMF filter.
  HostLoad plain = Load(Work("preview"));
  ASSERT_EQ(plain.result, SUCCESS);
  EXPECT_EQ(plain.filter, c.wmf ? "wmf" : "tiff");
  EXPECT_EQ(plain.info.Format, c.wmf ? FORMAT_WMF : FORMAT_TIFF);
  EXPECT_TRUE(SamePixels(plain.image, preview_));

  ASSERT_EQ(Info(dos_, {}, &info, &filter), SUCCESS);
  EXPECT_EQ(filter, "eps");
  EXPECT_EQ(info.Format, FORMAT_EPS_POSTSCRIPT);
  EXPECT_EQ(info.PreviewFlag, 0);
  HostLoad full = Load(dos_);
  ASSERT_EQ(full.result, SUCCESS);
  EXPECT_EQ(full.info.Format, FORMAT_EPS_POSTSCRIPT);
  EXPECT_TRUE(SamePixels(full.image, rendered_));
  if (rgb_) {
    EXPECT_TRUE(SamePixels(full.image, known_));
  }
}

TEST_P(Previews, EpsxToolGivesTheSameAnswers) {
  const PreviewCase& c = std::get<0>(GetParam());
  const std::string json = Work("info.json");
  ASSERT_EQ(RunProgram({EpsxBinary(), "info", "--json", "--skip-postscript", dos_}, json), 0);
  const std::string skipped = ReadBytes(json);
  EXPECT_NE(skipped.find("\"format\":" + std::to_string(c.format) + ","), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("\"preview_flag\":" + std::to_string(c.previewFlag)), std::string::npos) << skipped;
  ASSERT_EQ(RunProgram({EpsxBinary(), "info", "--json", dos_}, json), 0);
  EXPECT_NE(ReadBytes(json).find("\"format\":300,"), std::string::npos) << ReadBytes(json);

  std::string err;
  ASSERT_EQ(RunProgram({EpsxBinary(), "convert", "--skip-postscript", dos_, Work("preview.ppm")}, "", &err), 0) << err;
  EXPECT_TRUE(SamePixels(ReadPnm(Work("preview.ppm")), preview_));
  ASSERT_EQ(RunProgram({EpsxBinary(), "convert", dos_, Work("rendered.ppm")}, "", &err), 0) << err;
  EXPECT_TRUE(SamePixels(ReadPnm(Work("rendered.ppm")), rendered_));
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<PreviewCase, Source>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Source::RgbFromPnmtops ? "_rgb" : "_grey");
}

INSTANTIATE_TEST_SUITE_P(Epstool, Previews,
                         ::testing::Combine(::testing::ValuesIn(kPreviews),
                                            ::testing::Values(Source::GreySavedByFilter, Source::RgbFromPnmtops)),
                         CaseName);

}  // namespace
}  // namespace it
