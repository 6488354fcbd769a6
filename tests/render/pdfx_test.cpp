// KvPdfx, the PostScript/PDF filter, on the real Ghostscript: pixels equal to
// Ghostscript's own rendering, the memory stream, the sandbox, the time limit,
// a missing program, hostile documents and the kernel's accounting.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "processes.h"
#include "render_support.h"
#include "write_account.h"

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
  // No box: the page is the one the program sets up, or the default paper,
  // learnt by rendering.
  ExpectSameAsGhostscript(Input("own.ps", "%!PS\n<< /PageSize [60 40] >> setpagedevice 5 5 20 10 rectfill showpage\n"),
                          72);
  ExpectSameAsGhostscript(Input("sheet.ps", "%!PS\n5 5 20 10 rectfill showpage\n"), 72);
}

TEST_F(Pdfx, LeadingCtrlDIsNotShownToTheRenderer) {
  // With the Ctrl-D in front, the renderer would not take the file for EPS and
  // would draw it on a whole sheet; without it, it crops like the plain file.
  ExpectSameAsGhostscript(Corpus("derived_ctrlD_pnmtops_grey.eps"), 72,
                          Corpus("tool_pnmtops_grey64x48_noturn_nocenter.eps"));
}

// A small EPS of our own: two boxes of ink inside a box that does not start
// at the origin.
constexpr char kSmallEps[] =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 50 40\n%%EndComments\n"
    "0 setgray 15 25 20 10 rectfill 0.5 setgray 35 22 10 15 rectfill showpage\n%%EOF\n";
constexpr char kUel[] = "\x1B%-12345X";

struct HeaderForm {
  const char* name;
  std::string before;  // what stands in front of the program
  bool commented;      // the header line written "%%!"
  std::string after;   // what follows it
};
void PrintTo(const HeaderForm& c, std::ostream* os) { *os << c.name; }

const HeaderForm kHeaderForms[] = {
    {"double_percent_header", "", true, ""},
    {"utf8_byte_order_mark", "\xEF\xBB\xBF", false, ""},
    {"byte_order_mark_and_double_percent", "\xEF\xBB\xBF", true, ""},
    {"leading_blank_lines", "\n\r\n\n", false, ""},
    {"leading_spaces_and_tabs", "   \t ", false, ""},
    {"ctrl_d", "\x04", false, ""},
    {"ctrl_d_then_line_end", "\x04\r\n", false, ""},
    {"pjl_job_header", std::string(kUel) + "@PJL JOB NAME=\"x\"\r\n@PJL ENTER LANGUAGE = POSTSCRIPT\r\n", false,
     std::string(kUel) + "@PJL EOJ\r\n" + kUel},
    {"byte_order_mark_blanks_ctrl_d_and_pjl", "\xEF\xBB\xBF \n\x04" + std::string(kUel) + "@PJL\n\n", false, ""},
};

class HeaderForms : public Pdfx, public ::testing::WithParamInterface<HeaderForm> {};

// Each form is PostScript, and EPS cropped to its box, drawn exactly as the
// plain file is.
TEST_P(HeaderForms, DrawnAsThePlainFile) {
  const HeaderForm& c = GetParam();
  std::string program = kSmallEps;
  if (c.commented) program.insert(0, "%");
  const std::string path = Input("form.eps", c.before + program + c.after);
  ExpectSameAsGhostscript(path, 72, Input("plain.eps", kSmallEps));
  ExpectSameAsGhostscript(path, 144, Input("plain.eps", kSmallEps));
}

INSTANTIATE_TEST_SUITE_P(Real, HeaderForms, ::testing::ValuesIn(kHeaderForms),
                         [](const auto& info) { return std::string(info.param.name); });

