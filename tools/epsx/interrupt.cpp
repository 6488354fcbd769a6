// SIGINT and SIGTERM: no new job starts, the renderers of the running ones
// are ended (their loads then fail and clean up after themselves), and the
// tool exits with 128 + the signal. Should a job not finish within a grace
// period (a long decode in a library), the temporaries it registered are
// removed and the tool exits all the same. A renderer never depends on this:
// it dies with the tool whatever ends it (SIGKILL included).
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "epsx.h"

namespace epsx {
namespace {

constexpr auto kGrace = std::chrono::seconds(3);
constexpr auto kStep = std::chrono::milliseconds(10);

std::atomic<int> g_signal{0};

// Never destroyed: the watcher may still use it while the process exits.
struct Temporaries {
  std::mutex mutex;
  std::set<std::string> files, folders;
};
Temporaries& Registry() {
  static auto* registry = new Temporaries();
  return *registry;
}

long ParentOf(const std::string& pid) {
  FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "re");
  if (f == nullptr) return -1;
  char line[512];
  const size_t n = std::fread(line, 1, sizeof(line) - 1, f);
  std::fclose(f);
  line[n] = 0;
  // "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'.
  const char* close = nullptr;
  for (const char* p = line; *p != 0; ++p) {
    if (*p == ')') close = p;
  }
  long ppid = -1;
  char state = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return ppid;
}

// Kills every child of this process: the renderers' guards, whose renderers
// die with them. Each is pinned by a pidfd before it is checked and signalled,
// so a pid reused meanwhile is never hit.
void EndRenderers() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const long self = static_cast<long>(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(e->d_name), 0));
    if (pidfd < 0) continue;
    if (ParentOf(e->d_name) == self) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
  }
  closedir(proc);
}

void RemoveTemporaries() {
  Temporaries& r = Registry();
  r.mutex.lock();  // held until the exit: nothing new is made meanwhile
  for (const std::string& f : r.files) unlink(f.c_str());
  for (const std::string& d : r.folders) rmdir(d.c_str());
}

// What is buffered goes out if it can: a stream a job holds while it waits on
// a pipe nobody reads would keep the flush, and the exit, waiting for ever,
// so the flush runs beside the watcher, which exits after wait whatever.
constexpr auto kFlushWait = std::chrono::milliseconds(500);
std::atomic<bool> g_flushed{false};

void FlushWithin(std::chrono::milliseconds wait) {
  try {
    std::thread([] {
      std::fflush(nullptr);
      g_flushed = true;
    }).detach();
  } catch (...) {
    return;  // no thread: no flush rather than a wait with no end
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!g_flushed && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kStep);
}

void Watch(sigset_t set) {
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  g_signal = sig;
  const auto end = std::chrono::steady_clock::now() + kGrace;
  while (std::chrono::steady_clock::now() < end) {
    EndRenderers();  // again and again: a job may be between two runs
    std::this_thread::sleep_for(kStep);
  }
  RemoveTemporaries();
  FlushWithin(kFlushWait);
  _exit(128 + sig);
}

}  // namespace

void InstallInterruptHandling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any other thread exists, so only the watcher takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(Watch, set).detach();
  } catch (...) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // without a watcher, the signals keep their default
  }
}

int InterruptSignal() { return g_signal.load(); }

void ExitIfInterrupted() {
  const int sig = g_signal.load();
  if (sig == 0) return;
  std::fprintf(stderr, "epsx: stopped by signal %d\n", sig);
  std::fflush(nullptr);
  _exit(128 + sig);
}

void RegisterTemporary(const std::string& path, bool folder) {
  Temporaries& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  (folder ? r.folders : r.files).insert(path);
}

void ForgetTemporary(const std::string& path) {
  Temporaries& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.files.erase(path);
  r.folders.erase(path);
}

}  // namespace epsx
