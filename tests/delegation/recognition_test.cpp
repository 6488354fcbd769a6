// DOS EPS recognition and the two delegations, against the fake companions:
// which section is probed, in which order, what each companion is shown, and
// what is left behind.
#include "support.h"

KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes")

namespace {

using namespace dt;

class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakes();
    ps = Filter(0, false);
    tiff = Filter(1, false);
    wmf = Filter(2, false);
    ASSERT_TRUE(ps && tiff && wmf);
  }
  void TearDown() override { ExpectNothingLive(); }
  int32_t Calls() const { return ps->infoCalls + tiff->infoCalls + wmf->infoCalls; }
  fake::FilterState *ps = nullptr, *tiff = nullptr, *wmf = nullptr;
};

struct RecognitionCase {
  const char* what;
  Bytes file;
  uint32_t flags;
  int32_t psAnswer, tiffAnswer;  // kSniff: judge by the bytes
  KV_RESULT result;
  int32_t format;
  int32_t previewFlag;  // starts at 77
  int32_t psCalls, tiffCalls, wmfCalls;
};

TEST_F(Recognition, ProbesTheSectionsInOrder) {
  const std::string text = PostScriptText();
  Bytes shortPs = DosEps(S(text), {}, S(TiffBytes()));
  PutLe32(shortPs, 4, static_cast<uint32_t>(shortPs.size() - 29));  // 29 bytes left after it
  Bytes psLengthZero = DosEps(S(text), {}, S(TiffBytes()));
  PutLe32(psLengthZero, 8, 0);
  Bytes tiffTooFar = DosEps(S(text), S(WmfBytes()), S(TiffBytes()));
  PutLe32(tiffTooFar, 20, 0x80000000u);
  Bytes tiffLengthWraps = DosEps({}, S(WmfBytes()), S(TiffBytes()));
  PutLe32(tiffLengthWraps, 24, 0xFFFFFFFFu);
  Bytes psLengthTooLong = DosEps(S(text), {}, S(TiffBytes()));
  PutLe32(psLengthTooLong, 8, 0x7FFFFFF0u);  // 30 + that is beyond 2^31
  // Ten bytes after the PostScript offset: probed, it would end recognition.
  Bytes psTenBytesBeforeEnd = DosEps(S(text), {}, S(TiffBytes()));
  PutLe32(psTenBytesBeforeEnd, 4, static_cast<uint32_t>(psTenBytesBeforeEnd.size() - 10));
  // 29 bytes with the magic, whose TIFF window (bytes 4 on) a companion would
  // accept, if the header were taken at all.
  const Bytes dos29 = B(kvtest::DosEps(0x002A4949u, 0, 0, 0, 4, 20).substr(0, 29));

  const int32_t k = fake::kSniff;
  const RecognitionCase cases[] = {
      {"no sections", DosEps({}, {}, {}), 0, k, k, ERROR_EPS_NO_SECTION, 0, 77, 0, 0, 0},
      {"PostScript accepted", DosEps(S(text), S(WmfBytes()), S(TiffBytes())), 0, k, k, SUCCESS, 300, 77, 1, 0, 0},
      {"skip flag: TIFF", DosEps(S(text), {}, S(TiffBytes())), LOAD_FLAG_SKIP_POSTSCRIPT, k, k, SUCCESS, 63, 1, 0, 1, 0},
      {"skip flag, no previews", DosEps(S(text), {}, {}), LOAD_FLAG_SKIP_POSTSCRIPT, k, k, ERROR_EPS_NO_SECTION, 0, 77, 0, 0, 0},
      {"short PostScript section", shortPs, 0, k, k, FAILURE, 0, 77, 0, 0, 0},
      {"blank before %!PS", DosEps(S(" " + text), {}, S(TiffBytes())), 0, k, k, SUCCESS, 63, 1, 0, 1, 0},
      {"line end before %!PS", DosEps(S("\n" + text), {}, S(TiffBytes())), 0, k, k, SUCCESS, 63, 1, 0, 1, 0},
      {"PostScript length 0", psLengthZero, 0, k, k, SUCCESS, 63, 1, 0, 1, 0},
      {"PostScript refused", DosEps(S(text), {}, S(TiffBytes())), 0, FAILURE, k, SUCCESS, 63, 1, 1, 1, 0},
      {"TIFF refused: no WMF", DosEps({}, S(WmfBytes()), S(TiffBytes())), 0, k, FAILURE, ERROR_EPS_NO_SECTION, 0, 77, 0, 1, 0},
      {"TIFF error: no WMF", DosEps({}, S(WmfBytes()), S(TiffBytes())), 0, k, ERROR_NO_MEMORY, ERROR_EPS_NO_SECTION, 0, 77, 0, 1, 0},
      {"WMF without TIFF", DosEps(S("garbage, not PostScript at all....."), S(WmfBytes()), {}), 0, k, k, SUCCESS, 64, 77, 0, 0, 1},
      {"WMF refused", DosEps({}, S(TiffBytes()), {}), 0, k, k, ERROR_EPS_NO_SECTION, 0, 77, 0, 0, 1},
      {"checksum 0", DosEps(S(text), {}, {}, 0x0000), 0, k, k, SUCCESS, 300, 77, 1, 0, 0},
      {"checksum 1234", DosEps(S(text), {}, {}, 0x1234), 0, k, k, SUCCESS, 300, 77, 1, 0, 0},
      {"TIFF beyond 2^31", tiffTooFar, LOAD_FLAG_SKIP_POSTSCRIPT, k, k, ERROR_EPS_NO_SECTION, 0, 77, 0, 0, 0},
      {"TIFF length wraps", tiffLengthWraps, 0, k, k, ERROR_EPS_NO_SECTION, 0, 77, 0, 0, 0},
      {"PostScript end beyond 2^31", psLengthTooLong, 0, k, k, SUCCESS, 63, 1, 0, 1, 0},
      {"skip flag: the probe is not read", psTenBytesBeforeEnd, LOAD_FLAG_SKIP_POSTSCRIPT, k, k, SUCCESS, 63, 1, 0, 1, 0},
      {"29 bytes with the magic", dos29, LOAD_FLAG_SKIP_POSTSCRIPT, k, k, FAILURE, 0, 77, 0, 0, 0},
      // Only "%!PS" exactly makes a PostScript section, even for a companion
      // that would take any "%!" (as the real PDF companion does).
      {"%! without PS", DosEps(S("%!Adobe" + text.substr(4)), {}, S(TiffBytes())), 0, SUCCESS, k, SUCCESS, 63, 1, 0, 1, 0},
      {"%!P without S", DosEps(S("%!Px" + text.substr(4)), {}, S(TiffBytes())), 0, SUCCESS, k, SUCCESS, 63, 1, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFakes();
    ps->infoAnswer = c.psAnswer;
    tiff->infoAnswer = c.tiffAnswer;
    const std::string path = Put("case.eps", c.file);
    KvFileInfo info{};
    info.PreviewFlag = 77;
    const int64_t redirects = KernelDebugRedirectCalls();
    EXPECT_EQ(Info(path, &info, c.flags), c.result);
    if (c.result == SUCCESS) {
      EXPECT_EQ(info.Format, c.format);
    }
    EXPECT_EQ(info.PreviewFlag, c.previewFlag);
    EXPECT_EQ(ps->infoCalls, c.psCalls);
    EXPECT_EQ(tiff->infoCalls, c.tiffCalls);
    EXPECT_EQ(wmf->infoCalls, c.wmfCalls);
    if (Calls() == 0) {
      EXPECT_EQ(KernelDebugRedirectCalls(), redirects);
    }
    ExpectNothingLive();
  }
}

// A preview that stands in for a PostScript section whose companion answered
// an error says so in FileInfo; one that stands in for a section that was
// merely not accepted, or not PostScript at all, does not.
TEST_F(Recognition, APreviewTakenForAFailedPostScriptSectionSaysSo) {
  const std::string text = PostScriptText();
  struct Case {
    const char* what;
    Bytes file;
    int32_t psAnswer;
    int32_t format;
    uint32_t flag;
    int32_t result;
  } cases[] = {
      {"time limit, TIFF", DosEps(S(text), {}, S(TiffBytes())), ERROR_TIME_LIMIT, 63, INFO_FLAG_POSTSCRIPT_NOT_DRAWN,
       ERROR_TIME_LIMIT},
      {"render failed, WMF", DosEps(S(text), S(WmfBytes()), {}), ERROR_RENDER_FAILED, 64,
       INFO_FLAG_POSTSCRIPT_NOT_DRAWN, ERROR_RENDER_FAILED},
      {"refused, TIFF", DosEps(S(text), {}, S(TiffBytes())), FAILURE, 63, 0, 0},
      {"not PostScript, TIFF", DosEps(S("not PostScript, thirty bytes or more of it"), {}, S(TiffBytes())),
       ERROR_TIME_LIMIT, 63, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFakes();
    ps->infoAnswer = c.psAnswer;
    KvFileInfo info{};
    EXPECT_EQ(Info(Put("failed.eps", c.file), &info), SUCCESS);
    EXPECT_EQ(info.Format, c.format);
    EXPECT_EQ(info.InfoFlags & INFO_FLAG_POSTSCRIPT_NOT_DRAWN, c.flag);
    EXPECT_EQ(info.PostScriptResult, c.result);
  }
}

// fltInfo reads the header from byte 0 wherever the handle stood, and after
// a PostScript probe that found no PostScript it seeks back to byte 0: with
// no preview to try, that is where the file is left.
TEST_F(Recognition, TheHeaderIsReadFromByteZeroAndTheProbeSeeksBack) {
  const std::string path = Put("seek.eps", DosEps(S("not PostScript, but thirty bytes or more of it"), {}, {}));
  File f(path);
  char skip[7];
  ASSERT_EQ(KernelRead(f.h, skip, 7), 7);
  KvFileInfo info{};
  KvInfoRequest request{f.h, &info, nullptr, nullptr};
  EXPECT_EQ(fltInfo(&request), ERROR_EPS_NO_SECTION);
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_CUR), 0);
}

