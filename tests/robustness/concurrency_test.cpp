// Sixteen threads at once on one loaded filter: recognising and loading DOS
// EPS files (each section shown to its companion through a window on the
// thread's own redirection), raster EPS files, and saving. Every result must
// equal what the same work gives on one thread. The first test starts its
// threads before any companion slot is loaded, so the slots' first loads
// race too.
#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_state.h"
#include "kvdebug.h"
#include "robustness_support.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 3;

struct Filter {
  K_DllLoader loader;
  robust::InfoFn info = nullptr;
  robust::LoadFn load = nullptr;
  robust::SaveFn save = nullptr;
  bool Load() {
    if (loader.LoadLib(KV_LIBID_FILTER, KV_FILTER_ID_EPS, nullptr) == 0) return false;
    loader.AddFunction("fltInfo");
    loader.AddFunction("fltLoad");
    loader.AddFunction("fltSave");
    info = reinterpret_cast<robust::InfoFn>(loader.GetFunction("fltInfo"));
    load = reinterpret_cast<robust::LoadFn>(loader.GetFunction("fltLoad"));
    save = reinterpret_cast<robust::SaveFn>(loader.GetFunction("fltSave"));
    return info != nullptr && load != nullptr && save != nullptr;
  }
};

// --- Fake companions that may run on many threads --------------------------
// The hooks judge a section by its first bytes, as the fakes do, but keep
// what they saw in the request alone: recognition writes the window's size
// and a checksum of its first bytes into FileInfo, loading hands the
// window's bytes (up to 4 KiB) to the host as one row. A window that leaked
// between threads shows as a different size or checksum.
bool Magic(int kind, const uint8_t* b, int64_t n) {
  if (n < 4) return false;
  switch (kind) {
    case 0: return std::memcmp(b, "%!PS", 4) == 0;
    case 1: return std::memcmp(b, "II*\0", 4) == 0;
    default: return std::memcmp(b, "\x01\x00\x09\x00", 4) == 0;
  }
}

uint32_t Sum(const uint8_t* b, int64_t n) {
  uint32_t h = 2166136261u;
  for (int64_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

KV_RESULT InfoHook(void* raw, void* context) {
  auto* request = static_cast<KvInfoRequest*>(raw);
  const int kind = static_cast<int>(reinterpret_cast<intptr_t>(context));
  uint8_t bytes[64];
  KernelSeek(request->FileHandle, 0, KV_SEEK_SET);
  const int64_t n = KernelRead(request->FileHandle, bytes, sizeof bytes);
  const int64_t size = KernelSeek(request->FileHandle, 0, KV_SEEK_END);
  request->FileInfo->Width = static_cast<int32_t>(size);
  request->FileInfo->Height = static_cast<int32_t>(Sum(bytes, n) & 0x7FFF);
  request->FileInfo->BitsPerPixel = 8;
  return Magic(kind, bytes, n) ? SUCCESS : FAILURE;
}

KV_RESULT LoadHook(void* raw, void* context) {
  auto* request = static_cast<KvLoadRequest*>(raw);
  const int kind = static_cast<int>(reinterpret_cast<intptr_t>(context));
  const KV_HANDLE h = KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ);
  if (h == KV_INVALID_HANDLE) return ERROR_FILE_OPEN;
  const int64_t at = KernelSeek(h, 0, KV_SEEK_CUR);
  const int64_t size = KernelSeek(h, 0, KV_SEEK_END);
  KernelSeek(h, 0, KV_SEEK_SET);
  std::vector<uint8_t> bytes(4096);
  const int64_t n = KernelRead(h, bytes.data(), static_cast<int64_t>(bytes.size()));
  KernelClose(h);
  if (at != 0 || n <= 0 || !Magic(kind, bytes.data(), n)) return FAILURE;
  request->FileInfo->Width = static_cast<int32_t>(n);
  request->FileInfo->Height = static_cast<int32_t>(size & 0x7FFF);
  request->FileInfo->BitsPerPixel = 8;
  return request->RowCallback(request->FileInfo, request->Bitmap, bytes.data(), 15, 0, 1, request->RowCallbackData);
}

void HookFakes() {
  static const char* const kFiles[3] = {"libKvPdfx.so", "libKfTifx.so", "libKfWmfx.so"};
  for (int kind = 0; kind < 3; ++kind) {
    // The same file the kernel's loader maps, so the same state record.
    void* lib = dlopen((std::string(KV_BINARY_DIR) + "/fakes/" + kFiles[kind]).c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto state = reinterpret_cast<fake::FilterState* (*)(int32_t)>(dlsym(lib, "FakeFilterState"));
    ASSERT_NE(state, nullptr);
    fake::FilterState* s = state(1);
    s->infoHook = InfoHook;
    s->loadHook = LoadHook;
    s->hookContext = reinterpret_cast<void*>(static_cast<intptr_t>(kind));
  }
}

Filter* g_filter = nullptr;

// --- The work -----------------------------------------------------------------
struct Job {
  std::string path;
  robust::Settings settings;
  bool save = false;  // save an image made from the job's number, then read the file back
  int32_t width = 0, height = 0;
};

struct Result {
  KV_RESULT info = 0, load = 0;
  int32_t format = 0, width = 0, height = 0, bits = 0, preview = 0;
  size_t rows = 0;
  uint32_t hash = 0;
  bool operator==(const Result&) const = default;
};

std::vector<uint8_t> Pixels(int32_t w, int32_t h, int seed) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + seed * 31 + (i >> 5));
  return p;
}

