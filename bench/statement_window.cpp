// The statement reader's rules, unchanged, over a read-ahead window. Only the
// two ways to the file differ from the byte-by-byte reader: Next() takes the
// next byte (a refill that delivers nothing ends the call as a failed one-byte
// read would), Peek() looks at it without taking it. Every way out gives the
// unused rest of the window back.
#include "statement_window.h"

#include <cstring>

#include "statement_reader.h"

namespace kvbench {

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

struct Window {
  KV_HANDLE handle = KV_INVALID_HANDLE;
  uint8_t bytes[kStatementWindow];
  int64_t length = 0;
  int64_t next = 0;

  bool Fill() noexcept {
    const int64_t got = KernelRead(handle, bytes, kStatementWindow);
    length = got > 0 ? (got < kStatementWindow ? got : kStatementWindow) : 0;
    next = 0;
    return length > 0;
  }
  bool Next(uint8_t* b) noexcept {
    if (next == length && !Fill()) return false;
    *b = bytes[next++];
    return true;
  }
  bool Peek(uint8_t* b) noexcept {
    if (next == length && !Fill()) return false;
    *b = bytes[next];
    return true;
  }
  // Gives back what the statement did not use.
  ~Window() {
    if (next < length) KernelSeek(handle, next - length, KV_SEEK_CUR);
  }
};

}  // namespace

KV_RESULT ReadStatementWindowed(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  if (handle == KV_INVALID_HANDLE || statement == nullptr) return ERROR_INVALID_PARAMETER;
  constexpr int32_t kSize = eps::kStatementBufferSize;
  constexpr KV_RESULT kNone = eps::kNoStatement;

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

  Window in;
  in.handle = handle;
  uint8_t byte = 0;
  if (!in.Next(&byte)) return kNone;
  for (;;) {
    if (stored > kSize - 3) return kNone;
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
        if (!in.Next(&byte) || byte != '\n') return kNone;
      }
      if (openNames > 0) {
        spacePending = true;
      } else if (stored > 0 && letterSeen) {
        statement[stored] = 0;
        return SUCCESS;
      }
    } else {
      const int32_t writes = ((spacePending && stored > 0) ? 1 : 0) + ((openNames > 0 && slashPending) ? 1 : 0) + 1;
      if (stored + writes > kSize - 1) return kNone;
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

      // The text can end with "def" or the alias only when this byte is
      // their last character: the comparisons are skipped otherwise.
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
        if (!in.Peek(&next)) return kNone;
        if (next >= 0x20) {
          statement[stored] = 0;
          return SUCCESS;
        }
      } else if (!spacePending) {
        // A run of plain bytes after a stored one: each would pass the limit
        // test, write itself alone (no slash is pending after a store, and no
        // space here; one stays pending when it met an empty text) and close
        // nothing, so they are appended in one go while the window has them.
        int64_t at = in.next;
        while (at < in.length && stored <= kSize - 3) {
          const uint8_t b = in.bytes[at];
          if (!kPlain.plain[b] || (aliasLength > 0 && b == aliasLast)) break;
          letterSeen |= IsAsciiLetter(b);
          statement[stored++] = static_cast<char>(b);
          ++at;
        }
        statement[stored] = 0;
        in.next = at;
      }
    }
    if (!in.Next(&byte)) return kNone;
  }
}

}  // namespace kvbench
