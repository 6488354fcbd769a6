// Helpers for the EPS filter's tests: files on disk, a row collector that
// stands in for the host's RowCallback, a host row source for saving, and a
// fixture that checks every kernel block and handle came back.
#ifndef EPS_TEST_SUPPORT_H
#define EPS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eps_internal.h"
#include "kvdebug.h"

namespace epstest {

std::u16string Wide(const std::string& text);
// A path in this test's own temporary directory, removed when the test ends.
std::string TempPath(const std::string& name);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
std::string DataPath(const std::string& name);  // tests/data/<name>

// Checks that a test leaves no kernel block or handle behind.
class EpsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Opens a file through the kernel for reading and closes it at scope end.
struct OpenedFile {
  explicit OpenedFile(const std::string& path);
  ~OpenedFile();
  KV_HANDLE handle;
};

// Runs fltInfo on the file; info is reset as the kernel does first.
KV_RESULT Recognise(const std::string& path, KvFileInfo* info);

// A stand-in for the host's RowCallback: records every row it gets.
struct RowRecord {
  std::vector<uint8_t> bytes;
  uint32_t flags;
  int32_t index;
  int32_t count;
};
struct RowCollector {
  int64_t rowBytes = 0;  // bytes copied from each row
  std::vector<RowRecord> rows;
  int32_t failAtRow = -1;  // answer failAnswer for this row index
  KV_RESULT failAnswer = SUCCESS;
};
KV_RESULT CollectRow(KvFileInfo*, KvBitmapDesc*, uint8_t* row, uint32_t flags, int32_t first, int32_t count,
                     uint64_t data);

struct LoadOutcome {
  KV_RESULT info = 0;
  KV_RESULT load = 0;
  KvFileInfo fileInfo{};
  KvBitmapDesc bitmap{};  // as the load left it; its pixels are released
  int32_t initResult = 0;  // the bitmap's InitResult before it was released
  bool hadPixels = false;
  RowCollector collector;
};
// fltInfo, then fltLoad with the collector (bytes per row taken from the
// recognised depth and width). bitmapSetup is applied to the BitmapDesc
// before fltLoad. The bitmap is freed before returning.
struct LoadSettings {
  int32_t readBufferSize = 65536;
  int32_t loadMode = 0;
  uint32_t bitmapFlags = 0;
  int32_t order = 0;
  int32_t colorCount = 0;
  int32_t failAtRow = -1;
  KV_RESULT failAnswer = SUCCESS;
};
LoadOutcome LoadFile(const std::string& path, const LoadSettings& settings = {});

// A host row source over an image in memory, for fltSave.
struct SaveImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t viewPerspective = 0;
  std::vector<uint8_t> pixels;  // height rows of width bytes
  KV_RESULT setupAnswer = SUCCESS;
  bool setupLeavesNoRowSource = false;  // answers setupAnswer without preparing anything
  int32_t failGetRowCall = -1;  // 1-based call number that fails
  // The row source SaveSetup hands out: the source's size unless set (at
  // most the source's width, so its rows fit the row buffer).
  int32_t rowSourceWidth = -1;
  int32_t rowSourceHeight = -1;
  KV_RESULT getRowFailure = ERROR_FILE_READ;
  // Recorded
  std::vector<int32_t> rowsAsked;
  int cleanups = 0;
  int setups = 0;
  uint32_t flagsSeenBySetup = 0;
  KvBitmapDesc source{};
  KvBitmapDesc rowSource{};
  std::vector<uint8_t> rowBuffer;
};
// Builds a SaveRequest over image (fltSave's host functions point to it).
KvSaveRequest MakeSaveRequest(SaveImage& image, const std::u16string& name);
KV_RESULT SaveImageFile(SaveImage& image, const std::string& path);

// The text the writer puts before the hex rows of a w x h picture.
std::string RasterEpsHeader(int32_t w, int32_t h, int32_t pw, int32_t ph);

}  // namespace epstest

#endif
