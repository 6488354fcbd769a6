// K_DllLoader: toolkit libraries by (family, id, class name), searched in the
// directories of KV_LIBRARY_PATH, then in the kernel's module folder
// (KV_MODULE_DIR_NAME beside the kernel: <libdir>/kvkrnx-1 when installed).
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_internal.h"

namespace {

// One row of the lookup table: family and id must both match, while the name only counts when the
// row and the caller both give one.
struct LibraryEntry {
  KV_LIBID family;
  int id;
  const char16_t* className;  // null: any
  const char* file;
};

constexpr LibraryEntry kLibraries[] = {
    {KV_LIBID_FILTER, KV_FILTER_ID_EPS, nullptr, "libKfEpsx.so"},
    {KV_LIBID_FILTER, KV_FILTER_ID_PDF, nullptr, "libKvPdfx.so"},
    {KV_LIBID_FILTER, KV_FILTER_ID_TIFF, nullptr, "libKfTifx.so"},
    {KV_LIBID_FILTER, KV_FILTER_ID_WMF, nullptr, "libKfWmfx.so"},
    {KV_LIBID_CODEC, 0, u"Korvana.Codecs.Pdf.PdfCodec", "libKcPdfx.so"},
    {KV_LIBID_CODEC, 1, u"Korvana.Codecs.Pdf.VectorCodec", "libKcVecx.so"},
    {KV_LIBID_SVG, 53, u"Korvana.Codecs.Svg.SvgCodec", "libKcSvgx.so"},
};

// Stops at the first difference or at the end of a, so "ab" against "abc" compares 0 with 'c' and
// fails. Neither pointer may be null; LibraryFile checks both first.
bool SameWide(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An object of the kernel's own, not an exported function: a reference to an
// exported name may bind to another copy of the kernel loaded earlier.
const char g_kernelAnchor = 0;

// Cuts the path of the object holding the anchor at its last slash: "/opt/lib/k.so" gives
// "/opt/lib/" plus the module folder's name. An empty result means unknown, and OpenIn turns that
// down.
std::string ModuleDirectory() {
  Dl_info info;
  if (::dladdr(&g_kernelAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash) + "/" KV_MODULE_DIR_NAME;
}

void* OpenIn(const std::string& dir, const char* file) {
  // Only absolute directories: a relative or empty entry would make the
  // library that loads depend on the current directory.
  if (dir.empty() || dir[0] != '/') return nullptr;
  std::string path = dir + "/" + file;
  if (!IsFile(path)) return nullptr;
  // RTLD_NOW makes a library with unresolved functions fail here, where LoadLib can still try the
  // next directory, not at a later call.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

K_DllLoader::K_DllLoader() noexcept : library_(nullptr), count_(0), entries_{} {}

K_DllLoader::~K_DllLoader() {
  Unload();
}

int K_DllLoader::IsLoaded() const noexcept {
  return library_ != nullptr ? 1 : 0;
}

// The first matching row wins. Codec id 1 with the PdfCodec name finds nothing, since that name
// belongs to id 0; with a null name it gives libKcVecx.so.
const char* K_DllLoader::LibraryFile(KV_LIBID family, int id, const void* className) noexcept {
  const auto* name = static_cast<const char16_t*>(className);
  for (const auto& e : kLibraries) {
    if (e.family != family || e.id != id) continue;
    if (name != nullptr && e.className != nullptr && !SameWide(name, e.className)) continue;
    return e.file;
  }
  return nullptr;
}

// Drops the previous library and its function list even when the new load fails, so AddFunction
// calls belong after this one.
int K_DllLoader::LoadLib(KV_LIBID family, int id, const void* className) noexcept {
  Unload();
  const char* file = LibraryFile(family, id, className);
  if (file == nullptr) return 0;
  try {
    void* lib = nullptr;
    if (const char* paths = std::getenv("KV_LIBRARY_PATH")) {
      std::string all = paths;
      size_t start = 0;
      // For "/a:/b" (size 5) start runs 0, 3, 6 and the loop ends. An empty entry, as after a
      // trailing colon, reaches OpenIn and is skipped.
      while (lib == nullptr && start <= all.size()) {
        size_t colon = all.find(':', start);
        if (colon == std::string::npos) colon = all.size();
        lib = OpenIn(all.substr(start, colon - start), file);
        start = colon + 1;
      }
    }
    if (lib == nullptr) lib = OpenIn(ModuleDirectory(), file);
    library_ = lib;
  } catch (...) {
    library_ = nullptr;
  }
  return library_ != nullptr ? 1 : 0;
}

// A result of 1 means the name is listed, not that the library has it: a missing symbol is kept
// with a null address, which IsFunctionOk reports as 0.
int K_DllLoader::AddFunction(const char* name) noexcept {
  if (name == nullptr || name[0] == 0 || std::strlen(name) >= sizeof(entries_[0].name)) return 0;
  for (int i = 0; i < count_; ++i) {
    // A repeated name takes no second slot and is not looked up again.
    if (std::strcmp(entries_[i].name, name) == 0) return 1;
  }
  if (count_ >= kMaxFunctions) return 0;
  Entry& e = entries_[count_++];
  std::strcpy(e.name, name);
  e.address = library_ != nullptr ? ::dlsym(library_, name) : nullptr;
  return 1;
}

int K_DllLoader::IsFunctionOk(const char* name) const noexcept {
  return GetFunction(name) != nullptr ? 1 : 0;
}

// Finds only names given to AddFunction since the last load. The address is good until Unload,
// which the destructor also calls.
void* K_DllLoader::GetFunction(const char* name) const noexcept {
  if (name == nullptr || library_ == nullptr) return nullptr;
  for (int i = 0; i < count_; ++i) {
    if (std::strcmp(entries_[i].name, name) == 0) return entries_[i].address;
  }
  return nullptr;
}

void K_DllLoader::Unload() noexcept {
  if (library_ != nullptr) ::dlclose(library_);
  library_ = nullptr;
  count_ = 0;
  // The addresses pointed into the library just closed, so they go with it.
  std::memset(entries_, 0, sizeof(entries_));
}

namespace {
thread_local void* t_lastModuleAddress = nullptr;
}  // namespace

extern "C" void* KernelDebugLastModuleAddress(void) noexcept { return t_lastModuleAddress; }

extern "C" KV_RESULT KernelModuleLoad(void* moduleAddress, uint32_t, void*) noexcept {
  // Stored before the checks, so a rejected or null address is also what this thread reads back.
  t_lastModuleAddress = moduleAddress;
  if (moduleAddress == nullptr) return ERROR_INVALID_PARAMETER;
  Dl_info info;
  if (::dladdr(moduleAddress, &info) == 0 || info.dli_fbase == nullptr) return ERROR_INVALID_PARAMETER;
  return SUCCESS;
}
