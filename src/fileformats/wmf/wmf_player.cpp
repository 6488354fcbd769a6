// The Windows Metafile player's pure core (see wmf_player.h).
#include "wmf_player.h"

#include <cmath>
#include <cstring>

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

// Walks records: each step hands out one record whose whole size lies inside
// the buffer, or stops with Damaged.
struct RecordWalker {
  const uint8_t* data;
  size_t size;
  size_t pos;

  // Answers Ok with the record, Damaged for a size of 0 or past the end; at
  // the very end of the bytes, answers Ok with end set.
  WmfStatus Next(uint16_t* function, const uint8_t** params, size_t* paramBytes, bool* end) {
    *end = false;
    if (pos == size) {
      *end = true;  // no EOF record: the bytes simply ran out at a record boundary
      return WmfStatus::Ok;
    }
    if (size - pos < kRecordHeader) return WmfStatus::Damaged;
    const uint64_t words = U32(data + pos);
    const uint64_t bytes = words * 2;  // at most 2^33: no overflow
    if (bytes < kRecordHeader || bytes > size - pos) return WmfStatus::Damaged;
    *function = U16(data + pos + 4);
    *params = data + pos + kRecordHeader;
    *paramBytes = static_cast<size_t>(bytes) - kRecordHeader;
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

class Player {
 public:
  Player(const WmfHeader& header, const WmfFrame& frame, WmfObject* objects, WmfCanvas* canvas,
         const WmfLimits& limits)
      : header_(header), frame_(frame), objects_(objects), canvas_(canvas), limits_(limits) {
    dc_.OrgX = frame.OrgX;
    dc_.OrgY = frame.OrgY;
    dc_.ExtX = frame.ExtX;
    dc_.ExtY = frame.ExtY;
    dc_.Pen.Kind = kPen;
    dc_.Brush.Kind = kBrush;
    dc_.Font.Kind = kFont;
    for (size_t i = 0; i < header.ObjectCount; ++i) objects_[i].Kind = kFree;
  }

  WmfStatus Record(uint16_t function, const uint8_t* p, size_t n);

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

  void AddObject(const WmfObject& object) {
    // The lowest free slot, as the device context would choose it. With the
    // table full the object is dropped; selecting it later selects nothing.
    for (size_t i = 0; i < header_.ObjectCount; ++i) {
      if (objects_[i].Kind == kFree) {
        objects_[i] = object;
        return;
      }
    }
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

  WmfStatus Polygon(const uint8_t* p, size_t n, bool closed);
  WmfStatus ArcShape(uint16_t function, const uint8_t* p);
  WmfStatus RoundRect(const uint8_t* p);
  WmfStatus PolyPolygon(const uint8_t* p, size_t n);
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
};

// ARC, PIE and CHORD: the part of the box's ellipse from the start radial
// to the end radial, counter-clockwise on the picture whatever the mapping
// (metafiles draw in the compatible graphics mode, where a mapping that
// mirrors an axis moves the points but does not turn the arc over); radials
// that meet give the whole ellipse. PIE closes through the centre, CHORD
// with a straight line, ARC is only stroked.
WmfStatus Player::ArcShape(uint16_t function, const uint8_t* p) {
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
  if (function == META_PIE) canvas_->MoveTo(cx, cy);
  canvas_->Arc(cx, cy, rx, ry, from, to, false);
  WmfPen pen;
  if (function == META_ARC) {
    canvas_->FillAndStroke(nullptr, Pen(&pen), dc_.Winding);
    return WmfStatus::Ok;
  }
  canvas_->ClosePath();
  canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
  return WmfStatus::Ok;
}

// ROUNDRECT: the box with corners cut by quarters of an ellipse of the given
// logical width and height, at most the box's own.
WmfStatus Player::RoundRect(const uint8_t* p) {
  const double cornerH = Abs(I16(p) * Sy()), cornerW = Abs(I16(p + 2) * Sx());
  const double y0 = Y(I16(p + 4)), x0 = X(I16(p + 6)), y1 = Y(I16(p + 8)), x1 = X(I16(p + 10));
  if (!Spend(x0, y0, x1, y1, PenGrow())) return WmfStatus::TooMuchWork;
  const double l = x0 < x1 ? x0 : x1, r = x0 < x1 ? x1 : x0, t = y0 < y1 ? y0 : y1, b = y0 < y1 ? y1 : y0;
  const double rw = cornerW / 2 < (r - l) / 2 ? cornerW / 2 : (r - l) / 2;
  const double rh = cornerH / 2 < (b - t) / 2 ? cornerH / 2 : (b - t) / 2;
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

WmfStatus Player::Polygon(const uint8_t* p, size_t n, bool closed) {
  if (n < 2) return WmfStatus::Damaged;
  const int16_t count = I16(p);
  if (count < 0 || static_cast<size_t>(count) * 4 > n - 2) return WmfStatus::Damaged;
  if (count < 2) return WmfStatus::Ok;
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

WmfStatus Player::PolyPolygon(const uint8_t* p, size_t n) {
  if (n < 2) return WmfStatus::Damaged;
  const uint16_t polygons = U16(p);
  if (static_cast<size_t>(polygons) * 2 > n - 2) return WmfStatus::Damaged;
  uint64_t total = 0;
  for (size_t i = 0; i < polygons; ++i) total += U16(p + 2 + i * 2);
  const size_t pointsAt = 2 + static_cast<size_t>(polygons) * 2;
  if (total * 4 > n - pointsAt) return WmfStatus::Damaged;
  if (total == 0) return WmfStatus::Ok;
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

WmfStatus Player::Record(uint16_t function, const uint8_t* p, size_t n) {
  // Each case checks n against the parameters it reads before reading them.
  auto need = [n](size_t bytes) { return n >= bytes; };
  switch (function) {
    case META_SETWINDOWORG:
      if (!need(4)) return WmfStatus::Damaged;
      dc_.OrgY = I16(p);
      dc_.OrgX = I16(p + 2);
      return WmfStatus::Ok;
    case META_SETWINDOWEXT:
      if (!need(4)) return WmfStatus::Damaged;
      dc_.ExtY = I16(p);
      dc_.ExtX = I16(p + 2);
      return WmfStatus::Ok;
    case META_OFFSETWINDOWORG:
      if (!need(4)) return WmfStatus::Damaged;
      dc_.OrgY += I16(p);
      dc_.OrgX += I16(p + 2);
      return WmfStatus::Ok;
    case META_SETBKMODE:
      if (!need(2)) return WmfStatus::Damaged;
      dc_.Transparent = U16(p) == 1;
      return WmfStatus::Ok;
    case META_SETBKCOLOR:
      if (!need(4)) return WmfStatus::Damaged;
      dc_.BackColor = ColorRef(p);
      return WmfStatus::Ok;
    case META_SETTEXTCOLOR:
      if (!need(4)) return WmfStatus::Damaged;
      dc_.TextColor = ColorRef(p);
      return WmfStatus::Ok;
    case META_SETPOLYFILLMODE:
      if (!need(2)) return WmfStatus::Damaged;
      dc_.Winding = U16(p) == 2;
      return WmfStatus::Ok;
    case META_SETTEXTALIGN:
      if (!need(2)) return WmfStatus::Damaged;
      dc_.TextAlign = U16(p);
      return WmfStatus::Ok;
    case META_SAVEDC:
      if (savedCount_ < kMaxSavedStates) saved_[savedCount_++] = dc_;
      return WmfStatus::Ok;
    case META_RESTOREDC: {
      if (!need(2)) return WmfStatus::Damaged;
      const int16_t which = I16(p);
      // Negative: that many states back; positive: the state of that depth.
      int target = which < 0 ? savedCount_ + which : which - 1;
      if (target >= 0 && target < savedCount_) {
        dc_ = saved_[target];
        savedCount_ = target;
      }
      return WmfStatus::Ok;
    }
    case META_CREATEPENINDIRECT: {
      if (!need(10)) return WmfStatus::Damaged;
      WmfObject o;
      o.Kind = kPen;
      o.Pen.Style = U16(p);
      o.NullPen = (o.Pen.Style & 0x0F) == 5;
      o.Pen.Width = I16(p + 2) < 0 ? -I16(p + 2) : I16(p + 2);
      o.Pen.Color = ColorRef(p + 6);
      AddObject(o);
      return WmfStatus::Ok;
    }
    case META_CREATEBRUSHINDIRECT: {
      if (!need(8)) return WmfStatus::Damaged;
      WmfObject o;
      o.Kind = kBrush;
      const uint16_t style = U16(p);
      o.NullBrush = style == 1;
      // Hatches are painted in their colour; pattern brushes, whose bitmap
      // this record does not carry, in a middle grey.
      o.Brush.Color = (style == 0 || style == 2) ? ColorRef(p + 2) : 0x808080;
      AddObject(o);
      return WmfStatus::Ok;
    }
    case META_CREATEFONTINDIRECT: {
      if (!need(18)) return WmfStatus::Damaged;
      WmfObject o;
      o.Kind = kFont;
      o.FontHeight = I16(p);
      o.FontEscapement = I16(p + 4);
      o.FontWeight = I16(p + 8);
      o.FontItalic = p[10] != 0;
      o.FontUnderline = p[11] != 0;
      size_t k = 0;
      for (size_t i = 18; i < n && i < 18 + 32; ++i) {
        const uint8_t c = p[i];
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F) o.FontFace[k++] = static_cast<char>(c);
      }
      o.FontFace[k] = 0;
      AddObject(o);
      return WmfStatus::Ok;
    }
    case META_DIBCREATEPATTERNBRUSH:
    case META_CREATEPATTERNBRUSH: {
      WmfObject o;
      o.Kind = kBrush;
      o.Brush.Color = 0x808080;
      AddObject(o);
      return WmfStatus::Ok;
    }
    case META_CREATEPALETTE:
    case META_CREATEREGION: {
      // Not drawn, but they take a slot: later indices depend on it.
      WmfObject o;
      o.Kind = kOther;
      AddObject(o);
      return WmfStatus::Ok;
    }
    case META_SELECTOBJECT: {
      if (!need(2)) return WmfStatus::Damaged;
      const uint16_t index = U16(p);
      if (index >= header_.ObjectCount) return WmfStatus::Ok;
      const WmfObject& o = objects_[index];
      if (o.Kind == kPen) dc_.Pen = o;
      else if (o.Kind == kBrush) dc_.Brush = o;
      else if (o.Kind == kFont) dc_.Font = o;
      return WmfStatus::Ok;
    }
    case META_DELETEOBJECT: {
      if (!need(2)) return WmfStatus::Damaged;
      const uint16_t index = U16(p);
      if (index < header_.ObjectCount) objects_[index].Kind = kFree;  // a selected copy stays in use
      return WmfStatus::Ok;
    }
    case META_MOVETO:
      if (!need(4)) return WmfStatus::Damaged;
      dc_.CurY = I16(p);
      dc_.CurX = I16(p + 2);
      return WmfStatus::Ok;
    case META_LINETO: {
      if (!need(4)) return WmfStatus::Damaged;
      const double y = I16(p), x = I16(p + 2);
      WmfPen pen;
      const WmfPen* stroke = Pen(&pen);
      if (stroke != nullptr) {
        if (!Spend(X(dc_.CurX), Y(dc_.CurY), X(x), Y(y), stroke->Width)) return WmfStatus::TooMuchWork;
        canvas_->MoveTo(X(dc_.CurX), Y(dc_.CurY));
        canvas_->LineTo(X(x), Y(y));
        canvas_->FillAndStroke(nullptr, stroke, false);
      }
      dc_.CurX = x;
      dc_.CurY = y;
      return WmfStatus::Ok;
    }
    case META_ARC:
    case META_PIE:
    case META_CHORD:
      if (!need(16)) return WmfStatus::Damaged;
      return ArcShape(function, p);
    case META_ROUNDRECT:
      if (!need(12)) return WmfStatus::Damaged;
      return RoundRect(p);
    case META_RECTANGLE:
    case META_ELLIPSE: {
      if (!need(8)) return WmfStatus::Damaged;
      const double bottom = Y(I16(p)), right = X(I16(p + 2)), top = Y(I16(p + 4)), left = X(I16(p + 6));
      if (!Spend(left, top, right, bottom, PenGrow())) return WmfStatus::TooMuchWork;
      if (function == META_RECTANGLE) {
        canvas_->MoveTo(left, top);
        canvas_->LineTo(right, top);
        canvas_->LineTo(right, bottom);
        canvas_->LineTo(left, bottom);
        canvas_->ClosePath();
      } else {
        const double rx = Abs(right - left) / 2, ry = Abs(bottom - top) / 2;
        if (rx == 0 || ry == 0) return WmfStatus::Ok;
        canvas_->Ellipse((left + right) / 2, (top + bottom) / 2, rx, ry);
      }
      WmfPen pen;
      canvas_->FillAndStroke(Brush(), Pen(&pen), dc_.Winding);
      return WmfStatus::Ok;
    }
    case META_PATBLT: {
      // A rectangle filled without outline: with the brush, black or white;
      // the raster operations that combine with the picture are not drawn.
      if (!need(12)) return WmfStatus::Damaged;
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
      canvas_->MoveTo(x0, y0);
      canvas_->LineTo(x1, y0);
      canvas_->LineTo(x1, y1);
      canvas_->LineTo(x0, y1);
      canvas_->ClosePath();
      canvas_->FillAndStroke(&fill, nullptr, false);
      return WmfStatus::Ok;
    }
    case META_POLYGON:
      return Polygon(p, n, true);
    case META_POLYLINE:
      return Polygon(p, n, false);
    case META_POLYPOLYGON:
      return PolyPolygon(p, n);
    case META_TEXTOUT: {
      if (!need(2)) return WmfStatus::Damaged;
      const int16_t count = I16(p);
      if (count < 0) return WmfStatus::Damaged;
      const size_t padded = (static_cast<size_t>(count) + 1) & ~size_t{1};
      if (padded + 6 > n) return WmfStatus::Damaged;
      const double y = I16(p + 2 + padded), x = I16(p + 4 + padded);
      return Text(x, y, p + 2, static_cast<size_t>(count));
    }
    case META_EXTTEXTOUT: {
      if (!need(8)) return WmfStatus::Damaged;
      const double y = I16(p), x = I16(p + 2);
      const int16_t count = I16(p + 4);
      const uint16_t options = U16(p + 6);
      if (count < 0) return WmfStatus::Damaged;
      size_t at = 8;
      const bool hasRect = (options & 0x0006) != 0;  // ETO_OPAQUE or ETO_CLIPPED
      if (hasRect) {
        if (!need(16)) return WmfStatus::Damaged;
        if ((options & 0x0002) != 0) {  // opaque: the rectangle is painted in the background colour
          const double left = X(I16(p + 8)), top = Y(I16(p + 10)), right = X(I16(p + 12)), bottom = Y(I16(p + 14));
          if (!Spend(left, top, right, bottom, 0)) return WmfStatus::TooMuchWork;
          WmfBrush back;
          back.Color = dc_.BackColor;
          canvas_->MoveTo(left, top);
          canvas_->LineTo(right, top);
          canvas_->LineTo(right, bottom);
          canvas_->LineTo(left, bottom);
          canvas_->ClosePath();
          canvas_->FillAndStroke(&back, nullptr, false);
        }
        at = 16;
      }
      if (static_cast<size_t>(count) > n - at) return WmfStatus::Damaged;
      return Text(x, y, p + at, static_cast<size_t>(count));
    }
    case META_STRETCHDIB: {
      if (!need(22)) return WmfStatus::Damaged;
      const uint16_t usage = U16(p + 4);
      const int32_t srcH = I16(p + 6), srcW = I16(p + 8), srcY = I16(p + 10), srcX = I16(p + 12);
      const int32_t dstH = I16(p + 14), dstW = I16(p + 16), dstY = I16(p + 18), dstX = I16(p + 20);
      return Bitmap(p + 22, n - 22, srcX, srcY, srcW, srcH, dstX, dstY, dstW, dstH, usage == 1);
    }
    case META_DIBSTRETCHBLT: {
      // Without a bitmap (record of 14 words) it is a pattern fill; not drawn.
      if (n + kRecordHeader <= 14 * 2) return WmfStatus::Ok;
      if (!need(20)) return WmfStatus::Damaged;
      const int32_t srcH = I16(p + 4), srcW = I16(p + 6), srcY = I16(p + 8), srcX = I16(p + 10);
      const int32_t dstH = I16(p + 12), dstW = I16(p + 14), dstY = I16(p + 16), dstX = I16(p + 18);
      return Bitmap(p + 20, n - 20, srcX, srcY, srcW, srcH, dstX, dstY, dstW, dstH, false);
    }
    case META_DIBBITBLT: {
      if (n + kRecordHeader <= 12 * 2) return WmfStatus::Ok;
      if (!need(16)) return WmfStatus::Damaged;
      const int32_t srcY = I16(p + 4), srcX = I16(p + 6), h = I16(p + 8), w = I16(p + 10);
      const int32_t dstY = I16(p + 12), dstX = I16(p + 14);
      return Bitmap(p + 16, n - 16, srcX, srcY, w, h, dstX, dstY, w, h, false);
    }
    default:
      return WmfStatus::Ok;  // unknown records are skipped whole
  }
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
    uint16_t function = 0;
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool end = false;
    const WmfStatus next = walker.Next(&function, &p, &n, &end);
    if (next != WmfStatus::Ok) return next;
    if (end || function == META_EOF) return WmfStatus::NoExtent;
    if (function == META_SETWINDOWORG && n >= 4) {
      orgY = I16(p);
      orgX = I16(p + 2);
    } else if (function == META_SETWINDOWEXT && n >= 4) {
      const int16_t ey = I16(p), ex = I16(p + 2);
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
                  WmfObject* objects, WmfCanvas* canvas, const WmfLimits& limits) noexcept {
  if (data == nullptr || canvas == nullptr || header.RecordsStart > size) return WmfStatus::Damaged;
  if (header.ObjectCount > 0 && objects == nullptr) return WmfStatus::Damaged;
  Player player(header, frame, objects, canvas, limits);
  RecordWalker walker{data, size, header.RecordsStart};
  for (;;) {
    uint16_t function = 0;
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool end = false;
    const WmfStatus next = walker.Next(&function, &p, &n, &end);
    if (next != WmfStatus::Ok) return next;
    if (end || function == META_EOF) return WmfStatus::Ok;
    const WmfStatus played = player.Record(function, p, n);
    if (played != WmfStatus::Ok) return played;
  }
}

}  // namespace kfwmfx
