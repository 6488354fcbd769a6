/*
 * Support code for rendering tests: it writes input files, calls the filter libraries, turns their
 * output into images and compares pixels. A load goes from LoadOf, which looks up the entry point,
 * to LoadWith, which passes CopyRow as the row callback and checks afterwards what the rows'
 * RowLog recorded. Images from PPM bytes and from bitmaps take one packed form, so the comparison
 * functions accept either. The fixture records counts of live resources in SetUp and compares them
 * in TearDown, so a test has to release all it took before it ends.
 */
#include "render_support.h"

#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace rt {

std::string Corpus(const std::string& name) { return std::string(KV_CORPUS_DIR) + "/files/" + name; }

// A path that cannot be opened gives an empty vector, the same as an empty file. Reading to the
// end instead of asking for a size also suits files under /proc, which report a size of zero.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// UTF-16 never needs more units than UTF-8 has bytes, so the buffer has room to spare, and the
// extra two keep it non-empty for an empty name. A failed conversion returns an empty string.
std::u16string Wide(const std::string& utf8) {
  std::vector<KV_WCHAR> buffer(utf8.size() * 2 + 2);
  int32_t n = KernelUtf8ToWide(utf8.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
  return n < 0 ? std::u16string() : std::u16string(buffer.data(), static_cast<size_t>(n));
}

// Accepts binary PPM (P6) with a maximum value of 255 and leaves the image untouched when it
// returns false. For example, "P6 2 1 255", one whitespace byte and six more bytes give a 2 by 1
// image; bytes after those six are ignored.
bool ParsePpm(const std::vector<uint8_t>& bytes, Image* image) {
  size_t i = 0;
  // Loops because a comment line may be followed by more whitespace or another comment.
  auto skip = [&] {
    for (;;) {
      while (i < bytes.size() && isspace(bytes[i])) ++i;
      if (i < bytes.size() && bytes[i] == '#') {
        while (i < bytes.size() && bytes[i] != '\n') ++i;
      } else {
        return;
      }
    }
  };
  // Fails when no digit stands at the position, which also covers the end of the input.
  auto number = [&](int64_t* v) {
    skip();
    *v = 0;
    size_t start = i;
    while (i < bytes.size() && isdigit(bytes[i])) *v = *v * 10 + (bytes[i++] - '0');
    return i > start;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return false;
  i = 2;
  int64_t w, h, maxval;
  if (!number(&w) || !number(&h) || !number(&maxval) || maxval != 255) return false;
  // Exactly one whitespace byte ends the header. Calling skip() here would swallow leading pixels
  // whose values happen to be whitespace codes, such as 10 or 32.
  ++i;
  const size_t need = static_cast<size_t>(w * h * 3);
  if (bytes.size() - i < need) return false;
  image->width = static_cast<int32_t>(w);
  image->height = static_cast<int32_t>(h);
  image->channels = 3;
  image->pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       bytes.begin() + static_cast<std::ptrdiff_t>(i + need));
  return true;
}

// Runs the installed gs as a separate program to get an image to compare against. The extra text
// is not quoted, so it can carry several switches. A failure is recorded as a test failure and the
// image comes back empty.
Image GsReference(const std::string& path, int dpi, const std::string& extra) {
  char out[] = "/tmp/kv-render-ref-XXXXXX";
  int fd = mkstemp(out);
  EXPECT_GE(fd, 0);
  // Only the unique name is needed: gs opens the file itself by path.
  close(fd);
  std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw -r" + std::to_string(dpi) + " " +
                        extra + " -sOutputFile='" + out + "' '" + path + "' >/dev/null 2>&1";
  int rc = std::system(command.c_str());
  Image image;
  std::vector<uint8_t> bytes = ReadBytes(out);
  unlink(out);
  EXPECT_EQ(rc, 0) << command;
  EXPECT_TRUE(ParsePpm(bytes, &image)) << command;
  return image;
}

// Copies row by row to drop the padding: at width 5 and 24 bits, 15 bytes are taken from each line
// even if BytesPerLine is 16. With null Pixels the image keeps its dimensions but has no pixel
// data.
Image FromBitmap(const KvBitmapDesc& bitmap) {
  Image image;
  image.width = bitmap.Width;
  image.height = bitmap.Height;
  image.channels = bitmap.BitsPerPixel / 8;
  const size_t row = static_cast<size_t>(bitmap.Width) * static_cast<size_t>(image.channels);
  for (int32_t y = 0; y < bitmap.Height && bitmap.Pixels != nullptr; ++y) {
    const uint8_t* p = bitmap.Pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap.BytesPerLine);
    image.pixels.insert(image.pixels.end(), p, p + row);
  }
  return image;
}

