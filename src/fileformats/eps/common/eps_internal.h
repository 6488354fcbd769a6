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
// Companion slots: the PostScript/PDF filter, the TIFF filter, the WMF filter.
inline constexpr int32_t kSlotPostScript = 0;
inline constexpr int32_t kSlotTiff = 1;
inline constexpr int32_t kSlotWmf = 2;

// --- eps.cpp: entry points and dispatch ---------------------------------------
// The body of fltInfo; the hex raster loader runs it on a request of its own.
KV_RESULT RecognizeFile(KvInfoRequest* request) noexcept;
// The preview route of fltLoad for FORMAT_EPS_TIFF (slot 1) and FORMAT_EPS_WMF (slot 2).
KV_RESULT LoadPreview(KvLoadRequest* request, int32_t slot) noexcept;
// The preview window of a DOS EPS header (bytes 20..27 for the TIFF slot,
// 12..19 otherwise). False when the offset or the length is 2^31 or more, or
// their sum does not fit in 31 bits: such a window cannot be shown.
bool PreviewWindow(const uint8_t* header, int32_t slot, int32_t* offset, int32_t* length) noexcept;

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

// The exported entry points (eps.cpp).
extern "C" {
KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) noexcept;
KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) noexcept;
KV_EXPORT KV_RESULT fltSave(KvSaveRequest* request) noexcept;
KV_EXPORT KV_RESULT KORVA_Load(void* module, uint32_t reason, void* reserved) noexcept;
}

#endif
