// Filtered rasters: a token scan of the program's start finds the image
// statement and its data source, and a pull decoder turns the ASCII85 text
// after it into rows. Nothing is interpreted: a program that says anything
// the scan does not know about its samples goes to the renderer.
#include "filtered_raster.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "eps_internal.h"
#include "hex_raster_loader.h"
#include "internal/kvclasses_.h"
#include "raster_codecs.h"

namespace eps {

namespace {

// --- the token scan --------------------------------------------------------------

struct Token {
  // Offsets into the scanned text as a half-open range: begin is the token's first byte, end the
  // one after its last, so "image" at offset 100 is 100 to 105.
  uint32_t begin = 0;
  uint32_t end = 0;
};

inline bool IsWhite(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
// A delimiter ends a name or number without white space: "/Width 10/Height" gives "/Width", "10"
// and "/Height".
inline bool IsDelimiter(uint8_t c) noexcept {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// PostScript's tokens as far as the scan needs them: strings and comments
// are passed over whole, "<<" and ">>" are tokens of their own.
class Tokenizer {
 public:
  // The text is not copied, so it must outlive the tokenizer and whatever uses the offsets it
  // hands out.
  Tokenizer(const uint8_t* text, size_t length) noexcept : t_(text), n_(length) {}
  // Answers false at the end of the text and also when a string is cut off by it; token is left as
  // it was in both cases.
  bool Next(Token* token) noexcept {
    // Goes round again after a comment, since more white space or another comment may follow it.
    for (;;) {
      while (at_ < n_ && IsWhite(t_[at_])) ++at_;
      if (at_ >= n_) return false;
      if (t_[at_] != '%') break;
      while (at_ < n_ && t_[at_] != '\r' && t_[at_] != '\n') ++at_;
    }
    const size_t begin = at_;
    const uint8_t c = t_[at_++];
    // Parentheses nest inside a string, so the depth is counted: in "(a(b)c)" it goes 1, 2, 1, 0,
    // and the string is one token.
    if (c == '(') {
      int depth = 1;
      while (at_ < n_ && depth > 0) {
        const uint8_t d = t_[at_++];
        if (d == '\\') {
          // The escaped byte is skipped, so "\)" closes nothing. A backslash as the last byte
          // leaves at_ one beyond n_; depth is still above 0 then, so the string counts as cut
          // off.
          ++at_;
        } else if (d == '(') {
          ++depth;
        } else if (d == ')') {
          --depth;
        }
      }
      if (depth > 0) return false;
    } else if (c == '<' && at_ < n_ && t_[at_] == '<') {
      ++at_;
    } else if (c == '>' && at_ < n_ && t_[at_] == '>') {
      ++at_;
    } else if (c == '<') {
      const uint8_t close = at_ < n_ && t_[at_] == '~' ? '~' : '>';
      while (at_ < n_ && t_[at_] != close) ++at_;
      at_ += close == '~' ? 2 : 1;
      if (at_ > n_) return false;
    } else if (c == '[' || c == ']' || c == '{' || c == '}' || c == ')' || c == '>') {
    } else {
      // The second slash of "//name" has to be taken here, or the loop below would stop at it as a
      // delimiter and split the name in two.
      if (c == '/' && at_ < n_ && t_[at_] == '/') ++at_;
      while (at_ < n_ && !IsWhite(t_[at_]) && !IsDelimiter(t_[at_])) ++at_;
    }
    token->begin = static_cast<uint32_t>(begin);
    token->end = static_cast<uint32_t>(at_);
    return true;
  }

 private:
  const uint8_t* t_;
  size_t n_;
  size_t at_ = 0;
};

// The tokens of the statement the image operator ends lie within this many
// of it; the scan keeps that many behind it.
constexpr int32_t kRing = 256;

// Tokens are addressed by their index counted from the start of the text; token i sits in slot i %
// kRing until a token kRing places later overwrites it. On the way to the image the scan also
// gathers what the program said about orientation and colour space.
class Scan {
 public:
  Scan(const uint8_t* text, size_t length) noexcept : text_(text), tokens_(text, length) {}

  // Reads on to the first image or colorimage; false when there is none.
  bool ToImage() noexcept {
    Token t;
    while (tokens_.Next(&t)) {
      // Stored before the tests below, so the operator just read is count_ - 1 and its operands
      // lie directly before it. Nothing is run, so an operator inside a procedure's body counts
      // like one outside.
      ring_[count_ % kRing] = t;
      ++count_;
      // The picture's rows keep their order only under scales: a turn, a
      // mirror or a matrix of the program's own is the renderer's to draw.
      if (Is(count_ - 1, "rotate") || Is(count_ - 1, "concat") || Is(count_ - 1, "setmatrix")) rotated_ = true;
      if (Is(count_ - 1, "scale")) {
        // For "sx sy scale" sx is at count_ - 3 and sy at count_ - 2. An operand that is not a
        // plain number cannot be judged, and a negative sx mirrors the rows; both are treated like
        // a rotation, which makes FindFilteredImage refuse the file.
        if (!Literal(count_ - 3) || !Literal(count_ - 2) || Negative(count_ - 3)) {
          rotated_ = true;
        } else if (Negative(count_ - 2)) {
          // "1 -1 scale" turns the picture over, and a second one turns it back, hence a toggle
          // and not a set.
          flipped_ = !flipped_;
        }
      }
      if (Is(count_ - 1, "setcolorspace") && count_ >= 2) {
        // The token just before the operator decides: a device space named there gives its number
        // of components, while "[/Indexed ...] setcolorspace" has "]" in that place and gives -1.
        colourSpace_ = Is(count_ - 2, "/DeviceGray") ? 1 : Is(count_ - 2, "/DeviceRGB") ? 3
                       : Is(count_ - 2, "/DeviceCMYK")                                  ? 4
                                                                                        : -1;
      }
      // Whole tokens are compared, so "/image" and "imagemask" do not stop the scan.
      if (Is(count_ - 1, "image") || Is(count_ - 1, "colorimage")) return true;
    }
    return false;
  }
  // One token more, after the image operator.
  bool More() noexcept {
    // Adds the token to the ring without the tests ToImage makes, so the orientation and colour
    // space stay as they were at the image operator.
    Token t;
    if (!tokens_.Next(&t)) return false;
    ring_[count_ % kRing] = t;
    ++count_;
    return true;
  }

  int64_t count() const noexcept { return count_; }
  // After 300 tokens, indexes 44 to 299 are held. Negative indexes and ones not read yet answer
  // false, which lets the parsers below look around an operator without range checks of their own.
  bool Held(int64_t i) const noexcept { return i >= 0 && i < count_ && count_ - i <= kRing; }
  bool Is(int64_t i, const char* word) const noexcept {
    if (!Held(i)) return false;
    const Token& t = ring_[i % kRing];
    const size_t n = std::strlen(word);
    return t.end - t.begin == n && std::memcmp(text_ + t.begin, word, n) == 0;
  }
  bool IsName(int64_t i) const noexcept { return Held(i) && text_[ring_[i % kRing].begin] == '/'; }
  // An integer token, within ±2^31.
  bool Number(int64_t i, int64_t* value) const noexcept {
    if (!Held(i)) return false;
    const Token& t = ring_[i % kRing];
    uint32_t p = t.begin;
    bool negative = false;
    if (p < t.end && (text_[p] == '-' || text_[p] == '+')) negative = text_[p++] == '-';
    // A lone sign is refused, and so are more than ten digits: ten digits stay below 10^10, so v
    // cannot overflow before the test against INT32_MAX. A real such as "8.0" fails in the loop at
    // its point.
    if (p == t.end || t.end - p > 10) return false;
    int64_t v = 0;
    for (; p < t.end; ++p) {
      if (text_[p] < '0' || text_[p] > '9') return false;
      v = v * 10 + (text_[p] - '0');
    }
    if (v > INT32_MAX) return false;
    *value = negative ? -v : v;
    return true;
  }
  // Does not check that the token is still held; ask for one just read.
  uint32_t End(int64_t i) const noexcept { return ring_[i % kRing].end; }
  // A number as written: digits, a sign, a point.
  bool Literal(int64_t i) const noexcept {
    // Unlike Number, this takes reals such as ".5" or "-0.24", because a scale's sign matters here
    // and not its value. An exponent as in "1e3" is refused.
    if (!Held(i)) return false;
    const Token& t = ring_[i % kRing];
    bool digit = false;
    for (uint32_t p = t.begin; p < t.end; ++p) {
      const uint8_t c = text_[p];
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (!((c == '-' || c == '+') && p == t.begin) && c != '.') {
        return false;
      }
    }
    return digit;
  }
  // Looks at the first byte alone, so it says something about a number once Literal has accepted
  // the token.
  bool Negative(int64_t i) const noexcept { return Held(i) && text_[ring_[i % kRing].begin] == '-'; }
  // Whether the scales before the image turned it upside down.
  bool flipped() const noexcept { return flipped_; }
  bool rotated() const noexcept { return rotated_; }
  int32_t colourSpace() const noexcept { return colourSpace_; }

 private:
  const uint8_t* text_;
  Tokenizer tokens_;
  Token ring_[kRing];
  // Counts the tokens read so far, not those held; it keeps growing while the slots are reused.
  int64_t count_ = 0;
  bool rotated_ = false;
  bool flipped_ = false;
  int32_t colourSpace_ = 1;  // DeviceGray until a setcolorspace says otherwise; -1 any other space
};

// Index of the ">>" closing the "<<" at open, or -1.
int64_t CloseOfDict(const Scan& s, int64_t open, int64_t limit) noexcept {
  // The depth lets a dictionary inside the dictionary pass; limit itself is not looked at.
  int depth = 0;
  for (int64_t i = open; i < limit; ++i) {
    if (s.Is(i, "<<")) ++depth;
    if (s.Is(i, ">>") && --depth == 0) return i;
  }
  return -1;
}

// The data source from `at`: currentfile, ASCII85Decode, then at most one of
// RunLengthDecode and FlateDecode (with its parameters). Answers the index
// after it, or -1. Parameters a predictor needs are checked against the image later.
struct Source {
  SampleFilter filter = SampleFilter::kNone;
  // The values PostScript gives these parameters when the dictionary leaves them out.
  int64_t predictor = 1, colors = 1, bits = 8, columns = 1;
};
int64_t ParseSource(const Scan& s, int64_t at, int64_t limit, Source* source) noexcept {
  // For "currentfile /ASCII85Decode filter /FlateDecode filter image" with at on currentfile, the
  // answer is at + 5, the index of image. The callers rely on that index to see whether something
  // they do not know follows the source.
  if (!s.Is(at, "currentfile") || !s.Is(at + 1, "/ASCII85Decode") || !s.Is(at + 2, "filter")) return -1;
  at += 3;
  if (s.Is(at, "/RunLengthDecode") && s.Is(at + 1, "filter")) {
    source->filter = SampleFilter::kRunLength;
    return at + 2;
  }
  if (s.Is(at, "<<")) {
    const int64_t close = CloseOfDict(s, at, limit);
    if (close < 0) return -1;
    for (int64_t k = at + 1; k < close; k += 2) {
      int64_t v = 0;
      // Values must be integers, and a key the chain below does not name refuses the source. When
      // a key has no value, the token after it is the closing ">>", which is no number either.
      if (!s.Number(k + 1, &v)) return -1;
      if (s.Is(k, "/Predictor")) {
        source->predictor = v;
      } else if (s.Is(k, "/Colors")) {
        source->colors = v;
      } else if (s.Is(k, "/BitsPerComponent")) {
        source->bits = v;
      } else if (s.Is(k, "/Columns")) {
        source->columns = v;
      } else {
        return -1;
      }
    }
    if ((close - at - 1) % 2 != 0) return -1;
    at = close + 1;
    if (!s.Is(at, "/FlateDecode") || !s.Is(at + 1, "filter")) return -1;
    // Predictor 1 means none. With 10 to 15 each row starts with a byte naming its own PNG filter,
    // so the six values decode alike; TIFF's predictor 2 ends in the refusal below.
    if (source->predictor == 1) {
      source->filter = SampleFilter::kFlate;
    } else if (source->predictor >= 10 && source->predictor <= 15) {
      source->filter = SampleFilter::kFlatePng;
    } else {
      return -1;
    }
    return at + 2;
  }
  if (s.Is(at, "/FlateDecode") && s.Is(at + 1, "filter")) {
    source->filter = SampleFilter::kFlate;
    return at + 2;
  }
  // ASCII85 alone. A further filter of another kind is left unread at this index, and the callers
  // then turn the image down.
  return at;
}

// An array of integers [first, close); answers the count, or -1.
int32_t Integers(const Scan& s, int64_t first, int64_t close, int64_t* values, int32_t room) noexcept {
  int32_t n = 0;
  for (int64_t i = first; i < close; ++i) {
    // The room is tested before the write, so a seventh number for a matrix of six answers -1 and
    // not a write past the array. A real in the array also answers -1.
    if (n == room || !s.Number(i, &values[n])) return -1;
    ++n;
  }
  return n;
}

// For 640 by 480, [640 0 0 -480 0 480] puts the first row at the top of the unit square and [640 0
// 0 480 0 0] puts it at the bottom, as PostScript's y runs upward. Another matrix would crop,
// shift or turn the picture. bottomUp is written just when the answer is true.
bool MatrixFits(const int64_t* m, int64_t w, int64_t h, bool* bottomUp) noexcept {
  if (m[0] != w || m[1] != 0 || m[2] != 0 || m[4] != 0) return false;
  if (m[3] == -h && m[5] == h) {
    *bottomUp = false;
    return true;
  }
  if (m[3] == h && m[5] == 0) {
    *bottomUp = true;
    return true;
  }
  return false;
}

// For three components the default is [0 1 0 1 0 1]. An inverted one such as [1 0] is refused,
// since the decoder hands samples on unchanged.
bool DefaultDecode(const int64_t* d, int32_t n, int32_t components) noexcept {
  if (n != 2 * components) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (d[i] != (i & 1)) return false;
  }
  return true;
}

// The image's own parameters against what the filter says of the rows.
bool Consistent(FilteredImage& image, const Source& source) noexcept {
  if (image.width <= 0 || image.height <= 0) return false;
  // Eight bits go with one, three or four components, one bit with a single component.
  if (image.bitsPerComponent != 8 && !(image.bitsPerComponent == 1 && image.components == 1)) return false;
  image.filter = source.filter;
  if (source.filter == SampleFilter::kFlatePng) {
    // The predictor's rows must be the image's rows, or the filter bytes would not fall where
    // DecodeRows expects them. An RGB image 100 wide whose dictionary leaves out /Columns has 1
    // there and is refused.
    return source.colors == image.components && source.bits == image.bitsPerComponent &&
           source.columns == image.width;
  }
  return true;
}

// `<< ... >> image`, the dictionary closing just before the operator.
bool DictionaryForm(const Scan& s, int64_t op, FilteredImage* image) noexcept {
  if (!s.Is(op - 1, ">>")) return false;
  int64_t open = -1;
  int depth = 0;
  // Walks back from the closing ">>", counting depth because the data source may hold a dictionary
  // of its own. It gives up where the ring or the text begins.
  for (int64_t i = op - 1; s.Held(i); --i) {
    if (s.Is(i, ">>")) ++depth;
    if (s.Is(i, "<<") && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open < 0 || s.colourSpace() < 0) return false;
  image->components = s.colourSpace();
  int64_t w = 0, h = 0, bits = 0, type = 0;
  int64_t matrix[6] = {}, decode[8] = {};
  // -1 stands for a key not seen, which differs from an empty array with its count of 0.
  int32_t matrixCount = -1, decodeCount = -1;
  bool sourceSeen = false;
  Source source;
  // Entries differ in length, so each branch moves k to the next key itself; op - 1 is the closing
  // ">>".
  for (int64_t k = open + 1; k < op - 1;) {
    if (s.Is(k, "/DataSource")) {
      k = ParseSource(s, k + 1, op - 1, &source);
      if (k < 0) return false;
      sourceSeen = true;
      continue;
    }
    if (s.Is(k, "/Decode") || s.Is(k, "/ImageMatrix")) {
      const bool isMatrix = s.Is(k, "/ImageMatrix");
      if (!s.Is(k + 1, "[")) return false;
      int64_t close = k + 2;
      while (s.Held(close) && close < op - 1 && !s.Is(close, "]")) ++close;
      // Also refuses an array left open: the search then stopped at the dictionary's ">>" or
      // beyond the held tokens.
      if (!s.Is(close, "]")) return false;
      const int32_t n = Integers(s, k + 2, close, isMatrix ? matrix : decode, isMatrix ? 6 : 8);
      if (n < 0) return false;
      (isMatrix ? matrixCount : decodeCount) = n;
      k = close + 1;
      continue;
    }
    if (s.Is(k, "/MultipleDataSources") || s.Is(k, "/Interpolate")) {
      // Interpolate may have either value as it does not change the samples, but several data
      // sources would mean the components come separately, which the decoder cannot join.
      if (!s.Is(k + 1, "false") && !(s.Is(k, "/Interpolate") && s.Is(k + 1, "true"))) return false;
      k += 2;
      continue;
    }
    int64_t v = 0;
    // What is left must be a key with an integer value. A key given twice keeps its last value.
    if (!s.Number(k + 1, &v)) return false;
    if (s.Is(k, "/ImageType")) {
      type = v;
    } else if (s.Is(k, "/Width")) {
      w = v;
    } else if (s.Is(k, "/Height")) {
      h = v;
    } else if (s.Is(k, "/BitsPerComponent")) {
      bits = v;
    } else {
      return false;
    }
    k += 2;
  }
  // The matrix has to be there because it decides the row order; a missing /Decode passes as the
  // default one.
  if (type != 1 || !sourceSeen || matrixCount != 6) return false;
  if (decodeCount >= 0 && !DefaultDecode(decode, decodeCount, image->components)) return false;
  if (!MatrixFits(matrix, w, h, &image->bottomUp)) return false;
  // Number keeps values within 32 bits, so these casts lose nothing; Consistent turns down zero
  // and negative sizes afterwards.
  image->width = static_cast<int32_t>(w);
  image->height = static_cast<int32_t>(h);
  image->bitsPerComponent = static_cast<int32_t>(bits);
  return Consistent(*image, source);
}

// `w h bits [matrix] source image`, or `... source false n colorimage`, the
// source and operator alone inside a procedure that exec runs.
bool OperandForm(Scan& s, int64_t op, bool* inProcedure, FilteredImage* image) noexcept {
  int64_t end = op;  // the operator's operands end before this
  image->components = 1;
  if (s.Is(op, "colorimage")) {
    int64_t n = 0;
    // In "source false 3 colorimage" the count is at op - 1 and false at op - 2, which says that
    // the components come interleaved from one source. That makes op - 2 the end of the source.
    if (!s.Number(op - 1, &n) || (n != 3 && n != 4) || !s.Is(op - 2, "false")) return false;
    image->components = static_cast<int32_t>(n);
    end = op - 2;
  } else if (s.colourSpace() != 1) {
    return false;  // image with operands draws in the current space, DeviceGray alone here
  }
  int64_t start = -1;
  // Fifteen tokens back is as far as a source can reach: three for currentfile and ASCII85Decode,
  // ten for a dictionary with its four keys, two for FlateDecode.
  for (int64_t i = end - 1; s.Held(i) && i > end - 16; --i) {
    if (s.Is(i, "currentfile")) {
      start = i;
      break;
    }
  }
  if (start < 0) return false;
  Source source;
  // The source must end exactly where the operands do; a token in between is something the scan
  // does not know.
  if (ParseSource(s, start, end, &source) != end) return false;
  int64_t before = start - 1;
  *inProcedure = s.Is(before, "{");
  if (*inProcedure) --before;
  if (!s.Is(before, "]")) return false;
  int64_t matrix[6] = {};
  // With "]" at before, the six numbers are at before - 6 to before - 1 and "[" at before - 7;
  // bits, height and width lie at before - 8, - 9 and - 10.
  if (Integers(s, before - 6, before, matrix, 6) != 6 || !s.Is(before - 7, "[")) return false;
  int64_t w = 0, h = 0, bits = 0;
  if (!s.Number(before - 10, &w) || !s.Number(before - 9, &h) || !s.Number(before - 8, &bits)) return false;
  if (!MatrixFits(matrix, w, h, &image->bottomUp)) return false;
  image->width = static_cast<int32_t>(w);
  image->height = static_cast<int32_t>(h);
  image->bitsPerComponent = static_cast<int32_t>(bits);
  return Consistent(*image, source);
}

}  // namespace

// Use image after a true answer alone: a form that fails halfway may already have written some of
// its fields.
bool FindFilteredImage(const uint8_t* text, size_t length, FilteredImage* image) noexcept {
  if (text == nullptr || image == nullptr) return false;
  length = std::min(length, kFilteredPrologLimit);
  // Most files name no ASCII85 data at all: they are turned away at once.
  static constexpr char kMark[] = "/ASCII85Decode";
  bool marked = false;
  // Adding to i, not subtracting from length, keeps a text shorter than the mark from wrapping the
  // unsigned size.
  for (size_t i = 0; i + sizeof kMark - 1 <= length && !marked; ++i) {
    marked = text[i] == '/' && std::memcmp(text + i, kMark, sizeof kMark - 1) == 0;
  }
  if (!marked) return false;
  Scan s(text, length);
  if (!s.ToImage() || s.rotated()) return false;
  const int64_t op = s.count() - 1;
  *image = FilteredImage{};
  bool inProcedure = false;
  if (DictionaryForm(s, op, image)) {
    image->dataOffset = s.End(op);
    // On two bools != is an exclusive or: a top-down matrix under a flipping scale comes out
    // bottom up, and a bottom-up one comes out top down.
    image->bottomUp = image->bottomUp != s.flipped();
    return true;
  }
  *image = FilteredImage{};
  if (!OperandForm(s, op, &inProcedure, image)) return false;
  image->bottomUp = image->bottomUp != s.flipped();
  if (!inProcedure) {
    // The data starts right behind the operator's last byte, so white space after it goes to the
    // decoder too.
    image->dataOffset = s.End(op);
    return true;
  }
  // The procedure must be run at once, its data right after.
  if (!s.More() || !s.Is(op + 1, "}") || !s.More() || !s.Is(op + 2, "exec")) return false;
  // The interpreter has read as far as exec when the procedure runs, so currentfile goes on from
  // there and not from behind the image operator.
  image->dataOffset = s.End(op + 2);
  return true;
}

namespace {

// These names carry the filter from recognition to loading by way of FileInfo.Compression. Rename
// one and files described under the old name are no longer known to FilterOf or IsFilteredRaster.
constexpr KV_WCHAR kNameAscii85[] = u"ASCII85";
constexpr KV_WCHAR kNameRunLength[] = u"RunLength";
constexpr KV_WCHAR kNameFlate[] = u"Flate";
constexpr KV_WCHAR kNameFlatePng[] = u"Flate PNG";

SampleFilter FilterOf(const KvFileInfo& info) noexcept {
  auto same = [&](const KV_WCHAR* name, size_t bytes) noexcept {
    // The sizes include the terminator, so "Flate" does not match the beginning of "Flate PNG".
    return std::memcmp(info.Compression, name, bytes) == 0;
  };
  if (same(kNameFlatePng, sizeof kNameFlatePng)) return SampleFilter::kFlatePng;
  if (same(kNameFlate, sizeof kNameFlate)) return SampleFilter::kFlate;
  if (same(kNameRunLength, sizeof kNameRunLength)) return SampleFilter::kRunLength;
  // Plain ASCII85 and a name from elsewhere both end here, which is why IsFilteredRaster compares
  // the ASCII85 name by itself.
  return SampleFilter::kNone;
}

}  // namespace

bool IsFilteredRaster(const KvFileInfo& info) noexcept {
  return std::memcmp(info.Compression, kNameAscii85, sizeof kNameAscii85) == 0 ||
         FilterOf(info) != SampleFilter::kNone;
}

KV_RESULT RecognizeFilteredRaster(KvInfoRequest* request) noexcept {
  const KV_HANDLE handle = request->FileHandle;
  kv::BlockGuard head(KV_ALLOC(kFilteredPrologLimit));
  if (head.get() == nullptr) return ERROR_NO_MEMORY;
  if (KernelSeek(handle, 0, KV_SEEK_SET) != 0) return FAILURE;
  int64_t length = 0;
  while (length < static_cast<int64_t>(kFilteredPrologLimit)) {
    const int64_t got = KernelRead(handle, head.as<uint8_t>() + length,
                                   static_cast<int64_t>(kFilteredPrologLimit) - length);
    // A failed read ends the loop like the end of the file, and what was read up to then is still
    // scanned.
    if (got <= 0) break;
    length += got;
  }
  FilteredImage image;
  if (!FindFilteredImage(head.as<uint8_t>(), static_cast<size_t>(length), &image)) return FAILURE;
  // On SUCCESS the handle stands at the first byte of the data.
  if (KernelSeek(handle, static_cast<int64_t>(image.dataOffset), KV_SEEK_SET) !=
      static_cast<int64_t>(image.dataOffset)) {
    return FAILURE;
  }
  KvFileInfo* info = request->FileInfo;
  info->Format = FORMAT_EPS;
  info->Width = image.width;
  info->Height = image.height;
  // Comes out as 1, 8, 24 or 32, and LoadFilteredRows works the components out of it again.
  info->BitsPerPixel = image.bitsPerComponent * image.components;
  // The size counts rows padded to four bytes: ten RGB pixels are 240 bits, (240 + 31) / 32 * 4 =
  // 32 bytes. The rows DecodeRows delivers are not padded; that one has 30.
  const uint64_t rowBytes = (static_cast<uint64_t>(info->BitsPerPixel) * static_cast<uint64_t>(image.width) + 31) / 32 * 4;
  info->ImageSize = rowBytes * static_cast<uint64_t>(image.height);
  const KV_WCHAR* name = kNameAscii85;
  size_t bytes = sizeof kNameAscii85;
  switch (image.filter) {
    case SampleFilter::kRunLength: name = kNameRunLength; bytes = sizeof kNameRunLength; break;
    case SampleFilter::kFlate: name = kNameFlate; bytes = sizeof kNameFlate; break;
    case SampleFilter::kFlatePng: name = kNameFlatePng; bytes = sizeof kNameFlatePng; break;
    default: break;
  }
  std::memcpy(info->Compression, name, bytes);
  info->ViewPerspective = image.bottomUp ? KV_VIEW_BOTTOM_LEFT : KV_VIEW_TOP_LEFT;
  return SUCCESS;
}

// --- the decoder -----------------------------------------------------------------

// Where the ASCII85 text comes from: a handle, or memory.
struct TextSource {
  KV_HANDLE handle = KV_INVALID_HANDLE;
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t at = 0;
  // Bytes read into buffer: 0 at the end, below 0 when a read failed.
  int64_t Read(uint8_t* buffer, size_t room) noexcept {
    // A valid handle takes precedence over the memory fields.
    if (handle != KV_INVALID_HANDLE) {
      const int64_t got = KernelRead(handle, buffer, static_cast<int64_t>(room));
      return got < 0 ? -1 : std::min<int64_t>(got, static_cast<int64_t>(room));
    }
    const size_t take = std::min(room, length - at);
    std::memcpy(buffer, data + at, take);
    at += take;
    return static_cast<int64_t>(take);
  }
};

// Bytes go from source_ into in_, through a85_ into mid_, and through the run-length or Flate
// stage into the caller's row. Start comes once before the first Fill. The input buffer is
// borrowed and must outlive the stream.
class SampleStream {
 public:
  SampleStream(SampleFilter filter, uint64_t budget, TextSource source, uint8_t* in, size_t inRoom) noexcept
      : filter_(filter), budget_(budget), source_(source), in_(in), inRoom_(inRoom) {}
  ~SampleStream() {
    // inflateEnd belongs to an inflateInit that succeeded; the flag covers a Start that failed or
    // never opened zlib.
    if (zOpen_) inflateEnd(&z_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  SampleStream(const SampleStream&) = delete;
  SampleStream& operator=(const SampleStream&) = delete;

  KV_RESULT Start() noexcept {
    if (filter_ == SampleFilter::kFlate || filter_ == SampleFilter::kFlatePng) {
      std::memset(&z_, 0, sizeof z_);
      const int r = inflateInit(&z_);
      if (r == Z_MEM_ERROR) return ERROR_NO_MEMORY;
      if (r != Z_OK) return ERROR_DAMAGED_FILE;
      zOpen_ = true;
    }
    return SUCCESS;
  }

  // Exactly need bytes of samples into out.
  KV_RESULT Fill(uint8_t* out, size_t need) noexcept {
    // The picture's declared size is all that is ever decoded.
    if (need > budget_) return ERROR_DAMAGED_FILE;
    budget_ -= need;
    while (need > 0) {
      if (midAt_ == midLength_) {
        const KV_RESULT r = Refill();
        if (r != SUCCESS) return r;
      }
      size_t used = 0, made = 0;
      switch (filter_) {
        case SampleFilter::kNone:
          // Without a second filter the ASCII85 output is the samples, so as much is taken as is
          // made.
          made = used = std::min(need, midLength_ - midAt_);
          std::memcpy(out, mid_ + midAt_, made);
          break;
        case SampleFilter::kRunLength:
          if (rle_.Take(mid_ + midAt_, midLength_ - midAt_, out, need, &used, &made) ==
                  codec::RunLengthDecoder::State::kEnd &&
              made < need) {
            return ERROR_DAMAGED_FILE;
          }
          break;
        default: {
          z_.next_in = mid_ + midAt_;
          z_.avail_in = static_cast<uInt>(midLength_ - midAt_);
          z_.next_out = out;
          // zlib counts in 32 bits; a larger request is met by further rounds of the loop.
          z_.avail_out = static_cast<uInt>(std::min<size_t>(need, UINT32_MAX));
          const int r = inflate(&z_, Z_NO_FLUSH);
          used = midLength_ - midAt_ - z_.avail_in;
          made = static_cast<size_t>(z_.next_out - out);
          if (r == Z_MEM_ERROR) return ERROR_NO_MEMORY;
          // Z_BUF_ERROR is not listed because it means just that zlib could not move on; used and
          // made are then 0, and the step below fetches more input.
          if (r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_STREAM_ERROR) return ERROR_DAMAGED_FILE;
          if (r == Z_STREAM_END && made < need) return ERROR_DAMAGED_FILE;
          break;
        }
      }
      midAt_ += used;
      out += made;
      need -= made;
      // Nothing taken and nothing made: what is held cannot go on alone.
      if (used == 0 && made == 0) {
        const KV_RESULT r = Refill(true);
        if (r != SUCCESS) return r;
      }
    }
    return SUCCESS;
  }

 private:
  // More ASCII85 output behind what is held (kept: a filter may need it whole).
  KV_RESULT Refill(bool keep = false) noexcept {
    // Moves the untaken bytes to the front, so the new ones follow them directly and the filter
    // sees one unbroken run.
    if (keep && midAt_ > 0) {
      std::memmove(mid_, mid_ + midAt_, midLength_ - midAt_);
      midLength_ -= midAt_;
      midAt_ = 0;
    } else if (!keep) {
      midLength_ = midAt_ = 0;
    }
    // The buffer is full and the filter still could not go on, so more text cannot help; without
    // room the decoder below could make nothing.
    if (midLength_ == sizeof mid_) return ERROR_DAMAGED_FILE;
    for (;;) {
      if (a85_.state() == codec::Ascii85Decoder::State::kError) return ERROR_DAMAGED_FILE;
      if (inAt_ == inLength_) {
        if (a85_.state() == codec::Ascii85Decoder::State::kEnd) return ERROR_DAMAGED_FILE;
        const int64_t got = source_.Read(in_, inRoom_);
        if (got < 0) return ERROR_FILE_READ;
        if (got == 0) return ERROR_DAMAGED_FILE;  // the text ends inside the picture
        inLength_ = static_cast<size_t>(got);
        inAt_ = 0;
      }
      size_t used = 0, made = 0;
      const auto state =
          a85_.Take(in_ + inAt_, inLength_ - inAt_, mid_ + midLength_, sizeof mid_ - midLength_, &used, &made);
      inAt_ += used;
      midLength_ += made;
      // Tested before the state, so bytes decoded in the same call as the end mark or an error
      // still reach the caller; the next Refill reports the trouble. With nothing made the loop
      // goes on, as part of a five-character group gives no output yet.
      if (made > 0) return SUCCESS;
      if (state == codec::Ascii85Decoder::State::kError) return ERROR_DAMAGED_FILE;
      if (state == codec::Ascii85Decoder::State::kEnd) return ERROR_DAMAGED_FILE;
    }
  }

  SampleFilter filter_;
  uint64_t budget_;
  TextSource source_;
  uint8_t* in_;
  size_t inRoom_;
  size_t inAt_ = 0, inLength_ = 0;
  uint8_t mid_[16 * 1024];
  size_t midAt_ = 0, midLength_ = 0;
  codec::Ascii85Decoder a85_;
  codec::RunLengthDecoder rle_;
  z_stream z_{};
  bool zOpen_ = false;
};

namespace {

// Rows of the image one at a time, predictors undone.
template <class OnRow>
KV_RESULT DecodeRows(const FilteredImage& image, TextSource source, uint8_t* in, size_t inRoom, OnRow onRow) noexcept {
  // Rounded up to whole bytes: ten 1-bit samples take 2 bytes.
  const int64_t rowBytes = (static_cast<int64_t>(image.width) * image.bitsPerComponent * image.components + 7) / 8;
  const bool png = image.filter == SampleFilter::kFlatePng;
  // With PNG predictors each stored row has its filter byte in front, and it counts towards the
  // budget too.
  const int64_t stored = rowBytes + (png ? 1 : 0);
  uint64_t budget = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(stored), static_cast<uint64_t>(image.height), &budget)) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  // Room for two rows: the one being decoded and the one above it, which PNG's Up, Average and
  // Paeth filters refer to.
  kv::BlockGuard rowsBlock(KV_ALLOC(static_cast<uint64_t>(2 * stored)));
  kv::BlockGuard streamBlock(KV_ALLOC(sizeof(SampleStream)));
  if (rowsBlock.get() == nullptr || streamBlock.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* row = rowsBlock.as<uint8_t>();
  uint8_t* above = row + stored;
  struct Placed {
    SampleStream* s;
    // Placement new leaves the destructor to be called by hand. As stream is declared after
    // streamBlock, it is destroyed before its memory is given back, also on the early returns.
    ~Placed() { s->~SampleStream(); }
  } stream{new (streamBlock.get()) SampleStream(image.filter, budget, source, in, inRoom)};
  KV_RESULT r = stream.s->Start();
  if (r != SUCCESS) return r;
  // The PNG filters look back one whole pixel, 3 bytes for RGB, and never less than one byte: for
  // 1-bit samples the division gives 0.
  const int32_t distance = std::max(1, image.bitsPerComponent * image.components / 8);
  for (int32_t y = 0; y < image.height; ++y) {
    r = stream.s->Fill(row, static_cast<size_t>(stored));
    if (r != SUCCESS) return r;
    if (png) {
      // The first row has none above it and passes null.
      if (!codec::UnpredictRow(row[0], row + 1, y > 0 ? above + 1 : nullptr, static_cast<size_t>(rowBytes),
                               distance)) {
        return ERROR_DAMAGED_FILE;
      }
    }
    r = onRow(y, row + (png ? 1 : 0), rowBytes);
    // An answer other than SUCCESS stops the decoding and is returned unchanged, so a host can
    // break off from its row callback.
    if (r != SUCCESS) return r;
    // Swaps pointers, not bytes. The row just delivered becomes the one above, so onRow must not
    // alter it, and its pointer holds no longer than the call.
    std::swap(row, above);
  }
  return SUCCESS;
}

}  // namespace

KV_RESULT LoadFilteredRows(KvLoadRequest* request, KvFileInfo* info, KV_HANDLE handle, uint8_t* readBuffer,
                           int32_t readBufferSize) noexcept {
  FilteredImage image;
  image.width = info->Width;
  image.height = info->Height;
  // Undoes the sum made at recognition: 24 is three components of 8 bits, 32 is four, and 8 or 1
  // is a single component of that depth.
  image.components = info->BitsPerPixel >= 24 ? info->BitsPerPixel / 8 : 1;
  image.bitsPerComponent = info->BitsPerPixel >= 24 ? 8 : info->BitsPerPixel;
  image.filter = FilterOf(*info);
  TextSource source;
  // Reading starts wherever the handle stands, so the caller must have placed it at the data; the
  // image's dataOffset is not set or used here.
  source.handle = handle;
  const int32_t height = info->Height;
  return DecodeRows(image, source, readBuffer, static_cast<size_t>(readBufferSize),
                    [&](int32_t y, uint8_t* row, int64_t) noexcept {
                      uint32_t flags = KV_ROW_FLAG_DATA;
                      // A picture of one row gets both the first and the last flag.
                      if (y == 0) flags |= KV_ROW_FLAG_FIRST;
                      if (y == height - 1) flags |= KV_ROW_FLAG_LAST;
                      return request->RowCallback(request->FileInfo, request->Bitmap, row, flags, y, 1,
                                                  request->RowCallbackData);
                    });
}

KV_RESULT DecodeFilteredRows(const FilteredImage& image, const uint8_t* data, size_t length,
                             void (*onRow)(void* context, const uint8_t* row, int64_t bytes), void* context) noexcept {
  // An empty text passes this test and ends as ERROR_DAMAGED_FILE at the first read.
  if (image.width <= 0 || image.height <= 0 || data == nullptr || onRow == nullptr) return ERROR_INVALID_PARAMETER;
  TextSource source;
  // data has to begin at the ASCII85 text itself; the image's dataOffset is not applied.
  source.data = data;
  source.length = length;
  uint8_t in[4096];
  return DecodeRows(image, source, in, sizeof in, [&](int32_t, uint8_t* row, int64_t bytes) noexcept {
    // onRow answers nothing, so it cannot stop the decoding; rows come in stored order, whatever
    // bottomUp says.
    onRow(context, row, bytes);
    return SUCCESS;
  });
}

}  // namespace eps
