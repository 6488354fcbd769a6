// A warm renderer's job isolation: the input runs as a PostScript job on the
// process's warm renderer (any answer goes), then a fixed probe document
// runs on the same renderer and must give the bytes it gave in a fresh
// one-shot run. The probe draws, as rows of bits, what a job could leave
// for the next one to see: the font directories, resources and their
// categories, VM and font-cache figures, user and system parameters, the
// page device, the graphics state, userdict, and text, colour and an image.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gs_pool.h"
#include "gs_process.h"
#include "renderer_probe.h"

namespace {

// Short, so that a job that loops costs a second and not the default limit.
constexpr int kTimeLimitSeconds = 1;
constexpr uint64_t kAddressSpace = uint64_t{768} << 20;
// A job may print pages without end; what it prints is not looked at.
constexpr size_t kJobOutputLimit = size_t{4} << 20;

const std::string kProbe = std::string("%!PS\n") + kvtest::kStateProbeProcedures +
    "vmstatus num num num cachestatus 7 { num } repeat mark currentcacheparams ] { num } forall\n"
    "FontDirectory length num GlobalFontDirectory length num FontDirectory keys num GlobalFontDirectory keys num\n"
    "/Helvetica /Font resourcestatus { num num 1 } { 0 } ifelse num\n"
    "/Category each /Font each /Encoding each /ProcSet each /ColorSpace each\n"
    "currentsystemparams keys num currentuserparams keys num userdict keys num globaldict keys num\n"
    "systemdict length num userdict length num globaldict length num countdictstack num count num\n"
    "currentpagedevice keys num currentpagedevice /PageSize get aload pop num num\n"
    "matrix currentmatrix { 1000 mul num } forall currentlinewidth 100 mul num currentgray 255 mul num\n"
    "/Helvetica findfont 10 scalefont setfont 0.2 0.4 0.6 setrgbcolor 2 2 moveto (Hi!) show\n"
    "0 0.5 0 0.2 setcmykcolor 30 2 8 6 rectfill\n"
    "gsave 40 2 translate 16 12 scale 4 3 8 [4 0 0 3 0 0] {<00ff80c040a0e020a0c0ffee>} image grestore\n"
    "showpage\n";

using Bytes = kvtest::ByteSink;

struct Run {
  KV_RESULT result = SUCCESS;
  std::string output;
};

// The document on a descriptor, as the filter hands it over (a sealed copy
// or a file), at 72 dpi on a small fixed page, warm or one-shot.
Run Render(const void* data, size_t size, bool warm, size_t outputLimit) {
  Run run;
  const int fd = memfd_create("warm-job-fuzz", MFD_CLOEXEC);
  if (fd < 0) fuzz::Trap("memfd_create", errno);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
    if (n <= 0) fuzz::Trap("write", errno);
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) fuzz::Trap("lseek", errno);
  Bytes sink(outputLimit);
  kvgs::RunOptions options;
  options.arguments = {"-sDEVICE=ppmraw", "-r72", "-g64x64", "-sOutputFile=-"};
  options.document = fd;
  options.timeLimitSeconds = kTimeLimitSeconds;
  options.addressSpaceLimit = kAddressSpace;
  options.sink = &sink;
  options.reuse = warm;
  run.result = kvgs::RunGhostscript(options, nullptr);
  close(fd);
  run.output = std::move(sink.bytes);
  return run;
}

std::string& FreshProbe() {
  static std::string bytes;
  return bytes;
}

// The probe on the warm renderer: a fresh run's bytes, or a crash.
void CheckProbe(const char* after) {
  const Run probe = Render(kProbe.data(), kProbe.size(), true, ~size_t{0});
  if (probe.result != SUCCESS) fuzz::Trap(after, probe.result);
  if (kvgs::RendererProcesses().empty()) fuzz::Trap("the probe ran on no warm renderer", 0);
  if (probe.output != FreshProbe()) {
    std::fprintf(stderr, "%s: the probe's %zu bytes differ from its fresh %zu bytes\n", after, probe.output.size(),
                 FreshProbe().size());
    fuzz::Trap("a job changed what the next job sees", 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  // The renderer built with this target, unless one is named (to run the
  // target against another build of it).
  setenv("KV_GS_RENDERER", KV_RENDERER_PROGRAM, 0);
  unsetenv(kvgs::kGhostscriptVariable);
  const Run fresh = Render(kProbe.data(), kProbe.size(), false, ~size_t{0});
  if (fresh.result != SUCCESS || fresh.output.size() < 64 * 64 * 3) fuzz::Trap("fresh probe", fresh.result);
  FreshProbe() = fresh.output;
  // The pool's first run with these switches is one-shot; the next starts
  // the renderer, whose first job runs before its warm-up.
  Render(kProbe.data(), kProbe.size(), true, ~size_t{0});
  CheckProbe("the renderer's first job");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Baseline baseline;
  const Run job = Render(data, size, true, kJobOutputLimit);
  fuzz::Expect(fuzz::OneOf(job.result, {SUCCESS, ERROR_RENDER_FAILED, ERROR_TIME_LIMIT, ERROR_WRITE_LIMIT}),
               "job result", job.result);
  CheckProbe("after the job");
  baseline.Check("warm job");
  return 0;
}
