// Helpers for the delegation tests: files in a private directory, DOS EPS
// images built from sections, the fakes' state, and the kernel's accounting.
#ifndef KV_DELEGATION_SUPPORT_H
#define KV_DELEGATION_SUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../fakes/fake_state.h"
#include "companions.h"
#include "dos_eps_file.h"
#include "eps_internal.h"
#include "internal/kvclasses_.h"
#include "kvdebug.h"
#include "kvkrnx.h"

namespace dt {

using Bytes = std::vector<uint8_t>;

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

inline std::string MakeDir(const char* tag) {
  std::string pattern = std::string("/tmp/kv-") + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string("/tmp");
}

inline void RemoveTree(const std::string& dir) {
  for (const auto& n : List(dir)) ::unlink((dir + "/" + n).c_str());
  ::rmdir(dir.c_str());
}

// The process's library path and temporary directory are fixed once, before
// any test runs: a companion slot keeps the library it first found.
struct Setup {
  std::string tmp;    // TMPDIR: the kernel's temporary files land here
  std::string files;  // the tests' own files
  Setup(const char* libraryPath) {
    if (libraryPath != nullptr) ::setenv("KV_LIBRARY_PATH", libraryPath, 1);
    tmp = MakeDir("tmpdir");
    files = MakeDir("files");
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Setup() {
    RemoveTree(tmp);
    RemoveTree(files);
  }
};
Setup& Env();  // defined once per test program, by KV_DELEGATION_TEST_SETUP

// A LoadFunction for LoadMode 3 that hands back an empty SVG document, for
// routes whose drawing or freeing is what the test looks at.
inline KV_RESULT LoadEmptySvgDocument(const KV_WCHAR*, uint64_t target, KvLoadOptions*, KvFileInfo*) {
  auto* doc = static_cast<KvSvgDocument*>(KV_ALLOC(sizeof(KvSvgDocument)));
  if (doc == nullptr) return ERROR_NO_MEMORY;
  *doc = KvSvgDocument{};
  reinterpret_cast<KvSvgTarget*>(target)->Document = reinterpret_cast<uint64_t>(doc);
  return SUCCESS;
}

inline std::string FilePath(const std::string& name) { return Env().files + "/" + name; }

inline std::string Put(const std::string& name, const Bytes& bytes) {
  std::string p = FilePath(name);
  WriteAll(p, bytes);
  return p;
}

inline std::vector<std::string> TempFiles() { return List(Env().tmp); }

struct Section {
  Bytes bytes;
  bool present = false;
};
inline Section S(const Bytes& b) { return Section{b, true}; }
inline Section S(const std::string& s) { return Section{B(s), true}; }

inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A DOS EPS image: the header, then the PostScript, WMF and TIFF sections in
// that order; an absent section gets offset 0 and length 0.
inline Bytes DosEps(const Section& ps, const Section& wmf, const Section& tiff, uint16_t checksum = 0xFFFF) {
  auto part = [](const Section& s) {
    return s.present ? std::optional<std::string>(std::string(s.bytes.begin(), s.bytes.end())) : std::nullopt;
  };
  return B(kvtest::DosEpsOf(part(ps), part(wmf), part(tiff), checksum));
}

inline const Bytes& TiffBytes() {
  static const Bytes b = [] {
    Bytes t = B(std::string("II*\0", 4));
    for (int i = 0; i < 60; ++i) t.push_back(static_cast<uint8_t>(0x40 + i));
    return t;
  }();
  return b;
}
inline const Bytes& WmfBytes() {
  static const Bytes b = [] {
    Bytes t = B(std::string("\x01\x00\x09\x00\x00\x03", 6));
    for (int i = 0; i < 40; ++i) t.push_back(static_cast<uint8_t>(0x80 + i));
    return t;
  }();
  return b;
}
inline const std::string& PostScriptText() {
  static const std::string s =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 8\n%%EndComments\n0 setgray 0 0 8 8 rectfill\nshowpage\n%%EOF\n";
  return s;
}

inline void* OpenFake(const std::string& relative) {
  const std::string path = std::string(KV_BINARY_DIR) + "/fakes/" + relative;
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr) << path << ": " << ::dlerror();
  return lib;
}

// Slot 0, 1, 2: the fake PostScript/PDF, TIFF and WMF filters; reset clears
// what they were told and what they recorded.
inline fake::FilterState* Filter(int slot, bool reset = true, const char* dir = "") {
  static const char* files[] = {"libKvPdfx.so", "libKfTifx.so", "libKfWmfx.so"};
  void* lib = OpenFake(std::string(dir) + files[slot]);
  if (lib == nullptr) return nullptr;
  auto fn = reinterpret_cast<fake::FilterState* (*)(int32_t)>(::dlsym(lib, "FakeFilterState"));
  return fn != nullptr ? fn(reset ? 1 : 0) : nullptr;
}

inline fake::CodecState* Codec(const char* file, bool reset = true, const char* dir = "") {
  void* lib = OpenFake(std::string(dir) + file);
  if (lib == nullptr) return nullptr;
  auto fn = reinterpret_cast<fake::CodecState* (*)(int32_t)>(::dlsym(lib, "FakeCodecState"));
  return fn != nullptr ? fn(reset ? 1 : 0) : nullptr;
}

inline void ResetFakes() {
  for (int i = 0; i < 3; ++i) Filter(i);
  Codec("libKcPdfx.so");
  Codec("libKcSvgx.so");
}

inline void ExpectNothingLive() {
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);
  EXPECT_TRUE(TempFiles().empty()) << "left in the temporary directory: " << TempFiles().front();
}

