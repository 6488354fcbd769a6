// The four entry points: argument checks, recognition's first branch, the
// load dispatch and the preview route's header window.
#include <dlfcn.h>

#include <cstring>

#include "companions.h"
#include "dos_eps_file.h"
#include "eps_test_support.h"

namespace {

using epstest::DataPath;
using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using EntryPoints = EpsTest;
using epstest::TempPath;

TEST_F(EntryPoints, InfoRefusesMissingRecordsWithoutTouchingTheFile) {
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

TEST_F(EntryPoints, InfoLooksAtTheFirstThirtyBytes) {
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
// A header without sections, then a raster: DOS recognition answers that no
// section was accepted, where the raster route (or no route) answers
// otherwise.
TEST_F(EntryPoints, DosMagicGoesToDosRecognition) {
  const std::string raster = epstest::ReadFile(DataPath("eps/grey_2x2_rows_00ff_7f80.eps"));
  const std::string bytes = kvtest::DosEps(0, 0, 0, 0, 0, 0, raster);
  const std::string path = TempPath("magic.eps");
  epstest::WriteFile(path, bytes);
  KvFileInfo viaEntry{};
  const KV_RESULT entry = epstest::Recognise(path, &viaEntry);
  EXPECT_EQ(entry, ERROR_EPS_NO_SECTION);
  EXPECT_NE(viaEntry.Format, FORMAT_EPS);
  KvFileInfo viaRoute{};
  epstest::OpenedFile file(path);
  KvInfoRequest request{file.handle, &viaRoute, nullptr, nullptr};
  uint8_t first[eps::kStatementBufferSize] = {};
  ASSERT_EQ(KernelRead(file.handle, first, eps::kDosHeaderSize), eps::kDosHeaderSize);
  EXPECT_EQ(entry, eps::RecognizeDosEps(&request, eps::DecodeDosEpsHeader(first)));
}

KvLoadRequest PreviewRequest(const std::u16string* name, KvFileInfo* info, int32_t format) {
  info->Format = format;
  KvLoadRequest request{};
  request.FileName = name != nullptr ? name->c_str() : nullptr;
  request.FileInfo = info;
  request.ReadBufferSize = 4096;
  return request;
}

TEST_F(EntryPoints, LoadDispatchesOnTheFormatCode) {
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

// A header with the PostScript at 30 and the two preview windows as given.
std::string Header(uint32_t wmfOffset, uint32_t wmfLength, uint32_t tiffOffset, uint32_t tiffLength) {
  return kvtest::DosEps(30, 0, wmfOffset, wmfLength, tiffOffset, tiffLength);
}

// One decoder for the three routes: each slot's words, the magic, and
// windows that 32-bit signed arithmetic cannot carry refused before any
// companion sees them.
TEST(DosEpsHeader, DecodesEachSlotsWordsAndTheMagic) {
  std::string h = Header(0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01);
  h.replace(4, 8, std::string("\x05\x04\x03\x02\x0A\x0B\x0C\x0D", 8));
  const eps::DosEpsHeader header = eps::DecodeDosEpsHeader(reinterpret_cast<const uint8_t*>(h.data()));
  EXPECT_TRUE(header.hasMagic);
  EXPECT_EQ(header.Section(eps::kSlotPostScript).offset, 0x02030405u);
  EXPECT_EQ(header.Section(eps::kSlotPostScript).length, 0x0D0C0B0Au);
  EXPECT_EQ(header.Section(eps::kSlotWmf).offset, 0x11223344u);
  EXPECT_EQ(header.Section(eps::kSlotWmf).length, 0x55667788u);
  EXPECT_EQ(header.Section(eps::kSlotTiff).offset, 0x99AABBCCu);
  EXPECT_EQ(header.Section(eps::kSlotTiff).length, 0xDDEEFF01u);
  // The magic is all four bytes; the fields are decoded whatever it holds,
  // since the preview route trusts the format code.
  for (int i = 0; i < 4; ++i) {
    std::string wrong = h;
    wrong[i] = static_cast<char>(wrong[i] ^ 1);
    const eps::DosEpsHeader other = eps::DecodeDosEpsHeader(reinterpret_cast<const uint8_t*>(wrong.data()));
    EXPECT_FALSE(other.hasMagic) << "byte " << i;
    EXPECT_EQ(other.Section(eps::kSlotWmf).offset, 0x11223344u);
  }
}

TEST(DosEpsHeader, WindowsPast31BitsDoNotFit) {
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
      const eps::DosEpsSection section =
          eps::DecodeDosEpsHeader(reinterpret_cast<const uint8_t*>(h.data())).Section(slot);
      EXPECT_EQ(section.offset, c.offset);
      EXPECT_EQ(section.length, c.length);
      EXPECT_EQ(eps::SectionFitsWindow(section.offset, section.length), c.accepted)
          << c.offset << "+" << c.length << " slot " << slot;
    }
  }
}

TEST_F(EntryPoints, PreviewRouteRefusesOversizedWindowWithReadError) {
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
TEST_F(EntryPoints, KorvaLoadForwardsItsOwnAddress) {
  K_DllLoader loader;
  ASSERT_NE(loader.LoadLib(KV_LIBID_FILTER, KV_FILTER_ID_EPS, nullptr), 0);
  ASSERT_NE(loader.AddFunction("KORVA_Load"), 0);
  using Korva = KV_RESULT (*)(void*, uint32_t, void*);
  auto korva = reinterpret_cast<Korva>(loader.GetFunction("KORVA_Load"));
  ASSERT_NE(korva, nullptr);
  EXPECT_EQ(KernelModuleLoad(nullptr, 1, nullptr), ERROR_INVALID_PARAMETER);
  // What the kernel receives is the filter's own address, whatever the
  // caller passes: here an address in this test program.
  static int elsewhere = 0;
  for (void* given : {static_cast<void*>(nullptr), static_cast<void*>(&elsewhere)}) {
    EXPECT_EQ(korva(given, 1, nullptr), SUCCESS);
    void* received = KernelDebugLastModuleAddress();
    EXPECT_EQ(received, reinterpret_cast<void*>(korva));
    Dl_info where{};
    ASSERT_NE(dladdr(received, &where), 0);
    EXPECT_NE(std::string(where.dli_fname).find("libKfEpsx.so"), std::string::npos) << where.dli_fname;
  }
  for (const char* hidden : {"_ZN3eps13ReadStatementElPcPKc", "_ZN3eps13LoadHexRasterEP13KvLoadRequestP10KvFileInfo"}) {
    loader.AddFunction(hidden);
    EXPECT_EQ(loader.GetFunction(hidden), nullptr) << hidden;
  }
}

}  // namespace
