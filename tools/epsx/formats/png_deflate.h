// The PNG writer's fast default packing: rows filtered here and packed in
// pieces of about kPngPieceBytes, each an independent deflate stream ended
// on a byte boundary, joined into the one zlib stream that the IDAT chunks
// hold. Pieces that do not depend on one another can be packed at once, on
// the cores a conversion running alone leaves idle.
#ifndef EPSX_FORMATS_PNG_DEFLATE_H
#define EPSX_FORMATS_PNG_DEFLATE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "epsx.h"

namespace epsx {

// Filtered row bytes a piece holds at most (at least one row): large enough
// that cutting the stream costs under a thousandth of the file, small enough
// that the pieces of a page share out among the threads.
inline constexpr size_t kPngPieceBytes = size_t{1} << 20;
// Threads packing one PNG at most, when it is the only conversion running.
inline constexpr int kMaxPngThreads = 4;

// The IDAT chunks of an 8-bit picture of rows.channels() samples a pixel,
// after the header the caller wrote; then IEND. threads: how many may pack
// at once (1: this thread alone). False with *error set when writing fails
// or memory runs out.
bool WritePngImageData(std::FILE* file, ShapedRows& rows, int threads, std::string* error);

}  // namespace epsx

#endif
