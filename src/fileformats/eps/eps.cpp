// The filter's entry points: argument checks, then the route the file's kind
// needs. The format code in FileInfo is all that passes from recognition to
// loading.
#include <cstring>

#include "companions.h"
#include "eps_internal.h"
#include "eps_writer.h"
#include "epsi_preview.h"
#include "filtered_raster.h"
#include "hex_raster_loader.h"
#include "prolog_scan.h"
#include "internal/kvclasses_.h"
#include "internal/kvdrawn_.h"

namespace eps {

KV_RESULT RecognizeFile(KvInfoRequest* request) noexcept {
  if (request == nullptr || request->FileInfo == nullptr || request->FileHandle == KV_INVALID_HANDLE) {
    return ERROR_INVALID_PARAMETER;
  }
  const KV_HANDLE handle = request->FileHandle;
  KernelSeek(handle, 0, KV_SEEK_SET);
  kv::BlockGuard work(KV_ALLOC(kStatementBufferSize));
  if (work.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* const buffer = work.as<uint8_t>();
  if (KernelRead(handle, buffer, kDosHeaderSize) != kDosHeaderSize) return FAILURE;
  buffer[kDosHeaderSize] = 0;

  const DosEpsHeader header = DecodeDosEpsHeader(buffer);
  if (header.hasMagic) {
    // Told whatever route describes the file, and even when none does.
    if (header.Section(kSlotTiff).offset != 0) request->FileInfo->Previews |= KV_PREVIEW_TIFF;
    if (header.Section(kSlotWmf).offset != 0) request->FileInfo->Previews |= KV_PREVIEW_WMF;
    return RecognizeDosEps(request, header);
  }
  if (std::memcmp(buffer, "%!PS", 4) == 0) {
    // A load that passes over the PostScript takes the EPSI preview first;
    // any load learns whether there is one.
    const KV_RESULT preview = RecognizeEpsiPreview(request);
    if (preview != FAILURE) return preview;
    // Samples under ASCII85 (with RunLength or Flate) are decoded here as
    // well; a program of that kind the scan below would misread as hex.
    const KV_RESULT filtered = RecognizeFilteredRaster(request);
    if (filtered == ERROR_NO_MEMORY) return filtered;
    if (filtered == SUCCESS) return AsksForDrawing(request->LoadOptions) ? FAILURE : SUCCESS;
    const KV_RESULT scanned = ScanProlog(request, static_cast<char*>(work.release()));  // the scan's from now on
    // A load that asks for a resolution, a size or another page has the
    // page drawn, its box as the renderer draws any PostScript: the raster
    // is not decoded at its own pixels, and the PostScript/PDF companion,
    // next in the kernel's order, takes the file.
    if (scanned == SUCCESS && request->FileInfo->Format == FORMAT_EPS && AsksForDrawing(request->LoadOptions)) {
      return FAILURE;
    }
    return scanned;
  }
  return FAILURE;
}

KV_RESULT LoadPreview(KvLoadRequest* request, int32_t slot) noexcept {
  if (request == nullptr || request->FileName == nullptr) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  uint8_t header[kDosHeaderSize];
  if (KernelRead(file.get(), header, kDosHeaderSize) != kDosHeaderSize) return ERROR_FILE_READ;
  const DosEpsSection section = DecodeDosEpsHeader(header).Section(slot);
  if (!SectionFitsWindow(section.offset, section.length)) return ERROR_FILE_READ;
  return DelegateLoad(request, file.get(), slot, static_cast<int32_t>(section.offset),
                      static_cast<int32_t>(section.length));
}

}  // namespace eps

extern "C" {

KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) noexcept { return eps::RecognizeFile(request); }

KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) noexcept {
  if (request == nullptr || request->FileInfo == nullptr) return ERROR_INVALID_PARAMETER;
  // LoadMode 4 measures what the PostScript draws, whichever of the file's
  // pictures recognition chose.
  if (kv::MeasuresDrawnBoxes(request) && request->FileInfo->Format != FORMAT_POSTSCRIPT &&
      request->FileInfo->Format != FORMAT_PDF) {
    return eps::LoadPostScript(request);
  }
  switch (request->FileInfo->Format) {
    case FORMAT_EPS: return eps::LoadHexRaster(request, request->FileInfo);
    case FORMAT_EPS_TIFF: return eps::LoadPreview(request, eps::kSlotTiff);
    case FORMAT_EPS_WMF: return eps::LoadPreview(request, eps::kSlotWmf);
    case FORMAT_EPS_POSTSCRIPT: return eps::LoadPostScript(request);
    case FORMAT_EPS_EPSI: return eps::LoadEpsiPreview(request);
    case FORMAT_POSTSCRIPT:
    case FORMAT_PDF: return eps::LoadDocumentByMode(request);
    default: return ERROR_INVALID_FORMAT;
  }
}

KV_EXPORT KV_RESULT fltSave(KvSaveRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (request->BitsPerPixel != 8) return ERROR_INVALID_BITS_PER_PIXEL;
  return eps::WriteRasterEps(request);
}

// The kernel wants an address inside this library, to know which module the
// call comes from.
KV_EXPORT KV_RESULT KORVA_Load(void* module, uint32_t reason, void* reserved) noexcept {
  (void)module;
  return KernelModuleLoad(reinterpret_cast<void*>(&KORVA_Load), reason, reserved);
}

}  // extern "C"
