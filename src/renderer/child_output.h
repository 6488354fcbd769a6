// What a program of the project's own that the renderer's runner starts
// (kvpdf-svg, kvsvg-draw) writes: its answer on standard output, a pipe the
// runner reads, written whole or not at all.
#ifndef KV_RENDERER_CHILD_OUTPUT_H
#define KV_RENDERER_CHILD_OUTPUT_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kvgs {

// False when the pipe was closed or failed before count bytes went out.
inline bool WriteAll(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = write(STDOUT_FILENO, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kvgs

#endif
