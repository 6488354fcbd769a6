// The windowed stream on a real file: position arithmetic, reads past the
// window's end, opens and closes while installed, refused seeks, and the
// handle's state once the window is gone.
#include "support.h"

KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes")

namespace {

using namespace dt;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return b;
}

uint8_t ReadByte(KV_HANDLE h) {
  uint8_t c = 0;
  EXPECT_EQ(KernelRead(h, &c, 1), 1);
  return c;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    data = Pattern(3000);
    path = Put("window.bin", data);
  }
  void TearDown() override { ExpectNothingLive(); }
  Bytes data;
  std::string path;
};

TEST_F(Window, PositionsCountFromTheWindowStart) {
  File f(path);
  eps::WindowedStream w;
  eps::InstallWindow(f.h, 1000, 500, &w);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_SET), 0);
  EXPECT_EQ(ReadByte(f.h), data[1000]);
  EXPECT_EQ(KernelSeek(f.h, 5, KV_SEEK_SET), 5);
  EXPECT_EQ(KernelSeek(f.h, 10, KV_SEEK_CUR), 15);
  EXPECT_EQ(ReadByte(f.h), data[1015]);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_END), 500);
  // Reads are not bounded by the window: the bytes after the section follow.
  EXPECT_EQ(ReadByte(f.h), data[1500]);
  EXPECT_EQ(ReadByte(f.h), data[1501]);
  EXPECT_EQ(KernelSeek(f.h, -4, KV_SEEK_END), 496);
  EXPECT_EQ(ReadByte(f.h), data[1496]);
  eps::RemoveWindow(&w);

  // Gone: the handle counts from the file's start again.
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_END), 3000);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_SET), 0);
  EXPECT_EQ(ReadByte(f.h), data[0]);
}

TEST_F(Window, LengthMinusOneRunsToTheRealEnd) {
  File f(path);
  eps::WindowedStream w;
  eps::InstallWindow(f.h, 1000, -1, &w);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_END), 2000);
  EXPECT_EQ(KernelSeek(f.h, -10, KV_SEEK_END), 1990);
  EXPECT_EQ(ReadByte(f.h), data[2990]);
  eps::RemoveWindow(&w);
}

TEST_F(Window, RefusedSeeksAreAnsweredMinusOne) {
  File f(path);
  eps::WindowedStream w;
  eps::InstallWindow(f.h, 1000, 500, &w);
  ASSERT_EQ(KernelSeek(f.h, 0, KV_SEEK_SET), 0);
  // Each target lies before the file's start, beyond 64 bits, or has an
  // origin the file does not know; translated, the refusal would read as a
  // position (-1 - 1000).
  EXPECT_EQ(KernelSeek(f.h, -1001, KV_SEEK_CUR), -1);
  EXPECT_EQ(KernelSeek(f.h, -1001, KV_SEEK_SET), -1);
  EXPECT_EQ(KernelSeek(f.h, INT64_MAX, KV_SEEK_SET), -1);
  EXPECT_EQ(KernelSeek(f.h, INT64_MAX, KV_SEEK_END), -1);
  EXPECT_EQ(KernelSeek(f.h, 0, 7), -1);
  // The position the file kept is still the window's first byte.
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_CUR), 0);
  eps::RemoveWindow(&w);
}

TEST_F(Window, AnOpenYieldsTheFileAtTheWindowStartAndACloseLeavesItOpen) {
  File f(path);
  ASSERT_EQ(KernelSeek(f.h, 2500, KV_SEEK_SET), 2500);
  eps::WindowedStream w;
  eps::InstallWindow(f.h, 1000, 500, &w);
  const KV_HANDLE opened = KernelOpen(u"any name at all.tif", KV_ACCESS_READ, KV_MODE_READ);
  ASSERT_NE(opened, KV_INVALID_HANDLE);
  EXPECT_EQ(KernelSeek(opened, 0, KV_SEEK_CUR), 0);
  EXPECT_EQ(ReadByte(opened), data[1000]);
  EXPECT_EQ(KernelClose(opened), 0);
  eps::RemoveWindow(&w);

  // The caller's handle survived the companion's close and is untranslated.
  EXPECT_EQ(KernelDebugLiveHandles(), 1);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_CUR), 1001);
  EXPECT_EQ(ReadByte(f.h), data[1001]);
  // And an open by name opens that file again.
  const std::u16string name = W(path);
  const KV_HANDLE again = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
  ASSERT_NE(again, KV_INVALID_HANDLE);
  EXPECT_NE(again, f.h);
  EXPECT_EQ(ReadByte(again), data[0]);
  EXPECT_EQ(KernelClose(again), SUCCESS);
}

TEST_F(Window, AHandleTheKernelCannotReopenGivesMinusOne) {
  eps::WindowedStream w;
  File f(path);
  eps::InstallWindow(f.h, 1000, 500, &w);
  w.Handle = 987654;  // no such handle: the reopen fails and nothing is seeked
  EXPECT_EQ(eps::WindowOpen(u"x", KV_ACCESS_READ, KV_MODE_READ, &w), KV_INVALID_HANDLE);
  w.Handle = f.h;
  eps::RemoveWindow(&w);
  EXPECT_EQ(KernelSeek(f.h, 0, KV_SEEK_CUR), 0);
}

TEST(WindowLimits, SectionsMustEndBelowTwoToThe31) {
  struct Case {
    uint32_t offset, length;
    bool fits;
  } cases[] = {
      {30, 100, true},
      {0x7FFFFFFFu, 0, true},
      {0x7FFFFF00u, 0xFFu, true},
      {0x7FFFFF00u, 0x100u, false},
      {0x80000000u, 0, false},
      {30, 0x80000000u, false},
      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eps::SectionFitsWindow(c.offset, c.length), c.fits) << c.offset << "+" << c.length;
  }
  EXPECT_TRUE(eps::WindowIsValid(1000, -1));
  EXPECT_FALSE(eps::WindowIsValid(1000, -2));
  EXPECT_FALSE(eps::WindowIsValid(-1, 10));
  EXPECT_FALSE(eps::WindowIsValid(INT32_MAX, 1));
}

}  // namespace
