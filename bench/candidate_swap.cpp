// Linked into epsx_bench_candidate only: the candidates take the place of the
// filter's statement reader and hex codec (the archive's own objects are then
// never pulled in), so fltSave, fltLoad and fltInfo can be measured with them
// end to end. In that binary BM_HexDecodeFast and BM_HexEncodeReference run
// the vector code too; compare the fltSave/fltLoad/fltInfo rows.
#include "hex_codec.h"
#include "hex_simd.h"
#include "statement_reader.h"
#include "statement_window.h"

namespace eps {

KV_RESULT ReadStatement(KV_HANDLE handle, char* statement, const char* defAlias) noexcept {
  return kvbench::ReadStatementWindowed(handle, statement, defAlias);
}

namespace hex {

void EncodeRow(const uint8_t* bytes, size_t count, char* out) noexcept { kvbench::EncodeRowSimd(bytes, count, out); }

size_t DecodeFast(RowDecoder& decoder, const uint8_t* input, size_t length) noexcept {
  return kvbench::DecodeSimd(decoder, input, length);
}

// The plain loop, as in the filter.
size_t DecodeReference(RowDecoder& d, const uint8_t* input, size_t length) noexcept {
  size_t i = 0;
  while (i < length && d.digitsDone < d.digitsNeeded) {
    const uint8_t b = input[i++];
    if (IsSkipped(b)) continue;
    const uint8_t v = DigitValue(b);
    const int64_t k = d.digitsDone++;
    if ((k & 1) == 0) {
      d.row[k / 2] = static_cast<uint8_t>(v << 4);
    } else {
      d.row[(k - 1) / 2] |= v;
    }
  }
  return i;
}

}  // namespace hex
}  // namespace eps