int MaxDifference(const Image& a, const Image& b) {
  // 256 is one more than two bytes can differ by, so a size mismatch exceeds every real tolerance.
  if (a.pixels.size() != b.pixels.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  return worst;
}

// Counts channel bytes, not pixels: an RGB pixel that is off in all three channels adds 3. A size
// mismatch gives -1, which no real count can be.
int64_t CountDifferent(const Image& a, const Image& b, int tolerance) {
  if (a.pixels.size() != b.pixels.size()) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) n += std::abs(a.pixels[i] - b.pixels[i]) > tolerance;
  return n;
}

// Compares only pixels whose 5 by 5 neighbourhood in the reference has a single colour, so
// differences along edges are not counted. The number compared goes to flat, which tells a true
// zero from one where nothing qualified. A plain 10 by 10 reference has 36 such pixels, since x
// and y both run from 2 to 7. Differing dimensions give -1.
int64_t CountFlatMismatches(const Image& image, const Image& reference, int tolerance, int64_t* flat) {
  *flat = 0;
  const Image& a = image;
  const Image& r = reference;
  if (a.width != r.width || a.height != r.height || a.channels != r.channels) return -1;
  const int c = r.channels;
  auto at = [&](const Image& im, int x, int y) { return &im.pixels[(static_cast<size_t>(y) * im.width + x) * c]; };
  int64_t wrong = 0;
  for (int y = 2; y + 2 < r.height; ++y) {
    for (int x = 2; x + 2 < r.width; ++x) {
      const uint8_t* centre = at(r, x, y);
      bool uniform = true;
      for (int dy = -2; dy <= 2 && uniform; ++dy) {
        for (int dx = -2; dx <= 2 && uniform; ++dx) uniform = std::memcmp(at(r, x + dx, y + dy), centre, c) == 0;
      }
      if (!uniform) continue;
      ++*flat;
      const uint8_t* p = at(a, x, y);
      for (int k = 0; k < c; ++k) {
        if (std::abs(p[k] - centre[k]) > tolerance) {
          ++wrong;
          // A pixel counts once however many of its channels are off.
          break;
        }
      }
    }
  }
  return wrong;
}

