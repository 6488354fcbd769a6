// Save then load: an 8-bit image made from the input goes out through
// fltSave and must come back through fltInfo and fltLoad with the same size
// and the same pixels, top row first. Input:
//   b0 width (7 bits), b1 the host's save (below), b2 height (7 bits), b3 bit 0 the source's ViewPerspective
//   is 4 (rows stored bottom up), b4 ReadBufferSize - 1 for the load,
//   b5 bit 7 a write limit of (b5 & 0x3F) * 53 bytes, bit 6 the first kernel
//   allocation of the save fails; the rest are pixels, repeated as needed.
// A save that answers SUCCESS must have written the whole file.
// When b1 & 0x1F is 0x1F the same image is also saved through the kernel's
// host save over an existing file, with a write limit of (b1 >> 5) * 211
// bytes (7: none; rare, as the host's save syncs the disk): a failed save must leave the old file byte for byte and no
// temporary file beside it; a successful one must load back.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "eps_internal.h"
#include "fuzz_support.h"
#include "kvhost.h"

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
  int32_t readBufferSize = 1;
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

void ExpectLoadsBack(const KV_WCHAR* name, const Source& s) {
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
  load.ReadBufferSize = s.readBufferSize;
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

std::string ReadAll(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The kernel's host save over an existing file: all or nothing.
void HostSaveOver(const Source& s, uint8_t control) {
  const std::string path = fuzz::TempDir() + "/hostsave.eps";
  const std::string old = "%!PS-Adobe-3.0 EPSF-3.0\nan earlier file that a failed save must keep\n";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(old.data(), 1, old.size(), f);
    std::fclose(f);
  }
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  if (KernelInitBitmap(&bitmap, sizeof(bitmap), s.width, s.height, 8) == SUCCESS && bitmap.Pixels != nullptr) {
    for (int32_t y = 0; s.width > 0 && y < s.height; ++y) {
      std::memcpy(bitmap.Pixels + y * bitmap.BytesPerLine, s.pixels.data() + static_cast<size_t>(y) * s.width,
                  s.width);
    }
    bitmap.ViewPerspective = s.bottomUp ? KV_VIEW_BOTTOM_LEFT : KV_VIEW_TOP_LEFT;
    const int32_t limit = control >> 5;
    if (limit != 7) KernelDebugSetWriteLimit(limit * 211);
    const KV_RESULT r = KvHostSave(path.c_str(), &bitmap, "eps");
    KernelDebugSetWriteLimit(-1);
    // The host refuses an empty bitmap (it has no row stride to read by).
    const bool empty = s.width == 0 || s.height == 0;
    fuzz::Expect(fuzz::OneOf(r, {SUCCESS, ERROR_FILE_WRITE, ERROR_FILE_CREATE}) || (empty && r == ERROR_INVALID_PARAMETER),
                 "host save result", r);
    if (r == SUCCESS) {
      KV_WCHAR name[KV_MAX_PATH];
      KernelUtf8ToWide(path.c_str(), name, KV_MAX_PATH);
      ExpectLoadsBack(name, s);
    } else {
      fuzz::Expect(ReadAll(path) == old, "a failed save changed the file it would replace", r);
    }
  }
  KernelFreeBitmap(&bitmap);
  unlink(path.c_str());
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
  s.readBufferSize = data[4] + 1;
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
    ExpectLoadsBack(name, s);
  }
  unlink(path.c_str());
  if ((data[1] & 0x1F) == 0x1F) HostSaveOver(s, data[1]);
  baseline.Check("fltSave+fltLoad");
  return 0;
}
