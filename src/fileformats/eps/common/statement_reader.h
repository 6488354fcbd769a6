// Statement reader: turns PostScript prolog text into normalised one-line
// statements, one per call, reading the file one byte at a time through the
// kernel (whose read buffering keeps that cheap).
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
// After 1 the file stands just after the statement's last byte; at most one
// looked-ahead byte is given back with a relative seek of -1.
KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept;

}  // namespace eps

#endif