TEST_F(Recognition, EachCompanionSeesOnlyItsSection) {
  const std::string text = PostScriptText();
  const Bytes file = DosEps(S(text), S(WmfBytes()), S(TiffBytes()));
  const std::string path = Put("three.eps", file);
  ps->infoAnswer = FAILURE;  // so the TIFF preview is asked too
  KvFileInfo info{};
  File f(path);
  KvInfoRequest request{f.h, &info, nullptr, nullptr};
  ASSERT_EQ(fltInfo(&request), SUCCESS);
  EXPECT_EQ(info.Format, FORMAT_EPS_TIFF);

  EXPECT_EQ(ps->rewindAnswer, 0);
  EXPECT_EQ(ps->sizeAnswer, static_cast<int64_t>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ps->bytes), 23), "%!PS-Adobe-3.0 EPSF-3.0");
  EXPECT_EQ(tiff->sizeAnswer, static_cast<int64_t>(TiffBytes().size()));
  EXPECT_EQ(tiff->bytesRead, static_cast<int64_t>(TiffBytes().size()));  // the TIFF ends the file
  EXPECT_EQ(0, std::memcmp(tiff->bytes, TiffBytes().data(), TiffBytes().size()));
  // What the refusing companion wrote stays until the accepting one writes.
  EXPECT_EQ(tiff->widthSeen, 7);
  EXPECT_EQ(info.Width, 8);
  // Once recognition is done the handle is the whole file again.
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_END), static_cast<int64_t>(file.size()));
}