Result Do(const Filter& f, const Job& job, const std::string& savePath) {
  Result r;
  if (job.save) {
    r.load = robust::Save(f.save, savePath, job.width, job.height, Pixels(job.width, job.height, job.width));
    const std::string bytes = robust::ReadFile(savePath);
    r.hash = Sum(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    r.rows = bytes.size();
    std::remove(savePath.c_str());
    return r;
  }
  const robust::Outcome out = robust::Run(f.info, f.load, job.path, job.settings);
  r.info = out.info;
  r.load = out.load;
  r.format = out.fileInfo.Format;
  r.width = out.fileInfo.Width;
  r.height = out.fileInfo.Height;
  r.bits = out.fileInfo.BitsPerPixel;
  r.preview = out.fileInfo.PreviewFlag;
  r.rows = out.rows.size();
  r.hash = 1;
  for (size_t i = 0; i < out.rows.size(); ++i) {
    r.hash = r.hash * 31 + Sum(out.rows[i].data(), static_cast<int64_t>(out.rows[i].size())) + out.flags[i];
  }
  return r;
}

std::vector<Job> Jobs(bool fakes) {
  std::vector<Job> jobs;
  auto add = [&](const std::string& name, const std::string& bytes, uint32_t flags = 0, int32_t rbs = 65536) {
    const std::string path = robust::TempPath(name);
    robust::WriteFile(path, bytes);
    Job j;
    j.path = path;
    j.settings.optionFlags = flags;
    j.settings.readBufferSize = rbs;
    jobs.push_back(j);
  };
  auto corpus = [&](const std::string& name, uint32_t flags) {
    add("corpus-" + name, robust::ReadFile(std::string(KV_CORPUS_DIR) + "/files/" + name), flags);
  };
  if (fakes) {
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 8\n" + std::string(300, 'p') + "\n";
    const std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string(500, 't');
    const std::string wmf = std::string("\x01\x00\x09\x00\x00\x03", 6) + std::string(700, 'w');
    const uint32_t psLen = static_cast<uint32_t>(ps.size()), tiffLen = static_cast<uint32_t>(tiff.size());
    const std::string both = robust::DosEps(30, psLen, 0, 0, 30 + psLen, tiffLen, ps + tiff);
    add("dos-ps-tiff.eps", both);                              // 300, rendered by the PostScript fake
    add("dos-ps-tiff-skip.eps", both, LOAD_FLAG_SKIP_POSTSCRIPT);  // 63 through the window
    add("dos-tiff-first.eps", robust::DosEps(30 + tiffLen, psLen, 0, 0, 30, tiffLen, tiff + ps),
        LOAD_FLAG_SKIP_POSTSCRIPT);
    add("dos-wmf.eps", robust::DosEps(0, 0, 30, static_cast<uint32_t>(wmf.size()), 0, 0, wmf));
    add("dos-refused.eps", robust::DosEps(0, 0, 30 + 8, 700, 30, 8, std::string(800, 'x')));
  } else {
    corpus("tool_epstool_t4_pnmtops_grey.eps", LOAD_FLAG_SKIP_POSTSCRIPT);
    corpus("tool_epstool_t6p_gray_pnmtops_grey.eps", LOAD_FLAG_SKIP_POSTSCRIPT);
    corpus("repo_pillow_1.eps", LOAD_FLAG_SKIP_POSTSCRIPT);
    corpus("tool_epstool_wmf_gray_pnmtops_grey.eps", LOAD_FLAG_SKIP_POSTSCRIPT);
  }
  add("raster-61x40.eps", robust::RasterEps(61, 40, Pixels(61, 40, 1)));
  add("raster-200x90.eps", robust::RasterEps(200, 90, Pixels(200, 90, 2)), 0, 997);
  add("raster-1x1.eps", robust::RasterEps(1, 1, {0xAB}), 0, 1);
  for (int32_t w : {5, 64, 121}) {
    Job j;
    j.save = true;
    j.width = w;
    j.height = 33;
    jobs.push_back(j);
  }
  return jobs;
}

// A private copy of the plug-in, found first on the library path. A plug-in
// that another test of this process already loaded keeps the companions its
// slots found (the fakes, say); the copy is a library of its own whose slots
// are empty, so it finds the real companions beside the kernel.
std::string PluginCopyDirectory() {
  std::string dir = robust::TempPath("plugin");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(KV_PLUGIN_DIR) + "/libKfEpsx.so", dir + "/libKfEpsx.so",
                             std::filesystem::copy_options::overwrite_existing);
  return dir;
}

