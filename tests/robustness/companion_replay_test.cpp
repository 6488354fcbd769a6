// The fuzz targets beside the EPS filter (the real TIFF companion behind the
// window, the PDF page-size scanner, the renderer's PPM and PNG rows, epsx's picture
// readers), replayed as an ordinary test: every file of tests/regress/ named
// after one of them, and every seed of their corpora, through that target's
// checks. A process of its own, because the TIFF target loads the real
// companion, which a process keeps once loaded, where the EPS replay wants
// the fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvdebug.h"
#include "replay_support.h"

extern "C" {
KV_REPLAY_TARGET(tiff_window)
KV_REPLAY_TARGET(pdf_page_size)
KV_REPLAY_TARGET(pnm_rows)
KV_REPLAY_TARGET(png_rows)
KV_REPLAY_TARGET(epsx_picture)
}

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};
const Target kTargets[] = {
    {"tiff_window_fuzz", Replay_tiff_window_TestOneInput},
    {"pdf_page_size_fuzz", Replay_pdf_page_size_TestOneInput},
    {"pnm_rows_fuzz", Replay_pnm_rows_TestOneInput},
    {"png_rows_fuzz", Replay_png_rows_TestOneInput},
    {"epsx_picture_fuzz", Replay_epsx_picture_TestOneInput},
};

// The files of tests/regress/ that one of these targets found.
std::vector<std::string> CompanionRegressFiles() {
  std::vector<std::string> names;
  for (const std::string& name : replay::RegressFiles()) {
    for (const Target& target : kTargets) {
      if (name.rfind(std::string(target.name) + "-", 0) == 0) names.push_back(name);
    }
  }
  return names;
}

class CompanionReplay : public ::testing::TestWithParam<std::string> {
 protected:
  // The TIFF target's set-up is the others' (a private temporary folder, the
  // pixel limit) with the real companions on the library path.
  static void SetUpTestSuite() { Replay_tiff_window_Initialize(nullptr, nullptr); }
};

TEST_P(CompanionReplay, StaysFixed) {
  const std::string name = GetParam();
  const std::vector<uint8_t> data = replay::ReadAll(std::string(KV_REGRESS_DIR) + "/" + name);
  for (const Target& target : kTargets) {
    if (name.rfind(std::string(target.name) + "-", 0) == 0) target.run(data.data(), data.size());
  }
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Regress, CompanionReplay, ::testing::ValuesIn(CompanionRegressFiles()), replay::TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CompanionReplay);

TEST(CompanionReplayMachinery, SeedsPassEveryTarget) {
  Replay_tiff_window_Initialize(nullptr, nullptr);
  for (const Target& target : kTargets) {
    int ran = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) + "/fuzz/corpus/" + target.name, ec)) {
      const std::vector<uint8_t> data = replay::ReadAll(entry.path().string());
      target.run(data.data(), data.size());
      ++ran;
    }
    EXPECT_GT(ran, 3) << target.name;
  }
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
}

}  // namespace
