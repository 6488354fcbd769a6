// The two processes of one Ghostscript run, as they run after fork: the guard
// and, below it, the renderer. Everything here is async-signal-safe (the host
// may have other threads): system calls on plain data prepared before fork.
//
// - The guard leads a new process group and watches two things: the renderer
//   (through a pidfd) and the run's lifeline, a pipe whose write end only the
//   host holds. The lifeline ends when the host ends the run or the host
//   process dies in any way (SIGKILL included), whatever thread started the
//   run; the guard then kills the renderer, reaps it, removes the private
//   folder and exits.
// - The renderer dies with the guard (PR_SET_PDEATHSIG; the guard has one
//   thread, so the signal follows the process). The guard is the subreaper
//   of everything below it: when the run ends it kills every descendant,
//   one that left the renderer's group or session too, so that nothing
//   outlives the run or holds its pipes open.
// - The renderer is confined (confine.h) between fork and exec.
// - The guard tells the host what happened through the report pipe, in
//   GuardRecord units: kStarted (value: 0), kExecFailed (errno) or
//   kSetupFailed (errno: the guard could not set the run up, a descriptor or
//   the renderer's process refused), then kEnded (the renderer's wait
//   status).
#ifndef KV_GS_GUARD_H
#define KV_GS_GUARD_H

#include <cstdint>

#include "confine.h"

namespace kvgs {

struct GuardRecord {
  enum Kind : int32_t { kStarted = 1, kExecFailed = 2, kEnded = 3, kSetupFailed = 4 };
  int32_t kind;
  int32_t value;
};

struct GuardSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int renderer[5];  // the renderer's 0..4: stdin, stdout, stderr, unused, the document (-1: none)
  int report;       // write end of the report pipe
  int lifeline;     // read end of the lifeline
  const char* folder;
  const FileRules* files;         // ConfineFiles before exec; null: not (a program the host chose may use its own files)
  const SyscallFilter* filter;    // installed right before exec; null or empty: none
  uint64_t addressSpaceLimit;
  uint64_t fileSizeLimit;
  uint32_t cpuSeconds;
};

[[noreturn]] void RunGuard(const GuardSetup& setup);

// Removes a folder and what is in it, with system calls only.
void RemoveFolder(const char* path);
// Bytes the files in a folder (and its folders) take on the disk.
uint64_t FolderBytes(const char* path);
// Bytes on the disk of the files that the children of `parent` hold open
// although no folder names them any more: a file deleted while open keeps
// its room until it is closed, and a folder's measure never sees it. The
// file `document` is open on (the run's input, a memory copy perhaps) is
// left out.
uint64_t UnlinkedBytesHeld(int parent, int document);

}  // namespace kvgs

#endif
