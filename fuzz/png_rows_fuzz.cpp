// The PDF companion's reader of the renderer's PNG output (R, G, B, A rows,
// for a page whose background stays transparent), with the checks of
// renderer_rows_fuzz.h.
#include "png_rows.h"
#include "renderer_rows_fuzz.h"

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::CheckRowReader<kvpdf::PngRowReader>(data, size, 4, fuzz::RowsBeforeFailure::kMayDiffer, "PNG rows");
}