TEST_F(Recognition, TheProbeBufferIsReleasedWhenAllocationsFail) {
  const std::string path = Put("ps.eps", DosEps(S(PostScriptText()), {}, S(TiffBytes())));
  // The work buffer, then the probe buffer; every later call succeeds.
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ResetFakes();
    KvFileInfo info{};
    KernelDebugFailAllocation(n);
    const int64_t before = KernelDebugAllocationCount();
    const KV_RESULT r = Info(path, &info);
    const int64_t made = KernelDebugAllocationCount() - before;
    KernelDebugFailAllocation(0);
    ExpectNothingLive();
    if (made < n) {
      EXPECT_EQ(r, SUCCESS);
      EXPECT_EQ(info.Format, FORMAT_EPS_POSTSCRIPT);
      EXPECT_EQ(n, 3);
      break;
    }
    EXPECT_EQ(r, ERROR_NO_MEMORY);
    EXPECT_EQ(ps->infoCalls, 0);
    EXPECT_EQ(tiff->infoCalls, 0);
  }
}

class Delegation : public Recognition {};

TEST_F(Delegation, BadSlotsAndWindowsTouchNothing) {
  const std::string path = Put("tiff.bin", TiffBytes());
  File f(path);
  KvFileInfo info{};
  KvInfoRequest info_request{f.h, &info, nullptr, nullptr};
  Load load(path, FORMAT_EPS_TIFF);
  const int64_t redirects = KernelDebugRedirectCalls();
  EXPECT_EQ(eps::DelegateLoad(&load.request, f.h, 3, 0, 10), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::DelegateLoad(&load.request, f.h, -1, 0, 10), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::DelegateInfo(&info_request, 3, 0, 10), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::DelegateInfo(nullptr, 1, 0, 10), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::DelegateLoad(nullptr, f.h, 1, 0, 10), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::DelegateLoad(&load.request, KV_INVALID_HANDLE, 1, 0, 10), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::DelegateInfo(&info_request, 1, -5, 10), ERROR_FILE_READ);
  EXPECT_EQ(eps::DelegateLoad(&load.request, f.h, 1, 10, -2), ERROR_FILE_READ);
  EXPECT_EQ(eps::DelegateLoad(&load.request, f.h, 1, INT32_MAX - 5, 10), ERROR_FILE_READ);
  EXPECT_EQ(KernelDebugRedirectCalls(), redirects);
  EXPECT_EQ(tiff->infoCalls + tiff->loadCalls, 0);
}

