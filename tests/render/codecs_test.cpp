// The PDF codec (distiller, PDF to SVG) and the SVG codec, and the kernel's
// LoadFunction over them: PostScript -> PDF -> pixels, and -> SVG -> pixels,
// held against Ghostscript's rendering of the PostScript itself.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "claimed_pictures.h"
#include "kvhost.h"
#include "render_support.h"

namespace {

using rt::Corpus;
using rt::Image;
using rt::Wide;

// Flat colours with edges on whole points and channels that are whole
// multiples of 1/255 (0.1 is not: 25.5 rounds either way once pdfwrite has
// rewritten it). At 72 dpi every pixel away from
// an edge has exactly one colour, whichever renderer draws it.
const char kRectangles[] =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 60 40\n%%EndComments\n"
    "1 1 1 setrgbcolor 0 0 60 40 rectfill\n"
    "0.8 0.2 0.6 setrgbcolor 10 5 30 20 rectfill\n"
    "0 0.4 1 setrgbcolor 30 20 25 15 rectfill\n"
    "showpage\n";

// The record is zeroed first, so FileName starts out as all terminators and fields not named here
// stay 0. StructSize has to be stamped on each record passed in: the distiller refuses one whose
// size is wrong.
KvDistillerInput InputRecord(const std::string& path) {
  KvDistillerInput in{};
  in.StructSize = sizeof(in);
  KernelUtf8ToWide(path.c_str(), in.FileName, KV_MAX_PATH);
  return in;
}

// The name goes in unchecked, since one test needs names such as "-" and "" to reach the distiller
// as they are.
KvDistillerOutput OutputRecord(const std::string& path) {
  KvDistillerOutput out{};
  out.StructSize = sizeof(out);
  KernelUtf8ToWide(path.c_str(), out.FileName, KV_MAX_PATH);
  return out;
}

KvDistillerOptions OptionsRecord() {
  KvDistillerOptions o{};
  o.StructSize = sizeof(o);
  return o;
}

// The record only points at the caller's text, so the text must outlive it. Length leaves out the
// terminator, and DrawResolution stays 0. These records live on the stack and are not given to
// free_, which takes the documents that the codec or the kernel made.
KvSvgDocument Document(char* text, size_t length, double widthPoints, double heightPoints) {
  KvSvgDocument d{};
  d.StructSize = sizeof(d);
  d.Length = length;
  d.Data = text;
  d.WidthPoints = widthPoints;
  d.HeightPoints = heightPoints;
  return d;
}

// Any failure of stat counts as absent, not just a missing name.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class Codecs : public rt::RenderTest {
 protected:
  // The entry points are looked up by name and cast, so the compiler can't notice a signature that
  // differs from the library's. The fatal assertion keeps the test body from running with a null
  // pointer.
  void SetUp() override {
    rt::RenderTest::SetUp();
    distill_ = reinterpret_cast<KvPdfToolsDistiller>(rt::PdfCodec().Get("K_PdfToolsDistiller"));
    toSvg_ = reinterpret_cast<KvPdfToSvgDocument>(rt::PdfCodec().Get("K_PdfToSvgDocument"));
    draw_ = reinterpret_cast<KvSvgDrawDocument>(rt::SvgCodec().Get("K_SvgDrawDocument"));
    free_ = reinterpret_cast<KvSvgFreeNode>(rt::SvgCodec().Get("K_SvgFreeNode"));
    ASSERT_TRUE(distill_ && toSvg_ && draw_ && free_) << "codec libraries not found next to the kernel";
  }

  // The helper takes input before output, but the codec's own order is output, options, input.
  KV_RESULT Distill(const std::string& in, const std::string& out) {
    KvDistillerInput input = InputRecord(in);
    KvDistillerOutput output = OutputRecord(out);
    KvDistillerOptions options = OptionsRecord();
    return distill_(&output, &options, &input);
  }

