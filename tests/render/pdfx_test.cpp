// KvPdfx, the PostScript/PDF filter, on the real Ghostscript: pixels equal to
// Ghostscript's own rendering, the memory stream, the sandbox, the time limit,
// a missing program, hostile documents and the kernel's accounting.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "render_support.h"

namespace {

using rt::Corpus;
using rt::Image;
using rt::Wide;

class Pdfx : public rt::RenderTest {
 protected:
  void SetUp() override {
    rt::RenderTest::SetUp();
    ASSERT_TRUE(rt::Pdfx().ok()) << "libKvPdfx.so not found next to the kernel";
  }
};

// Loads path through fltInfo and fltLoad and holds the result against
// Ghostscript run by hand on reference (path itself unless given).
void ExpectSameAsGhostscript(const std::string& path, int dpi, const std::string& reference = "",
                             const std::string& extra = "") {
  SCOPED_TRACE(path + " at " + std::to_string(dpi));
  Image ref = rt::GsReference(reference.empty() ? path : reference, dpi, extra);
  KvLoadOptions options = rt::Options(dpi);
  KvFileInfo info;
  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  EXPECT_EQ(info.Width, ref.width);
  EXPECT_EQ(info.Height, ref.height);
  EXPECT_EQ(info.BitsPerPixel, 24);
  EXPECT_EQ(info.ViewPerspective, KV_VIEW_TOP_LEFT);
  KvBitmapDesc bitmap;
  ASSERT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), SUCCESS);
  EXPECT_EQ(bitmap.BitsPerPixel, 24);
  Image got = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  ASSERT_EQ(got.width, ref.width);
  ASSERT_EQ(got.height, ref.height);
  EXPECT_EQ(rt::CountDifferent(got, ref, 0), 0);
}

TEST_F(Pdfx, EpsEqualsGhostscriptsOwnRendering) {
  // Vector art, a high-resolution box, CR-LF lines, a negative origin, and a
  // resolution whose page size must be rounded.
  ExpectSameAsGhostscript(Corpus("tool_fig2dev_eps_A_epsi.eps"), 72);
  ExpectSameAsGhostscript(Corpus("repo_mdx_mathematica.eps"), 72);
  ExpectSameAsGhostscript(Corpus("deb_ha-prosper_AMLogo_gs_crlf.eps"), 72);
  ExpectSameAsGhostscript(Corpus("deb_cdlabelgen_recycle_epsi.eps"), 72);
  ExpectSameAsGhostscript(Corpus("tool_pnmtops_grey64x48_noturn_nocenter.eps"), 100);
}

TEST_F(Pdfx, PdfLoadsItsFirstPage) {
  const std::string path = Corpus("repo_mdx_GitHub-Mark.ai");  // a PDF under another name
  KvLoadOptions options = rt::Options();
  KvFileInfo info;
  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  EXPECT_EQ(info.Format, FORMAT_PDF);
  ExpectSameAsGhostscript(path, 72, "", "-dFirstPage=1 -dLastPage=1");
}

TEST_F(Pdfx, PlainPostScriptIsMeasuredOnItsOwnPage) {
  // Not EPS to the renderer: the page is the default paper, learnt by rendering.
  ExpectSameAsGhostscript(Corpus("tool_im_ps_rgb70x46.ps"), 72);
}

TEST_F(Pdfx, LeadingCtrlDIsNotShownToTheRenderer) {
  // With the Ctrl-D in front, the renderer would not take the file for EPS and
  // would draw it on a whole sheet; without it, it crops like the plain file.
  ExpectSameAsGhostscript(Corpus("derived_ctrlD_pnmtops_grey.eps"), 72,
                          Corpus("tool_pnmtops_grey64x48_noturn_nocenter.eps"));
}