// Programs drawn as their authors meant: each is held against Ghostscript
// on the plain EPS file with the same drawing, at two resolutions.
struct PageCase {
  const char* name;
  std::string text;
  bool sheet;      // drawn on the whole sheet: held against Ghostscript on the file itself
  uint32_t flags;  // LoadOptions.Flags
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

constexpr char kSmallDrawing[] = "0 setgray 15 25 20 10 rectfill 0.5 setgray 35 22 10 15 rectfill\n";
const std::string kBox = "%%BoundingBox: 10 20 50 40\n";

const PageCase kPages[] = {
    {"postscript_without_showpage", "%!PS-Adobe-2.0\n" + kBox + kSmallDrawing, false, 0},
    {"eps_without_showpage", "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + kSmallDrawing, false, 0},
    {"eps_that_disables_showpage", "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + "/showpage {} def\n" + kSmallDrawing +
     "showpage\n", false, 0},
    {"postscript_with_a_header_box", "%!PS-Adobe-3.0\n" + kBox + "%%EndComments\n" + kSmallDrawing + "showpage\n",
     false, 0},
    {"two_pages_with_a_box", "%!PS-Adobe-3.0\n" + kBox + "%%Pages: 2\n%%EndComments\n%%Page: 1 1\n" +
     kSmallDrawing + "showpage\n%%Page: 2 2\n0 0 100 100 rectfill showpage\n", false, 0},
    {"postscript_with_a_box_on_the_whole_sheet", "%!PS-Adobe-3.0\n" + kBox + kSmallDrawing + "showpage\n", true,
     LOAD_FLAG_FULL_PAGE},
    {"eps_on_the_whole_sheet", "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + kSmallDrawing + "showpage\n", true,
     LOAD_FLAG_FULL_PAGE},
    {"pages_with_a_box_past_the_sheet", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 2000 2000\n%%Pages: 2\n" +
     std::string(kSmallDrawing) + "showpage\n", true, 0},
};

class Pages : public Pdfx, public ::testing::WithParamInterface<PageCase> {};

TEST_P(Pages, DrawnAsTheAuthorMeant) {
  const PageCase& c = GetParam();
  const std::string path = Input("page.ps", c.text);
  const std::string plain = Input("plain.eps", "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + kSmallDrawing + "showpage\n");
  for (int dpi : {72, 144}) {
    SCOPED_TRACE(dpi);
    // The whole sheet: what Ghostscript draws of the file itself.
    const Image ref = c.sheet ? rt::GsReference(path, dpi, "-dNOEPS") : rt::GsReference(plain, dpi);
    KvLoadOptions options = rt::Options(dpi);
    options.Flags = c.flags;
    KvFileInfo info;
    ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
    EXPECT_EQ(info.Width, ref.width);
    EXPECT_EQ(info.Height, ref.height);
    KvBitmapDesc bitmap;
    ASSERT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), SUCCESS);
    Image got = rt::FromBitmap(bitmap);
    KernelFreeBitmap(&bitmap);
    ASSERT_EQ(got.width, ref.width);
    ASSERT_EQ(got.height, ref.height);
    EXPECT_EQ(rt::CountDifferent(got, ref, 0), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Author, Pages, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

// What only looks like those forms is still refused.
TEST_F(Pdfx, TextBehindTheSameFormsIsRefused) {
  const std::string cases[] = {
      "   hello, world\n",
      "\xEF\xBB\xBFhello\n",
      "\xEF\xBB\xBF\xEF\xBB\xBF%!PS\n",  // one mark only
      std::string(kUel) + "@PJL ENTER LANGUAGE = PCL\r\n\x1B" "E text\n",
      std::string(5000, ' ') + "%!PS-Adobe-3.0\n",  // beyond the search
      "%%%!PS-Adobe-3.0\n",
      "% !PS\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    KvLoadOptions options = rt::Options();
    KvFileInfo info;
    EXPECT_EQ(rt::InfoOf(Wide(Input("text.txt", text)), &options, &info), FAILURE);
  }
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

TEST_F(Pdfx, DocumentIsReadAsASeekableFile) {
  // Green when the program can set its own file's position, which a file
  // allows and a pipe does not: the document reaches the renderer as a file,
  // whether it is a plain file (also one whose name looks like an option) or
  // a memory stream copied for it.
  const std::string program =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4 4\n"
      "{ currentfile dup fileposition setfileposition } stopped { 1 0 0 } { 0 1 0 } ifelse setrgbcolor\n"
      "0 0 4 4 rectfill showpage\n";
  const std::string plain = Input("seekable.eps", program);
  const std::string dashed = Input("-sOutputFile=x.eps", program);
  std::vector<uint8_t> bytes(program.begin(), program.end());
  kv::MemoryStreamGuard stream;
  for (const std::u16string& name : {Wide(plain), Wide(dashed), std::u16string(u"srcMemory")}) {
    if (name == u"srcMemory") {
      ASSERT_EQ(KernelOpenMemoryStream(stream.out(), 0, 4, bytes.data(), static_cast<int64_t>(bytes.size())),
                SUCCESS);
    }
    KvLoadOptions options = rt::Options();
    KvFileInfo info{};
    KvBitmapDesc bitmap;
    ASSERT_EQ(rt::LoadOf(name, &options, &bitmap, &info), SUCCESS);
    Image got = rt::FromBitmap(bitmap);
    KernelFreeBitmap(&bitmap);
    ASSERT_EQ(got.pixels.size(), 4u * 4 * 3);
    EXPECT_EQ(got.pixels[0], 0);
    EXPECT_EQ(got.pixels[1], 255);
  }
  stream.close();
}

// A user who is not root: a plain file that user may not write reaches the
// renderer as itself (no copy), one the user may write as a sealed copy
// (the renderer could open it anew for writing through its descriptor's
// name), and one that begins with a byte-order mark as a copy from the
// program on. A wrapper runs Ghostscript only when its document is what the
// case expects.
TEST_F(Pdfx, OnlyAFileTheUserCannotWriteIsReadInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  const std::string program = std::string(kSmallEps);
  struct Case {
    const char* what;
    std::string bytes;
    uid_t owner;
    bool copied;
  } const cases[] = {
      {"only root may write it", program, 0, false},
      {"the user may write it", program, kNobody, true},
      {"a byte-order mark before the program", "\xEF\xBB\xBF" + program, 0, true},
  };
  ASSERT_EQ(::chmod(tempDir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(inputDir_.c_str(), 0755), 0);
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  ASSERT_EQ(rt::LoadOf(Wide(Input("first.eps", program)), &options, &bitmap, &info), SUCCESS);  // loads the filter
  KernelFreeBitmap(&bitmap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Input("in-place.eps", c.bytes);
    ASSERT_EQ(::chown(path.c_str(), c.owner, kNogroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const std::string script = inputDir_ + "/gs-if-expected";
    rt::WriteBytes(script, std::string("#!/bin/sh\ncase \"$(readlink /proc/self/fd/4)\" in\n  ") +
                               (c.copied ? "/memfd:*" : path) + ") exec gs \"$@\" ;;\nesac\nexit 3\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    rt::ScopedEnv wrapper("KV_GS_PROGRAM", script.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
                           ::setresuid(kNobody, kNobody, kNobody) == 0;
      KvBitmapDesc mine;
      KvFileInfo mineInfo{};
      ::_exit(dropped ? rt::LoadOf(Wide(path), &options, &mine, &mineInfo) + 100 : 99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) - 100, SUCCESS) << (c.copied ? "not a sealed copy" : "not the file itself");
  }
}

// Ghostscript behind a wrapper that notes each start in a file.
class CountedStarts {
 public:
  explicit CountedStarts(const std::string& dir)
      : script_(dir + "/gs-counted"), log_(dir + "/starts"), env_("KV_GS_PROGRAM", Write(script_, log_)) {}
  int count() const {
    std::vector<uint8_t> bytes = rt::ReadBytes(log_);
    return static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n'));
  }

 private:
  static const char* Write(const std::string& script, const std::string& log) {
    rt::WriteBytes(script, "#!/bin/sh\necho >> '" + log + "'\nexec gs \"$@\"\n");
    chmod(script.c_str(), 0755);
    return script.c_str();
  }
  std::string script_, log_;
  rt::ScopedEnv env_;
};

TEST_F(Pdfx, DescribingAndLoadingRunTheRendererOnce) {
  // No box: the page size is known only by running the program.
  auto program = [](const char* colour) {
    return std::string("%!PS\n<< /PageSize [30 20] >> setpagedevice ") + colour +
           " setrgbcolor 0 0 10 10 rectfill showpage\n";
  };
  const std::string path = Input("page.ps", program("1 0 0"));
  const Image red = rt::GsReference(path, 72);
  CountedStarts starts(inputDir_);
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  auto load = [&](const std::u16string& name) {
    EXPECT_EQ(rt::LoadOf(name, &options, &bitmap, &info), SUCCESS);
    Image got = rt::FromBitmap(bitmap);
    KernelFreeBitmap(&bitmap);
    return got;
  };

  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  EXPECT_EQ(info.Width, 30);
  EXPECT_EQ(info.Height, 20);
  EXPECT_EQ(starts.count(), 1);
  Image got = load(Wide(path));
  EXPECT_EQ(starts.count(), 1) << "the load took what the description drew";
  ASSERT_EQ(got.width, red.width);
  EXPECT_EQ(rt::CountDifferent(got, red, 0), 0);
  load(Wide(path));
  EXPECT_EQ(starts.count(), 2) << "what was drawn serves one load only";

  // The same through a memory stream.
  const std::string text = program("1 0 0");
  kv::MemoryStreamGuard stream;
  ASSERT_EQ(KernelOpenMemoryStream(stream.out(), 0, 4, text.data(), static_cast<int64_t>(text.size())), SUCCESS);
  ASSERT_EQ(rt::InfoOf(u"srcMemory", &options, &info), SUCCESS);
  got = load(u"srcMemory");
  EXPECT_EQ(rt::CountDifferent(got, red, 0), 0);
  EXPECT_EQ(starts.count(), 3);
  stream.close();

  // A file changed between the two calls (same name, same size) is run again.
  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  rt::WriteBytes(path, program("0 0 1"));
  got = load(Wide(path));
  EXPECT_EQ(starts.count(), 5);
  ASSERT_EQ(got.width, 30);
  EXPECT_EQ(got.pixels[(19 * 30) * 3 + 2], 255) << "blue, as the file now says";
  EXPECT_EQ(got.pixels[(19 * 30) * 3], 0);
}

TEST_F(Pdfx, OneTimeLimitCoversDescribingAndLoading) {
  // 2.6 s by the clock before a page too large to keep: the load must run again,
  // with what the description left of the 5 s limit, less than the work.
  const std::string path = Input("slow.ps",
                                 "%!PS\n<< /PageSize [5000 5000] >> setpagedevice\n"
                                 "realtime 2600 add { dup realtime le { exit } if } loop pop showpage\n");
  KvLoadOptions options = rt::Options(72, 5);
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  EXPECT_EQ(info.Width, 5000);
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_TIME_LIMIT);
  KernelFreeBitmap(&bitmap);
  // A load on its own has the whole limit.
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), SUCCESS);
  KernelFreeBitmap(&bitmap);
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

// A page only the renderer sizes (no box: the sheet, 595 x 842) above the
// pixel limit is refused at the raster's header even when the host's own
// bitmap, within the limit, would take its rows cut to size; no row comes.
TEST_F(Pdfx, PageAboveThePixelLimitIsRefusedIntoAPresetBitmap) {
  const std::string path = Input("sheet.ps", "%!PS\n0 0 10 10 rectfill showpage\n");
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  ASSERT_EQ(KernelInitBitmap(&bitmap, sizeof(bitmap), 80, 30, 24), SUCCESS);
  std::memset(bitmap.Pixels, 7, static_cast<size_t>(bitmap.BytesPerLine) * 30);
  bitmap.Flags = KV_BITMAP_FLAG_SKIP_INIT;
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  KernelSetPixelLimit(10000);
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info, true), ERROR_IMAGE_TOO_LARGE);
  KernelSetPixelLimit(0);
  EXPECT_EQ(bitmap.Width, 80);
  EXPECT_EQ(bitmap.Height, 30);
  const size_t bytes = static_cast<size_t>(bitmap.BytesPerLine) * 30;
  EXPECT_EQ(std::count(bitmap.Pixels, bitmap.Pixels + bytes, 7), static_cast<std::ptrdiff_t>(bytes))
      << "no row may reach the bitmap";
  KernelFreeBitmap(&bitmap);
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
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());
}

TEST_F(Pdfx, TemporaryFilesAreBoundedTogether) {
  // Eight temporary files of 512 KiB each: every one is far below the limit
  // on a single file, together they pass a limit of 1 MiB.
  const std::string program =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/s 65536 string def\n"
      "8 { null (w) .tempfile exch pop 8 { dup s writestring } repeat closefile } repeat\n"
      "0 0 10 10 rectfill showpage\n";
  const std::string path = Input("tempfiles.eps", program);
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), SUCCESS) << "4 MiB is within the default";
  KernelFreeBitmap(&bitmap);
  options.RenderWriteLimit = uint64_t{1} << 20;
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_WRITE_LIMIT);
  KernelFreeBitmap(&bitmap);
  EXPECT_STREQ(KernelResultName(ERROR_WRITE_LIMIT), "ERROR_WRITE_LIMIT");