  // PDF -> SVG document -> pixels at 72 dpi.
  KV_RESULT DrawPdf(const std::u16string& pdf, Image* image) {
    KvSvgDocument* document = nullptr;
    KV_RESULT r = toSvg_(reinterpret_cast<const KV_WCHAR*>(pdf.c_str()), &document);
    // Nothing has to be freed on this path: a failed conversion leaves the document pointer null.
    if (r != SUCCESS) return r;
    // Length does not count the terminator, yet one must follow the text: the rectangles test runs
    // strstr over Data and relies on it.
    EXPECT_EQ(document->Data[document->Length], 0);
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof(bitmap);
    r = draw_(reinterpret_cast<uint64_t>(&bitmap), document, 0);
    // The document is released before the result of the drawing is looked at, so a failed drawing
    // doesn't leak it.
    free_(document);
    // The pixels have to be taken out before the bitmap is freed on the next line, and only a
    // successful drawing has any to take.
    if (r == SUCCESS) *image = rt::FromBitmap(bitmap);
    KernelFreeBitmap(&bitmap);
    return r;
  }

  KvPdfToolsDistiller distill_ = nullptr;
  KvPdfToSvgDocument toSvg_ = nullptr;
  KvSvgDrawDocument draw_ = nullptr;
  KvSvgFreeNode free_ = nullptr;
};

TEST_F(Codecs, DistilledRectanglesComeBackExactlyThroughBothRoutes) {
  const std::string eps = Input("rectangles.eps", kRectangles);
  const std::string pdf = inputDir_ + "/rectangles.pdf";
  Image ref = rt::GsReference(eps, 72);
  ASSERT_EQ(Distill(eps, pdf), SUCCESS);
  // The size is tested before the first byte, so an empty file fails the assertion instead of
  // being indexed.
  ASSERT_EQ(rt::ReadBytes(pdf).size() > 5 && rt::ReadBytes(pdf)[0] == '%', true);

  // LoadMode 2's half: the PDF loaded through the PostScript/PDF filter.
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  // The target travels as a plain integer address, so its type is not checked by the compiler.
  // Here a KvBitmapDesc receives pixels; further down the same call is given a KvSvgTarget and
  // delivers a document.
  ASSERT_EQ(KvHostLoadFunction(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()),
                               reinterpret_cast<uint64_t>(&bitmap), &options, &info),
            SUCCESS);
  Image viaPdf = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(info.Format, FORMAT_PDF);
  // The sizes are asserted first because a pixel by pixel comparison means something only for
  // images of equal size. The tolerance after it is 0: this route must match exactly, edges
  // included.
  ASSERT_EQ(viaPdf.width, ref.width);
  ASSERT_EQ(viaPdf.height, ref.height);
  EXPECT_EQ(rt::CountDifferent(viaPdf, ref, 0), 0);

  // LoadMode 3's half: the kernel makes the SVG document, the SVG codec draws.
  KvSvgTarget target{};
  target.StructSize = sizeof(target);
  ASSERT_EQ(KvHostLoadFunction(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()),
                               reinterpret_cast<uint64_t>(&target), &options, &info),
            SUCCESS);
  // The document now belongs to the test, which has to hand it back through the SVG codec's free_.
  auto* document = reinterpret_cast<KvSvgDocument*>(target.Document);
  ASSERT_NE(document, nullptr);
  // The page is the EPS bounding box, 0 0 60 40, so the document is 60 by 40 points and not a
  // whole sheet.
  EXPECT_DOUBLE_EQ(document->WidthPoints, 60);
  EXPECT_DOUBLE_EQ(document->HeightPoints, 40);
  EXPECT_NE(std::strstr(document->Data, "<svg"), nullptr);
  KvBitmapDesc drawn{};
  drawn.StructSize = sizeof(drawn);
  ASSERT_EQ(draw_(reinterpret_cast<uint64_t>(&drawn), document, 0), SUCCESS);
  free_(document);
  Image viaSvg = rt::FromBitmap(drawn);
  KernelFreeBitmap(&drawn);
  ASSERT_EQ(viaSvg.width, ref.width);
  ASSERT_EQ(viaSvg.height, ref.height);
  // Exactly the same colours everywhere but on the rectangles' edges.
  int64_t flat = 0;
  EXPECT_EQ(rt::CountFlatMismatches(viaSvg, ref, 0, &flat), 0);
  // The page has 60 x 40 = 2400 pixels. Asking for more than 1000 flat ones keeps the check above
  // from passing merely because nothing was compared.
  EXPECT_GT(flat, 1000);

  // The load's resolution travels with the document to the drawing.
  options.Resolution = 144;
  KvSvgTarget scaled{};
  scaled.StructSize = sizeof(scaled);
  ASSERT_EQ(KvHostLoadFunction(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()),
                               reinterpret_cast<uint64_t>(&scaled), &options, &info),
            SUCCESS);
  auto* document144 = reinterpret_cast<KvSvgDocument*>(scaled.Document);
  ASSERT_NE(document144, nullptr);
  // The load only records the resolution in the document; the drawing applies it later, as
  // DocumentResolutionScalesTheDrawing shows.
  EXPECT_EQ(document144->DrawResolution, 144);
  free_(document144);
}

