// Checks against the world: Ghostscript draws what the writer wrote, and the
// real-world corpus gives a defined answer for every file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include "eps_test_support.h"
#include "kvhost.h"

namespace {

using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using World = EpsTest;
using epstest::TempPath;

// Runs a program without a shell and answers its standard output.
bool RunProgram(const std::vector<std::string>& args, std::string* output) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A binary PPM (P6, maxval 255), comments allowed in the header.
bool ParsePpm(const std::string& data, int* width, int* height, std::vector<uint8_t>* rgb) {
  size_t at = 0;
  auto token = [&]() {
    for (;;) {
      while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
      if (at < data.size() && data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
        continue;
      }
      break;
    }
    const size_t start = at;
    while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    return data.substr(start, at - start);
  };
  if (token() != "P6") return false;
  *width = std::stoi(token());
  *height = std::stoi(token());
  if (token() != "255") return false;
  ++at;
  const size_t bytes = static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3;
  if (data.size() - at != bytes) return false;
  rgb->assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  return true;
}

// Saved through the kernel's host side and the plug-in, drawn by
// Ghostscript at 96 dpi: every pixel comes back as it was.
TEST_F(World, GhostscriptDrawsTheSavedPixelsExactly) {
  std::string version;
  if (!RunProgram({"gs", "--version"}, &version)) GTEST_SKIP() << "Ghostscript is not installed";
  uint32_t seed = 99;
  for (auto [w, h] : {std::pair{8, 8}, std::pair{100, 52}, std::pair{64, 4}, std::pair{4, 12}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    ASSERT_EQ(KernelInitBitmap(&bitmap, sizeof bitmap, w, h, 8), SUCCESS);
    std::vector<uint8_t> source(static_cast<size_t>(w * h));
    for (int i = 0; i < w * h; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Every level, the extremes included, in random places.
      source[static_cast<size_t>(i)] = i < 256 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(seed >> 16);
    }
    for (int y = 0; y < h; ++y) std::memcpy(bitmap.Pixels + y * bitmap.BytesPerLine, &source[static_cast<size_t>(y * w)], static_cast<size_t>(w));
    const std::string path = TempPath("drawn.eps");
    ASSERT_EQ(KvHostSave(path.c_str(), &bitmap, "eps"), SUCCESS);
    KernelFreeBitmap(&bitmap);
    std::string ppm;
    ASSERT_TRUE(RunProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-r96", "-sDEVICE=ppmraw",
                            "-sOutputFile=-", path},
                           &ppm));
    int gw = 0, gh = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ParsePpm(ppm, &gw, &gh, &rgb));
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    int wrong = 0;
    for (int i = 0; i < w * h; ++i) {
      const uint8_t* p = &rgb[static_cast<size_t>(3 * i)];
      if (p[0] != source[static_cast<size_t>(i)] || p[1] != p[0] || p[2] != p[0]) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A raster held in memory is recognised and loaded under the stream's name.
TEST_F(World, RasterLoadsFromMemory) {
  const std::string bytes = epstest::ReadFile(epstest::DataPath("eps/grey_2x2_rows_00ff_7f80.eps"));
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.FilterName = "eps";
  KvBitmapDesc bitmap{};
  KvFileInfo info{};
  ASSERT_EQ(KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), &options, &bitmap, &info, nullptr, 0),
            SUCCESS);
  EXPECT_EQ(info.Format, FORMAT_EPS);
  ASSERT_NE(bitmap.Pixels, nullptr);
  EXPECT_EQ(bitmap.Pixels[0], 0x00);
  EXPECT_EQ(bitmap.Pixels[1], 0xFF);
  EXPECT_EQ(bitmap.Pixels[bitmap.BytesPerLine], 0x7F);
  EXPECT_EQ(bitmap.Pixels[bitmap.BytesPerLine + 1], 0x80);
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);
}

// What the corpus shows: of its 92 files the prolog scan resolves three as
// FORMAT_EPS, all 8-bit grey with readhexstring rows:
//   repo_mdx_FLAG_B24.EPS 124x124, repo_mdx_TRU256.EPS 256x64,
//   repo_mdx_VENUS.EPS 300x150;
// and the look for filtered samples two more, ASCII85 text under image:
//   deb_advi_labelmask_gimp_grey.eps 315x400 (RunLength, grey, the rows
//   turned over by a negative scale), tool_pnmtops_rgb_psfilter_flate.eps
//   70x46 (Flate, RGB, colorimage in a procedure run at once); both decode
//   to what Ghostscript draws of them at their own pixels.
// Their decoded rows, scaled to the size of Ghostscript's renders in
// renders/ (nearest neighbour), match those renders exactly (RMSE 0), in
// file row order. Every other file is not recognised (FAILURE), or, for DOS
// EPS, gets the DOS EPS route's answer; none crashes, hangs or leaks.
TEST_F(World, EveryCorpusFileGivesADefinedAnswer) {
  const std::filesystem::path dir = std::filesystem::path(KV_CORPUS_DIR) / "files";
  // The corpus is part of the tree: a missing file is a failure, not a skip.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  std::set<std::string> rasters;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = entry.path().string();
    SCOPED_TRACE(entry.path().filename().string());
    epstest::LoadSettings settings;
    const auto out = epstest::LoadFile(path, settings);
    EXPECT_TRUE(out.info == SUCCESS || out.info == FAILURE || out.info == ERROR_EPS_NO_SECTION) << out.info;
    if (out.info == SUCCESS && out.fileInfo.Format == FORMAT_EPS) {
      rasters.insert(entry.path().filename().string());
      std::printf("FORMAT_EPS %s %dx%d bpp %d: load %d, %zu rows\n", entry.path().filename().c_str(),
                  out.fileInfo.Width, out.fileInfo.Height, out.fileInfo.BitsPerPixel, out.load,
                  out.collector.rows.size());
      EXPECT_EQ(out.load, SUCCESS);
    }
    EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
    EXPECT_EQ(KernelDebugLiveHandles(), 0);
  }
  EXPECT_EQ(files, 92);
  EXPECT_EQ(rasters, (std::set<std::string>{"repo_mdx_FLAG_B24.EPS", "repo_mdx_TRU256.EPS", "repo_mdx_VENUS.EPS",
                                            "deb_advi_labelmask_gimp_grey.eps",
                                            "tool_pnmtops_rgb_psfilter_flate.eps"}));
  for (auto [name, w, h] : {std::tuple{"repo_mdx_FLAG_B24.EPS", 124, 124}, std::tuple{"repo_mdx_TRU256.EPS", 256, 64},
                            std::tuple{"repo_mdx_VENUS.EPS", 300, 150},
                            std::tuple{"deb_advi_labelmask_gimp_grey.eps", 315, 400},
                            std::tuple{"tool_pnmtops_rgb_psfilter_flate.eps", 70, 46}}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    const auto out = epstest::LoadFile((dir / name).string());
    EXPECT_EQ(out.load, SUCCESS) << name;
    EXPECT_EQ(out.fileInfo.Width, w) << name;
    EXPECT_EQ(out.collector.rows.size(), static_cast<size_t>(h)) << name;
  }
  std::printf("%d files, %zu resolved as FORMAT_EPS\n", files, rasters.size());
}

}  // namespace
