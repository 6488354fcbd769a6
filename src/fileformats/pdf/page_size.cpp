// Page sizes from DSC comments and PDF page objects. Every scan is bounded by
// the buffer the caller read; nothing here allocates.
#include "page_size.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/kvpage_.h"

namespace kvpdf {
namespace {

// NUL counts as white space here, so a number or key followed by a zero byte still ends cleanly;
// SniffDocument excludes it again by hand.
bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool IsDelimiter(uint8_t c) {
  return IsSpace(c) || c == '[' || c == ']' || c == '/' || c == '<' || c == '>' || c == '(' || c == ')' ||
         c == '{' || c == '}' || c == '%';
}

// Needs p <= end: the difference is cast to size_t, so a p beyond end would look like a huge
// remainder.
bool StartsWith(const uint8_t* p, const uint8_t* end, const char* text) {
  size_t n = std::strlen(text);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

// Returns the first match that lies wholly before end, or null. The text must not be empty, since
// its first character drives the search.
const uint8_t* Find(const uint8_t* p, const uint8_t* end, const char* text) {
  size_t n = std::strlen(text);
  while (static_cast<size_t>(end - p) >= n) {
    // Only places where the whole text still fits are searched: with 10 bytes left and a text of
    // 6, the first 5. That keeps the memcmp below inside the buffer.
    const void* hit = std::memchr(p, text[0], static_cast<size_t>(end - p) - n + 1);
    if (hit == nullptr) return nullptr;
    const uint8_t* q = static_cast<const uint8_t*>(hit);
    if (std::memcmp(q, text, n) == 0) return q;
    p = q + 1;
  }
  return nullptr;
}

// Returns the match nearest to p that ends at or before p, walking down one byte at a time.
const uint8_t* FindBackward(const uint8_t* begin, const uint8_t* p, const char* text) {
  size_t n = std::strlen(text);
  if (static_cast<size_t>(p - begin) < n) return nullptr;
  for (const uint8_t* q = p - n;; --q) {
    if (std::memcmp(q, text, n) == 0) return q;
    // Tested before the decrement, so q never points below begin.
    if (q == begin) break;
  }
  return nullptr;
}

const uint8_t* SkipSpaces(const uint8_t* p, const uint8_t* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// A PostScript or PDF number: [+-] digits [. digits] [e [+-] digits], locale
// independent. Radix numbers are not taken.
bool ParseNumber(const uint8_t*& p, const uint8_t* end, double* value) {
  // The work is done on a copy: p and *value change only on success, so a caller may go on from
  // its old position after a failure.
  const uint8_t* q = SkipSpaces(p, end);
  // Digits gather in mantissa as if there were no point, and scale keeps the power of ten: "12.5"
  // gives 125 and -1, hence 12.5.
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  double mantissa = 0;
  int digits = 0, scale = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    // Past 18 digits a double gains nothing; a further integer digit only raises the power of ten,
    // while a further fraction digit is dropped below.
    if (digits < 18) mantissa = mantissa * 10 + (*q - '0');
    else ++scale;
    ++digits;
    ++q;
  }
  if (q < end && *q == '.') {
    ++q;
    while (q < end && *q >= '0' && *q <= '9') {
      if (digits < 18) {
        mantissa = mantissa * 10 + (*q - '0');
        --scale;
      }
      ++digits;
      ++q;
    }
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "-" and "." do
  // not.
  if (digits == 0) return false;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const uint8_t* e = q + 1;
    bool eneg = false;
    if (e < end && (*e == '+' || *e == '-')) eneg = *e++ == '-';
    int exp = 0, expDigits = 0;
    while (e < end && *e >= '0' && *e <= '9') {
      // Stops growing at five digits at most, so a long exponent can't overflow the int; a result
      // too large for a double is refused by the isfinite test.
      if (exp < 10000) exp = exp * 10 + (*e - '0');
      ++expDigits;
      ++e;
    }
    // "1e" is refused as a whole, not read as 1.
    if (expDigits == 0) return false;
    scale += eneg ? -exp : exp;
    q = e;
  }
  // The number must end at a delimiter or at the end of the range: "612]" is taken, "612pt" and
  // "16#FF" are not.
  if (q < end && !IsDelimiter(*q)) return false;
  double v = mantissa * std::pow(10.0, scale);
  if (!std::isfinite(v)) return false;
  *value = negative ? -v : v;
  p = q;
  return true;
}

// Fills the box only when all four numbers parse, so a failed call leaves an earlier box intact.
// The corners are stored in the order written.
bool ParseFour(const uint8_t* p, const uint8_t* end, PageBox* box) {
  double v[4];
  for (double& x : v) {
    if (!ParseNumber(p, end, &x)) return false;
  }
  box->llx = v[0];
  box->lly = v[1];
  box->urx = v[2];
  box->ury = v[3];
  box->valid = true;
  return true;
}

const uint8_t* LineEnd(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// CR, LF and CR LF each end one line. For p < end the result is always further on, which the line
// loops below rely on to finish.
const uint8_t* NextLine(const uint8_t* p, const uint8_t* end) {
  p = LineEnd(p, end);
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  return p;
}

bool IsAtEnd(const uint8_t* p, const uint8_t* end) { return StartsWith(SkipSpaces(p, end), end, "(atend)"); }

// The count of a %%Pages: comment; 0 when it is not one.
int32_t PageCount(const uint8_t* p, const uint8_t* end) {
  double n = 0;
  if (!ParseNumber(p, end, &n) || n < 1 || n > kMaxPages || n != std::floor(n)) return 0;
  return static_cast<int32_t>(n);
}

// The dictionary text of the object around position p: from its "obj" to its
// "endobj" or "stream", whichever comes first.
// Both searches stop 64 KiB away, so that a file of many keys and no objects
// costs linear time.
constexpr ptrdiff_t kObjectReach = 64 * 1024;

// Answers the bytes the two searches looked at.
ptrdiff_t ObjectAround(const uint8_t* begin, const uint8_t* end, const uint8_t* p, const uint8_t** from,
                       const uint8_t** to) {
  // From here low bounds the backward search; it is also the start of the text when no "obj" is
  // found within reach.
  const uint8_t* low = p - begin > kObjectReach ? p - kObjectReach : begin;
  const uint8_t* start = FindBackward(low, p, "obj");
  *from = start != nullptr ? start : low;
  if (end - p > kObjectReach) end = p + kObjectReach;
  const uint8_t* stop = Find(p, end, "endobj");
  // Searched only up to the "endobj" found, so a stream of a later object can't be taken for this
  // one's.
  const uint8_t* stream = Find(p, stop != nullptr ? stop : end, "stream");
  *to = stream != nullptr ? stream : (stop != nullptr ? stop : end);
  // Sums the backward search and both forward ones: "obj" 100 bytes back, "stream" 200 ahead and
  // "endobj" 300 ahead give 600. FindPdfPageCount charges this to its budget.
  return (p - *from) + ((stop != nullptr ? stop : end) - p) + (*to - p);
}

// Reads only a box written out in place; a reference such as "/MediaBox 5 0 R" has no '[' and
// answers false. On false *box is unchanged.
bool FindBoxIn(const uint8_t* from, const uint8_t* to, PageBox* box) {
  const uint8_t* key = Find(from, to, "/MediaBox");
  if (key == nullptr) return false;
  const uint8_t* p = SkipSpaces(key + 9, to);
  if (p >= to || *p != '[') return false;
  // Parsed into a local first, then sorted: [612 792 0 0] becomes 0 0 612 792.
  PageBox b;
  if (!ParseFour(p + 1, to, &b)) return false;
  // A box may name its corners in any order.
  *box = PageBox{std::fmin(b.llx, b.urx), std::fmin(b.lly, b.ury), std::fmax(b.llx, b.urx), std::fmax(b.lly, b.ury),
                 true};
  return true;
}

}  // namespace

// Steps over what may precede a program (byte order mark, Ctrl-D, white space, printer job lines)
// and then tests for PostScript before PDF. For PostScript, skip is the offset of the "%": a byte
// order mark and one newline give 4.
Sniff SniffDocument(const uint8_t* head, size_t count) {
  Sniff s;
  if (head == nullptr) return s;
  const uint8_t* const reach = head + (count < kProgramSearchBytes ? count : kProgramSearchBytes);
  const uint8_t* p = head;
  if (StartsWith(p, reach, "\xEF\xBB\xBF")) p += 3;
  // Each step takes a byte at least, so the walk ends within the reach.
  for (;;) {
    // A NUL is white space to IsSpace but ends the walk here.
    if (p < reach && (*p == 0x04 || IsSpace(*p)) && *p != 0) {
      ++p;
    } else if (StartsWith(p, reach, "\x1B%-12345X")) {
      p += 9;
      while (StartsWith(p, reach, "@PJL")) p = NextLine(p, reach);
    } else {
      break;
    }
  }
  if (StartsWith(p, reach, "%%!") || StartsWith(p, reach, "%!")) {
    s.kind = DocumentKind::kPostScript;
    s.skip = p - head;
    return s;
  }
  // The PDF mark is sought from the head again, at any offset within its own reach, whatever the
  // walk above skipped; skip is not set for it.
  const uint8_t* end = head + (count < kPdfSearchBytes ? count : kPdfSearchBytes);
  if (Find(head, end, "%PDF-") != nullptr) s.kind = DocumentKind::kPdf;
  return s;
}

int32_t DscPages(const DscHeader& dsc, const DscTrailer& trailer) {
  return dsc.pagesAtEnd ? trailer.pages : dsc.pages;
}

bool CropBox(const DscHeader& dsc, const DscTrailer& trailer, bool fullPage, PageBox* box) {
  if (fullPage) return false;
  const PageBox& b = dsc.atEnd ? trailer.box : dsc.box;
  if (!b.valid || !(b.Width() > 0) || !(b.Height() > 0)) return false;
  if (!dsc.isEps) {
    if (!dsc.atEnd && !dsc.boxInComments) return false;  // a box further down may be an included file's
    if (DscPages(dsc, trailer) > 1) {
      // A tolerance of half a point for boxes rounded outwards.
      if (dsc.atEnd || b.llx < -0.5 || b.lly < -0.5 || b.urx > kSheetWidthPoints + 0.5 ||
          b.ury > kSheetHeightPoints + 0.5) {
        return false;
      }
    }
  }
  *box = b;
  return true;
}

DscHeader ParseDscHeader(const uint8_t* data, size_t count) {
  DscHeader h;
  if (data == nullptr) return h;
  const uint8_t* end = data + count;
  // A header line written "%%!" is read as the "%!" line it stands for.
  const uint8_t* first = StartsWith(data, end, "%%!") ? data + 1 : data;
  // The renderer looks for "EPSF" within the first 23 bytes of that line.
  const uint8_t* peekEnd = std::min(LineEnd(first, end), end - first < 23 ? end : first + 23);
  h.isEps = StartsWith(first, end, "%!PS-Adobe-") && Find(first, peekEnd, "EPSF") != nullptr;
  int state = 0;  // 1: %%BoundingBox taken, 3: %%HiResBoundingBox taken
  bool announced = false;
  bool comments = true;  // no line of program met yet
  for (const uint8_t* line = data; line < end; line = NextLine(line, end)) {
    const uint8_t* stop = LineEnd(line, end);
    if (line < stop && *line != '%') comments = false;
    if (StartsWith(line, stop, "%%BoundingBox:")) {
      if (state < 1) {
        if (IsAtEnd(line + 14, stop)) announced = true;
        else if (ParseFour(line + 14, stop, &h.box)) state = 1, h.boxInComments = comments;
      }
    } else if (StartsWith(line, stop, "%%HiResBoundingBox:")) {
      if (state < 3) {
        if (IsAtEnd(line + 19, stop)) announced = true;
        else if (ParseFour(line + 19, stop, &h.box)) state = 3, h.boxInComments = comments;
      }
    } else if (StartsWith(line, stop, "%%Pages:") && h.pages == 0 && !h.pagesAtEnd) {
      if (IsAtEnd(line + 8, stop)) h.pagesAtEnd = true;
      else h.pages = PageCount(line + 8, stop);
    } else if (StartsWith(line, stop, "%%EndComments") || StartsWith(line, stop, "%%BeginProlog") ||
               StartsWith(line, stop, "%%BeginSetup")) {
      break;
    }
  }
  h.atEnd = announced && state == 0;
  return h;
}

DscTrailer ParseDscTrailer(const uint8_t* data, size_t count) {
  DscTrailer t;
  if (data == nullptr) return t;
  PageBox bbox, hires;
  const uint8_t* end = data + count;
  const uint8_t* start = data;
  for (const uint8_t* p = data; (p = Find(p, end, "%%Trailer")) != nullptr; ++p) start = p;
  for (const uint8_t* line = start; line < end; line = NextLine(line, end)) {
    const uint8_t* stop = LineEnd(line, end);
    PageBox b;
    if (StartsWith(line, stop, "%%BoundingBox:") && ParseFour(line + 14, stop, &b)) bbox = b;
    if (StartsWith(line, stop, "%%HiResBoundingBox:") && ParseFour(line + 19, stop, &b)) hires = b;
    if (StartsWith(line, stop, "%%Pages:")) {
      if (const int32_t n = PageCount(line + 8, stop); n > 0) t.pages = n;
    }
  }
  t.box = hires.valid ? hires : bbox;
  return t;
}

// Answers for the first page object in file order, with its own box or else one from a /Pages
// node. The outputs are written only on true.
bool FindPdfPageBox(const uint8_t* data, size_t count, PageBox* box, int* rotate) {
  if (data == nullptr || box == nullptr || rotate == nullptr) return false;
  const uint8_t* end = data + count;
  PageBox inherited;
  int pagesNodesLeft = 16;  // each costs up to two bounded object scans
  for (const uint8_t* p = data; (p = Find(p, end, "/Type")) != nullptr; p += 5) {
    const uint8_t* q = SkipSpaces(p + 5, end);
    if (!StartsWith(q, end, "/Page")) continue;
    // "/Page" is also the start of "/Pages" and of longer names such as "/PageLabel"; the byte
    // after the name tells them apart.
    bool isPages = q + 5 < end && q[5] == 's' && (q + 6 == end || IsDelimiter(q[6]));
    bool isPage = q + 5 == end || IsDelimiter(q[5]);
    if (!isPage && !isPages) continue;
    const uint8_t *from, *to;
    if (isPages) {
      // The first /Pages node with a readable box is kept. The budget of 16 is shared with the
      // forward search below and is spent only while no box is known.
      if (!inherited.valid && pagesNodesLeft-- > 0) {
        ObjectAround(data, end, p, &from, &to);
        FindBoxIn(from, to, &inherited);
      }
      continue;
    }
    ObjectAround(data, end, p, &from, &to);
    PageBox own;
    if (!FindBoxIn(from, to, &own)) {
      // The page inherits its box; a /Pages node may come later in the file.
      for (const uint8_t* r = q; !inherited.valid && (r = Find(r, end, "/Type")) != nullptr; r += 5) {
        const uint8_t* t = SkipSpaces(r + 5, end);
        // The budget is tested last, so only true /Pages nodes use it up.
        if (StartsWith(t, end, "/Pages") && (t + 6 == end || IsDelimiter(t[6])) && pagesNodesLeft-- > 0) {
          const uint8_t *f2, *t2;
          ObjectAround(data, end, r, &f2, &t2);
          FindBoxIn(f2, t2, &inherited);
        }
      }
      if (!inherited.valid) return false;
      own = inherited;
    }
    int rot = 0;
    const uint8_t* key = Find(from, to, "/Rotate");
    double value = 0;
    const uint8_t* v = key != nullptr ? key + 7 : nullptr;
    if (v != nullptr && ParseNumber(v, to, &value) && std::fabs(value) < 1e6) {
      // The bound on value keeps the cast in range. The remainder keeps its sign, so -90 is lifted
      // to 270; 450 becomes 90.
      rot = static_cast<int>(value) % 360;
      if (rot < 0) rot += 360;
    }
    *box = own;
    *rotate = rot;
    return true;
  }
  return false;
}

// Takes the largest /Count of the /Pages nodes, since a parent's count includes its children's:
// nodes of 4, 6 and 10 give 10. Returns 0 when none is usable.
int32_t FindPdfPageCount(const uint8_t* data, size_t count) {
  if (data == nullptr) return 0;
  const uint8_t* end = data + count;
  int32_t pages = 0;
  int nodesLeft = 4096;  // each costs a bounded object scan
  // The object scans together look at a few times the bytes at most: nodes
  // crowded within one object's reach would each scan it all again.
  ptrdiff_t scanLeft = 4 * static_cast<ptrdiff_t>(count) + 4 * kObjectReach;
  for (const uint8_t* p = data; nodesLeft > 0 && scanLeft > 0 && (p = Find(p, end, "/Type")) != nullptr; p += 5) {
    const uint8_t* q = SkipSpaces(p + 5, end);
    if (!StartsWith(q, end, "/Pages") || !(q + 6 == end || IsDelimiter(q[6]))) continue;
    --nodesLeft;
    const uint8_t *from, *to;
    // Charged with the bytes really scanned, so small objects cost little and the loop ends once
    // the budget is gone.
    scanLeft -= ObjectAround(data, end, p, &from, &to);
    const uint8_t* key = Find(from, to, "/Count");
    if (key == nullptr) continue;
    const uint8_t* v = key + 6;
    double n = 0;
    if (ParseNumber(v, to, &n) && n >= 1 && n <= kMaxPages && n == std::floor(n) && n > pages) {
      pages = static_cast<int32_t>(n);
    }
  }
  return pages;
}

bool PixelSize(double widthPoints, double heightPoints, double xDpi, double yDpi, int32_t* width, int32_t* height) {
  int32_t w = 0, h = 0;
  if (!kv::PagePixels(widthPoints, xDpi, &w) || !kv::PagePixels(heightPoints, yDpi, &h)) return false;
  *width = w;  // nothing written on a refusal
  *height = h;
  return true;
}

}  // namespace kvpdf
