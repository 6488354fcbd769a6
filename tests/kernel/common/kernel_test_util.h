// Small helpers for the kernel's tests: a private directory per test, wide
// names, whole-file reads and writes, and the accounting checks.
#ifndef KERNEL_TEST_UTIL_H
#define KERNEL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kvdebug.h"
#include "kvkrnx.h"

namespace kt {

inline std::u16string Wide(const std::string& s) {
  std::u16string w(s.size() * 2 + 2, u'\0');
  int32_t n = KernelUtf8ToWide(s.c_str(), w.data(), static_cast<int32_t>(w.size()));
  EXPECT_GE(n, 0) << s;
  w.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return w;
}

inline std::string Narrow(const KV_WCHAR* w) {
  char buf[4096];
  int32_t n = KernelWideToUtf8(w, buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A private directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kvkrnx-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  size_t count() const { return Count(path_); }
  static size_t Count(const std::string& folder) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++n;
    return n;
  }

 private:
  std::string path_;
};

// Every test leaves the kernel as it found it: no block, handle or stream.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = KernelDebugLiveBlocks();
    handles_ = KernelDebugLiveHandles();
    streams_ = KernelDebugLiveMemoryStreams();
  }
  void TearDown() override {
    KernelDebugFailAllocation(0);
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(KernelDebugLiveBlocks(), blocks_);
    EXPECT_EQ(KernelDebugLiveHandles(), handles_);
    EXPECT_EQ(KernelDebugLiveMemoryStreams(), streams_);
  }

 private:
  uint64_t blocks_ = 0;
  int64_t handles_ = 0;
  int64_t streams_ = 0;
};

}  // namespace kt

#endif
