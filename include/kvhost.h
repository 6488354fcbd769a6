/* KvKrnx host side: load a file through the filters into a kernel bitmap,
 * describe it, and save a bitmap through a filter's fltSave. The defaults
 * named kDefault... are stated in internal/kvlimits_.h. */
#ifndef KVHOST_H
#define KVHOST_H

#include "kvrecords.h"

/* Threads: KvHostInfo, KvHostLoad, KvHostLoadMemory, KvHostLoadRows,
 * KvHostRowsFromBitmap and KvHostSave may run on several threads at once,
 * each call with records, bitmaps and rows of its own and, for KvHostSave,
 * an output path of its own; threads may read the same file.
 * KvHostDefaultOptions and KvHostFreeRows touch only the record given. The
 * pixel limit (KernelSetPixelLimit) is one for the whole process. Tested
 * (tests/integration/threads_test.cpp, also under ThreadSanitizer): 8
 * threads at once, each making 4 rounds of all six calls on a raster EPS
 * file, TIFF and WMF previews and a rendered PostScript file (192 calls),
 * and 8 threads making 3 rounds of KvHostLoad through every route, LoadMode
 * 2 and 3 among them (24 loads); each answer equals the same call made
 * alone. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvHostOptions {
  uint32_t StructSize;       /* sizeof the record as the caller was built; fields past it take their defaults */
  const char* FilterName;   /* a name KvHostFilterName gives; null: the kernel's choice */
  int32_t LoadMode;         /* LoadRequest.LoadMode: 0, 2 or 3 */
  uint32_t LoadOptionFlags; /* LoadOptions.Flags, e.g. LOAD_FLAG_SKIP_POSTSCRIPT */
  int32_t ReadBufferSize;   /* LoadRequest.ReadBufferSize; 0: kDefaultReadBuffer */
  uint8_t LoadFlags;        /* LoadRequest.LoadFlags */
  int32_t Resolution;       /* dpi for rendered PostScript and PDF; 0: kDefaultDpi */
  int32_t TimeLimitSeconds; /* external renderer limit; 0: kDefaultTimeLimitSeconds */
  int32_t WantGrey;         /* renderers deliver 8-bit grey */
  int32_t Page;             /* LoadOptions.Page: the page of a multi-page document, from 1; 0: the first */
  int32_t Width;            /* LoadOptions.Width and Height: rendered pages drawn at this size; 0: by Resolution */
  int32_t Height;
  uint64_t MemoryLimit;      /* LoadOptions.MemoryLimit: bytes an engine may allocate; 0: its default */
  uint64_t RenderWriteLimit; /* LoadOptions.RenderWriteLimit: bytes a renderer run may write; 0: its default */
} KvHostOptions;

/* Fills *options with the defaults. */
KV_EXPORT void KvHostDefaultOptions(KvHostOptions* options) KV_NOEXCEPT;

/* A hint: the host will load many files with these options, `concurrent` at
 * a time. Filters that draw through a renderer start one a job slot now,
 * warmed up, so that the first load already finds one ready; without the
 * hint they start from the second load on. Returns at once; SUCCESS, or
 * ERROR_INVALID_PARAMETER (concurrent below 1, a record too short). */
KV_EXPORT KV_RESULT KvHostExpectLoads(const KvHostOptions* options, int32_t concurrent) KV_NOEXCEPT;

/* The name of the filter at index (from 0) in the kernel's order of
 * recognition, as FilterName takes it; NULL past the last. The strings are
 * the kernel's and live as long as it is loaded. */
KV_EXPORT const char* KvHostFilterName(int32_t index) KV_NOEXCEPT;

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

/* Packed 8-bit rows, top row first: row y is Pixels + y * Stride, Channels
 * samples a pixel (1 grey; 3 R, G, B; 4 R, G, B, A with A 255 opaque, not premultiplied). Set
 * StructSize before a call; KvHostFreeRows releases Pixels. */
typedef struct KvHostRows {
  uint32_t StructSize;
  int32_t Width;
  int32_t Height;
  int32_t Channels;
  int64_t Stride; /* Width * Channels */
  uint8_t* Pixels;
  uint64_t PixelBytes;
} KvHostRows;

/* The rows a host asks for: the picture's own kind (RGBA when it has alpha,
 * grey when every pixel is a grey level by its layout, RGB otherwise), or
 * one of them. Colour made grey takes its luma (0.299 R + 0.587 G + 0.114 B,
 * rounded); a picture with alpha asked for without it is shown on white. */
#define KV_ROWS_NATURAL 0
#define KV_ROWS_GREY 1
#define KV_ROWS_RGB 3
#define KV_ROWS_RGBA 4