TEST_F(Pdfx, AtEndBoxComesFromTheTrailer) {
  const std::string path = Corpus("repo_pillow_zero_bb_trailer.eps");
  std::vector<uint8_t> bytes = rt::ReadBytes(path);
  std::string text(bytes.begin(), bytes.end());
  const std::string atend = "%%BoundingBox: (atend)";
  size_t at = text.find(atend);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, atend.size(), "%%BoundingBox: 0 0 460 352");
  ExpectSameAsGhostscript(path, 72, Input("header_box.eps", text));
}

TEST_F(Pdfx, GreyIsMadeFromTheColourRendering) {
  const std::string path = Corpus("deb_ha-prosper_AMLogo_gs_crlf.eps");
  Image ref = rt::GsReference(path, 72);
  KvLoadOptions options = rt::Options(72, 0, true);
  KvFileInfo info;
  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  EXPECT_EQ(info.BitsPerPixel, 8);
  KvBitmapDesc bitmap;
  ASSERT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), SUCCESS);
  ASSERT_EQ(bitmap.BitsPerPixel, 8);
  EXPECT_EQ(bitmap.ColorCount, 256);
  EXPECT_EQ(bitmap.Palette[200 * 4 + 1], 200);
  Image got = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  ASSERT_EQ(got.pixels.size(), static_cast<size_t>(ref.width) * ref.height);
  int64_t wrong = 0;
  bool coloured = false;
  for (size_t i = 0; i < got.pixels.size(); ++i) {
    const int r = ref.pixels[i * 3], g = ref.pixels[i * 3 + 1], b = ref.pixels[i * 3 + 2];
    coloured |= r != g || g != b;
    wrong += got.pixels[i] != (299 * r + 587 * g + 114 * b + 500) / 1000;
  }
  EXPECT_TRUE(coloured) << "the fixture should hold colour";
  EXPECT_EQ(wrong, 0);
}

TEST_F(Pdfx, MemoryStreamIsReadThroughTheKernel) {
  const std::string path = Corpus("repo_mdx_VENUS.EPS");
  Image ref = rt::GsReference(path, 72);
  std::vector<uint8_t> bytes = rt::ReadBytes(path);
  KvMemoryStream* stream = nullptr;
  ASSERT_EQ(KernelOpenMemoryStream(&stream, 0, 4, bytes.data(), static_cast<int64_t>(bytes.size())), SUCCESS);
  KvLoadOptions options = rt::Options();
  KvFileInfo info;
  EXPECT_EQ(rt::InfoOf(u"srcMemory", &options, &info), SUCCESS);
  EXPECT_EQ(info.Width, ref.width);
  KvBitmapDesc bitmap;
  EXPECT_EQ(rt::LoadOf(u"srcMemory", &options, &bitmap, &info), SUCCESS);
  KernelCloseMemoryStream(stream, 0, 0);
  Image got = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(got.width, ref.width);
  EXPECT_EQ(rt::CountDifferent(got, ref, 0), 0);
}

TEST_F(Pdfx, PresetBitmapGetsRowsOfItsOwnSize) {
  const std::string path = Corpus("tool_pnmtops_grey64x48_noturn_nocenter.eps");  // 61 x 46
  Image ref = rt::GsReference(path, 72);
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  ASSERT_EQ(KernelInitBitmap(&bitmap, sizeof(bitmap), 80, 30, 24), SUCCESS);
  bitmap.Flags = KV_BITMAP_FLAG_SKIP_INIT;
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  ASSERT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info, true), SUCCESS);
  EXPECT_EQ(bitmap.Width, 80);
  EXPECT_EQ(bitmap.Height, 30);
  Image got = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 80 * 3; ++x) {
      const int want = x < 61 * 3 ? ref.pixels[static_cast<size_t>(y) * 61 * 3 + x] : 255;
      ASSERT_EQ(got.pixels[static_cast<size_t>(y) * 80 * 3 + x], want) << x << "," << y;
    }
  }
}

