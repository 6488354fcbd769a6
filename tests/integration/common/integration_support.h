// End-to-end helpers: the real kernel with every real filter, companion and
// codec, the built epsx tool and the independent programs (Ghostscript,
// epstool, netpbm) run as child processes with fixed arguments and no shell,
// reference decoders (libtiff, libpng, a WMF bitmap reader) and the checks
// every test ends with.
#ifndef KV_TESTS_INTEGRATION_SUPPORT_H
#define KV_TESTS_INTEGRATION_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvhost.h"
#include "kvkrnx.h"
#include "processes.h"

namespace it {

std::string Corpus(const std::string& name);  // a file of the real-world corpus
std::string CorpusRender(const std::string& name);  // its Ghostscript pnggray rendering, or ""
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

// A picture as packed RGB rows, top row first.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool empty() const { return rgb.empty(); }
};
std::vector<uint8_t> Grey(const Image& image);  // (299 R + 587 G + 114 B + 500) / 1000

// Whether code is one of the result codes include/kvtypes.h documents.
bool Documented(KV_RESULT code);

// Readers for the references; an empty image when the file is not one.
Image ReadPnm(const std::string& path);          // P4 / P5 / P6, comments allowed
Image ReadPngFile(const std::string& path);      // libpng, any colour type
Image ReadTiffFile(const std::string& path);     // libtiff's RGBA decoding, laid on white
Image ReadWmfBitmap(const std::string& path);    // the bitmap of the first STRETCHDIB record
Image FromBitmap(const KvBitmapDesc& bitmap);    // a loaded kernel bitmap, palettes expanded

// Exact comparison with a readable message: sizes, then the first differing pixel.
::testing::AssertionResult SamePixels(const Image& got, const Image& want);

// Comparisons of two renderings of one page, on the grey of each pixel.
// SameRenderer: Ghostscript both times, once through a PDF (where text may
// be hinted a little differently): at most 0.1 % of the pixels differ by
// more than 32 levels, and the 8 x 8 block means by at most 1 on average. AntiAliased: one side anti-aliased (cairo, librsvg), the
// other not (Ghostscript). Anti-aliasing changes only pixels next to an
// edge and spreads ink by at most a pixel, while coverage-based hairlines
// may keep less than half the ink of Ghostscript's at-least-one-pixel ones,
// so: of the pixels whose 3 x 3 neighbourhood in want is uniform (within 8
// levels) at most 0.5 % differ by more than 64; of the dark pixels (below
// 128) of either picture at most 1 % lack ink (below 240) within one pixel
// in the other; and the 8 x 8 block means differ by at most 12 levels on
// average. A lost, shifted or flipped drawing fails all three.
enum class Tolerance { Exact, SameRenderer, AntiAliased };
::testing::AssertionResult SamePicture(const Image& got, const Image& want, Tolerance tolerance);

// Child processes. Arguments are passed as they are (no shell); standard
// output goes to stdoutPath ("" discards it), standard error is kept in
// *stderrText when given. The child is killed after timeoutSeconds and the
// answer is then -2; -1 when it did not exit normally. *peakBytes, when
// given, is the most memory the program itself held at once (its VmHWM,
// read as it runs, every few milliseconds; its own children not counted).
int RunProgram(const std::vector<std::string>& argv, const std::string& stdoutPath = "", std::string* stderrText = nullptr,
        int timeoutSeconds = 60, uint64_t* peakBytes = nullptr);
std::string EpsxBinary();

// Ghostscript's own rendering, as a person would run it on the file. When
// Ghostscript fails: an empty image, and a test failure unless quiet.
Image GsRender(const std::string& path, double dpi, const std::string& workDir, bool quiet = false);

// Raster EPS whose pixels are known. A grey picture of 8 x 8 blocks saved by
// the EPS filter's own writer through KvHostSave; and an RGB picture written
// by netpbm's pnmtops at 72 dpi, so that one pixel is one point and every
// renderer samples each source pixel exactly once. Both answer the picture.
Image SaveGreyBlocks(const std::string& path, int32_t width, int32_t height);
Image WriteRgbPnmtops(const std::string& path, const std::string& workDir);

// epstool with fixed arguments; ADD_FAILURE when it does not answer 0.
bool Epstool(const std::vector<std::string>& args);

// Loads path through the kernel's host side.
struct HostLoad {
  KV_RESULT result = FAILURE;
  KvFileInfo info{};
  std::string filter;
  Image image;
  int32_t bitsPerPixel = 0;
};
struct LoadSettings {
  int32_t mode = 0;
  bool skipPostScript = false;
  bool grey = false;
  int32_t dpi = 72;
  int32_t timeLimit = 0;
  uint32_t flags = 0;  // LOAD_FLAG_... beside LOAD_FLAG_SKIP_POSTSCRIPT
  const char* filter = nullptr;
  int32_t page = 0;  // 0: the first
  int32_t width = 0, height = 0;
  uint64_t memoryLimit = 0, writeLimit = 0;
};
HostLoad Load(const std::string& path, const LoadSettings& settings = {});
HostLoad LoadMemory(const std::string& bytes, const LoadSettings& settings = {});
KV_RESULT Info(const std::string& path, const LoadSettings& settings, KvFileInfo* info, std::string* filter);

// Processes anywhere whose environment holds a TMPDIR inside dir, or whose
// working directory is inside it: every renderer run gets a private
// directory inside the host's TMPDIR (a one-shot child in its environment, a
// job forked by a warm renderer as its working directory), so one that
// escaped its parent (a daemonised or orphaned gs) still shows up. Children
// and warm renderers: processes.h.
std::vector<int> ProcessesWithTmpdirIn(const std::string& dir);
std::vector<std::string> DirectoryEntries(const std::string& dir);

// Every test gets a private work directory and a private, empty TMPDIR,
// and ends with the kernel's blocks, handles and memory streams back where
// they started, no child process and nothing left in TMPDIR.
class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Work(const std::string& name) const { return work_ + "/" + name; }
  std::string work_, tmp_;
  uint64_t blocks_ = 0;
  int64_t handles_ = 0, streams_ = 0;

 private:
  std::string oldTmp_;
  bool hadTmp_ = false;
};

}  // namespace it

#endif
