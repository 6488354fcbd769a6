// Statement reader: turns PostScript prolog text into normalised one-line
// statements, one per call.
#ifndef EPS_STATEMENT_READER_H
#define EPS_STATEMENT_READER_H

#include "kvkrnx.h"

namespace eps {

// Capacity of a statement buffer, terminator included.
inline constexpr int32_t kStatementBufferSize = 5000;

// Result of ReadStatement when no statement could be read: end of file, a
// failed read, a CR without LF, or a statement that would not fit. Never
// leaves the prolog scan.
inline constexpr KV_RESULT kNoStatement = -1;

// Reads one statement from the current position of handle into statement
// (kStatementBufferSize bytes). Blanks and line ends fold into single spaces,
// braces are dropped, a name definition spanning several lines is kept
// together until the "def" (or defAlias, never null, "" for none) closing it.
// Answers 1 with the text NUL-terminated, kNoStatement, or
// ERROR_INVALID_PARAMETER for handle -1 or a null buffer (nothing read).
// After 1 the file stands just after the statement's last byte, and after
// any answer exactly where reading byte by byte would leave it: the reader
// reads ahead through a small window and gives the unused bytes back with
// one relative seek. A handle that cannot seek back is read byte by byte.
KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept;

// The same rules, one KernelRead per byte and a relative seek of -1 for the
// one looked-ahead byte: the reference ReadStatement must equal.
KV_RESULT ReadStatementByteByByte(KV_HANDLE handle, char* statement, const char* defAlias) noexcept;

// Bytes ReadStatement reads ahead per refill. A prolog statement is some 40
// bytes; the give-back seek makes a larger window cost only a copy.
inline constexpr int64_t kStatementWindow = 256;

}  // namespace eps

#endif
