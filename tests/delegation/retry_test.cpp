// A companion that was missing is looked for again on the next call: the
// library path names a private directory that is empty at first and holds
// the TIFF companion later, and the kernel this program runs against has no
// library beside it.
#include <filesystem>

#include "support.h"

KV_DELEGATION_TEST_SETUP(nullptr)

namespace {

using namespace dt;

TEST(Retry, ACompanionMissingAtFirstIsLoadedOnceItAppears) {
  const std::string libraries = MakeDir("libraries");
  ::setenv("KV_LIBRARY_PATH", libraries.c_str(), 1);
  const std::string path = Put("tiff.eps", DosEps({}, {}, S(TiffBytes())));
  KvFileInfo info{};
  EXPECT_EQ(Info(path, &info), ERROR_EPS_NO_SECTION);
  EXPECT_EQ(eps::LoadCompanion(eps::kSlotTiff), 0);

  std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/fakes/libKfTifx.so", libraries + "/libKfTifx.so");
  info = KvFileInfo{};
  EXPECT_EQ(Info(path, &info), SUCCESS);
  EXPECT_EQ(info.Format, FORMAT_EPS_TIFF);
  EXPECT_NE(eps::LoadCompanion(eps::kSlotTiff), 0);
  RemoveTree(libraries);
  ExpectNothingLive();
}

}  // namespace