TEST_F(Codecs, VectorArtThroughSvgIsCloseToGhostscript) {
  const std::string eps = Corpus("tool_fig2dev_eps_A_epsi.eps");
  const std::string pdf = inputDir_ + "/vector.pdf";
  Image ref = rt::GsReference(eps, 72);
  ASSERT_EQ(Distill(eps, pdf), SUCCESS);
  Image got;
  ASSERT_EQ(DrawPdf(Wide(pdf), &got), SUCCESS);
  ASSERT_EQ(got.width, ref.width);
  ASSERT_EQ(got.height, ref.height);
  // Ghostscript draws lines and glyphs aliased, cairo anti-aliased: they
  // may differ on edges only. Everywhere the page is flat they agree.
  int64_t flat = 0;
  // A difference of up to 2 per channel is let through here, unlike the rectangles, whose colours
  // were picked to survive the conversion unchanged.
  EXPECT_EQ(rt::CountFlatMismatches(got, ref, 2, &flat), 0);
  // More than half of the page must have counted as flat, or the agreement above would say little.
  EXPECT_GT(flat, static_cast<int64_t>(ref.width) * ref.height / 2);
}

TEST_F(Codecs, DistillerDeletesItsOutputWhenTheConversionFails) {
  const std::string pdf = inputDir_ + "/failed.pdf";
  // An error at once, and one after a first page was written: pdfwrite has
  // a plausible PDF on disk by then.
  for (const char* program : {"%!PS\n/foo bar baz\nshowpage\n", "%!PS\n0 0 10 10 rectfill showpage\n/foo bar\n"}) {
    const std::string in = Input("failing.ps", program);
    rt::WriteBytes(pdf, "");  // the kernel's PDF names exist before the distiller runs
    // The output was created empty beforehand, so the check after this one proves a deletion and
    // not just that nothing was written.
    EXPECT_EQ(Distill(in, pdf), ERROR_RENDER_FAILED) << program;
    EXPECT_FALSE(Exists(pdf)) << program;
  }
  KvDistillerOutput output = OutputRecord(pdf);
  KvDistillerOptions options = OptionsRecord();
  KvDistillerInput missing = InputRecord(inputDir_ + "/missing.ps");
  // An input that can't be opened has its own code, apart from a program that was read but failed
  // to render.
  EXPECT_EQ(distill_(&output, &options, &missing), ERROR_FILE_OPEN);
  EXPECT_EQ(distill_(nullptr, &options, &missing), ERROR_INVALID_PARAMETER);
  KvDistillerInput shortRecord = missing;
  // Only the size is wrong here and the name still leads to no file. Getting
  // ERROR_INVALID_PARAMETER instead of ERROR_FILE_OPEN shows that the record is checked before the
  // file is opened.
  shortRecord.StructSize = 100;
  EXPECT_EQ(distill_(&output, &options, &shortRecord), ERROR_INVALID_PARAMETER);
  KvDistillerInput unterminated = missing;
  // Every element is overwritten, the last one too, so no terminator is left. The distiller must
  // notice this within the array and not read on past its end.
  for (auto& c : unterminated.FileName) c = u'a';
  EXPECT_EQ(distill_(&output, &options, &unterminated), ERROR_INVALID_PARAMETER);
}

