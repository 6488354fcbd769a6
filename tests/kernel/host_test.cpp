// The host side over fake filters: recognition order and errors, loading into
// a bitmap through the kernel's row callback, LoadFunction, and the save path
// with its grey conversion and its all-or-nothing replace.
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_test_util.h"
#include "kvhost.h"

// Every fsync of the process is seen here first while a save test watches:
// it notes what was synced and what the target held at that moment.
namespace {
// A test arms this by assigning a fresh record, which also empties the list of the case before,
// and clears the flag before its own checks. The target is kept as a path, so its content is read
// anew at each sync and shows whether the rename has happened yet.
struct SyncWatch {
  bool on = false;
  std::string target;
  std::vector<std::string> synced;  // "file: <target's content>" or "directory"
};
SyncWatch g_syncWatch;

// While armed, a close of a file in dir really closes it and then reports
// EIO, as a network file system does when it could not write the data back.
struct CloseFault {
  bool on = false;
  std::string dir;
  // Counts the closes that were turned into failures, so a test can prove the fault was met and
  // did not pass for lack of a matching close.
  int failed = 0;
};
CloseFault g_closeFault;
}  // namespace

// Default visibility lets the dynamic linker bind calls from the loaded libraries to this
// definition ahead of the C library's. The note is taken before the real sync runs, so the list
// keeps the order of the calls and the state each one found.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using Fsync = int (*)(int);
  // RTLD_NEXT finds the definition after this one; calling fsync by name here would recurse. The
  // static keeps the lookup to the first call.
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (g_syncWatch.on) {
    struct stat st{};
    ::fstat(fd, &st);
    std::string note = S_ISDIR(st.st_mode) ? "directory" : "file: ";
    if (!S_ISDIR(st.st_mode)) {
      // What is read is the target, not the descriptor being synced. "(none)" keeps a target that
      // does not exist apart from one that is empty.
      note += ::access(g_syncWatch.target.c_str(), F_OK) == 0 ? kt::ReadAll(g_syncWatch.target) : "(none)";
    }
    g_syncWatch.synced.push_back(note);
  }
  return real(fd);
}

// Takes the place of the C library's close in the same way as fsync above. The descriptor is
// released even when a failure is reported, so the fault leaks nothing and a caller must not close
// it again.
extern "C" __attribute__((visibility("default"))) int close(int fd) {
  using Close = int (*)(int);
  static const auto real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  if (!g_closeFault.on) return real(fd);
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // The path has to be fetched before the real close, since the /proc entry goes away with the
  // descriptor. readlink writes no terminator, so the string below is built from the returned
  // length.
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  const int r = real(fd);
  // The added slash keeps a sibling out: with dir "/tmp/a", "/tmp/a/x" matches but "/tmp/ab/x" and
  // the folder itself do not. A close that really failed keeps its own result and errno.
  if (r == 0 && n > 0 && std::string(path, static_cast<size_t>(n)).starts_with(g_closeFault.dir + "/")) {
    ++g_closeFault.failed;
    errno = EIO;
    return -1;
  }
  return r;
}

namespace {

using kt::Wide;

std::string Fake(const std::string& lib) {
  return std::string(KV_HOST_FAKES_DIR) + "/" + lib;
}

// Looks up a control function inside a fake filter that is already loaded, and gives nullptr when
// it is not, because RTLD_NOLOAD loads nothing. The dlclose only returns the reference taken here;
// the pointer stays usable as long as the kernel keeps its own.
template <typename F>
F FakeEntry(const std::string& lib, const char* name) {
  void* h = ::dlopen(Fake(lib).c_str(), RTLD_NOW | RTLD_NOLOAD);  // the kernel's copy, once loaded
  F f = h != nullptr ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
  if (h != nullptr) ::dlclose(h);
  return f;
}

class Host : public kt::KernelTest {
 protected:
  // Set before the first test of the suite because filters load once per process, so a later
  // change of the path would come too late.
  static void SetUpTestSuite() { ::setenv("KV_LIBRARY_PATH", KV_HOST_FAKES_DIR, 1); }
  void TearDown() override {
    KernelFreeBitmap(&bmp);
    // The row callback test lowers the limit to 3 pixels, and the limit outlives the bitmap; 0
    // lifts it for the tests that follow.
    KernelSetPixelLimit(0);
    kt::KernelTest::TearDown();
  }
  std::string File(const std::string& name, const std::string& bytes) {
    kt::WriteAll(dir / name, bytes);
    return dir / name;
  }
  kt::TempDir dir;
  // Only the size is filled in and Pixels stays null. The load tests pass the record in this
  // state, and it is the loader that sets the bitmap up.
  KvBitmapDesc bmp = [] {
    KvBitmapDesc b{};
    b.StructSize = sizeof(b);
    return b;
  }();
  KvFileInfo info{};
  char filter[16] = {};
};

TEST_F(Host, LoadsThroughTheFilterThatRecognisesTheFile) {
  // Three filters read the header before the fourth: each must see it from 0.
  const std::string path = File("a.fake", std::string("FAKE wmf 3 2 8\n") + "abcdef");
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.LoadOptionFlags = LOAD_FLAG_SKIP_POSTSCRIPT;
  options.LoadMode = 2;
  options.ReadBufferSize = 0;  // the default
  // The library may not be loaded yet, which counts as no calls so far. Comparing against this
  // count keeps the check independent of which tests ran earlier in the process.
  auto freeCalls = FakeEntry<int (*)()>("libKfWmfx.so", "FakeFreeCalls");
  const int freedBefore = freeCalls != nullptr ? freeCalls() : 0;

  ASSERT_EQ(KvHostLoad(path.c_str(), &options, &bmp, &info, filter, sizeof(filter)), SUCCESS);
  EXPECT_STREQ(filter, "wmf");
  EXPECT_EQ(info.Format, 1009);
  EXPECT_EQ(info.Width, 3);
  ASSERT_NE(bmp.Pixels, nullptr);
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 8 bits take 3 bytes, rounded up to 4.
  // The second row "def" therefore starts at byte 4, not 3.
  EXPECT_EQ(bmp.BytesPerLine, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bmp.Pixels), 3), "abc");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bmp.Pixels) + 4, 3), "def");
  EXPECT_EQ(bmp.ViewPerspective, KV_VIEW_BOTTOM_LEFT);  // as the loader set it

  // Looked up again because the load above may have been what brought the library in.
  freeCalls = FakeEntry<int (*)()>("libKfWmfx.so", "FakeFreeCalls");
  ASSERT_NE(freeCalls, nullptr);
  EXPECT_EQ(freeCalls(), freedBefore + 1) << "filter data goes back through the filter";
  auto last = FakeEntry<KvLoadRequest (*)()>("libKfWmfx.so", "FakeLastLoad")();
  EXPECT_EQ(last.Bitmap, &bmp);
  EXPECT_EQ(last.ReadBufferSize, 65536);
  EXPECT_EQ(last.LoadMode, 2);
  // Without a separate target both fields carry the address of the bitmap itself, as a plain
  // integer.
  EXPECT_EQ(last.LoadTarget, reinterpret_cast<uint64_t>(&bmp));
  EXPECT_EQ(last.DrawTarget, reinterpret_cast<uint64_t>(&bmp));
  EXPECT_EQ(last.LoadFunction, &KvHostLoadFunction);
  EXPECT_EQ(last.FileInfo, &info);

  // Room for 2 bytes holds one letter and the terminator, and the cut name is still a success. The
  // null options stand for the defaults.
  ASSERT_EQ(KvHostInfo(path.c_str(), nullptr, &info, filter, 2), SUCCESS);
  EXPECT_STREQ(filter, "w");  // cut to the caller's room
}

