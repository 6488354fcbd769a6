// The kernel's confinement for every child the runner starts (one-shot
// Ghostscript, the project's own programs, the warm renderer and its jobs),
// on top of the guard's limits:
//
// - Files (Landlock): the child reads only what a renderer needs (its
//   libraries, Ghostscript's resources, fonts and fontconfig, the colour
//   profiles: kReadRoots in confine.cpp), its own program, its document and
//   its /proc entry; it writes only inside its private folder and the one
//   output file its command line names; it executes nothing but its own
//   program (and that program's interpreter).
// - Network: no TCP bind or connect (Landlock), no socket() of any family
//   and no connect/bind/listen/accept (seccomp); socketpair stays, it
//   reaches nobody.
// - Exec: one execve, of the program's own path, then none (seccomp: the
//   path's address in the child; Landlock: the program's file).
// - Signals and other processes: nothing outside its own Landlock domain
//   (the child and what it starts) may be signalled, traced or read through
//   /proc; seccomp also refuses signals to every process (-1) and to the
//   host, and ptrace, process_vm_* and pidfd_getfd outright.
//
// Where the kernel lacks a feature the rest still applies; the host says so
// once on stderr when a whole layer is missing (NoteMissingConfinement). The filter is built with
// libseccomp where allocating is fine (before fork); everything a child
// calls between fork and exec is a system call on plain data.
#ifndef KV_CONFINE_H
#define KV_CONFINE_H

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvgs {

// A seccomp program, ready to install.
class SyscallFilter {
 public:
  // Builds the filter. execPath: the address of the path string the
  // child's one execve will be given (the same address after fork), or null
  // for no execve at all; anyExec: execve is not limited (a program the
  // host chose may start its own). host: the process no signal may reach,
  // with its group (0: none). False when libseccomp could not build it.
  bool Build(const char* execPath, bool anyExec, pid_t host);
  // Installs it in the calling process (system calls only). False when the
  // kernel refused it or nothing was built.
  bool Install() const;
  bool empty() const { return code_.empty(); }

 private:
  std::vector<sock_filter> code_;
};

// The files a child may touch beyond kReadRoots. Strings must outlive the
// fork; interpreters are found in the host (FindInterpreters).
struct FileRules {
  const char* folder = nullptr;      // everything beneath: make, change, remove, read
  const char* outputFile = nullptr;  // read and write (made if missing); null: none
  const char* program = nullptr;     // read and execute; null: no execute at all
  const char* interpreters[2] = {nullptr, nullptr};  // the program's own, read and execute
  int document = -1;                 // the descriptor's file may be read; -1: none
};

// The interpreters the kernel loads to execute `program`: the one a "#!"
// line names and the ELF loader of whichever of the two is an ELF file.
// At most two; reads the first block of each file.
std::vector<std::string> FindInterpreters(const std::string& program);

// Confines the calling process (and what it starts) to `rules` and
// kReadRoots, where the kernel's Landlock allows it; with no_new_privs.
// System calls only.
void ConfineFiles(const FileRules& rules);

// Landlock's ABI on this kernel (0: none).
int LandlockAbi();

// Once per process: a line on stderr when the kernel has no Landlock or no
// seccomp filters.
void NoteMissingConfinement();

// Kills every process this one has as a child, and those that become its
// children as they lose their parents (this process is their subreaper),
// and reaps them, until none is left. System calls only.
void KillAllChildren();

}  // namespace kvgs

#endif