  // A program that never stops making files is stopped at the limit, long
  // before its time is up.
  const std::string endless = Input("endless-tempfiles.eps",
                                    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/s 65536 string def\n"
                                    "{ null (w) .tempfile exch pop dup s writestring closefile\n"
                                    "  realtime 10 add { dup realtime le { exit } if } loop pop } loop\n");
  options.TimeLimitSeconds = 20;
  EXPECT_EQ(rt::LoadOf(Wide(endless), &options, &bitmap, &info), ERROR_WRITE_LIMIT);
  KernelFreeBitmap(&bitmap);
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());
}

TEST_F(Pdfx, FilesDeletedWhileOpenCountTowardsTheWriteLimit) {
  // Eight files of 512 KiB, each deleted as soon as it is made and held open
  // for a second: no folder names them, yet they fill the disk until closed.
  const std::string path = Input("deleted-tempfiles.eps",
                                 "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/s 65536 string def\n"
                                 "/held [ 8 { null (w) .tempfile exch deletefile } repeat ] def\n"
                                 "held { 8 { dup s writestring } repeat flushfile } forall\n"
                                 "realtime 1000 add { dup realtime le { exit } if } loop pop\n"
                                 "0 0 10 10 rectfill showpage\n");
  const std::string gs = kvgs::FindGhostscript();
  ASSERT_FALSE(gs.empty());
  for (const char* oneShot : {static_cast<const char*>(nullptr), gs.c_str()}) {
    SCOPED_TRACE(oneShot != nullptr ? "one-shot" : "warm");
    rt::ScopedEnv program("KV_GS_PROGRAM", oneShot);
    KvLoadOptions options = rt::Options();
    options.RenderWriteLimit = uint64_t{1} << 20;
    KvFileInfo info{};
    KvBitmapDesc bitmap;
    EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_WRITE_LIMIT);
    KernelFreeBitmap(&bitmap);
  }
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());
}