TEST_F(Delegation, DataLeftByTheCompanionGoesBackThroughItsRelease) {
  const std::string path = Put("tiff.bin", TiffBytes());
  int token = 0, other = 0;
  struct Case {
    const char* what;
    void* before;
    KV_RESULT freeAnswer;
    int32_t freeCalls;
    void* after;
  } cases[] = {
      {"released", nullptr, SUCCESS, 1, nullptr},
      {"release refused", nullptr, ERROR_NO_MEMORY, 1, &token},
      {"request had data", &other, SUCCESS, 0, &token},
  };
  for (const auto& c : cases) {
    for (int load = 0; load < 2; ++load) {
      SCOPED_TRACE(std::string(c.what) + (load ? " (load)" : " (info)"));
      ResetFakes();
      tiff->leaveFilterData = &token;
      tiff->freeDataAnswer = c.freeAnswer;
      KvFilterData data{c.before};
      File f(path);
      KvFileInfo info{};
      KV_RESULT r;
      if (load) {
        Load l(path, FORMAT_EPS_TIFF);
        l.request.FilterDataRecord = &data;
        r = eps::DelegateLoad(&l.request, f.h, 1, 0, -1);
      } else {
        KvInfoRequest request{f.h, &info, &data, nullptr};
        r = eps::DelegateInfo(&request, 1, 0, -1);
      }
      EXPECT_EQ(r, SUCCESS);  // the companion's answer, whatever the release did
      EXPECT_EQ(tiff->freeCalls, c.freeCalls);
      if (c.freeCalls != 0) {
        EXPECT_EQ(tiff->freedData, &token);
      }
      EXPECT_EQ(data.FilterData, c.after);
    }
  }
}

TEST_F(Delegation, TheCompanionsAnswerPassesUnchanged) {
  const std::string path = Put("tiff.bin", TiffBytes());
  File f(path);
  for (KV_RESULT answer : {KV_RESULT{SUCCESS}, KV_RESULT{FAILURE}, KV_RESULT{ERROR_NO_MEMORY}, KV_RESULT{-4242}}) {
    tiff->loadAnswer = answer;
    Load l(path, FORMAT_EPS_TIFF);
    const int64_t allocations = KernelDebugAllocationCount();
    EXPECT_EQ(eps::DelegateLoad(&l.request, f.h, 1, 0, -1), answer);
    EXPECT_EQ(KernelDebugAllocationCount(), allocations);  // the window lives on the stack
    // Every path leaves the handle untranslated.
    EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_END), static_cast<int64_t>(TiffBytes().size()));
  }
}

