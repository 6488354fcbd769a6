// epsx: dispatch to the commands.
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "epsx.h"

#ifndef EPSX_VERSION
#define EPSX_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  using namespace epsx;
  // libtiff speaks to stderr by default; the tool reports failures itself.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  if (argc < 2) {
    std::fputs(MainHelp().c_str(), stderr);
    return kExitUsage;
  }
  InstallInterruptHandling();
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
  try {
    int status = -1;
    if (std::strcmp(command, "info") == 0) status = InfoCommand(argc, argv);
    if (std::strcmp(command, "convert") == 0) status = ConvertCommand(argc, argv);
    if (std::strcmp(command, "save") == 0) status = SaveCommand(argc, argv);
    ExitIfInterrupted();
    if (status >= 0) return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "epsx: %s\n", e.what());
    return kExitFailed;
  }
  return UsageError(nullptr, std::string("unknown command '") + command + "'");
}
