// K_DllLoader over a fake codec library of the tests' own.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kernel_test_util.h"

namespace {

// Checks how a codec or filter is named, found and called: a family, id and class name map to a
// library file, that file is looked up in the library path or in the kernel's module folder, and
// entries are then registered and fetched by name. The first test covers the mapping alone; the
// second walks one loader from empty through loaded to unloaded; the third goes through a separate
// kernel copy, whose own location decides where it looks.
const char16_t* kPdfCodec = u"Korvana.Codecs.Pdf.PdfCodec";

TEST(DllLoader, MapsFamilyIdAndClassNameToLibraryFiles) {
  // Filters are picked here by id with no class, the PDF codec by class with id 0. A null file
  // marks a combination that must map to nothing: "Pdf.Other" shows that sharing the namespace is
  // not enough.
  struct {
    KV_LIBID family;
    int id;
    const char16_t* cls;
    const char* file;
  } cases[] = {
      {KV_LIBID_FILTER, 16, nullptr, "libKfEpsx.so"},
      {KV_LIBID_FILTER, 50, nullptr, "libKvPdfx.so"},
      {KV_LIBID_FILTER, 2, nullptr, "libKfTifx.so"},
      {KV_LIBID_FILTER, 9, nullptr, "libKfWmfx.so"},
      {KV_LIBID_CODEC, 0, kPdfCodec, "libKcPdfx.so"},
      {KV_LIBID_SVG, 53, u"Korvana.Codecs.Svg.SvgCodec", "libKcSvgx.so"},
      {KV_LIBID_FILTER, 17, nullptr, nullptr},
      {KV_LIBID_CODEC, 0, u"Korvana.Codecs.Pdf.Other", nullptr},
      {KV_LIBID_SVG, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = K_DllLoader::LibraryFile(c.family, c.id, c.cls);
    if (c.file == nullptr) {
      EXPECT_EQ(got, nullptr) << c.family << "/" << c.id;
    } else {
      EXPECT_STREQ(got, c.file) << c.family << "/" << c.id;
    }
  }
}

TEST(DllLoader, SearchesTheLibraryPathAndHandsOutEntries) {
  // Relative and missing directories are passed over.
  std::string path = std::string("relative/dir::/nonexistent-dir:") + KV_HOST_FAKES_DIR;
  ::setenv("KV_LIBRARY_PATH", path.c_str(), 1);
  K_DllLoader loader;
  EXPECT_EQ(loader.IsLoaded(), 0);
  EXPECT_EQ(loader.GetFunction("FakeCodecMarker"), nullptr);
  ASSERT_NE(loader.LoadLib(KV_LIBID_CODEC, 0, kPdfCodec), 0);
  EXPECT_NE(loader.IsLoaded(), 0);
  EXPECT_NE(loader.AddFunction("FakeCodecMarker"), 0);
  // Adding only records the name, so a missing export still succeeds here and takes a slot;
  // IsFunctionOk tells the two apart.
  EXPECT_NE(loader.AddFunction("NotExported"), 0);
  EXPECT_NE(loader.IsFunctionOk("FakeCodecMarker"), 0);
  EXPECT_EQ(loader.IsFunctionOk("NotExported"), 0);
  EXPECT_EQ(loader.IsFunctionOk("K_PdfToSvgDocument"), 0) << "exported but never added";
  // A name of 48 characters is refused, as is null, and neither uses up a slot.
  EXPECT_EQ(loader.AddFunction(std::string(48, 'n').c_str()), 0);
  EXPECT_EQ(loader.AddFunction(nullptr), 0);
  auto marker = reinterpret_cast<int (*)()>(loader.GetFunction("FakeCodecMarker"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 7);
  // Proves the library came from the last path entry, not from another copy elsewhere.
  Dl_info info;
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(marker), &info), 0);
  EXPECT_EQ(std::filesystem::path(info.dli_fname).parent_path(), std::filesystem::path(KV_HOST_FAKES_DIR));

  // A module address inside a loaded library is known; one on the stack is not.
  EXPECT_EQ(KernelModuleLoad(reinterpret_cast<void*>(marker), 1, nullptr), SUCCESS);
  int local = 0;
  EXPECT_EQ(KernelModuleLoad(&local, 1, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelModuleLoad(nullptr, 1, nullptr), ERROR_INVALID_PARAMETER);

  // Two names are already held, FakeCodecMarker and NotExported, so f0 to f13 bring the total to
  // 16.
  for (int i = 0; i < 14; ++i) EXPECT_NE(loader.AddFunction(("f" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(loader.AddFunction("one-too-many"), 0);  // sixteen names at most

  // From here marker may point into unmapped code and must not be called.
  loader.Unload();
  EXPECT_EQ(loader.IsLoaded(), 0);
  EXPECT_EQ(loader.GetFunction("FakeCodecMarker"), nullptr);
  EXPECT_EQ(loader.LoadLib(KV_LIBID_FILTER, 17, nullptr), 0);
  ::unsetenv("KV_LIBRARY_PATH");
}

// A copy of the kernel in a directory of its own, with a codec in its module
// folder beside it and no library path: the copy finds the codec there.
TEST(DllLoader, FallsBackToTheKernelsModuleFolder) {
  kt::TempDir dir;
  Dl_info self;
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&KernelOpen), &self), 0);
  namespace fs = std::filesystem;
  fs::copy_file(self.dli_fname, dir / "libKvKrnx.so");
  fs::create_directory(dir / KV_MODULE_DIR_NAME);
  fs::copy_file(std::string(KV_HOST_FAKES_DIR) + "/libKcPdfx.so", (dir / KV_MODULE_DIR_NAME) + "/libKcPdfx.so");
  ::unsetenv("KV_LIBRARY_PATH");
  // The copy is a different file, so the dynamic linker maps it as a second kernel with its own
  // globals, apart from the one the test links to.
  void* kernel = ::dlopen((dir / "libKvKrnx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(kernel, nullptr) << ::dlerror();
  auto load = reinterpret_cast<KvLoadFunction>(::dlsym(kernel, "KvHostLoadFunction"));
  ASSERT_NE(load, nullptr);
  KvSvgTarget target{};
  target.StructSize = sizeof(target);
  EXPECT_EQ(load(u"doc.pdf", reinterpret_cast<uint64_t>(&target), nullptr, nullptr), SUCCESS);
  auto* doc = reinterpret_cast<KvSvgDocument*>(target.Document);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->WidthPoints, 7.0);
  // The codec's block comes from whichever kernel its symbols bound to.
  using Free = void (*)(void*, int32_t, const char*);
  using Count = uint64_t (*)();
  // Read while doc is still allocated: a count above zero means the copy's heap holds it, and
  // freeing it through the other kernel would upset both counts.
  const uint64_t copyBlocks = reinterpret_cast<Count>(::dlsym(kernel, "KernelDebugLiveBlocks"))();
  Free release = copyBlocks > 0 ? reinterpret_cast<Free>(::dlsym(kernel, "KernelFree")) : &KernelFree;
  release(doc, __LINE__, __FILE__);
}

}  // namespace
