// The grammar of a Ghostscript command line as the renderer uses it, stated
// once for the host that splits a run for a warm renderer (gs_pool.cpp) and
// for the warm renderer that runs a job's part (renderer_main.cpp):
//
//   switches... then steps: -c WORD... (code, up to the next switch),
//   -f FILE, --permit-file-read=PATH, or a plain FILE.
//
// A word is a switch when it starts with '-' and is longer than that, but is
// not a negative number ("-1" is PostScript code).
#ifndef KV_RENDERER_ARGUMENTS_H
#define KV_RENDERER_ARGUMENTS_H

#include <cstddef>
#include <string>
#include <vector>

namespace kvgs {

inline constexpr char kPermitFileRead[] = "--permit-file-read=";

bool IsSwitch(const std::string& word);

// One step of a job: run a piece of code, run a file, or let the job read a path.
struct JobStep {
  enum class Kind { kCode, kFile, kPermitRead };
  Kind kind;
  std::string text;
};

// How many of args are the switches a renderer is started with: up to the
// first step.
size_t LeadingSwitches(const std::vector<std::string>& args);

// The steps of args[from..]. False when a word is not one (a switch other
// than -c, -f and --permit-file-read=, or "-": standard input, which only a
// one-shot child reads).
bool ParseJobSteps(const std::vector<std::string>& args, size_t from, std::vector<JobStep>* steps);

}  // namespace kvgs

#endif
