// Redirection: the thread's record, a handle's own record, their precedence,
// and that a swap on one thread leaves another thread's files alone, also a
// handle both threads share.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "companions.h"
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

// The way the EPS filter shows a companion a byte window of an open file:
// its own hooks on open, seek and close, swapped in on the thread and on the
// handle, reaching the file through the record they replaced.
TEST_F(Redirect, AWindowOverAnOpenFileBehavesAsAFileOfItsOwn) {
  kt::WriteAll(dir / "big.bin", "0123456789ABCDEF");
  KV_HANDLE h = KernelOpen(Wide(dir / "big.bin").c_str(), KV_ACCESS_READ, KV_MODE_READ);
  std::optional<eps::WindowGuard> window(std::in_place, h, 10, 6);

  KV_HANDLE seen = KernelOpen(u"whatever.tif", KV_ACCESS_READ, KV_MODE_READ);
  EXPECT_EQ(seen, h);
  EXPECT_EQ(ReadOne(seen), 'A');  // positioned at the window's start
  EXPECT_EQ(KernelSeek(seen, 2, KV_SEEK_SET), 2);
  EXPECT_EQ(ReadOne(seen), 'C');
  EXPECT_EQ(KernelSeek(seen, 1, KV_SEEK_CUR), 4);
  EXPECT_EQ(KernelSeek(seen, -100, KV_SEEK_CUR), -1);  // refused, not translated
  EXPECT_EQ(KernelSeek(seen, 0, KV_SEEK_END), 6);      // the window's end, not the file's
  EXPECT_EQ(KernelClose(seen), 0);                     // the companion's close leaves the file open
  window.reset();
  EXPECT_EQ(KernelSeek(h, 1, KV_SEEK_SET), 1);  // no longer translated
  EXPECT_EQ(ReadOne(h), '1');
  EXPECT_EQ(KernelClose(h), SUCCESS);
}

// Thread A shows a companion a window of a handle that thread B shares: the
// window bends A's operations on the handle only. B seeks, opens and closes
// as if no window stood, and its close really closes the handle.
TEST_F(Redirect, AWindowOnASharedHandleBendsOnlyTheInstallingThread) {
  std::string data(4000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  kt::WriteAll(dir / "shared.bin", data);
  const std::u16string name = Wide(dir / "shared.bin");
  const int64_t handlesBefore = KernelDebugLiveHandles();
  const KV_HANDLE shared = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
  ASSERT_NE(shared, KV_INVALID_HANDLE);

  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  auto advanceTo = [&](int next) {
    std::lock_guard<std::mutex> lock(mu);
    stage = next;
    cv.notify_all();
  };
  auto waitFor = [&](int wanted) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stage == wanted; });
  };
  int64_t endSeenByA = 0, endSeenByB = 0, afterCloseByA = 0;
  KV_HANDLE openedByA = KV_INVALID_HANDLE, openedByB = KV_INVALID_HANDLE;
  char firstByB = 0;
  int32_t closeByB = -1;
  std::thread a([&] {
    {
      eps::WindowGuard window(shared, 1000, 500);
      advanceTo(1);
      waitFor(2);
      endSeenByA = KernelSeek(shared, 0, KV_SEEK_END);
      openedByA = KernelOpen(u"any name", KV_ACCESS_READ, KV_MODE_READ);
      advanceTo(3);
      waitFor(4);
      afterCloseByA = KernelSeek(shared, 0, KV_SEEK_CUR);  // B closed it under the window
    }
    advanceTo(5);
  });
  std::thread b([&] {
    waitFor(1);
    endSeenByB = KernelSeek(shared, 0, KV_SEEK_END);
    KernelSeek(shared, 0, KV_SEEK_SET);
    firstByB = ReadOne(shared);
    openedByB = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
    advanceTo(2);
    waitFor(3);
    closeByB = KernelClose(shared);
    advanceTo(4);
  });
  a.join();
  b.join();
  EXPECT_EQ(endSeenByB, 4000);  // the file's end, not the window's
  EXPECT_EQ(firstByB, 'A');
  EXPECT_NE(openedByB, shared);  // an open by name opens the file anew
  EXPECT_EQ(endSeenByA, 500);
  EXPECT_EQ(openedByA, shared);
  EXPECT_EQ(closeByB, SUCCESS);
  EXPECT_EQ(afterCloseByA, -1);
  EXPECT_EQ(KernelDebugLiveHandles(), handlesBefore + 1);  // only B's own open is left
  EXPECT_EQ(KernelClose(openedByB), SUCCESS);
}

// Redirections end with the thread that swapped them in: a thread that
// leaves its record and a handle's record in place bends no later thread,
// also one the system gives the same id.
TEST_F(Redirect, RecordsLeftByAThreadThatEndedBendNothing) {
  Tag tag;
  KV_HANDLE h = Open();
  std::thread([&] {
    RedirectRecord thread = Tagged(&tag);
    RedirectRecord handle = Tagged(&tag);
    KernelSwapRedirect(&thread, 0, 0);
    KernelSwapHandleRedirect(h, &handle);
    EXPECT_EQ(ReadOne(h), 'R');
  }).join();
  RedirectRecord native{};
  ASSERT_EQ(KernelGetRedirect(&native, sizeof(native), KV_REDIRECT_NATIVE, 0), SUCCESS);
  for (int i = 0; i < 5; ++i) {
    RedirectRecord current{};
    char seen = 0;
    std::thread([&] {
      KernelGetRedirect(&current, sizeof(current), KV_REDIRECT_CURRENT, 0);
      KernelSeek(h, 0, KV_SEEK_SET);
      seen = ReadOne(h);
    }).join();
    EXPECT_EQ(std::memcmp(&current, &native, sizeof(native)), 0) << "thread " << i;
    EXPECT_EQ(seen, 'a') << "thread " << i;
  }
  EXPECT_EQ(tag.reads, 1);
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
