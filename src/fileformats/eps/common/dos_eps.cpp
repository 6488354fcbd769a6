// DOS EPS recognition: the 30-byte header locates a PostScript section, a
// WMF preview and a TIFF preview; the companions judge the sections, and the
// first one accepted decides the format code.
#include <cstring>

#include "companions.h"
#include "internal/kvclasses_.h"

namespace eps {

namespace {

bool SkipPostScript(const KvInfoRequest* request) noexcept {
  return request->LoadOptions != nullptr && (request->LoadOptions->Flags & LOAD_FLAG_SKIP_POSTSCRIPT) != 0;
}

// A section the header places beyond what a window can show is taken as
// refused, like any section its companion does not accept.
bool Accepted(KvInfoRequest* request, int32_t slot, uint32_t offset, uint32_t length) noexcept {
  if (!SectionFitsWindow(offset, length)) return false;
  return DelegateInfo(request, slot, static_cast<int32_t>(offset), static_cast<int32_t>(length)) == SUCCESS;
}

}  // namespace

KV_RESULT RecognizeDosEps(KvInfoRequest* request, const uint8_t* workBuffer) noexcept {
  if (request == nullptr || request->FileInfo == nullptr || workBuffer == nullptr) return ERROR_INVALID_PARAMETER;
  const DosEpsHeader header = ParseDosEpsHeader(workBuffer);
  const KV_HANDLE file = request->FileHandle;

  if (header.postScriptOffset != 0 && !SkipPostScript(request)) {
    bool isPostScript = false;
    {
      kv::BlockGuard probe(KV_ALLOC(kDosHeaderSize));
      if (probe.get() == nullptr) return ERROR_NO_MEMORY;
      KernelSeek(file, header.postScriptOffset, KV_SEEK_SET);
      // Too short for a PostScript section: the file is not taken at all,
      // whatever the previews hold; the position stays where the read left it.
      if (KernelRead(file, probe.get(), kDosHeaderSize) < kDosHeaderSize) return FAILURE;
      isPostScript = std::memcmp(probe.get(), "%!PS", 4) == 0;
    }
    KernelSeek(file, 0, KV_SEEK_SET);
    if (isPostScript && header.postScriptLength != 0 &&
        Accepted(request, 0, header.postScriptOffset, header.postScriptLength)) {
      request->FileInfo->Format = FORMAT_EPS_POSTSCRIPT;
      return SUCCESS;
    }
  }

  if (header.tiffOffset != 0) {
    // A TIFF section that is named but not accepted ends the search: the WMF
    // section is never tried in its place.
    if (!Accepted(request, 1, header.tiffOffset, header.tiffLength)) return ERROR_EPS_NO_SECTION;
    request->FileInfo->Format = FORMAT_EPS_TIFF;
    request->FileInfo->PreviewFlag = 1;
    return SUCCESS;
  }

  if (header.wmfOffset != 0 && Accepted(request, 2, header.wmfOffset, header.wmfLength)) {
    request->FileInfo->Format = FORMAT_EPS_WMF;
    return SUCCESS;
  }
  return ERROR_EPS_NO_SECTION;
}

}  // namespace eps
