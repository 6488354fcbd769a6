// Shared by the fuzz targets: the process set-up (fake companions on the
// library path, a private temporary directory, a small pixel limit) and the
// checks that turn a wrong answer or a leaked resource into a crash libFuzzer
// records.
#ifndef KV_FUZZ_SUPPORT_H
#define KV_FUZZ_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "kvdebug.h"
#include "kvkrnx.h"

namespace fuzz {

// Large enough for every image a corpus file asks for, small enough that a
// header claiming a huge bitmap is refused before anything is touched.
inline constexpr uint64_t kPixelLimit = 1u << 22;

inline std::string& TempDir() {
  static std::string dir;
  return dir;
}

[[noreturn]] inline void Trap(const char* what, long long value) {
  std::fprintf(stderr, "fuzz check failed: %s (%lld)\n", what, value);
  std::abort();
}

// Empties and removes DIR once this process has ended, however it ends: a
// crash that libFuzzer records and a death test's child leave by abort or
// _exit, past every atexit handler. The remover is a grandchild (no test
// sees a child of its own) that waits for the end of a pipe whose writing
// end only this process holds, and uses nothing but system calls, since
// the host may have had threads when it forked.
inline void RemoveWhenProcessEnds(const char* dir) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) Trap("pipe2", errno);
  const pid_t child = fork();
  if (child < 0) Trap("fork", errno);
  if (child == 0) {
    if (fork() != 0) _exit(0);
    // Nothing of the host but the reading end stays open here, so no pipe
    // the host shares with its own parent waits for this process.
    if (ends[0] > 3) close_range(3, static_cast<unsigned>(ends[0]) - 1, 0);
    close_range(static_cast<unsigned>(ends[0]) + 1, ~0u, 0);
    char byte;
    while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const int folder = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      alignas(dirent64) char entries[4096];
      // Removing while listing may hide entries from the listing: list
      // again until a pass removes nothing.
      for (bool removed = true; removed;) {
        removed = false;
        lseek(folder, 0, SEEK_SET);
        long got;
        while ((got = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0) {
          for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (unlinkat(folder, name, 0) == 0 || unlinkat(folder, name, AT_REMOVEDIR) == 0) removed = true;
          }
        }
      }
      close(folder);
    }
    rmdir(dir);
    _exit(0);
  }
  close(ends[0]);
  waitpid(child, nullptr, 0);
  // ends[1] stays open for the life of this process, closed on exec.
}

// Process set-up, from LLVMFuzzerInitialize: companions come from the fakes,
// temporary files go to a directory of this process only, so that a file
// left behind is seen. A replay test runs several targets' set-ups in one
// process: they share the one directory.
inline void Setup() {
  setenv("KV_LIBRARY_PATH", KV_FAKES_DIR, 1);
  KernelSetPixelLimit(kPixelLimit);
  if (!TempDir().empty()) return;
  // In memory where the system has it: the targets create, sync and remove
  // a file on nearly every input, which a disk makes the slowest part.
  char shm[] = "/dev/shm/kvfuzz.XXXXXX";
  char tmp[] = "/tmp/kvfuzz.XXXXXX";
  const char* dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr) Trap("mkdtemp", 0);
  TempDir() = dir;
  setenv("TMPDIR", dir, 1);
  RemoveWhenProcessEnds(dir);
}

// The initialiser of a target that needs nothing beyond Setup.
#define KV_FUZZ_INITIALIZE_WITH_SETUP()                    \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {     \
    fuzz::Setup();                                         \
    return 0;                                              \
  }

inline int CountTempFiles() {
  DIR* d = opendir(TempDir().c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

// Nothing the call made may outlive it.
struct Baseline {
  uint64_t blocks = KernelDebugLiveBlocks();
  int64_t handles = KernelDebugLiveHandles();
  int64_t streams = KernelDebugLiveMemoryStreams();
  int temps = CountTempFiles();

  void Check(const char* where) const {
    if (KernelDebugLiveBlocks() != blocks) {
      std::fprintf(stderr, "%s: live blocks:\n", where);
      KernelDebugListBlocks(
          [](const char* file, int32_t line, uint64_t size, void*) {
            std::fprintf(stderr, "  %s:%d %llu bytes\n", file, line, static_cast<unsigned long long>(size));
          },
          nullptr);
      Trap("kernel block leaked", static_cast<long long>(KernelDebugLiveBlocks() - blocks));
    }
    if (KernelDebugLiveHandles() != handles) Trap("handle leaked", KernelDebugLiveHandles() - handles);
    if (KernelDebugLiveMemoryStreams() != streams) {
      Trap("memory stream leaked", KernelDebugLiveMemoryStreams() - streams);
    }
    if (CountTempFiles() != temps) Trap("temporary file left behind", CountTempFiles() - temps);
  }
};

inline bool OneOf(KV_RESULT r, std::initializer_list<KV_RESULT> allowed) {
  for (KV_RESULT a : allowed) {
    if (a == r) return true;
  }
  return false;
}

inline void Expect(bool ok, const char* what, long long value) {
  if (!ok) Trap(what, value);
}

// The bytes as a memory stream, and a handle on it as the kernel would give
// fltInfo. Closed in reverse order by the destructor.
struct MemoryFile {
  KvMemoryStream* stream = nullptr;
  KV_HANDLE handle = KV_INVALID_HANDLE;
  MemoryFile(const void* data, size_t size) {
    if (KernelOpenMemoryStream(&stream, 0, 4, data, static_cast<int64_t>(size)) != SUCCESS) {
      Trap("memory stream not opened", 0);
    }
    handle = KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ);
    if (handle == KV_INVALID_HANDLE) Trap("memory stream not readable", 0);
  }
  ~MemoryFile() {
    if (handle != KV_INVALID_HANDLE) KernelClose(handle);
    if (stream != nullptr) KernelCloseMemoryStream(stream, 0, 0);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

}  // namespace fuzz

#endif
