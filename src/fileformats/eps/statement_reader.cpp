// Statement reader. The rules are few but their interplay matters: the file
// position after a statement must be exact, since the hex raster loader
// starts decoding right where the last statement of the prolog ended.
#include "statement_reader.h"

#include <algorithm>
#include <cstring>

#include "internal/kvsimd_.h"

namespace eps {

namespace {

inline bool IsAsciiLetter(uint8_t b) noexcept { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

inline bool EndsWith(const char* text, int32_t length, const char* tail, int32_t tailLength) noexcept {
  return length >= tailLength && std::memcmp(text + length - tailLength, tail, static_cast<size_t>(tailLength)) == 0;
}

// Bytes that, stored with nothing pending, only append themselves: none of
// the cases before the store step applies, and neither "def" nor (checked
// apart) the alias can end with them.
constexpr bool IsPlain(uint8_t b) noexcept {
  return b != '/' && b != '{' && b != '}' && b != ' ' && b != '\t' && b != '\r' && b != '\n' && b != 'f';
}
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain{} {
    for (int b = 0; b < 256; ++b) plain[b] = IsPlain(static_cast<uint8_t>(b));
  }
};
constexpr PlainTable kPlain;

}  // namespace

bool ReadAhead::Start() noexcept {
  if (started) return true;
  if (KernelSeek(handle, -1, KV_SEEK_CUR) < 0) return false;
  if (!Fill() || length < 1) {
    KernelSeek(handle, 1 - length, KV_SEEK_CUR);
    length = next = 0;
    return false;
  }
  next = 1;
  started = true;
  return true;
}

bool ReadAhead::Fill() noexcept {
  const int64_t got = KernelRead(handle, bytes, capacity);
  length = got > 0 ? (got < capacity ? got : capacity) : 0;
  next = 0;
  return length > 0;
}

void ReadAhead::GiveBack() noexcept {
  if (next < length) KernelSeek(handle, next - length, KV_SEEK_CUR);
  length = next = 0;
}

namespace {

// Copies n (below 16) bytes in at most two overlapping moves.
inline void CopyFew(char* out, const uint8_t* in, int n) noexcept {
  if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(out, in, 2);
    std::memcpy(out + n - 2, in + n - 2, 2);
  } else if (n == 1) {
    out[0] = static_cast<char>(in[0]);
  }
}

// Set bits of a 16-bit mask, without relying on a popcount instruction.
inline int32_t CountBits16(unsigned x) noexcept {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return static_cast<int32_t>((x + (x >> 8)) & 0x1Fu);
}

// Takes the run that follows a stored plain byte from the first n bytes:
// plain bytes (not the alias's last byte when there is an alias), and single
// blanks or tabs with a plain byte right after them among the n, each
// written as one space (the folding the step-by-step rules would do, adding
// to foldedSpaces). Copies them to out (space bytes of room) and answers how
// many it took; sets letterSeen when one is a letter. Sixteen at a time while
// both sides have room for them; plain bytes alone in the last few.
int64_t TakeRun(const uint8_t* bytes, int64_t n, bool hasAlias, uint8_t aliasLast, char* out, int64_t space,
                bool& letterSeen, int32_t& foldedSpaces) noexcept {
  int64_t done = 0;
#if KV_SSE2
  const __m128i alias = _mm_set1_epi8(static_cast<char>(hasAlias ? aliasLast : 'f'));
  while (done + 16 <= n && done + 16 <= space) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + done));
    const __m128i tabs = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    const __m128i blanks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), tabs);
    __m128i hard = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    hard = _mm_or_si128(hard, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('{'))));
    hard = _mm_or_si128(hard, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('}')), _mm_cmpeq_epi8(v, _mm_set1_epi8('f'))));
    hard = _mm_or_si128(hard, _mm_cmpeq_epi8(v, alias));
    const unsigned hardBits = static_cast<unsigned>(_mm_movemask_epi8(hard));
    const unsigned blankBits = static_cast<unsigned>(_mm_movemask_epi8(blanks));
    const unsigned plainBits = ~(hardBits | blankBits) & 0xFFFFu;
    // A blank is taken when the byte after it is plain: a blank in the last
    // lane is left to the caller, which looks further.
    const unsigned stops = hardBits | (blankBits & ~(plainBits >> 1));
    const int taken = stops == 0 ? 16 : __builtin_ctz(stops);
    // Tabs become spaces; only the bytes taken are written, so the buffer
    // past the text keeps what it held, as with the step-by-step rules.
    const __m128i text = _mm_xor_si128(v, _mm_and_si128(tabs, _mm_set1_epi8('\t' ^ ' ')));
    if (taken == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), text);
    } else {
      alignas(16) char lane[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(lane), text);
      CopyFew(out + done, reinterpret_cast<const uint8_t*>(lane), taken);
    }
    const unsigned takenBits = taken == 16 ? 0xFFFFu : (1u << taken) - 1u;
    // Only a count of exactly two matters (the alias rule), and the count
    // never falls: past two it need not be kept exact.
    if (foldedSpaces <= 2) foldedSpaces += CountBits16(blankBits & takenBits);
    if (!letterSeen) {
      // A letter: (b | 0x20) - 'a' below 26, unsigned, as a signed compare.
      const __m128i folded = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(static_cast<char>('a' + 128)));
      const unsigned letters = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmplt_epi8(folded, _mm_set1_epi8(static_cast<char>(-128 + 26)))));
      letterSeen = (letters & takenBits) != 0;
    }
    done += taken;
    if (taken < 16) return done;
  }
