// An EPS file with its box comments set to a box: %%BoundingBox (whole
// points, outwards) and %%HiResBoundingBox, in the header and, where the
// header says "(atend)", in the trailer; a missing one is added beside the
// other. Only those comment lines change: every other byte of the
// PostScript stays as it was. A DOS EPS file gets its PostScript section
// rewritten so and its header's offsets and lengths (and checksum, unless
// it is FFFF) made to match; its previews and every byte outside the
// section are kept as they were.
//
// The header is the lines up to %%EndComments, %%BeginProlog or
// %%BeginSetup, or to the first line that is no comment; the trailer is
// what follows the last %%Trailer line (one is added at the end when an
// "(atend)" box has none).
#ifndef KV_EPS_BOX_COMMENTS_H
#define KV_EPS_BOX_COMMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvtypes.h"

namespace eps {

struct Box {
  double llx = 0, lly = 0, urx = 0, ury = 0;
};

// SUCCESS with *out; ERROR_INVALID_FORMAT when data is neither PostScript
// ("%!") nor DOS EPS with a PostScript section; ERROR_DAMAGED_FILE for a DOS
// EPS header whose sections overlap the PostScript or leave the file, or
// whose new offsets would not fit 32 bits; ERROR_INVALID_PARAMETER for a box
// without area or not finite; ERROR_NO_MEMORY.
KV_RESULT RewriteBoxComments(const uint8_t* data, size_t length, const Box& box, std::vector<uint8_t>* out) noexcept;

}  // namespace eps

#endif
