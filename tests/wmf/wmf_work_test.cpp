// The WMF player's work budget, counted rather than timed: a path costs its
// points times the edges they may cross, the budget grows with the file's
// bytes, so the shapes whose drawing grew with the square of their points
// stop at a clear answer while paths of as many points that do not cross
// themselves draw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "wmf_builder.h"
#include "wmf_player.h"

using namespace kfwmfx;
using namespace wmftest;

namespace {

class NullCanvas final : public WmfCanvas {
 public:
  void MoveTo(double, double) override {}
  void LineTo(double, double) override {}
  void ClosePath() override {}
  void Ellipse(double, double, double, double) override {}
  void Arc(double, double, double, double, double, double, bool) override {}
  void FillAndStroke(const WmfBrush*, const WmfPen* pen, bool) override {
    ++paths;
    penColor = pen != nullptr ? pen->Color : 0xFF000000u;
  }
  void Text(double, double, const char*, const WmfTextStyle&) override {}
  uint32_t* BeginImage(int32_t, int32_t, size_t*) override { return nullptr; }
  void EndImage(double, double, double, double) override {}
  int paths = 0;
  uint32_t penColor = 0xFF000000u;  // of the last path; this value: no pen
};

struct Played {
  WmfStatus status = WmfStatus::Damaged;
  WmfWork work;
  double pathBudget = 0;
  int paths = 0;
  uint32_t penColor = 0xFF000000u;
};

// Plays bytes with the filter's budgets, or with none when unlimited.
Played Play(const std::vector<uint8_t>& bytes, bool unlimited = false, uint64_t maxShapePoints = 0) {
  Played out;
  WmfHeader header;
  WmfFrame frame;
  if (ReadWmfHeader(bytes.data(), bytes.size(), &header) != WmfStatus::Ok ||
      MeasureWmf(bytes.data(), bytes.size(), 72, &frame) != WmfStatus::Ok) {
    return out;
  }
  std::vector<WmfObject> objects(header.ObjectCount);
  WmfLimits limits;
  limits.MaxWork = unlimited ? 1e300 : WorkBudget(frame);
  limits.MaxPathWork = unlimited ? 1e300 : PathWorkBudget(bytes.size());
  limits.BoundEachShape = !unlimited;
  if (maxShapePoints != 0) limits.MaxShapePoints = maxShapePoints;
  out.pathBudget = limits.MaxPathWork;
  NullCanvas canvas;
  out.status = PlayWmf(bytes.data(), bytes.size(), header, frame, objects.data(), &canvas, limits, &out.work);
  out.paths = canvas.paths;
  out.penColor = canvas.penColor;
  return out;
}

std::vector<uint8_t> OnePath(uint16_t function, const Points& p) {
  Wmf m = FinePicture();
  return Poly(m, function, p).Done();
}

// The staircase is counted on a picture of 1000 rows, a few points to a row:
// points packed far closer than the rasteriser's row samples are counted as
// if they crossed, so its count grows with their square too.
TEST(WmfWork, AZigzagCostsTheSquareOfItsPointsAStaircaseItsPoints) {
  auto staircase = [](int n) {
    Wmf m = Wmf::Standard();
    m.Window(0, 0, 1000, 1000);
    return Poly(m, kPolyline, Staircase(n, 999)).Done();
  };
  const double zig1 = Play(OnePath(kPolyline, ZigzagInOnePixel(4000)), true).work.Path;
  const double zig2 = Play(OnePath(kPolyline, ZigzagInOnePixel(8000)), true).work.Path;
  const double stair1 = Play(staircase(1000), true).work.Path;
  const double stair2 = Play(staircase(2000), true).work.Path;
  EXPECT_GT(zig2 / zig1, 3.5);
  EXPECT_LT(zig2 / zig1, 4.5);
  EXPECT_GT(stair2 / stair1, 1.5);
  EXPECT_LT(stair2 / stair1, 2.5);
  // Filled as well as stroked, the path is counted twice.
  const double filled = Play(OnePath(kPolygon, ZigzagInOnePixel(8000)), true).work.Path;
  EXPECT_GT(filled / zig2, 1.8);
}

TEST(WmfWork, TheBudgetGrowsLinearlyWithTheBytes) {
  const double step = PathWorkBudget(2000000) - PathWorkBudget(1000000);
  EXPECT_DOUBLE_EQ(PathWorkBudget(3000000) - PathWorkBudget(2000000), step);
  EXPECT_DOUBLE_EQ(PathWorkBudget(1000000) - PathWorkBudget(0), step);
}

struct Shape {
  const char* name;
  std::vector<uint8_t> bytes;
  WmfStatus status;
};

// The shapes that took seconds to minutes, and ordinary paths of as many
// points beside them.
TEST(WmfWork, CrossingPathsStopOrdinaryPathsDraw) {
  Wmf twoZigzags = FinePicture();
  PolyPoly(twoZigzags, {ZigzagInOnePixel(32000, 1), ZigzagInOnePixel(32000, 2)});
  Wmf manyZigzags = FinePicture();
  for (int i = 0; i < 8; ++i) Poly(manyZigzags, kPolyline, ZigzagInOnePixel(8000, i + 1));
  Wmf ring = FinePicture();
  PolyPoly(ring, {Circle(16000, 15000), Circle(16000, 10000)});
  Wmf rectangles = Wmf::Standard();
  rectangles.Window(0, 0, 100, 100);
  for (int i = 0; i < 1000; ++i) rectangles.R(0x041B, {100, 100, 0, 0});
  const Shape cases[] = {
      {"zigzag polyline of 32000 points in one pixel", OnePath(kPolyline, ZigzagInOnePixel(32000)),
       WmfStatus::TooMuchWork},
      {"zigzag polygon of 16000 points in one pixel", OnePath(kPolygon, ZigzagInOnePixel(16000)),
       WmfStatus::TooMuchWork},
      {"poly-polygon of 2 x 32000 zigzag points", twoZigzags.Done(), WmfStatus::TooMuchWork},
      {"eight zigzags of 8000 points", manyZigzags.Done(), WmfStatus::TooMuchWork},
      {"zigzag of 2000 points", OnePath(kPolyline, ZigzagInOnePixel(2000)), WmfStatus::Ok},
      {"staircase of 32000 points", OnePath(kPolyline, Staircase(32000)), WmfStatus::Ok},
      {"polygon of 32000 points on a circle", OnePath(kPolygon, Circle(32000)), WmfStatus::Ok},
      {"ring of two circles of 16000 points", ring.Done(), WmfStatus::Ok},
      {"1000 rectangles over the whole picture", rectangles.Done(), WmfStatus::Ok},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = Play(c.bytes);
    EXPECT_EQ(p.status, c.status);
    if (c.status == WmfStatus::Ok) {
      EXPECT_LE(p.work.Path, p.pathBudget);
    }
  }
}

// A budget spent stops before the shape that would overspend it is drawn.
TEST(WmfWork, TheShapeOverBudgetIsNotDrawn) {
  Wmf m = FinePicture();
  Poly(m, kPolyline, Staircase(100));
  Poly(m, kPolyline, ZigzagInOnePixel(32000));
  Poly(m, kPolyline, Staircase(100));
  const Played p = Play(m.Done());
  EXPECT_EQ(p.status, WmfStatus::TooMuchWork);
  EXPECT_EQ(p.paths, 1);
}

// One costly shape stops at once however large the file around it: a shape
// may cost no more than a whole file of its record's size.
TEST(WmfWork, AShapeCostsNoMoreThanItsOwnBytesBuy) {
  Wmf m = FinePicture();
  m.Raw(0x0999, std::vector<uint8_t>(4 << 20, 0));  // 4 MiB the player skips
  Poly(m, kPolyline, ZigzagInOnePixel(32000));
  const std::vector<uint8_t> bytes = m.Done();
  const Played unbounded = Play(bytes, true);
  ASSERT_LT(unbounded.work.Path, PathWorkBudget(bytes.size()));  // the whole file's budget would allow it
  const Played p = Play(bytes);
  EXPECT_EQ(p.status, WmfStatus::TooMuchWork);
  EXPECT_EQ(p.paths, 0);
}

TEST(WmfWork, PointsOfOneShapeAreBounded) {
  auto polygons = [](int first, int second) {
    Wmf m = FinePicture();
    return PolyPoly(m, {Staircase(first), Staircase(second)}).Done();
  };
  EXPECT_EQ(Play(OnePath(kPolygon, Staircase(100)), false, 100).status, WmfStatus::Ok);
  EXPECT_EQ(Play(OnePath(kPolygon, Staircase(101)), false, 100).status, WmfStatus::TooMuchWork);
  EXPECT_EQ(Play(polygons(50, 50), false, 100).status, WmfStatus::Ok);
  EXPECT_EQ(Play(polygons(50, 51), false, 100).status, WmfStatus::TooMuchWork);
}

// An ellipse far larger than the picture is flattened into many points where
// it crosses the picture; records of 14 bytes must not each buy that freely.
TEST(WmfWork, CurvesCountTheirFlattenedPoints) {
  auto ellipses = [](std::initializer_list<int> box, int count) {
    Wmf m = Wmf::Standard();
    m.Window(0, 0, 16, 16).R(0x020C, {1, 1});  // 16 pixels to the unit
    for (int i = 0; i < count; ++i) m.R(0x0418, box);
    return m.Done();
  };
  const std::initializer_list<int> inside = {1, 1, 0, 0}, crossing = {1, 32767, -32767, -32767};
  const Played small = Play(ellipses(inside, 1), true), huge = Play(ellipses(crossing, 1), true);
  EXPECT_GT(huge.work.Path, 30 * small.work.Path);
  EXPECT_EQ(Play(ellipses(crossing, 20000)).status, WmfStatus::TooMuchWork);
  EXPECT_EQ(Play(ellipses(inside, 20000)).status, WmfStatus::Ok);
}

// A pen of colour rgb, 1 unit wide.
Wmf& Pen(Wmf& m, uint32_t rgb) { return m.R(0x02FA, {0, 1, 0, static_cast<int>(rgb & 0xFFFF), static_cast<int>(rgb >> 16)}); }

// The table of 65,535 objects filled, then freed at its top and filled again:
// the lowest free slot is found, and a full table drops the object, as a
// scan of the table found them.
TEST(WmfWork, AFullObjectTableFindsItsLowestFreeSlot) {
  auto play = [](int deleted, int created, int selected) {
    Wmf m = Wmf::Standard(65535);
    m.Window(0, 0, 100, 100);
    for (int i = 0; i < 65535; ++i) Pen(m, 0x000001);
    for (int slot : {65534, deleted}) m.R(0x01F0, {slot});
    for (int i = 0; i < created; ++i) Pen(m, 0x0000FF + static_cast<uint32_t>(i));
    m.R(0x012D, {selected}).R(0x0213, {50, 50});
    return Play(m.Done()).penColor;
  };
  // The records store red, green, blue: 0x0000FF + i is red, then green 1...
  EXPECT_EQ(play(60000, 1, 60000), 0xFF0000u);
  EXPECT_EQ(play(60000, 1, 65534), 0u);  // still free: the device context's black pen stays
  EXPECT_EQ(play(60000, 2, 65534), 0x000100u);
  EXPECT_EQ(play(60000, 3, 65534), 0x000100u);  // the third finds the table full
  EXPECT_EQ(play(70, 1, 70), 0xFF0000u);
  EXPECT_EQ(play(65533, 1, 65533), 0xFF0000u);  // two free slots in one word
}

// Every record counts, object records too: creating a quarter of a million
// pens in a full table costs in proportion to their number.
TEST(WmfWork, ObjectRecordsAreCounted) {
  auto pens = [](int count) {
    Wmf m = Wmf::Standard(65535);
    m.Window(0, 0, 100, 100);
    for (int i = 0; i < count; ++i) Pen(m, 0);
    return Play(m.Done()).work.Path;
  };
  const double quarter = pens(250000), half = pens(500000);
  EXPECT_GT(quarter, 250000.0);
  EXPECT_NEAR(half / quarter, 2.0, 0.01);
}

// Inputs the cost mode of the fuzz runs found slow to draw, kept in
// tests/regress as wmf_fuzz-*: each costs more than its budget, so it is
// refused before it is drawn.
TEST(WmfWork, KeptSlowInputsAreRefused) {
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) + "/tests/regress")) {
    if (entry.path().filename().string().rfind("wmf_fuzz-", 0) != 0) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(Play(bytes, true).work.Path, PathWorkBudget(bytes.size()));
    EXPECT_EQ(Play(bytes).status, WmfStatus::TooMuchWork);
    ++kept;
  }
  EXPECT_GT(kept, 0);
}

}  // namespace
