// Linked into epsx_bench_candidate only: the windowed reader takes the place
// of eps::ReadStatement (the archive's own reader is then never pulled in), so
// fltInfo and fltLoad can be measured with it end to end.
#include "statement_reader.h"
#include "statement_window.h"

namespace eps {

KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  return kvbench::ReadStatementWindowed(handle, statement, defAlias);
}

}  // namespace eps
