// epsx's side of libEpsxCodecs.so (formats/codec_module.h): the encoders and
// readers of the table of output formats that need libpng, libtiff, libjpeg
// or libwebp, each opening the library on its first call. The library is
// looked for in the kernel's module folder only, beside the filters.
#include <dlfcn.h>

#include <new>
#include <stdexcept>

#include "formats/codec_module.h"
#include "kvkrnx.h"

namespace epsx {
namespace {

// Outcome of the one attempt to load the codec library. Library() fills it, the wrappers below
// test entries before each call into the library, and Missing() turns why into the failure's text.
struct Opened {
  const CodecEntries* entries = nullptr;
  std::string why;  // when entries is null
};

// Asks the dynamic linker which loaded object holds KernelGetPixelLimit and swaps that object's
// file name for the module folder: /opt/a/k.so gives /opt/a/ plus KV_MODULE_DIR_NAME. A path
// without a slash gives an empty string, which Library() treats as unknown.
std::string ModuleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KernelGetPixelLimit), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string kernel = info.dli_fname;
  const size_t slash = kernel.rfind('/');
  return slash == std::string::npos ? std::string() : kernel.substr(0, slash) + "/" KV_MODULE_DIR_NAME;
}

// The process keeps the library once opened (as it keeps the filters).
const Opened& Library() {
  // The static is initialised once, even with several threads calling. A failed load is kept too,
  // so later calls get the same reason and never try again.
  static const Opened opened = [] {
    Opened o;
    const std::string folder = ModuleFolder();
    // An empty folder has to stop here, or the path below would start at the file system's root.
    if (folder.empty()) {
      o.why = "the kernel's module folder is not known";
      return o;
    }
    const std::string path = folder + "/" + kCodecLibrary;
    // RTLD_NOW makes unresolved functions fail here, where the reason can be reported, not in the
    // middle of an encode.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* error = dlerror();
      o.why = error != nullptr ? error : path + " could not be opened";
      return o;
    }
    auto entry = reinterpret_cast<CodecEntriesFunction>(dlsym(library, kCodecEntryName));
    const CodecEntries* entries = entry != nullptr ? entry() : nullptr;
    // The version is compared before entries is published, so no function pointer is called from a
    // table with another layout.
    if (entries == nullptr || entries->Version != kCodecEntriesVersion) {
      o.why = path + " is not the one this epsx was built with";
      return o;
    }
    o.entries = entries;
    return o;
  }();
  return opened;
}

// Call this only when entries is null; after a successful load, why is empty.
Failure Missing(const char* what) {
  return Failure{ERROR_NOT_SUPPORTED, std::string(what) + ": " + kCodecLibrary + " could not be loaded (" +
                                          Library().why + ")"};
}

// An exception inside the library, raised again on this side of it.
Failure Result(CodecOutcome& outcome) {
  // The exception is checked before failure is looked at, and lack of memory keeps its own type
  // for callers that catch it separately.
  if (outcome.thrown == Thrown::NoMemory) throw std::bad_alloc();
  if (outcome.thrown == Thrown::Other) throw std::runtime_error(outcome.what.empty() ? "codec failed" : outcome.what);
  return std::move(outcome.failure);
}

// Entry picks the table's member at compile time, so one body serves every writer with the
// CodecWrite signature.
template <CodecWrite CodecEntries::*Entry>
Failure Write(const char* what, std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  const CodecEntries* entries = Library().entries;
  if (entries == nullptr) return Missing(what);
  CodecOutcome outcome;
  (entries->*Entry)(&outcome, file, &rows, &settings);
  return Result(outcome);
}

template <CodecRead CodecEntries::*Entry>
Failure Read(const char* what, const std::vector<uint8_t>& bytes, Picture* picture) {
  const CodecEntries* entries = Library().entries;
  if (entries == nullptr) return Missing(what);
  CodecOutcome outcome;
  (entries->*Entry)(&outcome, &bytes, picture);
  return Result(outcome);
}

}  // namespace

Failure WritePng(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  return Write<&CodecEntries::WritePng>("PNG", file, rows, settings);
}
Failure ReadPng(const std::vector<uint8_t>& bytes, Picture* picture) {
  return Read<&CodecEntries::ReadPng>("PNG", bytes, picture);
}
Failure WriteTiff(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  return Write<&CodecEntries::WriteTiff>("TIFF", file, rows, settings);
}
Failure ReadTiff(const std::vector<uint8_t>& bytes, Picture* picture) {
  return Read<&CodecEntries::ReadTiff>("TIFF", bytes, picture);
}
Failure WriteJpeg(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  return Write<&CodecEntries::WriteJpeg>("JPEG", file, rows, settings);
}
Failure ReadJpeg(const std::vector<uint8_t>& bytes, Picture* picture) {
  return Read<&CodecEntries::ReadJpeg>("JPEG", bytes, picture);
}
Failure WriteWebP(std::FILE* file, ShapedRows& rows, const OutputSettings& settings) {
  return Write<&CodecEntries::WriteWebP>("WebP", file, rows, settings);
}
// Repeats the steps of Write() because its arguments differ: a channel count instead of settings,
// and a string instead of a FILE.
Failure EncodeTiffPreview(const PictureRows& rows, int32_t channels, std::string* out) {
  const CodecEntries* entries = Library().entries;
  if (entries == nullptr) return Missing("TIFF preview");
  CodecOutcome outcome;
  entries->EncodeTiffPreview(&outcome, &rows, channels, out);
  return Result(outcome);
}

}  // namespace epsx
