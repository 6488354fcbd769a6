// Delegations on several threads at once: each thread's window bends only its
// own file operations, first loads of a slot do not race, and the slot lock
// excludes.
#include <barrier>
#include <thread>

#include "support.h"

KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes")

namespace {

using namespace dt;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

struct Shared {
  std::string path;
  Bytes data;
  std::barrier<>* meet = nullptr;  // both windows installed / both threads done looking
};

// What one companion call saw of its file.
struct Seen {
  int64_t size = 0;
  uint8_t first = 0;
  int64_t openedAt = -2;
};

// Runs inside the companion while its caller's window is installed, and
// looks at the file only once the other thread's window is installed too.
KV_RESULT Look(void* request, void* context) {
  auto* shared = static_cast<Shared*>(context);
  auto* r = static_cast<KvInfoRequest*>(request);
  auto* seen = reinterpret_cast<Seen*>(r->FileInfo->Reserved[0]);
  shared->meet->arrive_and_wait();
  seen->size = KernelSeek(r->FileHandle, 0, KV_SEEK_END);
  KernelSeek(r->FileHandle, 0, KV_SEEK_SET);
  KernelRead(r->FileHandle, &seen->first, 1);
  const KV_HANDLE opened = KernelOpen(u"ignored", KV_ACCESS_READ, KV_MODE_READ);
  seen->openedAt = opened == r->FileHandle ? KernelSeek(opened, 0, KV_SEEK_CUR) : -3;
  if (opened != KV_INVALID_HANDLE) KernelClose(opened);
  shared->meet->arrive_and_wait();
  return SUCCESS;
}

TEST(Threads, EachThreadSeesOnlyItsOwnWindow) {
  Shared shared;
  shared.data = Pattern(4000);
  shared.path = Put("threads.bin", shared.data);
  std::barrier<> meet(3);
  shared.meet = &meet;
  fake::FilterState* tiff = Filter(1);
  fake::FilterState* wmf = Filter(2);
  tiff->infoHook = &Look;
  tiff->hookContext = &shared;
  wmf->infoHook = &Look;
  wmf->hookContext = &shared;

  Seen seenA, seenB;
  KV_RESULT a = 0, b = 0;
  auto run = [&](int32_t slot, int32_t start, int32_t length, Seen* seen, KV_RESULT* result) {
    File f(shared.path);
    KvFileInfo info{};
    info.Reserved[0] = reinterpret_cast<uint64_t>(seen);
    KvInfoRequest request{f.h, &info, nullptr, nullptr};
    *result = eps::DelegateInfo(&request, slot, start, length);
  };
  std::thread ta(run, 1, 1000, 500, &seenA, &a);
  std::thread tb(run, 2, 3000, -1, &seenB, &b);
  // A third thread, with no window of its own, while both are installed.
  meet.arrive_and_wait();
  {
    File mine(shared.path);
    EXPECT_EQ(KernelSeek(mine.h, 0, KV_SEEK_END), 4000);
    EXPECT_EQ(KernelSeek(mine.h, 10, KV_SEEK_SET), 10);
    uint8_t c = 0;
    EXPECT_EQ(KernelRead(mine.h, &c, 1), 1);
    EXPECT_EQ(c, shared.data[10]);
  }
  meet.arrive_and_wait();
  ta.join();
  tb.join();
  EXPECT_EQ(a, SUCCESS);
  EXPECT_EQ(b, SUCCESS);
  EXPECT_EQ(seenA.size, 500);
  EXPECT_EQ(seenA.first, shared.data[1000]);
  EXPECT_EQ(seenA.openedAt, 0);
  EXPECT_EQ(seenB.size, 1000);
  EXPECT_EQ(seenB.first, shared.data[3000]);
  EXPECT_EQ(seenB.openedAt, 0);
  ExpectNothingLive();
}

KV_RESULT Accept(void*, void*) { return SUCCESS; }

TEST(Threads, FirstLoadsOfASlotDoNotRace) {
  constexpr int kThreads = 8;
  for (int slot = 0; slot < 3; ++slot) Filter(slot)->infoHook = &Accept;
  const std::string path = Put("tiff.bin", TiffBytes());
  std::barrier<> start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> loaded(kThreads * 3, -1);
  std::vector<KV_RESULT> answers(kThreads * 3, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      File f(path);
      for (int i = 0; i < 3; ++i) {
        const int slot = (t + i) % 3;
        loaded[t * 3 + i] = eps::LoadCompanion(slot);
        KvFileInfo info{};
        KvInfoRequest request{f.h, &info, nullptr, nullptr};
        answers[t * 3 + i] = eps::DelegateInfo(&request, slot, 0, -1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads * 3; ++i) {
    EXPECT_EQ(loaded[i], 1);
    EXPECT_EQ(answers[i], SUCCESS);
  }
  EXPECT_EQ(Filter(1, false)->infoCalls, kThreads);
  ExpectNothingLive();
}

TEST(Threads, TheSlotLockExcludes) {
  eps::SlotLock lock;
  int64_t counter = 0;  // guarded only by the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        eps::SlotLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);
  EXPECT_EQ(lock.counter.load(), 0);
}

}  // namespace
