// Every kernel allocation of fltInfo, fltLoad and fltSave made to fail in
// turn: each gives ERROR_NO_MEMORY and leaves nothing behind.
#include <filesystem>

#include "eps_test_support.h"
#include "kvhost.h"

namespace {

using epstest::DataPath;
using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using FailedAllocations = EpsTest;
using epstest::TempPath;

// Allocations a call makes when nothing fails.
template <typename F>
int64_t CountAllocations(F&& call) {
  // The counter is read twice and not reset, so allocations made before the call drop out of the
  // difference.
  const int64_t before = KernelDebugAllocationCount();
  call();
  return KernelDebugAllocationCount() - before;
}

// Several definitions, so the scan allocates a block for each.
const char* const kRasterFile = "eps/grey_2x2_rows_00ff_7f80.eps";

TEST_F(FailedAllocations, InfoAnswersNoMemoryForEveryAllocation) {
  KvFileInfo info{};
  const int64_t total = CountAllocations([&] { EXPECT_EQ(epstest::Recognise(DataPath(kRasterFile), &info), SUCCESS); });
  ASSERT_EQ(total, 1 + 1 + 6);  // the work buffer, the look for filtered samples and the six definitions
  for (int64_t n = 1; n <= total; ++n) {
    KvFileInfo failed{};
    epstest::OpenedFile file(DataPath(kRasterFile));
    KvInfoRequest request{file.handle, &failed, nullptr, nullptr};
    KernelDebugFailAllocation(n);
    EXPECT_EQ(fltInfo(&request), ERROR_NO_MEMORY) << n;
    KernelDebugFailAllocation(0);
    EXPECT_EQ(failed.Format, 0) << "FileInfo changed, allocation " << n;
    EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
  }
}

// LoadFile recognises the file before it loads it, so what fltLoad itself allocates is the total
// less one recognition. With 7 for a recognition that leaves 9 of 16.
TEST_F(FailedAllocations, LoadAnswersNoMemoryForEveryAllocation) {
  const int64_t total = CountAllocations([&] { EXPECT_EQ(epstest::LoadFile(DataPath(kRasterFile)).load, SUCCESS); });
  KvFileInfo info{};
  const int64_t recognition = CountAllocations([&] { epstest::Recognise(DataPath(kRasterFile), &info); });
  const int64_t load = total - recognition;
  ASSERT_EQ(load, recognition + 2);  // recognition again, the read and the row buffer
  for (int64_t n = 1; n <= load; ++n) {
    KvFileInfo loadInfo{};
    // Recognised anew in each round, before the failure is armed: the load starts from a good
    // FileInfo, whatever the failed load before it did with its own.
    ASSERT_EQ(epstest::Recognise(DataPath(kRasterFile), &loadInfo), SUCCESS);
    const std::u16string name = epstest::Wide(DataPath(kRasterFile));
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    epstest::RowCollector collector;
    collector.rowBytes = 2;
    KvLoadRequest request{};
    request.FileName = name.c_str();
    request.Bitmap = &bitmap;
    request.RowCallback = &epstest::CollectRow;
    request.RowCallbackData = reinterpret_cast<uint64_t>(&collector);
    request.ReadBufferSize = 4096;
    request.FileInfo = &loadInfo;
    KernelDebugFailAllocation(n);
    EXPECT_EQ(fltLoad(&request), ERROR_NO_MEMORY) << n;
    KernelDebugFailAllocation(0);
    // Empty for every n, so the load has made all its allocations before it hands out the first
    // row.
    EXPECT_TRUE(collector.rows.empty());
    // The bitmap stays the caller's to free, whether or not the load got as far as setting it up.
    KernelFreeBitmap(&bitmap);
    EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
    EXPECT_EQ(KernelDebugLiveHandles(), 0) << n;
  }
}

TEST_F(FailedAllocations, SaveAnswersNoMemoryForItsLineBuffer) {
  epstest::SaveImage image;
  image.width = 2;
  image.height = 2;
  image.pixels = {1, 2, 3, 4};
  const std::string path = TempPath("nomem.eps");
  const int64_t total = CountAllocations([&] { EXPECT_EQ(epstest::SaveImageFile(image, path), SUCCESS); });
  ASSERT_EQ(total, 1);
  epstest::SaveImage again = image;
  // The copy was taken after a successful save and carries that save's count, so it starts again
  // from 0.
  again.cleanups = 0;
  KernelDebugFailAllocation(1);
  EXPECT_EQ(epstest::SaveImageFile(again, path), ERROR_NO_MEMORY);
  KernelDebugFailAllocation(0);
  EXPECT_EQ(again.cleanups, 1);
  // The header line is written before the line buffer is allocated, and fltSave leaves the cut-off
  // file where it is. Removing it is left to the host side, which the next test checks.
  EXPECT_EQ(epstest::ReadFile(path), "%!PS-Adobe-3.0 EPSF-3.0\r\n");
}

// The same through the kernel's host side and the plug-in it loads: its
// SaveSetup allocates too, and a failed save leaves no file behind.
TEST_F(FailedAllocations, HostSaveAndLoadSurviveEveryFailedAllocation) {
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof bitmap;
  ASSERT_EQ(KernelInitBitmap(&bitmap, sizeof bitmap, 4, 4, 8), SUCCESS);
  // Rows are found through BytesPerLine, which may be more than the four pixels. The values run
  // from 0 to 240 in steps of 16.
  for (int i = 0; i < 16; ++i) bitmap.Pixels[(i / 4) * bitmap.BytesPerLine + i % 4] = static_cast<uint8_t>(i * 16);
  const std::string path = TempPath("host.eps");
  const int64_t saves = CountAllocations([&] { EXPECT_EQ(KvHostSave(path.c_str(), &bitmap, "eps"), SUCCESS); });
  ASSERT_GT(saves, 1);
  // Kept because the loop below deletes the file in every round; the load half writes it back.
  const std::string good = epstest::ReadFile(path);
  for (int64_t n = 1; n <= saves; ++n) {
    std::filesystem::remove(path);
    KernelDebugFailAllocation(n);
    EXPECT_EQ(KvHostSave(path.c_str(), &bitmap, "eps"), ERROR_NO_MEMORY) << n;
    KernelDebugFailAllocation(0);
    EXPECT_FALSE(std::filesystem::exists(path)) << n;
    // The source bitmap is still set up here and is freed only after the loop, so its pixels are
    // not among the blocks counted.
    EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
  }
  KernelFreeBitmap(&bitmap);
  epstest::WriteFile(path, good);
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.FilterName = "eps";
  KvBitmapDesc loaded{};
  const int64_t loads = CountAllocations([&] {
    EXPECT_EQ(KvHostLoad(path.c_str(), &options, &loaded, nullptr, nullptr, 0), SUCCESS);
  });
  KernelFreeBitmap(&loaded);
  for (int64_t n = 1; n <= loads; ++n) {
    KvBitmapDesc failed{};
    KernelDebugFailAllocation(n);
    EXPECT_EQ(KvHostLoad(path.c_str(), &options, &failed, nullptr, nullptr, 0), ERROR_NO_MEMORY) << n;
    KernelDebugFailAllocation(0);
    KernelFreeBitmap(&failed);
    EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
    EXPECT_EQ(KernelDebugLiveHandles(), 0) << n;
  }
}

}  // namespace
