// Vector hex row coding, a drop-in candidate for eps::hex::DecodeFast and
// eps::hex::EncodeRow. Same contract, same results byte for byte: the plain
// loops in hex_codec.cpp stay the reference, tests/perf proves the equality.
//
// SSE2 only, so it needs no run-time dispatch on x86-64; elsewhere the
// functions fall back to the table loop.
#ifndef KV_BENCH_HEX_SIMD_H
#define KV_BENCH_HEX_SIMD_H

#include <cstddef>
#include <cstdint>

#include "hex_codec.h"

namespace kvbench {

// As eps::hex::DecodeFast: consumes input until the row has its digits or the
// input is spent, answers the bytes consumed.
size_t DecodeSimd(eps::hex::RowDecoder& decoder, const uint8_t* input, size_t length) noexcept;

// As eps::hex::EncodeRow: 2 * count upper-case digits, no terminator.
void EncodeRowSimd(const uint8_t* bytes, size_t count, char* out) noexcept;

}  // namespace kvbench

#endif