// The verdict on one run from the room of the temporary file system: a
// file system of 16 MiB keeps 1 MiB free; four runs share the rest.
TEST(WriteAccount, RunsShareTheRoomTheFileSystemHas) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kSize = 16 * kMiB;
  static_assert(kv::RendererDiskReserve(kSize) == kMiB);
  static_assert(kv::RendererDiskReserve(uint64_t{1} << 40) == kv::kMaxRendererDiskReserve);
  const struct {
    uint64_t held, heldByAll, freeBytes;
    KV_RESULT verdict;
    const char* why;
  } cases[] = {
      {4 * kMiB, 8 * kMiB, 6 * kMiB, SUCCESS, "room left"},
      {4 * kMiB, 15 * kMiB, kMiB, SUCCESS, "the reserve reached, not passed"},
      {4 * kMiB, 15 * kMiB, kMiB - 1, ERROR_WRITE_LIMIT, "past its share of 15 MiB - 1 among four"},
      {3 * kMiB, 15 * kMiB, kMiB - 1, SUCCESS, "within its share: the large writers go"},
      {12 * kMiB, 15 * kMiB, kMiB / 2, ERROR_WRITE_LIMIT, "a large writer among small ones"},
      {0, 15 * kMiB, 0, SUCCESS, "a run that holds nothing is never stopped for room"},
      {kMiB / 4, kMiB / 2, kMiB / 4, ERROR_TEMP_FILE, "something else filled the disk"},
      {0, kMiB / 2, kMiB / 4, SUCCESS, "on that disk, a run that writes nothing goes on"},
  };
  for (const auto& c : cases) {
    const kvgs::DiskState state{c.held, c.heldByAll, 4, c.freeBytes, kSize};
    EXPECT_EQ(kvgs::JudgeDisk(state), c.verdict) << c.why;
  }
  // A lone writer may take all the room (here 14 MiB: something else holds
  // 1 MiB), and not a byte more.
  EXPECT_EQ(kvgs::JudgeDisk({14 * kMiB, 14 * kMiB, 1, kMiB, kSize}), SUCCESS);
  EXPECT_EQ(kvgs::JudgeDisk({14 * kMiB + 1, 14 * kMiB + 1, 1, kMiB - 1, kSize}), ERROR_WRITE_LIMIT);
}

