// Names and one-line texts of the result codes, for messages.
#include "kernel_internal.h"

namespace {

struct ResultEntry {
  KV_RESULT code;
  const char* name;
  const char* text;
};

constexpr ResultEntry kResults[] = {
    {SUCCESS, "SUCCESS", "Done."},
    {FAILURE, "FAILURE", "The file was not recognised."},
    {ERROR_NO_MEMORY, "ERROR_NO_MEMORY", "Out of memory."},
    {ERROR_FILE_WRITE, "ERROR_FILE_WRITE", "The file could not be written in full."},
    {ERROR_FILE_READ, "ERROR_FILE_READ", "The file could not be read in full."},
    {ERROR_TEMP_FILE, "ERROR_TEMP_FILE", "A temporary file could not be made or written."},
    {ERROR_INVALID_FORMAT, "ERROR_INVALID_FORMAT", "The file's format is not one this filter loads."},
    {ERROR_FILE_OPEN, "ERROR_FILE_OPEN", "The file could not be opened."},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "A required argument is missing or out of range."},
    {ERROR_FILE_CREATE, "ERROR_FILE_CREATE", "The output file could not be created."},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", "The operation is not supported."},
    {ERROR_INVALID_BITS_PER_PIXEL, "ERROR_INVALID_BITS_PER_PIXEL",
     "The number of bits per pixel is not supported."},
    {ERROR_WMF_MISSING, "ERROR_WMF_MISSING", "The WMF filter is missing or incomplete."},
    {ERROR_PDF_MISSING, "ERROR_PDF_MISSING", "The PDF filter or codec is missing or incomplete."},
    {ERROR_TIFF_MISSING, "ERROR_TIFF_MISSING", "The TIFF filter is missing or incomplete."},
    {ERROR_EPS_NO_SECTION, "ERROR_EPS_NO_SECTION", "No section of the DOS EPS file was accepted."},
    {ERROR_SVG_MISSING, "ERROR_SVG_MISSING", "The SVG codec is missing or incomplete."},
    {ERROR_IMAGE_TOO_LARGE, "ERROR_IMAGE_TOO_LARGE", "The image is larger than the kernel allows."},
    {ERROR_BITMAP_NOT_READY, "ERROR_BITMAP_NOT_READY", "Rows arrived for a bitmap that was never set up."},
    {ERROR_NO_FILTER, "ERROR_NO_FILTER", "No filter recognised the file."},
    {ERROR_TIME_LIMIT, "ERROR_TIME_LIMIT", "The renderer ran past its time limit and was stopped."},
    {ERROR_RENDERER_MISSING, "ERROR_RENDERER_MISSING", "The external renderer program is not installed."},
    {ERROR_RENDER_FAILED, "ERROR_RENDER_FAILED", "The renderer reported an error in the document."},
    {ERROR_DAMAGED_FILE, "ERROR_DAMAGED_FILE", "A structure inside the file is damaged or truncated."},
    {ERROR_FILTER_INVALID, "ERROR_FILTER_INVALID", "A filter library lacks a required entry point."},
};

const ResultEntry* Find(KV_RESULT code) {
  for (const auto& e : kResults) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

extern "C" const char* KernelResultName(KV_RESULT code) noexcept {
  const ResultEntry* e = Find(code);
  return e != nullptr ? e->name : "UNKNOWN_RESULT";
}

extern "C" const char* KernelResultText(KV_RESULT code) noexcept {
  const ResultEntry* e = Find(code);
  return e != nullptr ? e->text : "Unknown result code.";
}
