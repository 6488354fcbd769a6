// The kernel's confinement of a renderer child (confine.h).
#include "confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kvgs {
namespace {

// Landlock's rights and scopes by their kernel values: the system's header
// may be older than the kernel.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kFirstAbiRights = (1ULL << 13) - 1;  // execute .. make symlink
constexpr uint64_t kRefer = 1ULL << 13;                 // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;              // ABI 3
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;
constexpr uint64_t kRead = kReadFile | kReadDir;
constexpr uint64_t kNetTcp = (1ULL << 0) | (1ULL << 1);      // bind, connect; ABI 4
constexpr uint64_t kScopes = (1ULL << 0) | (1ULL << 1);      // abstract Unix sockets, signals; ABI 6
constexpr int kNetAbi = 4;
constexpr int kScopeAbi = 6;

// The ruleset's attributes as the newest kernels read them; an older one is
// handed the prefix it knows.
struct RulesetAttr {
  uint64_t fs;
  uint64_t net;
  uint64_t scoped;
};

// What a renderer reads besides its own program, document and folder: the
// libraries and the loader's cache, Ghostscript's resources (the Debian
// layout links fonts, CMaps and colour profiles to the folders beside),
// poppler's data, fonts and fontconfig's configuration and cache, the paper
// size and the time zone. Found with strace over the corpus (gs,
// kvpdf-renderer, kvpdf-svg).
struct ReadRoot {
  const char* path;
  uint64_t rights;
};
constexpr ReadRoot kReadRoots[] = {
    {"/usr/lib", kRead},
    {"/lib", kRead},
    {"/lib64", kRead},
    {"/usr/lib64", kRead},
    {"/etc/ld.so.cache", kRead},
    {"/usr/share/ghostscript", kRead},
    {"/var/lib/ghostscript", kRead},
    {"/usr/share/color/icc", kRead},
    {"/usr/share/poppler", kRead},
    {"/usr/share/fonts", kRead},
    {"/usr/local/share/fonts", kRead},
    {"/usr/share/fontconfig", kRead},
    {"/etc/fonts", kRead},
    {"/var/cache/fontconfig", kRead},
    {"/etc/papersize", kRead},
    {"/etc/localtime", kRead},
    {"/usr/share/zoneinfo", kRead},
    {"/dev/null", kRead | kWriteFile},
    {"/dev/urandom", kRead},
    {"/proc/self", kRead},  // this process's own entry: its descriptors, its maps
};

// Adds a rule for the file fd is open on; rights beyond what the ruleset
// handles, or what a file that is no folder can have, are left out.
void AllowFd(int ruleset, int fd, uint64_t rights, uint64_t handled) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  rights &= handled;
  if (rights == 0) return;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = fd;
  syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
}

void AllowPath(int ruleset, const char* path, int flags, uint64_t rights, uint64_t handled) {
  if (path == nullptr) return;
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return;
  AllowFd(ruleset, fd, rights, handled);
  close(fd);
}