// A small file system of its own under the test's temporary folder for the
// scope of a test, unmounted after.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const char* size) : at_(at) {
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Four programs that write without end, each allowed 6 MiB, onto a
// temporary file system of 16 MiB: their own limits together pass what the
// disk holds. The runs share its room, so each is stopped with
// ERROR_WRITE_LIMIT (not a full disk and an error of the renderer), and the
// disk never fills.
TEST_F(Pdfx, RunsAtOnceShareTheTemporaryFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallDisk disk(tempDir_, "size=16m");
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs could not be mounted here: " << std::strerror(errno);
  const std::string path = Input("endless-writer.eps",
                                 "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/s 32768 string def\n"
                                 "{ null (w) .tempfile exch pop dup s writestring closefile\n"
                                 "  realtime 10 add { dup realtime le { exit } if } loop pop } loop\n");
  std::atomic<bool> running{true};
  std::atomic<uint64_t> leastFree{UINT64_MAX};
  std::thread watch([&] {
    while (running) {
      struct statvfs fs {};
      if (statvfs(tempDir_.c_str(), &fs) == 0) {
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free < leastFree) leastFree = free;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kRuns = 4;
  KV_RESULT results[kRuns];
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      KvLoadOptions options = rt::Options(72, 30);
      options.RenderWriteLimit = uint64_t{6} << 20;
      KvFileInfo info{};
      KvBitmapDesc bitmap;
      results[i] = rt::LoadOf(Wide(path), &options, &bitmap, &info);
      KernelFreeBitmap(&bitmap);
    });
  }
  for (auto& t : runs) t.join();
  running = false;
  watch.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i], ERROR_WRITE_LIMIT) << "run " << i << ": " << KernelResultName(results[i]);
  }
  EXPECT_GT(leastFree.load(), 0u) << "the runs filled the disk";
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());

  // One that writes a file as fast as the disk takes it would fill the disk
  // between two measures: its file-size limit is its share of the room.
  const std::string fast = Input("fast-writer.eps",
                                 "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/s 65536 string def\n"
                                 "null (w) .tempfile exch pop { dup s writestring } loop\n");
  KvLoadOptions options = rt::Options(72, 30);
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  EXPECT_EQ(rt::LoadOf(Wide(fast), &options, &bitmap, &info), ERROR_WRITE_LIMIT);
  KernelFreeBitmap(&bitmap);
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());
}

