// Block accounting and allocation fault injection; bitmap set-up limits and
// palettes.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block_records.h"
#include "internal/kvclasses_.h"
#include "kernel_test_util.h"

namespace {

using kvtest::BlockRecord;
using kvtest::CollectBlock;

// Counters are compared with a baseline taken at the start, not with zero, so blocks that are
// already live do not disturb the result.
TEST(Memory, AccountsForEveryLiveBlockAndListsWhereItCameFrom) {
  const uint64_t blocks = KernelDebugLiveBlocks(), bytes = KernelDebugLiveBytes();
  void* a = KernelAlloc(100, 1, 42, "some/dir/alloc_site.cpp");
  // A null file name is accepted, and the size is the product of the first two arguments, here 10
  // * 20 = 200 bytes.
  void* b = KernelAlloc(10, 20, 7, nullptr);
  void* empty = KernelAlloc(0, 1, 1, "zero.cpp");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(empty, nullptr);  // a zero-byte block is still a block
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  std::memset(a, 0xAB, 100);
  std::memset(b, 0xCD, 200);
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks + 3);
  // 100 * 1 + 10 * 20 + 0 * 1 = 300: the empty block raises the block count but adds no bytes.
  EXPECT_EQ(KernelDebugLiveBytes(), bytes + 300);
  std::vector<BlockRecord> listed;
  KernelDebugListBlocks(&CollectBlock, &listed);
  bool found = false;
  // The list may hold other live blocks too, so the test searches for one record that matches
  // file, line and size together.
  for (const auto& l : listed) found |= l.file == "some/dir/alloc_site.cpp" && l.line == 42 && l.size == 100;
  EXPECT_TRUE(found);
  KernelFree(a, __LINE__, __FILE__);
  KernelFree(b, __LINE__, __FILE__);
  KernelFree(empty, __LINE__, __FILE__);
  // Freeing null must leave both counters alone; otherwise the comparisons below would be off by
  // one block.
  KernelFree(nullptr, __LINE__, __FILE__);
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks);
  EXPECT_EQ(KernelDebugLiveBytes(), bytes);
  // Products that do not fit 64 bits are refused, not wrapped.
  EXPECT_EQ(KernelAlloc(UINT64_MAX / 2, 3, 1, "x"), nullptr);
  // 2^32 * 2^32 is 2^64, which wraps to exactly 0. Without an overflow check this would pass for a
  // zero-byte request, which succeeds as shown above.
  EXPECT_EQ(KernelAlloc(uint64_t{1} << 32, uint64_t{1} << 32, 1, "x"), nullptr);
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks);
}

TEST(Memory, FailsTheNthAllocationOnThisThreadOnly) {
  const int64_t before = KernelDebugAllocationCount();
  KernelDebugFailAllocation(2);
  kv::BlockGuard first(KV_ALLOC(8));
  bool otherThreadGot = false;
  std::thread([&] {  // another thread's allocations neither fail nor count here
    kv::BlockGuard other(KV_ALLOC(8));
    otherThreadGot = other.get() != nullptr;
  })
      .join();
  // The join has finished, so this is the third allocation in time but only the second on this
  // thread, and it is the one that fails.
  kv::BlockGuard second(KV_ALLOC(8));
  // The injected failure fires once; the allocation after it succeeds without any reset.
  kv::BlockGuard third(KV_ALLOC(8));
  EXPECT_NE(first.get(), nullptr);
  EXPECT_TRUE(otherThreadGot);
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_NE(third.get(), nullptr);
  // first, second and third make 3: the failed attempt is counted as well, the other thread's is
  // not.
  EXPECT_EQ(KernelDebugAllocationCount(), before + 3);
  KernelDebugFailAllocation(1);
  KernelDebugFailAllocation(0);  // off again
  // Had the 0 not cancelled the pending 1, this very allocation would fail.
  kv::BlockGuard fourth(KV_ALLOC(8));
  EXPECT_NE(fourth.get(), nullptr);
}

class Bitmaps : public kt::KernelTest {
 protected:
  // Runs even when an ASSERT has left the test early, so pixels are released and a lowered limit
  // does not reach later tests. The base class goes last.
  void TearDown() override {
    KernelFreeBitmap(&bmp);
    KernelSetPixelLimit(0);
    kt::KernelTest::TearDown();
  }
  // Zeroed from the start, so TearDown can free it even in a test that never sets up a bitmap.
  KvBitmapDesc bmp{};
};

