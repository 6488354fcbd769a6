// The sandbox parts every renderer shares.
#include "sandbox.h"

#include <fcntl.h>

#include <cerrno>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "gs_guard.h"

namespace kvgs {

const std::vector<std::string>& SafetySwitches() {
  // Built once, on the first call, even when several service threads arrive together; the returned
  // reference stays valid afterwards.
  static const std::vector<std::string> switches = {"-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOPROMPT", "-q",
                                                    "-sstdout=%stderr"};
  return switches;
}

std::vector<std::string> MinimalEnvironment(const std::string& dir) {
  // Nothing is copied from the calling process's environment, so its locale and variables don't
  // carry over into this list.
  return {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + dir, "TEMP=" + dir, "HOME=" + dir};
}

PrivateDir::~PrivateDir() { Remove(); }

void PrivateDir::Remove() {
  if (!path_.empty()) RemoveFolder(path_.c_str());
  // An empty path marks nothing to remove, so the destructor does nothing after an explicit
  // Remove().
  path_.clear();
}

std::string TemporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] == '/' ? base : "/tmp";
}

bool PrivateDir::Make() {
  std::string tmpl = TemporaryBase() + "/kvgs-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) return false;
  path_ = buffer.data();
  return true;
}

KV_RESULT SystemFailure(int error, KV_RESULT otherwise) {
  if (error == EMFILE || error == ENFILE || error == EAGAIN) return ERROR_SYSTEM_LIMIT;
  if (error == ENOMEM) return ERROR_NO_MEMORY;
  return otherwise;
}

int64_t NowMs() {
  timespec ts{};
  // Monotonic, so setting the wall clock can't shift deadlines; only differences between readings
  // mean anything.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void WidenPagePipe(int fd) {
  constexpr int kPagePipeBytes = 1 << 20;
  // The size belongs to the pipe, not to one end, so RunOnService can pass the read end.
  if (fcntl(fd, F_SETPIPE_SZ, kPagePipeBytes) < 0) {
    // Above the system's ceiling, or past this user's pipe allowance: the
    // default size stays.
  }
}

}  // namespace kvgs