// The wrappers' sleepers carry a mark of this test process in their
// environment, which stays theirs after they are orphaned; a sleeper of
// another test run, or one left over from an earlier one, is not counted.
std::string SleeperMark() { return "KV_SLEEPER_OF=" + std::to_string(getpid()); }

// Processes whose command line is "sleep SECONDS" and that carry the mark:
// what this test's renderer started and left behind, if anything ends them
// too late.
int Sleepers(const std::string& seconds) {
  const std::string sleep = "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0');
  const std::string mark = SleeperMark() + std::string(1, '\0');
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto read = [&](const char* what) {
      std::ifstream in(entry.path() / what, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (read("cmdline") != sleep) continue;
    const std::string environment = std::string(1, '\0') + read("environ");
    if (environment.find(std::string(1, '\0') + mark) != std::string::npos) ++n;
  }
  return n;
}

// What the renderer starts ends with it, whether the renderer finishes by
// itself or is stopped at the time limit: the guard sweeps its group.
TEST_F(Pdfx, WhatTheRendererStartsEndsWithIt) {
  const std::string eps = Input("small.eps", kSmallEps);
  struct Case {
    const char* name;
    const char* seconds;
    const char* wrapper;  // %s: the mark, then the seconds
    KV_RESULT result;
  } const cases[] = {
      {"left running by a renderer that finishes", "314159", "%s sleep %s &\nexec gs \"$@\"\n", SUCCESS},
      {"waited for by a renderer that is stopped", "314158", "%s sleep %s\nexec gs \"$@\"\n", ERROR_TIME_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char text[160];
    std::snprintf(text, sizeof text, c.wrapper, SleeperMark().c_str(), c.seconds);
    const std::string script = inputDir_ + "/gs-with-child";
    rt::WriteBytes(script, std::string("#!/bin/sh\n") + text);
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    rt::ScopedEnv program("KV_GS_PROGRAM", script.c_str());
    KvLoadOptions options = rt::Options();
    options.TimeLimitSeconds = 1;
    KvFileInfo info{};
    KvBitmapDesc bitmap;
    EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), c.result);
    KernelFreeBitmap(&bitmap);
    // A run answered on its whole page is reaped, and its group swept, just
    // after the answer: a moment, not the sleeper's hours.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Sleepers(c.seconds) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Sleepers(c.seconds), 0);
  }
}