TEST_F(Codecs, DistillerRefusesOutputNamesTheRendererWouldRun) {
  const std::string eps = Input("rectangles.eps", kRectangles);
  const std::string marker = inputDir_ + "/ran";
  // The first two names carry a command that would create the marker file, so its absence
  // afterwards shows that neither was run. The others name standard output or nothing at all, and
  // get the same code.
  for (const std::string& name : {"%pipe%touch " + marker, "|touch " + marker, std::string("-"),
                                  std::string("%stdout"), std::string("")}) {
    EXPECT_EQ(Distill(eps, name), ERROR_INVALID_PARAMETER) << name;
  }
  EXPECT_FALSE(Exists(marker));
  // A '%' elsewhere stands for itself, not for a page number.
  const std::string percent = inputDir_ + "/page%d.pdf";
  // If the name were taken as a page pattern, the first page would land in page1.pdf. The file
  // must appear under the literal name page%d.pdf instead.
  EXPECT_EQ(Distill(eps, percent), SUCCESS);
  EXPECT_TRUE(Exists(percent));
  EXPECT_FALSE(Exists(inputDir_ + "/page1.pdf"));
  // An input name that looks like a switch never reaches the command line.
  const std::string dashed = Input("-dNOSAFER", kRectangles);
  EXPECT_EQ(Distill(dashed, inputDir_ + "/dashed.pdf"), SUCCESS);
}

TEST_F(Codecs, PdfToSvgReadsThroughTheKernel) {
  const std::string eps = Input("rectangles.eps", kRectangles);
  const std::string pdf = inputDir_ + "/rectangles.pdf";
  ASSERT_EQ(Distill(eps, pdf), SUCCESS);
  Image fromFile, fromMemory;
  ASSERT_EQ(DrawPdf(Wide(pdf), &fromFile), SUCCESS);
  std::vector<uint8_t> bytes = rt::ReadBytes(pdf);
  KvMemoryStream* stream = nullptr;
  ASSERT_EQ(KernelOpenMemoryStream(&stream, 0, 4, bytes.data(), static_cast<int64_t>(bytes.size())), SUCCESS);
  // This name is not a file on disk: it leads to the stream opened above, which therefore has to
  // stay open during the call. The check doesn't end the test on failure, so the stream is closed
  // either way.
  EXPECT_EQ(DrawPdf(u"srcMemory", &fromMemory), SUCCESS);
  KernelCloseMemoryStream(stream, 0, 0);
  // Both routes read the same bytes through the same converter, so not one pixel may differ.
  EXPECT_EQ(rt::CountDifferent(fromFile, fromMemory, 0), 0);
}

