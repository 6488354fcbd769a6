// The bbox device's report as the drawn-box reader takes it from stderr:
// one box a %%HiResBoundingBox line, wherever the chunks split it, nothing
// from other lines, and a bounded number of pages.
#include <gtest/gtest.h>

#include <string>

#include "drawn_box.h"

namespace {

using kvgs::DrawnBox;
using kvgs::DrawnBoxReader;
using kvgs::SinkAnswer;

SinkAnswer Feed(DrawnBoxReader& reader, const std::string& text, size_t chunk) {
  SinkAnswer last = SinkAnswer::More();
  for (size_t at = 0; at < text.size() && last.step == SinkAnswer::Step::kMore; at += chunk) {
    const std::string piece = text.substr(at, chunk);
    last = reader.Consume(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  }
  return last;
}

TEST(DrawnBoxReader, TakesTheReportLinesAlone) {
  const std::string report =
      "%%BoundingBox: 199 199 301 301\n"
      "%%HiResBoundingBox: 199.991103 199.997994 300.009014 300.005991\n"
      "Error: /undefined in %%HiResBoundingBox: 1 2 3 4\n"  // not at the line's start
      "%%HiResBoundingBox: 1 2 3\n"                          // three numbers
      "%%HiResBoundingBox: 1 2 3 4 5\n"                      // five
      "%%HiResBoundingBox: 0.000000 0.000000 0.000000 0.000000\r\n"
      "%%HiResBoundingBox: -20.5 -10.25 40.05 20.015999";  // the last line without its end
  for (const size_t chunk : {size_t{1}, size_t{7}, report.size()}) {
    DrawnBoxReader reader;
    EXPECT_EQ(Feed(reader, report, chunk), SinkAnswer::More());
    ASSERT_EQ(reader.Finish(), SUCCESS);
    ASSERT_EQ(reader.boxes().size(), 3u) << chunk;
    const DrawnBox& a = reader.boxes()[0];
    // Within the device's pixel of whole points: those points.
    EXPECT_TRUE(a.drawn);
    EXPECT_EQ(a.llx, 200);
    EXPECT_EQ(a.lly, 200);
    EXPECT_EQ(a.urx, 300);
    EXPECT_EQ(a.ury, 300);
    EXPECT_FALSE(reader.boxes()[1].drawn);
    const DrawnBox& c = reader.boxes()[2];
    EXPECT_TRUE(c.drawn);
    EXPECT_DOUBLE_EQ(c.llx, -20.5);
    EXPECT_DOUBLE_EQ(c.lly, -10.25);
    EXPECT_DOUBLE_EQ(c.urx, 40.05);  // 0.05 from 40: beyond the tolerance, kept
    EXPECT_EQ(c.ury, 20);
  }
}

TEST(DrawnBoxReader, AnOverlongLineIsNoReport) {
  DrawnBoxReader reader;
  const std::string line = "%%HiResBoundingBox: 1 2 3 4" + std::string(DrawnBoxReader::kMaxLine, ' ') + "\n";
  Feed(reader, line + "%%HiResBoundingBox: 1 2 3 4\n", 64);
  ASSERT_EQ(reader.Finish(), SUCCESS);
  EXPECT_EQ(reader.boxes().size(), 1u);
}

TEST(DrawnBoxReader, StopsOnceThePagesWantedAreMeasured) {
  DrawnBoxReader reader(1);
  EXPECT_EQ(Feed(reader, "%%HiResBoundingBox: 1 2 3 4\n%%HiResBoundingBox: 5 6 7 8\n", 1000), SinkAnswer::Enough());
  EXPECT_EQ(reader.boxes().size(), 1u);
}

TEST(DrawnBoxReader, RefusesMorePagesThanTheLimit) {
  DrawnBoxReader reader;
  std::string pages;
  for (int32_t i = 0; i < kv::kMaxMeasuredPages; ++i) pages += "%%HiResBoundingBox: 0 0 1 1\n";
  EXPECT_EQ(Feed(reader, pages, 65536), SinkAnswer::More());
  EXPECT_EQ(reader.boxes().size(), static_cast<size_t>(kv::kMaxMeasuredPages));
  const std::string one = "%%HiResBoundingBox: 0 0 1 1\n";
  EXPECT_EQ(Feed(reader, one, one.size()), SinkAnswer::From(ERROR_NOT_SUPPORTED));
}

}  // namespace