// A kernel handle on a file, closed at the end of the scope.
struct File {
  KV_HANDLE h = KV_INVALID_HANDLE;
  explicit File(const std::string& path) {
    const std::u16string w = W(path);
    h = KernelOpen(w.c_str(), KV_ACCESS_READ, KV_MODE_READ);
  }
  ~File() {
    if (h != KV_INVALID_HANDLE) KernelClose(h);
  }
};

// fltInfo on a file, the way the kernel asks.
inline KV_RESULT Info(const std::string& path, KvFileInfo* info, uint32_t flags = 0, KvFilterData* data = nullptr) {
  File f(path);
  EXPECT_NE(f.h, KV_INVALID_HANDLE);
  KvLoadOptions options{};
  options.StructSize = sizeof(options);
  options.Flags = flags;
  KvInfoRequest request{f.h, info, data, &options};
  return fltInfo(&request);
}

// A load request for fltLoad; the name lives as long as the request.
struct Load {
  std::u16string name;
  KvFileInfo info{};
  KvLoadOptions options{};
  KvLoadRequest request{};
  Load(const std::string& path, int32_t format, int32_t mode = 0) : name(W(path)) {
    info.StructSize = sizeof(info);
    info.Format = format;
    options.StructSize = sizeof(options);
    request.FileName = name.c_str();
    request.FileInfo = &info;
    request.LoadMode = mode;
    request.LoadOptions = &options;
    request.ReadBufferSize = 4096;
  }
};

inline std::string U8(const KV_WCHAR* w) {
  char out[KV_MAX_PATH * 3];
  return KernelWideToUtf8(w, out, sizeof(out)) >= 0 ? std::string(out) : std::string("<invalid>");
}

}  // namespace dt

// Each test program names the fake library directories it runs against;
// the environment is set before any test, and before any library is loaded.
#define KV_DELEGATION_TEST_SETUP(libraryPath)               \
  namespace dt {                                            \
  Setup& Env() {                                            \
    static Setup s(libraryPath);                            \
    return s;                                               \
  }                                                         \
  [[maybe_unused]] const bool g_ready = (Env(), true);      \
  }

#endif
