// Fake codecs: the PDF codec's distiller (FAKE_PDF_CODEC) writes a small PDF
// and records the records it was given; the SVG codec (FAKE_SVG_CODEC) records
// the drawing and releases the document the way the kernel's LoadFunction
// makes it (two kernel blocks). FAKE_NO_DISTILLER / FAKE_NO_DRAW leave the
// named entry out.
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "fake_state.h"
#include "kvkrnx.h"

namespace {

// Shared by all entry points and kept between calls until a reset. Calls are counted, while the
// other fields hold what the latest call stored.
fake::CodecState g_state;

[[maybe_unused]] bool IsNative(const RedirectRecord& current) {
  // The comparison covers the whole record, so this one and the caller's both start zeroed;
  // otherwise anything the kernel leaves unset could differ.
  RedirectRecord native{};
  KernelGetRedirect(&native, sizeof(native), KV_REDIRECT_NATIVE, 0);
  return std::memcmp(&native, &current, sizeof(native)) == 0;
}

}  // namespace

extern "C" {

KV_EXPORT fake::CodecState* FakeCodecState(int32_t reset) noexcept {
  if (reset != 0) {
    // Destroyed and rebuilt in place, so the state keeps its address. No codec call may be running
    // meanwhile.
    g_state.~CodecState();
    new (&g_state) fake::CodecState();
  }
  return &g_state;
}

#if defined(FAKE_PDF_CODEC) && !defined(FAKE_NO_DISTILLER)
// Records everything about the call before it writes any output, then gives the answer the test
// has set.
KV_EXPORT KV_RESULT K_PdfToolsDistiller(KvDistillerOutput* output, KvDistillerOptions* options,
                                        KvDistillerInput* input) noexcept {
  g_state.distillCalls.fetch_add(1);
  g_state.outputSize = output->StructSize;
  g_state.optionsSize = options->StructSize;
  g_state.inputSize = input->StructSize;
  g_state.loadFlag = options->LoadFlag;
  KernelWideToUtf8(input->FileName, g_state.inputName, sizeof(g_state.inputName));
  KernelWideToUtf8(output->FileName, g_state.outputName, sizeof(g_state.outputName));
  // Taken during the call, so it shows the redirection in force while the distiller runs.
  RedirectRecord current{};
  KernelGetRedirect(&current, sizeof(current), KV_REDIRECT_CURRENT, 0);
  g_state.redirectionNative = IsNative(current);
  struct stat st;
  // Needs the UTF-8 names converted above. The mask keeps the permission bits and drops the file
  // type; if stat fails, the mode keeps its earlier value.
  if (::stat(g_state.inputName, &st) == 0) g_state.inputMode = st.st_mode & 07777;
  // Must come before the PDF is written, so that it shows the mode of an output file the caller
  // had already made.
  if (::stat(g_state.outputName, &st) == 0) g_state.outputMode = st.st_mode & 07777;
  const KV_HANDLE in = KernelOpen(input->FileName, KV_ACCESS_READ, KV_MODE_READ);
  if (in != KV_INVALID_HANDLE) {
    g_state.inputRead = KernelRead(in, g_state.inputBytes, fake::kRecordedBytes);
    KernelClose(in);
  } else {
    // Tells an input that could not be opened from an empty one.
    g_state.inputRead = -1;
  }
  if (g_state.writePdf) {
    static const char kPdf[] = "%PDF-1.4\n% fake distiller output\n%%EOF\n";
    const KV_HANDLE out = KernelOpen(output->FileName, KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE);
    // A failed create takes precedence over the answer set by the test.
    if (out == KV_INVALID_HANDLE) return ERROR_FILE_CREATE;
    KernelWrite(out, kPdf, sizeof(kPdf) - 1);
    KernelClose(out);
  }
  return g_state.distillAnswer;
}
#endif

#ifdef FAKE_SVG_CODEC
#ifndef FAKE_NO_DRAW
KV_EXPORT KV_RESULT K_SvgDrawDocument(uint64_t target, KvSvgDocument* document, int32_t) noexcept {
  g_state.drawCalls.fetch_add(1);
  g_state.drawTarget = target;
  // Only the pointer is kept; the document is released by K_SvgFreeNode, not here.
  g_state.document = document;
  return g_state.drawAnswer;
}
#endif

KV_EXPORT KV_RESULT K_SvgFreeNode(KvSvgDocument* document) noexcept {
  g_state.freeCalls.fetch_add(1);
  // Good for comparing addresses only, since the document is freed below.
  g_state.freedDocument = document;
  if (document != nullptr) {
    // Data goes first, because its pointer is stored in the document block itself.
    if (document->Data != nullptr) KernelFree(document->Data, __LINE__, __FILE__);
    KernelFree(document, __LINE__, __FILE__);
  }
  return SUCCESS;
}
#endif

}  // extern "C"
