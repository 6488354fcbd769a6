// Box comments rewritten: only the box lines change (or are added beside
// each other), in the header or an "(atend)" trailer; a DOS EPS file's
// previews are kept byte for byte and its header follows the new section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "box_comments.h"

namespace {

// Unlike a C string, the vector keeps its exact length, so nothing marks the end of the input and
// the rewriter has to stay within the size it is given.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Gives the rewritten text, or an empty string when the rewrite is refused. A caller that cares
// why passes result, which is overwritten on each call whatever the outcome.
std::string Rewritten(const std::string& in, const eps::Box& box, KV_RESULT* result = nullptr) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> data = Bytes(in);
  const KV_RESULT r = eps::RewriteBoxComments(data.data(), data.size(), box, &out);
  if (result != nullptr) *result = r;
  return r == SUCCESS ? Text(out) : std::string();
}

// Whole numbers on purpose: rounding leaves them alone and they print without decimals, so both
// comments carry the same four values.
const eps::Box kSquare{200, 200, 300, 300};
// Neither string holds a line end, so each case adds the one its input uses, LF or CR LF.
const std::string kBox = "%%BoundingBox: 200 200 300 300";
const std::string kHiRes = "%%HiResBoundingBox: 200 200 300 300";

// The name is printed when a case fails; in and out are complete files, so a stray change anywhere
// in the text shows up.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(BoxComments, OnlyTheBoxLinesChange) {
  // The box text in the second line follows "% ", so it does not start its line and has to
  // survive. The first line is plain program, which ends a header that lacks %%EndComments.
  const std::string program = "0 0 moveto 10 10 lineto stroke\n% %%BoundingBox: 1 2 3 4 in a comment\nshowpage\n";
  // An "(atend)" line stays as it is and the values go to the trailer; with several trailers the
  // last one counts, so "1 1 2 2" survives in the final case. Where no trailer exists, a %%Trailer
  // line is added, before %%EOF if there is one. A last line without its end gets one first, or
  // the new comment would run on from "showpage". Added lines take the line end of the file.
  const Case cases[] = {
      {"both in the header",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 500 500\n%%HiResBoundingBox: 0.0 0 500 500.0\n%%EndComments\n" +
           program,
       "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + "\n" + kHiRes + "\n%%EndComments\n" + program},
      {"the HiRes one added after the other",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%Title: t\n%%BoundingBox:0 0 500 500\n%%Creator: c\n%%EndComments\n" + program,
       "%!PS-Adobe-3.0 EPSF-3.0\n%%Title: t\n" + kBox + "\n" + kHiRes + "\n%%Creator: c\n%%EndComments\n" + program},
      {"none: both after the first line",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%EndComments\n" + program,
       "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + "\n" + kHiRes + "\n%%EndComments\n" + program},
      {"the header ends at the first line of program",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 5 5\n" + program + "%%BoundingBox: 7 7 8 8\n",
       "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + "\n" + kHiRes + "\n" + program + "%%BoundingBox: 7 7 8 8\n"},
      {"(atend): the trailer's box, the HiRes one beside it",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n" + program +
           "%%Trailer\n%%BoundingBox: 0 0 9 9\n%%EOF\n",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n" + program + "%%Trailer\n" + kBox +
           "\n" + kHiRes + "\n%%EOF\n"},
      {"(atend) of the HiRes one alone",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9 9\n%%HiResBoundingBox: (atend)\n%%EndComments\n" + program +
           "%%Trailer\n%%HiResBoundingBox: 0 0 9 9\n",
       "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + "\n%%HiResBoundingBox: (atend)\n%%EndComments\n" + program +
           "%%Trailer\n" + kHiRes + "\n"},
      {"(atend) and no trailer: one before %%EOF",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n" + program + "%%EOF\n",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n" + program + "%%Trailer\n" + kBox + "\n" +
           kHiRes + "\n%%EOF\n"},
      {"(atend), no trailer, no last line end",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\nshowpage",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\nshowpage\n%%Trailer\n" + kBox + "\n" + kHiRes + "\n"},
      {"one line without its end: both after it, in their order",
       "%!PS-Adobe-3.0 EPSF-3.0",
       "%!PS-Adobe-3.0 EPSF-3.0\n" + kBox + "\n" + kHiRes + "\n"},
      {"(atend), then a box in the header after all: the header's, as the reader takes it",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%Trailer\n%%BoundingBox: 0 0 9 9\n",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%Trailer\n" + kBox + "\n" + kHiRes + "\n"},
      {"the last trailer's box; CR LF kept and used",
       "%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: (atend)\r\nshowpage\r\n%%Trailer\r\n%%BoundingBox: 1 1 2 2\r\n"
       "%%Trailer\r\n%%BoundingBox: 0 0 9 9\r\n",
       "%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: (atend)\r\nshowpage\r\n%%Trailer\r\n%%BoundingBox: 1 1 2 2\r\n"
       "%%Trailer\r\n" + kBox + "\r\n" + kHiRes + "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rewritten(c.in, kSquare), c.out) << c.name;
}

// The plain comment holds integers, so the lower left corner is rounded down and the upper right
// corner up: -20.25 becomes -21, 6.5 becomes 6 and 40.015 becomes 41. Cutting off the decimals
// would give -20 and 40, a box smaller than the drawing area asked for.
TEST(BoxComments, WholePointsGoOutwardsTheHiResOneIsExact) {
  EXPECT_EQ(Rewritten("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n", eps::Box{-20.25, 6.5, 40.015, 20}),
            "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: -21 6 41 20\n%%HiResBoundingBox: -20.25 6.5 40.015 20\n");
}

TEST(BoxComments, RefusesWhatItCannotRewrite) {
  KV_RESULT r = SUCCESS;
  // The box is good here, so the refusal can only come from the data, which does not begin as
  // PostScript.
  Rewritten("GIF89a", kSquare, &r);
  EXPECT_EQ(r, ERROR_INVALID_FORMAT);
  // The boxes have no width, corners in the wrong order, and a right edge that overflows to
  // infinity. The data is acceptable PostScript, so the box alone decides the result.
  for (const eps::Box& box : {eps::Box{0, 0, 0, 10}, eps::Box{5, 5, 1, 9}, eps::Box{0, 0, 1e300 * 1e300, 1}}) {
    Rewritten("%!PS\n", box, &r);
    EXPECT_EQ(r, ERROR_INVALID_PARAMETER);
  }
}

// A DOS EPS file: the 30-byte header, then the sections at the offsets given.
struct Section {
  // Offsets count from the start of the file, header included; {0, 0} stands for an absent
  // section.
  uint32_t offset, length;
};
// Byte i of body lands at file offset 30 + i. The sections are written into the header unchecked,
// which lets a test describe a file whose sections do not hold.
std::vector<uint8_t> DosEps(const std::vector<uint8_t>& body, Section ps, Section wmf, Section tiff, bool sum) {
  std::vector<uint8_t> f(30 + body.size(), 0);
  std::copy(body.begin(), body.end(), f.begin() + 30);
  const auto put = [&f](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Written low byte first, so the file starts with C5 D0 D3 C6.
  put(0, 0xC6D3D0C5u);
  put(4, ps.offset), put(8, ps.length), put(12, wmf.offset), put(16, wmf.length), put(20, tiff.offset);
  put(24, tiff.length);
  f[28] = f[29] = 0xFF;
  if (sum) {
    uint16_t x = 0;
    // XOR of the fourteen little-endian words in bytes 0 to 27; the checksum's own two bytes stay
    // out of it.
    for (int i = 0; i < 28; i += 2) x ^= static_cast<uint16_t>(f[i] | f[i + 1] << 8);
    f[28] = static_cast<uint8_t>(x), f[29] = static_cast<uint8_t>(x >> 8);
  }
  return f;
}
uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
  // Only the top byte needs the cast: the others fit in an int after their shift, while a byte of
  // 0x80 or more shifted by 24 would not.
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

TEST(BoxComments, DosEpsKeepsItsPreviewsByteForByte) {
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: 0 0 500 500\r\n%%EndComments\r\nshowpage\r\n";
  const std::string expected =
      "%!PS-Adobe-3.0 EPSF-3.0\r\n" + kBox + "\r\n" + kHiRes + "\r\n%%EndComments\r\nshowpage\r\n";
  std::vector<uint8_t> wmf(40), tiff(50);
  // Both multipliers are odd, so no byte value repeats within a preview and a copy shifted by even
  // one byte fails the comparison.
  for (size_t i = 0; i < wmf.size(); ++i) wmf[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t i = 0; i < tiff.size(); ++i) tiff[i] = static_cast<uint8_t>(i * 7 + 3);
  // The WMF before the PostScript, the TIFF after it; a gap of 3 bytes kept too.
  std::vector<uint8_t> body(wmf);
  body.insert(body.end(), ps.begin(), ps.end());
  body.insert(body.end(), {0xAA, 0xBB, 0xCC});
  body.insert(body.end(), tiff.begin(), tiff.end());
  // The PostScript is 78 bytes long, so it starts at 70 and the TIFF at 70 + 78 + 3 = 151.
  const uint32_t psAt = 30 + 40, tiffAt = psAt + static_cast<uint32_t>(ps.size()) + 3;
  for (const bool sum : {false, true}) {
    const std::vector<uint8_t> in = DosEps(body, {psAt, static_cast<uint32_t>(ps.size())}, {30, 40}, {tiffAt, 50}, sum);
    std::vector<uint8_t> out;
    ASSERT_EQ(eps::RewriteBoxComments(in.data(), in.size(), kSquare, &out), SUCCESS);
    // The new section has 119 bytes against 78, so everything behind it moves by 41 and the TIFF
    // goes from 151 to 192.
    const size_t grown = expected.size() - ps.size();
    // Fatal on a mismatch, because the checks below index into out at offsets that rely on this
    // size.
    ASSERT_EQ(out.size(), in.size() + grown);
    EXPECT_EQ(Le32(out, 4), psAt);
    EXPECT_EQ(Le32(out, 8), expected.size());
    EXPECT_EQ(Le32(out, 12), 30u);  // before the section: where it was
    EXPECT_EQ(Le32(out, 16), 40u);
    EXPECT_EQ(Le32(out, 20), tiffAt + grown);
    EXPECT_EQ(Le32(out, 24), 50u);
    EXPECT_EQ(std::string(out.begin() + psAt, out.begin() + psAt + expected.size()), expected);
    EXPECT_TRUE(std::equal(wmf.begin(), wmf.end(), out.begin() + 30));
    EXPECT_TRUE(std::equal(tiff.begin(), tiff.end(), out.begin() + tiffAt + grown));
    // The last gap byte sits right before the moved TIFF, so the gap travelled along with it.
    EXPECT_EQ(out[tiffAt + grown - 1], 0xCC);
    uint16_t x = 0;
    for (int i = 0; i < 28; i += 2) x ^= static_cast<uint16_t>(out[i] | out[i + 1] << 8);
    // The PostScript length and the TIFF offset have changed, so a real checksum must be worked
    // out again over the new header, while 0xFFFF has to stay 0xFFFF.
    if (sum) EXPECT_EQ(out[28] | out[29] << 8, x);
    else EXPECT_EQ(out[28] | out[29] << 8, 0xFFFF);
  }
}

TEST(BoxComments, DosEpsWhoseSectionsDoNotHoldIsDamaged) {
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n";
  std::vector<uint8_t> body(ps.begin(), ps.end());
  // The spare 20 bytes leave room for the overlapping preview to end inside the file, so the
  // overlap is the only thing wrong in that case.
  body.resize(body.size() + 20, 0);
  // With n = 47 the file has 97 bytes: the overlapping preview starts at 73, four bytes before the
  // PostScript ends at 77.
  const uint32_t n = static_cast<uint32_t>(ps.size());
  struct Bad {
    const char* name;
    Section ps, tiff;
    // An absent PostScript section counts as the wrong kind of file, not as a damaged one, even
    // though the preview itself lies within the file.
    KV_RESULT result;
  } cases[] = {
      {"the preview overlaps the PostScript", {30, n}, {30 + n - 4, 10}, ERROR_DAMAGED_FILE},
      {"the preview runs past the end", {30, n}, {30 + n, 1000}, ERROR_DAMAGED_FILE},
      {"the PostScript runs past the end", {30, n + 1000}, {0, 0}, ERROR_DAMAGED_FILE},
      {"the PostScript inside the header", {10, n}, {0, 0}, ERROR_DAMAGED_FILE},
      {"no PostScript section", {0, 0}, {30, 10}, ERROR_INVALID_FORMAT},
  };
  for (const Bad& c : cases) {
    const std::vector<uint8_t> in = DosEps(body, c.ps, {0, 0}, c.tiff, false);
    std::vector<uint8_t> out;
    EXPECT_EQ(eps::RewriteBoxComments(in.data(), in.size(), kSquare, &out), c.result) << c.name;
  }
}

}  // namespace