TEST_F(Host, OptionsAreReadOnlyAsFarAsTheirSizeSays) {
  // A caller built before Page, Width and Height were added passes the
  // shorter record; whatever lies after it in its memory is not read.
  const std::string path = File("o.fake", std::string("FAKE wmf 1 1 8\n") + "x");
  const size_t firstSize = offsetof(KvHostOptions, Page);
  // The buffer has the full current size, so a read past the short record stays inside the
  // allocation and shows up as 0x5A bytes instead of the zeros expected for Page, Width and
  // Height.
  std::vector<unsigned char> memory(sizeof(KvHostOptions), 0x5A);
  KvHostOptions current;
  KvHostDefaultOptions(&current);
  current.StructSize = static_cast<uint32_t>(firstSize);
  std::memcpy(memory.data(), &current, firstSize);
  const auto* old = reinterpret_cast<const KvHostOptions*>(memory.data());
  ASSERT_EQ(KvHostLoad(path.c_str(), old, &bmp, &info, filter, sizeof(filter)), SUCCESS);
  const KvLoadOptions seen = FakeEntry<KvLoadOptions (*)()>("libKfWmfx.so", "FakeLastLoadOptions")();
  EXPECT_EQ(seen.Page, 0);
  EXPECT_EQ(seen.Width, 0);
  EXPECT_EQ(seen.Height, 0);
  EXPECT_EQ(seen.Resolution, current.Resolution);  // what the old record holds is read
  KernelFreeBitmap(&bmp);

  // The shortest size accepted ends exactly where Page begins; one byte less is refused as a
  // whole, not read in part.
  current.StructSize = static_cast<uint32_t>(firstSize - 1);  // no record this kernel knows
  EXPECT_EQ(KvHostInfo(path.c_str(), &current, &info, filter, sizeof(filter)), ERROR_INVALID_PARAMETER);
}

