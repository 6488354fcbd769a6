// The PostScript route against the fake PostScript/PDF companion and codecs:
// the section served from memory, the temporary files, the distiller records,
// LoadFunction, the SVG drawing, and every failure on the way.
#include "support.h"

// The tests send PostScript requests through fltLoad and then read what the fakes and the host
// function recorded. LoadMode 0 ends at the filter in slot 0; modes 2 and 3 go through the
// distiller to a temporary PDF and on to HostLoad, and mode 3 then has the SVG codec draw and free
// the document HostLoad made. The records live in the fakes and in g_host, outside the fixture, so
// SetUp clears them, and tests that make several passes reset what the next pass depends on.
KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes")

namespace {

using namespace dt;

// What the host's LoadFunction saw, and what it answers.
struct HostSeen {
  int32_t calls = 0;
  std::string name;
  uint64_t target = 0;
  KvLoadOptions* options = nullptr;
  // A copy of the record as it stood during the call, while options keeps just the pointer,
  // because there the tests compare identity.
  KvFileInfo info{};
  std::string pdfStart;
  uint32_t targetSize = 0;
  // The one input among these fields: a test sets it before the load, and HostLoad fills in the
  // others.
  KV_RESULT answer = SUCCESS;
};
HostSeen g_host;

// Records everything before it answers, so a test that sets a failing answer can still check what
// the host was given. On success it makes a document if the target's leading size is that of
// KvSvgTarget; otherwise it leaves the target alone.
KV_RESULT HostLoad(const KV_WCHAR* name, uint64_t target, KvLoadOptions* options, KvFileInfo* info) {
  ++g_host.calls;
  g_host.name = U8(name);
  g_host.target = target;
  g_host.options = options;
  g_host.info = *info;
  // The PDF has to be read during the call, since the route deletes it before fltLoad returns.
  Bytes pdf = ReadAll(g_host.name);
  g_host.pdfStart = std::string(pdf.begin(), pdf.begin() + std::min<size_t>(pdf.size(), 8));
  // The target arrives as a bare number, so its first four bytes are read as a size before it is
  // treated as either kind of record.
  std::memcpy(&g_host.targetSize, reinterpret_cast<void*>(target), 4);
  if (g_host.answer != SUCCESS) return g_host.answer;
  if (g_host.targetSize == sizeof(KvSvgTarget)) {
    // A document the way the kernel makes one: two kernel blocks.
    auto* doc = static_cast<KvSvgDocument*>(KV_ALLOC(sizeof(KvSvgDocument)));
    if (doc == nullptr) return ERROR_NO_MEMORY;
    *doc = KvSvgDocument{};
    doc->Data = static_cast<char*>(KV_ALLOC(4));
    // The target does not point to the document yet, so nobody else could free the first block if
    // the second one fails.
    if (doc->Data == nullptr) {
      KV_FREE(doc);
      return ERROR_NO_MEMORY;
    }
    // Four bytes are three characters and the terminator, which fills the block exactly.
    std::memcpy(doc->Data, "<s/", 4);
    // From here the document belongs to the caller, and the route must have the codec free it.
    reinterpret_cast<KvSvgTarget*>(target)->Document = reinterpret_cast<uint64_t>(doc);
  }
  return SUCCESS;
}

KV_RESULT NoRows(KvFileInfo*, KvBitmapDesc*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t) {
  ADD_FAILURE() << "rows delivered on a rendering route";
  return SUCCESS;
}

class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakes();
    g_host = HostSeen{};
    // The tests keep using these three pointers after further ResetFakes calls, so a reset has to
    // clear the states in place.
    pdf = Filter(0, false);
    distiller = Codec("libKcPdfx.so", false);
    svg = Codec("libKcSvgx.so", false);
    ASSERT_TRUE(pdf && distiller && svg);
    section = PostScriptText();
    dosPath = Put("route.eps", DosEps(S(section), {}, S(TiffBytes())));
    plainPath = Put("plain.eps", B(section));
  }
  // The hook and the write limit outlive a test, even one that an assertion stopped early, so they
  // are turned off here before the next test can meet them.
  void TearDown() override {
    KernelDebugSetReportErrorHook(nullptr);
    KernelDebugSetWriteLimit(-1);
    ExpectNothingLive();
  }
  // LoadTarget points into the fixture, so it stays valid for as long as the test uses the
  // request. DrawTarget is a mere mark that the drawing test expects to find again at the codec.
  Load Request(const std::string& path, int32_t mode) {
    Load l(path, FORMAT_EPS_POSTSCRIPT, mode);
    l.request.LoadFunction = &HostLoad;
    l.request.LoadTarget = reinterpret_cast<uint64_t>(&bitmap);
    l.request.DrawTarget = 0xD1A5;
    return l;
  }
  fake::FilterState* pdf = nullptr;
  fake::CodecState *distiller = nullptr, *svg = nullptr;
  std::string section, dosPath, plainPath;
  KvBitmapDesc bitmap{};
};

