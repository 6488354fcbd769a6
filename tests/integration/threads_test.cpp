// Loads through every route at once on several threads, and every host call
// that may run on several threads: preview windows over
// the TIFF and WMF companions (the kernel-wide redirection is per thread),
// PostScript sections served from memory, the distiller and the SVG codec
// (their slots are loaded under spin locks), the hex raster and plain
// PostScript. Each thread's picture equals the same load made alone.
#include <atomic>
#include <cstring>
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

// Every call of the host side that kvhost.h says may run on several threads
// at once, all at once: 8 threads, each 4 rounds of KvHostInfo, KvHostLoad,
// KvHostLoadMemory, KvHostLoadRows, KvHostRowsFromBitmap and KvHostSave (192
// calls), the threads sharing the files read and each saving to a path of
// its own. Each answer equals the same call made alone.
TEST_F(Threads, EveryHostCallAtOnceGivesWhatItGivesAlone) {
  // Pictures of different sizes, so that one thread's answer in another's
  // place shows.
  ASSERT_FALSE(SaveGreyBlocks(Work("large.eps"), 40, 24).empty());
  ASSERT_FALSE(SaveGreyBlocks(Work("small.eps"), 24, 16).empty());
  ASSERT_TRUE(Epstool({"--add-tiff6p-preview", Work("small.eps"), Work("tiff.eps")}));
  ASSERT_TRUE(Epstool({"--add-metafile-preview", Work("large.eps"), Work("wmf.eps")}));
  struct Outcome {
    KV_RESULT info = FAILURE, load = FAILURE, memory = FAILURE, rows = FAILURE, fromBitmap = FAILURE,
              save = FAILURE;
    int32_t infoWidth = 0, infoHeight = 0, loadedWidth = 0;
    std::vector<uint8_t> loaded, fromMemory, rgbRows, greyRows, saved;
    bool operator==(const Outcome&) const = default;
  };
  struct Job {
    std::string file;
    bool skipPostScript;
    std::string bytes;
    Outcome alone;
  };
  std::vector<Job> jobs = {
      {Work("large.eps"), false, "", {}},
      {Work("tiff.eps"), true, "", {}},
      {Work("wmf.eps"), true, "", {}},
      {Corpus("repo_mdx_mathematica.eps"), false, "", {}},  // rendered
  };
  const auto rowsOf = [](const KvHostRows& rows) {
    return rows.Pixels == nullptr ? std::vector<uint8_t>()
                                  : std::vector<uint8_t>(rows.Pixels, rows.Pixels + rows.PixelBytes);
  };
  const auto run = [&](const Job& job, const std::string& savePath) {
    Outcome o;
    KvHostOptions options;
    KvHostDefaultOptions(&options);
    if (job.skipPostScript) options.LoadOptionFlags |= LOAD_FLAG_SKIP_POSTSCRIPT;
    KvFileInfo info{};
    info.StructSize = sizeof info;
    o.info = KvHostInfo(job.file.c_str(), &options, &info, nullptr, 0);
    o.infoWidth = info.Width;
    o.infoHeight = info.Height;
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    o.load = KvHostLoad(job.file.c_str(), &options, &bitmap, nullptr, nullptr, 0);
    if (o.load == SUCCESS) {
      const Image image = FromBitmap(bitmap);
      o.loaded = image.rgb;
      o.loadedWidth = image.width;
    }
    KvHostRows grey;
    std::memset(&grey, 0, sizeof grey);
    grey.StructSize = sizeof grey;
    o.fromBitmap = KvHostRowsFromBitmap(&bitmap, KV_ROWS_GREY, &grey);
    o.greyRows = rowsOf(grey);
    KvHostFreeRows(&grey);
    o.save = KvHostSave(savePath.c_str(), &bitmap, "eps");
    if (o.save == SUCCESS) {
      const std::string written = ReadBytes(savePath);
      o.saved.assign(written.begin(), written.end());
    }
    KernelFreeBitmap(&bitmap);
    KvBitmapDesc fromMemory{};
    fromMemory.StructSize = sizeof fromMemory;
    o.memory = KvHostLoadMemory(job.bytes.data(), static_cast<int64_t>(job.bytes.size()), &options, &fromMemory,
                                nullptr, nullptr, 0);
    if (o.memory == SUCCESS) o.fromMemory = FromBitmap(fromMemory).rgb;
    KernelFreeBitmap(&fromMemory);
    KvHostRows rgb;
    std::memset(&rgb, 0, sizeof rgb);
    rgb.StructSize = sizeof rgb;
    o.rows = KvHostLoadRows(job.file.c_str(), &options, KV_ROWS_RGB, &rgb, nullptr, nullptr, 0);
    o.rgbRows = rowsOf(rgb);
    KvHostFreeRows(&rgb);
    return o;
  };
  for (Job& job : jobs) {
    job.bytes = ReadBytes(job.file);
    job.alone = run(job, Work("alone.eps"));
    const Outcome& a = job.alone;
    ASSERT_TRUE(a.info == SUCCESS && a.load == SUCCESS && a.memory == SUCCESS && a.rows == SUCCESS &&
                a.fromBitmap == SUCCESS && a.save == SUCCESS)
        << job.file;
    ASSERT_FALSE(a.loaded.empty() || a.rgbRows.empty() || a.greyRows.empty() || a.saved.empty()) << job.file;
  }

  constexpr int kThreads = 8, kRounds = 4;
  std::vector<std::string> problems(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Job& job = jobs[static_cast<size_t>(t) % jobs.size()];
      const std::string savePath = Work("saved-" + std::to_string(t) + ".eps");
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds && problems[t].empty(); ++round) {
        if (!(run(job, savePath) == job.alone)) problems[t] = "round " + std::to_string(round) + " differs";
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(problems[t].empty()) << "thread " << t << " (" << jobs[static_cast<size_t>(t) % jobs.size()].file
                                     << "): " << problems[t];
  }
}

}  // namespace
}  // namespace it
