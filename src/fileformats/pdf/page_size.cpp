// Page sizes from DSC comments and PDF page objects. Every scan is bounded by
// the buffer the caller read; nothing here allocates.
#include "page_size.h"

#include <cmath>
#include <cstring>

namespace kvpdf {
namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool IsDelimiter(uint8_t c) {
  return IsSpace(c) || c == '[' || c == ']' || c == '/' || c == '<' || c == '>' || c == '(' || c == ')' ||
         c == '{' || c == '}' || c == '%';
}

bool StartsWith(const uint8_t* p, const uint8_t* end, const char* text) {
  size_t n = std::strlen(text);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

const uint8_t* Find(const uint8_t* p, const uint8_t* end, const char* text) {
  size_t n = std::strlen(text);
  while (static_cast<size_t>(end - p) >= n) {
    const void* hit = std::memchr(p, text[0], static_cast<size_t>(end - p) - n + 1);
    if (hit == nullptr) return nullptr;
    const uint8_t* q = static_cast<const uint8_t*>(hit);
    if (std::memcmp(q, text, n) == 0) return q;
    p = q + 1;
  }
  return nullptr;
}

const uint8_t* FindBackward(const uint8_t* begin, const uint8_t* p, const char* text) {
  size_t n = std::strlen(text);
  if (static_cast<size_t>(p - begin) < n) return nullptr;
  for (const uint8_t* q = p - n;; --q) {
    if (std::memcmp(q, text, n) == 0) return q;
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
  const uint8_t* q = SkipSpaces(p, end);
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  double mantissa = 0;
  int digits = 0, scale = 0;
  while (q < end && *q >= '0' && *q <= '9') {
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
  if (digits == 0) return false;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const uint8_t* e = q + 1;
    bool eneg = false;
    if (e < end && (*e == '+' || *e == '-')) eneg = *e++ == '-';
    int exp = 0, expDigits = 0;
    while (e < end && *e >= '0' && *e <= '9') {
      if (exp < 10000) exp = exp * 10 + (*e - '0');
      ++expDigits;
      ++e;
    }
    if (expDigits == 0) return false;
    scale += eneg ? -exp : exp;
    q = e;
  }
  if (q < end && !IsDelimiter(*q)) return false;
  double v = mantissa * std::pow(10.0, scale);
  if (!std::isfinite(v)) return false;
  *value = negative ? -v : v;
  p = q;
  return true;
}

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

const uint8_t* NextLine(const uint8_t* p, const uint8_t* end) {
  p = LineEnd(p, end);
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  return p;
}

bool IsAtEnd(const uint8_t* p, const uint8_t* end) { return StartsWith(SkipSpaces(p, end), end, "(atend)"); }

// The dictionary text of the object around position p: from its "obj" to its
// "endobj" or "stream", whichever comes first.
// Both searches stop 64 KiB away, so that a file of many keys and no objects
// costs linear time.
constexpr ptrdiff_t kObjectReach = 64 * 1024;

void ObjectAround(const uint8_t* begin, const uint8_t* end, const uint8_t* p, const uint8_t** from,
                  const uint8_t** to) {
  const uint8_t* low = p - begin > kObjectReach ? p - kObjectReach : begin;
  const uint8_t* start = FindBackward(low, p, "obj");
  *from = start != nullptr ? start : low;
  if (end - p > kObjectReach) end = p + kObjectReach;
  const uint8_t* stop = Find(p, end, "endobj");
  const uint8_t* stream = Find(p, stop != nullptr ? stop : end, "stream");
  *to = stream != nullptr ? stream : (stop != nullptr ? stop : end);
}

bool FindBoxIn(const uint8_t* from, const uint8_t* to, PageBox* box) {
  const uint8_t* key = Find(from, to, "/MediaBox");
  if (key == nullptr) return false;
  const uint8_t* p = SkipSpaces(key + 9, to);
  if (p >= to || *p != '[') return false;
  PageBox b;
  if (!ParseFour(p + 1, to, &b)) return false;
  // A box may name its corners in any order.
  *box = PageBox{std::fmin(b.llx, b.urx), std::fmin(b.lly, b.ury), std::fmax(b.llx, b.urx), std::fmax(b.lly, b.ury),
                 true};
  return true;
}

}  // namespace

Sniff SniffDocument(const uint8_t* head, size_t count) {
  Sniff s;
  if (head == nullptr) return s;
  size_t skip = (count > 0 && head[0] == 0x04) ? 1 : 0;
  if (count >= skip + 2 && head[skip] == '%' && head[skip + 1] == '!') {
    s.kind = DocumentKind::kPostScript;
    s.skip = static_cast<int64_t>(skip);
    return s;
  }
  const uint8_t* end = head + (count < 1024 ? count : 1024);
  if (Find(head, end, "%PDF-") != nullptr) s.kind = DocumentKind::kPdf;
  return s;
}

DscHeader ParseDscHeader(const uint8_t* data, size_t count) {
  DscHeader h;
  if (data == nullptr) return h;
  const uint8_t* end = data + count;
  const uint8_t* firstLineEnd = LineEnd(data, end);
  const uint8_t* peekEnd = data + (count < 23 ? count : 23);
  if (peekEnd > firstLineEnd) peekEnd = firstLineEnd;
  h.isEps = StartsWith(data, end, "%!PS-Adobe-") && Find(data, peekEnd, "EPSF") != nullptr;
  if (!h.isEps) return h;
  int state = 0;  // 1: %%BoundingBox taken, 3: %%HiResBoundingBox taken
  bool announced = false;
  for (const uint8_t* line = data; line < end; line = NextLine(line, end)) {
    const uint8_t* stop = LineEnd(line, end);
    if (StartsWith(line, stop, "%%BoundingBox:")) {
      if (state < 1) {
        if (IsAtEnd(line + 14, stop)) announced = true;
        else if (ParseFour(line + 14, stop, &h.box)) state = 1;
      }
    } else if (StartsWith(line, stop, "%%HiResBoundingBox:")) {
      if (state < 3) {
        if (IsAtEnd(line + 19, stop)) announced = true;
        else if (ParseFour(line + 19, stop, &h.box)) state = 3;
      }
    } else if (StartsWith(line, stop, "%%EndComments") || StartsWith(line, stop, "%%BeginProlog") ||
               StartsWith(line, stop, "%%BeginSetup")) {
      break;
    }
  }
  h.atEnd = announced && state == 0;
  return h;
}

PageBox ParseDscTrailer(const uint8_t* data, size_t count) {
  PageBox bbox, hires;
  if (data == nullptr) return bbox;
  const uint8_t* end = data + count;
  const uint8_t* start = data;
  for (const uint8_t* p = data; (p = Find(p, end, "%%Trailer")) != nullptr; ++p) start = p;
  for (const uint8_t* line = start; line < end; line = NextLine(line, end)) {
    const uint8_t* stop = LineEnd(line, end);
    PageBox b;
    if (StartsWith(line, stop, "%%BoundingBox:") && ParseFour(line + 14, stop, &b)) bbox = b;
    if (StartsWith(line, stop, "%%HiResBoundingBox:") && ParseFour(line + 19, stop, &b)) hires = b;
  }
  return hires.valid ? hires : bbox;
}

bool FindPdfPageBox(const uint8_t* data, size_t count, PageBox* box, int* rotate) {
  if (data == nullptr || box == nullptr || rotate == nullptr) return false;
  const uint8_t* end = data + count;
  PageBox inherited;
  int pagesNodesLeft = 16;  // each costs up to two bounded object scans
  for (const uint8_t* p = data; (p = Find(p, end, "/Type")) != nullptr; p += 5) {
    const uint8_t* q = SkipSpaces(p + 5, end);
    if (!StartsWith(q, end, "/Page")) continue;
    bool isPages = q + 5 < end && q[5] == 's' && (q + 6 == end || IsDelimiter(q[6]));
    bool isPage = q + 5 == end || IsDelimiter(q[5]);
    if (!isPage && !isPages) continue;
    const uint8_t *from, *to;
    if (isPages) {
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
      rot = static_cast<int>(value) % 360;
      if (rot < 0) rot += 360;
    }
    *box = own;
    *rotate = rot;
    return true;
  }
  return false;
}

bool PixelSize(double widthPoints, double heightPoints, int32_t dpi, int32_t* width, int32_t* height) {
  if (dpi <= 0 || !(widthPoints > 0) || !(heightPoints > 0)) return false;
  // The renderer keeps page sizes as single-precision reals.
  double w = std::floor(static_cast<double>(static_cast<float>(widthPoints)) * dpi / 72.0 + 0.5);
  double h = std::floor(static_cast<double>(static_cast<float>(heightPoints)) * dpi / 72.0 + 0.5);
  if (w < 1 || h < 1 || w > 2147483647.0 || h > 2147483647.0) return false;
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}

}  // namespace kvpdf