TEST_F(Route, ModeZeroServesTheSectionFromMemory) {
  Load l = Request(dosPath, 0);
  EXPECT_EQ(fltLoad(&l.request), SUCCESS);
  // In this mode fltLoad replaces the name in the caller's own request, so the companion opens the
  // memory stream instead of the file.
  EXPECT_EQ(std::u16string(l.request.FileName), u"srcMemory");
  EXPECT_EQ(pdf->loadCalls, 1);
  EXPECT_EQ(std::string(pdf->openedName), "srcMemory");
  EXPECT_EQ(pdf->sizeAnswer, static_cast<int64_t>(section.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pdf->bytes), 30), section.substr(0, 30));
}

TEST_F(Route, PlainPostScriptIsRenderedByItsOwnName) {
  Load l = Request(plainPath, 0);
  EXPECT_EQ(fltLoad(&l.request), SUCCESS);
  EXPECT_EQ(std::string(pdf->openedName), plainPath);
  EXPECT_EQ(U8(l.request.FileName), plainPath);
}

// A plain file is taken when "EPSF" stands anywhere in its first 30 bytes,
// up to bytes 26 to 29; one byte later it is not.
TEST_F(Route, EpsfIsLookedForUpToTheThirtiethByte) {
  // The lead is 23 characters long, so three blanks put "EPSF" at bytes 26 to 29, and four blanks
  // push its last letter to byte 30, outside the header.
  const std::string lead = "%!PS-Adobe-3.0 Comment:";
  for (size_t at : {size_t{26}, size_t{27}}) {
    SCOPED_TRACE(at);
    ResetFakes();
    const std::string text = lead + std::string(at - lead.size(), ' ') + "EPSF-3.0\nshowpage\n";
    ASSERT_EQ(text.find("EPSF"), at);
    Load l = Request(Put("epsf.eps", B(text)), 0);
    EXPECT_EQ(fltLoad(&l.request), at == 26 ? SUCCESS : ERROR_INVALID_FORMAT);
    EXPECT_EQ(pdf->loadCalls, at == 26 ? 1 : 0);
  }
}

