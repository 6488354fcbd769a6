// epsx: dispatch to the commands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "epsx.h"

#ifndef EPSX_VERSION
#define EPSX_VERSION "0.0.0"
#endif

namespace {

using namespace epsx;

// What a command printed must have reached standard output (a full disk, a
// closed pipe): otherwise the run failed, whatever the command answered.
int CheckedOutput(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int reason = errno;
  if (flushed && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "epsx: standard output: %s\n", reason != 0 ? std::strerror(reason) : "write error");
  return kExitFailed;
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(MainHelp().c_str(), stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0) {
    std::fputs(MainHelp().c_str(), stdout);
    return kExitOk;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("epsx %s\n", EPSX_VERSION);
    return kExitOk;
  }
  // Only the commands that do work watch for signals: a help text or the
  // version starts no thread.
  InstallInterruptHandling();
  try {
    int status = -1;
    if (std::strcmp(command, "info") == 0) status = InfoCommand(argc, argv);
    if (std::strcmp(command, "convert") == 0) status = ConvertCommand(argc, argv);
    if (std::strcmp(command, "save") == 0) status = SaveCommand(argc, argv);
    if (std::strcmp(command, "preview") == 0) status = PreviewCommand(argc, argv);
    if (std::strcmp(command, "service") == 0) status = ServiceCommand(argc, argv);
    ExitIfInterrupted();
    if (status >= 0) return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "epsx: %s\n", e.what());
    return kExitFailed;
  }
  return UsageError(nullptr, std::string("unknown command '") + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  return CheckedOutput(Run(argc, argv));
}
