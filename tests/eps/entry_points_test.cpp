// The four entry points: argument checks, recognition's first branch, the
// load dispatch and the preview route's header window.
#include <dlfcn.h>

#include <cstring>

#include "eps_test_support.h"

namespace {

using epstest::DataPath;
using epstest::EpsTest;
using epstest::TempPath;

TEST_F(EpsTest, InfoRefusesMissingRecordsWithoutTouchingTheFile) {
  const std::string path = TempPath("x.eps");
  epstest::WriteFile(path, epstest::ReadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps")));
  epstest::OpenedFile file(path);
  char skip[7];
  ASSERT_EQ(KernelRead(file.handle, skip, 7), 7);
  KvFileInfo info{};
  EXPECT_EQ(fltInfo(nullptr), ERROR_INVALID_PARAMETER);
  KvInfoRequest noInfo{file.handle, nullptr, nullptr, nullptr};
  EXPECT_EQ(fltInfo(&noInfo), ERROR_INVALID_PARAMETER);
  KvInfoRequest noHandle{KV_INVALID_HANDLE, &info, nullptr, nullptr};
  EXPECT_EQ(fltInfo(&noHandle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), 7);
  EXPECT_EQ(info.Format, 0);
}

TEST_F(EpsTest, InfoLooksAtTheFirstThirtyBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    KV_RESULT result;
  };
  const std::string raster = epstest::ReadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"));
  const Case cases[] = {
      {"29 bytes", "%!PS-Adobe-3.0\r\n1 1 8 m image", FAILURE},
      {"30 bytes, no line end", "%!PS-Adobe-3.0\r\n1 1 8 m image ", FAILURE},
      {"not PS after %!", "%!PX" + raster.substr(4), FAILURE},
      {"empty", "", FAILURE},
      {"raster", raster, SUCCESS},
      {"text", std::string(40, 'a'), FAILURE},
  };
  for (const Case& c : cases) {
    const std::string path = TempPath("first30.eps");
    epstest::WriteFile(path, c.bytes);
    KvFileInfo info{};
    EXPECT_EQ(epstest::Recognise(path, &info), c.result) << c.name;
  }
}

// The DOS EPS magic wins over whatever follows it.
TEST_F(EpsTest, DosMagicGoesToDosRecognition) {
  const std::string raster = epstest::ReadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"));
  std::string bytes = "\xC5\xD0\xD3\xC6" + raster;
  const std::string path = TempPath("magic.eps");
  epstest::WriteFile(path, bytes);
  KvFileInfo viaEntry{};
  const KV_RESULT entry = epstest::Recognise(path, &viaEntry);
  EXPECT_NE(viaEntry.Format, FORMAT_EPS);
  KvFileInfo viaRoute{};
  epstest::OpenedFile file(path);
  KvInfoRequest request{file.handle, &viaRoute, nullptr, nullptr};
  uint8_t first[eps::kWorkBufferSize] = {};
  ASSERT_EQ(KernelRead(file.handle, first, eps::kDosHeaderSize), eps::kDosHeaderSize);
  EXPECT_EQ(entry, eps::RecognizeDosEps(&request, first));
}

KvLoadRequest PreviewRequest(const std::u16string* name, KvFileInfo* info, int32_t format) {
  info->Format = format;
  KvLoadRequest request{};
  request.FileName = name != nullptr ? name->c_str() : nullptr;
  request.FileInfo = info;
  request.ReadBufferSize = 4096;
  return request;
}

TEST_F(EpsTest, LoadDispatchesOnTheFormatCode) {
  const std::u16string missing = epstest::Wide(TempPath("missing.eps"));
  KvFileInfo info{};
  for (int32_t format : {0, 17, 15, 65, 299, 301, -16}) {
    KvLoadRequest request = PreviewRequest(&missing, &info, format);
    EXPECT_EQ(fltLoad(&request), ERROR_INVALID_FORMAT) << format;
  }
  for (int32_t format : {FORMAT_EPS_TIFF, FORMAT_EPS_WMF}) {
    KvLoadRequest request = PreviewRequest(nullptr, &info, format);
    EXPECT_EQ(fltLoad(&request), ERROR_INVALID_PARAMETER);
    request = PreviewRequest(&missing, &info, format);
    EXPECT_EQ(fltLoad(&request), ERROR_FILE_OPEN);
    const std::string shortFile = TempPath("short.eps");
    epstest::WriteFile(shortFile, std::string("\xC5\xD0\xD3\xC6", 4) + std::string(25, '\0'));
    const std::u16string shortName = epstest::Wide(shortFile);
    request = PreviewRequest(&shortName, &info, format);
    EXPECT_EQ(fltLoad(&request), ERROR_FILE_READ);
  }
}

std::string Header(uint32_t wmfOffset, uint32_t wmfLength, uint32_t tiffOffset, uint32_t tiffLength) {
  uint8_t h[30] = {0xC5, 0xD0, 0xD3, 0xC6};
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(4, 30);
  put(8, 0);
  put(12, wmfOffset);
  put(16, wmfLength);
  put(20, tiffOffset);
  put(24, tiffLength);
  h[28] = 0xFF;
  h[29] = 0xFF;
  return std::string(reinterpret_cast<char*>(h), 30);
}

// Windows that 32-bit signed arithmetic cannot carry are refused before any
// companion sees them.
TEST(PreviewWindow, TakesTiffAndWmfWordsAndRefusesWindowsPast31Bits) {
  struct Case {
    uint32_t offset, length;
    bool accepted;
  };
  const Case cases[] = {{30, 100, true},
                        {0, 0, true},
                        {0x7FFFFFFF, 0, true},
                        {0x3FFFFFFF, 0x40000000, true},
                        {0x40000000, 0x40000000, false},
                        {0x80000000, 1, false},
                        {1, 0x80000000, false},
                        {0xFFFFFFFF, 0xFFFFFFFF, false},
                        {0x7FFFFFFF, 1, false}};
  for (const Case& c : cases) {
    for (int32_t slot : {eps::kSlotTiff, eps::kSlotWmf}) {
      const std::string h =
          slot == eps::kSlotTiff ? Header(1, 2, c.offset, c.length) : Header(c.offset, c.length, 3, 4);
      int32_t offset = -5, length = -5;
      EXPECT_EQ(eps::PreviewWindow(reinterpret_cast<const uint8_t*>(h.data()), slot, &offset, &length), c.accepted)
          << c.offset << "+" << c.length << " slot " << slot;
      if (c.accepted) {
        EXPECT_EQ(offset, static_cast<int32_t>(c.offset));
        EXPECT_EQ(length, static_cast<int32_t>(c.length));
      }
    }
  }
  // No magic needed: the format code is trusted, bytes 12..19 are the WMF window.
  std::string plain = Header(111, 222, 333, 444);
  plain.replace(0, 4, "%!PS");
  int32_t offset = 0, length = 0;
  ASSERT_TRUE(eps::PreviewWindow(reinterpret_cast<const uint8_t*>(plain.data()), eps::kSlotWmf, &offset, &length));
  EXPECT_EQ(offset, 111);
  EXPECT_EQ(length, 222);
}

TEST_F(EpsTest, PreviewRouteRefusesOversizedWindowWithReadError) {
  KvFileInfo info{};
  const std::string path = TempPath("window.eps");
  epstest::WriteFile(path, Header(30, 0x7FFFFFF0, 0x80000000, 10) + std::string(64, 'x'));
  const std::u16string name = epstest::Wide(path);
  for (int32_t format : {FORMAT_EPS_TIFF, FORMAT_EPS_WMF}) {
    KvLoadRequest request = PreviewRequest(&name, &info, format);
    EXPECT_EQ(fltLoad(&request), ERROR_FILE_READ) << format;
  }
}

// The plug-in as the kernel loads it: exactly four exports, and KORVA_Load
// hands the kernel an address inside the library instead of its argument.
TEST_F(EpsTest, KorvaLoadForwardsItsOwnAddress) {
  K_DllLoader loader;
  ASSERT_NE(loader.LoadLib(KV_LIBID_FILTER, KV_FILTER_ID_EPS, nullptr), 0);
  ASSERT_NE(loader.AddFunction("KORVA_Load"), 0);
  using Korva = KV_RESULT (*)(void*, uint32_t, void*);
  auto korva = reinterpret_cast<Korva>(loader.GetFunction("KORVA_Load"));
  ASSERT_NE(korva, nullptr);
  EXPECT_EQ(KernelModuleLoad(nullptr, 1, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(korva(nullptr, 1, nullptr), SUCCESS);
  Dl_info where{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(korva), &where), 0);
  EXPECT_NE(std::string(where.dli_fname).find("libKfEpsx.so"), std::string::npos);
  for (const char* hidden : {"_ZN3eps13ReadStatementElPcPKc", "_ZN3eps13LoadHexRasterEP13KvLoadRequestP10KvFileInfo"}) {
    loader.AddFunction(hidden);
    EXPECT_EQ(loader.GetFunction(hidden), nullptr) << hidden;
  }
}

}  // namespace