TEST_F(Pdfx, EndlessProgramIsStoppedAtTheTimeLimitAndLeavesNothing) {
  // The program makes a temporary file of the renderer's own before looping:
  // nothing of it may survive the kill.
  const std::string loop = "/f null (w) .tempfile pop def\n{} loop\n";
  const std::string eps = Input("loop.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n" + loop);
  const std::string ps = Input("loop.ps", "%!PS\n" + loop);
  KvLoadOptions options = rt::Options(72, 2);
  const auto start = std::chrono::steady_clock::now();
  KvBitmapDesc bitmap;
  KvFileInfo info;
  EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), ERROR_TIME_LIMIT);
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(rt::InfoOf(Wide(ps), &options, &info), ERROR_TIME_LIMIT);  // measured by rendering
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 4.0);
  EXPECT_LT(seconds, 12.0);
  EXPECT_TRUE(rt::ChildProcesses().empty());
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());
}

TEST_F(Pdfx, OnlyTheFirstPageIsWaitedFor) {
  // Page one is red; the program then never ends. The load has its page and
  // stops the renderer long before the time limit.
  const std::string ps = Input("pages.ps",
                               "%!PS\n1 0 0 setrgbcolor clippath fill showpage\n"
                               "0 0 1 setrgbcolor clippath fill showpage\n{} loop\n");
  KvLoadOptions options = rt::Options(10, 20);  // a small page
  const auto start = std::chrono::steady_clock::now();
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  ASSERT_EQ(rt::LoadOf(Wide(ps), &options, &bitmap, &info), SUCCESS);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Image got = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  EXPECT_LT(seconds, 15.0);
  ASSERT_FALSE(got.pixels.empty());
  for (size_t i = 0; i < got.pixels.size(); i += 3) {
    ASSERT_EQ(got.pixels[i], 255);
    ASSERT_EQ(got.pixels[i + 2], 0);
  }
}

TEST_F(Pdfx, MemoryHungryProgramMeetsTheMemoryCap) {
  const std::string ps = Input("hungry.eps",
                               "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n"
                               "/l [] def { /l [ l 1000000 string ] def } loop\n");
  KvLoadOptions options = rt::Options(72, 60);
  options.MemoryLimit = uint64_t{512} << 20;
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  EXPECT_EQ(rt::LoadOf(Wide(ps), &options, &bitmap, &info), ERROR_RENDER_FAILED);  // not ERROR_TIME_LIMIT
  KernelFreeBitmap(&bitmap);
  // The cap is the child's: under 16 MiB the renderer cannot even start,
  // while the host goes on and the same file loads with the default cap.
  const std::string eps = Corpus("repo_mdx_VENUS.EPS");
  options.MemoryLimit = uint64_t{16} << 20;
  EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), ERROR_RENDER_FAILED);
  KernelFreeBitmap(&bitmap);
  options.MemoryLimit = 0;
  EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), SUCCESS);
  KernelFreeBitmap(&bitmap);
}

TEST_F(Pdfx, SandboxRefusesFilesOutsideTheInput) {
  const std::string stolen = inputDir_ + "/written.txt";
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"read", "(/etc/passwd) (r) file 100 string readstring pop pop\n"},
      {"write", "(" + stolen + ") (w) file (x) writestring\n"},
      {"delete", "(" + Corpus("repo_mdx_VENUS.EPS") + ") deletefile\n"},
      {"pipe", "(%pipe%touch " + stolen + ") (w) file (x) writestring\n"},
  };
  for (const Case& c : cases) {
    const std::string path =
        Input("sandbox.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n" + c.program + "showpage\n");
    KvLoadOptions options = rt::Options();
    KvBitmapDesc bitmap;
    KvFileInfo info;
    EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_RENDER_FAILED) << c.what;
    KernelFreeBitmap(&bitmap);
    struct stat st {};
    EXPECT_NE(stat(stolen.c_str(), &st), 0) << c.what;
  }
  EXPECT_FALSE(rt::ReadBytes(Corpus("repo_mdx_VENUS.EPS")).empty());
}

