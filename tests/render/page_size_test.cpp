// Recognition, DSC bounding boxes, PDF page boxes and the PPM row reader: the
// byte-level core of the PostScript/PDF filter.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "page_size.h"
#include "png_rows.h"
#include "pnm_rows.h"

using namespace kvpdf;

namespace {

// Views the string's own bytes, so the pointer holds only while the string lives unchanged. The
// length travels separately, which lets a case contain zero bytes.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// For PostScript, skip is the number of bytes in front of the "%!" line. In the PJL case that is 9
// for the escape sequence, 10 for the JOB line and 32 for the ENTER line, 51 in all. A PDF reports
// 0 even behind 100 spaces. The search limit includes the mark itself: after 4094 spaces "%!" ends
// at byte 4096 and is found, one space more and it is not.
TEST(Sniff, RecognisesPostScriptAndPdf) {
  struct Case {
    std::string head;
    DocumentKind kind;
    int64_t skip;
  } cases[] = {
      {"%!PS-Adobe-3.0 EPSF-3.0\n", DocumentKind::kPostScript, 0},
      {"%!\n", DocumentKind::kPostScript, 0},
      {"\x04%!PS\n", DocumentKind::kPostScript, 1},  // printer drivers' Ctrl-D
      {"%PDF-1.4\n", DocumentKind::kPdf, 0},
      {std::string(100, ' ') + "%PDF-1.7", DocumentKind::kPdf, 0},
      {std::string(1100, ' ') + "%PDF-1.7", DocumentKind::kNone, 0},  // beyond the first 1024 bytes
      {"%PDF", DocumentKind::kNone, 0},
      {"\x04\x04%!", DocumentKind::kPostScript, 2},
      {"%%!PS-Adobe-3.0 EPSF-3.0\n", DocumentKind::kPostScript, 0},
      {"\xEF\xBB\xBF%!PS\n", DocumentKind::kPostScript, 3},
      {"\n \t\r\n%!PS\n", DocumentKind::kPostScript, 5},
      {"\x1B%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS\n", DocumentKind::kPostScript, 51},
      {"\x1B%-12345X%!PS\n", DocumentKind::kPostScript, 9},
      {std::string(4094, ' ') + "%!", DocumentKind::kPostScript, 4094},
      {std::string(4095, ' ') + "%!", DocumentKind::kNone, 0},  // beyond the search
      {"\xEF\xBB\xBF\xEF\xBB\xBF%!", DocumentKind::kNone, 0},
      {std::string("\0%!", 3), DocumentKind::kNone, 0},
      {"\x1B%-12345X@PJL ENTER LANGUAGE=PCL\r\n\x1B" "E", DocumentKind::kNone, 0},
      {"%%%!PS", DocumentKind::kNone, 0},
      {"%", DocumentKind::kNone, 0},
      {"", DocumentKind::kNone, 0},
      {"II*\0", DocumentKind::kNone, 0},
  };
  // The message shows just the first 20 bytes, since some heads are padded with thousands of
  // spaces.
  for (const Case& c : cases) {
    Sniff s = SniffDocument(U(c.head), c.head.size());
    EXPECT_EQ(s.kind, c.kind) << c.head.substr(0, 20);
    EXPECT_EQ(s.skip, c.skip) << c.head.substr(0, 20);
  }
}

TEST(DscHeader, TakesTheBoxTheRendererCropsTo) {
  struct Case {
    std::string text;
    bool isEps, valid, atEnd;
    double llx, lly, urx, ury;
  } cases[] = {
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 61 46\n", true, true, false, 0, 0, 61, 46},
      // the high-resolution box wins wherever it stands in the header
      {"%!PS-Adobe-3.0 EPSF-3.0\r\n%%HiResBoundingBox: 0 6.96 134.88 138\r\n%%BoundingBox: 0 6 135 139\r\n", true,
       true, false, 0, 6.96, 134.88, 138},
      {"%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: -7 -6 86 86\r%%HiResBoundingBox: -0 -0 70.5 46\r", true, true,
       false, 0, 0, 70.5, 46},
      // only the header counts
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%EndComments\n%%BoundingBox: 0 0 10 10\n", true, false, false, 0, 0, 0, 0},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BeginProlog\n%%BoundingBox: 0 0 10 10\n", true, false, false, 0, 0, 0, 0},
      {"%!PS-Adobe-2.0 EPSF-2.0\n%%BoundingBox: (atend)\n%%EndComments\n", true, false, true, 0, 0, 0, 0},
      // a broken box is ignored, a later good one taken
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 x 5\n%%BoundingBox: 1 2 3 4\n", true, true, false, 1, 2, 3, 4},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 5\n", true, false, false, 0, 0, 0, 0},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 1e1 2.5E0 .5e2 40.\n", true, true, false, 10, 2.5, 50, 40},
      // not EPS, the box read all the same
      {"%!PS-Adobe-3.0\n%%BoundingBox: 0 0 70 46\n", false, true, false, 0, 0, 70, 46},
      {"%!PS-Adobe-3.0                EPSF-3.0\n%%BoundingBox: 0 0 70 46\n", false, true, false, 0, 0, 70, 46},
      {"%!\n%%BoundingBox: 0 0 70 46\n", false, true, false, 0, 0, 70, 46},
      // a header line written as a comment says the same
      {"%%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 1 2 3 4\n", true, true, false, 1, 2, 3, 4},
      {"%%!PS-Adobe-3.0 EPSF-3.0", true, false, false, 0, 0, 0, 0},
      {"%%!PS-Adobe-3.0\n%%BoundingBox: 1 2 3 4\n", false, true, false, 1, 2, 3, 4},
  };
  for (const Case& c : cases) {
    // The texts go in from their first byte, without SniffDocument, because each begins with its
    // "%!" or "%%!" line.
    DscHeader h = ParseDscHeader(U(c.text), c.text.size());
    EXPECT_EQ(h.isEps, c.isEps) << c.text;
    EXPECT_EQ(h.box.valid, c.valid) << c.text;
    EXPECT_EQ(h.atEnd, c.atEnd) << c.text;
    // In rows without a valid box the four zeros are fillers and are not compared.
    if (c.valid) {
      // The comparison treats -0 and 0 as equal, so the box written "-0 -0 70.5 46" matches a row
      // that says 0, 0.
      EXPECT_DOUBLE_EQ(h.box.llx, c.llx) << c.text;
      EXPECT_DOUBLE_EQ(h.box.lly, c.lly) << c.text;
      EXPECT_DOUBLE_EQ(h.box.urx, c.urx) << c.text;
      EXPECT_DOUBLE_EQ(h.box.ury, c.ury) << c.text;
    }
  }
}