#endif
  while (done < n) {
    const uint8_t b = bytes[done];
    if (!kPlain.plain[b] || (hasAlias && b == aliasLast)) break;
    letterSeen |= IsAsciiLetter(b);
    out[done++] = static_cast<char>(b);
  }
  return done;
}

// What one call has built so far: the rules below change it, the window
// source's run hook appends to it.
struct Statement {
  char* text;
  const char* alias;
  int32_t aliasLength;
  uint8_t aliasLast;          // 0 without an alias
  int32_t stored = 0;         // characters written in this call; next write position
  int32_t openNames = 0;      // names opened by "/" and not yet closed
  int32_t lastSlash = 0;      // stored count when the latest "/" was met
  bool slashPending = false;  // a "/" waits to be written before the next byte
  int32_t braceDepth = 0;
  bool spacePending = false;
  bool letterSeen = false;
  int32_t foldedSpaces = 0;

  Statement(char* out, const char* defAlias) noexcept
      : text(out),
        alias(defAlias),
        aliasLength(static_cast<int32_t>(std::strlen(defAlias))),
        aliasLast(aliasLength > 0 ? static_cast<uint8_t>(defAlias[aliasLength - 1]) : 0) {}
  // Every write leaves a terminator behind, so the buffer always holds text.
  void Put(char c) noexcept {
    text[stored++] = c;
    text[stored] = 0;
  }
  // A byte after which the run hook may go on: plain, and not the alias's
  // last byte.
  bool RunsOn(uint8_t b) const noexcept { return kPlain.plain[b] && (aliasLength == 0 || b != aliasLast); }
};

// One KernelRead per byte; the looked-ahead byte is given back by a relative
// seek of -1. Serves handles that cannot seek back, and is what the window
// source must equal.
class ByteSource {
 public:
  explicit ByteSource(KV_HANDLE handle) noexcept : handle_(handle) {}
  bool Next(uint8_t* b) noexcept { return KernelRead(handle_, b, 1) == 1; }
  bool Peek(uint8_t* b) noexcept {
    if (!Next(b)) return false;
    KernelSeek(handle_, -1, KV_SEEK_CUR);
    return true;
  }

 private:
  KV_HANDLE handle_;
};

// Serves from the read-ahead window, and appends runs of plain bytes in one go.
class WindowSource {
 public:
  explicit WindowSource(ReadAhead& in) noexcept : in_(in) {}
  bool Next(uint8_t* b) noexcept { return in_.Next(b); }
  bool Peek(uint8_t* b) noexcept { return in_.Peek(b); }

  // Called after a plain byte was stored and closed nothing, with no space
  // pending (one can stay pending when it met an empty text). Each plain
  // byte after it would pass the limit test, write itself alone (no slash is
  // pending after a store) and close nothing, so they are appended at once
  // while the window has them. Blanks and tabs between plain bytes only make
  // the next one write a folded space first (two writes, which the same
  // limit test allows), so such a gap and the byte after it are taken in the
  // run as well.
  void AppendRun(Statement& s) noexcept {
    int64_t at = in_.next;
    for (;;) {
      // Plain bytes, up to the limit test's last pass (stored at most
      // kStatementBufferSize - 3 before each).
      const int64_t room = static_cast<int64_t>(kStatementBufferSize - 2 - s.stored);
      const int64_t take = TakeRun(in_.bytes + at, std::min(in_.length - at, room), s.aliasLength > 0, s.aliasLast,
                                   s.text + s.stored, kStatementBufferSize - s.stored, s.letterSeen, s.foldedSpaces);
      s.stored += static_cast<int32_t>(take);
      at += take;
      if (at == in_.length || s.stored > kStatementBufferSize - 3) break;
      const uint8_t b = in_.bytes[at];
      if (b != ' ' && b != '\t') break;
      int64_t after = at + 1;
      while (after < in_.length && (in_.bytes[after] == ' ' || in_.bytes[after] == '\t')) ++after;
      if (after == in_.length || !s.RunsOn(in_.bytes[after])) break;
      const uint8_t x = in_.bytes[after];
      s.text[s.stored++] = ' ';
      ++s.foldedSpaces;
      s.text[s.stored++] = static_cast<char>(x);
      s.letterSeen |= IsAsciiLetter(x);
      at = after + 1;
    }
    s.text[s.stored] = 0;
    in_.next = at;
  }