// A renderer that closes its outputs and goes on running is waited for no
// longer than the time limit; the guard then ends it.
TEST_F(Pdfx, RendererThatClosesItsOutputsAndRunsOnMeetsTheTimeLimit) {
  const std::string eps = Input("small.eps", kSmallEps);
  const std::string script = inputDir_ + "/gs-closes-outputs";
  rt::WriteBytes(script, "#!/bin/sh\nexec >&- 2>&-\nexec sleep 30\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  rt::ScopedEnv program("KV_GS_PROGRAM", script.c_str());
  KvLoadOptions options = rt::Options();
  options.TimeLimitSeconds = 1;
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::LoadOf(Wide(eps), &options, &bitmap, &info), ERROR_TIME_LIMIT);
  KernelFreeBitmap(&bitmap);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0)
      << "the time limit (1 s) and the guard's grace";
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
      // The renderer's other descriptors, and its own document for writing.
      {"stdin", "(/proc/self/fd/0) (r) file 1 string readstring pop pop\n"},
      {"report pipe", "(/proc/self/fd/3) (r) file 1 string readstring pop pop\n"},
      {"document for writing", "(/proc/self/fd/4) (w) file (x) writestring\n"},
      // "r+" needs only the right to read, and the name opens the file anew.
      {"document changed in place", "(/proc/self/fd/4) (r+) file dup (CHANGED) writestring closefile\n"},
      // The renderer's own resources, opened for changing in place (only
      // opened: where the system let that happen, nothing is written).
      {"resource opened in place", "(gs_init.ps) findlibfile { closefile (r+) file closefile } { pop } ifelse\n"},
  };
  for (const Case& c : cases) {
    const std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n" + c.program + "showpage\n";
    const std::string path = Input("sandbox.eps", text);
    KvLoadOptions options = rt::Options();
    KvBitmapDesc bitmap;
    KvFileInfo info;
    EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_RENDER_FAILED) << c.what;
    KernelFreeBitmap(&bitmap);
    struct stat st {};
    EXPECT_NE(stat(stolen.c_str(), &st), 0) << c.what;
    const auto kept = rt::ReadBytes(path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), text) << c.what;
  }
  EXPECT_FALSE(rt::ReadBytes(Corpus("repo_mdx_VENUS.EPS")).empty());
}