/* Loads path as KvHostLoad does and hands back its pixels as rows: palettes
 * expanded, BGR and CMYK made RGB, rows stored bottom up turned over. The
 * example is C99 and C++11 alike (no designated initialisers):
 *
 *   KvHostOptions options;
 *   KvHostDefaultOptions(&options);
 *   options.Resolution = 150;
 *   KvHostRows rows;
 *   memset(&rows, 0, sizeof rows);
 *   rows.StructSize = sizeof rows;
 *   if (KvHostLoadRows("logo.eps", &options, KV_ROWS_RGB, &rows, NULL, NULL, 0) == SUCCESS) {
 *     for (int32_t y = 0; y < rows.Height; ++y)
 *       fwrite(rows.Pixels + y * rows.Stride, 1, (size_t)rows.Stride, out);
 *     KvHostFreeRows(&rows);
 *   }
 */
KV_EXPORT KV_RESULT KvHostLoadRows(const char* path, const KvHostOptions* options, int32_t channels,
                                   KvHostRows* rows, KvFileInfo* info, char* filterName,
                                   int32_t filterNameSize) KV_NOEXCEPT;

/* The same rows from a bitmap already loaded (KvHostLoad, KvHostLoadMemory);
 * the bitmap stays the caller's. */
KV_EXPORT KV_RESULT KvHostRowsFromBitmap(const KvBitmapDesc* bitmap, int32_t channels,
                                         KvHostRows* rows) KV_NOEXCEPT;

/* Releases rows' pixels and empties the record; null or empty is fine. */
KV_EXPORT void KvHostFreeRows(KvHostRows* rows) KV_NOEXCEPT;

/* Saves an 8-bit grey or 24-bit RGB bitmap (palettes are expanded) as 8-bit
 * grey through the named filter's fltSave ("eps" when null). */
KV_EXPORT KV_RESULT KvHostSave(const char* path, KvBitmapDesc* bitmap, const char* filterName) KV_NOEXCEPT;

/* What each page of the PostScript or PDF of path draws (LoadMode 4,
 * kvrecords.h): a PostScript file, an EPS file's PostScript (a DOS EPS
 * file's section, whatever its previews), a PDF; under the options' time,
 * memory and write limits. Set boxes->StructSize first; release the boxes
 * with KvHostFreeDrawnBoxes. ERROR_NOT_SUPPORTED for a file without
 * PostScript or PDF, and past kMaxMeasuredPages pages. */
KV_EXPORT KV_RESULT KvHostDrawnBoxes(const char* path, const KvHostOptions* options, KvDrawnBoxes* boxes,
                                     KvFileInfo* info) KV_NOEXCEPT;
KV_EXPORT void KvHostFreeDrawnBoxes(KvDrawnBoxes* boxes) KV_NOEXCEPT;

/* Bytes the kernel made for a host; KvHostFreeBytes releases them. */
typedef struct KvHostBytes {
  uint32_t StructSize;
  uint32_t Reserved;
  uint8_t* Data;
  int64_t Length;
} KvHostBytes;
KV_EXPORT void KvHostFreeBytes(KvHostBytes* bytes) KV_NOEXCEPT;

/* The EPS file at path (plain or DOS EPS) with its %%BoundingBox and
 * %%HiResBoundingBox comments set to box (a KvHostDrawnBoxes box, say), in
 * its header or, for "(atend)", its trailer: only those lines change (a
 * missing one is added beside the other), a DOS EPS file's previews are
 * kept byte for byte. ERROR_INVALID_FORMAT for a file that is not EPS,
 * ERROR_DAMAGED_FILE for a DOS EPS header that does not hold, and
 * ERROR_INVALID_PARAMETER for a box without area. Nothing is written: the
 * new file is in *out. */
KV_EXPORT KV_RESULT KvHostRewriteEpsBox(const char* path, const KvDrawnBox* box, KvHostBytes* out) KV_NOEXCEPT;
/* The same with the filter's choices: saveFlags goes to fltSave as the
 * request's SaveFlags (for "eps", the KV_SAVE_... bits of kvrecords.h; 0 is
 * exactly KvHostSave). A filter asking for rows may take them as 8-bit grey
 * or 24-bit RGB (SaveSetup's bitsPerPixel 8 or 24). */
KV_EXPORT KV_RESULT KvHostSaveWith(const char* path, KvBitmapDesc* bitmap, const char* filterName,
                                   uint32_t saveFlags) KV_NOEXCEPT;
/* The same save into memory, with KvHostSaveWith's saveFlags: on SUCCESS
 * *data holds the whole file, *length bytes, which the caller frees with
 * KvHostFreeSaved; on failure *data is null. No file is named on the way,
 * so nothing is left behind. */
KV_EXPORT KV_RESULT KvHostSaveMemory(KvBitmapDesc* bitmap, const char* filterName, uint32_t saveFlags,
                                     uint8_t** data, int64_t* length) KV_NOEXCEPT;
KV_EXPORT void KvHostFreeSaved(uint8_t* data) KV_NOEXCEPT;

/* The kernel's LoadFunction: LoadMode 2 loads the named file into the
 * KvBitmapDesc* given as target; with a KvSvgTarget* as target (its StructSize
 * 20) it turns the named PDF into an SVG document stored in the record. */
KV_EXPORT KV_RESULT KvHostLoadFunction(const KV_WCHAR* fileName, uint64_t target, KvLoadOptions* loadOptions,
                                       KvFileInfo* fileInfo) KV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
