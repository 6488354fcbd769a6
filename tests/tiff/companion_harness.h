// Test harness for the companion filters: loads one through K_DllLoader as
// the EPS filter does, calls fltInfo on a kernel handle and fltLoad with a
// row callback that keeps every row, and shows a companion a byte window of a
// larger file through the delegation's own window.
#ifndef KV_TESTS_COMPANION_HARNESS_H
#define KV_TESTS_COMPANION_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "companions.h"
#include "kvdebug.h"
#include "kvkrnx.h"

namespace harness {

inline std::u16string Wide(const std::string& text) {
  std::vector<KV_WCHAR> buffer(text.size() * 2 + 2);
  const int32_t n = KernelUtf8ToWide(text.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
  return n < 0 ? std::u16string() : std::u16string(buffer.data(), static_cast<size_t>(n));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && dir[0] != 0 ? dir : "/tmp") + "/kvtest_" + std::to_string(::getpid()) + "_" +
         name;
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// One companion library, its four entries resolved.
struct Companion {
  K_DllLoader loader;
  KvFltInfo info = nullptr;
  KvFltLoad load = nullptr;
  KvFltSave save = nullptr;
  KvFltFreeData freeData = nullptr;

  explicit Companion(int id) {
    if (loader.LoadLib(KV_LIBID_FILTER, id, nullptr) == 0) return;
    for (const char* name : {"fltInfo", "fltLoad", "fltSave", "fltFreeData"}) loader.AddFunction(name);
    info = reinterpret_cast<KvFltInfo>(loader.GetFunction("fltInfo"));
    load = reinterpret_cast<KvFltLoad>(loader.GetFunction("fltLoad"));
    save = reinterpret_cast<KvFltSave>(loader.GetFunction("fltSave"));
    freeData = reinterpret_cast<KvFltFreeData>(loader.GetFunction("fltFreeData"));
  }
  bool ok() const { return info && load && save && freeData; }
};

// What a load delivered, as the host would see it.
struct Loaded {
  KV_RESULT result = FAILURE;
  int32_t width = 0, height = 0, bits = 0;
  std::vector<std::vector<uint8_t>> rows;  // each row as delivered, stride bytes
  std::vector<uint32_t> flags;
  std::vector<int32_t> indices;
  bool countsAllOne = true;
  int stopAfter = -1;  // answer stopCode for the row with this index
  KV_RESULT stopCode = ERROR_NO_MEMORY;
  KvBitmapDesc bitmap{};

  // The picture as 8-bit RGB triples, palettes expanded.
  std::vector<uint8_t> Rgb() const {
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(width) * rows.size() * 3);
    for (const auto& row : rows) {
      for (int32_t x = 0; x < width; ++x) {
        if (bits == 24) {
          rgb.insert(rgb.end(), row.begin() + x * 3, row.begin() + x * 3 + 3);
          continue;
        }
        const int index = bits == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
        const uint8_t* e = bitmap.Palette + index * 4;
        rgb.insert(rgb.end(), e, e + 3);
      }
    }
    return rgb;
  }
};

inline KV_RESULT KeepRow(KvFileInfo*, KvBitmapDesc* bitmap, uint8_t* row, uint32_t flags, int32_t first,
                         int32_t count, uint64_t data) {
  auto* loaded = reinterpret_cast<Loaded*>(data);
  const size_t stride = static_cast<size_t>(bitmap->BytesPerLine);
  loaded->rows.emplace_back(row, row + stride);
  loaded->flags.push_back(flags);
  loaded->indices.push_back(first);
  if (count != 1) loaded->countsAllOne = false;
  if (first == loaded->stopAfter) return loaded->stopCode;
  return SUCCESS;
}

// Calls fltLoad with name as LoadRequest.FileName; the bitmap is set up by
// the companion through the kernel and released here.
inline Loaded Load(const Companion& c, const std::u16string& name, KvLoadOptions* options = nullptr,
                   int stopAfter = -1, KvFileInfo* info = nullptr) {
  Loaded out;
  out.stopAfter = stopAfter;
  out.bitmap.StructSize = sizeof(KvBitmapDesc);
  KvFileInfo localInfo{};
  KvLoadRequest request{};
  request.FileName = name.c_str();
  request.Bitmap = &out.bitmap;
  request.RowCallback = KeepRow;
  request.RowCallbackData = reinterpret_cast<uint64_t>(&out);
  request.FileInfo = info != nullptr ? info : &localInfo;
  request.LoadOptions = options;
  out.result = c.load(&request);
  out.width = out.bitmap.Width;
  out.height = out.bitmap.Height;
  out.bits = out.bitmap.BitsPerPixel;
  KernelFreeBitmap(&out.bitmap);
  return out;
}

inline KV_RESULT InfoOnHandle(const Companion& c, KV_HANDLE handle, KvFileInfo* info,
                              KvLoadOptions* options = nullptr) {
  *info = KvFileInfo{};
  info->StructSize = sizeof(KvFileInfo);
  KvInfoRequest request{};
  request.FileHandle = handle;
  request.FileInfo = info;
  request.LoadOptions = options;
  return c.info(&request);
}

inline KV_RESULT InfoOnFile(const Companion& c, const std::string& path, KvFileInfo* info,
                            KvLoadOptions* options = nullptr) {
  const std::u16string name = Wide(path);
  const KV_HANDLE h = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
  if (h == KV_INVALID_HANDLE) return ERROR_FILE_OPEN;
  const KV_RESULT r = InfoOnHandle(c, h, info, options);
  KernelClose(h);
  return r;
}

// A byte window on an open handle: the EPS filter's own, so a companion is
// tested through the very hooks it meets when the filter delegates to it.
using Window = eps::WindowGuard;

// A kernel bitmap as 8-bit RGB triples, top row first, palettes expanded.
inline std::vector<uint8_t> BitmapRgb(const KvBitmapDesc& b) {
  std::vector<uint8_t> rgb;
  for (int32_t y = 0; y < b.Height; ++y) {
    const uint8_t* row = b.Pixels + static_cast<int64_t>(y) * b.BytesPerLine;
    for (int32_t x = 0; x < b.Width; ++x) {
      if (b.BitsPerPixel == 24) {
        const uint8_t* p = row + x * 3;
        if (b.Order == KV_ORDER_BGR) rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        else rgb.insert(rgb.end(), p, p + 3);
        continue;
      }
      const int index = b.BitsPerPixel == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
      rgb.insert(rgb.end(), b.Palette + index * 4, b.Palette + index * 4 + 3);
    }
  }
  return rgb;
}

// Every test leaves no kernel block and no handle behind.
class AccountedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = KernelDebugLiveBlocks();
    handles_ = KernelDebugLiveHandles();
  }
  void TearDown() override {
    KernelDebugFailAllocation(0);
    EXPECT_EQ(KernelDebugLiveBlocks(), blocks_) << "kernel blocks left behind";
    EXPECT_EQ(KernelDebugLiveHandles(), handles_) << "kernel handles left open";
  }
  uint64_t blocks_ = 0;
  int64_t handles_ = 0;
};

// Row flags as the host expects them: 3 on every row, 4 on the first, 8 on
// the last, indices counting up from 0, one row per call.
inline void ExpectRowProtocol(const Loaded& l) {
  ASSERT_EQ(l.rows.size(), static_cast<size_t>(l.height));
  EXPECT_TRUE(l.countsAllOne);
  for (size_t i = 0; i < l.flags.size(); ++i) {
    uint32_t want = 3;
    if (i == 0) want |= 4;
    if (i + 1 == l.flags.size()) want |= 8;
    ASSERT_EQ(l.flags[i], want) << "row " << i;
    ASSERT_EQ(l.indices[i], static_cast<int32_t>(i));
  }
}

}  // namespace harness

#endif
