// Save then load: an 8-bit image made from the input goes out through
// fltSave and must come back through fltInfo and fltLoad with the same size
// and the same pixels, top row first. Input:
//   b0 width (7 bits), b1 unused, b2 height (7 bits), b3 bit 0 the source's ViewPerspective
//   is 4 (rows stored bottom up), b4 ReadBufferSize - 1 for the load,
//   b5 bit 7 a write limit of (b5 & 0x3F) * 53 bytes, bit 6 the first kernel
//   allocation of the save fails; the rest are pixels, repeated as needed.
// A save that answers SUCCESS must have written the whole file.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "eps_internal.h"
#include "fuzz_support.h"

namespace {

struct Source {
  int32_t width = 0;
  int32_t height = 0;
  bool bottomUp = false;
  std::vector<uint8_t> pixels;  // rows in the source bitmap's own order
  KvBitmapDesc rowSource{};
  std::vector<uint8_t> rowBuffer;
  int32_t setups = 0;
  int32_t cleanups = 0;
  int32_t lastRow = -2;
};

KV_RESULT Setup(KvBitmapDesc* bitmap, KvBitmapDesc** rowSource, int32_t bits, uint32_t* flags, uint8_t** rowBuffer,
                int32_t rowCount, uint64_t data1, uint64_t, uint64_t* state) {
  Source& s = *reinterpret_cast<Source*>(data1);
  fuzz::Expect(bits == 8 && rowCount == 1 && (*flags & 0x800) != 0, "SaveSetup arguments", bits);
  fuzz::Expect(bitmap->Width == s.width && bitmap->Height == s.height, "SaveSetup bitmap", bitmap->Width);
  ++s.setups;
  s.rowSource.Width = s.width;
  s.rowSource.Height = s.height;
  *rowSource = &s.rowSource;
  *rowBuffer = s.rowBuffer.data();
  *state = 42;
  return SUCCESS;
}

KV_RESULT Cleanup(KvBitmapDesc*, KvBitmapDesc**, uint32_t*, uint8_t**, uint64_t* state) {
  fuzz::Expect(*state == 42, "SaveCleanup state", static_cast<long long>(*state));
  return SUCCESS;
}

Source* g_source = nullptr;

KV_RESULT Cleanup1(KvBitmapDesc* a, KvBitmapDesc** b, uint32_t* c, uint8_t** d, uint64_t* e) {
  ++g_source->cleanups;
  return Cleanup(a, b, c, d, e);
}

KV_RESULT GetRow(KvBitmapDesc*, KvBitmapDesc* rowSource, uint8_t* buffer, int32_t index, int32_t count, uint32_t,
                 uint64_t data1, uint64_t, uint64_t state) {
  Source& s = *reinterpret_cast<Source*>(data1);
  fuzz::Expect(rowSource == &s.rowSource && buffer == s.rowBuffer.data() && count == 1 && state == 42,
               "SaveGetRow arguments", index);
  fuzz::Expect(index >= 0 && index < s.height, "SaveGetRow index", index);
  const int32_t expected = s.lastRow == -2 ? (s.bottomUp ? s.height - 1 : 0) : s.lastRow + (s.bottomUp ? -1 : 1);
  fuzz::Expect(index == expected, "SaveGetRow order", index);
  s.lastRow = index;
  if (s.width > 0) std::memcpy(buffer, s.pixels.data() + static_cast<size_t>(index) * s.width, s.width);
  return SUCCESS;
}

struct Loaded {
  std::vector<uint8_t> rows;
  int32_t count = 0;
  int32_t width = 0;
};

KV_RESULT OnRow(KvFileInfo*, KvBitmapDesc*, uint8_t* row, uint32_t, int32_t index, int32_t, uint64_t data) {
  Loaded& l = *reinterpret_cast<Loaded*>(data);
  fuzz::Expect(index == l.count, "row order", index);
  l.rows.insert(l.rows.end(), row, row + l.width);
  ++l.count;
  return SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  Source s;
  g_source = &s;
  s.width = data[0] & 0x7F;
  s.height = data[2] & 0x7F;
  s.bottomUp = (data[3] & 1) != 0;
  const int32_t readBufferSize = data[4] + 1;
  const uint8_t faults = data[5];
  const uint8_t* pixels = data + 6;
  const size_t npixels = size - 6;
  s.pixels.resize(static_cast<size_t>(s.width) * s.height);
  for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = npixels == 0 ? 0 : pixels[i % npixels];
  s.rowBuffer.resize(static_cast<size_t>(s.width) + 1);

  const std::string path = fuzz::TempDir() + "/roundtrip.eps";
  KV_WCHAR name[KV_MAX_PATH];
  KernelUtf8ToWide(path.c_str(), name, KV_MAX_PATH);

  const fuzz::Baseline baseline;
  KvBitmapDesc source{};
  source.StructSize = sizeof(source);
  source.Width = s.width;
  source.Height = s.height;
  source.ViewPerspective = s.bottomUp ? KV_VIEW_BOTTOM_LEFT : KV_VIEW_TOP_LEFT;
  KvSaveRequest save{};
  save.FileName = name;
  save.Bitmap = &source;
  save.BitsPerPixel = 8;
  save.SaveData1 = reinterpret_cast<uint64_t>(&s);
  save.SaveSetup = Setup;
  save.SaveCleanup = Cleanup1;
  save.SaveGetRow = GetRow;
  if ((faults & 0x80) != 0) KernelDebugSetWriteLimit((faults & 0x3F) * 53);
  if ((faults & 0x40) != 0) KernelDebugFailAllocation(1);
  const KV_RESULT saved = fltSave(&save);
  KernelDebugSetWriteLimit(-1);
  KernelDebugFailAllocation(0);
  fuzz::Expect(fuzz::OneOf(saved, {SUCCESS, ERROR_FILE_WRITE, ERROR_NO_MEMORY}), "fltSave result", saved);
  fuzz::Expect(s.setups == 1 && s.cleanups == 1, "SaveSetup/SaveCleanup pairing", s.cleanups);
  if (saved == SUCCESS) {
    fuzz::Expect(s.height == 0 || s.lastRow == (s.bottomUp ? 0 : s.height - 1), "rows fetched", s.lastRow);
    KvFileInfo info{};
    const KV_HANDLE h = KernelOpen(name, KV_ACCESS_READ, KV_MODE_READ);
    fuzz::Expect(h != KV_INVALID_HANDLE, "saved file cannot be opened", 0);
    KvInfoRequest inforeq{h, &info, nullptr, nullptr};
    const KV_RESULT recognised = fltInfo(&inforeq);
    KernelClose(h);
    fuzz::Expect(recognised == SUCCESS && info.Format == FORMAT_EPS, "saved file not recognised", recognised);
    fuzz::Expect(info.Width == s.width && info.Height == s.height && info.BitsPerPixel == 8, "saved size",
                 info.Width);
    Loaded loaded;
    loaded.width = s.width;
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof(bitmap);
    KvLoadRequest load{};
    load.FileName = name;
    load.Bitmap = &bitmap;
    load.RowCallback = OnRow;
    load.RowCallbackData = reinterpret_cast<uint64_t>(&loaded);
    load.ReadBufferSize = readBufferSize;
    load.FileInfo = &info;
    const KV_RESULT r = fltLoad(&load);
    KernelFreeBitmap(&bitmap);
    fuzz::Expect(r == SUCCESS, "saved file does not load", r);
    fuzz::Expect(loaded.count == s.height, "rows loaded", loaded.count);
    // The file holds the top row first whatever the source's row order.
    for (int32_t i = 0; s.width > 0 && i < s.height; ++i) {
      const int32_t from = s.bottomUp ? s.height - 1 - i : i;
      if (std::memcmp(loaded.rows.data() + static_cast<size_t>(i) * s.width,
                      s.pixels.data() + static_cast<size_t>(from) * s.width, s.width) != 0) {
        fuzz::Trap("pixels changed by the round trip", i);
      }
    }
  }
  unlink(path.c_str());
  baseline.Check("fltSave+fltLoad");
  return 0;
}
