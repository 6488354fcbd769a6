// No companion or codec library anywhere: the kernel this program runs
// against is a link in a directory of its own, and the library path names an
// empty directory.
#include "support.h"

// The tests ask for the absent companions in three ways, by direct delegation, by recognition and
// by fltLoad, and check which code comes back. They rest on SetUp, which first proves that the
// running kernel sits in the directory of its own and then writes a file with all three sections.
// TearDown checks that no test left anything live.
KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes/missing")

namespace {

using namespace dt;

class Missing : public ::testing::Test {
 protected:
  void SetUp() override {
    Env();
    Dl_info where{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&KernelOpen), &where), 0);
    // Otherwise the kernel would find whatever companions were built beside it.
    const std::string kernel = where.dli_fname;
    // Cutting at the last slash leaves the directory, so /x/kernel-only/lib.so gives
    // /x/kernel-only; a name without a slash stays whole and fails the comparison.
    ASSERT_EQ(kernel.substr(0, kernel.rfind('/')), std::string(KV_BINARY_DIR) + "/fakes/kernel-only");
    path = Put("all.eps", DosEps(S(PostScriptText()), S(WmfBytes()), S(TiffBytes())));
  }
  void TearDown() override { ExpectNothingLive(); }
  std::string path;
};

TEST_F(Missing, DelegationsAnswerTheSlotsCodeAndTouchNothing) {
  // Indexed by slot, where TIFF is 1 and WMF is 2, although DosEps takes the WMF section before
  // the TIFF.
  const KV_RESULT codes[] = {ERROR_PDF_MISSING, ERROR_TIFF_MISSING, ERROR_WMF_MISSING};
  File f(path);
  for (int32_t slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(slot);
    // The address of token and the width of 31 are marks: a delegation that wrote to the request
    // before failing would change them.
    int token = 0;
    KvFilterData data{&token};
    KvFileInfo info{};
    info.Width = 31;
    KvInfoRequest request{f.h, &info, &data, nullptr};
    Load l(path, FORMAT_EPS_TIFF);
    const int64_t redirects = KernelDebugRedirectCalls();
    EXPECT_EQ(eps::DelegateInfo(&request, slot, 30, 10), codes[slot]);
    EXPECT_EQ(eps::DelegateLoad(&l.request, f.h, slot, 30, 10), codes[slot]);
    EXPECT_EQ(KernelDebugRedirectCalls(), redirects);
    EXPECT_EQ(info.Width, 31);
    EXPECT_EQ(data.FilterData, &token);
    EXPECT_EQ(eps::LoadCompanion(slot), 0);  // and a later call tries again
  }
}

TEST_F(Missing, RecognitionNeverReportsAMissingCompanion) {
  KvFileInfo info{};
  EXPECT_EQ(Info(path, &info), ERROR_EPS_NO_SECTION);
  const std::string wmfOnly = Put("wmf.eps", DosEps(S(PostScriptText()), S(WmfBytes()), {}));
  EXPECT_EQ(Info(wmfOnly, &info), ERROR_EPS_NO_SECTION);
}

TEST_F(Missing, LoadsAnswerTheMissingCodes) {
  Load tiff(path, FORMAT_EPS_TIFF);
  EXPECT_EQ(fltLoad(&tiff.request), ERROR_TIFF_MISSING);
  Load wmf(path, FORMAT_EPS_WMF);
  EXPECT_EQ(fltLoad(&wmf.request), ERROR_WMF_MISSING);
  Load ps(path, FORMAT_EPS_POSTSCRIPT, 0);
  EXPECT_EQ(fltLoad(&ps.request), ERROR_PDF_MISSING);
}

KV_RESULT NeverCalled(const KV_WCHAR*, uint64_t, KvLoadOptions*, KvFileInfo*) {
  ADD_FAILURE() << "LoadFunction called without a PDF";
  return SUCCESS;
}

TEST_F(Missing, WithoutTheDistillerNoPdfIsLeftBehind) {
  const std::string plain = Put("plain.eps", B(PostScriptText()));
  // The DOS EPS needs a temporary copy of its section while the plain file is distilled by its own
  // name, so both kinds of input are tried.
  for (const std::string& file : {path, plain}) {
    for (int32_t mode : {2, 3}) {
      SCOPED_TRACE(file + " mode " + std::to_string(mode));
      Load l(file, FORMAT_EPS_POSTSCRIPT, mode);
      l.request.LoadFunction = &NeverCalled;
      EXPECT_EQ(fltLoad(&l.request), ERROR_PDF_MISSING);
      ExpectNothingLive();
    }
  }
}

}  // namespace