TEST_F(Pdfx, MissingOrBrokenProgramIsAClearError) {
  const std::string eps = Corpus("repo_mdx_VENUS.EPS");
  const std::string ps = Corpus("tool_im_ps_rgb70x46.ps");
  KvLoadOptions options = rt::Options();
  KvFileInfo info;
  KvBitmapDesc bitmap;
  for (const char* program : {"/nonexistent/gs", "gs", "/tmp"}) {  // absent, relative, not a program
    rt::ScopedEnv env("KV_GS_PROGRAM", program);
    EXPECT_EQ(rt::InfoOf(Wide(eps), &options, &info), SUCCESS) << "the box needs no renderer";
    EXPECT_EQ(rt::InfoOf(Wide(ps), &options, &info), ERROR_RENDERER_MISSING) << program;
    EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), ERROR_RENDERER_MISSING) << program;
    KernelFreeBitmap(&bitmap);
  }
  {
    rt::ScopedEnv env("KV_GS_PROGRAM", nullptr);
    rt::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), ERROR_RENDERER_MISSING);
    KernelFreeBitmap(&bitmap);
  }
  // A program that fails, and one that quits without reading a large input:
  // the host must not die of SIGPIPE, and an empty answer is no page.
  const std::string big = Input("big.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n" +
                                               std::string(8 << 20, '%') + "\n");
  for (const char* program : {"/bin/false", "/bin/true"}) {
    rt::ScopedEnv env("KV_GS_PROGRAM", program);
    EXPECT_EQ(rt::LoadOf(Wide(big), &options, &bitmap, &info), ERROR_RENDER_FAILED) << program;
    KernelFreeBitmap(&bitmap);
  }
}

TEST_F(Pdfx, HostileDocumentsGiveDefinedCodes) {
  std::vector<uint8_t> pdf = rt::ReadBytes(Corpus("repo_mdx_GitHub-Mark.ai"));
  struct Case {
    const char* what;
    std::string bytes;
    KV_RESULT info, load;
  } cases[] = {
      {"garbage after %!", "%!PS\n/foo bar baz\n\x01\x02\xff showpage\n", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"binary after %!", std::string("%!\0\xff\xfe\x80\x01", 7), ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"no showpage, not EPS", "%!PS\n1 0 0 setrgbcolor 0 0 10 10 rectfill\n", ERROR_RENDER_FAILED,
       ERROR_RENDER_FAILED},
      {"empty box", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 0 0\n0 0 1 1 rectfill\n", ERROR_RENDER_FAILED,
       ERROR_RENDER_FAILED},
      {"PDF header only", "%PDF-1.4\n", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"truncated PDF", std::string(pdf.begin(), pdf.begin() + 3000), ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"not a document", "GIF89a....", FAILURE, ERROR_INVALID_FORMAT},
      {"one byte", "%", FAILURE, ERROR_INVALID_FORMAT},
  };
  for (const Case& c : cases) {
    const std::string path = Input("hostile", c.bytes);
    KvLoadOptions options = rt::Options();
    KvFileInfo info;
    KvBitmapDesc bitmap;
    EXPECT_EQ(rt::InfoOf(Wide(path), &options, &info), c.info) << c.what;
    EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), c.load) << c.what;
    KernelFreeBitmap(&bitmap);
  }
}

