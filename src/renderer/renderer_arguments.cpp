/*
 * Sorts the words of a Ghostscript command line into leading switches and the ordered steps after
 * them, by their spelling alone; nothing is opened or run.
 */
#include "renderer_arguments.h"

namespace kvgs {
namespace {

bool IsPermit(const std::string& word) { return word.compare(0, sizeof kPermitFileRead - 1, kPermitFileRead) == 0; }

}  // namespace

bool IsSwitch(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

size_t LeadingSwitches(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && IsSwitch(args[i]) && args[i] != "-c" && args[i] != "-f" && !IsPermit(args[i])) ++i;
  return i;
}

bool ParseJobSteps(const std::vector<std::string>& args, size_t from, std::vector<JobStep>* steps) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // IsSwitch is false for "-" and "-1", so after -c both are taken as code, while "-dX" ends the
    // code.
    if (a == "-c") {
      while (i + 1 < args.size() && !IsSwitch(args[i + 1])) steps->push_back({JobStep::Kind::kCode, args[++i]});
    } else if (a == "-f") {
      // The next word is taken even when it starts with '-'; a last -f adds no step.
      if (i + 1 < args.size()) steps->push_back({JobStep::Kind::kFile, args[++i]});
    } else if (IsPermit(a)) {
      steps->push_back({JobStep::Kind::kPermitRead, a.substr(sizeof kPermitFileRead - 1)});
    } else if (a == "-" || IsSwitch(a)) {
      // Steps found before this word stay in *steps.
      return false;
    } else {
      steps->push_back({JobStep::Kind::kFile, a});
    }
  }
  return true;
}

}  // namespace kvgs
