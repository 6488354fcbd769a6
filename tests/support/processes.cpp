#include "processes.h"

#include "renderer_wire.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace kvtest {

std::vector<int> ChildrenOf(int pid) {
  std::vector<int> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // Read without a stream: the process may be gone by now, and a stream
    // throws on that read error.
    std::string text;
    const int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char chunk[1024];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one: "42 (a) b) S 7" gives parent 7.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      children.push_back(std::atoi(e->d_name));
    }
  }
  closedir(proc);
  return children;
}

std::string ProgramOf(int pid) {
  char target[PATH_MAX];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

bool IsSpareJob(int pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[32] = {};
  const ssize_t n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  return n > 0 && std::string(name, static_cast<size_t>(n)) == std::string(kvgs::wire::kSpareName) + "\n";
}

std::vector<int> JobsOf(int renderer) {
  std::vector<int> jobs;
  for (int child : ChildrenOf(renderer)) {
    if (!IsSpareJob(child)) jobs.push_back(child);
  }
  return jobs;
}

std::vector<int> LeftoverProcesses() {
  // A renderer answers a cancelled job at once and reaps it after: a job
  // may take a moment more to be gone. One still there after a while is
  // left over.
  std::vector<int> left;
  for (int round = 0; round < 200; ++round) {
    left.clear();
    for (int child : ChildrenOf(getpid())) {
      if (ProgramOf(child) != "kvpdf-renderer") {
        left.push_back(child);
        continue;
      }
      for (int job : JobsOf(child)) left.push_back(job);
    }
    if (left.empty()) break;
    ::usleep(10000);
  }
  return left;
}

void EndIdleRenderers() {
  // The filter's renderers, and the vector codec's own.
  for (const auto& [library, entry] : {std::pair{"libKvPdfx.so", "KvPdfxEndIdleRenderers"},
                                       std::pair{"libKcVecx.so", "KcVecxEndIdleRenderers"}}) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    if (auto end = reinterpret_cast<void (*)()>(dlsym(handle, entry))) end();
    dlclose(handle);
  }
}

}  // namespace kvtest