// poppler meets the PDF in a child of its own: what that child does, a crash
// included, ends as a code here, and only what it wrote in full is taken.
// Each fake converter stands in for the real one through KV_PDF_SVG_PROGRAM.
TEST_F(Codecs, PdfToSvgTakesOnlyWhatItsChildWroteInFull) {
  // A bare header is enough, because the fake converters never look at the PDF.
  const std::string pdf = Input("any.pdf", "%PDF-1.4\n");
  struct Case {
    const char* name;
    const char* script;  // nullptr: no program there
    KV_RESULT result;
  } const cases[] = {
      {"crashes", "kill -SEGV $$\n", ERROR_RENDER_FAILED},
      {"fails", "exit 2\n", ERROR_RENDER_FAILED},
      {"out of memory", "exit 3\n", ERROR_NO_MEMORY},
      {"no header line", "printf '<svg/>'\n", ERROR_RENDER_FAILED},
      {"a header without text", "printf '10 20\\n'\n", ERROR_RENDER_FAILED},
      {"a page too large", "printf '1e9 20\\n<svg/>'\n", ERROR_RENDER_FAILED},
      {"a header with more", "printf '10 20 30\\n<svg/>'\n", ERROR_RENDER_FAILED},
      {"missing", nullptr, ERROR_PDF_MISSING},
      {"a page", "printf '10.5 20\\n<svg/>'\n", SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the name gives each case a path of its own. The "missing" case would otherwise
    // find the script of the case before it and run that.
    const std::string program = inputDir_ + "/fake-svg-" + std::to_string(&c - cases);
    if (c.script != nullptr) {
      rt::WriteBytes(program, std::string("#!/bin/sh\n") + c.script);
      ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    }
    ::setenv("KV_PDF_SVG_PROGRAM", program.c_str(), 1);
    KvSvgDocument* document = nullptr;
    // A non-fatal check is used so that the variable is unset on the next line whatever happens.
    // Left set, it would send later conversions in this process to the fake program.
    EXPECT_EQ(toSvg_(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()), &document), c.result);
    ::unsetenv("KV_PDF_SVG_PROGRAM");
    // The document pointer is set exactly when the call succeeds, so a caller has nothing to free
    // after an error.
    EXPECT_EQ(document != nullptr, c.result == SUCCESS);
    if (document != nullptr) {
      // The child's first line gives the page size in points and the rest is the text: "10.5
      // 20\n<svg/>" becomes a width of 10.5, a height of 20 and a Length of 6.
      EXPECT_EQ(std::string(document->Data, document->Length), "<svg/>");
      EXPECT_EQ(document->WidthPoints, 10.5);
      EXPECT_EQ(document->HeightPoints, 20);
      free_(document);
    }
  }
}

// A page that never ends is stopped by the load's time limit, which the
// kernel's LoadFunction hands to the conversion.
TEST_F(Codecs, PdfToSvgStopsAtTheLoadsTimeLimit) {
  const std::string pdf = Input("any.pdf", "%PDF-1.4\n");
  const std::string program = inputDir_ + "/endless-svg";
  // The script neither writes nor exits, so only the time limit can end it.
  rt::WriteBytes(program, "#!/bin/sh\nwhile :; do :; done\n");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  ::setenv("KV_PDF_SVG_PROGRAM", program.c_str(), 1);
  KvLoadOptions options = rt::Options();
  options.TimeLimitSeconds = 1;
  KvSvgTarget target{};
  target.StructSize = sizeof(target);
  KvFileInfo info{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KvHostLoadFunction(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()),
                               reinterpret_cast<uint64_t>(&target), &options, &info),
            ERROR_TIME_LIMIT);
  // The limit is 1 second. The bound of 10 leaves room for a slow machine and still fails if the
  // child is left to run on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::unsetenv("KV_PDF_SVG_PROGRAM");
  // A load that was stopped hands over no document, so there is nothing to free.
  EXPECT_EQ(target.Document, 0u);
}