TEST_F(Route, FilesWithoutPostScriptOrWithBadHeaders) {
  Bytes claimsTooMuch = DosEps(S(section), {}, {});
  // Byte 8 holds the section's length and byte 4 its offset. This length still fits a signed
  // 32-bit number; the next one, 0x90000000, does not.
  PutLe32(claimsTooMuch, 8, 0x7FFF0000u);
  Bytes beyond31 = DosEps(S(section), {}, {});
  PutLe32(beyond31, 8, 0x90000000u);
  Bytes endWraps = DosEps(S(section), {}, {});
  // With a length of 0x40, for example, the end would come out in 32 bits as 0x30, which looks
  // like a place inside the file.
  PutLe32(endWraps, 4, 0xFFFFFFF0u);
  struct Case {
    const char* what;
    Bytes file;
    int32_t mode;
    KV_RESULT result;
  } cases[] = {
      {"no EPSF in the first 30 bytes", B("%!PS-Adobe-3.0\n%%Title: plain PostScript, EPSF only later\nshowpage\n"), 0, ERROR_INVALID_FORMAT},
      {"PostScript offset 0", DosEps({}, {}, S(TiffBytes())), 0, ERROR_INVALID_FORMAT},
      {"PostScript length 0", [&] { Bytes b = DosEps(S(section), {}, {}); PutLe32(b, 8, 0); return b; }(), 2,
       ERROR_INVALID_FORMAT},
      {"shorter than 30 bytes", B("%!PS-Adobe-3.0 EPSF-3.0\n"), 0, ERROR_FILE_READ},
      {"section claims more than the file", claimsTooMuch, 0, ERROR_FILE_READ},
      {"section length of 2^31 or more", beyond31, 0, ERROR_FILE_READ},
      {"section end wraps", endWraps, 0, ERROR_FILE_READ},
      {"LoadMode 1", DosEps(S(section), {}, {}), 1, ERROR_NOT_SUPPORTED},
      {"LoadMode 4", B(section), 4, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFakes();
    Load l = Request(Put("bad.eps", c.file), c.mode);
    // Taken after the request is built, so the comparison covers fltLoad alone. An equal count
    // means that it made no KernelAlloc call of any size before it refused the file.
    const int64_t before = KernelDebugAllocationCount();
    EXPECT_EQ(fltLoad(&l.request), c.result);
    if (c.result == ERROR_FILE_READ) {
      EXPECT_EQ(KernelDebugAllocationCount(), before);  // nothing of the claimed size
    }
    EXPECT_EQ(pdf->loadCalls + distiller->distillCalls, 0);
    ExpectNothingLive();
  }
  // The file is opened and read before LoadMode is looked at.
  for (int32_t mode : {0, 1, 4}) {
    Load missing = Request(FilePath("does-not-exist.eps"), mode);
    EXPECT_EQ(fltLoad(&missing.request), ERROR_FILE_OPEN) << mode;
    Load tooShort = Request(Put("short.eps", B("%!PS-Adobe-3.0 EPSF-3.0\n")), mode);
    EXPECT_EQ(fltLoad(&tooShort.request), ERROR_FILE_READ) << mode;
  }
  Load unnamed = Request(plainPath, 0);
  unnamed.request.FileName = nullptr;
  EXPECT_EQ(fltLoad(&unnamed.request), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::LoadPostScript(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(eps::RenderThroughDistiller(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Route, ModeTwoDistilsAMemoryStreamThroughATemporaryCopy) {
  // Only the lowest bit may reach the distiller: 3 arrives as 1, and 2 arrives as 0.
  for (uint8_t flags : {0, 1, 3, 2}) {
    SCOPED_TRACE(static_cast<int>(flags));
    ResetFakes();
    g_host = HostSeen{};
    Load l = Request(dosPath, 2);
    l.request.LoadFlags = flags;
    g_host.answer = -777;  // the host's answer comes back unchanged
    EXPECT_EQ(fltLoad(&l.request), -777);
    EXPECT_EQ(distiller->distillCalls, 1);
    EXPECT_EQ(distiller->inputSize, 616u);
    EXPECT_EQ(distiller->optionsSize, 16u);
    EXPECT_EQ(distiller->outputSize, 596u);
    EXPECT_EQ(distiller->loadFlag, (flags & 1u));
    EXPECT_TRUE(distiller->redirectionNative);
    // The input is a private copy of the section in the temporary directory.
    EXPECT_EQ(std::string(distiller->inputName).rfind(Env().tmp + "/", 0), 0u) << distiller->inputName;
    EXPECT_EQ(distiller->inputMode, 0600u);
    EXPECT_EQ(distiller->outputMode, 0600u);  // made on the spot, for the owner only
    // The recorder holds at most kRecordedBytes, so a longer section is compared by its beginning;
    // a short read fails too, because the lengths differ.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(distiller->inputBytes), distiller->inputRead),
              section.substr(0, std::min<size_t>(section.size(), fake::kRecordedBytes)));
    EXPECT_EQ(g_host.calls, 1);
    EXPECT_EQ(g_host.name, std::string(distiller->outputName));
    EXPECT_EQ(g_host.pdfStart.substr(0, 5), "%PDF-");
    EXPECT_EQ(g_host.target, reinterpret_cast<uint64_t>(&bitmap));
    EXPECT_EQ(g_host.options, &l.options);
    // The route fills in this record itself, with a fixed format and no dimensions.
    EXPECT_EQ(g_host.info.StructSize, sizeof(KvFileInfo));
    EXPECT_EQ(g_host.info.Format, 146);
    EXPECT_EQ(g_host.info.InfoFlags, 4096u);
    EXPECT_EQ(g_host.info.Width, 0);
    ExpectNothingLive();  // both temporary files are gone
  }
}

TEST_F(Route, ModeTwoOnAPlainFileDistilsItByItsName) {
  Load l = Request(plainPath, 2);
  EXPECT_EQ(fltLoad(&l.request), SUCCESS);
  EXPECT_EQ(std::string(distiller->inputName), plainPath);
  // The raster loader hands LoadModes 2 and 3 to the same route.
  Load r = Request(plainPath, 3);
  r.info.Format = FORMAT_EPS;
  r.request.Bitmap = &bitmap;
  r.request.RowCallback = &NoRows;
  // The answer of the drawing can come back only if the raster loader really went through the
  // distiller, the host and the codec.
  svg->drawAnswer = -31;
  EXPECT_EQ(fltLoad(&r.request), -31);
  // Nothing was reset since the first load, so the count covers both.
  EXPECT_EQ(distiller->distillCalls, 2);
  EXPECT_EQ(std::string(distiller->inputName), plainPath);
}

TEST_F(Route, ModeThreeDrawsAndFreesTheDocument) {
  for (KV_RESULT drawAnswer : {KV_RESULT{SUCCESS}, KV_RESULT{-55}}) {
    ResetFakes();
    svg->drawAnswer = drawAnswer;
    Load l = Request(dosPath, 3);
    EXPECT_EQ(fltLoad(&l.request), drawAnswer);
    EXPECT_EQ(g_host.targetSize, 20u);
    EXPECT_EQ(svg->drawCalls, 1);
    EXPECT_EQ(svg->drawTarget, 0xD1A5u);
    EXPECT_NE(svg->document, nullptr);
    EXPECT_EQ(svg->freeCalls, 1);  // whatever the drawing answered
    EXPECT_EQ(svg->freedDocument, svg->document);
    ExpectNothingLive();
  }
}

TEST_F(Route, FailuresOnTheWayPassUnchangedAndLeaveNoFiles) {
  {
    distiller->distillAnswer = -42;
    Load l = Request(dosPath, 3);
    EXPECT_EQ(fltLoad(&l.request), -42);
    EXPECT_EQ(g_host.calls, 0);
  }
  ExpectNothingLive();
  {
    // Without this reset the distiller would still answer -42 and the host would never be reached.
    ResetFakes();
    g_host.answer = -66;
    Load l = Request(dosPath, 3);
    EXPECT_EQ(fltLoad(&l.request), -66);
    // HostLoad returned before making a document, so there is nothing to draw or to free.
    EXPECT_EQ(svg->drawCalls + svg->freeCalls, 0);
  }
  ExpectNothingLive();
  {
    Load l = Request(dosPath, 2);
    l.request.LoadFunction = nullptr;
    EXPECT_EQ(fltLoad(&l.request), ERROR_INVALID_PARAMETER);
  }
}

KV_RESULT AnswerSuccess(KV_RESULT) { return SUCCESS; }
// Changes this one code, so -99 coming back proves both which error was reported and that the
// hook's answer became the result.
KV_RESULT AnswerMinus99(KV_RESULT code) { return code == ERROR_TEMP_FILE ? -99 : code; }

TEST_F(Route, AFailedTemporaryCopyIsReportedAndDeleted) {
  // A full disk: the copy of the section cannot be written.
  {
    Load l = Request(dosPath, 2);
    // SetUp has already written the input files, so the limit hits just what the route writes.
    KernelDebugSetWriteLimit(0);
    EXPECT_EQ(fltLoad(&l.request), ERROR_TEMP_FILE);
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(distiller->distillCalls, 0);
    ExpectNothingLive();
  }
  {
    KernelDebugSetReportErrorHook(&AnswerMinus99);
    Load l = Request(dosPath, 2);
    KernelDebugSetWriteLimit(0);
    EXPECT_EQ(fltLoad(&l.request), -99);
    KernelDebugSetWriteLimit(-1);
    ExpectNothingLive();
  }
  {
    // The kernel's error operation may let the route go on; the distiller
    // then gets a name whose file is already gone.
    KernelDebugSetReportErrorHook(&AnswerSuccess);
    // The write limit still holds while the distiller runs, so the fake is told to write no PDF.
    distiller->writePdf = false;
    Load l = Request(dosPath, 2);
    KernelDebugSetWriteLimit(0);
    EXPECT_EQ(fltLoad(&l.request), SUCCESS);
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(distiller->distillCalls, 1);
    // The fake could not read its input, since the failed copy had been deleted before the call.
    EXPECT_EQ(distiller->inputRead, -1);
    ExpectNothingLive();
  }
}

TEST_F(Route, EveryFailedAllocationIsReportedAndLeavesNothing) {
  for (int32_t mode : {0, 2, 3}) {
    // Fails the first allocation, then the second, and so on, until a load makes fewer than n
    // calls and the failure never strikes. A route with three allocations fails for n = 1, 2 and 3
    // and ends the loop at n = 4.
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", allocation " + std::to_string(n));
      ResetFakes();
      g_host = HostSeen{};
      Load l = Request(dosPath, mode);
      // Armed after the request is built, so that the n-th call is counted from the start of
      // fltLoad.
      KernelDebugFailAllocation(n);
      const int64_t before = KernelDebugAllocationCount();
      const KV_RESULT r = fltLoad(&l.request);
      const int64_t made = KernelDebugAllocationCount() - before;
      KernelDebugFailAllocation(0);
      ExpectNothingLive();
      if (made < n) {
        EXPECT_EQ(r, SUCCESS);
        // The section's buffer, and in mode 3 the host's two document blocks.
        EXPECT_GE(n, mode == 3 ? 4 : 2);
        break;
      }
      EXPECT_EQ(r, ERROR_NO_MEMORY);
      // Stops the loop if the number of allocations never settles.
      ASSERT_LT(n, 50);
    }
  }
}

TEST_F(Route, CorpusDosEpsFilesGiveADefinedAnswer) {
  // Recognised with the fakes judging the bytes, then loaded through slot 0.
  struct Case {
    const char* file;
    KV_RESULT info;
    int32_t format;
    // Looked at only for files recognised as PostScript; the other rows hold an unused 0. The file
    // with its PostScript cut short is still recognised from the section's start, but loading
    // needs all of it and answers ERROR_FILE_READ.
    KV_RESULT load;
  } cases[] = {
      {"tool_epstool_t4_pnmtops_grey.eps", SUCCESS, 300, SUCCESS},
      {"tool_epstool_wmf_reverse_pnmtops_rgb.eps", SUCCESS, 300, SUCCESS},
      {"repo_exiv2_eps-flat_photoshop-e9-win-doseps.eps", SUCCESS, 300, SUCCESS},
      {"derived_trunc_doseps_ps_cut.eps", SUCCESS, 300, ERROR_FILE_READ},
      {"derived_trunc_doseps_header20.eps", FAILURE, 0, 0},
      {"repo_exiv2_eps-flat_invalid-doseps.eps", FAILURE, 0, 0},
      {"repo_pillow_timeout-d6757035.eps", SUCCESS, 63, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(KV_CORPUS_DIR) + "/files/" + c.file;
    // A corpus file that is absent or empty must stop the test here, before its failure could pass
    // for one of the expected refusals.
    ASSERT_FALSE(ReadAll(path).empty());
    ResetFakes();
    KvFileInfo info{};
    EXPECT_EQ(Info(path, &info), c.info);
    if (c.info != SUCCESS) continue;
    EXPECT_EQ(info.Format, c.format);
    if (c.format != FORMAT_EPS_POSTSCRIPT) continue;
    Load l = Request(path, 0);
    EXPECT_EQ(fltLoad(&l.request), c.load);
    ExpectNothingLive();
  }
}

}  // namespace
