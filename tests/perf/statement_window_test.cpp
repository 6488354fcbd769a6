// The windowed statement reader against the filter's byte-by-byte reader:
// on arbitrary prolog-like text, call after call, the same result, the same
// buffer contents (including what an unsuccessful call leaves behind) and
// the same file position. Statements longer than the window, definitions
// closed by "def" or an alias with the peek at a window's edge, CR without LF
// and end of file in the middle of a statement are all in the mix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvkrnx.h"
#include "statement_reader.h"
#include "statement_window.h"

namespace {

std::string MakeProlog(std::mt19937_64& rng, size_t pieces) {
  static const char* kPieces[] = {"/", "{", "}", "def", " def", "bd", " bd", "undef", " ", "  ", "\t", "\r\n", "\n",
                                  "\r\n\r\n", "image", "width", "12", "/31/99", "[", "]", "%%Comment", "%!PS-Adobe-3.0",
                                  "bind def", "x", "A", "(text)", "\r", "\x01", "\x7f", "\xff", "0 0 1"};
  std::string s;
  for (size_t i = 0; i < pieces; ++i) {
    const unsigned r = static_cast<unsigned>(rng() % 100);
    if (r < 2) {
      s.append(static_cast<size_t>(rng() % 6000), static_cast<char>('a' + rng() % 26));  // over the window and the limit
    } else if (r < 4) {
      s.push_back(static_cast<char>(rng()));
    } else {
      // A bare CR ends the reading at once: keep it rare so files go on.
      const size_t k = rng() % (sizeof kPieces / sizeof *kPieces);
      if (kPieces[k][0] == '\r' && kPieces[k][1] == 0 && rng() % 8 != 0) continue;
      s += kPieces[k];
    }
  }
  return s;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/kv_statement_window_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::vector<KV_WCHAR> Wide() const {
    std::vector<KV_WCHAR> w(path.size() + 1);
    KernelUtf8ToWide(path.c_str(), w.data(), static_cast<int32_t>(w.size()));
    return w;
  }
};

TEST(StatementWindow, SameStatementsResultsAndPositionsAsTheByteReader) {
  std::mt19937_64 rng(42);
  int64_t statements = 0;
  for (int round = 0; round < 1000; ++round) {
    const TempFile file(MakeProlog(rng, 20 + rng() % 400));
    const std::vector<KV_WCHAR> name = file.Wide();
    KV_HANDLE a = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    KV_HANDLE b = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    ASSERT_NE(a, KV_INVALID_HANDLE);
    ASSERT_NE(b, KV_INVALID_HANDLE);
    // Same garbage in both buffers: an unsuccessful call may leave it.
    std::vector<char> sa(eps::kStatementBufferSize, 'Q'), sb(eps::kStatementBufferSize, 'Q');
    sa.back() = sb.back() = 0;
    const char* alias = (round % 3 == 0) ? "bd" : (round % 3 == 1) ? "" : "x";
    for (int call = 0;; ++call) {
      const KV_RESULT ra = eps::ReadStatement(a, sa.data(), alias);
      const KV_RESULT rb = kvbench::ReadStatementWindowed(b, sb.data(), alias);
      ASSERT_EQ(ra, rb) << "round " << round << " call " << call;
      ASSERT_EQ(sa, sb) << "round " << round << " call " << call;
      ASSERT_EQ(KernelSeek(a, 0, KV_SEEK_CUR), KernelSeek(b, 0, KV_SEEK_CUR)) << "round " << round << " call " << call;
      if (ra != SUCCESS) break;
      ++statements;
    }
    KernelClose(a);
    KernelClose(b);
  }
  EXPECT_GT(statements, 5000);  // the mix really produces statements
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

TEST(StatementWindow, RefusesWhatTheByteReaderRefuses) {
  char buffer[eps::kStatementBufferSize] = "previous";
  EXPECT_EQ(kvbench::ReadStatementWindowed(KV_INVALID_HANDLE, buffer, ""), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(buffer, "previous");
}

}  // namespace
