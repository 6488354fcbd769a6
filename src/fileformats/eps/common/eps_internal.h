// KfEpsx internals: the routes behind the four entry points, one subsystem per
// source file. Everything here is plain functions over the host records and
// the kernel's operations; the pure cores are shared with tests, fuzzers and
// benchmarks through the KfEpsxCore static library.
#ifndef EPS_INTERNAL_H
#define EPS_INTERNAL_H

#include <cstdint>

#include "kvkrnx.h"

namespace eps {

// Size of fltInfo's work buffer; it bounds a statement of the prolog scan.
inline constexpr int32_t kWorkBufferSize = 5000;
// Bytes of a DOS EPS header.
inline constexpr int32_t kDosHeaderSize = 30;

// --- eps.cpp: entry points and dispatch ---------------------------------------
// The body of fltInfo; the hex raster loader runs it on a request of its own.
KV_RESULT RecognizeFile(KvInfoRequest* request) noexcept;
// The preview route of fltLoad for FORMAT_EPS_TIFF (slot 1) and FORMAT_EPS_WMF (slot 2).
KV_RESULT LoadPreview(KvLoadRequest* request, int32_t slot) noexcept;

// --- dos_eps.cpp: DOS EPS header and section probing ------------------------
// Entered once the magic matched; workBuffer holds the file's first 30 bytes.
// The buffer stays the caller's.
KV_RESULT RecognizeDosEps(KvInfoRequest* request, const uint8_t* workBuffer) noexcept;

// --- companions.cpp: companion slots and the windowed stream -----------------
int LoadCompanion(int32_t slot) noexcept;
KV_RESULT DelegateInfo(KvInfoRequest* request, int32_t slot, int32_t windowStart, int32_t windowLength) noexcept;
KV_RESULT DelegateLoad(KvLoadRequest* request, KV_HANDLE handle, int32_t slot, int32_t windowStart,
                       int32_t windowLength) noexcept;

// --- postscript_route.cpp: PostScript load route ------------------------------
KV_RESULT LoadPostScript(KvLoadRequest* request) noexcept;
KV_RESULT RenderThroughDistiller(KvLoadRequest* request) noexcept;

// --- prolog_scan.cpp / image_params.cpp: prolog analysis ----------------------
// Entered for text beginning "%!PS"; statementBuffer (kWorkBufferSize bytes)
// holds the first 30 bytes and stays the caller's.
KV_RESULT ScanProlog(KvInfoRequest* request, char* statementBuffer) noexcept;

// --- hex_raster_loader.cpp -----------------------------------------------------
KV_RESULT LoadHexRaster(KvLoadRequest* request, KvFileInfo* fileInfo) noexcept;

// --- eps_writer.cpp -------------------------------------------------------------
KV_RESULT WriteRasterEps(KvSaveRequest* request) noexcept;

}  // namespace eps

#endif
