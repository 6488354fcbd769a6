// Statement reader. The rules are few but their interplay matters: the file
// position after a statement must be exact, since the hex raster loader
// starts decoding right where the last statement of the prolog ended.
#include "statement_reader.h"

#include <cstring>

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

// The read-ahead window. Next() takes a byte (a refill that delivers nothing
// fails as a one-byte read would), Peek() looks at it without taking it; the
// destructor gives back what the call did not take, so the file stands where
// the byte reader would have left it.
struct Window {
  KV_HANDLE handle;
  uint8_t bytes[kStatementWindow];
  int64_t length = 0;
  int64_t next = 0;

  explicit Window(KV_HANDLE h) noexcept : handle(h) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window is used only on a handle that has shown it seeks back: one
  // byte back, then read from there, the byte before the position skipped.
  // At the start of a file, on a handle that cannot seek, or when nothing
  // comes back, the position is left as it was and the caller reads byte by
  // byte instead.
  bool Start() noexcept {
    if (KernelSeek(handle, -1, KV_SEEK_CUR) < 0) return false;
    if (!Fill() || length < 1) {
      KernelSeek(handle, 1 - length, KV_SEEK_CUR);
      length = next = 0;
      return false;
    }
    next = 1;
    return true;
  }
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
  ~Window() {
    if (next < length) KernelSeek(handle, next - length, KV_SEEK_CUR);
  }
};

}  // namespace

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

KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  if (handle == KV_INVALID_HANDLE || statement == nullptr) return ERROR_INVALID_PARAMETER;
  Window in(handle);
  if (!in.Start()) return ReadStatementByteByByte(handle, statement, defAlias);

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
        int64_t at = in.next;
        while (at < in.length && stored <= kStatementBufferSize - 3) {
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
    if (!in.Next(&byte)) return kNoStatement;
  }
}

}  // namespace eps