// The page a program is drawn on: its box, wherever one is usable. Outside
// EPS, a document of one page takes its box wherever it lies; one of more
// pages only a header box within the sheet.
TEST(CropBox, TheBoxOfEpsAndOfOnePagePostScript) {
  // The two EPS texts differ in where the box is: in the header, or left to the trailer, where it
  // has to come from the DscTrailer passed beside the header.
  const std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 1 2 30 40\n";
  const std::string atEnd = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n";
  // A count of 0 means the trailer gave no page count. With this trailer a plain "%!PS" file whose
  // box is (atend) passes as one page and is cropped to 5..70; with twoPages the same box is
  // refused.
  const DscTrailer trailer{{5, 6, 70, 80, true}, 0};
  const DscTrailer twoPages{{5, 6, 70, 80, true}, 2};
  const DscTrailer none;
  // The left and right edges are enough to tell which box was chosen: 1 and 30 come from the EPS
  // header, 5 and 70 from the trailer.
  struct Case {
    const char* what;
    std::string text;
    DscTrailer trailer;
    bool fullPage;
    bool cropped;
    double llx, urx;
  } cases[] = {
      {"eps header box", eps, none, false, true, 1, 30},
      {"eps header box before a trailer's", eps, trailer, false, true, 1, 30},
      {"eps header written %%!", "%" + eps, none, false, true, 1, 30},
      {"eps trailer box", atEnd, trailer, false, true, 5, 70},
      {"eps without any box", atEnd, none, false, false, 0, 0},
      {"eps box without area", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 0 0\n", none, false, false, 0, 0},
      {"eps on the whole sheet", eps, none, true, false, 0, 0},
      {"postscript header box", "%!PS-Adobe-3.0\n%%BoundingBox: -0 -0 70 46\n", none, false, true, 0, 70},
      {"postscript on the whole sheet", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 70 46\n", none, true, false, 0, 0},
      {"postscript box of a whole letter sheet", "%!PS\n%%BoundingBox: 0 0 612 792\n", none, false, true, 0, 612},
      {"postscript box past the sheet", "%!PS\n%%BoundingBox: 0 0 1191 1684\n", none, false, true, 0, 1191},
      {"postscript box below the origin", "%!PS\n%%BoundingBox: -20 0 70 46\n", none, false, true, -20, 70},
      {"postscript box only in the trailer", "%!PS\n%%BoundingBox: (atend)\n", trailer, false, true, 5, 70},
      {"postscript of one page counted", "%!PS\n%%BoundingBox: 0 0 1191 1684\n%%Pages: 1\n", none, false,
       true, 0, 1191},
      {"postscript box without area", "%!PS\n%%BoundingBox: 5 5 5 90\n", none, false, false, 0, 0},
      {"postscript box after the program began", "%!PS\n0 0 moveto\n%%BoundingBox: 0 0 70 46\n", none, false,
       false, 0, 0},
      {"pages within the sheet", "%!PS\n%%BoundingBox: 0 0 612 792\n%%Pages: 2\n", none, false, true, 0, 612},
      {"pages past the sheet", "%!PS\n%%BoundingBox: 0 0 1191 1684\n%%Pages: 2\n", none, false, false, 0, 0},
      {"pages below the origin", "%!PS\n%%BoundingBox: -20 0 70 46\n%%Pages: 3\n", none, false, false, 0, 0},
      {"pages counted in the trailer", "%!PS\n%%BoundingBox: 0 0 1191 1684\n%%Pages: (atend)\n", twoPages,
       false, false, 0, 0},
      {"pages with a box only in the trailer", "%!PS\n%%BoundingBox: (atend)\n%%Pages: (atend)\n", twoPages,
       false, false, 0, 0},
  };
  for (const Case& c : cases) {
    const Sniff sniff = SniffDocument(U(c.text), c.text.size());
    // The header parser starts after the skipped bytes so that the "%!" line is the first one it
    // sees, and the length shrinks by the same amount to keep the end of the buffer where it was.
    const DscHeader dsc = ParseDscHeader(U(c.text) + sniff.skip, c.text.size() - sniff.skip);
    PageBox box;
    // The return value decides whether box means anything; it is read below just for the rows that
    // expect a crop.
    EXPECT_EQ(CropBox(dsc, c.trailer, c.fullPage, &box), c.cropped) << c.what;
    if (c.cropped) {
      EXPECT_EQ(box.llx, c.llx) << c.what;
      EXPECT_EQ(box.urx, c.urx) << c.what;
    }
  }
}

// Later values replace earlier ones here, the reverse of %%Pages in the header, where the first
// line counts. A line that does not parse replaces nothing: after "%%Pages: x" the count is still
// 3.
TEST(DscTrailer, TakesTheLastBoxAndCountAfterTheTrailer) {
  std::string text =
      "%%BoundingBox: 9 9 9 9\n%%Pages: 9\nshowpage\n%%Trailer\n%%BoundingBox: 0 0 400 300\n%%Pages: 2\n"
      "%%BoundingBox: 0 0 460 352\n%%Pages: 3\n%%Pages: x\n%%EOF\n";
  DscTrailer t = ParseDscTrailer(U(text), text.size());
  ASSERT_TRUE(t.box.valid);
  EXPECT_EQ(t.box.Width(), 460);
  EXPECT_EQ(t.box.Height(), 352);
  EXPECT_EQ(t.pages, 3);
  // None of these is a positive whole number, so the count stays at 0, the value for "not known",
  // and "(atend)" inside the trailer gives no box.
  std::string none = "%%Trailer\n%%BoundingBox: (atend)\n%%Pages: (atend)\n%%Pages: 0\n%%Pages: 2.5\n";
  EXPECT_FALSE(ParseDscTrailer(U(none), none.size()).box.valid);
  EXPECT_EQ(ParseDscTrailer(U(none), none.size()).pages, 0);
}

// Zero pages has two readings, told apart by pagesAtEnd: true sends the caller to the trailer,
// false means the header gives no usable count, as with "%%Pages: 0" or a %%Pages line after
// %%EndComments.
TEST(DscHeader, CountsPagesOrLeavesTheCountToTheTrailer) {
  struct Case {
    std::string text;
    int32_t pages;
    bool atEnd;
  } cases[] = {
      {"%!PS-Adobe-3.0\n%%Pages: 3\n", 3, false},
      {"%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n", 0, true},
      // the first %%Pages line counts, whatever follows it
      {"%!PS-Adobe-3.0\n%%Pages: (atend)\n%%Pages: 2\n", 0, true},
      {"%!PS-Adobe-3.0\n%%Pages: 2\n%%Pages: (atend)\n", 2, false},
      {"%!PS-Adobe-3.0\n%%Pages: 0\n", 0, false},
      {"%!PS-Adobe-3.0\n%%EndComments\n%%Pages: (atend)\n", 0, false},
  };
  for (const Case& c : cases) {
    DscHeader h = ParseDscHeader(U(c.text), c.text.size());
    EXPECT_EQ(h.pages, c.pages) << c.text;
    EXPECT_EQ(h.pagesAtEnd, c.atEnd) << c.text;
  }
}

// Width and height are those of the box before rotation: [10 20 110 220] with /Rotate 90 gives 100
// x 200, not 200 x 100. A negative rotation is brought into 0 to 359, so -90 becomes 270. A box
// given as a reference, such as "7 0 R", is not followed and counts as not found.
TEST(PdfPageBox, FindsTheFirstPageOwnOrInheritedBoxAndRotation) {
  struct Case {
    std::string text;
    bool found;
    double w, h;
    int rotate;
  } cases[] = {
      {"1 0 obj<</Type/Page/MediaBox[0 0 530.973 551.986]/Parent 3 0 R>>endobj", true, 530.973, 551.986, 0},
      {"1 0 obj\n<< /Type /Page /Rotate 90 /MediaBox [ 10 20 110 220 ] >>\nendobj", true, 100, 200, 90},
      {"1 0 obj<</Type/Page/Rotate -90/MediaBox[0 0 1 2]>>endobj", true, 1, 2, 270},
      // corners in any order
      {"1 0 obj<</Type/Page/MediaBox[612 792 0 0]>>endobj", true, 612, 792, 0},
      // inherited from the /Pages node, before or after the page
      {"2 0 obj<</Type/Pages/Kids[1 0 R]/MediaBox[0 0 300 400]>>endobj\n1 0 obj<</Type/Page/Parent 2 0 R>>endobj",
       true, 300, 400, 0},
      {"1 0 obj<</Type/Page/Parent 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[1 0 R]/MediaBox[0 0 300 400]>>endobj",
       true, 300, 400, 0},
      // the page's box, not the next object's
      {"1 0 obj<</Type/Page/Parent 2 0 R>>endobj\n5 0 obj<</MediaBox[0 0 9 9]>>endobj", false, 0, 0, 0},
      {"1 0 obj<</Type/Page/MediaBox 7 0 R>>endobj", false, 0, 0, 0},
      {"1 0 obj<</Type/Page/MediaBox[0 0 1]>>endobj", false, 0, 0, 0},
      {"1 0 obj<</Type/Pagex/MediaBox[0 0 1 1]>>endobj", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"/Type", false, 0, 0, 0},
      {"/Type/Page", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PageBox b;
    // No page yields -1, so a successful search that forgot to set the rotation would fail the
    // comparison below.
    int rotate = -1;
    bool found = FindPdfPageBox(U(c.text), c.text.size(), &b, &rotate);
    EXPECT_EQ(found, c.found) << c.text;
    // Both must agree before the box is read; a mismatch has already been reported by the check
    // above.
    if (found && c.found) {
      EXPECT_DOUBLE_EQ(b.Width(), c.w) << c.text;
      EXPECT_DOUBLE_EQ(b.Height(), c.h) << c.text;
      EXPECT_EQ(rotate, c.rotate) << c.text;
    }
  }
}

// The text holds 200000 keys of 12 bytes, 2.4 million bytes, and no "obj" to end a search.
// Scanning back to the start from every key would read some 240 billion bytes. No time is
// asserted, so a quadratic search would show up as a test that hardly ends.
TEST(PdfPageBox, ManyKeysWithoutObjectsCostLinearTime) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "/Type/Pages ";
  text += "/Type/Page";
  PageBox b;
  int rotate = 0;
  EXPECT_FALSE(FindPdfPageBox(U(text), text.size(), &b, &rotate));  // returns, and quickly
}

TEST(PdfPageCount, NodesCrowdedTogetherAreScannedWithinAFewTimesTheBytes) {
  // Each crowded node looks at 64 KiB on either side again: past a few times
  // the file's bytes the scan stops, so the node at the end is never reached.
  const std::string filler(64 * 1024, 'x');
  // The filler on both sides gives each of the 2000 nodes its full 128 KiB to look at. Together
  // that would be about 262 million bytes for a file of some 171 thousand.
  std::string crowded = "%PDF-1.4\n" + filler;
  for (int i = 0; i < 2000; ++i) crowded += "/Type/Pages/Count 1 ";
  crowded += filler + "\n9 0 obj << /Type /Pages /Count 7 >> endobj\n";
  // The answer is 1, from the crowded nodes: giving up early yields the largest count seen so far
  // rather than a failure.
  EXPECT_EQ(FindPdfPageCount(U(crowded), crowded.size()), 1);
  // Objects of their own are each scanned once: the largest count wins.
  std::string tree = "%PDF-1.4\n";
  // The same number of nodes, but each within its own "obj" and "endobj", so the scanned ranges do
  // not overlap and the byte allowance lasts to the end of the file.
  for (int i = 1; i <= 2000; ++i) tree += std::to_string(i) + " 0 obj << /Type /Pages /Count 1 >> endobj\n";
  // Placed last, so that finding 7 proves the scan got through all the nodes before it. The counts
  // are not added up, which would give 2007.
  tree += "9999 0 obj << /Type /Pages /Count 7 >> endobj\n";
  EXPECT_EQ(FindPdfPageCount(U(tree), tree.size()), 7);
}

// Pixels are points times dpi over 72, rounded to the nearest whole number. 61 points at 100 dpi
// are 84.72, so 85; 134.880005 points are 187.33, so 187, where rounding up would give 188.
TEST(PixelSize, RoundsAsTheRendererDoes) {
  // Measured against Ghostscript: 61 x 46 pt, and 134.880005 x 131.040005 pt.
  struct Case {
    double w, h;
    int dpi;
    int32_t pw, ph;
  } cases[] = {
      {61, 46, 72, 61, 46},           {61, 46, 100, 85, 64},     {61, 46, 150, 127, 96},
      {61, 46, 33, 28, 21},           {134.880005, 131.040005, 72, 135, 131},
      {134.880005, 131.040005, 100, 187, 182}, {402.5206, 2447.3936, 72, 403, 2447},
  };
  for (const Case& c : cases) {
    int32_t w = 0, h = 0;
    ASSERT_TRUE(PixelSize(c.w, c.h, c.dpi, c.dpi, &w, &h));
    EXPECT_EQ(w, c.pw) << c.w << " at " << c.dpi;
    EXPECT_EQ(h, c.ph) << c.h << " at " << c.dpi;
  }
  // Left unset because the calls below must all refuse, and their outputs are not read.
  int32_t w, h;
  EXPECT_FALSE(PixelSize(0, 10, 72, 72, &w, &h));
  EXPECT_FALSE(PixelSize(10, -1, 72, 72, &w, &h));
  EXPECT_FALSE(PixelSize(0.2, 10, 72, 72, &w, &h));  // rounds to no pixel
  // At 72 dpi this is 1e12 pixels, far more than an int32_t can hold, so it has to be refused
  // before the conversion.
  EXPECT_FALSE(PixelSize(1e12, 10, 72, 72, &w, &h));
}

// Records what a row reader delivers, for the PPM and the PNG tests alike. The expected order is
// Begin with the size, Row with indexes from 0 upwards, then End once the picture is complete.
class Collect : public RowTarget {
 public:
  kvgs::SinkAnswer Begin(int32_t w, int32_t h) noexcept override {
    width = w;
    height = h;
    // A test sets this beforehand to choose what the reader is told after the size: go on to the
    // rows, or stop there.
    return beginAnswer;
  }
  KV_RESULT Row(const uint8_t* rgb, int32_t index) noexcept override {
    // The next index must equal the number of rows kept so far, so a skipped, repeated or
    // reordered row is answered with an error that fails the read.
    if (index != static_cast<int32_t>(rows.size())) return ERROR_INVALID_PARAMETER;
    // The bytes are copied because the rows are checked after the PPM reader is gone. A row is
    // width times channels bytes: 6 for two RGB pixels, 8 for two RGBA pixels.
    rows.emplace_back(rgb, rgb + width * channels);
    return SUCCESS;
  }
  KV_RESULT End() noexcept override {
    // Tells a picture that was completed from one that merely delivered some rows.
    ended = true;
    return SUCCESS;
  }
  kvgs::SinkAnswer beginAnswer = kvgs::SinkAnswer::More();
  // Must match the format being read and be set before the first row arrives; the PNG test sets 4.
  int channels = 3;
  int32_t width = 0, height = 0;
  bool ended = false;
  std::vector<std::vector<uint8_t>> rows;
};

TEST(PnmRowReader, ReadsTheFirstImageInAnyChunking) {
  // Twelve bytes make 2 x 2 pixels of three channels. The values start at 1 because a string built
  // from a literal ends at the first zero byte.
  const std::string pixels = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  // Comments stand both on a line of their own and after a number, and the height has a space
  // before it: all of this is allowed between the header's fields.
  const std::string image = "P6\n# Image generated by a renderer\n2 # width\n 2\n255\n" + pixels;
  const std::string stream = image + "P6\n1 1\n255\nxyz";  // a second page follows
  // Taken before any reader exists and compared after the last is destroyed, so a kernel block
  // that a reader keeps shows up as a difference.
  const uint64_t blocks = KernelDebugLiveBlocks();
  // The picture takes 64 of the stream's 78 bytes. In chunks of 7 the tenth piece carries its last
  // byte and six bytes of the second page, so the reader has to stop in the middle of a chunk.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    Collect target;
    {
      // The inner block ends the reader's life before the rows are examined and before the blocks
      // are counted.
      PnmRowReader reader(&target);
      kvgs::SinkAnswer last = kvgs::SinkAnswer::More();
      for (size_t i = 0; i < stream.size() && last == kvgs::SinkAnswer::More(); i += chunk) {
        last = reader.Consume(U(stream) + i, std::min(chunk, stream.size() - i));
      }
      // Enough, not More: once the first picture is whole the reader wants nothing further, and
      // the second page must add no rows.
      EXPECT_TRUE(last == kvgs::SinkAnswer::Enough()) << chunk;
      EXPECT_EQ(reader.Finish(), SUCCESS);
    }
    ASSERT_EQ(target.rows.size(), 2u) << chunk;
    EXPECT_TRUE(target.ended);
    EXPECT_EQ(std::string(target.rows[0].begin(), target.rows[0].end()), pixels.substr(0, 6));
    EXPECT_EQ(std::string(target.rows[1].begin(), target.rows[1].end()), pixels.substr(6, 6));
  }
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks);
}