TEST_F(Pdfx, ArgumentsAndLimitsAreCheckedFirst) {
  auto fltInfo = reinterpret_cast<KvFltInfo>(rt::Pdfx().Get("fltInfo"));
  auto fltLoad = reinterpret_cast<KvFltLoad>(rt::Pdfx().Get("fltLoad"));
  auto fltSave = reinterpret_cast<KvFltSave>(rt::Pdfx().Get("fltSave"));
  auto fltFreeData = reinterpret_cast<KvFltFreeData>(rt::Pdfx().Get("fltFreeData"));
  KvFileInfo info{};
  KvInfoRequest noFile{KV_INVALID_HANDLE, &info, nullptr, nullptr};
  EXPECT_EQ(fltInfo(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fltInfo(&noFile), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fltLoad(nullptr), ERROR_INVALID_PARAMETER);
  KvLoadRequest empty{};
  EXPECT_EQ(fltLoad(&empty), ERROR_INVALID_PARAMETER);
  KvSaveRequest save{};
  EXPECT_EQ(fltSave(&save), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(fltFreeData(nullptr, 0), SUCCESS);
  int notOurs = 0;
  EXPECT_EQ(fltFreeData(&notOurs, 0), ERROR_INVALID_PARAMETER);

  const std::string path = Corpus("deb_hp2xx_pages2_vector.eps");  // 568 x 568
  KvBitmapDesc bitmap;
  for (int dpi : {-1, 100000}) {
    KvLoadOptions bad = rt::Options(dpi);
    EXPECT_EQ(rt::InfoOf(Wide(path), &bad, &info), ERROR_INVALID_PARAMETER) << dpi;
    EXPECT_EQ(rt::LoadOf(Wide(path), &bad, &bitmap, &info), ERROR_INVALID_PARAMETER) << dpi;
  }
  KvLoadOptions options = rt::Options();
  EXPECT_EQ(rt::LoadOf(u"/nonexistent/file.eps", &options, &bitmap, &info), ERROR_FILE_OPEN);
  // Too many pixels: refused before the renderer runs when the box tells,
  // and at the raster's header when only rendering tells.
  KernelSetPixelLimit(10000);
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_IMAGE_TOO_LARGE);
  EXPECT_EQ(rt::LoadOf(Wide(Corpus("tool_im_ps_rgb70x46.ps")), &options, &bitmap, &info), ERROR_IMAGE_TOO_LARGE);
  KernelSetPixelLimit(0);
  EXPECT_EQ(bitmap.Pixels, nullptr);
}

TEST_F(Pdfx, FailedAllocationsAreReportedAndReleased) {
  const std::string path = Corpus("repo_mdx_TRU256.EPS");
  KvLoadOptions options = rt::Options();
  KV_RESULT r = ERROR_NO_MEMORY;
  int n = 1;
  for (; n < 20 && r == ERROR_NO_MEMORY; ++n) {
    KvFileInfo info;
    KvBitmapDesc bitmap;
    KernelDebugFailAllocation(n);
    r = rt::LoadOf(Wide(path), &options, &bitmap, &info);
    KernelDebugFailAllocation(0);
    KernelFreeBitmap(&bitmap);
    EXPECT_TRUE(r == ERROR_NO_MEMORY || r == SUCCESS) << n << ": " << r;
  }
  EXPECT_EQ(r, SUCCESS);
  EXPECT_GT(n, 3) << "each of the load's blocks was refused once";
}

TEST_F(Pdfx, CorpusGivesDefinedCodes) {
  // Every PostScript and PDF file of the corpus: recognised or not, loaded
  // or refused with a code of our table, never a crash or a leak.
  for (const std::string& name : rt::DirectoryEntries(std::string(KV_CORPUS_DIR) + "/files")) {
    const std::string path = Corpus(name);
    KvLoadOptions options = rt::Options(72, 10);
    KvFileInfo info;
    KV_RESULT r = rt::InfoOf(Wide(path), &options, &info);
    EXPECT_TRUE(r == SUCCESS || r == FAILURE || r == ERROR_RENDER_FAILED) << name << ": " << r;
    if (r != SUCCESS) continue;
    KvBitmapDesc bitmap;
    const int32_t width = info.Width, height = info.Height;
    KV_RESULT l = rt::LoadOf(Wide(path), &options, &bitmap, &info);
    EXPECT_TRUE(l == SUCCESS || l == ERROR_RENDER_FAILED) << name << ": " << l;
    // One file the renderer draws on a whole sheet although its header
    // names a box: the load reports what was drawn, the description what
    // the header says.
    if (l == SUCCESS && name != "tool_gm_eps3_grey64x48.eps") {
      EXPECT_EQ(bitmap.Width, width) << name;
      EXPECT_EQ(bitmap.Height, height) << name;
    }
    KernelFreeBitmap(&bitmap);
  }
}

}  // namespace