void RunAll(bool fakes) {
  // The fakes, or the real companions beside the kernel.
  const std::string pluginCopy = fakes ? std::string() : PluginCopyDirectory();
  setenv("KV_LIBRARY_PATH", fakes ? (std::string(KV_BINARY_DIR) + "/fakes").c_str() : pluginCopy.c_str(), 1);
  if (fakes) HookFakes();
  // Kept loaded to the end of the process, as a host keeps its filters.
  g_filter = new Filter;
  Filter& filter = *g_filter;
  ASSERT_TRUE(filter.Load());
  const std::vector<Job> jobs = Jobs(fakes);

  // All threads first, on a filter whose companion slots are still empty.
  std::vector<std::vector<Result>> seen(kThreads, std::vector<Result>(jobs.size() * kRounds));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < jobs.size(); ++k) {
          const size_t j = (k + static_cast<size_t>(t)) % jobs.size();  // threads meet on different work
          const std::string save = robust::TempPath("save-" + std::to_string(t) + ".eps");
          seen[t][round * jobs.size() + j] = Do(filter, jobs[j], save);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (size_t j = 0; j < jobs.size(); ++j) {
    const Result alone = Do(filter, jobs[j], robust::TempPath("save-alone.eps"));
    const std::string what = jobs[j].save ? "save " + std::to_string(jobs[j].width) : jobs[j].path;
    // The work must have done something worth comparing.
    if (jobs[j].save) {
      EXPECT_EQ(alone.load, SUCCESS) << what;
    } else if (alone.load == SUCCESS) {
      EXPECT_GT(alone.rows, 0u) << what;
    }
    // The real companions decode the corpus previews for real.
    if (!fakes && j < 4) {
      EXPECT_EQ(alone.format, j < 3 ? FORMAT_EPS_TIFF : FORMAT_EPS_WMF) << what;
      EXPECT_EQ(alone.load, SUCCESS) << what;
    }
    for (int t = 0; t < kThreads; ++t) {
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(seen[t][round * jobs.size() + j] == alone) << what << " on thread " << t << " round " << round;
      }
    }
  }
  if (!fakes) {
    // What answered was the real companions, not fakes mapped earlier.
    for (const char* library : {"libKfTifx.so", "libKfWmfx.so"}) {
      const std::string real = std::string(KV_PLUGIN_DIR) + "/" + library;
      void* mapped = ::dlopen(real.c_str(), RTLD_NOW | RTLD_NOLOAD);
      EXPECT_NE(mapped, nullptr) << real << " was never loaded";
      if (mapped != nullptr) ::dlclose(mapped);
    }
    std::filesystem::remove_all(pluginCopy);
  }
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check runs now, while the companions and their libraries are
  // still mapped: at exit the plug-in's slots unload them first, and what
  // their caches held would then show as leaks of unknown modules that no
  // suppression can name.
  __lsan_do_leak_check();
#endif
}

TEST(Concurrency, SixteenThreadsThroughWindowsAndFakes) { RunAll(true); }

TEST(Concurrency, SixteenThreadsThroughTheRealTiffCompanion) { RunAll(false); }

// What the single-threaded run gives is itself checked, so agreement means
// something: the DOS files land on their companions, the rasters decode.
TEST(Concurrency, ReferenceResults) {
  setenv("KV_LIBRARY_PATH", (std::string(KV_BINARY_DIR) + "/fakes").c_str(), 1);
  HookFakes();
  Filter filter;
  ASSERT_TRUE(filter.Load());
  const std::vector<Job> jobs = Jobs(true);
  std::vector<Result> r;
  for (const Job& j : jobs) r.push_back(Do(filter, j, robust::TempPath("save-ref.eps")));
  EXPECT_EQ(r[0].format, FORMAT_EPS_POSTSCRIPT);
  EXPECT_EQ(r[0].load, SUCCESS);
  EXPECT_EQ(r[1].format, FORMAT_EPS_TIFF);
  EXPECT_EQ(r[1].preview, 1);
  EXPECT_EQ(r[1].load, SUCCESS);
  EXPECT_EQ(r[2].format, FORMAT_EPS_TIFF);
  EXPECT_EQ(r[3].format, FORMAT_EPS_WMF);
  EXPECT_EQ(r[3].load, SUCCESS);
  EXPECT_EQ(r[4].info, ERROR_EPS_NO_SECTION);
  EXPECT_EQ(r[5].format, FORMAT_EPS);
  EXPECT_EQ(r[5].rows, 40u);
  EXPECT_EQ(r[6].rows, 90u);
  EXPECT_EQ(r[7].rows, 1u);
  EXPECT_EQ(r[8].load, SUCCESS);
}

}  // namespace
