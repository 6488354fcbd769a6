// Statement reader. The rules are few but their interplay matters: the file
// position after a statement must be exact, since the hex raster loader
// starts decoding right where the last statement of the prolog ended.
#include "statement_reader.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eps {

namespace {

inline bool IsAsciiLetter(uint8_t b) noexcept { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

inline bool ReadByte(KV_HANDLE handle, uint8_t* byte) noexcept { return KernelRead(handle, byte, 1) == 1; }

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

KV_RESULT ReadStatementByteByByte(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  if (handle == KV_INVALID_HANDLE || statement == nullptr) return ERROR_INVALID_PARAMETER;

  const int32_t aliasLength = static_cast<int32_t>(std::strlen(defAlias));
  int32_t stored = 0;        // characters written in this call; next write position
  int32_t openNames = 0;     // names opened by "/" and not yet closed
  int32_t lastSlash = 0;     // stored count when the latest "/" was met
  bool slashPending = false; // a "/" waits to be written before the next byte
  int32_t braceDepth = 0;
  bool spacePending = false;
  bool letterSeen = false;
  int32_t foldedSpaces = 0;

  // Every write leaves a terminator behind, so the buffer always holds text.
  auto put = [&](char c) noexcept {
    statement[stored++] = c;
    statement[stored] = 0;
  };

  uint8_t byte = 0;
  if (!ReadByte(handle, &byte)) return kNoStatement;
  for (;;) {
    if (stored > kStatementBufferSize - 3) return kNoStatement;
    if (IsAsciiLetter(byte)) letterSeen = true;

    if (byte == '/') {
      ++openNames;
      lastSlash = stored;
      slashPending = true;
    } else if (byte == '{') {
      ++braceDepth;
    } else if (byte == '}') {
      --braceDepth;
    } else if ((byte == ' ' || byte == '\t') && stored > 0) {
      spacePending = true;
    } else if (byte == '\r' || byte == '\n') {
      if (byte == '\r') {
        if (!ReadByte(handle, &byte) || byte != '\n') return kNoStatement;
      }
      if (openNames > 0) {
        spacePending = true;
      } else if (stored > 0 && letterSeen) {
        statement[stored] = 0;
        return SUCCESS;
      }
    } else {
      // One byte may write a folded space, a held-back "/" and itself. At the
      // very end of the buffer that would not leave room for the terminator:
      // the statement is refused rather than the buffer overrun.
      const int32_t writes = ((spacePending && stored > 0) ? 1 : 0) + ((openNames > 0 && slashPending) ? 1 : 0) + 1;
      if (stored + writes > kStatementBufferSize - 1) return kNoStatement;

      if (spacePending && stored > 0) {
        put(' ');
        ++foldedSpaces;
        spacePending = false;
      }
      if (openNames > 0 && slashPending) {
        put('/');
        // A slash before a digit (a date such as 12/31/99) opens no name.
        if (byte >= '0' && byte <= '9') --openNames;
      }
      put(static_cast<char>(byte));
      slashPending = false;

      bool closed = false;
      if ((braceDepth == 0 || lastSlash > 0) && stored >= 3 && EndsWith(statement, stored, "def", 3) &&
          openNames > 0) {
        --openNames;
        closed = openNames == 0;
      } else if (braceDepth == 0 && aliasLength > 0 && stored > aliasLength && openNames > 0 &&
                 EndsWith(statement, stored, defAlias, aliasLength)) {
        if (foldedSpaces == 2) {
          openNames = 0;
        } else {
          --openNames;
        }
        closed = openNames == 0;
      }
      if (closed) {
        // Peek: a printable byte after the closing word ends the statement
        // there; a control byte (the line end) is consumed by the loop.
        uint8_t next = 0;
        if (!ReadByte(handle, &next)) return kNoStatement;
        KernelSeek(handle, -1, KV_SEEK_CUR);
        if (next >= 0x20) {
          statement[stored] = 0;
          return SUCCESS;
        }
      }
    }
    if (!ReadByte(handle, &byte)) return kNoStatement;
  }
}

}  // namespace eps

namespace eps {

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
#if defined(__SSE2__)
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

KV_RESULT ReadThroughWindow(ReadAhead& in, char* statement, const char* defAlias) noexcept {
  // From here on the rules of ReadStatementByteByByte, step by step; only
  // the way to the bytes differs, and two shortcuts that change nothing:
  // the closing words are compared only when the byte is their last
  // character, and runs of plain bytes are appended in one go.
  const int32_t aliasLength = static_cast<int32_t>(std::strlen(defAlias));
  const uint8_t aliasLast = aliasLength > 0 ? static_cast<uint8_t>(defAlias[aliasLength - 1]) : 0;
  int32_t stored = 0;
  int32_t openNames = 0;
  int32_t lastSlash = 0;
  bool slashPending = false;
  int32_t braceDepth = 0;
  bool spacePending = false;
  bool letterSeen = false;
  int32_t foldedSpaces = 0;
  auto put = [&](char c) noexcept {
    statement[stored++] = c;
    statement[stored] = 0;
  };

  uint8_t byte = 0;
  if (!in.Next(&byte)) return kNoStatement;
  for (;;) {
    if (stored > kStatementBufferSize - 3) return kNoStatement;
    if (IsAsciiLetter(byte)) letterSeen = true;

    if (byte == '/') {
      ++openNames;
      lastSlash = stored;
      slashPending = true;
    } else if (byte == '{') {
      ++braceDepth;
    } else if (byte == '}') {
      --braceDepth;
    } else if ((byte == ' ' || byte == '\t') && stored > 0) {
      spacePending = true;
    } else if (byte == '\r' || byte == '\n') {
      if (byte == '\r') {
        if (!in.Next(&byte) || byte != '\n') return kNoStatement;
      }
      if (openNames > 0) {
        spacePending = true;
      } else if (stored > 0 && letterSeen) {
        statement[stored] = 0;
        return SUCCESS;
      }
    } else {
      const int32_t writes = ((spacePending && stored > 0) ? 1 : 0) + ((openNames > 0 && slashPending) ? 1 : 0) + 1;
      if (stored + writes > kStatementBufferSize - 1) return kNoStatement;
      if (spacePending && stored > 0) {
        put(' ');
        ++foldedSpaces;
        spacePending = false;
      }
      if (openNames > 0 && slashPending) {
        put('/');
        if (byte >= '0' && byte <= '9') --openNames;
      }
      put(static_cast<char>(byte));
      slashPending = false;

      bool closed = false;
      if (byte == 'f' && (braceDepth == 0 || lastSlash > 0) && stored >= 3 && EndsWith(statement, stored, "def", 3) &&
          openNames > 0) {
        --openNames;
        closed = openNames == 0;
      } else if (byte == aliasLast && braceDepth == 0 && aliasLength > 0 && stored > aliasLength && openNames > 0 &&
                 EndsWith(statement, stored, defAlias, aliasLength)) {
        if (foldedSpaces == 2) {
          openNames = 0;
        } else {
          --openNames;
        }
        closed = openNames == 0;
      }
      if (closed) {
        uint8_t next = 0;
        if (!in.Peek(&next)) return kNoStatement;
        if (next >= 0x20) {
          statement[stored] = 0;
          return SUCCESS;
        }
      } else if (!spacePending) {
        // A run of plain bytes after a stored one: each would pass the limit
        // test, write itself alone (no slash is pending after a store, and no
        // space here; one can stay pending when it met an empty text) and
        // close nothing, so they are appended at once while the window has them.
        // Blanks and tabs between plain bytes only make the next one write a
        // folded space first (two writes, which the same limit test allows),
        // so such a gap and the byte after it are taken in the run as well.
        int64_t at = in.next;
        for (;;) {
          // Plain bytes, up to the limit test's last pass (stored at most
          // kStatementBufferSize - 3 before each).
          const int64_t room = static_cast<int64_t>(kStatementBufferSize - 2 - stored);
          const int64_t take = TakeRun(in.bytes + at, std::min(in.length - at, room), aliasLength > 0, aliasLast,
                                       statement + stored, kStatementBufferSize - stored, letterSeen, foldedSpaces);
          stored += static_cast<int32_t>(take);
          at += take;
          if (at == in.length || stored > kStatementBufferSize - 3) break;
          const uint8_t b = in.bytes[at];
          if (b != ' ' && b != '\t') break;
          int64_t after = at + 1;
          while (after < in.length && (in.bytes[after] == ' ' || in.bytes[after] == '\t')) ++after;
          if (after == in.length) break;
          const uint8_t x = in.bytes[after];
          if (!kPlain.plain[x] || (aliasLength > 0 && x == aliasLast)) break;
          statement[stored++] = ' ';
          ++foldedSpaces;
          statement[stored++] = static_cast<char>(x);
          letterSeen |= IsAsciiLetter(x);
          at = after + 1;
        }
        statement[stored] = 0;
        in.next = at;
      }
    }
    if (!in.Next(&byte)) return kNoStatement;
  }
}

}  // namespace

KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  if (handle == KV_INVALID_HANDLE || statement == nullptr) return ERROR_INVALID_PARAMETER;
  ReadAhead in(handle, kStatementWindow);
  if (!in.Start()) return ReadStatementByteByByte(handle, statement, defAlias);
  return ReadThroughWindow(in, statement, defAlias);
}

KV_RESULT ReadStatement(StatementStream& stream, char* statement, const char* defAlias) noexcept {
  ReadAhead& in = stream.window;
  if (in.handle == KV_INVALID_HANDLE || statement == nullptr) return ERROR_INVALID_PARAMETER;
  if (!in.Start()) return ReadStatementByteByByte(in.handle, statement, defAlias);
  return ReadThroughWindow(in, statement, defAlias);
}

}  // namespace eps
