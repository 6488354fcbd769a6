/* KvKrnx: the kernel operations that filters, companions and codecs call.
 *
 * Contracts worth knowing:
 * - Handles are per process; reads and writes are buffered inside the kernel,
 *   so a one-byte KernelRead costs no system call.
 * - A buffered write never hides a failure: once a flush fails, every later
 *   KernelWrite on that handle comes back short, and KernelClose answers
 *   ERROR_FILE_WRITE when data could not be written at the end.
 * - The current redirection (KernelGetRedirect kind 0, KernelSwapRedirect) is
 *   per thread. A handle's own redirection (KernelSwapHandleRedirect) wins over
 *   the thread's; an all-zero handle record means "follow the thread's". It is
 *   per thread as well: it bends the swapping thread's operations on that
 *   handle only, another thread sharing the handle goes on as before. Both end
 *   with their thread.
 * - Memory streams are per thread too: while one is open on a thread, opening
 *   the name "srcMemory" on that thread reads its buffer (the newest stream).
 * - KernelReopenHandle gives back the same handle when it is valid: the file is
 *   shared, closing it stays the business of whoever opened it.
 * - A companion that needs a file's size asks KernelSeek(h, 0, KV_SEEK_END), so
 *   that a window installed on the handle is respected.
 * - Refusals: KernelRead and KernelWrite answer -1 for an unknown handle, one
 *   not open for that, or an error before any byte moved; KernelOpen answers -1
 *   for a directory, an invalid (UTF-16) name, and "srcMemory" when no stream
 *   is open on the thread (that name never reaches the file system; neither
 *   does KernelDeleteFile of it). KernelDeleteFile answers SUCCESS, or FAILURE
 *   when nothing was removed. KernelSetPixelLimit(0) brings the default back. */
#ifndef KVKRNX_H
#define KVKRNX_H

#include "kvrecords.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvMemoryStream KvMemoryStream;

/* Files */
KV_EXPORT KV_HANDLE KernelOpen(const KV_WCHAR* name, int32_t access, int32_t mode) KV_NOEXCEPT;
KV_EXPORT int64_t KernelRead(KV_HANDLE handle, void* buffer, int64_t count) KV_NOEXCEPT;
KV_EXPORT int64_t KernelWrite(KV_HANDLE handle, const void* buffer, int64_t count) KV_NOEXCEPT;
KV_EXPORT int64_t KernelSeek(KV_HANDLE handle, int64_t offset, int32_t origin) KV_NOEXCEPT; /* new position or -1 */
KV_EXPORT int32_t KernelClose(KV_HANDLE handle) KV_NOEXCEPT; /* SUCCESS, or ERROR_FILE_WRITE when buffered data was lost */
KV_EXPORT KV_HANDLE KernelReopenHandle(KV_HANDLE handle, int32_t access, int32_t mode, void* userData) KV_NOEXCEPT;

/* Memory */
KV_EXPORT void* KernelAlloc(uint64_t count, uint64_t elementSize, int32_t line, const char* file) KV_NOEXCEPT;
KV_EXPORT void KernelFree(void* block, int32_t line, const char* file) KV_NOEXCEPT;

/* Bitmaps */
KV_EXPORT KV_RESULT KernelInitBitmap(KvBitmapDesc* bitmap, uint32_t structSize, int32_t width, int32_t height,
                                     int32_t bitsPerPixel) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelSetPalette(KvBitmapDesc* bitmap, const uint8_t* entries, int32_t count) KV_NOEXCEPT;
KV_EXPORT void KernelFreeBitmap(KvBitmapDesc* bitmap) KV_NOEXCEPT;
/* SUCCESS when KernelInitBitmap would take the size: at most the pixel limit's
 * pixels, and rows (padded to 4 bytes) of no more bytes than those pixels take
 * at this depth. ERROR_IMAGE_TOO_LARGE past it; nothing is allocated. */
KV_EXPORT KV_RESULT KernelCheckBitmapSize(int32_t width, int32_t height, int32_t bitsPerPixel) KV_NOEXCEPT;
KV_EXPORT void KernelSetPixelLimit(uint64_t pixels) KV_NOEXCEPT; /* default 2^28 */
KV_EXPORT uint64_t KernelGetPixelLimit(void) KV_NOEXCEPT;