TEST_F(Codecs, HostilePdfAndSvgGiveDefinedCodes) {
  // The truncated case takes the first 3000 bytes, so this corpus file must be at least that long.
  std::vector<uint8_t> real = rt::ReadBytes(Corpus("repo_mdx_GitHub-Mark.ai"));
  struct Case {
    const char* what;
    std::string bytes;
    KV_RESULT result;
  } cases[] = {
      {"empty", "", ERROR_RENDER_FAILED},
      {"not a PDF", "%!PS\nshowpage\n", ERROR_RENDER_FAILED},
      {"header only", "%PDF-1.4\n", ERROR_RENDER_FAILED},
      {"truncated", std::string(real.begin(), real.begin() + 3000), ERROR_RENDER_FAILED},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_EQ(DrawPdf(Wide(Input("hostile.pdf", c.bytes)), &image), c.result) << c.what;
  }
  Image image;
  EXPECT_EQ(DrawPdf(Wide(inputDir_ + "/missing.pdf"), &image), ERROR_FILE_OPEN);
  // The pointer starts as a non-null dummy, so the check for nullptr proves that the codec clears
  // it even when it refuses the call.
  KvSvgDocument* document = reinterpret_cast<KvSvgDocument*>(1);
  EXPECT_EQ(toSvg_(nullptr, &document), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(document, nullptr);

  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  char junk[] = "<svg this is not xml";
  KvSvgDocument bad = Document(junk, sizeof(junk) - 1, 10, 10);
  EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), &bad, 0), ERROR_RENDER_FAILED);
  EXPECT_EQ(draw_(0, &bad, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), nullptr, 0), ERROR_INVALID_PARAMETER);
  char tiny[] = "<svg xmlns='http://www.w3.org/2000/svg' width='1e9pt' height='10pt'/>";
  // Both records use the same text and differ only in their sizes in points, so the different
  // codes come from the record. 1e9 points is refused as a page, while 50000 x 50000 is refused as
  // an image: 2.5 billion pixels at 72 dpi.
  KvSvgDocument huge = Document(tiny, sizeof(tiny) - 1, 1e9, 10);
  EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), &huge, 0), ERROR_RENDER_FAILED);
  KvSvgDocument wide = Document(tiny, sizeof(tiny) - 1, 50000, 50000);
  EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), &wide, 0), ERROR_IMAGE_TOO_LARGE);
  // None of the refused drawings left pixels behind, which is why one descriptor can serve them
  // all and needs no freeing.
  EXPECT_EQ(bitmap.Pixels, nullptr);
  EXPECT_EQ(free_(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Codecs, DocumentResolutionScalesTheDrawing) {
  const std::string eps = Input("rectangles.eps", kRectangles);
  const std::string pdf = inputDir_ + "/rectangles.pdf";
  ASSERT_EQ(Distill(eps, pdf), SUCCESS);
  Image ref = rt::GsReference(eps, 144);
  KvSvgDocument* document = nullptr;
  ASSERT_EQ(toSvg_(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()), &document), SUCCESS);
  // A direct conversion leaves the resolution at 0, and DrawPdf draws such a document at 72 dpi.
  // Only the route through the kernel's load fills it in.
  EXPECT_EQ(document->DrawResolution, 0);
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  document->DrawResolution = -1;
  // The refusal must leave both document and bitmap usable, since the next drawing takes the same
  // two.
  EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), document, 0), ERROR_INVALID_PARAMETER);
  document->DrawResolution = 144;
  ASSERT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), document, 0), SUCCESS);
  free_(document);
  Image got = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  // 60 points at 144 dpi are 60 * 144 / 72 = 120 pixels, and 40 points are 80.
  ASSERT_EQ(got.width, 120);
  ASSERT_EQ(got.height, 80);
  int64_t flat = 0;
  EXPECT_EQ(rt::CountFlatMismatches(got, ref, 0, &flat), 0);
  EXPECT_GT(flat, 4000);
}

