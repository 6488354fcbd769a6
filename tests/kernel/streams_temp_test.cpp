// Memory streams under "srcMemory", copies through the kernel, temporary names
// and deletion, and the error hook.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "internal/kvclasses_.h"
#include "kernel_test_util.h"

namespace {

using kt::Wide;

class Streams : public kt::KernelTest {
 protected:
  kt::TempDir dir;
};

// Reads until the kernel answers 0 or less, so an error ends the text just as the end of the file
// does. The small buffer makes longer texts take several reads: 12 bytes arrive as 7 and then 5.
std::string ReadHandle(KV_HANDLE h) {
  std::string out;
  char buf[7];
  int64_t n;
  while ((n = KernelRead(h, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(Streams, SrcMemoryReadsTheNewestStreamOfTheThreadWithoutCopying) {
  char first[] = "first stream";
  const char second[] = "2nd";
  kv::MemoryStreamGuard a;
  // The length is given explicitly and leaves out the terminating zero.
  ASSERT_EQ(KernelOpenMemoryStream(a.out(), 0, 4, first, 12), SUCCESS);
  first[0] = 'F';  // not copied: the handle sees the buffer as it is now
  {
    kv::MemoryStreamGuard b;
    ASSERT_EQ(KernelOpenMemoryStream(b.out(), 0, 4, second, 3), SUCCESS);
    EXPECT_EQ(KernelDebugLiveMemoryStreams(), 2);
    // Both streams are open under the same name here, and the open must pick the one opened last.
    // The handle is declared after the stream's guard, so it is destroyed first.
    kv::HandleGuard h(KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ));
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(ReadHandle(h.get()), "2nd");
  }
  // With the inner stream gone, the same name reaches the older one again.
  kv::HandleGuard h(KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ));
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(KernelSeek(h.get(), 0, KV_SEEK_END), 12);
  // From the end at 12, six back is offset 6, where "stream" begins after the six characters of
  // "first ".
  EXPECT_EQ(KernelSeek(h.get(), -6, KV_SEEK_CUR), 6);
  EXPECT_EQ(ReadHandle(h.get()), "stream");
  ASSERT_EQ(KernelSeek(h.get(), 0, KV_SEEK_SET), 0);
  EXPECT_EQ(ReadHandle(h.get()), "First stream");
  EXPECT_EQ(KernelWrite(h.get(), "x", 1), -1);  // read-only
  EXPECT_EQ(KernelOpen(u"srcMemory", KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE), KV_INVALID_HANDLE);
  // Once the stream is closed its buffer may go: an open handle reads nothing.
  a.close();
  char c;
  // The handle is still open, but its read fails with -1 and does not touch the buffer.
  EXPECT_EQ(KernelRead(h.get(), &c, 1), -1);
  EXPECT_EQ(KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ), KV_INVALID_HANDLE);

  // No stream is open any more, so the answer rests on the name alone, and the name must match in
  // full.
  EXPECT_NE(KernelIsMemoryStream(u"srcMemory", -1), 0);
  EXPECT_EQ(KernelIsMemoryStream(u"srcMemory2", -1), 0);
  EXPECT_EQ(KernelIsMemoryStream(nullptr, -1), 0);
  KvMemoryStream* s = nullptr;
  EXPECT_EQ(KernelOpenMemoryStream(&s, 0, 4, nullptr, 5), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelOpenMemoryStream(&s, 0, 4, first, -1), ERROR_INVALID_PARAMETER);
  // The third argument is 4 in every call that succeeds in these tests; 3 is refused.
  EXPECT_EQ(KernelOpenMemoryStream(&s, 0, 3, first, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelCloseMemoryStream(nullptr, 0, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(Streams, AnotherThreadDoesNotSeeTheStream) {
  kv::MemoryStreamGuard a;
  ASSERT_EQ(KernelOpenMemoryStream(a.out(), 0, 4, "abc", 3), SUCCESS);
  KV_HANDLE seen = 0;
  // The outer stream stays open during this call, so the failure comes from the thread asking and
  // not from a closed stream.
  std::thread([&] { seen = KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ); }).join();
  EXPECT_EQ(seen, KV_INVALID_HANDLE);
}

// A stream belongs to its thread's lifetime: one left open goes with the
// thread, and later threads (whose ids the system reuses) never see it.
TEST_F(Streams, AThreadsStreamsEndWithIt) {
  // Declared outside the thread because the stream refers to this buffer and does not copy it.
  const char text[] = "stream of a thread that is gone";
  std::thread::id gone;
  int64_t liveInside = 0;
  std::thread([&] {
    // A plain pointer, not a guard, so nothing in the lambda closes the stream before the thread
    // ends.
    KvMemoryStream* left = nullptr;
    // A failing ASSERT only leaves the lambda; liveInside then stays 0 and the check after the
    // join fails.
    ASSERT_EQ(KernelOpenMemoryStream(&left, 0, 4, text, sizeof text - 1), SUCCESS);
    liveInside = KernelDebugLiveMemoryStreams();
    gone = std::this_thread::get_id();
  }).join();
  EXPECT_EQ(liveInside, 1);
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);  // freed with its thread
  int reusedIds = 0;
  // Several threads are started one after another to give the system a chance to hand out the old
  // id again.
  for (int i = 0; i < 5; ++i) {
    KV_HANDLE seen = KV_INVALID_HANDLE;
    std::thread([&] {
      if (std::this_thread::get_id() == gone) ++reusedIds;
      seen = KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ);
      if (seen != KV_INVALID_HANDLE) KernelClose(seen);
    }).join();
    EXPECT_EQ(seen, KV_INVALID_HANDLE) << "thread " << i;
  }
  // Whether an id comes back is up to the system, so the number is recorded and not asserted.
  RecordProperty("reused_ids", reusedIds);
}

TEST_F(Streams, CopyFileCopiesAStreamAndLeavesNothingOnFailure) {
  const std::string data(150 * 1024, 'q');
  kv::MemoryStreamGuard s;
  ASSERT_EQ(KernelOpenMemoryStream(s.out(), 0, 4, data.data(), static_cast<int64_t>(data.size())), SUCCESS);
  const std::string target = dir / "copy.ps";
  // If the target were not cut to the new length, 50 KB of 'o' would remain behind the copied
  // data.
  kt::WriteAll(target, std::string(200 * 1024, 'o'));  // a longer old file is replaced
  // The copy answers nonzero for success and 0 for failure.
  EXPECT_NE(KernelCopyFile(u"srcMemory", Wide(target).c_str(), 20), 0);
  EXPECT_EQ(kt::ReadAll(target), data);

  // File to file, and a file onto itself (which must not truncate it).
  EXPECT_NE(KernelCopyFile(Wide(target).c_str(), Wide(dir / "again.ps").c_str(), 20), 0);
  EXPECT_EQ(kt::ReadAll(dir / "again.ps"), data);
  EXPECT_EQ(KernelCopyFile(Wide(target).c_str(), Wide(target).c_str(), 20), 0);
  EXPECT_EQ(kt::ReadAll(target), data);

  EXPECT_EQ(KernelCopyFile(Wide(dir / "none").c_str(), Wide(dir / "t1").c_str(), 20), 0);
  EXPECT_EQ(KernelCopyFile(u"srcMemory", Wide(dir / "no-dir/t2").c_str(), 20), 0);
  // The limit of 1000 bytes lies well inside the 150 KB to be copied, so the write fails after the
  // target has been started.
  KernelDebugSetWriteLimit(1000);  // the disk fills up during the copy
  EXPECT_EQ(KernelCopyFile(u"srcMemory", Wide(dir / "t3").c_str(), 20), 0);
  KernelDebugSetWriteLimit(-1);
  EXPECT_EQ(KernelCopyFile(nullptr, Wide(dir / "t4").c_str(), 20), 0);
  // The two files are copy.ps and again.ps; none of the failed copies may add a third.
  EXPECT_EQ(dir.count(), 2u) << "no partial target is left";
}

// Points TMPDIR at the test's own directory, so that temporary files can be found and counted
// there, and puts the old setting back afterwards.
class TempNames : public Streams {
 protected:
  void SetUp() override {
    Streams::SetUp();
    const char* old = std::getenv("TMPDIR");
    // Kept apart from the text so that a variable that was unset is not restored as an empty one.
    hadOld_ = old != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // run.
    if (hadOld_) old_ = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    Streams::TearDown();
  }
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(TempNames, CreatedExclusivelyOwnerOnlyInTmpdirAndDeleted) {
  KV_WCHAR a[KV_MAX_PATH], b[KV_MAX_PATH];
  ASSERT_EQ(KernelMakeTempName(a, KV_MAX_PATH, "pdf", "tmp"), SUCCESS);
  ASSERT_EQ(KernelMakePdfName(b, "pdf"), SUCCESS);
  const std::string na = kt::Narrow(a), nb = kt::Narrow(b);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(na.rfind(dir.path() + "/pdf", 0), 0u) << na;
  EXPECT_EQ(na.substr(na.size() - 4), ".tmp");
  EXPECT_EQ(nb.substr(nb.size() - 4), ".pdf");
  EXPECT_NE(na, nb);
  struct stat st;
  // lstat does not follow links, so a symbolic link at this name would fail the regular-file check
  // below.
  ASSERT_EQ(::lstat(na.c_str(), &st), 0);  // the file exists already
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_EQ(KernelDeleteFile(a), SUCCESS);
  EXPECT_EQ(KernelDeleteFile(b), SUCCESS);
  EXPECT_EQ(KernelDeleteFile(a), FAILURE);  // already gone
  // This name stands for a memory stream and is refused as a parameter, unlike a missing file,
  // which gives FAILURE.
  EXPECT_EQ(KernelDeleteFile(u"srcMemory"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelDeleteFile(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(dir.count(), 0u);

  // Guard: deletes on the way out.
  {
    kv::TempFileGuard guard;
    ASSERT_EQ(KernelMakeTempName(guard.buffer(), KV_MAX_PATH, "pdf", "tmp"), SUCCESS);
    // Armed only after the name has been made, so the guard has a real file to delete when the
    // scope ends.
    guard.arm();
    EXPECT_EQ(dir.count(), 1u);
  }
  EXPECT_EQ(dir.count(), 0u);
}

TEST_F(TempNames, RefusalsCreateNothing) {
  KV_WCHAR buf[KV_MAX_PATH];
  // "/pdf" and ".tmp" alone take 8 characters, leaving no room for the directory or the
  // terminating zero.
  EXPECT_EQ(KernelMakeTempName(buf, 8, "pdf", "tmp"), ERROR_INVALID_PARAMETER);  // too small
  EXPECT_EQ(KernelMakeTempName(nullptr, KV_MAX_PATH, "pdf", "tmp"), ERROR_INVALID_PARAMETER);
  // A slash in the prefix or the suffix could lead the name out of the temporary directory, so
  // both are refused.
  EXPECT_EQ(KernelMakeTempName(buf, KV_MAX_PATH, "../escape", "tmp"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelMakeTempName(buf, KV_MAX_PATH, "pdf", "t/x"), ERROR_INVALID_PARAMETER);
  // Counted before TMPDIR is pointed elsewhere, while a stray file would still land in dir.
  EXPECT_EQ(dir.count(), 0u);
  ::setenv("TMPDIR", "/proc", 1);  // a directory nobody can create files in
  EXPECT_EQ(KernelMakeTempName(buf, KV_MAX_PATH, "pdf", "tmp"), ERROR_TEMP_FILE);
}

// Turns every code into SUCCESS, so the test can tell the hook's answer from the reported code.
KV_RESULT Forgive(KV_RESULT) {
  return SUCCESS;
}

TEST(ReportError, AnswersTheHooksAnswerOrTheCode) {
  EXPECT_EQ(KernelReportError(ERROR_TEMP_FILE), ERROR_TEMP_FILE);
  KernelDebugSetReportErrorHook(&Forgive);
  EXPECT_EQ(KernelReportError(ERROR_TEMP_FILE), SUCCESS);
  // No fixture resets the hook, so the test must remove it itself or later reports would still be
  // answered by it.
  KernelDebugSetReportErrorHook(nullptr);
  // Without a hook, even a code with no known name comes back unchanged.
  EXPECT_EQ(KernelReportError(-77), -77);
  EXPECT_STREQ(KernelResultName(SUCCESS), "SUCCESS");
  EXPECT_STREQ(KernelResultText(SUCCESS), "Done.");
  EXPECT_STREQ(KernelResultName(ERROR_EPS_NO_SECTION), "ERROR_EPS_NO_SECTION");
  EXPECT_STREQ(KernelResultName(12345), "UNKNOWN_RESULT");
}

}  // namespace