// Some faults show in Consume, others not until the input ends. "P6\n2 2\n255\nabcdefghi" has 9 of
// its 12 pixel bytes, which could still be followed by the rest, so Finish is what refuses it. A
// fault found in Consume is reported again by Finish.
TEST(PnmRowReader, RefusesWhatIsNotOneCompleteEightBitPpm) {
  struct Case {
    std::string bytes;
    KV_RESULT consume, finish;
  } cases[] = {
      {"", SUCCESS, ERROR_RENDER_FAILED},  // no page at all
      {"P5\n1 1\n255\nx", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"P6\n1 1\n65535\nxxxxxx", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"P6\n0 1\n255\n", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"P6\n12345678901 1\n255\n", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"P6\n1 x\n255\n", ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"P6\n#" + std::string(5000, 'c'), ERROR_RENDER_FAILED, ERROR_RENDER_FAILED},
      {"P6\n2 2\n255\nabcdefghi", SUCCESS, ERROR_RENDER_FAILED},  // cut short
  };
  for (const Case& c : cases) {
    Collect target;
    PnmRowReader reader(&target);
    EXPECT_TRUE(reader.Consume(U(c.bytes), c.bytes.size()) == kvgs::SinkAnswer::From(c.consume))
        << c.bytes.substr(0, 20);
    EXPECT_EQ(reader.Finish(), c.finish) << c.bytes.substr(0, 20);
  }
  // A target that wants only the size stops the stream at the header.
  Collect sizeOnly;
  // Stopping on request is a success even though no pixel arrived, unlike the cut-short stream
  // above, where the target still wanted rows.
  sizeOnly.beginAnswer = kvgs::SinkAnswer::Enough();
  PnmRowReader reader(&sizeOnly);
  // The fields are separated by spaces here, not line ends; both count as white space in a PPM
  // header.
  std::string header = "P6 640 480 255\n";
  EXPECT_TRUE(reader.Consume(U(header), header.size()) == kvgs::SinkAnswer::Enough());
  EXPECT_EQ(sizeOnly.width, 640);
  EXPECT_EQ(sizeOnly.height, 480);
  EXPECT_EQ(reader.Finish(), SUCCESS);
}

