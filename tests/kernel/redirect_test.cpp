// Redirection: the thread's record, a handle's own record, their precedence,
// and that a swap on one thread leaves another thread's files alone.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/kvclasses_.h"
#include "kernel_test_util.h"

namespace {

using kt::Wide;

struct Tag {
  int reads = 0;
  int seeks = 0;
};

int64_t TaggedRead(KV_HANDLE, void* buffer, int64_t count, void* data) {
  static_cast<Tag*>(data)->reads++;
  if (count > 0) static_cast<char*>(buffer)[0] = 'R';
  return count > 0 ? 1 : 0;
}

int64_t TaggedSeek(KV_HANDLE, int64_t offset, int32_t, void* data) {
  static_cast<Tag*>(data)->seeks++;
  return offset + 1000;
}

RedirectRecord Tagged(Tag* tag) {
  RedirectRecord r{};
  r.ReadFunction = &TaggedRead;
  r.ReadData = tag;
  r.SeekFunction = &TaggedSeek;
  r.SeekData = tag;
  return r;
}

class Redirect : public kt::KernelTest {
 protected:
  void SetUp() override {
    kt::KernelTest::SetUp();
    kt::WriteAll(dir / "f.txt", "abc");
  }
  KV_HANDLE Open() { return KernelOpen(Wide(dir / "f.txt").c_str(), KV_ACCESS_READ, KV_MODE_READ); }
  char ReadOne(KV_HANDLE h) {
    char c = 0;
    KernelRead(h, &c, 1);
    return c;
  }
  kt::TempDir dir;
};

TEST_F(Redirect, GetAnswersCurrentAndNativeAndRefusesBadArguments) {
  RedirectRecord current{}, native{};
  ASSERT_EQ(KernelGetRedirect(&current, sizeof(current), KV_REDIRECT_CURRENT, 0), SUCCESS);
  ASSERT_EQ(KernelGetRedirect(&native, sizeof(native), KV_REDIRECT_NATIVE, 0), SUCCESS);
  EXPECT_NE(native.OpenFunction, nullptr);
  EXPECT_NE(native.CloseFunction, nullptr);
  EXPECT_EQ(std::memcmp(&current, &native, sizeof(native)), 0);  // a fresh thread runs natively
  EXPECT_EQ(KernelGetRedirect(nullptr, 120, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelGetRedirect(&current, 119, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelGetRedirect(&current, 120, 1, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelSwapRedirect(nullptr, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelSwapHandleRedirect(KV_INVALID_HANDLE, &current), ERROR_INVALID_PARAMETER);

  // The native record acts on the handle itself.
  KV_HANDLE h = Open();
  char c = 0;
  EXPECT_EQ(native.SeekFunction(h, 2, KV_SEEK_SET, nullptr), 2);
  EXPECT_EQ(native.ReadFunction(h, &c, 1, nullptr), 1);
  EXPECT_EQ(c, 'c');
  EXPECT_EQ(native.CloseFunction(h, nullptr), SUCCESS);
}

TEST_F(Redirect, SwapTradesRecordsAndASecondSwapTradesBack) {
  Tag tag;
  KV_HANDLE h = Open();
  RedirectRecord rec = Tagged(&tag);
  RedirectRecord native{};
  ASSERT_EQ(KernelGetRedirect(&native, sizeof(native), KV_REDIRECT_NATIVE, 0), SUCCESS);
  int64_t calls = KernelDebugRedirectCalls();
  {
    kv::RedirectSwapGuard guard;
    guard.swapIn(&rec);
    EXPECT_EQ(std::memcmp(&rec, &native, sizeof(rec)), 0) << "the buffer now holds the record it replaced";
    EXPECT_EQ(ReadOne(h), 'R');
    EXPECT_EQ(KernelSeek(h, 5, KV_SEEK_SET), 1005);
    // Null functions fall back to the kernel's own: the close is real.
  }
  EXPECT_EQ(rec.ReadFunction, &TaggedRead);
  EXPECT_EQ(KernelDebugRedirectCalls(), calls + 2);
  EXPECT_EQ(ReadOne(h), 'a');
  EXPECT_EQ(tag.reads, 1);
  EXPECT_EQ(tag.seeks, 1);
  EXPECT_EQ(KernelClose(h), SUCCESS);
}

TEST_F(Redirect, HandleRecordWinsOverThreadRecordAndZeroRecordFollowsIt) {
  Tag threadTag, handleTag;
  KV_HANDLE h = Open();
  KV_HANDLE other = Open();
  RedirectRecord threadRec = Tagged(&threadTag);
  RedirectRecord handleRec{};
  handleRec.SeekFunction = &TaggedSeek;  // the handle hooks only seeks
  handleRec.SeekData = &handleTag;
  ASSERT_EQ(KernelSwapHandleRedirect(h, &handleRec), SUCCESS);
  kv::RedirectSwapGuard guard;
  guard.swapIn(&threadRec);
  EXPECT_EQ(KernelSeek(h, 1, KV_SEEK_SET), 1001);  // the handle's own
  EXPECT_EQ(handleTag.seeks, 1);
  // A null read in the handle's record is the native read, not the thread's.
  EXPECT_EQ(ReadOne(h), 'a');
  EXPECT_EQ(threadTag.reads, 0);
  EXPECT_EQ(ReadOne(other), 'R');  // the other handle follows the thread
  guard.restore();
  ASSERT_EQ(KernelSwapHandleRedirect(h, &handleRec), SUCCESS);  // back to all zero
  EXPECT_EQ(handleRec.SeekFunction, &TaggedSeek);
  EXPECT_EQ(KernelSeek(h, 2, KV_SEEK_SET), 2);
  EXPECT_EQ(ReadOne(h), 'c');
  EXPECT_EQ(KernelReopenHandle(h, 0, 0x100, nullptr), h);
  EXPECT_EQ(KernelClose(other), SUCCESS);
  EXPECT_EQ(KernelClose(h), SUCCESS);
  EXPECT_EQ(KernelReopenHandle(h, 0, 0x100, nullptr), KV_INVALID_HANDLE);
}

struct OpenCapture {
  std::u16string name;
  int32_t access = 0;
  KV_HANDLE answer = KV_INVALID_HANDLE;
};

KV_HANDLE CapturingOpen(const KV_WCHAR* name, int32_t access, int32_t, void* data) {
  auto* c = static_cast<OpenCapture*>(data);
  c->name = name;
  c->access = access;
  return c->answer;
}

TEST_F(Redirect, OpenGoesThroughTheThreadsOpenFunctionWithItsData) {
  KV_HANDLE real = Open();
  OpenCapture capture;
  capture.answer = real;
  RedirectRecord rec{};
  rec.OpenFunction = &CapturingOpen;
  rec.OpenData = &capture;
  {
    kv::RedirectSwapGuard guard;
    guard.swapIn(&rec);
    EXPECT_EQ(KernelOpen(u"any name", 0, 0x100), real);
  }
  EXPECT_EQ(capture.name, u"any name");
  EXPECT_EQ(KernelClose(real), SUCCESS);
}

// The way a filter shows a companion a byte window of an open file: hooks on
// open, seek and close, swapped in on the thread and on the handle, reaching
// the file through the record they replaced.
struct Window {
  RedirectRecord saved, hook, handleRec;
  KV_HANDLE handle;
  int64_t start;
};

KV_HANDLE WindowOpen(const KV_WCHAR*, int32_t access, int32_t mode, void* data) {
  auto* w = static_cast<Window*>(data);
  KV_HANDLE h = KernelReopenHandle(w->handle, access, mode, w);
  if (h != KV_INVALID_HANDLE) w->saved.SeekFunction(h, w->start, KV_SEEK_SET, w->saved.SeekData);
  return h;
}
int64_t WindowSeek(KV_HANDLE h, int64_t offset, int32_t origin, void* data) {
  auto* w = static_cast<Window*>(data);
  if (origin == KV_SEEK_SET) offset += w->start;
  int64_t r = w->saved.SeekFunction(h, offset, origin, w->saved.SeekData);
  return r < 0 ? r : r - w->start;
}
int32_t WindowClose(KV_HANDLE, void*) {
  return 0;
}

TEST_F(Redirect, AWindowOverAnOpenFileBehavesAsAFileOfItsOwn) {
  kt::WriteAll(dir / "big.bin", "0123456789ABCDEF");
  KV_HANDLE h = KernelOpen(Wide(dir / "big.bin").c_str(), KV_ACCESS_READ, KV_MODE_READ);
  Window w{};
  ASSERT_EQ(KernelGetRedirect(&w.saved, sizeof(w.saved), KV_REDIRECT_CURRENT, 0), SUCCESS);
  w.hook = w.saved;
  w.handle = h;
  w.start = 10;
  w.hook.OpenFunction = &WindowOpen;
  w.hook.OpenData = &w;
  w.hook.SeekFunction = &WindowSeek;
  w.hook.SeekData = &w;
  w.hook.CloseFunction = &WindowClose;
  w.hook.CloseData = &w;
  w.handleRec = w.hook;
  KernelSwapRedirect(&w.hook, 0, 0);
  KernelSwapHandleRedirect(h, &w.handleRec);

  KV_HANDLE seen = KernelOpen(u"whatever.tif", KV_ACCESS_READ, KV_MODE_READ);
  EXPECT_EQ(seen, h);
  EXPECT_EQ(ReadOne(seen), 'A');  // positioned at the window's start
  EXPECT_EQ(KernelSeek(seen, 2, KV_SEEK_SET), 2);
  EXPECT_EQ(ReadOne(seen), 'C');
  EXPECT_EQ(KernelSeek(seen, 1, KV_SEEK_CUR), 4);
  EXPECT_EQ(KernelSeek(seen, -100, KV_SEEK_CUR), -1);  // refused, not translated
  EXPECT_EQ(KernelClose(seen), 0);                     // the companion's close leaves the file open

  KernelSwapRedirect(&w.hook, 0, 0);  // the same two swaps, in the same order
  KernelSwapHandleRedirect(h, &w.handleRec);
  EXPECT_EQ(KernelSeek(h, 1, KV_SEEK_SET), 1);  // no longer translated
  EXPECT_EQ(ReadOne(h), '1');
  EXPECT_EQ(KernelClose(h), SUCCESS);
}

// Thread A swaps a record in and keeps it while thread B reads its own file.
TEST_F(Redirect, SwapOnOneThreadLeavesAnotherThreadAlone) {
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  Tag tag;
  char seenByA = 0, seenByB = 0;
  std::thread a([&] {
    RedirectRecord rec = Tagged(&tag);
    kv::RedirectSwapGuard guard;
    guard.swapIn(&rec);
    KV_HANDLE h = Open();
    {
      std::unique_lock<std::mutex> lock(mu);
      stage = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
    }
    seenByA = ReadOne(h);
    KernelClose(h);
  });
  std::thread b([&] {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return stage == 1; });
    }
    KV_HANDLE h = Open();
    seenByB = ReadOne(h);
    KernelClose(h);
    std::lock_guard<std::mutex> lock(mu);
    stage = 2;
    cv.notify_all();
  });
  a.join();
  b.join();
  EXPECT_EQ(seenByA, 'R');
  EXPECT_EQ(seenByB, 'a');
  EXPECT_EQ(tag.reads, 1);
}

}  // namespace
