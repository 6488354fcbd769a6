// Helpers for the robustness tests: files in a private directory, and
// recognition and loading as the kernel drives them, with the rows kept.
#ifndef KV_ROBUSTNESS_SUPPORT_H
#define KV_ROBUSTNESS_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "dos_eps_file.h"
#include "kvkrnx.h"

namespace robust {

// A fresh path in this process's own temporary directory.
std::string TempPath(const std::string& name);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
std::u16string Wide(const std::string& text);

// The raster EPS file the writer makes for an 8-bit image, built here by
// hand so a test does not depend on the writer it checks.
std::string RasterEps(int32_t width, int32_t height, const std::vector<uint8_t>& pixels);
using kvtest::DosEps;

using InfoFn = KV_RESULT (*)(KvInfoRequest*);
using LoadFn = KV_RESULT (*)(KvLoadRequest*);
using SaveFn = KV_RESULT (*)(KvSaveRequest*);

struct Outcome {
  KV_RESULT info = 0;
  KV_RESULT load = 0;  // 0 when no load was made
  KvFileInfo fileInfo{};
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint32_t> flags;
};

struct Settings {
  uint32_t optionFlags = 0;
  int32_t loadMode = 0;
  int32_t readBufferSize = 65536;
  int32_t forceFormat = 0;  // load with this format code even when fltInfo refused
  bool load = true;
};

// fltInfo on the opened file, then (on SUCCESS, or with forceFormat) fltLoad
// by name. Rows are kept with the bytes their depth and width give, up to
// 64 KiB each.
Outcome Run(InfoFn info, LoadFn load, const std::string& path, const Settings& settings = {});

// Saves an 8-bit image through save; answers its result.
KV_RESULT Save(SaveFn save, const std::string& path, int32_t width, int32_t height,
               const std::vector<uint8_t>& pixels);

}  // namespace robust

#endif
