/*
 * Puts test files on disk, runs the filter's entry points on them and acts as the host on both
 * sides: it collects the rows a load delivers and feeds the rows a save asks for. LoadFile runs
 * recognition first, because the width and depth found there set how many bytes CollectRow copies.
 * For saving, MakeSaveRequest ties a request to one SaveImage, whose address travels through
 * SaveData1 to the setup and row callbacks, while the cleanup callback finds it through a
 * thread-local. So MakeSaveRequest must run before fltSave, and image and name must outlive the
 * request. The fixture compares live kernel blocks and handles with zero before and after each
 * test.
 */
#include "eps_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hex_raster_loader.h"

namespace epstest {

// Two units per byte plus two is ample, since UTF-16 takes at most one unit per UTF-8 byte. A
// count of zero or less from the kernel gives an empty string.
std::u16string Wide(const std::string& text) {
  std::u16string out(text.size() * 2 + 2, u'\0');
  const int32_t n = KernelUtf8ToWide(text.c_str(), out.data(), static_cast<int32_t>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The process id keeps test programs running side by side apart, and the suite and test name keep
// tests within one program apart.
static std::string TestDirectory() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "none";
  for (char& c : leaf) {
    // Parameterised tests have slashes in both names. Left in, they would nest directories, and
    // the parent that TearDown removes would no longer be the one for the process.
    if (c == '/') c = '_';
  }
  return ::testing::TempDir() + "kfepsx-" + std::to_string(::getpid()) + "/" + leaf;
}

// Creates the test's own directory but no directories inside name, so a name such as
// no/such/dir/x.eps gives a path that cannot be created.
std::string TempPath(const std::string& name) {
  const std::string dir = TestDirectory();
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DataPath(const std::string& name) { return std::string(KV_TEST_DATA) + "/" + name; }

void EpsTest::SetUp() {
  // A fatal failure here skips the test body, so a leak from earlier is not blamed on this test.
  ASSERT_EQ(KernelDebugLiveBlocks(), 0u);
  ASSERT_EQ(KernelDebugLiveHandles(), 0);
}

void EpsTest::TearDown() {
  // Reset here too, since a fatal assertion can leave a test before its own reset and the setting
  // would reach the next test.
  KernelDebugFailAllocation(0);
  KernelDebugSetWriteLimit(-1);
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << "kernel blocks left behind";
  EXPECT_EQ(KernelDebugLiveHandles(), 0) << "kernel handles left open";
  std::error_code ignored;
  const std::filesystem::path dir = TestDirectory();
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::remove(dir.parent_path(), ignored);  // only once it is empty
}

// The temporary wide string lives until KernelOpen has returned, so the pointer is good for the
// call.
OpenedFile::OpenedFile(const std::string& path)
    : handle(KernelOpen(Wide(path).c_str(), KV_ACCESS_READ, KV_MODE_READ)) {}
OpenedFile::~OpenedFile() {
  if (handle != KV_INVALID_HANDLE) KernelClose(handle);
}

static void ResetInfo(KvFileInfo* info) {
  std::memset(info, 0, sizeof(*info));
  // Must follow the memset, which would clear it.
  info->StructSize = sizeof(KvFileInfo);
}

// The record is reset before the open, so a file that cannot be opened still leaves it cleared.
// ERROR_FILE_OPEN is then this helper's own answer, and fltInfo is not called.
KV_RESULT Recognise(const std::string& path, KvFileInfo* info) {
  ResetInfo(info);
  OpenedFile file(path);
  if (file.handle == KV_INVALID_HANDLE) return ERROR_FILE_OPEN;
  KvInfoRequest request{file.handle, info, nullptr, nullptr};
  return fltInfo(&request);
}

KV_RESULT CollectRow(KvFileInfo*, KvBitmapDesc*, uint8_t* row, uint32_t flags, int32_t first, int32_t count,
                     uint64_t data) {
  auto* c = reinterpret_cast<RowCollector*>(data);
  // The row is copied, so the record does not depend on how long the loader keeps its buffer.
  RowRecord r{std::vector<uint8_t>(row, row + c->rowBytes), flags, first, count};
  // Recorded before the failure check, so the row that is answered with failAnswer is in the list
  // too.
  c->rows.push_back(std::move(r));
  if (first == c->failAtRow) return c->failAnswer;
  return SUCCESS;
}

LoadOutcome LoadFile(const std::string& path, const LoadSettings& s) {
  LoadOutcome out;
  out.info = Recognise(path, &out.fileInfo);
  eps::RasterLayout layout{};
  // If recognition left no usable depth or width, rowBytes stays 0 and rows are recorded without
  // bytes. The load is still attempted.
  if (eps::LayoutForBits(out.fileInfo.BitsPerPixel, out.fileInfo.Width, &layout)) {
    out.collector.rowBytes = layout.bytesPerRow > 0 ? layout.bytesPerRow : 0;
  }
  out.collector.failAtRow = s.failAtRow;
  out.collector.failAnswer = s.failAnswer;
  out.bitmap.StructSize = sizeof(KvBitmapDesc);
  out.bitmap.Flags = s.bitmapFlags;
  out.bitmap.Order = s.order;
  out.bitmap.ColorCount = s.colorCount;
  const std::u16string name = Wide(path);
  KvLoadRequest request{};
  request.FileName = name.c_str();
  request.Bitmap = &out.bitmap;
  request.RowCallback = &CollectRow;
  request.RowCallbackData = reinterpret_cast<uint64_t>(&out.collector);
  request.ReadBufferSize = s.readBufferSize;
  request.FileInfo = &out.fileInfo;
  request.LoadMode = s.loadMode;
  out.load = fltLoad(&request);
  // Both values are taken before KernelFreeBitmap releases the pixels.
  out.initResult = out.bitmap.InitResult;
  out.hadPixels = out.bitmap.Pixels != nullptr;
  KernelFreeBitmap(&out.bitmap);
  return out;
}

namespace {

KV_RESULT ImageSetup(KvBitmapDesc*, KvBitmapDesc** rowSource, int32_t bits, uint32_t* flags, uint8_t** rowBuffer,
                     int32_t count, uint64_t data1, uint64_t, uint64_t* state) {
  auto* image = reinterpret_cast<SaveImage*>(data1);
  // Counted and noted before any refusal, so tests can check these for a setup that fails.
  ++image->setups;
  image->flagsSeenBySetup = *flags;
  if (bits != 8 || count != 1) return ERROR_INVALID_PARAMETER;
  if (image->setupAnswer < 1 || image->setupLeavesNoRowSource) return image->setupAnswer;
  image->rowSource = image->source;
  if (image->rowSourceWidth >= 0) image->rowSource.Width = image->rowSourceWidth;
  if (image->rowSourceHeight >= 0) image->rowSource.Height = image->rowSourceHeight;
  // Sized by the image's width even when rowSourceWidth is smaller, because ImageGetRow copies
  // whole image rows. At least one byte keeps the pointer usable for width 0.
  image->rowBuffer.assign(static_cast<size_t>(image->width > 0 ? image->width : 1), 0xEE);
  *rowSource = &image->rowSource;
  *rowBuffer = image->rowBuffer.data();
  *state = 0x5A5A;
  return image->setupAnswer;
}

KV_RESULT ImageCleanup(KvBitmapDesc*, KvBitmapDesc**, uint32_t*, uint8_t**, uint64_t*) {
  return SUCCESS;  // counted through the data pointer below
}

KV_RESULT ImageGetRow(KvBitmapDesc*, KvBitmapDesc*, uint8_t* rowBuffer, int32_t rowIndex, int32_t count, uint32_t,
                      uint64_t data1, uint64_t, uint64_t state) {
  auto* image = reinterpret_cast<SaveImage*>(data1);
  image->rowsAsked.push_back(rowIndex);
  // The state must be the value ImageSetup handed out, which checks that the writer passes it on
  // unchanged.
  if (state != 0x5A5A || count != 1 || rowIndex < 0 || rowIndex >= image->height) return ERROR_INVALID_PARAMETER;
  // The call was added to rowsAsked above, so its size is the 1-based number of this call.
  if (static_cast<int32_t>(image->rowsAsked.size()) == image->failGetRowCall) return image->getRowFailure;
  if (image->width > 0) {
    std::memcpy(rowBuffer, image->pixels.data() + static_cast<size_t>(rowIndex) * static_cast<size_t>(image->width),
                static_cast<size_t>(image->width));
  }
  return SUCCESS;
}

// SaveCleanup has no data argument: the image is found through the state's
// owner, kept in a thread-local while a save runs.
thread_local SaveImage* g_saving = nullptr;
KV_RESULT CountingCleanup(KvBitmapDesc* source, KvBitmapDesc** rowSource, uint32_t* flags, uint8_t** rowBuffer,
                          uint64_t* state) {
  // Counts for the image of the latest MakeSaveRequest on this thread, so finish one image's save
  // before building a request for another.
  if (g_saving != nullptr) ++g_saving->cleanups;
  return ImageCleanup(source, rowSource, flags, rowBuffer, state);
}

}  // namespace

KvSaveRequest MakeSaveRequest(SaveImage& image, const std::u16string& name) {
  image.source = KvBitmapDesc{};
  image.source.StructSize = sizeof(KvBitmapDesc);
  image.source.Width = image.width;
  image.source.Height = image.height;
  image.source.ViewPerspective = image.viewPerspective;
  image.source.BitsPerPixel = 8;
  g_saving = &image;
  KvSaveRequest request{};
  request.FileName = name.c_str();
  request.Bitmap = &image.source;
  request.BitsPerPixel = 8;
  // fltSave adds 0x800 to this, and the writer tests expect both bits, 0x810.
  request.SaveFlags = 0x10;
  request.SaveData1 = reinterpret_cast<uint64_t>(&image);
  request.SaveData2 = 77;
  request.SaveSetup = &ImageSetup;
  request.SaveCleanup = &CountingCleanup;
  request.SaveGetRow = &ImageGetRow;
  return request;
}

KV_RESULT SaveImageFile(SaveImage& image, const std::string& path) {
  const std::u16string name = Wide(path);
  KvSaveRequest request = MakeSaveRequest(image, name);
  return fltSave(&request);
}

std::string RasterEpsHeader(int32_t w, int32_t h, int32_t pw, int32_t ph) {
  // The fixed text and eight numbers of at most 11 characters stay well below this size.
  char text[1024];
  std::snprintf(text, sizeof text,
                "%%!PS-Adobe-3.0 EPSF-3.0\r\n"
                "%%%%TemplateBox:0 0 %d %d\r\n"
                "%%%%BoundingBox: 0 0 %d %d\r\n"
                "%%%%PageOrigin:0 0\r\n"
                "/width %d def\r\n"
                "/height %d def\r\n"
                "/pixwidth %d def\r\n"
                "/pixheight %d def\r\n"
                "/picstr width string def\r\n"
                "/dopic {\r\n"
                "gsave\r\n"
                "width height 8\r\n"
                "[width 0 0 height neg 0 height]\r\n"
                "{currentfile picstr readhexstring pop}\r\n"
                "image\r\n"
                "grestore\r\n"
                "} def\r\n"
                "pixwidth pixheight scale\r\n"
                "dopic\r\n",
                w, h, pw, ph, w, h, pw, ph);
  return text;
}

}  // namespace epstest