Library::Library(KV_LIBID family, int id, const char16_t* className, std::initializer_list<const char*> entries) {
  ok_ = loader_.LoadLib(family, id, className) != 0;
  // Kept mapped to the very end, so that a leak report at exit can still name
  // the code inside these libraries and the engines they brought in.
  if (const char* file = K_DllLoader::LibraryFile(family, id, className)) {
    // RTLD_NOLOAD finds the copy already mapped instead of loading one, and RTLD_NODELETE then
    // marks it to stay when the loader lets go.
    if (ok_) dlopen(file, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  for (const char* e : entries) {
    if (ok_) loader_.AddFunction(e);
  }
}

Library& Pdfx() {
  // A local static loads the library on first use and shares it with every later call.
  static Library library(KV_LIBID_FILTER, KV_FILTER_ID_PDF, nullptr,
                         {"fltInfo", "fltLoad", "fltSave", "fltFreeData"});
  return library;
}

Library& PdfCodec() {
  static Library library(KV_LIBID_CODEC, 0, u"Korvana.Codecs.Pdf.PdfCodec",
                         {"K_PdfToolsDistiller", "K_PdfToSvgDocument"});
  return library;
}

Library& SvgCodec() {
  static Library library(KV_LIBID_SVG, 53, u"Korvana.Codecs.Svg.SvgCodec", {"K_SvgDrawDocument", "K_SvgFreeNode"});
  return library;
}

KV_RESULT InfoOf(const std::u16string& name, KvLoadOptions* options, KvFileInfo* info) {
  auto fltInfo = reinterpret_cast<KvFltInfo>(Pdfx().Get("fltInfo"));
  if (fltInfo == nullptr) return ERROR_PDF_MISSING;
  KV_HANDLE h = KernelOpen(reinterpret_cast<const KV_WCHAR*>(name.c_str()), KV_ACCESS_READ, KV_MODE_READ);
  if (h == KV_INVALID_HANDLE) return ERROR_FILE_OPEN;
  std::memset(info, 0, sizeof(*info));
  // Set after the clearing, which would otherwise wipe it.
  info->StructSize = sizeof(*info);
  KvFilterData data{};
  KvInfoRequest request{h, info, &data, options};
  KV_RESULT r = fltInfo(&request);
  KernelClose(h);
  // Checked on failure as well: an info call must leave no filter data behind for the caller to
  // free.
  EXPECT_EQ(data.FilterData, nullptr);
  return r;
}

namespace {

// What CopyRow expects and has seen during one load: next is the row due, and flagsOk stays false
// once any row was wrong.
struct RowLog {
  int32_t next = 0;
  bool flagsOk = true;
};

KV_RESULT CopyRow(KvFileInfo*, KvBitmapDesc* bitmap, uint8_t* row, uint32_t flags, int32_t firstRow,
                  int32_t rowCount, uint64_t data) {
  RowLog* log = reinterpret_cast<RowLog*>(data);
  // In a bitmap three rows high, row 0 carries the first flag, row 1 only data and row 2 the last
  // flag; a bitmap of one row carries all three.
  uint32_t want = KV_ROW_FLAG_DATA | (firstRow == 0 ? KV_ROW_FLAG_FIRST : 0) |
                  (firstRow == bitmap->Height - 1 ? KV_ROW_FLAG_LAST : 0);
  // A wrong row is noted, not refused, so the load runs on and LoadWith reports it at the end.
  if (rowCount != 1 || firstRow != log->next || flags != want) log->flagsOk = false;
  log->next = firstRow + 1;
  if (bitmap->Pixels == nullptr || firstRow < 0 || firstRow >= bitmap->Height) return ERROR_BITMAP_NOT_READY;
  std::memcpy(bitmap->Pixels + static_cast<size_t>(firstRow) * static_cast<size_t>(bitmap->BytesPerLine), row,
              static_cast<size_t>(bitmap->Width) * static_cast<size_t>(bitmap->BitsPerPixel / 8));
  return SUCCESS;
}

}  // namespace

KV_RESULT LoadOf(const std::u16string& name, KvLoadOptions* options, KvBitmapDesc* bitmap, KvFileInfo* info,
                 bool keepBitmap) {
  auto fltLoad = reinterpret_cast<KvFltLoad>(Pdfx().Get("fltLoad"));
  if (fltLoad == nullptr) return ERROR_PDF_MISSING;
  return LoadWith(fltLoad, name, options, bitmap, info, keepBitmap);
}

KV_RESULT LoadWith(KvFltLoad fltLoad, const std::u16string& name, KvLoadOptions* options, KvBitmapDesc* bitmap,
                   KvFileInfo* info, bool keepBitmap) {
  // With keepBitmap the caller's descriptor reaches the filter as it stands, contents included.
  if (!keepBitmap) {
    std::memset(bitmap, 0, sizeof(*bitmap));
    bitmap->StructSize = sizeof(*bitmap);
  }
  RowLog log;
  KvFilterData data{};
  KvLoadRequest request{};
  request.FileName = reinterpret_cast<const KV_WCHAR*>(name.c_str());
  request.Bitmap = bitmap;
  request.RowCallback = &CopyRow;
  // The log lives on this stack frame, so its address is good only until fltLoad returns.
  request.RowCallbackData = reinterpret_cast<uint64_t>(&log);
  request.ReadBufferSize = 65536;
  request.FileInfo = info;
  request.FilterDataRecord = &data;
  request.LoadOptions = options;
  KV_RESULT r = fltLoad(&request);
  // A failed load may stop after any row, so the row count is checked only on success.
  if (r == SUCCESS) {
    EXPECT_TRUE(log.flagsOk) << "row flags or order";
    EXPECT_EQ(log.next, bitmap->Height) << "every row delivered once";
  }
  return r;
}

KvLoadOptions Options(int dpi, int timeLimit, bool grey) {
  KvLoadOptions o{};
  o.StructSize = sizeof(o);
  o.Resolution = dpi;
  o.TimeLimitSeconds = timeLimit;
  o.WantGrey = grey ? 1 : 0;
  return o;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// A null value removes the variable for the lifetime of the object. had_ is kept apart from old_
// so that a variable that was set but empty is restored as empty, not removed.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied now, because the setenv below may invalidate the pointer getenv returned.
  if (had_) old_ = old;
  if (value != nullptr) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

void RenderTest::SetUp() {
  // The rendering tests need the real program: a missing one is a broken
  // installation, not a reason to pass.
  ASSERT_EQ(std::system("gs --version >/dev/null 2>&1"), 0) << "Ghostscript (gs) must be installed";
  // An array and not a literal, because mkdtemp writes the final name over the X characters.
  char dir[] = "/tmp/kv-render-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  tempDir_ = dir;
  char in[] = "/tmp/kv-render-in-XXXXXX";
  ASSERT_NE(mkdtemp(in), nullptr);
  // Inputs get a folder of their own, so that whatever is found in tempDir_ at the end was left by
  // the rendering.
  inputDir_ = in;
  setenv("TMPDIR", dir, 1);
  kvtest::EndIdleRenderers();  // a renderer of an earlier test holds descriptors
  blocks_ = KernelDebugLiveBlocks();
  handles_ = KernelDebugLiveHandles();
  streams_ = KernelDebugLiveMemoryStreams();
  // The listing's own descriptor is counted here and again in TearDown, so it cancels out.
  descriptors_ = DirectoryEntries("/proc/self/fd").size();
}

std::string RenderTest::Input(const std::string& name, const std::string& bytes) {
  std::string path = inputDir_ + "/" + name;
  WriteBytes(path, bytes);
  return path;
}

void RenderTest::TearDown() {
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks_) << "kernel blocks left behind";
  EXPECT_EQ(KernelDebugLiveHandles(), handles_) << "kernel handles left open";
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), streams_) << "memory streams left open";
  // Looks for leftover jobs before the idle renderers are ended, since ending them could take such
  // a job along and hide it.
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty()) << "a renderer job outlived its call";
  // An idle renderer is a child process and holds descriptors, so it has to go before the two
  // checks that follow.
  kvtest::EndIdleRenderers();
  EXPECT_TRUE(kvtest::ChildrenOf(getpid()).empty()) << "a child process outlived its call and the pool";
  EXPECT_EQ(DirectoryEntries("/proc/self/fd").size(), descriptors_) << "file descriptors left open";
  std::vector<std::string> left = DirectoryEntries(tempDir_);
  EXPECT_TRUE(left.empty()) << "temporary files left: " << (left.empty() ? "" : left[0]);
  // The leftovers have been reported by now; they are removed because rmdir only takes an empty
  // folder.
  for (const std::string& name : left) unlink((tempDir_ + "/" + name).c_str());
  rmdir(tempDir_.c_str());
  for (const std::string& name : DirectoryEntries(inputDir_)) unlink((inputDir_ + "/" + name).c_str());
  rmdir(inputDir_.c_str());
  unsetenv("TMPDIR");
}

}  // namespace rt
