// Box comments rewritten in place: a list of edits on the PostScript, then
// the file put together again around it.
#include "box_comments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "eps_internal.h"
#include "internal/kvlimits_.h"
#include "internal/kvclasses_.h"

namespace eps {
namespace {

// Replaces the bounding box values in a PostScript file, or in the PostScript section of a DOS
// EPS, and leaves the remaining PostScript bytes as they were. Rewriter first scans the header
// comments, and the trailer when a box is deferred there, collecting edits by offset into the
// untouched input; Apply then copies the input to the output with those edits spliced in.
// RewriteBoxComments checks the box and the DOS header's sections, then puts the new section back
// and corrects the header's length, offsets and checksum. KfEpsxRewriteBox hands the result out as
// a kernel block.
constexpr char kBoxKey[] = "%%BoundingBox:";
constexpr char kHiResKey[] = "%%HiResBoundingBox:";
constexpr uint32_t kDosMagic = 0xC6D3D0C5u;  // C5 D0 D3 C6, little-endian

// Offsets refer to the original bytes, so one edit never shifts another; removed is 0 for a pure
// insertion.
struct Edit {
  size_t at;       // where in the PostScript
  size_t removed;  // bytes replaced from there
  std::string text;
};

struct Line {
  size_t start, stop, next;  // stop: before its line end; next: after it
};

// Takes CR, LF or CRLF as one line end. For start < n, next is always past start, so the scanning
// loops end; a last line without a line end has stop == next == n.
Line LineAt(const uint8_t* p, size_t n, size_t start) {
  size_t stop = start;
  while (stop < n && p[stop] != '\r' && p[stop] != '\n') ++stop;
  size_t next = stop;
  if (next < n && p[next] == '\r') ++next;
  if (next < n && p[next] == '\n') ++next;
  return {start, stop, next};
}

bool Starts(const uint8_t* p, const Line& l, const char* text) {
  const size_t k = std::strlen(text);
  return l.stop - l.start >= k && std::memcmp(p + l.start, text, k) == 0;
}

// The line must already have matched a key of keyLength bytes: that keeps i at or below l.stop, so
// the subtraction cannot wrap.
bool SaysAtEnd(const uint8_t* p, const Line& l, size_t keyLength) {
  size_t i = l.start + keyLength;
  while (i < l.stop && (p[i] == ' ' || p[i] == '\t')) ++i;
  return l.stop - i >= 7 && std::memcmp(p + i, "(atend)", 7) == 0;
}

// Up to six decimals with trailing zeros cut: 12.5 goes from "12.500000" to "12.5", 100 from
// "100.000000" to "100". A tiny negative such as -0.0000001 rounds to "-0" and is written "0".
std::string Fixed(double v) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 6);
  std::string s(text, r.ec == std::errc() ? r.ptr : text);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// The cast is in range because RewriteBoxComments refuses coordinates beyond 1e9 in magnitude.
std::string Whole(double v) { return std::to_string(static_cast<long long>(v)); }

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class Rewriter {
 public:
  Rewriter(const uint8_t* p, size_t n, const Box& b) : p_(p), n_(n) {
    // The whole-number box is rounded outward so it still encloses the exact one: 10.4 to 99.2
    // becomes 10 to 100, and -0.5 as a lower edge becomes -1.
    boxValue_ = " " + Whole(std::floor(b.llx)) + " " + Whole(std::floor(b.lly)) + " " + Whole(std::ceil(b.urx)) +
                " " + Whole(std::ceil(b.ury));
    hiresValue_ = " " + Fixed(b.llx) + " " + Fixed(b.lly) + " " + Fixed(b.urx) + " " + Fixed(b.ury);
    const Line first = LineAt(p, n, 0);
    // New lines end the way the file's first line does, so a CRLF file gets CRLF.
    eol_ = first.next > first.stop ? std::string(reinterpret_cast<const char*>(p + first.stop), first.next - first.stop)
                                   : std::string("\n");
  }

  void Run() {
    const Line first = LineAt(p_, n_, 0);
    bool box = false, hires = false, boxAtEnd = false, hiresAtEnd = false;
    size_t afterBox = first.next;
    for (Line l = LineAt(p_, n_, first.next); l.start < n_; l = LineAt(p_, n_, l.next)) {
      // The header stops at the first empty line or line without '%', or at one of these markers;
      // later box comments are not the header's.
      if (l.stop == l.start || p_[l.start] != '%' || Starts(p_, l, "%%EndComments") ||
          Starts(p_, l, "%%BeginProlog") || Starts(p_, l, "%%BeginSetup")) {
        break;
      }
      if (Starts(p_, l, kBoxKey)) {
        if (SaysAtEnd(p_, l, sizeof(kBoxKey) - 1)) boxAtEnd = true;
        else Replace(l, sizeof(kBoxKey) - 1, boxValue_), box = true, afterBox = l.next;
      } else if (Starts(p_, l, kHiResKey)) {
        if (SaysAtEnd(p_, l, sizeof(kHiResKey) - 1)) hiresAtEnd = true;
        else Replace(l, sizeof(kHiResKey) - 1, hiresValue_), hires = true;
      }
    }
    // As the reader takes it: a box the header gives is the header's, an
    // "(atend)" before it notwithstanding. What the header lacks goes beside
    // what it has: an "(atend)" box's partner to the trailer.
    boxAtEnd = boxAtEnd && !box;
    hiresAtEnd = hiresAtEnd && !hires;
    if (!box && !boxAtEnd) {
      if (hiresAtEnd) boxAtEnd = true;
      else Insert(first.next, kBoxKey, boxValue_);
    }
    if (!hires && !hiresAtEnd) {
      // When both comments are missing, afterBox is still first.next, so both insertions share one
      // offset and the stable sort in Apply keeps the box line first.
      if (boxAtEnd) hiresAtEnd = true;
      else Insert(afterBox, kHiResKey, hiresValue_);
    }
    if (boxAtEnd || hiresAtEnd) Trailer(boxAtEnd, hiresAtEnd);
  }

  KV_RESULT Apply(std::vector<uint8_t>* out) noexcept {
    try {
      // Edits at one place keep the order they were made in.
      std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
      out->clear();
      size_t at = 0;
      for (const Edit& e : edits_) {
        if (e.at < at) continue;  // never: each line is edited once
        out->insert(out->end(), p_ + at, p_ + e.at);
        out->insert(out->end(), e.text.begin(), e.text.end());
        // Skips the replaced bytes, so the next copy resumes after them.
        at = e.at + e.removed;
      }
      out->insert(out->end(), p_ + at, p_ + n_);
      return SUCCESS;
    } catch (const std::bad_alloc&) {
      return ERROR_NO_MEMORY;
    }
  }

 private:
  void Replace(const Line& l, size_t keyLength, const std::string& value) {
    // Only the value is replaced; the key and the line end stay.
    edits_.push_back({l.start + keyLength, l.stop - l.start - keyLength, value});
  }
  void Insert(size_t at, const char* key, const std::string& value) {
    edits_.push_back({at, 0, EndOfLastLine(at) + key + value + eol_});
  }

  // A file whose last line has no line end gets one before the first thing
  // put after it.
  std::string EndOfLastLine(size_t at) {
    // Needed once only: with a one-line file lacking a line end, both insertions land at n_, and a
    // second break would leave an empty line between them.
    if (at != n_ || n_ == 0 || p_[n_ - 1] == '\n' || p_[n_ - 1] == '\r' || ended_) return std::string();
    ended_ = true;
    return eol_;
  }

  void Trailer(bool box, bool hires) {
    // n_ stands for "none found", since a line's start is always below it. The last %%Trailer wins
    // over earlier ones.
    size_t trailer = n_;
    for (Line l = LineAt(p_, n_, 0); l.start < n_; l = LineAt(p_, n_, l.next)) {
      if (Starts(p_, l, "%%Trailer")) trailer = l.start;
    }
    if (trailer == n_) {
      // None: one at the end, before a last %%EOF line.
      size_t at = n_;
      for (Line l = LineAt(p_, n_, 0); l.start < n_; l = LineAt(p_, n_, l.next)) {
        if (Starts(p_, l, "%%EOF")) at = l.start;
      }
      std::string text = EndOfLastLine(at) + "%%Trailer" + eol_;
      if (box) text += kBoxKey + boxValue_ + eol_;
      if (hires) text += kHiResKey + hiresValue_ + eol_;
      // One edit carries the whole trailer, so its lines stay together and in order.
      edits_.push_back({at, 0, text});
      return;
    }
    const Line head = LineAt(p_, n_, trailer);
    bool boxSeen = false, hiresSeen = false;
    size_t afterBox = head.next;
    for (Line l = LineAt(p_, n_, head.next); l.start < n_; l = LineAt(p_, n_, l.next)) {
      if (box && Starts(p_, l, kBoxKey)) Replace(l, sizeof(kBoxKey) - 1, boxValue_), boxSeen = true, afterBox = l.next;
      if (hires && Starts(p_, l, kHiResKey)) Replace(l, sizeof(kHiResKey) - 1, hiresValue_), hiresSeen = true;
    }
    // Reached when the trailer lacks a comment that belongs there; the hires line follows the last
    // box line found, or the trailer line itself.
    if (box && !boxSeen) Insert(head.next, kBoxKey, boxValue_);
    if (hires && !hiresSeen) Insert(afterBox, kHiResKey, hiresValue_);
  }

  const uint8_t* p_;
  size_t n_;
  std::string boxValue_, hiresValue_, eol_;
  bool ended_ = false;
  std::vector<Edit> edits_;
};

KV_RESULT RewritePostScript(const uint8_t* p, size_t n, const Box& box, std::vector<uint8_t>* out) noexcept {
  if (n < 2 || p[0] != '%' || p[1] != '!') return ERROR_INVALID_FORMAT;
  try {
    Rewriter r(p, n, box);
    r.Run();
    return r.Apply(out);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
}

}  // namespace

KV_RESULT RewriteBoxComments(const uint8_t* data, size_t length, const Box& box, std::vector<uint8_t>* out) noexcept {
  if (data == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  const double v[4] = {box.llx, box.lly, box.urx, box.ury};
  for (double x : v) {
    // This bound also keeps Fixed's text, at most 18 characters, within its buffer.
    if (!std::isfinite(x) || std::fabs(x) > 1e9) return ERROR_INVALID_PARAMETER;
  }
  if (!(box.urx > box.llx) || !(box.ury > box.lly)) return ERROR_INVALID_PARAMETER;
  // The length is tested first so that Le32 and the header decoding have their bytes.
  if (length < static_cast<size_t>(kDosHeaderSize) || Le32(data) != kDosMagic) {
    return RewritePostScript(data, length, box, out);
  }
  const DosEpsHeader header = DecodeDosEpsHeader(data);
  const DosEpsSection ps = header.Section(kSlotPostScript);
  if (ps.offset == 0 || ps.length == 0) return ERROR_INVALID_FORMAT;
  const auto inside = [length](const DosEpsSection& s) {
    // Written as a subtraction so that offset plus length cannot overflow.
    return s.offset >= static_cast<uint32_t>(kDosHeaderSize) && s.offset <= length && s.length <= length - s.offset;
  };
  if (!inside(ps)) return ERROR_DAMAGED_FILE;
  for (int32_t slot = 0; slot < kCompanionSlotCount; ++slot) {
    const DosEpsSection& s = header.Section(slot);
    if (slot == kSlotPostScript || s.offset == 0) continue;
    // A companion sharing bytes with the PostScript would be cut by the splice. With PostScript at
    // 30 to 130, one starting at 130 is accepted and one at 100 is refused. The sums are 64-bit so
    // they cannot wrap.
    const bool apart = static_cast<uint64_t>(s.offset) + s.length <= ps.offset ||
                       s.offset >= static_cast<uint64_t>(ps.offset) + ps.length;
    if (!inside(s) || !apart) return ERROR_DAMAGED_FILE;
  }
  std::vector<uint8_t> section;
  const KV_RESULT r = RewritePostScript(data + ps.offset, ps.length, box, &section);
  if (r != SUCCESS) return r;
  try {
    // Signed, as the section may shrink.
    const int64_t grown = static_cast<int64_t>(section.size()) - static_cast<int64_t>(ps.length);
    if (section.size() > UINT32_MAX || static_cast<int64_t>(length) + grown > static_cast<int64_t>(kv::kMaxWindowEnd)) {
      return ERROR_DAMAGED_FILE;
    }
    out->assign(data, data + ps.offset);
    out->insert(out->end(), section.begin(), section.end());
    out->insert(out->end(), data + ps.offset + ps.length, data + length);
    uint8_t* h = out->data();
    // Bytes 8 to 11 hold the PostScript length; its offset is unchanged because everything before
    // the section is copied as it was.
    PutLe32(h + 8, static_cast<uint32_t>(section.size()));
    // The previews after the section move with its end.
    for (const size_t at : {size_t{12}, size_t{20}}) {
      // Bytes 12 and 20 hold the two preview offsets, 0 meaning absent. If a section at 30 grows
      // from 1000 to 1012 bytes, a preview at 1030 moves to 1042; one before the section stays.
      const uint32_t offset = Le32(h + at);
      if (offset != 0 && offset >= static_cast<uint64_t>(ps.offset) + ps.length) PutLe32(h + at, static_cast<uint32_t>(offset + grown));
    }
    // FFFF marks a header without a checksum and is kept. Otherwise the checksum is the XOR of the
    // first 14 little-endian words, so it has to be computed after the length and offsets are
    // patched.
    if (!(h[28] == 0xFF && h[29] == 0xFF)) {
      uint16_t sum = 0;
      for (int i = 0; i < 28; i += 2) sum ^= static_cast<uint16_t>(h[i] | h[i + 1] << 8);
      h[28] = static_cast<uint8_t>(sum);
      h[29] = static_cast<uint8_t>(sum >> 8);
    }
    return SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
}

}  // namespace eps

// The kernel's KvHostRewriteEpsBox: box is llx, lly, urx, ury; *out is a
// kernel block of *outLength bytes, the caller's to free.
extern "C" KV_EXPORT KV_RESULT KfEpsxRewriteBox(const uint8_t* data, int64_t length, const double* box, uint8_t** out,
                                                int64_t* outLength) noexcept {
  if (data == nullptr || length < 0 || box == nullptr || out == nullptr || outLength == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *out = nullptr;
  *outLength = 0;
  try {
    std::vector<uint8_t> bytes;
    const KV_RESULT r =
        eps::RewriteBoxComments(data, static_cast<size_t>(length), eps::Box{box[0], box[1], box[2], box[3]}, &bytes);
    if (r != SUCCESS) return r;
    // Asks for at least one byte, so a null block can only mean that the allocation failed.
    auto* block = static_cast<uint8_t*>(KV_ALLOC(bytes.size() > 0 ? bytes.size() : 1));
    if (block == nullptr) return ERROR_NO_MEMORY;
    std::memcpy(block, bytes.data(), bytes.size());
    *out = block;
    *outLength = static_cast<int64_t>(bytes.size());
    return SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
}
