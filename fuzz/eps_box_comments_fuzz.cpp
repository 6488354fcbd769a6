// The box comments rewrite on its own: the first 8 bytes give the box (four
// signed 16-bit values, in quarter points), the rest is the file. Only
// defined answers; on SUCCESS every line of the PostScript but the box
// comments and %%Trailer lines is kept, in order, and a DOS EPS file's other
// sections are kept byte for byte where its new header says they are.
#include <cstring>
#include <string>
#include <vector>

#include "box_comments.h"
#include "fuzz_support.h"

namespace {

// The lines of text, without their ends, but those the rewrite may add or
// change.
std::vector<std::string> KeptLines(const uint8_t* p, size_t n) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < n) {
    size_t stop = at;
    while (stop < n && p[stop] != '\r' && p[stop] != '\n') ++stop;
    const std::string line(reinterpret_cast<const char*>(p + at), stop - at);
    if (line.rfind("%%BoundingBox:", 0) != 0 && line.rfind("%%HiResBoundingBox:", 0) != 0 &&
        line.rfind("%%Trailer", 0) != 0) {
      lines.push_back(line);
    }
    if (stop < n && p[stop] == '\r') ++stop;
    if (stop < n && p[stop] == '\n') ++stop;
    at = stop;
  }
  return lines;
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  double v[4];
  for (int i = 0; i < 4; ++i) v[i] = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8) / 4.0;
  const eps::Box box{v[0], v[1], v[2], v[3]};
  const uint8_t* file = data + 8;
  const size_t length = size - 8;
  std::vector<uint8_t> out;
  const KV_RESULT r = eps::RewriteBoxComments(file, length, box, &out);
  fuzz::Expect(r == SUCCESS || r == ERROR_INVALID_FORMAT || r == ERROR_DAMAGED_FILE || r == ERROR_INVALID_PARAMETER,
               "result", r);
  if (r != SUCCESS) return 0;
  fuzz::Expect(box.urx > box.llx && box.ury > box.lly, "a box without area taken", 0);
  const bool dos = length >= 30 && Le32(file) == 0xC6D3D0C5u;
  if (!dos) {
    fuzz::Expect(KeptLines(file, length) == KeptLines(out.data(), out.size()), "a line of program changed", 0);
    return 0;
  }
  fuzz::Expect(out.size() >= 30 && Le32(out.data()) == 0xC6D3D0C5u, "the header", 0);
  const uint32_t psAt = Le32(out.data() + 4), psLength = Le32(out.data() + 8);
  fuzz::Expect(psAt == Le32(file + 4) && psAt <= out.size() && psLength <= out.size() - psAt, "the section", psAt);
  fuzz::Expect(KeptLines(file + psAt, Le32(file + 8)) == KeptLines(out.data() + psAt, psLength),
               "a line of the section's program changed", 0);
  for (const size_t field : {size_t{12}, size_t{20}}) {
    const uint32_t was = Le32(file + field), now = Le32(out.data() + field), bytes = Le32(file + field + 4);
    fuzz::Expect(Le32(out.data() + field + 4) == bytes, "a preview's length", field);
    if (was == 0) continue;
    fuzz::Expect(now <= out.size() && bytes <= out.size() - now, "a preview past the end", now);
    fuzz::Expect(std::memcmp(file + was, out.data() + now, bytes) == 0, "a preview's bytes", field);
  }
  return 0;
}
