// A filter library that lacks entry points: skipped in the kernel's order,
// refused by name. (A process of its own: filters load once per process.)
#include <cstdlib>
#include <string>

#include "kernel_test_util.h"
#include "kvhost.h"

namespace {

TEST(HostLacking, AFilterWithoutLoadOrSaveIsSkippedOrRefused) {
  const std::string path = std::string(KV_HOST_FAKES_DIR) + "/lacking:" + KV_HOST_FAKES_DIR;
  ::setenv("KV_LIBRARY_PATH", path.c_str(), 1);
  kt::TempDir dir;
  kt::WriteAll(dir / "t.fake", "FAKE tiff 1 1 8\nx");
  kt::WriteAll(dir / "w.fake", "FAKE wmf 1 1 8\nx");
  KvFileInfo info{};
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  char filter[8];
  EXPECT_EQ(KvHostInfo((dir / "t.fake").c_str(), &options, &info, filter, sizeof(filter)), ERROR_NO_FILTER);
  EXPECT_EQ(KvHostInfo((dir / "w.fake").c_str(), &options, &info, filter, sizeof(filter)), SUCCESS);
  EXPECT_STREQ(filter, "wmf");  // the filters after the lacking one are still asked
  options.FilterName = "tiff";
  EXPECT_EQ(KvHostInfo((dir / "t.fake").c_str(), &options, &info, filter, sizeof(filter)),
            ERROR_FILTER_INVALID);

  KvBitmapDesc bmp{};
  ASSERT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), 1, 1, 8), SUCCESS);
  EXPECT_EQ(KvHostSave((dir / "out.eps").c_str(), &bmp, "tiff"), ERROR_FILTER_INVALID);
  KernelFreeBitmap(&bmp);
  EXPECT_EQ(dir.count(), 2u);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

}  // namespace
