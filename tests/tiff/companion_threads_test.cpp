// The TIFF and WMF companions on many threads at once, each thread with its
// own window at its own offset: libtiff's state is per handle, cairo's per
// surface, and the kernel's redirection per thread, so every thread must get
// exactly the picture one thread alone gets.
#include <cairo.h>

#include <atomic>
#include <thread>

#include "companion_harness.h"

using namespace harness;

namespace {

// Builds six jobs, each a companion with the bytes of one picture, takes each one's pixels on the
// main thread first, then lets eight threads repeat the loads and count the differences.
// LoadThroughWindow does the work in both phases. The job list is complete before the first thread
// starts and is only read after that, so it needs no lock, and the companions it points to outlive
// the joined threads.
struct Job {
  const Companion* companion;
  std::vector<uint8_t> section;
  std::vector<uint8_t> expected;
};

// Wraps the section in filler, then recognises and loads it through a window over the section
// alone. A failed step returns an empty vector, which cannot equal a job's expected picture, since
// that is checked to be non-empty. Callers running at the same time need different paths, because
// the file is rewritten here.
std::vector<uint8_t> LoadThroughWindow(const Companion& c, const std::vector<uint8_t>& section, size_t offset,
                                       const std::string& path) {
  std::vector<uint8_t> outer(offset, 0x33);
  outer.insert(outer.end(), section.begin(), section.end());
  outer.insert(outer.end(), 100, 0xCC);
  WriteFile(path, outer);
  const std::u16string name = Wide(path);
  const KV_HANDLE h = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
  if (h == KV_INVALID_HANDLE) return {};
  std::vector<uint8_t> rgb;
  {
    // The inner block ends the window before KernelClose, while its handle is still open.
    Window window(h, static_cast<int64_t>(offset), static_cast<int64_t>(section.size()));
    KvFileInfo info;
    if (InfoOnHandle(c, h, &info) == SUCCESS) {
      const Loaded l = Load(c, u"section", nullptr, -1, &info);
      if (l.result == SUCCESS) rgb = l.Rgb();
    }
  }
  KernelClose(h);
  return rgb;
}

TEST(CompanionThreads, WindowsOnManyThreadsGiveTheSamePictures) {
  const uint64_t blocks = KernelDebugLiveBlocks();
  const int64_t handles = KernelDebugLiveHandles();
  ASSERT_GE(cairo_version(), CAIRO_VERSION_ENCODE(1, 14, 0));  // keeps cairo linked in (CMakeLists.txt)
  Companion tiff(KV_FILTER_ID_TIFF), wmf(KV_FILTER_ID_WMF);
  ASSERT_TRUE(tiff.ok());
  ASSERT_TRUE(wmf.ok());
  const std::string data = std::string(KV_TEST_DATA) + "/tiff/";
  std::vector<Job> jobs;
  for (const char* f : {"rgb_tiled.tif", "bw_g4.tif", "grey8_lzw_rows1.tif", "rgb_jpeg.tif"}) {
    jobs.push_back({&tiff, ReadFile(data + f), {}});
  }
  for (const char* f : {"tool_epstool_wmf_pnmtops_grey.eps", "tool_epstool_wmf_mono_fig2dev.eps"}) {
    const std::vector<uint8_t> eps = ReadFile(std::string(KV_CORPUS_DIR) + "/files/" + f);
    ASSERT_GE(eps.size(), 30u);
    jobs.push_back({&wmf, std::vector<uint8_t>(eps.begin() + Le32(eps, 12), eps.begin() + Le32(eps, 12) + Le32(eps, 16)),
                    {}});
  }
  for (Job& j : jobs) {
    j.expected = LoadThroughWindow(*j.companion, j.section, 17, TempPath("alone.bin"));
    ASSERT_FALSE(j.expected.empty());
  }
  std::remove(TempPath("alone.bin").c_str());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = TempPath("thread" + std::to_string(t) + ".bin");
      for (int round = 0; round < 6; ++round) {
        // Thread t starts at job t modulo 6 and meets each job once in its six rounds: thread 7
        // takes 1, 2, 3, 4, 5, 0.
        const Job& j = jobs[static_cast<size_t>(t + round) % jobs.size()];
        if (LoadThroughWindow(*j.companion, j.section, 100 + 37 * static_cast<size_t>(t), path) != j.expected) ++wrong;
      }
      std::remove(path.c_str());
    });
  }
  // The live counts below mean something only once the threads have closed their handles, so the
  // joins come first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks);
  EXPECT_EQ(KernelDebugLiveHandles(), handles);
}

}  // namespace
