// A candidate for eps::ReadStatement that reads the file through a small
// window instead of one KernelRead per byte: the same statements, results and
// file positions, with one read and at most one seek per call in the common
// case. The bytes of the window that the statement did not use are given
// back with one relative seek before returning, so that after the call the
// file stands exactly where the byte-by-byte reader leaves it. Like the peek
// of the byte-by-byte reader, this needs a handle that can seek backwards.
#ifndef KV_BENCH_STATEMENT_WINDOW_H
#define KV_BENCH_STATEMENT_WINDOW_H

#include "kvkrnx.h"

namespace kvbench {

// Bytes read ahead per refill. A statement is some 40 bytes in typical
// prologs; the give-back seek makes a larger window cost only a memcpy.
inline constexpr int64_t kStatementWindow = 256;

// Same contract as eps::ReadStatement.
KV_RESULT ReadStatementWindowed(KV_HANDLE handle, char* statement, const char* defAlias) noexcept;

}  // namespace kvbench

#endif
