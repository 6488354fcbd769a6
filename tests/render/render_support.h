// Helpers for the rendering tests: Ghostscript's own reference rendering,
// loading through the real filter and codec libraries, child-process and
// temporary-directory checks, and kernel accounting.
#ifndef KV_TESTS_RENDER_SUPPORT_H
#define KV_TESTS_RENDER_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvkrnx.h"

namespace rt {

std::string Corpus(const std::string& name);
std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
std::u16string Wide(const std::string& utf8);

struct Image {
  int32_t width = 0, height = 0, channels = 3;
  std::vector<uint8_t> pixels;  // rows packed, channels bytes a pixel
};

// Ghostscript run by hand with the arguments a person would use, reading the
// file by name: the reference every rendered load is held against.
Image GsReference(const std::string& path, int dpi, const std::string& extra = "");
bool ParsePpm(const std::vector<uint8_t>& bytes, Image* image);

// The bitmap as packed rows, without the kernel's row padding.
Image FromBitmap(const KvBitmapDesc& bitmap);

// Largest per-channel difference, and how many channel values differ by more
// than tolerance. Sizes must match.
int MaxDifference(const Image& a, const Image& b);
int64_t CountDifferent(const Image& a, const Image& b, int tolerance);
// Pixels where reference is flat (one colour over the 5 x 5 square around
// them) but image is not within tolerance of it: differences that are not
// anti-aliasing of edges. flat receives how many flat pixels were compared.
int64_t CountFlatMismatches(const Image& image, const Image& reference, int tolerance, int64_t* flat);

// The library under (family, id, class name), with the named entries.
class Library {
 public:
  Library(KV_LIBID family, int id, const char16_t* className, std::initializer_list<const char*> entries);
  void* Get(const char* name) const { return loader_.GetFunction(name); }
  bool ok() const { return ok_; }

 private:
  K_DllLoader loader_;
  bool ok_ = false;
};

Library& Pdfx();
Library& PdfCodec();
Library& SvgCodec();

// fltInfo on a file opened through the kernel.
KV_RESULT InfoOf(const std::u16string& name, KvLoadOptions* options, KvFileInfo* info);
// fltLoad into bitmap (zeroed first unless keepBitmap), with a row callback
// that checks the row flags and copies rows as the host does.
KV_RESULT LoadOf(const std::u16string& name, KvLoadOptions* options, KvBitmapDesc* bitmap, KvFileInfo* info,
                 bool keepBitmap = false);
// The same through another library's fltLoad.
KV_RESULT LoadWith(KvFltLoad fltLoad, const std::u16string& name, KvLoadOptions* options, KvBitmapDesc* bitmap,
                   KvFileInfo* info, bool keepBitmap = false);
KvLoadOptions Options(int dpi = 72, int timeLimit = 0, bool grey = false);

// Entries of a directory.
std::vector<std::string> DirectoryEntries(const std::string& dir);

// Sets an environment variable for the scope of a test, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_, old_;
  bool had_;
};

// Every test checks that it leaves no kernel block, handle or memory stream,
// no child process and nothing in its private temporary directory.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes a test input into a directory of its own (not the temporary one).
  std::string Input(const std::string& name, const std::string& bytes);
  std::string tempDir_, inputDir_;
  uint64_t blocks_ = 0;
  int64_t handles_ = 0, streams_ = 0;
  size_t descriptors_ = 0;
};

}  // namespace rt

#endif