/* Redirection */
KV_EXPORT KV_RESULT KernelGetRedirect(RedirectRecord* record, uint32_t size, int32_t kind, int32_t reserved) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelSwapRedirect(RedirectRecord* record, int32_t reserved1, int32_t reserved2) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelSwapHandleRedirect(KV_HANDLE handle, RedirectRecord* record) KV_NOEXCEPT;

/* Memory streams, served under the name "srcMemory" to the thread that opened
 * them. The buffer is not copied: it must outlive the stream. A stream still
 * open when its thread ends is closed and freed with it. */
KV_EXPORT KV_RESULT KernelOpenMemoryStream(KvMemoryStream** stream, int32_t reserved, int32_t kind,
                                           const void* buffer, int64_t length) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelCloseMemoryStream(KvMemoryStream* stream, int32_t reserved1, int32_t reserved2) KV_NOEXCEPT;
KV_EXPORT int32_t KernelIsMemoryStream(const KV_WCHAR* name, int32_t reserved) KV_NOEXCEPT;

/* Temporary files: each name is created on the spot, exclusively, with
 * permissions for the owner only, in the temporary directory ($TMPDIR or /tmp).
 * The caller deletes it with KernelDeleteFile. */
KV_EXPORT KV_RESULT KernelMakeTempName(KV_WCHAR* buffer, int32_t capacity, const char* prefix,
                                       const char* extension) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelMakePdfName(KV_WCHAR* buffer /* KV_MAX_PATH */, const char* prefix) KV_NOEXCEPT;
KV_EXPORT int32_t KernelCopyFile(const KV_WCHAR* source, const KV_WCHAR* target, int32_t reserved) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelDeleteFile(const KV_WCHAR* name) KV_NOEXCEPT;

/* Errors and modules */
KV_EXPORT KV_RESULT KernelReportError(KV_RESULT code) KV_NOEXCEPT;
KV_EXPORT KV_RESULT KernelModuleLoad(void* moduleAddress, uint32_t reason, void* reserved) KV_NOEXCEPT;

/* Names and texts of result codes, for messages ("SUCCESS", "Done."). */
KV_EXPORT const char* KernelResultName(KV_RESULT code) KV_NOEXCEPT;
KV_EXPORT const char* KernelResultText(KV_RESULT code) KV_NOEXCEPT;

/* Wide text helpers: UTF-8 <-> UTF-16. Return the length written without the
 * terminator, or -1 when the text does not fit or is not valid. */
KV_EXPORT int32_t KernelUtf8ToWide(const char* text, KV_WCHAR* out, int32_t capacity) KV_NOEXCEPT;
KV_EXPORT int32_t KernelWideToUtf8(const KV_WCHAR* text, char* out, int32_t capacity) KV_NOEXCEPT;

#ifdef __cplusplus
}

/* Loads a toolkit library by (family, id, class name) and hands out its entry
 * points. Libraries are searched in the directories of KV_LIBRARY_PATH (colon
 * separated), then in the kernel's module folder: kvkrnx-1 beside the kernel
 * (<libdir>/kvkrnx-1 when installed). A loaded library stays loaded
 * until the object is destroyed. Not thread-safe: callers guard a shared one. */
class KV_EXPORT K_DllLoader {
 public:
  K_DllLoader() noexcept;
  ~K_DllLoader();
  K_DllLoader(const K_DllLoader&) = delete;
  K_DllLoader& operator=(const K_DllLoader&) = delete;

  int IsLoaded() const noexcept;
  /* className: wide (UTF-16) class name, or null. Nonzero on success. */
  int LoadLib(KV_LIBID family, int id, const void* className) noexcept;
  int AddFunction(const char* name) noexcept;
  int IsFunctionOk(const char* name) const noexcept;
  void* GetFunction(const char* name) const noexcept;
  void Unload() noexcept;

  /* The library file that (family, id, className) stands for, or null. */
  static const char* LibraryFile(KV_LIBID family, int id, const void* className) noexcept;

 private:
  static constexpr int kMaxFunctions = 16;
  struct Entry {
    char name[48];
    void* address;
  };
  void* library_;
  int count_;
  Entry entries_[kMaxFunctions];
};
#endif

#endif
