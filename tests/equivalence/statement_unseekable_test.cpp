// On a handle that cannot seek (a pipe) the statement reader reads byte by
// byte, as it always did: the same statements and positions as the plain
// reader on the same stream, nothing read ahead and lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvkrnx.h"
#include "statement_reader.h"

namespace {

// A pipe holding text, then closed by its writer: its reader sees the text
// and then the end. The text stays below the pipe's capacity, so no second
// thread is needed to write it.
struct Fifo {
  std::string dir;
  std::string path;
  int writeEnd = -1;
  explicit Fifo(const std::string& name) {
    char templ[] = "/tmp/kv_fifo_XXXXXX";
    EXPECT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    path = dir + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writeEnd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // does not wait for a reader
    EXPECT_GE(writeEnd, 0);
  }
  ~Fifo() {
    if (writeEnd >= 0) ::close(writeEnd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  KV_HANDLE Open() const {
    std::vector<KV_WCHAR> w(path.size() + 1);
    KernelUtf8ToWide(path.c_str(), w.data(), static_cast<int32_t>(w.size()));
    return KernelOpen(w.data(), KV_ACCESS_READ, KV_MODE_READ);
  }
  void WriteAndClose(const std::string& text) {
    EXPECT_EQ(::write(writeEnd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writeEnd);
    writeEnd = -1;
  }
};

TEST(StatementReaderPipe, ReadsAPipeAsTheByteReaderDoes) {
  std::string text = "%!PS-Adobe-3.0 EPSF-3.0\r\n/width 640 def\r\n/a 1 def /b 2 def\r\n/x 100 bd\r\n";
  for (int i = 0; i < 200; ++i) text += "/n" + std::to_string(i) + " {gsave 1 2 moveto} bind def\r\nwidth height 8\r\n";
  text += "12 34\r\nabc\r\nlast line without end";
  ASSERT_LT(text.size(), 60000u);
  Fifo fa("a"), fb("b");
  const KV_HANDLE a = fa.Open();
  const KV_HANDLE b = fb.Open();
  ASSERT_NE(a, KV_INVALID_HANDLE);
  ASSERT_NE(b, KV_INVALID_HANDLE);
  fa.WriteAndClose(text);
  fb.WriteAndClose(text);
  ASSERT_LT(KernelSeek(b, -1, KV_SEEK_CUR), 0);  // it really cannot seek back
  char sa[eps::kStatementBufferSize] = "", sb[eps::kStatementBufferSize] = "";
  int statements = 0;
  for (;;) {
    const eps::StatementRead ra = eps::ReadStatementByteByByte(a, sa, "bd");
    ASSERT_EQ(ra, eps::ReadStatement(b, sb, "bd")) << statements;
    ASSERT_STREQ(sa, sb) << statements;
    ASSERT_EQ(KernelSeek(a, 0, KV_SEEK_CUR), KernelSeek(b, 0, KV_SEEK_CUR)) << statements;
    if (ra != eps::StatementRead::kStatement) break;
    ++statements;
  }
  EXPECT_GT(statements, 400);
  EXPECT_STREQ(sb, "last line without end");
  KernelClose(a);
  KernelClose(b);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

}  // namespace
