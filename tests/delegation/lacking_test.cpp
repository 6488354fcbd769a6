// Companion libraries that load but lack an entry: filters without "fltLoad"
// and a PDF codec without its distiller; an SVG codec without its drawing.
#include "support.h"

KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes/lacking:" KV_BINARY_DIR "/fakes/nodraw:" KV_BINARY_DIR "/fakes")

namespace {

using namespace dt;

class Lacking : public ::testing::Test {
 protected:
  void SetUp() override {
    Env();
    path = Put("all.eps", DosEps(S(PostScriptText()), {}, S(TiffBytes())));
  }
  void TearDown() override { ExpectNothingLive(); }
  std::string path;
};

TEST_F(Lacking, AFilterWithoutFltLoadIsMissingForLoads) {
  fake::FilterState* tiff = Filter(1, true, "lacking/");
  ASSERT_NE(tiff, nullptr);
  File f(path);
  Load l(path, FORMAT_EPS_TIFF);
  const int64_t redirects = KernelDebugRedirectCalls();
  EXPECT_EQ(eps::DelegateLoad(&l.request, f.h, 1, 30, 10), ERROR_TIFF_MISSING);
  EXPECT_EQ(KernelDebugRedirectCalls(), redirects);
  EXPECT_EQ(fltLoad(&l.request), ERROR_TIFF_MISSING);
  // The library itself is there: recognition reaches its fltInfo.
  KvFileInfo info{};
  EXPECT_EQ(Info(path, &info, LOAD_FLAG_SKIP_POSTSCRIPT), SUCCESS);
  EXPECT_EQ(info.Format, FORMAT_EPS_TIFF);
  EXPECT_EQ(tiff->infoCalls, 1);
}

TEST_F(Lacking, PostScriptNeedsFltLoadAndTheDistiller) {
  Load zero(path, FORMAT_EPS_POSTSCRIPT, 0);
  EXPECT_EQ(fltLoad(&zero.request), ERROR_PDF_MISSING);
  for (int32_t mode : {2, 3}) {
    Load l(path, FORMAT_EPS_POSTSCRIPT, mode);
    l.request.LoadFunction = &LoadEmptySvgDocument;
    EXPECT_EQ(fltLoad(&l.request), ERROR_PDF_MISSING);
    ExpectNothingLive();
  }
}

}  // namespace