// The preview route of fltLoad: the companion opens the file by its name and
// gets the EPS file, positioned at its section.
TEST_F(Delegation, PreviewsLoadThroughTheirWindow) {
  const Bytes file = DosEps(S(PostScriptText()), S(WmfBytes()), S(TiffBytes()));
  const std::string path = Put("previews.eps", file);
  struct Case {
    int32_t format;
    fake::FilterState* companion;
    const Bytes& section;
  } cases[] = {{FORMAT_EPS_TIFF, tiff, TiffBytes()}, {FORMAT_EPS_WMF, wmf, WmfBytes()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ResetFakes();
    c.companion->seekCount = 2;
    c.companion->seeks[0] = {0, KV_SEEK_END};  // the window's end...
    c.companion->seeks[1] = {-4, KV_SEEK_CUR};
    Load l(path, c.format);
    EXPECT_EQ(fltLoad(&l.request), SUCCESS);
    EXPECT_EQ(c.companion->loadCalls, 1);
    EXPECT_EQ(std::string(c.companion->openedName), path);
    EXPECT_EQ(c.companion->entryPosition, 0);
    EXPECT_EQ(0, std::memcmp(c.companion->bytes, c.section.data(), 4));
    EXPECT_EQ(c.companion->sizeAnswer, static_cast<int64_t>(c.section.size()));
    EXPECT_EQ(c.companion->seekAnswers[0], static_cast<int64_t>(c.section.size()));
    EXPECT_EQ(c.companion->seekAnswers[1], static_cast<int64_t>(c.section.size()) - 4);
    EXPECT_EQ(0, std::memcmp(c.companion->afterSeekBytes, c.section.data() + c.section.size() - 4, 4));
    EXPECT_EQ(c.companion->closeAnswer, 0);
    ExpectNothingLive();
  }
}

TEST_F(Delegation, AWmfWindowIsTakenFromAnyFile) {
  // No magic: the format code alone chose the route, and bytes 12 to 19 the window.
  Bytes file(30, 'x');
  PutLe32(file, 12, 30);
  PutLe32(file, 16, static_cast<uint32_t>(WmfBytes().size()));
  file.insert(file.end(), WmfBytes().begin(), WmfBytes().end());
  Load l(Put("nomagic.bin", file), FORMAT_EPS_WMF);
  EXPECT_EQ(fltLoad(&l.request), SUCCESS);
  EXPECT_EQ(wmf->sizeAnswer, static_cast<int64_t>(WmfBytes().size()));
}

}  // namespace

