// State and helpers shared by the kernel's subsystems. Nothing here is
// exported: the public surface is include/kvkrnx.h and kvhost.h (and, in
// the test kernel only, test_hooks/kvdebug.h).
#ifndef KV_KERNEL_INTERNAL_H
#define KV_KERNEL_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kvdebug.h"
#include "kvhost.h"
#include "kvkrnx.h"

namespace kvk {

// --- Native file operations (files.cpp). They act on a handle directly and
// never go through a redirection; the kind-3 record is made of them.
KV_HANDLE NativeOpen(const KV_WCHAR* name, int32_t access, int32_t mode, void* data) noexcept;
int64_t NativeRead(KV_HANDLE handle, void* buffer, int64_t count, void* data) noexcept;
int64_t NativeSeek(KV_HANDLE handle, int64_t offset, int32_t origin, void* data) noexcept;
int64_t NativeWrite(KV_HANDLE handle, const void* buffer, int64_t count, void* data) noexcept;
int32_t NativeClose(KV_HANDLE handle, void* data) noexcept;

// Opens a file by its UTF-8 path with the kernel's access/mode values.
KV_HANDLE OpenPath(const char* path, int32_t access, int32_t mode) noexcept;

// A read-only handle over a memory stream's bytes (memory_streams.cpp keeps
// the streams, files.cpp the handles).
struct StreamView {
  const uint8_t* data = nullptr;
  int64_t length = 0;
  std::atomic<bool> closed{false};  // a handle over a closed stream reads nothing
};
KV_HANDLE OpenStreamHandle(const std::shared_ptr<StreamView>& view) noexcept;

// True while handle names an open handle.
bool HandleExists(KV_HANDLE handle) noexcept;

// Per-thread count of writes the kernel could not complete (failed flushes,
// failed closes of written files). The host's save compares it around a
// filter call, since a filter may not look at KernelClose's answer.
uint64_t LostWritesOnThread() noexcept;
void NoteLostWrite() noexcept;

// Charges n bytes against the calling thread's write limit and answers how
// many of them may really be written (write limit fault injection).
int64_t ChargeWriteLimit(int64_t n) noexcept;

// --- Redirection (redirect.cpp) decides which of these a KernelRead or a
// KernelSeek reaches, and uses nothing else of files.cpp.

// --- Memory streams (memory_streams.cpp)
// The newest stream opened on the calling thread, or null.
std::shared_ptr<StreamView> NewestStreamOnThread() noexcept;

// --- Text (text.cpp)
// Wide name to UTF-8; false when it is null, empty or not valid UTF-16.
bool WideToUtf8(const KV_WCHAR* text, std::string* out) noexcept;
bool IsSrcMemoryName(const KV_WCHAR* name) noexcept;

// --- Temporary files (temp_files.cpp)
// Creates a new file exclusively in dir, named prefix + random + suffix, with
// the given permissions; fills path. False when no name could be made.
bool CreateUniqueFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                      unsigned permissions, std::string* path) noexcept;

// --- Filters (host_load.cpp)
struct FilterEntry {
  const char* name;  // "eps", "pdf", "tiff", "wmf"
  KV_LIBID family;
  int id;
};
// The loaded filter library for a name, loaded once per process; null when
// the name is unknown or the library is missing.
K_DllLoader* FilterLoader(const char* name) noexcept;
bool KnownFilterName(const char* name) noexcept;

// The one conversion of a host's options into a load's options record:
// every load option a host sets reaches the filters through it.
void LoadOptionsFromHost(const KvHostOptions& host, KvLoadOptions* load) noexcept;

// What of a load is the host's to choose, beside the load options: the
// filter (null: the kernel's order), the LoadMode, the read buffer, the
// request's LoadFlags.
struct HostRoute {
  const char* filterName = nullptr;
  int32_t loadMode = 0;
  int32_t readBufferSize = 0;
  uint8_t loadFlags = 0;
  uint64_t loadTarget = 0;  // the request's LoadTarget (LoadMode 4: a KvDrawnBoxes*); 0: the bitmap
};

// Loads the wide-named file through the filters (one, when filterName is not
// null) into bitmap, or only recognises it when bitmap is null. The body of
// KvHostInfo, KvHostLoad and KvHostLoadMemory: a host's options read by
// their size and converted once.
KV_RESULT HostLoadWide(const KV_WCHAR* name, const KvHostOptions* options, const char* filterName,
                       KvBitmapDesc* bitmap, KvFileInfo* info, char* filterNameOut,
                       int32_t filterNameSize) noexcept;
// The same with a load's options record as it is, handed to every filter
// unchanged: the kernel's LoadFunction passes on its caller's record.
KV_RESULT HostLoadWithOptions(const KV_WCHAR* name, const HostRoute& route, KvLoadOptions* loadOptions,
                              KvBitmapDesc* bitmap, KvFileInfo* info, char* filterNameOut,
                              int32_t filterNameSize) noexcept;

// --- Pixels (host_rows.cpp)
// ITU-R BT.601 luma, rounded to the nearest level.
uint8_t Luma(unsigned r, unsigned g, unsigned b) noexcept;
// SUCCESS when bitmap is set up and its rows lie inside its pixels.
KV_RESULT CheckBitmapLayout(const KvBitmapDesc* bitmap) noexcept;
// Whether every pixel of bitmap is a grey level by its layout alone.
bool BitmapIsGrey(const KvBitmapDesc* bitmap) noexcept;
// One stored row of a checked bitmap as Width pixels of channels (1, 3 or
// 4) 8-bit samples.
void ExpandRow(const KvBitmapDesc* bitmap, const uint8_t* src, int32_t channels, uint8_t* out) noexcept;

// --- Saving (host_save.cpp)
// Runs fltSave on bitmap's 8-bit grey rows into the file of that name.
// The named filter's fltSave, for a bitmap whose layout a save takes
// (filterName null: "eps").
KV_RESULT SaveEntryFor(const char* filterName, KvBitmapDesc* bitmap, KvFltSave* fltSave);
KV_RESULT SaveThroughFilter(KvFltSave fltSave, const std::string& name, KvBitmapDesc* bitmap, uint32_t saveFlags);

}  // namespace kvk

#endif