 private:
  ReadAhead& in_;
};

// The rules of a statement, once for every source. The closing words are
// compared only when the byte is their last character, and a source with a
// run hook appends runs of plain bytes in one go: shortcuts that change no
// result, text or position.
template <class Source>
StatementRead ReadStatementFrom(Source& in, char* statement, const char* defAlias) noexcept {
  Statement s(statement, defAlias);
  uint8_t byte = 0;
  if (!in.Next(&byte)) return StatementRead::kNoStatement;
  for (;;) {
    if (s.stored > kStatementBufferSize - 3) return StatementRead::kNoStatement;
    if (IsAsciiLetter(byte)) s.letterSeen = true;

    if (byte == '/') {
      ++s.openNames;
      s.lastSlash = s.stored;
      s.slashPending = true;
    } else if (byte == '{') {
      ++s.braceDepth;
    } else if (byte == '}') {
      --s.braceDepth;
    } else if ((byte == ' ' || byte == '\t') && s.stored > 0) {
      s.spacePending = true;
    } else if (byte == '\r' || byte == '\n') {
      if (byte == '\r') {
        if (!in.Next(&byte) || byte != '\n') return StatementRead::kNoStatement;
      }
      if (s.openNames > 0) {
        s.spacePending = true;
      } else if (s.stored > 0 && s.letterSeen) {
        statement[s.stored] = 0;
        return StatementRead::kStatement;
      }
    } else {
      // One byte may write a folded space, a held-back "/" and itself. At the
      // very end of the buffer that would not leave room for the terminator:
      // the statement is refused rather than the buffer overrun.
      const int32_t writes =
          ((s.spacePending && s.stored > 0) ? 1 : 0) + ((s.openNames > 0 && s.slashPending) ? 1 : 0) + 1;
      if (s.stored + writes > kStatementBufferSize - 1) return StatementRead::kNoStatement;
      if (s.spacePending && s.stored > 0) {
        s.Put(' ');
        ++s.foldedSpaces;
        s.spacePending = false;
      }
      if (s.openNames > 0 && s.slashPending) {
        s.Put('/');
        // A slash before a digit (a date such as 12/31/99) opens no name.
        if (byte >= '0' && byte <= '9') --s.openNames;
      }
      s.Put(static_cast<char>(byte));
      s.slashPending = false;

      bool closed = false;
      // Inside braces "def" closes a name only once a "/" was met after text;
      // the alias never closes there.
      if (byte == 'f' && (s.braceDepth == 0 || s.lastSlash > 0) && s.stored >= 3 &&
          EndsWith(statement, s.stored, "def", 3) && s.openNames > 0) {
        --s.openNames;
        closed = s.openNames == 0;
      } else if (byte == s.aliasLast && s.braceDepth == 0 && s.aliasLength > 0 && s.stored > s.aliasLength &&
                 s.openNames > 0 && EndsWith(statement, s.stored, s.alias, s.aliasLength)) {
        if (s.foldedSpaces == 2) {
          s.openNames = 0;
        } else {
          --s.openNames;
        }
        closed = s.openNames == 0;
      }
      if (closed) {
        // Peek: a printable byte after the closing word ends the statement
        // there; a control byte (the line end) is consumed by the loop.
        uint8_t next = 0;
        if (!in.Peek(&next)) return StatementRead::kNoStatement;
        if (next >= 0x20) {
          statement[s.stored] = 0;
          return StatementRead::kStatement;
        }
      } else if (!s.spacePending) {
        if constexpr (requires { in.AppendRun(s); }) in.AppendRun(s);
      }
    }
    if (!in.Next(&byte)) return StatementRead::kNoStatement;
  }
}
}  // namespace

StatementRead ReadStatementByteByByte(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  if (handle == KV_INVALID_HANDLE || statement == nullptr) return StatementRead::kInvalidParameter;
  ByteSource source(handle);
  return ReadStatementFrom(source, statement, defAlias);
}

StatementRead ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  if (handle == KV_INVALID_HANDLE || statement == nullptr) return StatementRead::kInvalidParameter;
  ReadAhead in(handle, kStatementWindow);
  if (!in.Start()) return ReadStatementByteByByte(handle, statement, defAlias);
  WindowSource source(in);
  return ReadStatementFrom(source, statement, defAlias);
}

StatementRead ReadStatement(StatementStream& stream, char* statement, const char* defAlias) noexcept {
  ReadAhead& in = stream.window;
  if (in.handle == KV_INVALID_HANDLE || statement == nullptr) return StatementRead::kInvalidParameter;
  if (!in.Start()) return ReadStatementByteByByte(in.handle, statement, defAlias);
  WindowSource source(in);
  return ReadStatementFrom(source, statement, defAlias);
}

}  // namespace eps
