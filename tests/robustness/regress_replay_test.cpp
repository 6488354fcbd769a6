// Every input that once crashed, hung or leaked, replayed as an ordinary
// test. Files in tests/regress/ are named <fuzz target>-<what they show>;
// each is run through its own target's checks, and every one, whatever its
// target, through recognition and loading as well, so a file found by one
// target also guards the others. A failed check aborts with its reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "replay_support.h"
#include "kvdebug.h"

extern "C" {
KV_REPLAY_TARGET(recognise)
KV_REPLAY_TARGET(load)
KV_REPLAY_TARGET(statement)
KV_REPLAY_TARGET(hex_rows)
KV_REPLAY_TARGET(roundtrip)
KV_REPLAY_TARGET(box_comments)
}

namespace {

using Target = int (*)(const uint8_t*, size_t);

struct Named {
  const char* prefix;
  Target run;
};
const Named kTargets[] = {
    {"eps_recognise_fuzz-", Replay_recognise_TestOneInput}, {"eps_load_fuzz-", Replay_load_TestOneInput},
    {"eps_statement_fuzz-", Replay_statement_TestOneInput}, {"eps_hex_rows_fuzz-", Replay_hex_rows_TestOneInput},
    {"eps_roundtrip_fuzz-", Replay_roundtrip_TestOneInput}, {"eps_box_comments_fuzz-", Replay_box_comments_TestOneInput},
};


// Load settings as the load target reads them from an input's last 8 bytes:
// LoadMode 0 with a 4 KiB read buffer, then 1-byte reads into a bitmap whose
// set-up is skipped.
const uint8_t kPlainLoad[8] = {0x00, 0x00, 0x10, 0, 0, 0xFF, 0, 0};
const uint8_t kByteReads[8] = {0x00, 0x01, 0x00, 0, 1, 0xFF, 0, 4};

class Replay : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // Each target's set-up points the kernel at the fakes and a private
    // temporary directory; one call covers them all.
    Replay_recognise_Initialize(nullptr, nullptr);
  }
};

TEST_P(Replay, StaysFixed) {
  const std::string name = GetParam();
  const std::vector<uint8_t> data = replay::ReadAll(std::string(KV_REGRESS_DIR) + "/" + name);
  for (const Named& target : kTargets) {
    if (name.rfind(target.prefix, 0) == 0) target.run(data.data(), data.size());
  }
  Replay_recognise_TestOneInput(data.data(), data.size());
  for (const uint8_t* trailer : {kPlainLoad, kByteReads}) {
    std::vector<uint8_t> input = data;
    input.insert(input.end(), trailer, trailer + 8);
    Replay_load_TestOneInput(input.data(), input.size());
  }
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Regress, Replay, ::testing::ValuesIn(replay::RegressFiles()), replay::TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

// The replay machinery itself: a file that the filter's checks pass must run
// through every target without tripping them, and a wrong answer must trip.
TEST(ReplayMachinery, SeedsPassEveryTarget) {
  Replay_recognise_Initialize(nullptr, nullptr);
  const std::string seeds = std::string(KV_SOURCE_DIR) + "/fuzz/corpus/";
  int ran = 0;
  for (const Named& target : kTargets) {
    std::string dir = seeds + std::string(target.prefix, std::strlen(target.prefix) - 1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::vector<uint8_t> data = replay::ReadAll(entry.path().string());
      target.run(data.data(), data.size());
      ++ran;
    }
  }
  EXPECT_GT(ran, 20);
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
}

}  // namespace

// The checks that make a fuzz input a crash: a leaked block or handle, a
// file left in the temporary directory, an answer not listed.
TEST(ReplayMachinery, LeftoversTrip) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Replay_recognise_Initialize(nullptr, nullptr);
  EXPECT_DEATH(
      {
        const fuzz::Baseline baseline;
        KernelAlloc(8, 1, __LINE__, __FILE__);
        baseline.Check("test");
      },
      "kernel block leaked");
  EXPECT_DEATH(
      {
        const fuzz::Baseline baseline;
        std::FILE* f = std::fopen((fuzz::TempDir() + "/left").c_str(), "w");
        if (f != nullptr) std::fclose(f);
        baseline.Check("test");
      },
      "temporary file left behind");
  EXPECT_DEATH(fuzz::Expect(fuzz::OneOf(ERROR_FILE_READ, {SUCCESS, FAILURE}), "result", ERROR_FILE_READ),
               "fuzz check failed: result");
}

// A target's temporary directory goes with its process even when that
// process is killed, as libFuzzer's crashes and death tests end theirs.
TEST(ReplayMachinery, TemporaryDirectoryGoesWithAKilledProcess) {
  char dir[] = "/tmp/kvfuzz-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fuzz::RemoveWhenProcessEnds(dir);
    std::FILE* f = std::fopen((std::string(dir) + "/left").c_str(), "w");
    if (f != nullptr) std::fclose(f);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int i = 0; i < 500 && std::filesystem::exists(dir); ++i) usleep(10'000);
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir);
}