TEST_F(Codecs, PresetDrawTargetIsFilledAtItsOwnSize) {
  const std::string eps = Input("rectangles.eps", kRectangles);
  const std::string pdf = inputDir_ + "/rectangles.pdf";
  ASSERT_EQ(Distill(eps, pdf), SUCCESS);
  KvSvgDocument* document = nullptr;
  ASSERT_EQ(toSvg_(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()), &document), SUCCESS);
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  ASSERT_EQ(KernelInitBitmap(&bitmap, sizeof(bitmap), 120, 80, 8), SUCCESS);  // twice the size, grey
  // With this flag the drawing fits the page to the bitmap's own size and format. Without a preset
  // target, the 60 x 40 point page would come out at 60 x 40 pixels.
  bitmap.Flags = KV_BITMAP_FLAG_SKIP_INIT;
  EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), document, 0), SUCCESS);
  free_(document);
  EXPECT_EQ(bitmap.Width, 120);
  // The red rectangle spans points 10..40 across and 5..25 up: at twice the
  // scale, it covers pixels 20..80 across and 30..70 down.
  const int red = bitmap.Pixels[50 * bitmap.BytesPerLine + 50];
  // The colour 0.8 0.2 0.6 is 204, 51, 153 in bytes. Weighted and rounded that is (60996 + 29937 +
  // 17442 + 500) / 1000 = 108, and one step either way is allowed.
  EXPECT_NEAR(red, (299 * 204 + 587 * 51 + 114 * 153 + 500) / 1000, 1);
  // This pixel lies outside both rectangles, so it shows the white background.
  EXPECT_EQ(bitmap.Pixels[5 * bitmap.BytesPerLine + 5], 255);
  KernelFreeBitmap(&bitmap);
}

// The drawing child's answers: its exit statuses become the codec's codes,
// and only a PPM of exactly the size asked for, every row of it, is taken.
TEST_F(Codecs, SvgDrawingTakesOnlyWhatItsChildDrewInFull) {
  char svg[] = "<svg/>";
  const struct Case {
    const char* what;
    const char* script;
    int height;  // of the page asked for, 2 pixels across
    KV_RESULT result;
  } cases[] = {
      {"out of memory", "exit 3\n", 2, ERROR_NO_MEMORY},
      {"a picture too large", "exit 4\n", 2, ERROR_IMAGE_TOO_LARGE},
      {"not drawn", "exit 2\n", 2, ERROR_RENDER_FAILED},
      {"killed", "kill -SEGV $$\n", 2, ERROR_RENDER_FAILED},
      {"no rows", "printf 'P6\\n2 1\\n255\\n'\n", 1, ERROR_RENDER_FAILED},
      {"half the rows", "printf 'P6\\n2 2\\n255\\n\\377\\0\\0\\0\\377\\0'\n", 2, ERROR_RENDER_FAILED},
      {"another size", "printf 'P6\\n1 2\\n255\\n\\377\\0\\0\\0\\0\\377'\n", 2, ERROR_RENDER_FAILED},
      {"the page", "printf 'P6\\n2 1\\n255\\n\\377\\0\\0\\0\\0\\377'\n", 1, SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program = inputDir_ + "/fake-draw-" + std::to_string(&c - cases);
    rt::WriteBytes(program, std::string("#!/bin/sh\n") + c.script);
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    rt::ScopedEnv fake("KV_SVG_DRAW_PROGRAM", program.c_str());
    KvSvgDocument document = Document(svg, sizeof(svg) - 1, 2, c.height);
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof(bitmap);
    EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), &document, 0), c.result);
    if (c.result == SUCCESS) {
      ASSERT_NE(bitmap.Pixels, nullptr);
      EXPECT_EQ(bitmap.Width, 2);
      EXPECT_EQ(bitmap.Height, 1);
      EXPECT_EQ(bitmap.Pixels[0], 255);  // R, G, B: red, then blue
      EXPECT_EQ(bitmap.Pixels[5], 255);
      EXPECT_EQ(bitmap.Pixels[2], 0);
    }
    KernelFreeBitmap(&bitmap);
  }
}

