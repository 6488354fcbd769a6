// The statement reader, which reads through a window, against the byte-by-
// byte reader: on arbitrary prolog-like text, call after call, the same
// result, the same buffer contents (including what an unsuccessful call
// leaves behind) and the same file position, also after calls that fail.
// Statements longer than the window and the 5000-byte limit, definitions
// closed by "def" or an alias with the peek at a window's edge, CR without
// LF and end of file in the middle of a statement are all in the mix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvkrnx.h"
#include "statement_reader.h"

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

// A prolog file opened twice, for the byte reader (a) and the reader under
// test (b), with the same garbage in both statement buffers: an unsuccessful
// call may leave it.
struct TwoReaders {
  TempFile file;
  KV_HANDLE a;
  KV_HANDLE b;
  std::vector<char> sa, sb;
  explicit TwoReaders(const std::string& text)
      : file(text), sa(eps::kStatementBufferSize, 'Q'), sb(eps::kStatementBufferSize, 'Q') {
    const std::vector<KV_WCHAR> name = file.Wide();
    a = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    b = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    sa.back() = sb.back() = 0;
  }
  ~TwoReaders() {
    KernelClose(a);
    KernelClose(b);
  }
  bool Open() const { return a != KV_INVALID_HANDLE && b != KV_INVALID_HANDLE; }
};

TEST(StatementWindow, SameStatementsResultsAndPositionsAsTheByteReader) {
  std::mt19937_64 rng(42);
  int64_t statements = 0;
  int64_t failures = 0;
  for (int round = 0; round < 1000; ++round) {
    TwoReaders r(MakeProlog(rng, 20 + rng() % 400));
    ASSERT_TRUE(r.Open());
    const KV_HANDLE a = r.a, b = r.b;
    std::vector<char>& sa = r.sa;
    std::vector<char>& sb = r.sb;
    const char* alias = (round % 3 == 0) ? "bd" : (round % 3 == 1) ? "" : "x";
    // Past a failed call too (a bare CR, an over-long statement): the next
    // call starts where the failure left the file. Up to the end of the file.
    const int64_t size = KernelSeek(a, 0, KV_SEEK_END);
    KernelSeek(a, 0, KV_SEEK_SET);
    for (int call = 0; call < 5000; ++call) {
      const eps::StatementRead ra = eps::ReadStatementByteByByte(a, sa.data(), alias);
      const eps::StatementRead rb = eps::ReadStatement(b, sb.data(), alias);
      ASSERT_EQ(ra, rb) << "round " << round << " call " << call;
      ASSERT_EQ(sa, sb) << "round " << round << " call " << call;
      const int64_t at = KernelSeek(a, 0, KV_SEEK_CUR);
      ASSERT_EQ(at, KernelSeek(b, 0, KV_SEEK_CUR)) << "round " << round << " call " << call;
      if (ra == eps::StatementRead::kStatement) ++statements;
      else ++failures;
      if (ra != eps::StatementRead::kStatement && at == size) break;
    }
  }
  EXPECT_GT(statements, 5000);  // the mix really produces statements
  EXPECT_GT(failures, 1500);    // and failed calls in the middle of files
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

// The prolog scan's stream: one read-ahead for many statements. Call after
// call the same results and texts as the byte reader, the stream's logical
// position (the file's less what it holds unread) where the byte reader
// stands, and once the stream is gone the file itself there too.
TEST(StatementWindow, StreamGivesTheByteReadersStatementsAndPosition) {
  std::mt19937_64 rng(7);
  int64_t statements = 0;
  for (int round = 0; round < 600; ++round) {
    TwoReaders r(MakeProlog(rng, 20 + rng() % 1200));
    ASSERT_TRUE(r.Open());
    const KV_HANDLE a = r.a, b = r.b;
    std::vector<char>& sa = r.sa;
    std::vector<char>& sb = r.sb;
    const char* alias = (round % 3 == 0) ? "bd" : (round % 3 == 1) ? "" : "f";
    const int calls = 1 + static_cast<int>(rng() % 200);  // the stream may go in mid-file
    {
      eps::StatementStream stream(b);
      for (int call = 0; call < calls; ++call) {
        const eps::StatementRead ra = eps::ReadStatementByteByByte(a, sa.data(), alias);
        const eps::StatementRead rb = eps::ReadStatement(stream, sb.data(), alias);
        ASSERT_EQ(ra, rb) << "round " << round << " call " << call;
        ASSERT_EQ(sa, sb) << "round " << round << " call " << call;
        const int64_t logical = KernelSeek(b, 0, KV_SEEK_CUR) - (stream.window.length - stream.window.next);
        ASSERT_EQ(KernelSeek(a, 0, KV_SEEK_CUR), logical) << "round " << round << " call " << call;
        if (ra == eps::StatementRead::kStatement) ++statements;
      }
    }
    ASSERT_EQ(KernelSeek(a, 0, KV_SEEK_CUR), KernelSeek(b, 0, KV_SEEK_CUR)) << "round " << round;
  }
  EXPECT_GT(statements, 5000);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

// A statement that starts anywhere in a file: at its first byte (no byte
// before it to seek back to) and at every later position.
TEST(StatementWindow, SameFromEveryStartingPosition) {
  const std::string text = "/a 1 def /b 2 def\r\n%%x\r\n/dopic {\r\ngsave\r\nimage\r\n} def\r\ndopic\r\nFFFF\r\n";
  const TempFile file(text);
  const std::vector<KV_WCHAR> name = file.Wide();
  for (size_t start = 0; start <= text.size(); ++start) {
    KV_HANDLE a = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    KV_HANDLE b = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    KernelSeek(a, static_cast<int64_t>(start), KV_SEEK_SET);
    KernelSeek(b, static_cast<int64_t>(start), KV_SEEK_SET);
    char sa[eps::kStatementBufferSize] = "previous", sb[eps::kStatementBufferSize] = "previous";
    for (int call = 0; call < 12; ++call) {
      ASSERT_EQ(eps::ReadStatementByteByByte(a, sa, "bd"), eps::ReadStatement(b, sb, "bd")) << start << " " << call;
      ASSERT_STREQ(sa, sb) << start << " " << call;
      ASSERT_EQ(KernelSeek(a, 0, KV_SEEK_CUR), KernelSeek(b, 0, KV_SEEK_CUR)) << start << " " << call;
    }
    KernelClose(a);
    KernelClose(b);
  }
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

TEST(StatementWindow, RefusesWhatTheByteReaderRefuses) {
  char buffer[eps::kStatementBufferSize] = "previous";
  EXPECT_EQ(eps::ReadStatement(KV_INVALID_HANDLE, buffer, ""), eps::StatementRead::kInvalidParameter);
  EXPECT_STREQ(buffer, "previous");
}

}  // namespace