namespace {

using namespace dt;

// DOS EPS files written by an independent tool, epstool 3.09, from
// doseps_source_8x8.eps: `epstool --quiet --add-tiff4-preview`,
// `--add-tiff-preview --device tiffgray`, `--add-tiff6p-preview
// --doseps-reverse` (TIFF first, PostScript after it) and
// `--add-metafile-preview`.
TEST_F(Recognition, EpstoolFilesAreRecognisedBySections) {
  struct Case {
    const char* file;
    int32_t preview;  // the format with LOAD_FLAG_SKIP_POSTSCRIPT
    int32_t slot;
  } cases[] = {
      {"doseps_tiff4_8x8.eps", FORMAT_EPS_TIFF, eps::kSlotTiff},
      {"doseps_tiffgray_8x8.eps", FORMAT_EPS_TIFF, eps::kSlotTiff},
      {"doseps_tiff6p_reversed_8x8.eps", FORMAT_EPS_TIFF, eps::kSlotTiff},
      {"doseps_wmf_8x8.eps", FORMAT_EPS_WMF, eps::kSlotWmf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(KV_TEST_DATA) + "/" + c.file;
    const Bytes file = ReadAll(path);
    ASSERT_GE(file.size(), 30u);
    const eps::DosEpsHeader header = eps::DecodeDosEpsHeader(file.data());
    ResetFakes();
    KvFileInfo info{};
    EXPECT_EQ(Info(path, &info), SUCCESS);
    EXPECT_EQ(info.Format, FORMAT_EPS_POSTSCRIPT);
    EXPECT_EQ(ps->sizeAnswer, static_cast<int64_t>(header.Section(eps::kSlotPostScript).length));

    info = KvFileInfo{};
    EXPECT_EQ(Info(path, &info, LOAD_FLAG_SKIP_POSTSCRIPT), SUCCESS);
    EXPECT_EQ(info.Format, c.preview);
    EXPECT_EQ(info.PreviewFlag, c.preview == FORMAT_EPS_TIFF ? 1 : 0);

    fake::FilterState* companion = Filter(c.slot, false);
    const uint32_t length = header.Section(c.slot).length;
    const uint32_t offset = header.Section(c.slot).offset;
    Load l(path, c.preview);
    EXPECT_EQ(fltLoad(&l.request), SUCCESS);
    EXPECT_EQ(companion->sizeAnswer, static_cast<int64_t>(length));
    EXPECT_EQ(0, std::memcmp(companion->bytes, file.data() + offset, 4));
    ExpectNothingLive();
  }
}

// Every DOS EPS file of the corpus, however damaged, gets one of the answers
// recognition has, and whatever it was recognised as loads to some answer
// without leaving anything behind.
TEST_F(Recognition, CorpusDosEpsFilesGiveDefinedAnswers) {
  std::ifstream manifest(std::string(KV_CORPUS_DIR) + "/MANIFEST.tsv");
  ASSERT_TRUE(manifest.good());
  std::string line;
  int files = 0;
  while (std::getline(manifest, line)) {
    const size_t tab1 = line.find('\t'), tab3 = line.find('\t', line.find('\t', tab1 + 1) + 1);
    if (tab3 == std::string::npos || line.compare(tab3 + 1, 7, "dos-eps") != 0) continue;
    const std::string name = line.substr(0, tab1);
    SCOPED_TRACE(name);
    const std::string path = std::string(KV_CORPUS_DIR) + "/files/" + name;
    ++files;
    for (uint32_t flags : {0u, LOAD_FLAG_SKIP_POSTSCRIPT}) {
      ResetFakes();
      KvFileInfo info{};
      const KV_RESULT r = Info(path, &info, flags);
      EXPECT_TRUE(r == SUCCESS || r == FAILURE || r == ERROR_EPS_NO_SECTION) << r;
      if (r == SUCCESS) {
        Load l(path, info.Format, 0);
        const KV_RESULT loaded = fltLoad(&l.request);
        EXPECT_TRUE(loaded == SUCCESS || loaded == FAILURE || loaded == ERROR_FILE_READ) << loaded;
      }
      ExpectNothingLive();
    }
  }
  EXPECT_GE(files, 20);
}

}  // namespace

namespace {

using namespace dt;

// The plug-in itself, as the kernel maps it: its slots exist from the moment
// it is loaded and go quietly when it is unloaded, companions and all.
TEST_F(Recognition, ThePlugInsSlotsLiveAndDieWithIt) {
  const std::string plugin = std::string(KV_PLUGIN_DIR) + "/libKfEpsx.so";
  const std::string path = std::string(KV_TEST_DATA) + "/doseps_tiff4_8x8.eps";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void* lib = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto info = reinterpret_cast<KvFltInfo>(::dlsym(lib, "fltInfo"));
    auto load = reinterpret_cast<KvFltLoad>(::dlsym(lib, "fltLoad"));
    ASSERT_TRUE(info && load);
    ResetFakes();
    File f(path);
    KvFileInfo fileInfo{};
    KvLoadOptions options{};
    options.Flags = LOAD_FLAG_SKIP_POSTSCRIPT;
    KvInfoRequest request{f.h, &fileInfo, nullptr, &options};
    EXPECT_EQ(info(&request), SUCCESS);
    EXPECT_EQ(fileInfo.Format, FORMAT_EPS_TIFF);
    Load l(path, FORMAT_EPS_TIFF);
    EXPECT_EQ(load(&l.request), SUCCESS);
    EXPECT_EQ(tiff->infoCalls, 1);
    EXPECT_EQ(tiff->loadCalls, 1);
    EXPECT_EQ(0, std::memcmp(tiff->bytes, "II*\0", 4));
    EXPECT_EQ(::dlclose(lib), 0);
  }
}

}  // namespace