// Reads up to `count` bytes at `offset`; the count read.
ssize_t ReadAt(int fd, void* data, size_t count, off_t offset) {
  ssize_t n;
  do {
    n = pread(fd, data, count, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The ELF loader a program names (PT_INTERP), or empty.
std::string ElfInterpreter(int fd) {
  unsigned char header[64];
  if (ReadAt(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return {};
  if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[4] != 2 /* 64-bit */ || header[5] != 1 /* LE */) {
    return {};
  }
  uint64_t phoff = 0;
  uint16_t phentsize = 0, phnum = 0;
  std::memcpy(&phoff, header + 32, sizeof phoff);
  std::memcpy(&phentsize, header + 54, sizeof phentsize);
  std::memcpy(&phnum, header + 56, sizeof phnum);
  constexpr uint16_t kMaxHeaders = 64;  // a program has about ten
  constexpr uint32_t kInterp = 3;
  if (phentsize < 56 || phnum > kMaxHeaders) return {};
  for (uint16_t i = 0; i < phnum; ++i) {
    unsigned char ph[56];
    if (ReadAt(fd, ph, sizeof ph, static_cast<off_t>(phoff + uint64_t{i} * phentsize)) != 56) return {};
    uint32_t type = 0;
    uint64_t offset = 0, size = 0;
    std::memcpy(&type, ph, sizeof type);
    std::memcpy(&offset, ph + 8, sizeof offset);
    std::memcpy(&size, ph + 32, sizeof size);
    if (type != kInterp) continue;
    char path[256];
    if (size == 0 || size > sizeof path) return {};
    if (ReadAt(fd, path, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) return {};
    path[size - 1] = 0;
    return path;
  }
  return {};
}

// The interpreter a "#!" line names, or empty.
std::string ScriptInterpreter(int fd) {
  char line[256];
  const ssize_t n = ReadAt(fd, line, sizeof line - 1, 0);
  if (n < 3 || line[0] != '#' || line[1] != '!') return {};
  line[n] = 0;
  size_t at = 2;
  while (line[at] == ' ' || line[at] == '\t') ++at;
  size_t end = at;
  while (line[end] != 0 && line[end] != ' ' && line[end] != '\t' && line[end] != '\n') ++end;
  return std::string(line + at, end - at);
}

// A comparison of the first argument (libseccomp's macros leave a field to
// the compiler).
scmp_arg_cmp FirstArgument(scmp_compare op, uint64_t a, uint64_t b = 0) {
  scmp_arg_cmp c{};
  c.arg = 0;
  c.op = op;
  c.datum_a = a;
  c.datum_b = b;
  return c;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int LandlockAbi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::vector<std::string> FindInterpreters(const std::string& program) {
  std::vector<std::string> found;
  try {
    FdCloser file{open(program.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return found;
    std::string script = ScriptInterpreter(file.fd);
    if (!script.empty()) {
      found.push_back(script);
      FdCloser interpreter{open(script.c_str(), O_RDONLY | O_CLOEXEC)};
      if (interpreter.fd >= 0) {
        std::string loader = ElfInterpreter(interpreter.fd);
        if (!loader.empty()) found.push_back(loader);
      }
    } else {
      std::string loader = ElfInterpreter(file.fd);
      if (!loader.empty()) found.push_back(loader);
    }
  } catch (...) {
    found.clear();
  }
  return found;
}

void ConfineFiles(const FileRules& rules) {
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const int abi = LandlockAbi();
  if (abi < 1) return;
  RulesetAttr attr{};
  attr.fs = kFirstAbiRights | (abi >= 2 ? kRefer : 0) | (abi >= 3 ? kTruncate : 0);
  size_t size = sizeof attr.fs;
  if (abi >= kNetAbi) {
    attr.net = kNetTcp;  // no rule grants any: no TCP at all
    size += sizeof attr.net;
  }
  if (abi >= kScopeAbi) {
    attr.scoped = kScopes;
    size += sizeof attr.scoped;
  }
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return;
  const uint64_t handled = attr.fs;
  for (const ReadRoot& root : kReadRoots) AllowPath(ruleset, root.path, O_PATH, root.rights, handled);
  AllowPath(ruleset, rules.folder, O_PATH | O_DIRECTORY, handled & ~kExecute, handled);
  AllowPath(ruleset, rules.outputFile, O_WRONLY | O_CREAT, kReadFile | kWriteFile | kTruncate, handled);
  AllowPath(ruleset, rules.program, O_PATH, kReadFile | kExecute, handled);
  for (const char* interpreter : rules.interpreters) {
    AllowPath(ruleset, interpreter, O_PATH, kReadFile | kExecute, handled);
  }
  // The document is read anew through its descriptor's name; a memory file
  // is no path the kernel checks.
  if (rules.document >= 0) AllowFd(ruleset, rules.document, kReadFile, handled);
  syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(ruleset);
}

bool SyscallFilter::Build(const char* execPath, bool anyExec, pid_t host) {
  code_.clear();
  struct Context {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    ~Context() {
      if (ctx != nullptr) seccomp_release(ctx);
    }
  } c;
  if (c.ctx == nullptr) return false;
  const uint32_t refuse = SCMP_ACT_ERRNO(EACCES);
  const uint32_t forbid = SCMP_ACT_ERRNO(EPERM);
  bool ok = true;
  auto rule = [&](uint32_t action, int call, unsigned count, scmp_arg_cmp arg = {}) {
    ok = ok && seccomp_rule_add_array(c.ctx, action, call, count, &arg) == 0;
  };
  // No network: a renderer reaches nobody, whatever the address family.
  for (int call : {SCMP_SYS(socket), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(accept),
                   SCMP_SYS(accept4)}) {
    rule(refuse, call, 0);
  }
  if (!anyExec) {
    // The child's own execve passes exactly this address; after it, the
    // program's memory is its own and the address means nothing (Landlock
    // holds exec to the program's file besides).
    if (execPath != nullptr) {
      rule(refuse, SCMP_SYS(execve), 1, FirstArgument(SCMP_CMP_NE, reinterpret_cast<uintptr_t>(execPath)));
    } else {
      rule(refuse, SCMP_SYS(execve), 0);
    }
    rule(refuse, SCMP_SYS(execveat), 0);
  }
  // Signals: never to every process, nor to the host or its group. The
  // kernel reads a pid as 32 bits, so only those are compared.
  std::vector<uint32_t> targets = {static_cast<uint32_t>(-1)};
  if (host > 0) {
    targets.push_back(static_cast<uint32_t>(host));
    targets.push_back(static_cast<uint32_t>(-host));
    const pid_t group = getpgid(host);
    if (group > 0) targets.push_back(static_cast<uint32_t>(-group));
  }
  for (int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                   SCMP_SYS(rt_tgsigqueueinfo), SCMP_SYS(pidfd_open)}) {
    for (uint32_t target : targets) rule(forbid, call, 1, FirstArgument(SCMP_CMP_MASKED_EQ, 0xffffffffu, target));
  }
  // Other processes' memory and descriptors.
  for (int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                   SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal)}) {
    rule(forbid, call, 0);
  }
  if (!ok) return false;
  FdCloser out{static_cast<int>(syscall(SYS_memfd_create, "kvgs-filter", MFD_CLOEXEC))};
  if (out.fd < 0 || seccomp_export_bpf(c.ctx, out.fd) != 0) return false;
  struct stat st {};
  if (fstat(out.fd, &st) != 0 || st.st_size <= 0 || st.st_size % sizeof(sock_filter) != 0) return false;
  std::vector<sock_filter> code(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
  if (ReadAt(out.fd, code.data(), static_cast<size_t>(st.st_size), 0) != st.st_size) return false;
  code_.swap(code);
  return true;
}

bool SyscallFilter::Install() const {
  if (code_.empty()) return false;
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  sock_fprog program{};
  program.len = static_cast<unsigned short>(code_.size());
  program.filter = const_cast<sock_filter*>(code_.data());
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void NoteMissingConfinement() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only a whole layer missing is worth a line on every run; Landlock's
    // later rules (network, scope) missing is the documented fallback, the
    // filter covering most of it.
    uint32_t action = SECCOMP_RET_ERRNO;
    const bool seccomp = syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
    const bool landlock = LandlockAbi() >= 1;
    if (!seccomp || !landlock) {
      std::fprintf(stderr, "kvgs: note: this kernel has no %s; renderers run without it\n",
                   !seccomp && !landlock ? "Landlock and no seccomp"
                   : !seccomp            ? "seccomp"
                                         : "Landlock");
    }
  });
}

void KillAllChildren() {
  // "/proc/self/task/<pid>/children": the process has one thread.
  char path[64] = "/proc/self/task/";
  size_t at = std::strlen(path);
  char digits[16];
  int count = 0;
  for (long pid = getpid(); pid > 0 && count < 15; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
  while (count > 0) path[at++] = digits[--count];
  std::memcpy(path + at, "/children", sizeof "/children");
  for (;;) {
    const int list = open(path, O_RDONLY | O_CLOEXEC);
    if (list >= 0) {
      char text[4096];
      ssize_t n;
      long pid = 0;  // a number may run across two reads
      auto end = [&pid] {
        // Unreaped, so neither the pid nor its group can be another's.
        if (pid > 0) {
          kill(static_cast<pid_t>(-pid), SIGKILL);
          kill(static_cast<pid_t>(pid), SIGKILL);
        }
        pid = 0;
      };
      while ((n = read(list, text, sizeof text)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
          } else {
            end();
          }
        }
      }
      end();
      close(list);
    }
    // With the list, every child left was just killed: wait for one, then
    // look again (its own children are ours now). Without it only the dead
    // can be reaped.
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, list >= 0 ? 0 : WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped <= 0) return;
  }
}

}  // namespace kvgs