// The real child holds what the document's pictures claim against the pixel
// limit and its memory before decoding any, and the host's bitmap is never
// made for a drawing that failed.
TEST_F(Codecs, SvgPicturesAreHeldToTheLimitsInTheChild) {
  const struct Case {
    const char* what;
    uint16_t side;
    uint64_t pixelLimit;   // 0: the default
    uint64_t memoryLimit;  // 0: the default
    KV_RESULT result;
  } cases[] = {
      {"a picture at its own size", 8, 0, 0, SUCCESS},
      {"one claiming 65500 x 65500", 65500, 0, 0, ERROR_IMAGE_TOO_LARGE},
      {"one past a lowered pixel limit", 200, 10000, 0, ERROR_IMAGE_TOO_LARGE},
      {"one beyond the load's memory limit", 8000, 0, uint64_t{300} << 20, ERROR_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = kvtest::SvgOfClaimedJpeg(c.side, 20, 10);
    KvSvgDocument document = Document(text.data(), text.size(), 20, 10);
    document.MemoryLimit = c.memoryLimit;
    KernelSetPixelLimit(c.pixelLimit);
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof(bitmap);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), &document, 0), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    KernelSetPixelLimit(0);
    if (c.result == SUCCESS) {
      ASSERT_NE(bitmap.Pixels, nullptr);
      EXPECT_NEAR(bitmap.Pixels[5 * bitmap.BytesPerLine + 30], 128, 8);  // the picture's mid grey
    } else {
      EXPECT_EQ(bitmap.Pixels, nullptr);
    }
    KernelFreeBitmap(&bitmap);
  }
}

// The kernel writes the load's limits into the document it makes, the time
// the conversion took among them, and the drawing gets only what is left.
TEST_F(Codecs, TheDrawingGetsTheLoadsLimitsLessTheConversion) {
  const std::string pdf = Input("own.pdf", kvtest::PdfOfClaimedJpegs(8, 1));
  const std::string convert = inputDir_ + "/slow-svg";
  // Shell builtins only: a confined child may execute nothing but itself.
  rt::WriteBytes(convert,
                 "#!/bin/bash\nend=$(( ${EPOCHREALTIME/./} + 1100000 ))\n"
                 "while (( ${EPOCHREALTIME/./} < end )); do :; done\nprintf '20 10\\n<svg/>'\n");
  ASSERT_EQ(::chmod(convert.c_str(), 0700), 0);
  KvLoadOptions options = rt::Options();
  options.TimeLimitSeconds = 7;
  options.MemoryLimit = uint64_t{3} << 30;
  KvSvgTarget target{};
  target.StructSize = sizeof(target);
  KvFileInfo info{};
  {
    rt::ScopedEnv fake("KV_PDF_SVG_PROGRAM", convert.c_str());
    ASSERT_EQ(KvHostLoadFunction(reinterpret_cast<const KV_WCHAR*>(Wide(pdf).c_str()),
                                 reinterpret_cast<uint64_t>(&target), &options, &info),
              SUCCESS);
  }
  auto* document = reinterpret_cast<KvSvgDocument*>(target.Document);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->TimeLimitSeconds, 7);
  EXPECT_GE(document->TimeSpentMs, 1000);
  EXPECT_LT(document->TimeSpentMs, 7000);
  EXPECT_EQ(document->MemoryLimit, uint64_t{3} << 30);

  // A drawing that never ends stops where the conversion left the limit:
  // at once when it spent it all, a second later when it left a second.
  const std::string draw = inputDir_ + "/endless-draw";
  rt::WriteBytes(draw, "#!/bin/sh\nwhile :; do :; done\n");
  ASSERT_EQ(::chmod(draw.c_str(), 0700), 0);
  rt::ScopedEnv fake("KV_SVG_DRAW_PROGRAM", draw.c_str());
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  for (const int64_t spentMs : {int64_t{7000}, int64_t{6000}}) {
    SCOPED_TRACE(spentMs);
    document->TimeSpentMs = spentMs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(draw_(reinterpret_cast<uint64_t>(&bitmap), document, 0), ERROR_TIME_LIMIT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000 - spentMs + 3000));
  }
  EXPECT_EQ(bitmap.Pixels, nullptr);
  free_(document);
}

}  // namespace
