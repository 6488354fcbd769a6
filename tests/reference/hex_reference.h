// The plain loops the filter's hex fast paths must equal, and the portable
// decoding loop to set beside the vector one in the same build. For tests,
// fuzzers and benchmarks: never linked into the plug-in.
#ifndef EPS_HEX_REFERENCE_H
#define EPS_HEX_REFERENCE_H

#include "hex_codec.h"

namespace eps::hex {

// EncodeRow's rules, one byte at a time.
void EncodeReference(const uint8_t* bytes, size_t count, char* out) noexcept;
// DecodeFast's rules, one byte at a time, straight from IsSkipped and DigitValue.
size_t DecodeReference(RowDecoder& decoder, const uint8_t* input, size_t length) noexcept;
// DecodeFast's loop without its vector step: what a portable build decodes with.
size_t DecodeTable(RowDecoder& decoder, const uint8_t* input, size_t length) noexcept;

}  // namespace eps::hex

#endif
