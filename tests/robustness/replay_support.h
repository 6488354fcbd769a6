// What the replay tests share: the files of tests/regress/ and a test name
// made of a file name.
#ifndef KV_TESTS_REPLAY_SUPPORT_H
#define KV_TESTS_REPLAY_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The entry points of one fuzz target, compiled into a test under the
// names replay_<target>.cpp gives them.
#define KV_REPLAY_TARGET(name)                   \
  int Replay_##name##_Initialize(int*, char***); \
  int Replay_##name##_TestOneInput(const uint8_t*, size_t);

namespace replay {

// Every input kept in tests/regress/, by file name, sorted (the README excepted).
inline std::vector<std::string> RegressFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(KV_REGRESS_DIR, ec)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.' &&
        entry.path().extension() != ".md") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string s = info.param;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

}  // namespace replay

#endif
