// Loads through every route at once on several threads: preview windows over
// the TIFF and WMF companions (the kernel-wide redirection is per thread),
// PostScript sections served from memory, the distiller and the SVG codec
// (their slots are loaded under spin locks), the hex raster and plain
// PostScript. Each thread's picture equals the same load made alone.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration_support.h"

namespace it {
namespace {

class Threads : public IntegrationTest {};

TEST_F(Threads, EveryRouteAtOnceGivesWhatItGivesAlone) {
  ASSERT_FALSE(SaveGreyBlocks(Work("blocks.eps"), 40, 24).empty());
  ASSERT_TRUE(Epstool({"--add-tiff6p-preview", Work("blocks.eps"), Work("tiff.eps")}));
  ASSERT_TRUE(Epstool({"--add-metafile-preview", Work("blocks.eps"), Work("wmf.eps")}));
  struct Job {
    std::string file;
    LoadSettings settings;
    Image alone;
  };
  auto with = [](int32_t mode, bool skip) {
    LoadSettings s;
    s.mode = mode;
    s.skipPostScript = skip;
    return s;
  };
  std::vector<Job> jobs = {
      {Work("tiff.eps"), with(0, true), {}},  {Work("wmf.eps"), with(0, true), {}},
      {Work("tiff.eps"), with(0, false), {}}, {Work("wmf.eps"), with(2, false), {}},
      {Work("tiff.eps"), with(3, false), {}}, {Work("blocks.eps"), with(0, false), {}},
      {Work("blocks.eps"), with(3, false), {}}, {Corpus("repo_mdx_mathematica.eps"), with(0, false), {}},
  };
  for (Job& job : jobs) {
    HostLoad load = Load(job.file, job.settings);
    ASSERT_EQ(load.result, SUCCESS) << job.file;
    job.alone = load.image;
  }

  constexpr int kRounds = 3;
  std::vector<std::string> problems(jobs.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds && problems[i].empty(); ++round) {
        HostLoad load = Load(jobs[i].file, jobs[i].settings);
        if (load.result != SUCCESS) problems[i] = std::string("answered ") + KernelResultName(load.result);
        else if (load.image.rgb != jobs[i].alone.rgb || load.image.width != jobs[i].alone.width)
          problems[i] = "a different picture";
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i)
    EXPECT_TRUE(problems[i].empty()) << "job " << i << " (" << jobs[i].file << ", mode " << jobs[i].settings.mode
                                     << "): " << problems[i];
}

}  // namespace
}  // namespace it