// Turns two digits at a time into one byte, "0a" into 10. The loop tests both characters of a
// pair, so an odd digit at the end is dropped and nothing past the terminator is read. Appending
// single characters keeps zero bytes, which a plain literal would not.
std::string FromHex(const char* hex) {
  std::string bytes;
  for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return bytes;
}

// The renderer's PNG of a transparent page: a 2 x 2 RGBA picture, fed in
// any pieces, comes out as its rows; one whose image data stops before its
// last row is not a page, even though the file goes on to its end.
TEST(PngRowReader, GivesEveryRowOrFails) {
  const std::string whole = FromHex(
      "89504e470d0a1a0a0000000d494844520000000200000002080600000072b60d240000001349444154789c636060646266616563678231"
      "0001c8003b5fb8e3200000000049454e44ae426082");
  const std::string short_of_rows = FromHex(
      "89504e470d0a1a0a0000000d4948445200000004000000040806000000a9f19e7e0000000c49444154789c636068f80f00020301802461"
      "f5970000000049454e44ae426082");
  for (size_t chunk : {size_t{1}, size_t{5}, whole.size()}) {
    Collect target;
    // The rows come with alpha, so Collect has to copy 8 bytes for two pixels; with its default of
    // 3 it would keep 6 and the comparisons below would fail.
    target.channels = 4;
    PngRowReader reader(&target);
    kvgs::SinkAnswer last = kvgs::SinkAnswer::More();
    for (size_t i = 0; i < whole.size() && last == kvgs::SinkAnswer::More(); i += chunk) {
      last = reader.Consume(U(whole) + i, std::min(chunk, whole.size() - i));
    }
    // The reader itself announces the end of the picture, whatever the size of the pieces; Finish
    // then confirms it.
    EXPECT_TRUE(last == kvgs::SinkAnswer::Enough()) << chunk;
    EXPECT_EQ(reader.Finish(), SUCCESS);
    ASSERT_EQ(target.rows.size(), 2u);
    EXPECT_TRUE(target.ended);
    EXPECT_EQ(target.rows[0], std::vector<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7}));
    // The last value, 14, is the 7 directly above it plus a stored 7, so this row comes out right
    // only if the previous row was kept, across chunks too.
    EXPECT_EQ(target.rows[1], std::vector<uint8_t>({0, 2, 4, 6, 8, 10, 12, 14}));  // Up: plus the row above
  }
  Collect target;
  target.channels = 4;
  PngRowReader reader(&target);
  // The complete file goes in at once, so the refusal comes from the missing rows and not from
  // input that is still to come.
  EXPECT_TRUE(reader.Consume(U(short_of_rows), short_of_rows.size()) == kvgs::SinkAnswer::From(ERROR_RENDER_FAILED));
  EXPECT_EQ(reader.Finish(), ERROR_RENDER_FAILED);
  // End must not be called for an incomplete picture, or a target would take the rows it has for a
  // whole page.
  EXPECT_FALSE(target.ended);
}

