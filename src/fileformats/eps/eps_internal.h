// KfEpsx internals: the routes behind the four entry points, one subsystem per
// source file. Everything here is plain functions over the host records and
// the kernel's operations; the pure cores are shared with tests, fuzzers and
// benchmarks through the KfEpsxCore static library.
#ifndef EPS_INTERNAL_H
#define EPS_INTERNAL_H

#include <cstdint>

#include "internal/kvlimits_.h"
#include "internal/kvoptions_.h"
#include "kvkrnx.h"

namespace eps {

// fltInfo's work buffer is the prolog scan's statement buffer.
using kv::kStatementBufferSize;
// Bytes of a DOS EPS header.
inline constexpr int32_t kDosHeaderSize = 30;
// Companion slots: the PostScript/PDF filter, the TIFF filter, the WMF filter.
inline constexpr int32_t kSlotPostScript = 0;
inline constexpr int32_t kSlotTiff = 1;
inline constexpr int32_t kSlotWmf = 2;
inline constexpr int32_t kCompanionSlotCount = 3;

// The load passes over the PostScript (LOAD_FLAG_SKIP_POSTSCRIPT) and takes
// a preview: a DOS EPS file's, or the EPSI preview of a plain one. Null
// options count as the flag clear.
inline bool AsksToSkipPostScript(const KvLoadOptions* options) noexcept {
  kv::LoadSettings s;
  kv::ReadLoadOptions(options, &s);
  return s.Has(LOAD_FLAG_SKIP_POSTSCRIPT);
}

// The load asks for a resolution or a size (LOAD_FLAG_AT_RESOLUTION, Width,
// Height), the renderer's whole sheet, or a page past the first: a raster
// EPS is drawn like any PostScript, as asked, and only the program knows its
// other pages. A load that passes over the PostScript wants no renderer: it
// gets the raster's own pixels.
inline bool AsksForDrawing(const KvLoadOptions* options) noexcept {
  kv::LoadSettings s;
  kv::ReadLoadOptions(options, &s);
  if (s.Has(LOAD_FLAG_SKIP_POSTSCRIPT)) return false;
  return s.AsksForDrawing() || s.Has(LOAD_FLAG_FULL_PAGE) || s.page > 1;
}

// --- eps.cpp: entry points and dispatch ---------------------------------------
// The body of fltInfo; the hex raster loader runs it on a request of its own.
KV_RESULT RecognizeFile(KvInfoRequest* request) noexcept;
// The preview route of fltLoad for FORMAT_EPS_TIFF (kSlotTiff) and
// FORMAT_EPS_WMF (kSlotWmf). It trusts the format code: the window is taken
// from the header whatever its magic, and refused (ERROR_FILE_READ) only
// when no window can show it.
KV_RESULT LoadPreview(KvLoadRequest* request, int32_t slot) noexcept;

// --- dos_eps.cpp: DOS EPS header and section probing ------------------------
// Where the header places one section; offset 0 means the section is absent.
struct DosEpsSection {
  uint32_t offset;
  uint32_t length;
};

// The 30-byte header, decoded once by DecodeDosEpsHeader; recognition, the
// preview route and the PostScript route all read it from this record.
struct DosEpsHeader {
  bool hasMagic;  // bytes 0..3 are C5 D0 D3 C6
  DosEpsSection sections[kCompanionSlotCount];  // indexed by companion slot
  const DosEpsSection& Section(int32_t slot) const noexcept { return sections[slot]; }
};

// Decodes kDosHeaderSize bytes (little-endian fields; the checksum is never read).
// dos_eps_header.cpp holds the layout, for both directions.
DosEpsHeader DecodeDosEpsHeader(const uint8_t* bytes) noexcept;
// Writes kDosHeaderSize bytes: the magic, the sections, and the checksum
// word as 0xFFFF, which readers take for "not checked" (hasMagic is not read).
void EncodeDosEpsHeader(const DosEpsHeader& header, uint8_t* bytes) noexcept;

// Entered once the magic matched, with the header of the request's file.
KV_RESULT RecognizeDosEps(KvInfoRequest* request, const DosEpsHeader& header) noexcept;

// --- companions.cpp: companion slots and the windowed stream -----------------
int LoadCompanion(int32_t slot) noexcept;
KV_RESULT DelegateInfo(KvInfoRequest* request, int32_t slot, int32_t windowStart, int32_t windowLength) noexcept;
KV_RESULT DelegateLoad(KvLoadRequest* request, KV_HANDLE handle, int32_t slot, int32_t windowStart,
                       int32_t windowLength) noexcept;

// --- postscript_route.cpp: PostScript load route ------------------------------
KV_RESULT LoadPostScript(KvLoadRequest* request) noexcept;
KV_RESULT RenderThroughDistiller(KvLoadRequest* request) noexcept;
// LoadMode 2 or 3 (the request's own): the PDF named pdfName loaded through
// the host's LoadFunction into LoadTarget, or as an SVG document the SVG
// codec draws onto DrawTarget.
KV_RESULT LoadPdfByMode(KvLoadRequest* request, const KV_WCHAR* pdfName) noexcept;
// fltLoad of a whole PostScript file (FORMAT_POSTSCRIPT) or PDF (FORMAT_PDF)
// that the PostScript/PDF companion recognised: the kernel hands it here
// when the load asks for LoadMode 2, 3 or 4. PostScript is distilled first;
// LoadMode 4 goes to the companion; any other is ERROR_NOT_SUPPORTED.
KV_RESULT LoadDocumentByMode(KvLoadRequest* request) noexcept;

// The prolog scan (prolog_scan.h), the hex raster loader
// (hex_raster_loader.h) and the writer (eps_writer.h) declare their own.

}  // namespace eps

// The exported entry points (eps.cpp).
extern "C" {
KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) noexcept;
KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) noexcept;
KV_EXPORT KV_RESULT fltSave(KvSaveRequest* request) noexcept;
KV_EXPORT KV_RESULT KORVA_Load(void* module, uint32_t reason, void* reserved) noexcept;
}

#endif