// Recognition has three kinds of bad end: no filter claims the file, a filter claims it but
// reports an error, or the request itself is wrong. An unknown filter name is a parameter error,
// while a known filter that does not recognise the file gives ERROR_NO_FILTER.
TEST_F(Host, ErrorsOfRecognition) {
  const std::string wmf = File("w.fake", "FAKE wmf 1 1 8\nx");
  const std::string twoErrors = File("e.fake", "ERR wmf pdf\n");
  const std::string noMemory = File("m.fake", "NOMEM eps\n");
  const std::string plain = File("p.txt", "nothing anyone knows\n");
  const std::string missing = dir / "missing";
  KvHostOptions only;
  KvHostDefaultOptions(&only);
  struct {
    const char* path;
    const char* filterName;
    KV_RESULT expected;
  } cases[] = {
      {twoErrors.c_str(), nullptr, -2050},  // the first error in the kernel's order
      {noMemory.c_str(), nullptr, ERROR_NO_MEMORY},  // not handed on to the next filter
      {plain.c_str(), nullptr, ERROR_NO_FILTER},
      {wmf.c_str(), "eps", ERROR_NO_FILTER},  // only the filter asked for
      {wmf.c_str(), "wmf", SUCCESS},
      {wmf.c_str(), "bmp", ERROR_INVALID_PARAMETER},
      {missing.c_str(), nullptr, ERROR_FILE_OPEN},
  };
  for (const auto& c : cases) {
    only.FilterName = c.filterName;
    EXPECT_EQ(KvHostInfo(c.path, &only, &info, filter, sizeof(filter)), c.expected) << c.path;
  }
  EXPECT_EQ(KvHostInfo(nullptr, nullptr, &info, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostInfo(wmf.c_str(), nullptr, nullptr, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostLoad(wmf.c_str(), nullptr, nullptr, &info, nullptr, 0), ERROR_INVALID_PARAMETER);
}

// KvHostFilterName lists the kernel's filters in their order of recognition,
// and each name it gives is one FilterName takes: the filter of that name
// answers for a file only it recognises.
TEST_F(Host, FilterNamesAreTheOnesFilterNameTakes) {
  std::vector<std::string> names;
  for (int32_t i = 0; KvHostFilterName(i) != nullptr && i < 100; ++i) names.push_back(KvHostFilterName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"eps", "pdf", "tiff", "wmf"}));
  EXPECT_EQ(KvHostFilterName(-1), nullptr);
  EXPECT_EQ(KvHostFilterName(INT32_MAX), nullptr);
  KvHostOptions only;
  KvHostDefaultOptions(&only);
  for (const std::string& name : names) {
    const std::string path = File(name + ".fake", "FAKE " + name + " 1 1 8\nx");
    only.FilterName = name.c_str();
    EXPECT_EQ(KvHostInfo(path.c_str(), &only, &info, filter, sizeof(filter)), SUCCESS) << name;
    EXPECT_EQ(std::string(filter), name);
  }
}

// The fake's header carries the size and a word that makes it misbehave. With Height 2 the valid
// rows are 0 and 1, so row 2 is refused. A 2 by 2 image has 4 pixels and fails a limit of 3, while
// the same header loads in the last case with the limit lifted.
TEST_F(Host, RowCallbackNeverWritesOutsideTheBitmap) {
  struct {
    const char* header;
    uint64_t pixelLimit;
    uint32_t flags;
    KV_RESULT expected;
  } cases[] = {
      {"FAKE eps 2 2 8 badrow\n", 0, 0, ERROR_INVALID_PARAMETER},  // row index == Height
      {"FAKE eps 2 2 8 noinit\n", 0, 0, ERROR_BITMAP_NOT_READY},   // SUCCESS without any pixels
      {"FAKE eps 2 2 16\n", 0, 0, ERROR_INVALID_BITS_PER_PIXEL},   // the set-up's own answer
      {"FAKE eps 2 2 8\n", 3, 0, ERROR_IMAGE_TOO_LARGE},
      {"FAKE eps 2 2 8\n", 0, KV_BITMAP_FLAG_SKIP_INIT, ERROR_BITMAP_NOT_READY},  // never set up
      {"FAKE eps 2 2 8\n", 0, 0, SUCCESS},
  };
  for (const auto& c : cases) {
    const std::string path = File("r.fake", std::string(c.header) + "wxyz");
    // Freed before the flags and the limit are set, so each case starts without the pixels of the
    // one before it.
    KernelFreeBitmap(&bmp);
    bmp.Flags = c.flags;
    KernelSetPixelLimit(c.pixelLimit);
    EXPECT_EQ(KvHostLoad(path.c_str(), nullptr, &bmp, &info, nullptr, 0), c.expected) << c.header;
  }
}

