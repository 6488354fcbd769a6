/* KvKrnx host side: load a file through the filters into a kernel bitmap,
 * describe it, and save a bitmap through a filter's fltSave. */
#ifndef KVHOST_H
#define KVHOST_H

#include "kvrecords.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvHostOptions {
  uint32_t StructSize;
  const char* FilterName;   /* "eps", "pdf", "tiff", "wmf"; null: the kernel's choice */
  int32_t LoadMode;         /* LoadRequest.LoadMode: 0, 2 or 3 */
  uint32_t LoadOptionFlags; /* LoadOptions.Flags, e.g. LOAD_FLAG_SKIP_POSTSCRIPT */
  int32_t ReadBufferSize;   /* LoadRequest.ReadBufferSize; 0: 65536 */
  uint8_t LoadFlags;        /* LoadRequest.LoadFlags */
  int32_t Resolution;       /* dpi for rendered PostScript and PDF; 0: 72 */
  int32_t TimeLimitSeconds; /* external renderer limit; 0: 30 */
  int32_t WantGrey;         /* renderers deliver 8-bit grey */
} KvHostOptions;

/* Fills *options with the defaults. */
KV_EXPORT void KvHostDefaultOptions(KvHostOptions* options) KV_NOEXCEPT;

/* Opens path and asks the filters' fltInfo in the kernel's order (or only the
 * named filter). filterName receives the name of the filter that answered.
 * When no filter answers SUCCESS: the first error (negative answer) a filter
 * gave, in the kernel's order; ERROR_NO_FILTER when every filter answered
 * FAILURE or none is installed; an unknown FilterName is ERROR_INVALID_PARAMETER.
 * A filter answering ERROR_NO_MEMORY ends the search with that answer. */
KV_EXPORT KV_RESULT KvHostInfo(const char* path, const KvHostOptions* options, KvFileInfo* info,
                               char* filterName, int32_t filterNameSize) KV_NOEXCEPT;

/* Recognises path as KvHostInfo does, then loads it into bitmap (which must be
 * zeroed or freed; release it with KernelFreeBitmap). */
KV_EXPORT KV_RESULT KvHostLoad(const char* path, const KvHostOptions* options, KvBitmapDesc* bitmap,
                               KvFileInfo* info, char* filterName, int32_t filterNameSize) KV_NOEXCEPT;

/* Loads the bytes of a buffer, served to the filters as a memory stream. */
KV_EXPORT KV_RESULT KvHostLoadMemory(const void* data, int64_t length, const KvHostOptions* options,
                                     KvBitmapDesc* bitmap, KvFileInfo* info, char* filterName,
                                     int32_t filterNameSize) KV_NOEXCEPT;

/* Saves an 8-bit grey or 24-bit RGB bitmap (palettes are expanded) as 8-bit
 * grey through the named filter's fltSave ("eps" when null). */
KV_EXPORT KV_RESULT KvHostSave(const char* path, KvBitmapDesc* bitmap, const char* filterName) KV_NOEXCEPT;

/* The kernel's LoadFunction: LoadMode 2 loads the named file into the
 * KvBitmapDesc* given as target; with a KvSvgTarget* as target (its StructSize
 * 20) it turns the named PDF into an SVG document stored in the record. */
KV_EXPORT KV_RESULT KvHostLoadFunction(const KV_WCHAR* fileName, uint64_t target, KvLoadOptions* loadOptions,
                                       KvFileInfo* fileInfo) KV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