TEST_F(Pdfx, MissingOrBrokenProgramIsAClearError) {
  const std::string eps = Corpus("repo_mdx_VENUS.EPS");
  const std::string ps = Input("sheet.ps", "%!PS\n0 0 10 10 rectfill showpage\n");  // no box: measured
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
      // one comment line (a NUL ends no line): an empty program, shown on a blank sheet
      {"binary after %!", std::string("%!\0\xff\xfe\x80\x01", 7), SUCCESS, SUCCESS},
      // a box without area is no page: the program is drawn on the sheet
      {"empty box", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 0 0\n0 0 1 1 rectfill\n", SUCCESS, SUCCESS},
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
  EXPECT_EQ(rt::LoadOf(Wide(Input("sheet.ps", "%!PS\nshowpage\n")), &options, &bitmap, &info), ERROR_IMAGE_TOO_LARGE);
  KernelSetPixelLimit(0);
  EXPECT_EQ(bitmap.Pixels, nullptr);
}

TEST_F(Pdfx, BoxesWithASidePastThirtyOneBitsAreTooLarge) {
  // Sides no bitmap can count: refused as too large by description and load
  // alike, not handed to the renderer as a page it cannot set up.
  struct Case {
    const char* name;
    std::string text;
    int dpi;
  } cases[] = {
      {"tall.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 2000000000\nshowpage\n", 2400},
      {"wide.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 2147483647 1\nshowpage\n", 72},
      {"wide.pdf", "%PDF-1.4\n1 0 obj << /Type /Page /MediaBox [0 0 1e10 10] >> endobj\n", 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Input(c.name, c.text);
    KvLoadOptions options = rt::Options(c.dpi);
    KvFileInfo info{};
    KvBitmapDesc bitmap;
    EXPECT_EQ(rt::InfoOf(Wide(path), &options, &info), ERROR_IMAGE_TOO_LARGE);
    EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_IMAGE_TOO_LARGE);
    EXPECT_EQ(bitmap.Pixels, nullptr);
  }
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

// --tight measures the page under the same limits as every run: a program
// that fills its folder stops at the write limit, one that loops at the
// time limit, in the description as in the load, and nothing is left.
TEST_F(Pdfx, ATightPageIsMeasuredUnderTheRunsLimits) {
  const std::string square = Input("square.eps",
                                   "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 500 500\n%%EndComments\n"
                                   "200 200 100 100 rectfill showpage\n");
  const std::string files = Input("endless-tempfiles.eps",
                                  "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/s 65536 string def\n"
                                  "{ null (w) .tempfile exch pop dup s writestring closefile\n"
                                  "  realtime 10 add { dup realtime le { exit } if } loop pop } loop\n");
  const std::string loop = Input("loop.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n{ } loop\n");
  KvLoadOptions options = rt::Options();
  options.Flags |= LOAD_FLAG_TIGHT;
  KvFileInfo info{};
  KvBitmapDesc bitmap;
  ASSERT_EQ(rt::InfoOf(Wide(square), &options, &info), SUCCESS);
  EXPECT_EQ(info.Width, 100);
  EXPECT_EQ(info.Height, 100);
  ASSERT_EQ(rt::LoadOf(Wide(square), &options, &bitmap, &info), SUCCESS);
  EXPECT_EQ(bitmap.Width, 100);
  EXPECT_EQ(bitmap.Height, 100);
  KernelFreeBitmap(&bitmap);
  options.RenderWriteLimit = uint64_t{1} << 20;
  options.TimeLimitSeconds = 20;
  EXPECT_EQ(rt::InfoOf(Wide(files), &options, &info), ERROR_WRITE_LIMIT);
  EXPECT_EQ(rt::LoadOf(Wide(files), &options, &bitmap, &info), ERROR_WRITE_LIMIT);
  KernelFreeBitmap(&bitmap);
  options.TimeLimitSeconds = 1;
  // Stopped by the load's limit of a second, far from the default's 30.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::InfoOf(Wide(loop), &options, &info), ERROR_TIME_LIMIT);
  EXPECT_EQ(rt::LoadOf(Wide(loop), &options, &bitmap, &info), ERROR_TIME_LIMIT);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 15.0);
  KernelFreeBitmap(&bitmap);
  // Not with the whole sheet: one crop or the other.
  options.Flags |= LOAD_FLAG_FULL_PAGE;
  EXPECT_EQ(rt::InfoOf(Wide(square), &options, &info), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty());
}
