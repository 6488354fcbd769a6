// The Windows Metafile player's pure core: bytes in, drawing calls out. It
// allocates nothing, touches no file and knows nothing of cairo or the
// kernel, so the filter, the tests and the fuzzer all drive the same code.
//
// Bounds: every record's size is held against the bytes that remain before
// any of its parameters is read, every count inside a record against the
// record's own size, so no read leaves the buffer whatever the input says.
#ifndef KFWMFX_WMF_PLAYER_H
#define KFWMFX_WMF_PLAYER_H

#include <cstddef>
#include <cstdint>

#include "internal/kvlimits_.h"

namespace kfwmfx {

enum class WmfStatus {
  Ok,
  NotWmf,    // neither a placeable key nor a valid standard header
  Damaged,   // a record size of 0, past the end, or a count past its record
  NoExtent,  // a standard header, but no window extent to size the picture by
  TooLarge,  // the picture would exceed the pixel limit
  TooMuchWork  // the records would paint far more than the picture holds
};

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kStandardHeaderSize = 18;

struct WmfHeader {
  bool Placeable = false;
  int16_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // placeable bounding box, logical units
  uint16_t Inch = 0;                                 // logical units per inch
  size_t RecordsStart = 0;                           // offset of the first record
  uint16_t ObjectCount = 0;                          // slots in the object table
};

// Reads the placeable header (when present) and the standard header.
WmfStatus ReadWmfHeader(const uint8_t* data, size_t size, WmfHeader* header) noexcept;

// The output raster and the logical rectangle that fills it before any window
// record changes the mapping.
struct WmfFrame {
  int64_t Width = 0, Height = 0;  // pixels
  double OrgX = 0, OrgY = 0, ExtX = 1, ExtY = 1;
};

// Sizes the picture: a placeable header's box scaled from its inch value to
// dpi; otherwise the first window extent in the records, one pixel per
// logical unit. Walks the records only as far as it must.
WmfStatus MeasureWmf(const uint8_t* data, size_t size, int32_t dpi, WmfFrame* frame) noexcept;

struct WmfPen {
  uint32_t Color = 0;  // 0x00RRGGBB
  double Width = 1;    // device pixels, at least 1
  uint16_t Style = 0;  // PS_ style word: dash kind, end cap, join
};

struct WmfBrush {
  uint32_t Color = 0xFFFFFF;
};

struct WmfTextStyle {
  double Size = 12;      // device pixels, cell height
  int32_t Weight = 400;
  bool Italic = false;
  bool Underline = false;
  uint16_t Align = 0;    // TA_ flags
  double Angle = 0;      // escapement, degrees counter-clockwise
  uint32_t Color = 0;
  bool Opaque = false;   // paint BackColor behind the text
  uint32_t BackColor = 0xFFFFFF;
  const char* Face = "";  // printable ASCII, may be empty
};

// What the player draws on. Coordinates are device pixels (doubles, finite).
class WmfCanvas {
 public:
  virtual ~WmfCanvas() = default;
  // Path building; Ellipse adds a closed sub-path.
  virtual void MoveTo(double x, double y) = 0;
  virtual void LineTo(double x, double y) = 0;
  virtual void ClosePath() = 0;
  virtual void Ellipse(double cx, double cy, double rx, double ry) = 0;
  // Adds an elliptic arc around (cx, cy) (radii above 0) from angle `from`
  // to angle `to`, in radians, the point at angle a being
  // (cx + rx cos a, cy + ry sin a): clockwise on the picture (angles
  // growing) or counter-clockwise (falling). A path under way is joined to
  // the arc's start by a line.
  virtual void Arc(double cx, double cy, double rx, double ry, double from, double to, bool clockwise) = 0;
  // Paints the path (brush and pen may be null: no fill, no outline) and
  // forgets it.
  virtual void FillAndStroke(const WmfBrush* brush, const WmfPen* pen, bool winding) = 0;
  virtual void Text(double x, double y, const char* utf8, const WmfTextStyle& style) = 0;
  // An image of width x height pixels, rows top first, 0x00RRGGBB words, row
  // stride in words. Answers null when the canvas cannot hold it: the player
  // then skips the image.
  virtual uint32_t* BeginImage(int32_t width, int32_t height, size_t* stride) = 0;
  // Draws the image begun last so that its corners land on (x0, y0) and
  // (x1, y1); x1 < x0 or y1 < y0 mirror it.
  virtual void EndImage(double x0, double y0, double x1, double y1) = 0;
};

// One slot of the object table. The table lives in the caller's memory:
// WmfHeader.ObjectCount slots.
struct WmfObject {
  uint8_t Kind = 0;  // 0 free; the player's own kinds otherwise
  bool NullPen = false, NullBrush = false;
  WmfPen Pen;
  WmfBrush Brush;
  int16_t FontHeight = 0;
  int16_t FontEscapement = 0;
  int16_t FontWeight = 400;
  bool FontItalic = false, FontUnderline = false;
  char FontFace[33] = {};
};

struct WmfLimits {
  uint64_t MaxImagePixels = kv::kDefaultPixelLimit;  // a bitmap larger than this is skipped
  // Device pixels the records may cover in all, counted by the bounding box
  // of each shape, text and bitmap clipped to the picture. Tiny records can
  // each ask for a full-picture fill; without a budget a few megabytes of
  // them would keep the renderer busy for hours. WorkBudget() gives the
  // filter's choice.
  double MaxWork = 4294967296.0;
  // Work of turning paths into spans, in all (see PathWorkBudget()): a
  // polygon's cost grows with its points times the edges they cross, so a
  // zigzag of 32,000 points inside one pixel, 128 KB, costs seconds while
  // its box costs nothing.
  double MaxPathWork = 67108864.0;
  // One shape may cost no more than a whole metafile of its record's size
  // may (PathWorkBudget of the record's bytes): a costly shape in a large
  // file then stops at once instead of after seconds of drawing.
  bool BoundEachShape = true;
  // Points of one path (after curves are flattened), however many records'
  // bytes would allow: the rasteriser keeps every edge of a path at once.
  uint64_t MaxShapePoints = uint64_t{1} << 20;
};

// Room for every pixel of the picture to be painted 64 times over, and for
// 16 million pixels of work on the smallest pictures.
inline double WorkBudget(const WmfFrame& frame) {
  return 64.0 * static_cast<double>(frame.Width) * static_cast<double>(frame.Height) + 16777216.0;
}

// Path work a metafile of `bytes` bytes may cost: 2^26 units (a unit is
// about one edge stepped through one row, a few nanoseconds) for any file,
// and 256 for each byte, so the time to draw grows at most linearly with
// the file (about a second per megabyte at worst) whatever its shapes.
inline double PathWorkBudget(size_t bytes) { return 67108864.0 + 256.0 * static_cast<double>(bytes); }

// What a playback spent, in the units of WmfLimits.
struct WmfWork {
  double Area = 0;
  double Path = 0;
};

// Plays every record onto the canvas. Unknown records are skipped. Answers
// Damaged at the first record that breaks the bounds, TooMuchWork when a
// budget runs out; what was drawn before stays drawn. objects may be null
// when header.ObjectCount is 0; spent, when not null, receives the work
// counted up to the end or the stop.
WmfStatus PlayWmf(const uint8_t* data, size_t size, const WmfHeader& header, const WmfFrame& frame,
                  WmfObject* objects, WmfCanvas* canvas, const WmfLimits& limits,
                  WmfWork* spent = nullptr) noexcept;

}  // namespace kfwmfx

#endif