TEST_F(Bitmaps, StridesAndFieldsForEveryDepth) {
  // Rows are rounded up to whole bytes, then to a multiple of 4. 33 pixels at 1 bit need 5 bytes
  // and take 8; 2 pixels at 24 bits need 6 and take 8.
  struct {
    int32_t w, h, bpp;
    int64_t stride;
  } cases[] = {{10, 3, 1, 4}, {33, 2, 1, 8}, {3, 1, 4, 4},   {9, 1, 4, 8},
               {5, 2, 8, 8},  {2, 2, 24, 8}, {3, 1, 32, 12}, {0, 0, 8, 0}};
  for (const auto& c : cases) {
    // This wipes the pixel pointer too, which loses nothing because the previous round ended with
    // KernelFreeBitmap.
    std::memset(&bmp, 0, sizeof(bmp));
    bmp.StructSize = sizeof(bmp);
    bmp.Flags = 0x10;
    bmp.ViewPerspective = KV_VIEW_BOTTOM_LEFT;
    bmp.Order = KV_ORDER_BGR;
    ASSERT_EQ(KernelInitBitmap(&bmp, bmp.StructSize, c.w, c.h, c.bpp), SUCCESS);
    EXPECT_EQ(bmp.BytesPerLine, c.stride) << c.w << "x" << c.bpp;
    EXPECT_EQ(bmp.PixelBytes, static_cast<uint64_t>(c.stride * c.h));
    EXPECT_EQ(bmp.Width, c.w);
    EXPECT_EQ(bmp.Height, c.h);
    EXPECT_EQ(bmp.BitsPerPixel, c.bpp);
    EXPECT_EQ(bmp.InitResult, SUCCESS);
    // Holds for the 0x0 case as well: an empty bitmap still gets a non-null pixel pointer.
    ASSERT_NE(bmp.Pixels, nullptr);
    for (uint64_t i = 0; i < bmp.PixelBytes; ++i) ASSERT_EQ(bmp.Pixels[i], 0);
    EXPECT_EQ(bmp.StructSize, sizeof(bmp));  // the caller's fields stay
    EXPECT_EQ(bmp.Flags, 0x10u);
    EXPECT_EQ(bmp.ViewPerspective, KV_VIEW_BOTTOM_LEFT);
    EXPECT_EQ(bmp.Order, KV_ORDER_BGR);
    KernelFreeBitmap(&bmp);
    EXPECT_EQ(bmp.Pixels, nullptr);
    EXPECT_EQ(bmp.PixelBytes, 0u);
  }
  // Setting up again releases the earlier pixels (the leak checker sees it).
  ASSERT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), 100, 100, 8), SUCCESS);
  // The second set-up replaces the first: 4 pixels at 8 bits fill a 4-byte row, and 4 rows make 16
  // bytes.
  ASSERT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), 4, 4, 8), SUCCESS);
  EXPECT_EQ(bmp.PixelBytes, 16u);
}

