// Statement reader: turns PostScript prolog text into normalised one-line
// statements, one per call.
#ifndef EPS_STATEMENT_READER_H
#define EPS_STATEMENT_READER_H

#include "internal/kvlimits_.h"
#include "kvkrnx.h"

namespace eps {

// Capacity of a statement buffer, terminator included.
using kv::kStatementBufferSize;

// What ReadStatement answers; it never leaves the prolog scan, so it is no
// result code of the kernel's.
enum class StatementRead : uint8_t {
  kStatement,         // the text stands NUL-terminated in the buffer
  kNoStatement,       // end of file, a failed read, a CR without LF, or a statement that would not fit
  kInvalidParameter,  // handle -1 or a null buffer: nothing read
};

// Reads one statement from the current position of handle into statement
// (kStatementBufferSize bytes). Blanks and line ends fold into single spaces,
// braces are dropped, a name definition spanning several lines is kept
// together until the "def" (or defAlias, never null, "" for none) closing it.
// After kStatement the file stands just after the statement's last byte, and after
// any answer exactly where reading byte by byte would leave it: the reader
// reads ahead through a small window and gives the unused bytes back with
// one relative seek. A handle that cannot seek back is read byte by byte.
StatementRead ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept;

// The same rules (one template in the source file serves both), one
// KernelRead per byte and a relative seek of -1 for the one looked-ahead
// byte: what ReadStatement falls back to on a handle that cannot seek back.
StatementRead ReadStatementByteByByte(KV_HANDLE handle, char* statement, const char* defAlias) noexcept;

// Bytes ReadStatement reads ahead per refill. A prolog statement is some 40
// bytes; the give-back seek makes a larger window cost only a copy.
inline constexpr int64_t kStatementWindow = 256;
// Bytes a StatementStream reads ahead per refill.
inline constexpr int64_t kStreamWindow = 8192;

// The read-ahead behind ReadStatement. On its own it serves one statement;
// kept as a StatementStream it serves many in a row, so a caller reading a
// whole prolog pays one read per window instead of a seek back, a read and a
// give-back seek per statement. Whoever holds it must not touch the handle
// otherwise meanwhile; when it goes, it gives back the bytes not taken, so
// the file stands where reading byte by byte would have left it.
struct ReadAhead {
  KV_HANDLE handle;
  int64_t capacity;
  int64_t length = 0;
  int64_t next = 0;
  bool started = false;
  uint8_t bytes[kStreamWindow];

  ReadAhead(KV_HANDLE h, int64_t window) noexcept : handle(h), capacity(window) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { GiveBack(); }

  // Shows that the handle seeks back (one byte back, then reads from there,
  // the byte before the position skipped). At the start of a file, on a
  // handle that cannot seek, or when nothing comes back, the position is
  // left as it was and false answered: the caller reads byte by byte.
  bool Start() noexcept;
  bool Fill() noexcept;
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
  // Seeks back over the bytes read ahead and not taken.
  void GiveBack() noexcept;
};

// Many statements in a row from one handle (the prolog scan).
struct StatementStream {
  ReadAhead window;
  explicit StatementStream(KV_HANDLE handle) noexcept : window(handle, kStreamWindow) {}
};

// ReadStatement's rules, through a stream: the same results and texts as
// calls of ReadStatement one after the other, and once the stream is gone
// the same file position.
StatementRead ReadStatement(StatementStream& stream, char* statement, const char* defAlias) noexcept;

}  // namespace eps

#endif