TEST_F(Host, LoadsFromMemoryUnderTheStreamName) {
  const std::string bytes = "FAKE tiff 1 1 8\nZ";
  ASSERT_EQ(KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr, &bmp, &info, filter,
                             sizeof(filter)),
            SUCCESS);
  EXPECT_STREQ(filter, "tiff");
  EXPECT_EQ(bmp.Pixels[0], 'Z');
  EXPECT_EQ(KvHostLoadMemory(nullptr, 5, nullptr, &bmp, &info, nullptr, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(Host, LoadFunctionLoadsPdfIntoABitmapOrAnSvgDocument) {
  const std::string pdf = File("x.pdf", "FAKE pdf 2 1 8\nPQ");
  const std::u16string name = Wide(pdf);
  KvLoadOptions options{};
  options.StructSize = sizeof(options);
  KvFileInfo routeInfo{};
  routeInfo.StructSize = sizeof(routeInfo);
  // The format passed in is overwritten: 146 goes in and the filter's 1050 comes out.
  routeInfo.Format = 146;
  ASSERT_EQ(KvHostLoadFunction(name.c_str(), reinterpret_cast<uint64_t>(&bmp), &options, &routeInfo),
            SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bmp.Pixels), 2), "PQ");
  EXPECT_EQ(routeInfo.Format, 1050);  // what the PDF filter found

  // The EPS fake recognises its own files, but LoadFunction asks the PDF filter only.
  const std::string eps = File("y.eps", "FAKE eps 1 1 8\nA");
  EXPECT_EQ(KvHostLoadFunction(Wide(eps).c_str(), reinterpret_cast<uint64_t>(&bmp), nullptr, nullptr),
            ERROR_NO_FILTER);

  // Bitmap and SVG targets both arrive as a bare integer address, so the record has to state its
  // own size, here 20, before the call.
  KvSvgTarget svg{};
  svg.StructSize = 20;
  ASSERT_EQ(KvHostLoadFunction(u"/some/doc.pdf", reinterpret_cast<uint64_t>(&svg), &options, nullptr),
            SUCCESS);
  auto* doc = reinterpret_cast<KvSvgDocument*>(svg.Document);
  ASSERT_NE(doc, nullptr);
  // The name "/some/doc.pdf" has 13 characters, and the fake codec hands that count back as the
  // width.
  EXPECT_EQ(doc->WidthPoints, 13.0);  // the fake codec saw the name
  // A finished document belongs to the caller and goes back through KernelFree. After a failure
  // Document stays 0, so there is nothing to release.
  KernelFree(doc, __LINE__, __FILE__);
  KvSvgTarget failed{};
  failed.StructSize = 20;
  EXPECT_EQ(KvHostLoadFunction(u"/some/bad", reinterpret_cast<uint64_t>(&failed), &options, nullptr), -3000);
  EXPECT_EQ(failed.Document, 0u);
  EXPECT_EQ(KvHostLoadFunction(nullptr, reinterpret_cast<uint64_t>(&svg), nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostLoadFunction(u"x", 0, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

// --- Saving

struct SaveCase {
  // Also the stem of the output file, so it must be unique among the cases for the file count at
  // the end to hold.
  const char* what;
  int32_t width, bpp, colorCount, order;
  std::vector<uint8_t> pixels;   // one row
  std::vector<uint8_t> palette;  // entries of 4 bytes
  std::vector<uint8_t> grey;
};

class HostSave : public Host {
 protected:
  // Returns void because the ASSERT macros need that. The old pixels are freed first, since the
  // cases call this again and again on the same record.
  void SetBitmap(int32_t w, int32_t h, int32_t bpp) {
    KernelFreeBitmap(&bmp);
    ASSERT_EQ(KernelInitBitmap(&bmp, sizeof(bmp), w, h, bpp), SUCCESS);
  }
  void TearDown() override {
    // The fake's failure mode lives in the loaded library and outlasts the test, so it is put back
    // to normal saving, with no failing row, for the next one.
    auto set = FakeEntry<void (*)(int, int)>("libKfEpsx.so", "FakeSetSave");
    if (set != nullptr) set(0, -1);
    Host::TearDown();
  }
};

TEST_F(HostSave, EveryDepthBecomesRoundedBt601Grey) {
  // Luma is (299 R + 587 G + 114 B + 500) / 1000: pure red gives 76745 / 1000 = 76. In the first
  // CMYK pixel the black of 9 lowers red and blue to 246 and green is 0, so 0.413 * 246 = 101.6
  // becomes 102. Four-bit grey scales by 17, so 5 gives 85. Mono takes the highest bit first: 0xA0
  // starts 1, 0, 1, 0.
  const SaveCase cases[] = {
      {"rgb",
       5,
       24,
       0,
       KV_ORDER_RGB,
       {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 1, 1, 1},
       {},
       {76, 150, 29, 255, 1}},
      {"bgr", 2, 24, 0, KV_ORDER_BGR, {0, 0, 255, 255, 0, 0}, {}, {76, 29}},
      {"cmyk", 2, 32, 0, KV_ORDER_RGB, {0, 255, 0, 9, 10, 20, 30, 9}, {}, {102, 228}},
      {"grey", 3, 8, 0, 0, {0, 128, 255}, {}, {0, 128, 255}},
      {"palette8", 2, 8, 2, 0, {1, 0}, {255, 0, 0, 0, 0, 0, 255, 0}, {29, 76}},
      {"palette4",
       3,
       4,
       16,
       0,
       {0x1F, 0x00},
       [] {
         // The high half of a byte is the left pixel, so 0x1F means entries 1 and 15. Entry 1
         // starts at byte 4 and is grey 200; entry 15 starts at byte 60 and is pure red, which
         // becomes 76.
         std::vector<uint8_t> p(64, 0);
         p[4] = p[5] = p[6] = 200;
         p[60] = 255;
         return p;
       }(),
       {200, 76, 0}},
      {"grey4", 2, 4, 0, 0, {0xF5}, {}, {255, 85}},
      {"mono", 10, 1, 0, 0, {0xA0, 0x40}, {}, {255, 0, 255, 0, 0, 0, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SetBitmap(c.width, 2, c.bpp);
    for (int row = 0; row < 2; ++row)
      std::memcpy(bmp.Pixels + row * bmp.BytesPerLine, c.pixels.data(), c.pixels.size());
    bmp.Order = c.order;
    KernelSetPalette(&bmp, c.palette.empty() ? nullptr : c.palette.data(),
                     static_cast<int32_t>(c.palette.size() / 4));
    // Set after the palette call so that the count the save sees is the case's own. With 0 colours
    // the pixel values are taken as grey levels, not as indexes.
    bmp.ColorCount = c.colorCount;
    const std::string out = dir / (std::string(c.what) + ".pgm");
    ASSERT_EQ(KvHostSave(out.c_str(), &bmp, nullptr), SUCCESS) << c.what;
    const std::string grey(c.grey.begin(), c.grey.end());
    EXPECT_EQ(kt::ReadAll(out), "P5\n" + std::to_string(c.width) + " 2\n255\n" + grey + grey) << c.what;
  }
  EXPECT_EQ(dir.count(), std::size(cases)) << "no temporary file is left";
}

TEST_F(HostSave, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  // The old text is 39 bytes and a finished save is 23, so a save that wrote into the old file in
  // place would leave a visible tail or damage it.
  const std::string target = File("old.eps", "OLD CONTENT THAT IS LONGER THAN THE NEW");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  SetBitmap(4, 3, 8);
  auto set = FakeEntry<void (*)(int, int)>("libKfEpsx.so", "FakeSetSave");
  // The failure switch can be set only in a loaded library. The warm-up file is removed again
  // because the checks below expect the target to be the only file in the folder.
  if (set == nullptr) {  // not loaded yet: a first save loads it
    ASSERT_EQ(KvHostSave((dir / "warmup.pgm").c_str(), &bmp, "eps"), SUCCESS);
    ::unlink((dir / "warmup.pgm").c_str());
    set = FakeEntry<void (*)(int, int)>("libKfEpsx.so", "FakeSetSave");
  }
  ASSERT_NE(set, nullptr);
  struct {
    const char* what;
    int mode, failRow;
    int64_t writeLimit;
    KV_RESULT expected;
  } cases[] = {
      {"setup", 1, -1, -1, ERROR_INVALID_BITS_PER_PIXEL},
      {"open", 2, -1, -1, ERROR_FILE_CREATE},
      {"first row", 3, 0, -1, -100},
      {"later row", 3, 2, -1, -100},
      {"full disk", 0, -1, 10, ERROR_FILE_WRITE},  // the filter never looks at the close
      {"failed close", 0, -1, -1, ERROR_FILE_WRITE},
  };
  for (const auto& c : cases) {
    set(c.mode, c.failRow);
    // The complete output is 11 bytes of header and 12 of pixels, so a limit of 10 must fail; -1
    // means no limit.
    KernelDebugSetWriteLimit(c.writeLimit);
    g_closeFault = CloseFault{std::string(c.what) == "failed close", dir.path(), 0};
    EXPECT_EQ(KvHostSave(target.c_str(), &bmp, "eps"), c.expected) << c.what;
    // Disarmed before the checks, because reading the target closes a file in the same folder and
    // would meet the fault too.
    g_closeFault.on = false;
    if (std::string(c.what) == "failed close") {
      EXPECT_GT(g_closeFault.failed, 0) << "the temporary's close was met";
    }
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(kt::ReadAll(target), "OLD CONTENT THAT IS LONGER THAN THE NEW") << c.what;
    EXPECT_EQ(dir.count(), 1u) << c.what;
  }
  set(0, -1);
  // A save after all the failures shows that none of them left a state behind that blocks the next
  // one.
  ASSERT_EQ(KvHostSave(target.c_str(), &bmp, "eps"), SUCCESS);
  EXPECT_EQ(kt::ReadAll(target), "P5\n4 3\n255\n" + std::string(12, '\0'));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
  EXPECT_EQ(dir.count(), 1u);
}

// A save that replaces a file makes the new one durable before the rename
// (the old file is still in place when it is synced) and syncs the rename; a
// new file is renamed into place without any sync.
TEST_F(HostSave, SyncsOnlyWhatReplacesAFile) {
  SetBitmap(4, 3, 8);
  const std::string saved = "P5\n4 3\n255\n" + std::string(12, '\0');
  const struct {
    const char* what;
    bool existing;
    std::vector<std::string> synced;
  } cases[] = {
      {"new file", false, {}},
      {"replaced file", true, {"file: OLD", "directory"}},
  };
  for (const auto& c : cases) {
    const std::string target = dir / (std::string(c.what) + ".eps");
    if (c.existing) kt::WriteAll(target, "OLD");
    g_syncWatch = SyncWatch{true, target, {}};
    const KV_RESULT r = KvHostSave(target.c_str(), &bmp, "eps");
    // Switched off before anything else, so that only syncs made by the save itself are in the
    // list.
    g_syncWatch.on = false;
    ASSERT_EQ(r, SUCCESS) << c.what;
    // Comparing whole lists checks order and number as well: the data is synced while the target
    // still reads OLD, and the folder comes after it. For a new file the list must be empty.
    EXPECT_EQ(g_syncWatch.synced, c.synced) << c.what;
    EXPECT_EQ(kt::ReadAll(target), saved) << c.what;
  }
  EXPECT_EQ(dir.count(), std::size(cases)) << "no temporary file is left";
}

// What the replaced file had carries over, never a setuid, setgid or sticky
// bit; an owner the saver cannot give the file keeps no write bits it
// granted, and a group that cannot be kept gets what others get.
TEST_F(HostSave, CarriesPermissionsAndOwnersOverButNoSetIdBits) {
  SetBitmap(2, 2, 8);
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  // In the fourth case the owner changes, so the write bits for group and others go and 0666
  // becomes 0644. In the last the group is lost, so its 7 drops to the 4 that others have and 0674
  // becomes 0644. The first two only lose the bits above 0777.
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool saveAsNobody;  // the save runs in a child that became nobody:nogroup
    mode_t expectedMode;
    uid_t expectedOwner;
    gid_t expectedGroup;
  } cases[] = {
      {"setuid program of its saver", 04755, 0, 0, false, 0755, 0, 0},
      {"setgid, sticky", 03775, 0, 0, false, 0775, 0, 0},
      {"another owner, kept by root", 06664, kNobody, kNogroup, false, 0664, kNobody, kNogroup},
      {"another owner, saver cannot keep it", 0666, 0, kNogroup, true, 0644, kNobody, kNogroup},
      {"group the saver is not in", 0674, kNobody, 0, true, 0644, kNobody, kNogroup},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  ASSERT_EQ(KvHostSave((dir / "warmup.eps").c_str(), &bmp, "eps"), SUCCESS);  // loads the filter before a fork
  // The child that became nobody must be able to create a temporary file here and rename it over
  // the target.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  for (const auto& c : cases) {
    const std::string target = dir / (std::string(c.what) + ".eps");
    kt::WriteAll(target, "OLD");
    // The owner is set before the mode because chown can clear the setuid and setgid bits that the
    // case needs.
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0) << c.what;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0) << c.what;
    KV_RESULT r = SUCCESS;
    if (!c.saveAsNobody) {
      r = KvHostSave(target.c_str(), &bmp, "eps");
    } else {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The order matters: groups and group id are dropped while the process is still root, and
        // the user id last, since after that it may no longer change the others.
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
                             ::setresuid(kNobody, kNobody, kNobody) == 0;
        ::_exit(dropped ? KvHostSave(target.c_str(), &bmp, "eps") + 100 : 99);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // The child adds 100 to its result so that 99 is free to mean that dropping the rights
      // failed; that comes back as -1 and fails the check.
      r = WEXITSTATUS(status) - 100;
    }
    ASSERT_EQ(r, SUCCESS) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, c.expectedMode) << c.what;
    EXPECT_EQ(st.st_uid, c.expectedOwner) << c.what;
    EXPECT_EQ(st.st_gid, c.expectedGroup) << c.what;
    EXPECT_NE(kt::ReadAll(target), "OLD") << c.what;
  }
  EXPECT_EQ(dir.count(), std::size(cases) + 1) << "no temporary file is left";
}

// Over a symbolic link the save writes through to the file the link names,
// and the link stays; a hard link keeps the old contents under its name.
TEST_F(HostSave, WritesThroughSymbolicLinksAndLeavesHardLinksTheOldFile) {
  SetBitmap(4, 3, 8);
  const std::string saved = "P5\n4 3\n255\n" + std::string(12, '\0');
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const std::string real = dir / "sub/real.eps";
  const struct {
    const char* what;
    // Each case has a link named a.eps, the name the save is given. Relative targets are resolved
    // from the folder of the link, so "sub/real.eps" works whatever the working directory is.
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    bool realExists;
  } cases[] = {
      {"relative link into another folder", {{"a.eps", "sub/real.eps"}}, true},
      {"absolute link", {{"a.eps", real}}, true},
      {"chain of two links", {{"a.eps", "b.eps"}, {"b.eps", "sub/real.eps"}}, true},
      {"link to a file not there yet", {{"a.eps", "sub/real.eps"}}, false},
  };
  for (const auto& c : cases) {
    ::unlink(real.c_str());
    if (c.realExists) kt::WriteAll(real, "OLD");
    for (const auto& [name, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), (dir / name).c_str()), 0) << c.what;
    ASSERT_EQ(KvHostSave((dir / "a.eps").c_str(), &bmp, "eps"), SUCCESS) << c.what;
    EXPECT_EQ(kt::ReadAll(real), saved) << c.what;
    for (const auto& [name, to] : c.links) {
      struct stat st;
      ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": " << name << " stays a link";
      ::unlink((dir / name).c_str());
    }
    EXPECT_EQ(dir.count(), 1u) << c.what << ": only the folder sub";
    // The one entry is real.eps itself. A leftover would have to be looked for here as well as in
    // the link's folder.
    EXPECT_EQ(kt::TempDir::Count(dir / "sub"), 1u) << c.what << ": no temporary beside the file";
  }

  // Two links that name each other lead to no file, so following them has to end in an error and
  // not go on for ever.
  ASSERT_EQ(::symlink("loop2.eps", (dir / "loop1.eps").c_str()), 0);
  ASSERT_EQ(::symlink("loop1.eps", (dir / "loop2.eps").c_str()), 0);
  EXPECT_EQ(KvHostSave((dir / "loop1.eps").c_str(), &bmp, "eps"), ERROR_FILE_CREATE);

  kt::WriteAll(dir / "one.eps", "OLD");
  // Both names share one file until the save renames a new one over the first; the second name
  // still refers to the old file.
  ASSERT_EQ(::link((dir / "one.eps").c_str(), (dir / "two.eps").c_str()), 0);
  ASSERT_EQ(KvHostSave((dir / "one.eps").c_str(), &bmp, "eps"), SUCCESS);
  EXPECT_EQ(kt::ReadAll(dir / "one.eps"), saved);
  EXPECT_EQ(kt::ReadAll(dir / "two.eps"), "OLD") << "the other name keeps the old file";
}

// A save runs as root or, in a child, as nobody:nogroup; answers its result.
KV_RESULT SaveAs(bool nobody, const std::string& target, KvBitmapDesc* bmp) {
  if (!nobody) return KvHostSave(target.c_str(), bmp, "eps");
  const pid_t child = ::fork();
  if (child < 0) return FAILURE;
  if (child == 0) {
    const bool dropped =
        ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(dropped ? KvHostSave(target.c_str(), bmp, "eps") + 100 : 99);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return FAILURE;
  return WEXITSTATUS(status) - 100;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// An access ACL as the system stores it: version 2, then (tag, perm, id)
// entries in tag order.
std::string Acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string bytes;
  auto put = [&bytes](uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}

// What a careful copy keeps of the replaced file carries over: its user.*
// attributes and its ACL (only where its owner and group are kept: the
// ACL's entries are that owner's grants), never a file capability.
TEST_F(HostSave, CarriesExtendedAttributesAndTheAcl) {
  SetBitmap(2, 2, 8);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for file capabilities and other owners";
  ASSERT_EQ(KvHostSave((dir / "warmup.eps").c_str(), &bmp, "eps"), SUCCESS);  // loads the filter before a fork
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // user::rw- user:4321:rw- group::r-- mask::rw- other::---
  const std::string acl = Acl({{0x01, 6, 0xFFFFFFFF}, {0x02, 6, 4321}, {0x04, 4, 0xFFFFFFFF},
                               {0x10, 6, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}});
  const std::string capability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  const struct {
    const char* what;
    const char* name;
    std::string value;
    uid_t owner;
    bool saveAsNobody;
    std::string expected;  // what the new file has under name
    mode_t expectedMode;
  } cases[] = {
      {"user attribute", "user.origin", "scanner 4", 0, false, "scanner 4", 0660},
      {"user attribute, saved by another", "user.origin", "scanner 4", 0, true, "scanner 4", 0640},
      {"ACL", "system.posix_acl_access", acl, 0, false, acl, 0660},
      {"ACL of the saver's own file", "system.posix_acl_access", acl, 65534, true, acl, 0660},
      {"ACL of an owner the saver cannot keep", "system.posix_acl_access", acl, 0, true, "(none)", 0640},
      {"file capability", "security.capability", capability, 0, false, "(none)", 0660},
  };
  for (const auto& c : cases) {
    const std::string target = dir / (std::string(c.what) + ".eps");
    kt::WriteAll(target, "OLD");
    ASSERT_EQ(::chown(target.c_str(), c.owner, 65534), 0) << c.what;
    ASSERT_EQ(::chmod(target.c_str(), 0660), 0) << c.what;
    ASSERT_EQ(::setxattr(target.c_str(), c.name, c.value.data(), c.value.size(), 0), 0)
        << c.what << ": " << std::strerror(errno);
    ASSERT_EQ(SaveAs(c.saveAsNobody, target, &bmp), SUCCESS) << c.what;
    EXPECT_NE(kt::ReadAll(target), "OLD") << c.what;
    EXPECT_EQ(Attribute(target, c.name), c.expected) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expectedMode) << c.what;
  }
  EXPECT_EQ(dir.count(), std::size(cases) + 1) << "no temporary file is left";
}

// A symbolic link in a sticky world-writable folder is followed only when
// the saver or the folder's owner made it, as the system's
// fs.protected_symlinks rule has it, whatever that setting is: another
// user's link there is how a victim's file is made the target.
TEST_F(HostSave, RefusesLinksPlantedInStickyFolders) {
  SetBitmap(2, 2, 8);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of other owners";
  ASSERT_EQ(KvHostSave((dir / "warmup.eps").c_str(), &bmp, "eps"), SUCCESS);  // loads the filter before a fork
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "victim").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "victim").c_str(), 0777), 0);
  const std::string victim = dir / "victim/file.eps";
  constexpr uid_t kNobody = 65534, kOther = 4321;
  const struct {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner, linkOwner;
    bool saveAsNobody;
    bool followed;
  } cases[] = {
      {"another user's link", 01777, 0, kOther, true, false},
      {"another user's link, saved by root", 01777, 0, kOther, false, false},
      {"the saver's own link", 01777, 0, kNobody, true, true},
      {"the folder owner's link", 01777, kOther, kOther, true, true},
      {"a folder that is not sticky", 0777, 0, kOther, true, true},
      {"a sticky folder others cannot write", 01755, 0, kOther, true, true},
  };
  for (const auto& c : cases) {
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    const std::string link = shared + "/picture.eps";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    kt::WriteAll(victim, "OLD");
    ASSERT_EQ(::chown(victim.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    EXPECT_EQ(SaveAs(c.saveAsNobody, link, &bmp), c.followed ? SUCCESS : ERROR_FILE_CREATE) << c.what;
    EXPECT_EQ(kt::ReadAll(victim) != "OLD", c.followed) << c.what;
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": the link stays";
    EXPECT_EQ(kt::TempDir::Count(shared), 1u) << c.what;
    EXPECT_EQ(kt::TempDir::Count(dir / "victim"), 1u) << c.what;
    ::unlink(link.c_str());
    ASSERT_EQ(::rmdir(shared.c_str()), 0);
  }
}

TEST_F(HostSave, RefusesWhatItCannotConvert) {
  const std::string out = dir / "x.eps";
  EXPECT_EQ(KvHostSave(nullptr, &bmp, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostSave(out.c_str(), nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // The record holds only its size here, so the depth is 0.
  EXPECT_EQ(KvHostSave(out.c_str(), &bmp, "eps"), ERROR_INVALID_BITS_PER_PIXEL);  // never set up
  SetBitmap(2, 2, 8);
  EXPECT_EQ(KvHostSave(out.c_str(), &bmp, "png"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostSave(dir.path().c_str(), &bmp, "eps"), ERROR_FILE_CREATE);  // a directory
  // The pixels allocated are still those of 2 rows, so reading 1000 would run far past them. The
  // fields are put back after each refusal so that the next check fails for its own reason.
  bmp.Height = 1000;                                                          // rows the pixels do not hold
  EXPECT_EQ(KvHostSave(out.c_str(), &bmp, "eps"), ERROR_INVALID_PARAMETER);
  bmp.Height = 2;
  bmp.BitsPerPixel = 16;
  EXPECT_EQ(KvHostSave(out.c_str(), &bmp, "eps"), ERROR_INVALID_BITS_PER_PIXEL);
  bmp.BitsPerPixel = 8;
  EXPECT_EQ(dir.count(), 0u);
}

// Into memory: the bytes the file would hold, nothing left in any folder,
// and a failure hands back no bytes at all.
TEST_F(HostSave, IntoMemoryTheFileItsBytesAndNoName) {
  SetBitmap(4, 3, 8);
  std::memset(bmp.Pixels, 7, static_cast<size_t>(bmp.PixelBytes));
  uint8_t* data = nullptr;
  int64_t length = -1;
  ASSERT_EQ(KvHostSaveMemory(&bmp, "eps", 0, &data, &length), SUCCESS);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)),
            "P5\n4 3\n255\n" + std::string(12, '\7'));
  KvHostFreeSaved(data);
  auto set = FakeEntry<void (*)(int, int)>("libKfEpsx.so", "FakeSetSave");
  ASSERT_NE(set, nullptr);
  const struct {
    const char* what;
    int mode, failRow;
    int64_t writeLimit;
    KV_RESULT expected;
  } failures[] = {
      {"setup", 1, -1, -1, ERROR_INVALID_BITS_PER_PIXEL},
      {"later row", 3, 2, -1, -100},
      {"lost write", 0, -1, 10, ERROR_FILE_WRITE},
  };
  for (const auto& c : failures) {
    set(c.mode, c.failRow);
    KernelDebugSetWriteLimit(c.writeLimit);
    data = reinterpret_cast<uint8_t*>(&length);
    EXPECT_EQ(KvHostSaveMemory(&bmp, "eps", 0, &data, &length), c.expected) << c.what;
    KernelDebugSetWriteLimit(-1);
    EXPECT_EQ(data, nullptr) << c.what;
    EXPECT_EQ(length, 0) << c.what;
  }
  set(0, -1);
  EXPECT_EQ(KvHostSaveMemory(nullptr, "eps", 0, &data, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostSaveMemory(&bmp, "png", 0, &data, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KvHostSaveMemory(&bmp, "eps", 0, nullptr, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(dir.count(), 0u);
}

}  // namespace

// Whole rows of the common layouts take shorter ways than the pixel rule
// (copies, and a table for 8-bit palettes into grey); rows wide enough to
// take them give what the rule gives.
TEST(HostRows, WideRowsOfTheCommonLayoutsFollowThePixelRule) {
  constexpr int32_t kWidth = 300, kHeight = 2;
  struct Case {
    const char* name;
    int32_t bits, channels, colors;
  } const cases[] = {
      {"8-bit grey", 8, KV_ROWS_GREY, 0},
      {"24-bit RGB", 24, KV_ROWS_RGB, 0},
      {"8-bit colour palette as grey", 8, KV_ROWS_GREY, 256},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * 3 * kHeight);
    // 7 is odd, so any 256 neighbours with the same i / 300 take every byte value once. The first
    // 300 bytes therefore reach every palette entry, and the second term shifts the pattern from
    // one stretch to the next.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 300);
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    bitmap.Width = kWidth;
    bitmap.Height = kHeight;
    bitmap.ViewPerspective = KV_VIEW_TOP_LEFT;
    bitmap.Order = KV_ORDER_RGB;
    bitmap.BitsPerPixel = c.bits;
    // Every case uses 900 bytes a line, the need of 24-bit rows. The 8-bit cases fill only the
    // first 300, so a copy that ignored the line length would go wrong in the second row.
    bitmap.BytesPerLine = kWidth * 3;
    bitmap.Pixels = pixels.data();
    bitmap.PixelBytes = pixels.size();
    bitmap.ColorCount = c.colors;
    for (int i = 0; i < 256 && c.colors > 0; ++i) {
      // Grey entries stay as they are, colour ones become their luma.
      bitmap.Palette[4 * i] = static_cast<uint8_t>(i);
      // Even entries are grey. Odd ones are coloured, since i and 255 - i cannot be equal: entry 1
      // is (1, 254, 3) and gives 150239 / 1000 = 150. The product 3 * i wraps at 256.
      bitmap.Palette[4 * i + 1] = static_cast<uint8_t>(i % 2 == 0 ? i : 255 - i);
      bitmap.Palette[4 * i + 2] = static_cast<uint8_t>(i % 2 == 0 ? i : 3 * i);
    }
    KvHostRows rows{};
    rows.StructSize = sizeof rows;
    ASSERT_EQ(KvHostRowsFromBitmap(&bitmap, c.channels, &rows), SUCCESS) << c.name;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const uint8_t* src = pixels.data() + static_cast<size_t>(y) * bitmap.BytesPerLine;
        // The result is walked by its own stride and channel count, which need not match the
        // layout of the source.
        const uint8_t* got = rows.Pixels + y * rows.Stride + x * rows.Channels;
        if (c.bits == 24) {
          ASSERT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(src + 3 * x, src + 3 * x + 3)) << x;
          continue;
        }
        unsigned want = src[x];
        if (c.colors > 0) {
          const uint8_t* e = bitmap.Palette + 4 * src[x];
          want = e[0] == e[1] && e[1] == e[2] ? e[0] : (299u * e[0] + 587u * e[1] + 114u * e[2] + 500) / 1000;
        }
        ASSERT_EQ(got[0], want) << c.name << " at " << x << "," << y;
      }
    }
    // Released within the pass, while the pixels and the bitmap the rows were made from still
    // exist.
    KvHostFreeRows(&rows);
  }
}
