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

}  // namespace

KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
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
