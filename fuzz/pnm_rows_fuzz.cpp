// The PDF companion's reader of the renderer's PPM output (R, G, B rows),
// with the checks of renderer_rows_fuzz.h.
#include "pnm_rows.h"
#include "renderer_rows_fuzz.h"

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::CheckRowReader<kvpdf::PnmRowReader>(data, size, 3, fuzz::RowsBeforeFailure::kSame, "PPM rows");
}
