// DOS EPS header and recognition: the 30-byte header locates a PostScript
// section, a WMF preview and a TIFF preview; the companions judge the
// sections, and the first one accepted decides the format code.
#include <cstring>

#include "companions.h"
#include "internal/kvclasses_.h"

namespace eps {

namespace {

// The companion's answer for a section; one the header places beyond what a
// window can show is taken as refused, like any section its companion does
// not accept.
KV_RESULT Probe(KvInfoRequest* request, int32_t slot, const DosEpsSection& section) noexcept {
  if (!SectionFitsWindow(section.offset, section.length)) return FAILURE;
  return DelegateInfo(request, slot, static_cast<int32_t>(section.offset), static_cast<int32_t>(section.length));
}

bool Accepted(KvInfoRequest* request, int32_t slot, const DosEpsSection& section) noexcept {
  return Probe(request, slot, section) == SUCCESS;
}

// A preview taken in place of a PostScript section whose companion answered
// an error (it could not draw it, or is missing) says so, for the host to
// tell its user; a section that was merely not PostScript leaves no trace.
void NotePreviewTaken(KvFileInfo* info, KV_RESULT postScriptAnswer) noexcept {
  if (postScriptAnswer >= 0) return;
  info->InfoFlags |= INFO_FLAG_POSTSCRIPT_NOT_DRAWN;
  info->PostScriptResult = postScriptAnswer;
}

}  // namespace

KV_RESULT RecognizeDosEps(KvInfoRequest* request, const DosEpsHeader& header) noexcept {
  if (request == nullptr || request->FileInfo == nullptr) return ERROR_INVALID_PARAMETER;
  const KV_HANDLE file = request->FileHandle;

  const DosEpsSection& postScript = header.Section(kSlotPostScript);
  KV_RESULT postScriptAnswer = FAILURE;  // not asked
  if (postScript.offset != 0 && !AsksToSkipPostScript(request->LoadOptions)) {
    bool isPostScript = false;
    {
      kv::BlockGuard probe(KV_ALLOC(kDosHeaderSize));
      if (probe.get() == nullptr) return ERROR_NO_MEMORY;
      KernelSeek(file, postScript.offset, KV_SEEK_SET);
      // Too short for a PostScript section: the file is not taken at all,
      // whatever the previews hold; the position stays where the read left it.
      if (KernelRead(file, probe.get(), kDosHeaderSize) < kDosHeaderSize) return FAILURE;
      isPostScript = std::memcmp(probe.get(), "%!PS", 4) == 0;
    }
    KernelSeek(file, 0, KV_SEEK_SET);
    if (isPostScript && postScript.length != 0) {
      postScriptAnswer = Probe(request, kSlotPostScript, postScript);
      if (postScriptAnswer == SUCCESS) {
        request->FileInfo->Format = FORMAT_EPS_POSTSCRIPT;
        return SUCCESS;
      }
      // A page the PostScript does not have is not a reason to show a
      // preview, which is another picture: the load fails.
      if (postScriptAnswer == ERROR_NO_SUCH_PAGE) return postScriptAnswer;
    }
  }

  const DosEpsSection& tiff = header.Section(kSlotTiff);
  if (tiff.offset != 0) {
    // A TIFF section that is named but not accepted ends the search: the WMF
    // section is never tried in its place.
    if (!Accepted(request, kSlotTiff, tiff)) return ERROR_EPS_NO_SECTION;
    request->FileInfo->Format = FORMAT_EPS_TIFF;
    request->FileInfo->PreviewFlag = 1;
    NotePreviewTaken(request->FileInfo, postScriptAnswer);
    return SUCCESS;
  }

  const DosEpsSection& wmf = header.Section(kSlotWmf);
  if (wmf.offset != 0 && Accepted(request, kSlotWmf, wmf)) {
    request->FileInfo->Format = FORMAT_EPS_WMF;
    NotePreviewTaken(request->FileInfo, postScriptAnswer);
    return SUCCESS;
  }
  return ERROR_EPS_NO_SECTION;
}

}  // namespace eps