// Mutated real headers and page objects through every byte-level parser:
// under the sanitizers, any read outside the buffer fails the test.
TEST(ByteParsers, SurviveMutatedRealDocuments) {
  // A fixed seed repeats the same edits on every run of a build, so a failure can be reproduced.
  // Adding or removing a draw changes all the edits after it.
  std::mt19937 random(20261222);
  for (const char* name : {"repo_mdx_GitHub-Mark.ai", "deb_ha-prosper_AMLogo_gs_crlf.eps",
                           "repo_pillow_zero_bb_trailer.eps"}) {
    std::ifstream in(std::string(KV_CORPUS_DIR) + "/files/" + name, std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Catches a file that could not be opened as well as an empty one; the edits below also need
    // at least one byte, since they take a remainder by the size.
    ASSERT_FALSE(original.empty()) << name;
    // The minimum lets this shorten a file but not pad a small one with zeros. It keeps 300 rounds
    // a file quick.
    original.resize(std::min<size_t>(original.size(), 16384));
    for (int round = 0; round < 300; ++round) {
      std::string bytes = original;
      // Between 1 and 16 edits, so some inputs stay close to a real document and get deep into the
      // parsers while others are badly broken.
      const int edits = 1 + static_cast<int>(random() % 16);
      for (int e = 0; e < edits; ++e) {
        const size_t at = random() % bytes.size();
        switch (random() % 3) {
          case 0: bytes[at] = static_cast<char>(random()); break;
          // Removes up to 63 bytes; erase stops at the end of the string by itself, so a position
          // near the end is fine.
          case 1: bytes.erase(at, random() % 64); break;
          // Inserts up to seven copies of one of 11 characters that matter to the parsers, such as
          // brackets, slashes, signs and line ends. The 11 must follow the length of that list.
          default: bytes.insert(at, std::string(random() % 8, "[]/0.-eR%\n "[random() % 11])); break;
        }
        // An erase can remove everything, and the next edit would then take a remainder by zero.
        if (bytes.empty()) bytes = "%";
      }
      // Cuts the input at a random point, from nothing up to its full length, so that keys,
      // numbers and headers break off anywhere.
      bytes.resize(random() % (bytes.size() + 1));
      // Exact-size heap copies, so that a read one past the end is caught.
      std::vector<uint8_t> copy(bytes.begin(), bytes.end());
      // Empty input is passed as a null pointer with length 0, which every parser here has to
      // accept.
      const uint8_t* data = copy.empty() ? nullptr : copy.data();
      // The results of these three are not looked at: with random bytes any answer will do,
      // provided nothing outside the buffer is read.
      SniffDocument(data, copy.size());
      ParseDscHeader(data, copy.size());
      ParseDscTrailer(data, copy.size());
      PageBox box;
      int rotate = 0;
      // When a box is reported, two rules must hold even for damaged input: it is marked valid,
      // and the rotation lies in 0 to 359.
      if (FindPdfPageBox(data, copy.size(), &box, &rotate)) {
        EXPECT_TRUE(box.valid);
        EXPECT_GE(rotate, 0);
        EXPECT_LT(rotate, 360);
      }
      Collect target;
      PnmRowReader reader(&target);
      reader.Consume(data, copy.size());
      // Called whatever Consume answered, so finishing after a refusal and finishing on a cut
      // stream are both exercised.
      reader.Finish();
    }
  }
}

}  // namespace
