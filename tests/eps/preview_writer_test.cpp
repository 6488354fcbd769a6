// The preview writer's core on texts of every line-end shape: EPSI lines put
// after the header comments must be found again by ReadEpsLayout where they
// were put, with the text around them unchanged, and a DOS EPS header must
// come back as it was written.
#include "preview_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Shape {
  const char* name;
  std::string text;
  std::string before;  // the text before the preview lines
  const char* eol;     // the line end they take
};

const Shape kShapes[] = {
    {"lf", "%!PS-Adobe-3.0\n%%Title: t\n%%EndComments\n%%BeginProlog\n",
     "%!PS-Adobe-3.0\n%%Title: t\n%%EndComments\n", "\n"},
    {"crlf", "%!PS-Adobe-3.0\r\n%%EndComments\r\n/a 1 def\r\n", "%!PS-Adobe-3.0\r\n%%EndComments\r\n",
     "\r\n"},
    {"cr", "%!PS-Adobe-3.0\r%%EndComments\r/a 1 def\r", "%!PS-Adobe-3.0\r%%EndComments\r", "\r"},
    // A CR alone, then LF lines with a blank one after the header: the
    // lines end as the line before them, so their last CR cannot swallow
    // the blank line's LF.
    {"cr_then_lf", "%!PS\r%%EndComments\n\n/a 1 def\n", "%!PS\r%%EndComments\n", "\n"},
    {"no_end_comments", "%!PS\n%%BoundingBox: 0 0 1 1\n/a 1 def\n", "%!PS\n%%BoundingBox: 0 0 1 1\n", "\n"},
    {"header_alone", "%!PS\n%%BoundingBox: 0 0 1 1\n", "%!PS\n%%BoundingBox: 0 0 1 1\n", "\n"},
    {"no_final_line_end", "%!PS\n%%BoundingBox: 0 0 1 1", "%!PS\n%%BoundingBox: 0 0 1 1\n", "\n"},
};

class EpsiShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(EpsiShapes, LinesAreFoundWhereTheyWerePut) {
  const Shape& c = GetParam();
  const uint8_t grey[] = {0, 255, 255, 0, 0, 0};  // 3 x 2, black and white
  const eps::GreyRows rows{3, 2, grey, 3};
  ASSERT_EQ(eps::EpsiDepthFor(rows), 1);
  std::string out;
  ASSERT_EQ(eps::WithEpsiPreview(c.text, rows, 1, &out), SUCCESS);
  const std::string eol = c.eol;
  const std::string block =
      "%%BeginPreview: 3 2 1 2" + eol + "% 80" + eol + "% e0" + eol + "%%EndPreview" + eol;
  const std::string after = c.text.substr(std::min(c.before.size(), c.text.size()));
  EXPECT_EQ(out, c.before + block + after);
  eps::EpsLayout layout;
  ASSERT_EQ(eps::ReadEpsLayout(out, &layout), SUCCESS);
  ASSERT_TRUE(layout.hasEpsi);
  EXPECT_EQ(layout.epsiBegin, c.before.size());
  EXPECT_EQ(layout.epsiEnd, c.before.size() + block.size());
}

INSTANTIATE_TEST_SUITE_P(Shapes, EpsiShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EpsiDepth, EightBitsForAnyGrey) {
  const uint8_t grey[] = {0, 255, 128};
  EXPECT_EQ(eps::EpsiDepthFor(eps::GreyRows{3, 1, grey, 3}), 8);
  std::string out;
  ASSERT_EQ(eps::WithEpsiPreview("%!PS\n", eps::GreyRows{3, 1, grey, 3}, 8, &out), SUCCESS);
  EXPECT_EQ(out, "%!PS\n%%BeginPreview: 3 1 8 1\n% ff007f\n%%EndPreview\n");
}

// A row wider than a line goes on over lines of at most 128 digits.
TEST(EpsiDepth, LongRowsAreCutIntoLines) {
  const std::string grey(100, '\x80');
  std::string out;
  ASSERT_EQ(eps::WithEpsiPreview(
                "%!PS\n", eps::GreyRows{100, 1, reinterpret_cast<const uint8_t*>(grey.data()), 100}, 8, &out),
            SUCCESS);
  const auto digits = [](int bytes) {
    std::string d;
    for (int i = 0; i < bytes; ++i) d += "7f";
    return d;
  };
  EXPECT_EQ(out,
            "%!PS\n%%BeginPreview: 100 1 8 2\n% " + digits(64) + "\n% " + digits(36) + "\n%%EndPreview\n");
}

// The header as written comes back as read: sections, magic, and the
// checksum word readers skip.
TEST(DosEpsHeader, WrittenAndReadBack) {
  std::string out;
  ASSERT_EQ(eps::DosEpsWithTiff("%!PS\n", std::string("II*\0", 4), &out), SUCCESS);
  ASSERT_EQ(out.size(), 30u + 5 + 4);
  EXPECT_EQ(out.substr(0, 4), "\xC5\xD0\xD3\xC6");
  EXPECT_EQ(out.substr(28, 2), "\xFF\xFF");
  eps::EpsLayout layout;
  ASSERT_EQ(eps::ReadEpsLayout(out, &layout), SUCCESS);
  ASSERT_TRUE(layout.dos);
  EXPECT_EQ(layout.PostScript(out), "%!PS\n");
  EXPECT_EQ(layout.header.Section(eps::kSlotTiff).offset, 35u);
  EXPECT_EQ(layout.header.Section(eps::kSlotTiff).length, 4u);
  EXPECT_EQ(layout.header.Section(eps::kSlotWmf).offset, 0u);
}

}  // namespace
