// Kernel file handles on real files: buffering seen from outside, write
// failures that must surface, the write-open that replaces old contents.
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel_test_util.h"

namespace {

using kt::Wide;

class Files : public kt::KernelTest {
 protected:
  KV_HANDLE OpenRead(const std::string& path) {
    return KernelOpen(Wide(path).c_str(), KV_ACCESS_READ, KV_MODE_READ);
  }
  KV_HANDLE OpenWrite(const std::string& path) {
    return KernelOpen(Wide(path).c_str(), KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE);
  }
  kt::TempDir dir;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST_F(Files, OneByteReadsAcrossBufferBoundariesAndSeekBack) {
  const std::string data = Pattern(200 * 1024 + 7);
  kt::WriteAll(dir / "in.bin", data);
  KV_HANDLE h = OpenRead(dir / "in.bin");
  ASSERT_NE(h, KV_INVALID_HANDLE);
  std::string got;
  char c;
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(KernelRead(h, &c, 1), 1) << i;
    got.push_back(c);
    if (i % 40000 == 39999) {  // step back one byte and read it again
      ASSERT_EQ(KernelSeek(h, -1, KV_SEEK_CUR), static_cast<int64_t>(i));
      ASSERT_EQ(KernelRead(h, &c, 1), 1);
      ASSERT_EQ(c, got.back());
    }
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(KernelRead(h, &c, 1), 0);  // end of file is a short read
  // A large read that starts inside the buffer and runs past it.
  ASSERT_EQ(KernelSeek(h, 10, KV_SEEK_SET), 10);
  ASSERT_EQ(KernelRead(h, &c, 1), 1);
  std::vector<char> big(150 * 1024);
  ASSERT_EQ(KernelRead(h, big.data(), static_cast<int64_t>(big.size())), static_cast<int64_t>(big.size()));
  EXPECT_EQ(std::string(big.data(), big.size()), data.substr(11, big.size()));
  EXPECT_EQ(KernelSeek(h, 0, KV_SEEK_END), static_cast<int64_t>(data.size()));
  EXPECT_EQ(KernelClose(h), SUCCESS);
}

// Reads of every size class in any order, with seeks back into bytes the
// buffer still holds and past them: a read of a whole buffer or more takes
// what the buffer holds and the rest straight from the file.
TEST_F(Files, ReadsOfMixedSizesGiveTheFileInOrder) {
  const std::string data = Pattern(1024 * 1024 + 333);
  kt::WriteAll(dir / "in.bin", data);
  KV_HANDLE h = OpenRead(dir / "in.bin");
  ASSERT_NE(h, KV_INVALID_HANDLE);
  const int64_t sizes[] = {1, 7, 4096, 65535, 65536, 65537, 200000};
  uint64_t state = 12345;
  int64_t pos = 0;
  std::vector<char> out(200000);
  for (int step = 0; step < 400; ++step) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    if ((state >> 60) == 0) {  // now and then a seek, mostly backwards
      pos = static_cast<int64_t>((state >> 20) % data.size());
      ASSERT_EQ(KernelSeek(h, pos, KV_SEEK_SET), pos);
      continue;
    }
    const int64_t want = sizes[(state >> 33) % 7];
    const int64_t expect = std::min<int64_t>(want, static_cast<int64_t>(data.size()) - pos);
    ASSERT_EQ(KernelRead(h, out.data(), want), expect) << step;
    ASSERT_EQ(std::string(out.data(), static_cast<size_t>(expect)),
              data.substr(static_cast<size_t>(pos), static_cast<size_t>(expect)))
        << step;
    pos += expect;
    ASSERT_EQ(KernelSeek(h, 0, KV_SEEK_CUR), pos) << step;
    if (pos == static_cast<int64_t>(data.size())) {
      pos = 0;
      ASSERT_EQ(KernelSeek(h, 0, KV_SEEK_SET), 0);
    }
  }
  EXPECT_EQ(KernelClose(h), SUCCESS);
}

TEST_F(Files, MixedReadWriteSeekStaysCoherent) {
  KV_HANDLE h = OpenWrite(dir / "mixed.bin");
  ASSERT_NE(h, KV_INVALID_HANDLE);
  ASSERT_EQ(KernelWrite(h, "hello world", 11), 11);
  EXPECT_EQ(KernelSeek(h, 0, KV_SEEK_END), 11);  // buffered bytes count in the size
  ASSERT_EQ(KernelSeek(h, 0, KV_SEEK_SET), 0);
  char buf[32] = {};
  ASSERT_EQ(KernelRead(h, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(KernelWrite(h, "XY", 2), 2);  // overwrites " w" right after the read
  ASSERT_EQ(KernelRead(h, buf, 4), 4);    // and reading goes on after it
  EXPECT_EQ(std::string(buf, 4), "orld");
  ASSERT_EQ(KernelSeek(h, 0, KV_SEEK_SET), 0);
  ASSERT_EQ(KernelRead(h, buf, 32), 11);
  EXPECT_EQ(std::string(buf, 11), "helloXYorld");
  // A write far past the end leaves a hole of zeros.
  ASSERT_EQ(KernelSeek(h, 20, KV_SEEK_SET), 20);
  ASSERT_EQ(KernelWrite(h, "!", 1), 1);
  EXPECT_EQ(KernelClose(h), SUCCESS);
  EXPECT_EQ(kt::ReadAll(dir / "mixed.bin"), std::string("helloXYorld") + std::string(9, '\0') + "!");
}

TEST_F(Files, WriteOpenReplacesLongerOldContents) {
  kt::WriteAll(dir / "old.eps", std::string(100, 'x'));
  KV_HANDLE h = OpenWrite(dir / "old.eps");
  ASSERT_NE(h, KV_INVALID_HANDLE);
  ASSERT_EQ(KernelWrite(h, "short", 5), 5);
  ASSERT_EQ(KernelClose(h), SUCCESS);
  EXPECT_EQ(kt::ReadAll(dir / "old.eps"), "short");
  // Appending keeps them.
  h = KernelOpen(Wide(dir / "old.eps").c_str(), KV_ACCESS_WRITE | KV_ACCESS_APPEND | KV_ACCESS_CREATE,
                 KV_MODE_WRITE);
  ASSERT_NE(h, KV_INVALID_HANDLE);
  ASSERT_EQ(KernelWrite(h, "+more", 5), 5);
  ASSERT_EQ(KernelClose(h), SUCCESS);
  EXPECT_EQ(kt::ReadAll(dir / "old.eps"), "short+more");
}

TEST_F(Files, RefusedSeeksAnswerMinusOneAndKeepThePosition) {
  kt::WriteAll(dir / "s.bin", "0123456789");
  KV_HANDLE h = OpenRead(dir / "s.bin");
  ASSERT_EQ(KernelSeek(h, 4, KV_SEEK_SET), 4);
  EXPECT_EQ(KernelSeek(h, -5, KV_SEEK_CUR), -1);
  EXPECT_EQ(KernelSeek(h, -1, KV_SEEK_SET), -1);
  EXPECT_EQ(KernelSeek(h, -11, KV_SEEK_END), -1);
  EXPECT_EQ(KernelSeek(h, INT64_MAX, KV_SEEK_END), -1);
  EXPECT_EQ(KernelSeek(h, 0, 7), -1);
  char c;
  ASSERT_EQ(KernelRead(h, &c, 1), 1);
  EXPECT_EQ(c, '4');
  EXPECT_EQ(KernelSeek(h, 100, KV_SEEK_SET), 100);  // past the end is allowed, reads nothing
  EXPECT_EQ(KernelRead(h, &c, 1), 0);
  EXPECT_EQ(KernelClose(h), SUCCESS);
}

TEST_F(Files, FullDeviceFailuresSurface) {
  // Buffered: the write looks accepted, the close reports the loss.
  KV_HANDLE h = KernelOpen(u"/dev/full", KV_ACCESS_WRITE, KV_MODE_WRITE);
  ASSERT_NE(h, KV_INVALID_HANDLE);
  EXPECT_EQ(KernelWrite(h, "abc", 3), 3);
  EXPECT_EQ(KernelClose(h), ERROR_FILE_WRITE);
  // Direct: a write larger than the buffer comes back short at once, and so
  // does every later write.
  h = KernelOpen(u"/dev/full", KV_ACCESS_WRITE, KV_MODE_WRITE);
  std::vector<char> big(100 * 1024, 'z');
  EXPECT_LT(KernelWrite(h, big.data(), static_cast<int64_t>(big.size())), static_cast<int64_t>(big.size()));
  EXPECT_EQ(KernelWrite(h, "a", 1), 0);
  EXPECT_EQ(KernelClose(h), ERROR_FILE_WRITE);
}

TEST_F(Files, WriteLimitActsAtFlushAndStaysFailed) {
  KV_HANDLE h = OpenWrite(dir / "limited.bin");
  ASSERT_NE(h, KV_INVALID_HANDLE);
  KernelDebugSetWriteLimit(100);
  const std::string chunk(60, 'a');
  EXPECT_EQ(KernelWrite(h, chunk.data(), 60), 60);
  EXPECT_EQ(KernelWrite(h, chunk.data(), 60), 60);  // still in the buffer
  ASSERT_EQ(KernelSeek(h, 0, KV_SEEK_SET), 0);
  char c;
  EXPECT_EQ(KernelRead(h, &c, 1), 1);    // the read flushes: only 100 bytes get out
  EXPECT_EQ(KernelWrite(h, "b", 1), 0);  // from now on every write is short
  EXPECT_EQ(KernelClose(h), ERROR_FILE_WRITE);
  KernelDebugSetWriteLimit(-1);
  EXPECT_EQ(kt::ReadAll(dir / "limited.bin").size(), 100u);
}

TEST_F(Files, BadNamesAccessAndHandlesAreRefused) {
  kt::WriteAll(dir / "f", "x");
  const char16_t lone[] = {u'/', 0xD800, u'x', 0};
  struct {
    const char16_t* name;
    int32_t access;
  } cases[] = {
      {nullptr, KV_ACCESS_READ},
      {u"", KV_ACCESS_READ},
      {lone, KV_ACCESS_READ},  // invalid UTF-16 never becomes some other name
      {u"/nonexistent-dir/none", KV_ACCESS_READ},
      {u"/tmp", KV_ACCESS_READ},       // a directory is not a file
      {u"srcMemory", KV_ACCESS_READ},  // no stream open: not a file of that name either
  };
  for (const auto& c : cases) EXPECT_EQ(KernelOpen(c.name, c.access, KV_MODE_READ), KV_INVALID_HANDLE);
  EXPECT_EQ(KernelOpen(Wide(dir / "f").c_str(), 3, KV_MODE_READ), KV_INVALID_HANDLE);

  KV_HANDLE h = OpenRead(dir / "f");
  ASSERT_NE(h, KV_INVALID_HANDLE);
  EXPECT_EQ(KernelWrite(h, "y", 1), -1);  // opened for reading
  EXPECT_EQ(KernelClose(h), SUCCESS);
  for (KV_HANDLE bad : {h, KV_INVALID_HANDLE, KV_HANDLE{0}, KV_HANDLE{1}}) {
    char c;
    EXPECT_EQ(KernelRead(bad, &c, 1), -1);
    EXPECT_EQ(KernelWrite(bad, &c, 1), -1);
    EXPECT_EQ(KernelSeek(bad, 0, KV_SEEK_SET), -1);
    EXPECT_EQ(KernelClose(bad), ERROR_INVALID_PARAMETER);
  }
}

// A handle this thread used a moment ago and another thread closed is gone
// here too.
TEST_F(Files, AHandleClosedOnAnotherThreadIsGoneEverywhere) {
  kt::WriteAll(dir / "t.bin", "ab");
  KV_HANDLE h = OpenRead(dir / "t.bin");
  char c;
  ASSERT_EQ(KernelRead(h, &c, 1), 1);
  int32_t closed = 0;
  std::thread([&] { closed = KernelClose(h); }).join();
  EXPECT_EQ(closed, SUCCESS);
  EXPECT_EQ(KernelRead(h, &c, 1), -1);
  EXPECT_EQ(KernelReopenHandle(h, 0, 0x100, nullptr), KV_INVALID_HANDLE);
  EXPECT_EQ(KernelClose(h), ERROR_INVALID_PARAMETER);
}

TEST_F(Files, WideNamesReachTheDiskAsUtf8) {
  const std::string name = dir /
                           "gr\xC3\xB6\xC3\x9F"
                           "e-\xF0\x9F\x98\x80.bin";  // non-BMP too
  KV_HANDLE h = OpenWrite(name);
  ASSERT_NE(h, KV_INVALID_HANDLE);
  ASSERT_EQ(KernelWrite(h, "u", 1), 1);
  ASSERT_EQ(KernelClose(h), SUCCESS);
  EXPECT_EQ(kt::ReadAll(name), "u");
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  KV_WCHAR small[4];
  EXPECT_EQ(KernelUtf8ToWide("abcd", small, 4), -1);          // no room for the terminator
  EXPECT_EQ(KernelUtf8ToWide("\xC3(", small, 4), -1);         // broken sequence
  EXPECT_EQ(KernelUtf8ToWide("\xED\xA0\x80", small, 4), -1);  // encoded surrogate
  char out[8];
  EXPECT_EQ(KernelWideToUtf8(u"\u00e9t\u00e9", out, 8), 5);
  EXPECT_EQ(KernelWideToUtf8(u"\u00e9t\u00e9", out, 5), -1);
}

}  // namespace
