// Names and one-line texts of the result codes, for messages.
#include "kernel_internal.h"

namespace {

// One row of the table. Both pointers refer to string literals, so a row owns nothing and its
// strings are never freed.
struct ResultEntry {
  KV_RESULT code;
  const char* name;
  const char* text;
};

// The name is the enumerator's own spelling, so it cannot drift from it.
#define KV_RESULT_ROW(code, text) \
  { code, #code, text }

// Rows are found by comparing codes, not by position, so their order is free and the codes may
// have gaps. A result code added elsewhere needs its own row here, or both lookups below answer
// with their fallback strings. The table is constant, so threads can read it at the same time
// without a lock.
constexpr ResultEntry kResults[] = {
    KV_RESULT_ROW(SUCCESS, "Done."),
    KV_RESULT_ROW(FAILURE, "The file was not recognised."),
    KV_RESULT_ROW(ERROR_NO_MEMORY, "Out of memory."),
    KV_RESULT_ROW(ERROR_FILE_WRITE, "The file could not be written in full."),
    KV_RESULT_ROW(ERROR_FILE_READ, "The file could not be read in full."),
    KV_RESULT_ROW(ERROR_TEMP_FILE, "A temporary file could not be made or written."),
    KV_RESULT_ROW(ERROR_INVALID_FORMAT, "The file's format is not one this filter loads."),
    KV_RESULT_ROW(ERROR_FILE_OPEN, "The file could not be opened."),
    KV_RESULT_ROW(ERROR_INVALID_PARAMETER, "A required argument is missing or out of range."),
    KV_RESULT_ROW(ERROR_FILE_CREATE, "The output file could not be created."),
    KV_RESULT_ROW(ERROR_NOT_SUPPORTED, "The operation is not supported."),
    KV_RESULT_ROW(ERROR_INVALID_BITS_PER_PIXEL, "The number of bits per pixel is not supported."),
    KV_RESULT_ROW(ERROR_WMF_MISSING, "The WMF filter is missing or incomplete."),
    KV_RESULT_ROW(ERROR_PDF_MISSING, "The PDF filter or codec is missing or incomplete."),
    KV_RESULT_ROW(ERROR_TIFF_MISSING, "The TIFF filter is missing or incomplete."),
    KV_RESULT_ROW(ERROR_EPS_NO_SECTION, "No section of the DOS EPS file was accepted."),
    KV_RESULT_ROW(ERROR_SVG_MISSING, "The SVG codec is missing or incomplete."),
    KV_RESULT_ROW(ERROR_IMAGE_TOO_LARGE, "The image is larger than the kernel allows."),
    KV_RESULT_ROW(ERROR_BITMAP_NOT_READY, "Rows arrived for a bitmap that was never set up."),
    KV_RESULT_ROW(ERROR_NO_FILTER, "No filter recognised the file."),
    KV_RESULT_ROW(ERROR_TIME_LIMIT, "The renderer ran past its time limit and was stopped."),
    KV_RESULT_ROW(ERROR_RENDERER_MISSING, "The external renderer program is not installed."),
    KV_RESULT_ROW(ERROR_RENDER_FAILED, "The renderer reported an error in the document."),
    KV_RESULT_ROW(ERROR_DAMAGED_FILE, "A structure inside the file is damaged or truncated."),
    KV_RESULT_ROW(ERROR_FILTER_INVALID, "A filter library lacks a required entry point."),
    KV_RESULT_ROW(ERROR_WRITE_LIMIT,
                  "The renderer wrote more than its limit into its temporary folder and was stopped."),
    KV_RESULT_ROW(ERROR_NO_SUCH_PAGE, "The document has no page of that number."),
    KV_RESULT_ROW(ERROR_SYSTEM_LIMIT, "The system's limit on open files or processes was reached."),
    KV_RESULT_ROW(ERROR_NOTHING_DRAWN, "The page makes no mark: it has no drawn box."),
};

#undef KV_RESULT_ROW

// Walks the table from the top and returns the first row whose code matches, so a second row for
// the same code would never be reached. The pointer refers into the static table and stays valid
// after the call.
const ResultEntry* Find(KV_RESULT code) {
  for (const auto& e : kResults) {
    if (e.code == code) return &e;
  }
  // Null means the code has no row; both callers test for it before they read a field.
  return nullptr;
}

}  // namespace

// Never returns null, so the answer can go straight into a message: ERROR_NO_SUCH_PAGE gives
// "ERROR_NO_SUCH_PAGE", and a code without a row gives "UNKNOWN_RESULT". The string is static, and
// the caller must not free it.
extern "C" const char* KernelResultName(KV_RESULT code) noexcept {
  const ResultEntry* e = Find(code);
  return e != nullptr ? e->name : "UNKNOWN_RESULT";
}

// Uses the same lookup and the same ownership rule as KernelResultName, so a code either has both
// a name and a text or gets both fallbacks.
extern "C" const char* KernelResultText(KV_RESULT code) noexcept {
  const ResultEntry* e = Find(code);
  return e != nullptr ? e->text : "Unknown result code.";
}