TEST_F(Bitmaps, RefusesBadDepthsSizesAndAnythingAboveTheLimit) {
  const uint64_t blocks = KernelDebugLiveBlocks();
  struct {
    int32_t w, h, bpp;
    KV_RESULT expected;
  } cases[] = {
      {10, 10, 16, ERROR_INVALID_BITS_PER_PIXEL},
      {10, 10, 0, ERROR_INVALID_BITS_PER_PIXEL},
      {-1, 10, 8, ERROR_INVALID_PARAMETER},
      {10, -1, 8, ERROR_INVALID_PARAMETER},
      {INT32_MAX, INT32_MAX, 32, ERROR_IMAGE_TOO_LARGE},  // refused before any allocation
      {INT32_MAX, 1, 32, ERROR_IMAGE_TOO_LARGE},
      {16385, 16385, 8, ERROR_IMAGE_TOO_LARGE},  // just above 2^28 pixels
  };
  for (const auto& c : cases) {
    // Each refusal starts from a bitmap with live pixels, so the checks below show that a failed
    // set-up drops the old pixels instead of keeping them.
    ASSERT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), 8, 8, 8), SUCCESS);
    EXPECT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), c.w, c.h, c.bpp), c.expected)
        << c.w << "x" << c.h << "x" << c.bpp;
    EXPECT_EQ(bmp.InitResult, c.expected);
    EXPECT_EQ(bmp.Pixels, nullptr);
    EXPECT_EQ(bmp.PixelBytes, 0u);
  }
  EXPECT_EQ(KernelInitBitmap(&bmp, 8, 1, 1, 8), ERROR_INVALID_PARAMETER);  // record said to be smaller
  EXPECT_EQ(KernelInitBitmap(nullptr, sizeof(bmp), 1, 1, 8), ERROR_INVALID_PARAMETER);
  // Must be read before the limit is changed below. 16384 * 16384 is exactly 2^28, while the 16385
  // square above has 268468225 pixels, 32769 too many.
  EXPECT_EQ(KernelGetPixelLimit(), uint64_t{1} << 28);
  // The limit counts pixels, whatever the rows' padding takes: exactly the
  // limit fits at every width and depth, one pixel more does not.
  KernelSetPixelLimit(100);
  const struct {
    int32_t w, h, bpp;
    KV_RESULT expected;
  } limited[] = {
      {20, 5, 24, SUCCESS},                 // 100 pixels in 300 bytes
      {20, 6, 24, ERROR_IMAGE_TOO_LARGE},   // 120 pixels
      {10, 10, 24, SUCCESS},                // 100 pixels, rows of 30 bytes padded to 32
      {101, 1, 24, ERROR_IMAGE_TOO_LARGE},  // 101 pixels
      {1, 100, 8, SUCCESS},                 // 100 pixels in 400 bytes
      {1, 101, 8, ERROR_IMAGE_TOO_LARGE},
      {1, 100, 32, SUCCESS},                // no padding at 32 bits
      {1, 100, 1, SUCCESS},                 // a 4-byte row a pixel
      {1, 101, 1, ERROR_IMAGE_TOO_LARGE},
      {0, 1000, 8, SUCCESS},                // no pixels, no bytes
  };
  for (const auto& c : limited) {
    // The size check needs no bitmap and must give the same answer as the real set-up on the next
    // line.
    EXPECT_EQ(KernelCheckBitmapSize(c.w, c.h, c.bpp), c.expected) << c.w << "x" << c.h << "x" << c.bpp;
    EXPECT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), c.w, c.h, c.bpp), c.expected) << c.w << "x" << c.h << "x" << c.bpp;
  }
  // The last case succeeded and its bitmap has not been freed yet, so equal counts here mean that
  // pixel memory stays out of the block accounting.
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks) << "pixels are not filter blocks";
}

TEST_F(Bitmaps, PaletteCopiesAtMost256Entries) {
  std::vector<uint8_t> entries(256 * 4);
  // All four bytes of entry n hold n, so a byte's value tells which entry it came from; the
  // highest, 255, still fits.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<uint8_t>(i / 4);
  // 300 entries would be 1200 bytes, but the vector holds only 1024, so the count has to be
  // clamped before copying.
  EXPECT_EQ(KernelSetPalette(&bmp, entries.data(), 300), SUCCESS);  // reads no more than 1024 bytes
  EXPECT_EQ(bmp.ColorCount, 256);
  EXPECT_EQ(std::memcmp(bmp.Palette, entries.data(), 1024), 0);
  EXPECT_EQ(KernelSetPalette(&bmp, entries.data(), 2), SUCCESS);
  EXPECT_EQ(bmp.ColorCount, 2);
  // Entries are 4 bytes wide, so index 4 is the first byte of entry 1 and index 8 that of entry 2,
  // which held 2 after the first call.
  EXPECT_EQ(bmp.Palette[4], 1);
  EXPECT_EQ(bmp.Palette[8], 0);  // entries past the count are cleared
  // A negative count is treated as an empty palette, not as an error.
  EXPECT_EQ(KernelSetPalette(&bmp, entries.data(), -5), SUCCESS);
  EXPECT_EQ(bmp.ColorCount, 0);
  EXPECT_EQ(KernelSetPalette(&bmp, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelSetPalette(nullptr, entries.data(), 4), ERROR_INVALID_PARAMETER);
}

}  // namespace
