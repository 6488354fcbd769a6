// What every renderer process gets, one-shot (gs_process.cpp) or warm
// (gs_pool.cpp): the switches that make Ghostscript safe whatever it is
// asked, a private, empty folder that goes away with everything in it, and a
// minimal environment.
#ifndef KV_SANDBOX_H
#define KV_SANDBOX_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvtypes.h"

namespace kvgs {

// In front of every caller's arguments: SAFER, never a prompt or a pause,
// and PostScript's own output on stderr, so it can never be mixed into a
// raster on stdout.
const std::vector<std::string>& SafetySwitches();

// The environment of a renderer whose temporary files and home are dir.
std::vector<std::string> MinimalEnvironment(const std::string& dir);

// The folder private folders are made in: $TMPDIR when that is an absolute
// path, else /tmp.
std::string TemporaryBase();

// A folder of its own under TemporaryBase(), removed with everything in
// it when the guard goes.
class PrivateDir {
 public:
  PrivateDir() = default;
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  bool Make();
  // Removes it now.
  void Remove();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int64_t NowMs();

// What a system call that could not make a descriptor or a process answers:
// ERROR_SYSTEM_LIMIT for the limits of open files and processes (EMFILE,
// ENFILE, EAGAIN), ERROR_NO_MEMORY for memory, `otherwise` for the rest.
KV_RESULT SystemFailure(int error, KV_RESULT otherwise);

// Gives the pipe that carries a renderer's page room for a whole page of
// ordinary size (1 MiB, the system's usual ceiling), so the renderer seldom
// waits for the host to read; at a 64 KiB default a 568 x 568 RGB page
// stops it 15 times, each a wake-up of the host and of the renderer, which
// on a busy machine costs more than the copying. Best effort: the pipe
// works at any size.
void WidenPagePipe(int fd);

}  // namespace kvgs

#endif
