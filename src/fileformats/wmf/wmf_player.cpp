// The Windows Metafile player's pure core (see wmf_player.h).
#include "wmf_player.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

namespace kfwmfx {
namespace {

// Record functions the player knows.
enum : uint16_t {
  META_EOF = 0x0000,
  META_SAVEDC = 0x001E,
  META_CREATEPALETTE = 0x00F7,
  META_SETBKMODE = 0x0102,
  META_SETPOLYFILLMODE = 0x0106,
  META_RESTOREDC = 0x0127,
  META_SELECTOBJECT = 0x012D,
  META_SETTEXTALIGN = 0x012E,
  META_DIBCREATEPATTERNBRUSH = 0x0142,
  META_DELETEOBJECT = 0x01F0,
  META_CREATEPATTERNBRUSH = 0x01F9,
  META_SETBKCOLOR = 0x0201,
  META_SETTEXTCOLOR = 0x0209,
  META_SETWINDOWORG = 0x020B,
  META_SETWINDOWEXT = 0x020C,
  META_OFFSETWINDOWORG = 0x020F,
  META_LINETO = 0x0213,
  META_MOVETO = 0x0214,
  META_CREATEPENINDIRECT = 0x02FA,
  META_CREATEFONTINDIRECT = 0x02FB,
  META_CREATEBRUSHINDIRECT = 0x02FC,
  META_POLYGON = 0x0324,
  META_POLYLINE = 0x0325,
  META_ELLIPSE = 0x0418,
  META_RECTANGLE = 0x041B,
  META_PATBLT = 0x061D,
  META_TEXTOUT = 0x0521,
  META_ROUNDRECT = 0x061C,
  META_ARC = 0x0817,
  META_PIE = 0x081A,
  META_CHORD = 0x0830,
  META_POLYPOLYGON = 0x0538,
  META_CREATEREGION = 0x06FF,
  META_DIBBITBLT = 0x0940,
  META_EXTTEXTOUT = 0x0A32,
  META_DIBSTRETCHBLT = 0x0B41,
  META_STRETCHDIB = 0x0F43,
};

enum : uint8_t { kFree = 0, kPen = 1, kBrush = 2, kFont = 3, kOther = 4 };

constexpr size_t kRecordHeader = 6;  // size in words (4), function (2)
constexpr int kMaxSavedStates = 32;  // SAVEDC beyond this depth is ignored
constexpr size_t kMaxTextBytes = 1024;  // longer strings are cut: a label, not a document

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
// COLORREF: red, green, blue, flags.
inline uint32_t ColorRef(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// One record as the walker hands it out.
struct Record {
  uint16_t Function = 0;
  const uint8_t* Params = nullptr;
  size_t Size = 0;  // parameter bytes
};

// Walks records: each step hands out one record whose whole size lies inside
// the buffer, or stops with Damaged.
struct RecordWalker {
  const uint8_t* data;
  size_t size;
  size_t pos;

  // Answers Ok with the record, Damaged for a size of 0 or past the end; at
  // the very end of the bytes, answers Ok with end set.
  WmfStatus Next(Record* record, bool* end) {
    *end = false;
    if (pos == size) {
      *end = true;  // no EOF record: the bytes simply ran out at a record boundary
      return WmfStatus::Ok;
    }
    if (size - pos < kRecordHeader) return WmfStatus::Damaged;
    const uint64_t words = U32(data + pos);
    const uint64_t bytes = words * 2;  // at most 2^33: no overflow
    if (bytes < kRecordHeader || bytes > size - pos) return WmfStatus::Damaged;
    record->Function = U16(data + pos + 4);
    record->Params = data + pos + kRecordHeader;
    record->Size = static_cast<size_t>(bytes) - kRecordHeader;
    pos += static_cast<size_t>(bytes);
    return WmfStatus::Ok;
  }
};

struct DcState {
  double OrgX = 0, OrgY = 0, ExtX = 1, ExtY = 1;
  WmfObject Pen, Brush, Font;
  uint32_t TextColor = 0;
  uint32_t BackColor = 0xFFFFFF;
  bool Transparent = false;
  bool Winding = false;
  uint16_t TextAlign = 0;
  double CurX = 0, CurY = 0;  // logical
};

// The work of turning one path into spans, in units of about one edge
// stepped through one row. Every point costs one. The picture's height is
// cut into at most kBands bands, a sixteenth of a row at the finest (the
// rasteriser samples rows more finely than pixels); a band that e of the
// path's edges pass through costs its rows * e * (e + 1) / 2: each edge
// stepped through it, and each pair of edges that may cross there, for the
// rasteriser re-sorts its edges at every crossing. That is what makes a
// zigzag of n points inside one pixel cost n^2 while its box is a single
// pixel; short edges of a dense outline fall into bands of their own.
// Edges wholly above or below the picture are dropped by the rasteriser and
// cost only their point.
class PathCost {
 public:
  explicit PathCost(int64_t height)
      : height_(static_cast<double>(height < 1 ? 1 : height)),
        bandRows_(height_ / kBands > 1.0 / 16 ? height_ / kBands : 1.0 / 16) {}

  // An edge whose rows run from ya to yb (device y, either order), grown by
  // grow on both sides for the outline a pen draws around it.
  void AddEdge(double ya, double yb, double grow) {
    points_ += 1;
    const double lo = (ya < yb ? ya : yb) - grow, hi = (ya < yb ? yb : ya) + grow;
    if (!(hi >= 0) || !(lo < height_)) return;
    const int64_t first = Band(lo < 0 ? 0 : lo), last = Band(hi);
    ++edgesFrom_[first];
    --edgesFrom_[last + 1];
    if (first < low_) low_ = first;
    if (last > high_) high_ = last;
  }
  void AddPoints(double points) { points_ += points; }

  // The work of what was added since the last call, the edges counted once
  // for every pass over them (a fill, an outline); starts over.
  double Take(int passes) {
    double bandWork = 0;
    int64_t edges = 0;
    for (int64_t b = low_; b <= high_; ++b) {
      edges += edgesFrom_[b];
      const double e = static_cast<double>(edges);
      bandWork += e * (e + 1) / 2;
    }
    for (int64_t b = low_; b <= high_ + 1 && b <= kBands; ++b) edgesFrom_[b] = 0;
    const double work = points_ + passes * bandRows_ * bandWork;
    points_ = 0;
    low_ = kBands;
    high_ = -1;
    return work;
  }

 private:
  static constexpr int64_t kBands = 4096;  // rows of a band: at most 8 for 32767 rows
  int64_t Band(double y) const {
    const int64_t b = static_cast<int64_t>(y / bandRows_);
    return b < kBands - 1 ? b : kBands - 1;
  }
  double height_, bandRows_;
  int32_t edgesFrom_[kBands + 1] = {};  // edges beginning in a band minus those ended before it
  int64_t low_ = kBands, high_ = -1;
  double points_ = 0;
};

// The free slots of the object table (at most 65535), the lowest found in
// constant time: one bit a slot, and one bit for each word of them that
// still has a free slot. Scanning the table instead made every object
// created into a full table of 65,535 cost 65,535 steps.
class FreeSlots {
 public:
  explicit FreeSlots(size_t count) {
    for (size_t slot = 0; slot < count; ++slot) Release(slot);
  }
  // The lowest free slot, now taken; false when every slot is in use.
  bool Take(size_t* slot) {
    for (size_t s = 0; s < kSummaryWords; ++s) {
      if (summary_[s] == 0) continue;
      const size_t word = s * 64 + static_cast<size_t>(std::countr_zero(summary_[s]));
      const int bit = std::countr_zero(words_[word]);
      words_[word] &= ~(uint64_t{1} << bit);
      if (words_[word] == 0) summary_[s] &= ~(uint64_t{1} << (word % 64));
      *slot = word * 64 + static_cast<size_t>(bit);
      return true;
    }
    return false;
  }
  void Release(size_t slot) {
    words_[slot / 64] |= uint64_t{1} << (slot % 64);
    summary_[slot / 4096] |= uint64_t{1} << (slot / 64 % 64);
  }

 private:
  static constexpr size_t kWords = 65536 / 64, kSummaryWords = kWords / 64;
  uint64_t words_[kWords] = {};
  uint64_t summary_[kSummaryWords] = {};
};

// What every record costs the path budget besides its drawing: reading it,
// and for object records a slot found and a copy made.
constexpr double kRecordWork = 16;

// The work of an ellipse of radius r (device pixels) flattened to within a
// tenth of a pixel, the rasteriser's tolerance: a full turn takes about
// pi * sqrt(r / 0.2) points, each a curve step as well as an edge (about
// four times a polygon's point, measured).
double FlattenedPoints(double r) { return 4 * (4 + 7.1 * std::sqrt(r > 0 ? r : 0)); }

// What drawing one shape, text or bitmap costs besides its edges: a call
// into the rasteriser, its state and its clip (about a microsecond).
constexpr double kShapeWork = 256;

class Player {
 public:
  Player(const WmfHeader& header, const WmfFrame& frame, WmfObject* objects, WmfCanvas* canvas,
         const WmfLimits& limits)
      : header_(header),
        frame_(frame),
        objects_(objects),
        canvas_(canvas),
        limits_(limits),
        path_(frame.Height),
        free_(header.ObjectCount) {
    dc_.OrgX = frame.OrgX;
    dc_.OrgY = frame.OrgY;
    dc_.ExtX = frame.ExtX;
    dc_.ExtY = frame.ExtY;
    dc_.Pen.Kind = kPen;
    dc_.Brush.Kind = kBrush;
    dc_.Font.Kind = kFont;
    for (size_t i = 0; i < header.ObjectCount; ++i) objects_[i].Kind = kFree;
  }

  // Plays one record through its rule in kRules; unknown records are skipped.
  WmfStatus Play(const Record& r);
  WmfWork Spent() const { return WmfWork{work_, pathWork_}; }

  // Record handlers, reached through kRules.
  WmfStatus SetWindowOrg(const Record& r);
  WmfStatus SetWindowExt(const Record& r);
  WmfStatus OffsetWindowOrg(const Record& r);
  WmfStatus SetBkMode(const Record& r);
  WmfStatus SetBkColor(const Record& r);
  WmfStatus SetTextColor(const Record& r);
  WmfStatus SetPolyFillMode(const Record& r);
  WmfStatus SetTextAlign(const Record& r);
  WmfStatus SaveDc(const Record& r);
  WmfStatus RestoreDc(const Record& r);
  WmfStatus CreatePen(const Record& r);
  WmfStatus CreateBrush(const Record& r);
  WmfStatus CreateFont(const Record& r);
  WmfStatus CreatePatternBrush(const Record& r);
  WmfStatus CreateUndrawn(const Record& r);
  WmfStatus SelectObject(const Record& r);
  WmfStatus DeleteObject(const Record& r);
  WmfStatus MoveTo(const Record& r);
  WmfStatus LineTo(const Record& r);
  WmfStatus ArcShape(const Record& r);
  WmfStatus RoundRect(const Record& r);
  WmfStatus RectangleOrEllipse(const Record& r);
  WmfStatus PatBlt(const Record& r);
  WmfStatus PolygonRecord(const Record& r);
  WmfStatus PolylineRecord(const Record& r);
  WmfStatus PolyPolygon(const Record& r);
  WmfStatus TextOut(const Record& r);
  WmfStatus ExtTextOut(const Record& r);
  WmfStatus StretchDib(const Record& r);
  WmfStatus DibStretchBlt(const Record& r);
  WmfStatus DibBitBlt(const Record& r);

 private:
  double Sx() const { return dc_.ExtX != 0 ? static_cast<double>(frame_.Width) / dc_.ExtX : 1.0; }
  double Sy() const { return dc_.ExtY != 0 ? static_cast<double>(frame_.Height) / dc_.ExtY : 1.0; }
  double X(double lx) const { return (lx - dc_.OrgX) * Sx(); }
  double Y(double ly) const { return (ly - dc_.OrgY) * Sy(); }
  double Abs(double v) const { return v < 0 ? -v : v; }

  const WmfPen* Pen(WmfPen* scratch) const {
    if (dc_.Pen.NullPen) return nullptr;
    *scratch = dc_.Pen.Pen;
    // Pen widths are logical; width 0 means one device pixel.
    const double w = scratch->Width * Abs(Sx());
    scratch->Width = w < 1 ? 1 : w;
    return scratch;
  }
  const WmfBrush* Brush() const { return dc_.Brush.NullBrush ? nullptr : &dc_.Brush.Brush; }

  // The closed outline of the device box from corner (x0, y0) to (x1, y1).
  void BoxPath(double x0, double y0, double x1, double y1) {
    canvas_->MoveTo(x0, y0);
    canvas_->LineTo(x1, y0);
    canvas_->LineTo(x1, y1);
    canvas_->LineTo(x0, y1);
    canvas_->ClosePath();
  }

  void AddObject(const WmfObject& object) {
    // The lowest free slot, as the device context would choose it. With the
    // table full the object is dropped; selecting it later selects nothing.
    size_t slot = 0;
    if (free_.Take(&slot)) objects_[slot] = object;
  }

  // Counts the work of painting the device box (x0, y0)-(x1, y1), grown by
  // grow on every side and clipped to the picture; false once over budget.
  bool Spend(double x0, double y0, double x1, double y1, double grow) {
    auto clip = [](double v, double hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    const double w = static_cast<double>(frame_.Width), h = static_cast<double>(frame_.Height);
    const double lx = clip((x0 < x1 ? x0 : x1) - grow, w), hx = clip((x0 < x1 ? x1 : x0) + grow, w);
    const double ly = clip((y0 < y1 ? y0 : y1) - grow, h), hy = clip((y0 < y1 ? y1 : y0) + grow, h);
    work_ += (hx - lx + 1) * (hy - ly + 1);
    return work_ <= limits_.MaxWork;
  }
  double PenGrow() const {
    WmfPen pen;
    const WmfPen* p = Pen(&pen);
    return p != nullptr ? p->Width : 0;
  }

  // Path work: a shape adds its edges to path_, then SpendPath counts them
  // once for the fill and once for the outline it will get; false once over
  // budget. Every edge is grown by the pen's width: the outline's rows.
  bool SpendPath(bool filled, bool stroked) {
    const double shape = kShapeWork + path_.Take((filled ? 1 : 0) + (stroked ? 1 : 0));
    pathWork_ += shape;
    if (limits_.BoundEachShape && shape > PathWorkBudget(recordBytes_)) return false;
    return pathWork_ <= limits_.MaxPathWork;
  }
  void AddBoxEdges(double y0, double y1, double grow) {
    path_.AddEdge(y0, y1, grow);
    path_.AddEdge(y0, y1, grow);
    path_.AddEdge(y0, y0, grow);
    path_.AddEdge(y1, y1, grow);
  }
  // An ellipse or a part of it: a curve crosses each row at most twice.
  void AddCurveEdges(double cy, double rx, double ry, double grow) {
    path_.AddEdge(cy - ry, cy + ry, grow);
    path_.AddEdge(cy - ry, cy + ry, grow);
    path_.AddPoints(FlattenedPoints(rx > ry ? rx : ry));
  }
  // The edges of count points stored from q on, and the edge back to the
  // first when closed.
  void AddPolyEdges(const uint8_t* q, size_t count, bool closed, double grow) {
    if (count == 0) return;
    double first = Y(I16(q + 2)), last = first;
    for (size_t k = 1; k < count; ++k) {
      const double y = Y(I16(q + k * 4 + 2));
      path_.AddEdge(last, y, grow);
      last = y;
    }
    if (closed) path_.AddEdge(last, first, grow);
    else path_.AddPoints(1);
  }

  WmfStatus Polygon(const uint8_t* p, size_t n, bool closed);
  WmfStatus Text(double lx, double ly, const uint8_t* s, size_t count);
  WmfStatus Bitmap(const uint8_t* dib, size_t n, int32_t srcX, int32_t srcY, int32_t srcW, int32_t srcH,
                   int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, bool paletteIndices);

  const WmfHeader& header_;
  const WmfFrame& frame_;
  WmfObject* objects_;
  WmfCanvas* canvas_;
  const WmfLimits& limits_;
  DcState dc_;
  DcState saved_[kMaxSavedStates];
  int savedCount_ = 0;
  double work_ = 0;
  PathCost path_;
  double pathWork_ = 0;
  size_t recordBytes_ = 0;  // of the record being played, header included
  FreeSlots free_;
};

// ARC, PIE and CHORD: the part of the box's ellipse from the start radial
// to the end radial, counter-clockwise on the picture whatever the mapping
// (metafiles draw in the compatible graphics mode, where a mapping that
// mirrors an axis moves the points but does not turn the arc over); radials
// that meet give the whole ellipse. PIE closes through the centre, CHORD
// with a straight line, ARC is only stroked.
WmfStatus Player::ArcShape(const Record& r) {
  const uint8_t* p = r.Params;
  const double endY = Y(I16(p)), endX = X(I16(p + 2)), startY = Y(I16(p + 4)), startX = X(I16(p + 6));
  const double bottom = Y(I16(p + 8)), right = X(I16(p + 10)), top = Y(I16(p + 12)), left = X(I16(p + 14));
  if (!Spend(left, top, right, bottom, PenGrow())) return WmfStatus::TooMuchWork;
  const double rx = Abs(right - left) / 2, ry = Abs(bottom - top) / 2;
  if (rx == 0 || ry == 0) return WmfStatus::Ok;
  const double cx = (left + right) / 2, cy = (top + bottom) / 2;
  const double from = std::atan2((startY - cy) / ry, (startX - cx) / rx);
  double to = std::atan2((endY - cy) / ry, (endX - cx) / rx);
  // Counter-clockwise on a picture whose y grows downwards lets the angle fall.
  if (to == from) to = from - 2 * M_PI;
  const double grow = PenGrow();
  AddCurveEdges(cy, rx, ry, grow);
  if (r.Function != META_ARC) AddBoxEdges(cy - ry, cy + ry, grow);  // the radials or the chord, at most
  if (!SpendPath(r.Function != META_ARC && Brush() != nullptr, grow > 0)) return WmfStatus::TooMuchWork;
  if (r.Function == META_PIE) canvas_->MoveTo(cx, cy);
  canvas_->Arc(cx, cy, rx, ry, from, to, false);
  WmfPen pen;
  if (r.Function == META_ARC) {
    canvas_->FillAndStroke(nullptr, Pen(&pen), dc_.Winding);
    return WmfStatus::Ok;
  }
  canvas_->ClosePath();
  canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
  return WmfStatus::Ok;
}

// ROUNDRECT: the box with corners cut by quarters of an ellipse of the given
// logical width and height, at most the box's own.
WmfStatus Player::RoundRect(const Record& record) {
  const uint8_t* p = record.Params;
  const double cornerH = Abs(I16(p) * Sy()), cornerW = Abs(I16(p + 2) * Sx());
  const double y0 = Y(I16(p + 4)), x0 = X(I16(p + 6)), y1 = Y(I16(p + 8)), x1 = X(I16(p + 10));
  if (!Spend(x0, y0, x1, y1, PenGrow())) return WmfStatus::TooMuchWork;
  const double l = x0 < x1 ? x0 : x1, r = x0 < x1 ? x1 : x0, t = y0 < y1 ? y0 : y1, b = y0 < y1 ? y1 : y0;
  const double rw = cornerW / 2 < (r - l) / 2 ? cornerW / 2 : (r - l) / 2;
  const double rh = cornerH / 2 < (b - t) / 2 ? cornerH / 2 : (b - t) / 2;
  const double grow = PenGrow();
  AddBoxEdges(t, b, grow);
  if (rw > 0 && rh > 0) path_.AddPoints(FlattenedPoints(rw > rh ? rw : rh));
  if (!SpendPath(Brush() != nullptr, grow > 0)) return WmfStatus::TooMuchWork;
  if (rw > 0 && rh > 0) {
    canvas_->MoveTo(l + rw, t);
    canvas_->Arc(r - rw, t + rh, rw, rh, -M_PI / 2, 0, true);
    canvas_->Arc(r - rw, b - rh, rw, rh, 0, M_PI / 2, true);
    canvas_->Arc(l + rw, b - rh, rw, rh, M_PI / 2, M_PI, true);
    canvas_->Arc(l + rw, t + rh, rw, rh, M_PI, 3 * M_PI / 2, true);
  } else {
    canvas_->MoveTo(l, t);
    canvas_->LineTo(r, t);
    canvas_->LineTo(r, b);
    canvas_->LineTo(l, b);
  }
  canvas_->ClosePath();
  WmfPen pen;
  canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
  return WmfStatus::Ok;
}

// POLYGON and POLYLINE: a count, then the points.
WmfStatus Player::Polygon(const uint8_t* p, size_t n, bool closed) {
  const int16_t count = I16(p);
  if (count < 0 || static_cast<size_t>(count) * 4 > n - 2) return WmfStatus::Damaged;
  if (count < 2) return WmfStatus::Ok;
  if (static_cast<uint64_t>(count) > limits_.MaxShapePoints) return WmfStatus::TooMuchWork;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* q = p + 2 + static_cast<size_t>(i) * 4;
    const double x = X(I16(q)), y = Y(I16(q + 2));
    if (i == 0 || x < x0) x0 = x;
    if (i == 0 || x > x1) x1 = x;
    if (i == 0 || y < y0) y0 = y;
    if (i == 0 || y > y1) y1 = y;
  }
  if (!Spend(x0, y0, x1, y1, PenGrow())) return WmfStatus::TooMuchWork;
  const double grow = PenGrow();
  AddPolyEdges(p + 2, static_cast<size_t>(count), closed, grow);
  if (!SpendPath(closed && Brush() != nullptr, grow > 0)) return WmfStatus::TooMuchWork;
  for (int i = 0; i < count; ++i) {
    const uint8_t* q = p + 2 + static_cast<size_t>(i) * 4;
    const double x = X(I16(q)), y = Y(I16(q + 2));
    if (i == 0) canvas_->MoveTo(x, y);
    else canvas_->LineTo(x, y);
  }
  WmfPen pen;
  if (closed) {
    canvas_->ClosePath();
    canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
  } else {
    canvas_->FillAndStroke(nullptr, Pen(&pen), false);
  }
  return WmfStatus::Ok;
}

WmfStatus Player::PolyPolygon(const Record& r) {
  const uint8_t* p = r.Params;
  const size_t n = r.Size;
  const uint16_t polygons = U16(p);
  if (static_cast<size_t>(polygons) * 2 > n - 2) return WmfStatus::Damaged;
  uint64_t total = 0;
  for (size_t i = 0; i < polygons; ++i) total += U16(p + 2 + i * 2);
  const size_t pointsAt = 2 + static_cast<size_t>(polygons) * 2;
  if (total * 4 > n - pointsAt) return WmfStatus::Damaged;
  if (total == 0) return WmfStatus::Ok;
  if (total > limits_.MaxShapePoints) return WmfStatus::TooMuchWork;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (uint64_t k = 0; k < total; ++k) {
    const uint8_t* q = p + pointsAt + k * 4;
    const double x = X(I16(q)), y = Y(I16(q + 2));
    if (k == 0 || x < x0) x0 = x;
    if (k == 0 || x > x1) x1 = x;
    if (k == 0 || y < y0) y0 = y;
    if (k == 0 || y > y1) y1 = y;
  }
  if (!Spend(x0, y0, x1, y1, PenGrow())) return WmfStatus::TooMuchWork;
  const double grow = PenGrow();
  for (size_t i = 0, at = pointsAt; i < polygons; at += U16(p + 2 + i * 2) * size_t{4}, ++i) {
    AddPolyEdges(p + at, U16(p + 2 + i * 2), true, grow);
  }
  if (!SpendPath(Brush() != nullptr, grow > 0)) return WmfStatus::TooMuchWork;
  const uint8_t* q = p + pointsAt;
  for (size_t i = 0; i < polygons; ++i) {
    const uint16_t count = U16(p + 2 + i * 2);
    for (uint16_t k = 0; k < count; ++k, q += 4) {
      const double x = X(I16(q)), y = Y(I16(q + 2));
      if (k == 0) canvas_->MoveTo(x, y);
      else canvas_->LineTo(x, y);
    }
    if (count > 0) canvas_->ClosePath();
  }
  WmfPen pen;
  canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
  return WmfStatus::Ok;
}

// Text in the metafile is 8-bit ANSI; it is shown as Latin-1, control
// characters dropped.
WmfStatus Player::Text(double lx, double ly, const uint8_t* s, size_t count) {
  char utf8[kMaxTextBytes * 2 + 1];
  size_t o = 0;
  for (size_t i = 0; i < count && i < kMaxTextBytes; ++i) {
    const uint8_t c = s[i];
    if (c == 0) break;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    if (c < 0x80) {
      utf8[o++] = static_cast<char>(c);
    } else {
      utf8[o++] = static_cast<char>(0xC0 | (c >> 6));
      utf8[o++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  utf8[o] = 0;
  if (o == 0) return WmfStatus::Ok;
  WmfTextStyle style;
  const double h = dc_.Font.FontHeight;
  // A height of 0 asks for the default size; negative heights give the
  // character height, positive ones the cell height: both are taken as size.
  style.Size = (h == 0 ? 12.0 : Abs(h)) * Abs(Sy());
  style.Weight = dc_.Font.FontWeight;
  style.Italic = dc_.Font.FontItalic;
  style.Underline = dc_.Font.FontUnderline;
  style.Align = dc_.TextAlign;
  double angle = dc_.Font.FontEscapement / 10.0;
  // A flipped y axis turns counter-clockwise escapement the other way.
  if (Sy() < 0) angle = -angle;
  style.Angle = angle;
  style.Color = dc_.TextColor;
  style.Opaque = !dc_.Transparent;
  style.BackColor = dc_.BackColor;
  style.Face = dc_.Font.FontFace;
  // The text's box is not known before it is laid out: a square of its size
  // per character, around the reference point, bounds it.
  const double reach = style.Size * static_cast<double>(o);
  if (!Spend(X(lx) - reach, Y(ly) - reach, X(lx) + reach, Y(ly) + reach, 0)) return WmfStatus::TooMuchWork;
  if (!SpendPath(false, false)) return WmfStatus::TooMuchWork;
  canvas_->Text(X(lx), Y(ly), utf8, style);
  return WmfStatus::Ok;
}

WmfStatus Player::Bitmap(const uint8_t* dib, size_t n, int32_t srcX, int32_t srcY, int32_t srcW, int32_t srcH,
                         int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, bool paletteIndices) {
  if (n < 4) return WmfStatus::Damaged;
  const uint32_t headerSize = U32(dib);
  if (headerSize > n) return WmfStatus::Damaged;
  int64_t width = 0, height = 0;
  uint32_t bits = 0, compression = 0, colorsUsed = 0, entrySize = 4;
  bool topDown = false;
  if (headerSize == 12) {  // the old core header: 16-bit sizes, 3-byte colours
    width = U16(dib + 4);
    height = U16(dib + 6);
    bits = U16(dib + 10);
    entrySize = 3;
  } else if (headerSize >= 40) {
    width = I32(dib + 4);
    height = I32(dib + 8);
    bits = U16(dib + 14);
    compression = U32(dib + 16);
    colorsUsed = U32(dib + 32);
    if (height < 0) {
      topDown = true;
      height = -height;  // at most 2^31: fits
    }
  } else {
    return WmfStatus::Damaged;
  }
  if (width <= 0 || height <= 0) return WmfStatus::Damaged;
  // Compressed bitmaps and palette-relative colours are not drawn; the
  // record is skipped like an unknown one.
  if (compression != 0 || paletteIndices) return WmfStatus::Ok;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return WmfStatus::Ok;
  if (bits <= 8 && colorsUsed > (1u << bits)) return WmfStatus::Damaged;
  if (colorsUsed > 256) return WmfStatus::Damaged;
  const uint32_t entries = bits <= 8 ? (colorsUsed != 0 ? colorsUsed : (1u << bits)) : colorsUsed;
  const uint64_t tableBytes = static_cast<uint64_t>(entries) * entrySize;
  // width < 2^31, bits <= 32: the stride fits 64 bits, and so does the
  // product once the stride is held against n first.
  const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  if (tableBytes > n - headerSize) return WmfStatus::Damaged;
  const uint64_t pixelsAt = headerSize + tableBytes;
  if (stride > n - pixelsAt || static_cast<uint64_t>(height) > (n - pixelsAt) / stride) return WmfStatus::Damaged;
  const uint8_t* table = dib + headerSize;
  const uint8_t* pixels = dib + pixelsAt;

  // The source rectangle, held inside the bitmap. Its y counts from the
  // bitmap's first stored row's end: the bottom for bottom-up bitmaps.
  if (srcW <= 0 || srcH <= 0) return WmfStatus::Ok;
  int64_t x0 = srcX, y0 = srcY, x1 = static_cast<int64_t>(srcX) + srcW, y1 = static_cast<int64_t>(srcY) + srcH;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > width) x1 = width;
  if (y1 > height) y1 = height;
  if (x1 <= x0 || y1 <= y0) return WmfStatus::Ok;
  const int64_t w = x1 - x0, h = y1 - y0;
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > limits_.MaxImagePixels) return WmfStatus::Ok;

  // The destination keeps the part of the rectangle the clipped source covers.
  const double fx0 = static_cast<double>(x0 - srcX) / srcW, fx1 = static_cast<double>(x1 - srcX) / srcW;
  const double fy0 = static_cast<double>(y0 - srcY) / srcH, fy1 = static_cast<double>(y1 - srcY) / srcH;
  double dx0, dx1, dy0, dy1;
  dx0 = dstX + fx0 * dstW;
  dx1 = dstX + fx1 * dstW;
  if (topDown) {
    dy0 = dstY + fy0 * dstH;
    dy1 = dstY + fy1 * dstH;
  } else {  // source y runs up from the bottom: the clipped part sits mirrored
    dy0 = dstY + (1 - fy1) * dstH;
    dy1 = dstY + (1 - fy0) * dstH;
  }

  if (!Spend(X(dx0), Y(dy0), X(dx1), Y(dy1), 0)) return WmfStatus::TooMuchWork;
  if (!SpendPath(false, false)) return WmfStatus::TooMuchWork;
  size_t outStride = 0;
  uint32_t* out = canvas_->BeginImage(static_cast<int32_t>(w), static_cast<int32_t>(h), &outStride);
  if (out == nullptr) return WmfStatus::Ok;
  auto paletteColor = [&](uint32_t index) -> uint32_t {
    if (index >= entries) return 0;  // an index past the table paints black
    const uint8_t* e = table + static_cast<size_t>(index) * entrySize;
    return (static_cast<uint32_t>(e[2]) << 16) | (static_cast<uint32_t>(e[1]) << 8) | e[0];
  };
  for (int64_t k = 0; k < h; ++k) {
    // k counts rows from the top of the picture.
    const int64_t stored = topDown ? y0 + k : y1 - 1 - k;
    const uint8_t* row = pixels + static_cast<uint64_t>(stored) * stride;
    uint32_t* o = out + static_cast<size_t>(k) * outStride;
    for (int64_t i = 0; i < w; ++i) {
      const uint64_t x = static_cast<uint64_t>(x0 + i);
      uint32_t c = 0;
      switch (bits) {
        case 1: c = paletteColor((row[x >> 3] >> (7 - (x & 7))) & 1); break;
        case 4: c = paletteColor((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF); break;
        case 8: c = paletteColor(row[x]); break;
        case 16: {  // 5-5-5, each channel widened to 8 bits
          const uint16_t v = U16(row + x * 2);
          const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
          c = (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
          break;
        }
        case 24: c = (static_cast<uint32_t>(row[x * 3 + 2]) << 16) | (row[x * 3 + 1] << 8) | row[x * 3]; break;
        case 32: c = (static_cast<uint32_t>(row[x * 4 + 2]) << 16) | (row[x * 4 + 1] << 8) | row[x * 4]; break;
        default: break;
      }
      o[i] = c;
    }
  }
  canvas_->EndImage(X(dx0), Y(dy0), X(dx1), Y(dy1));
  return WmfStatus::Ok;
}

// --- record handlers: each reads the parameters its rule in kRules
// guarantees, and checks any further bytes it reads against r.Size itself.

WmfStatus Player::SetWindowOrg(const Record& r) {
  dc_.OrgY = I16(r.Params);
  dc_.OrgX = I16(r.Params + 2);
  return WmfStatus::Ok;
}

WmfStatus Player::SetWindowExt(const Record& r) {
  dc_.ExtY = I16(r.Params);
  dc_.ExtX = I16(r.Params + 2);
  return WmfStatus::Ok;
}

WmfStatus Player::OffsetWindowOrg(const Record& r) {
  dc_.OrgY += I16(r.Params);
  dc_.OrgX += I16(r.Params + 2);
  return WmfStatus::Ok;
}

WmfStatus Player::SetBkMode(const Record& r) {
  dc_.Transparent = U16(r.Params) == 1;
  return WmfStatus::Ok;
}

WmfStatus Player::SetBkColor(const Record& r) {
  dc_.BackColor = ColorRef(r.Params);
  return WmfStatus::Ok;
}

WmfStatus Player::SetTextColor(const Record& r) {
  dc_.TextColor = ColorRef(r.Params);
  return WmfStatus::Ok;
}

WmfStatus Player::SetPolyFillMode(const Record& r) {
  dc_.Winding = U16(r.Params) == 2;
  return WmfStatus::Ok;
}

WmfStatus Player::SetTextAlign(const Record& r) {
  dc_.TextAlign = U16(r.Params);
  return WmfStatus::Ok;
}

WmfStatus Player::SaveDc(const Record&) {
  if (savedCount_ < kMaxSavedStates) saved_[savedCount_++] = dc_;
  return WmfStatus::Ok;
}

WmfStatus Player::RestoreDc(const Record& r) {
  const int16_t which = I16(r.Params);
  // Negative: that many states back; positive: the state of that depth.
  int target = which < 0 ? savedCount_ + which : which - 1;
  if (target >= 0 && target < savedCount_) {
    dc_ = saved_[target];
    savedCount_ = target;
  }
  return WmfStatus::Ok;
}

WmfStatus Player::CreatePen(const Record& r) {
  const uint8_t* p = r.Params;
  WmfObject o;
  o.Kind = kPen;
  o.Pen.Style = U16(p);
  o.NullPen = (o.Pen.Style & 0x0F) == 5;
  o.Pen.Width = I16(p + 2) < 0 ? -I16(p + 2) : I16(p + 2);
  o.Pen.Color = ColorRef(p + 6);
  AddObject(o);
  return WmfStatus::Ok;
}

WmfStatus Player::CreateBrush(const Record& r) {
  WmfObject o;
  o.Kind = kBrush;
  const uint16_t style = U16(r.Params);
  o.NullBrush = style == 1;
  // Hatches are painted in their colour; pattern brushes, whose bitmap
  // this record does not carry, in a middle grey.
  o.Brush.Color = (style == 0 || style == 2) ? ColorRef(r.Params + 2) : 0x808080;
  AddObject(o);
  return WmfStatus::Ok;
}

WmfStatus Player::CreateFont(const Record& r) {
  const uint8_t* p = r.Params;
  WmfObject o;
  o.Kind = kFont;
  o.FontHeight = I16(p);
  o.FontEscapement = I16(p + 4);
  o.FontWeight = I16(p + 8);
  o.FontItalic = p[10] != 0;
  o.FontUnderline = p[11] != 0;
  size_t k = 0;
  for (size_t i = 18; i < r.Size && i < 18 + 32; ++i) {
    const uint8_t c = p[i];
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F) o.FontFace[k++] = static_cast<char>(c);
  }
  o.FontFace[k] = 0;
  AddObject(o);
  return WmfStatus::Ok;
}

WmfStatus Player::CreatePatternBrush(const Record&) {
  WmfObject o;
  o.Kind = kBrush;
  o.Brush.Color = 0x808080;
  AddObject(o);
  return WmfStatus::Ok;
}

// Palettes and regions are not drawn, but they take a slot: later indices
// depend on it.
WmfStatus Player::CreateUndrawn(const Record&) {
  WmfObject o;
  o.Kind = kOther;
  AddObject(o);
  return WmfStatus::Ok;
}

WmfStatus Player::SelectObject(const Record& r) {
  const uint16_t index = U16(r.Params);
  if (index >= header_.ObjectCount) return WmfStatus::Ok;
  const WmfObject& o = objects_[index];
  if (o.Kind == kPen) dc_.Pen = o;
  else if (o.Kind == kBrush) dc_.Brush = o;
  else if (o.Kind == kFont) dc_.Font = o;
  return WmfStatus::Ok;
}

WmfStatus Player::DeleteObject(const Record& r) {
  const uint16_t index = U16(r.Params);
  if (index < header_.ObjectCount && objects_[index].Kind != kFree) {
    objects_[index].Kind = kFree;  // a selected copy stays in use
    free_.Release(index);
  }
  return WmfStatus::Ok;
}

WmfStatus Player::MoveTo(const Record& r) {
  dc_.CurY = I16(r.Params);
  dc_.CurX = I16(r.Params + 2);
  return WmfStatus::Ok;
}

WmfStatus Player::LineTo(const Record& r) {
  const double y = I16(r.Params), x = I16(r.Params + 2);
  WmfPen pen;
  const WmfPen* stroke = Pen(&pen);
  if (stroke != nullptr) {
    if (!Spend(X(dc_.CurX), Y(dc_.CurY), X(x), Y(y), stroke->Width)) return WmfStatus::TooMuchWork;
    path_.AddEdge(Y(dc_.CurY), Y(y), stroke->Width);
    if (!SpendPath(false, true)) return WmfStatus::TooMuchWork;
    canvas_->MoveTo(X(dc_.CurX), Y(dc_.CurY));
    canvas_->LineTo(X(x), Y(y));
    canvas_->FillAndStroke(nullptr, stroke, false);
  }
  dc_.CurX = x;
  dc_.CurY = y;
  return WmfStatus::Ok;
}

WmfStatus Player::RectangleOrEllipse(const Record& r) {
  const uint8_t* p = r.Params;
  const double bottom = Y(I16(p)), right = X(I16(p + 2)), top = Y(I16(p + 4)), left = X(I16(p + 6));
  if (!Spend(left, top, right, bottom, PenGrow())) return WmfStatus::TooMuchWork;
  const double grow = PenGrow();
  if (r.Function == META_RECTANGLE) {
    AddBoxEdges(top, bottom, grow);
    if (!SpendPath(Brush() != nullptr, grow > 0)) return WmfStatus::TooMuchWork;
    BoxPath(left, top, right, bottom);
  } else {
    const double rx = Abs(right - left) / 2, ry = Abs(bottom - top) / 2;
    if (rx == 0 || ry == 0) return WmfStatus::Ok;
    AddCurveEdges((top + bottom) / 2, rx, ry, grow);
    if (!SpendPath(Brush() != nullptr, grow > 0)) return WmfStatus::TooMuchWork;
    canvas_->Ellipse((left + right) / 2, (top + bottom) / 2, rx, ry);
  }
  WmfPen pen;
  canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
  return WmfStatus::Ok;
}

// A rectangle filled without outline: with the brush, black or white; the
// raster operations that combine with the picture are not drawn.
WmfStatus Player::PatBlt(const Record& r) {
  const uint8_t* p = r.Params;
  const uint32_t rop = U32(p);
  WmfBrush fill;
  if (rop == 0x00F00021u) {  // PATCOPY
    if (Brush() == nullptr) return WmfStatus::Ok;
    fill = *Brush();
  } else if (rop == 0x00000042u) {  // BLACKNESS
    fill.Color = 0;
  } else if (rop == 0x00FF0062u) {  // WHITENESS
    fill.Color = 0xFFFFFF;
  } else {
    return WmfStatus::Ok;
  }
  const double h = I16(p + 4), w = I16(p + 6), top = I16(p + 8), left = I16(p + 10);
  const double x0 = X(left), y0 = Y(top), x1 = X(left + w), y1 = Y(top + h);
  if (!Spend(x0, y0, x1, y1, 0)) return WmfStatus::TooMuchWork;
  AddBoxEdges(y0, y1, 0);
  if (!SpendPath(true, false)) return WmfStatus::TooMuchWork;
  BoxPath(x0, y0, x1, y1);
  canvas_->FillAndStroke(&fill, nullptr, false);
  return WmfStatus::Ok;
}

WmfStatus Player::PolygonRecord(const Record& r) { return Polygon(r.Params, r.Size, true); }
WmfStatus Player::PolylineRecord(const Record& r) { return Polygon(r.Params, r.Size, false); }

WmfStatus Player::TextOut(const Record& r) {
  const uint8_t* p = r.Params;
  const int16_t count = I16(p);
  if (count < 0) return WmfStatus::Damaged;
  const size_t padded = (static_cast<size_t>(count) + 1) & ~size_t{1};
  if (padded + 6 > r.Size) return WmfStatus::Damaged;
  const double y = I16(p + 2 + padded), x = I16(p + 4 + padded);
  return Text(x, y, p + 2, static_cast<size_t>(count));
}

WmfStatus Player::ExtTextOut(const Record& r) {
  const uint8_t* p = r.Params;
  const double y = I16(p), x = I16(p + 2);
  const int16_t count = I16(p + 4);
  const uint16_t options = U16(p + 6);
  if (count < 0) return WmfStatus::Damaged;
  size_t at = 8;
  const bool hasRect = (options & 0x0006) != 0;  // ETO_OPAQUE or ETO_CLIPPED
  if (hasRect) {
    if (r.Size < 16) return WmfStatus::Damaged;
    if ((options & 0x0002) != 0) {  // opaque: the rectangle is painted in the background colour
      const double left = X(I16(p + 8)), top = Y(I16(p + 10)), right = X(I16(p + 12)), bottom = Y(I16(p + 14));
      if (!Spend(left, top, right, bottom, 0)) return WmfStatus::TooMuchWork;
      AddBoxEdges(top, bottom, 0);
      if (!SpendPath(true, false)) return WmfStatus::TooMuchWork;
      WmfBrush back;
      back.Color = dc_.BackColor;
      BoxPath(left, top, right, bottom);
      canvas_->FillAndStroke(&back, nullptr, false);
    }
    at = 16;
  }
  if (static_cast<size_t>(count) > r.Size - at) return WmfStatus::Damaged;
  return Text(x, y, p + at, static_cast<size_t>(count));
}

WmfStatus Player::StretchDib(const Record& r) {
  const uint8_t* p = r.Params;
  const uint16_t usage = U16(p + 4);
  const int32_t srcH = I16(p + 6), srcW = I16(p + 8), srcY = I16(p + 10), srcX = I16(p + 12);
  const int32_t dstH = I16(p + 14), dstW = I16(p + 16), dstY = I16(p + 18), dstX = I16(p + 20);
  return Bitmap(p + 22, r.Size - 22, srcX, srcY, srcW, srcH, dstX, dstY, dstW, dstH, usage == 1);
}

// Without a bitmap (a record of 14 words, 22 parameter bytes) it is a
// pattern fill; not drawn.
WmfStatus Player::DibStretchBlt(const Record& r) {
  if (r.Size <= 22) return WmfStatus::Ok;
  const uint8_t* p = r.Params;
  const int32_t srcH = I16(p + 4), srcW = I16(p + 6), srcY = I16(p + 8), srcX = I16(p + 10);
  const int32_t dstH = I16(p + 12), dstW = I16(p + 14), dstY = I16(p + 16), dstX = I16(p + 18);
  return Bitmap(p + 20, r.Size - 20, srcX, srcY, srcW, srcH, dstX, dstY, dstW, dstH, false);
}

// Without a bitmap (a record of 12 words, 18 parameter bytes) it is a
// pattern fill; not drawn.
WmfStatus Player::DibBitBlt(const Record& r) {
  if (r.Size <= 18) return WmfStatus::Ok;
  const uint8_t* p = r.Params;
  const int32_t srcY = I16(p + 4), srcX = I16(p + 6), h = I16(p + 8), w = I16(p + 10);
  const int32_t dstY = I16(p + 12), dstX = I16(p + 14);
  return Bitmap(p + 16, r.Size - 16, srcX, srcY, w, h, dstX, dstY, w, h, false);
}

// The records the player draws or follows, by function, with the parameter
// bytes each needs at least: a shorter record is Damaged before its handler
// reads anything.
struct RecordRule {
  uint16_t Function;
  size_t MinParams;
  WmfStatus (Player::*Play)(const Record&);
};

constexpr RecordRule kRules[] = {
    {META_SAVEDC, 0, &Player::SaveDc},
    {META_CREATEPALETTE, 0, &Player::CreateUndrawn},
    {META_SETBKMODE, 2, &Player::SetBkMode},
    {META_SETPOLYFILLMODE, 2, &Player::SetPolyFillMode},
    {META_RESTOREDC, 2, &Player::RestoreDc},
    {META_SELECTOBJECT, 2, &Player::SelectObject},
    {META_SETTEXTALIGN, 2, &Player::SetTextAlign},
    {META_DIBCREATEPATTERNBRUSH, 0, &Player::CreatePatternBrush},
    {META_DELETEOBJECT, 2, &Player::DeleteObject},
    {META_CREATEPATTERNBRUSH, 0, &Player::CreatePatternBrush},
    {META_SETBKCOLOR, 4, &Player::SetBkColor},
    {META_SETTEXTCOLOR, 4, &Player::SetTextColor},
    {META_SETWINDOWORG, 4, &Player::SetWindowOrg},
    {META_SETWINDOWEXT, 4, &Player::SetWindowExt},
    {META_OFFSETWINDOWORG, 4, &Player::OffsetWindowOrg},
    {META_LINETO, 4, &Player::LineTo},
    {META_MOVETO, 4, &Player::MoveTo},
    {META_CREATEPENINDIRECT, 10, &Player::CreatePen},
    {META_CREATEFONTINDIRECT, 18, &Player::CreateFont},
    {META_CREATEBRUSHINDIRECT, 8, &Player::CreateBrush},
    {META_POLYGON, 2, &Player::PolygonRecord},
    {META_POLYLINE, 2, &Player::PolylineRecord},
    {META_ELLIPSE, 8, &Player::RectangleOrEllipse},
    {META_RECTANGLE, 8, &Player::RectangleOrEllipse},
    {META_TEXTOUT, 2, &Player::TextOut},
    {META_POLYPOLYGON, 2, &Player::PolyPolygon},
    {META_ROUNDRECT, 12, &Player::RoundRect},
    {META_PATBLT, 12, &Player::PatBlt},
    {META_CREATEREGION, 0, &Player::CreateUndrawn},
    {META_ARC, 16, &Player::ArcShape},
    {META_PIE, 16, &Player::ArcShape},
    {META_CHORD, 16, &Player::ArcShape},
    {META_DIBBITBLT, 0, &Player::DibBitBlt},
    {META_EXTTEXTOUT, 8, &Player::ExtTextOut},
    {META_DIBSTRETCHBLT, 0, &Player::DibStretchBlt},
    {META_STRETCHDIB, 22, &Player::StretchDib},
};
constexpr bool ByFunction(const RecordRule& a, const RecordRule& b) { return a.Function < b.Function; }
static_assert(std::is_sorted(std::begin(kRules), std::end(kRules), ByFunction) &&
                  std::adjacent_find(std::begin(kRules), std::end(kRules),
                                     [](const RecordRule& a, const RecordRule& b) { return a.Function == b.Function; }) ==
                      std::end(kRules),
              "kRules is looked up by binary search: one rule per function, in ascending order");

WmfStatus Player::Play(const Record& r) {
  pathWork_ += kRecordWork;
  if (pathWork_ > limits_.MaxPathWork) return WmfStatus::TooMuchWork;
  const RecordRule key{r.Function, 0, nullptr};
  const RecordRule* rule = std::lower_bound(std::begin(kRules), std::end(kRules), key, ByFunction);
  if (rule == std::end(kRules) || rule->Function != r.Function) return WmfStatus::Ok;  // unknown: skipped whole
  if (r.Size < rule->MinParams) return WmfStatus::Damaged;
  recordBytes_ = kRecordHeader + r.Size;
  return (this->*rule->Play)(r);
}

}  // namespace

WmfStatus ReadWmfHeader(const uint8_t* data, size_t size, WmfHeader* header) noexcept {
  if (data == nullptr || header == nullptr) return WmfStatus::NotWmf;
  *header = WmfHeader{};
  size_t at = 0;
  if (size >= 4 && U32(data) == kPlaceableKey) {
    if (size < kPlaceableSize) return WmfStatus::Damaged;
    header->Placeable = true;
    header->Left = I16(data + 6);
    header->Top = I16(data + 8);
    header->Right = I16(data + 10);
    header->Bottom = I16(data + 12);
    header->Inch = U16(data + 14);
    at = kPlaceableSize;
  }
  if (size - at < kStandardHeaderSize) return header->Placeable ? WmfStatus::Damaged : WmfStatus::NotWmf;
  const uint8_t* h = data + at;
  const uint16_t type = U16(h), words = U16(h + 2), version = U16(h + 4);
  const bool valid = (type == 1 || type == 2) && words == 9 && (version == 0x0100 || version == 0x0300);
  if (!valid) return header->Placeable ? WmfStatus::Damaged : WmfStatus::NotWmf;
  header->ObjectCount = U16(h + 10);
  header->RecordsStart = at + kStandardHeaderSize;
  return WmfStatus::Ok;
}

WmfStatus MeasureWmf(const uint8_t* data, size_t size, int32_t dpi, WmfFrame* frame) noexcept {
  WmfHeader header;
  const WmfStatus status = ReadWmfHeader(data, size, &header);
  if (status != WmfStatus::Ok) return status;
  *frame = WmfFrame{};
  if (header.Placeable) {
    if (header.Inch == 0 || dpi <= 0) return WmfStatus::Damaged;
    const int64_t dx = static_cast<int64_t>(header.Right) - header.Left;
    const int64_t dy = static_cast<int64_t>(header.Bottom) - header.Top;
    if (dx == 0 || dy == 0) return WmfStatus::Damaged;
    // |dx| < 2^16, dpi < 2^31: the products fit 64 bits.
    const int64_t w = ((dx < 0 ? -dx : dx) * dpi + header.Inch / 2) / header.Inch;
    const int64_t h = ((dy < 0 ? -dy : dy) * dpi + header.Inch / 2) / header.Inch;
    frame->Width = w < 1 ? 1 : w;
    frame->Height = h < 1 ? 1 : h;
    frame->OrgX = header.Left;
    frame->OrgY = header.Top;
    frame->ExtX = static_cast<double>(dx);
    frame->ExtY = static_cast<double>(dy);
    return WmfStatus::Ok;
  }
  RecordWalker walker{data, size, header.RecordsStart};
  double orgX = 0, orgY = 0;
  for (;;) {
    Record r;
    bool end = false;
    const WmfStatus next = walker.Next(&r, &end);
    if (next != WmfStatus::Ok) return next;
    if (end || r.Function == META_EOF) return WmfStatus::NoExtent;
    if (r.Function == META_SETWINDOWORG && r.Size >= 4) {
      orgY = I16(r.Params);
      orgX = I16(r.Params + 2);
    } else if (r.Function == META_SETWINDOWEXT && r.Size >= 4) {
      const int16_t ey = I16(r.Params), ex = I16(r.Params + 2);
      if (ex == 0 || ey == 0) return WmfStatus::NoExtent;
      frame->Width = ex < 0 ? -static_cast<int64_t>(ex) : ex;
      frame->Height = ey < 0 ? -static_cast<int64_t>(ey) : ey;
      frame->OrgX = orgX;
      frame->OrgY = orgY;
      frame->ExtX = ex;
      frame->ExtY = ey;
      return WmfStatus::Ok;
    }
  }
}

WmfStatus PlayWmf(const uint8_t* data, size_t size, const WmfHeader& header, const WmfFrame& frame,
                  WmfObject* objects, WmfCanvas* canvas, const WmfLimits& limits, WmfWork* spent) noexcept {
  if (data == nullptr || canvas == nullptr || header.RecordsStart > size) return WmfStatus::Damaged;
  if (header.ObjectCount > 0 && objects == nullptr) return WmfStatus::Damaged;
  Player player(header, frame, objects, canvas, limits);
  RecordWalker walker{data, size, header.RecordsStart};
  WmfStatus status = WmfStatus::Ok;
  for (;;) {
    Record r;
    bool end = false;
    status = walker.Next(&r, &end);
    if (status != WmfStatus::Ok || end || r.Function == META_EOF) break;
    status = player.Play(r);
    if (status != WmfStatus::Ok) break;
  }
  if (spent != nullptr) *spent = player.Spent();
  return status;
}

}  // namespace kfwmfx
