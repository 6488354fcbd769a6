// The warm renderers (gs_pool.h) on the real Ghostscript: every job starts
// from a fresh interpreter whatever the job before it did, gives the bytes a
// fresh one-shot run gives for every corpus file, has its own time limit and
// its own error, and no renderer or job outlives its host.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gs_pool.h"
#include "gs_process.h"
#include "processes.h"
#include "render_support.h"
#include "renderer_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

using Bytes = kvtest::ByteSink;

struct Rendered {
  KV_RESULT result = SUCCESS;
  std::string output;
};

// The filter's own command line for a page at 72 dpi, on a warm renderer or
// one-shot.
Rendered Render(const std::string& path, bool warm, int timeLimit = 30, uint64_t memory = 0, int dpi = 72) {
  Rendered run;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    run.result = ERROR_FILE_OPEN;
    return run;
  }
  Bytes sink;
  kvgs::RunOptions options;
  options.arguments = {"-dEPSCrop", "-sDEVICE=ppmraw", "-r" + std::to_string(dpi), "-sOutputFile=-"};
  options.document = fd;
  options.timeLimitSeconds = timeLimit;
  if (memory != 0) options.addressSpaceLimit = memory;
  options.sink = &sink;
  options.reuse = warm;
  run.result = kvgs::RunGhostscript(options, nullptr);
  ::close(fd);
  run.output = sink.bytes;
  return run;
}

std::vector<pid_t> Renderers() { return kvgs::RendererProcesses(); }

// Running (a zombie has ended: whoever inherited it may be slow to reap it).
bool Alive(int pid) {
  const std::vector<uint8_t> stat = rt::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::string text(stat.begin(), stat.end());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class Pool : public rt::RenderTest {
 protected:
  void SetUp() override {
    rt::RenderTest::SetUp();
    setenv("KV_GS_RENDERER", KV_RENDERER_PROGRAM, 1);
    // The first run with the filter's switches is one-shot: it is had here,
    // so that each test begins with the pool's ordinary state.
    Render(Eps("first.eps", ""), true);
    kvgs::EndIdleRenderers();
  }
  void TearDown() override {
    kvgs::EndIdleRenderers();
    unsetenv("KV_GS_RENDERER");
    rt::RenderTest::TearDown();
  }
  std::string Eps(const std::string& name, const std::string& body) {
    return Input(name, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 60 30\n" + body);
  }
  // Text, colour in three spaces, a line and an image: what a later file
  // draws, and what a hostile one would like to change.
  std::string Normal() {
    return Eps("normal.eps",
               "0.2 0.4 0.6 setrgbcolor 0 0 30 30 rectfill\n"
               "0 0.5 0 0.2 setcmykcolor 30 0 30 15 rectfill\n"
               "0.5 setgray 2 2 moveto 58 28 lineto stroke\n"
               "/Helvetica findfont 12 scalefont setfont 1 0 0 setrgbcolor 5 10 moveto (Hi!) show\n"
               "gsave 40 16 translate 16 12 scale 4 3 8 [4 0 0 3 0 0] {<00ff80c040a0e020a0c0ffee>} image grestore\n"
               "showpage\n");
  }
};

TEST_F(Pool, HostileJobLeavesNothingForTheNext) {
  const std::string normal = Normal();
  const Rendered fresh = Render(normal, false);
  ASSERT_EQ(fresh.result, SUCCESS);
  ASSERT_GT(fresh.output.size(), 60u * 30u * 3u);
  struct Case {
    const char* what;
    std::string program;
    int timeLimit = 30;
    uint64_t memory = 0;
  } cases[] = {
      {"redefines operators",
       "/showpage {} def /setrgbcolor { pop pop pop 0 1 0 setrgbcolor } bind def\n"
       "userdict /rectfill { pop pop pop pop } put /show { pop } def\n"},
      {"defines in global VM and the font directory",
       "true setglobal globaldict /setrgbcolor { pop pop pop } put\n"
       "/Helvetica /Courier findfont definefont pop\n"
       "systemdict /Helvetica known pop false setglobal\n"},
      {"changes user and system parameters",
       "<< /MaxFontItem 1 /MinFontCompress 1 /AccurateScreens true /MaxOpStack 500 >> setuserparams\n"
       "{ << /MaxFontCache 0 /CurFontCache 0 >> setsystemparams } stopped pop\n"},
      {"leaves the graphics state and the stacks changed",
       "gsave gsave 3 3 scale 45 rotate 1 0 0 setrgbcolor { 1 exch sub } settransfer 4 setlinewidth\n"
       "<< /HalftoneType 1 /Frequency 10 /Angle 0 /SpotFunction { dup mul exch dup mul add 1 exch sub } >>\n"
       "sethalftone 1 2 3 (left) [ /x ] mark 10 dict begin 5 dict begin\n"},
      {"tries to leave its job",
       "{ serverdict begin 0 exitserver } stopped pop /showpage {} def\n"
       "{ true 0 startjob pop } stopped pop /rectfill { pop pop pop pop } def\n"
       "{ false () startjob pop } stopped pop userdict /show { pop } put\n"},
      {"changes the page device",
       "<< /PageSize [300 300] /HWResolution [144 144] /Margins [10 10] /PageOffset [5 5] >> setpagedevice\n"
       "erasepage 0 setgray 0 0 100 100 rectfill\n"},
      {"leaves a file in its folder",
       "(left.ps) (w) file dup (/showpage {} def) writestring closefile\n"
       "null (w) .tempfile closefile pop\n"},
      {"exhausts memory", "/l [] def { /l [ l 1000000 string ] def } loop\n", 60, uint64_t{512} << 20},
      {"loops", "{ 1 pop } loop\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered hostile = Render(Eps("hostile.eps", c.program + "showpage\n"), true, c.timeLimit, c.memory);
    const std::vector<pid_t> before = Renderers();
    ASSERT_EQ(before.size(), 1u) << "one warm renderer serves one job after another";
    if (c.timeLimit == 1) {
      EXPECT_EQ(hostile.result, ERROR_TIME_LIMIT);
    }
    if (c.memory != 0) {
      EXPECT_EQ(hostile.result, ERROR_RENDER_FAILED);
    }
    const Rendered after = Render(normal, true);
    EXPECT_EQ(after.result, SUCCESS);
    EXPECT_TRUE(after.output == fresh.output) << "the next file's pixels changed";
    EXPECT_EQ(Renderers(), before) << "the same renderer ran both";
    EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
  }
}

// Documents that look at what a renderer may hold from before their job: the
// font directories, resources and their categories, VM and cache figures,
// parameters. Each draws what it finds as rows of bits (an integer a row,
// 2 x 2 points a bit), so a difference anywhere changes its pixels.
std::string Probe(const std::string& body) {
  return std::string("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 64\n") + kvtest::kStateProbeProcedures + body +
         "showpage\n";
}

TEST_F(Pool, LaterJobsSeeWhatAFreshRunSees) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"a font of its own unless one is loaded",
       "FontDirectory /Helvetica known GlobalFontDirectory /Helvetica known or not {\n"
       "  /Helvetica 8 dict dup begin /FontType 3 def /FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1 1] def\n"
       "  /Encoding 256 array def 0 1 255 { Encoding exch /box put } for\n"
       "  /BuildChar { pop 1 0 0 0 1 1 setcachedevice 0 0 1 1 rectfill } def end definefont pop\n"
       "} if /Helvetica findfont 20 scalefont setfont 2 2 moveto (Hi!) show\n"},
      {"font directories",
       "FontDirectory length num GlobalFontDirectory length num FontDirectory keys num\n"
       "GlobalFontDirectory keys num /Helvetica /Font resourcestatus { num num 1 } { 0 } ifelse num\n"
       "/Helvetica findfont 12 scalefont setfont 2 2 moveto (Ab) show\n"
       "FontDirectory length num GlobalFontDirectory length num\n"},
      {"resources and their categories",
       "/Category each /Font each /Encoding each /ProcSet each /ColorSpace each\n"
       "[ /Font /Encoding /ColorSpace /ProcSet /Halftone /ColorRendering /CIDFont /CMap /FontSet /Pattern\n"
       "  /Form /Filter /ColorSpaceFamily /Emulator /IODevice /FontType /ImageType /PatternType /ShadingType ]\n"
       "{ dup /Category resourcestatus { pop num } { -1 num } ifelse\n"
       "  { /Category findresource length num } stopped { -2 num } if } forall\n"},
      {"VM, the font cache and the parameters",
       "vmstatus num num num cachestatus 7 { num } repeat mark currentcacheparams ] { num } forall\n"
       "currentsystemparams keys num currentuserparams keys num\n"
       "currentsystemparams /CurFontCache .knownget not { -1 } if num\n"
       "[ currentsystemparams currentuserparams ] { 0 exch { exch pop dup type /integertype eq\n"
       "  { 16#FFFFF and exch 31 mul add 16#FFFFF and } { pop } ifelse } forall num } forall\n"},
      {"VM at the end of the page",
       "<< /EndPage { exch pop 0 eq { vmstatus num num num true } { false } ifelse } bind >> setpagedevice\n"
       "0 0 4 4 rectfill\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string probe = Input("probe.eps", Probe(c.body));
    const Rendered fresh = Render(probe, false);
    ASSERT_EQ(fresh.result, SUCCESS);
    ASSERT_GT(fresh.output.size(), 64u * 64u * 3u);
    // The renderer's first job comes before its warm-up; the second and
    // third after it.
    kvgs::EndIdleRenderers();
    for (int job = 1; job <= 3; ++job) {
      const Rendered warm = Render(probe, true);
      EXPECT_EQ(warm.result, SUCCESS) << "job " << job;
      EXPECT_TRUE(warm.output == fresh.output) << "job " << job << " of its renderer sees something else";
    }
    EXPECT_EQ(Renderers().size(), 1u);
  }
}

TEST_F(Pool, CorpusGivesTheBytesOfAFreshRun) {
  int rendered = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KV_CORPUS_DIR "/files")) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    const Rendered fresh = Render(path, false);
    const Rendered warm = Render(path, true);
    EXPECT_EQ(warm.result, fresh.result);
    EXPECT_TRUE(warm.output == fresh.output) << warm.output.size() << " bytes against " << fresh.output.size();
    if (fresh.result == SUCCESS && !fresh.output.empty()) ++rendered;
  }
  EXPECT_GT(rendered, 60);
  EXPECT_EQ(Renderers().size(), 1u);
}

TEST_F(Pool, TimeLimitIsEachJobsOwn) {
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const Rendered fresh = Render(normal, false);
  const auto start = Clock::now();
  EXPECT_EQ(Render(loop, true, 2).result, ERROR_TIME_LIMIT);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 8.0);
  // The next job has its own limit, not what the last one left of it.
  const Rendered next = Render(normal, true, 2);
  EXPECT_EQ(next.result, SUCCESS);
  EXPECT_TRUE(next.output == fresh.output);
}

// A field of /proc/PID/status ("Seccomp_filters"), or empty.
std::string StatusField(int pid, const std::string& name) {
  const std::vector<uint8_t> bytes = rt::ReadBytes("/proc/" + std::to_string(pid) + "/status");
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  const size_t value = text.find_first_not_of(" \t", at + name.size() + 2);
  return text.substr(value, text.find('\n', value) - value);
}

// The renderer runs under the filter it was started with (no network, no
// other program); each job adds its own (no exec at all, no signal to the
// renderer) on top.
TEST_F(Pool, EveryJobAddsAFilterOfItsOwn) {
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  ASSERT_EQ(Render(Normal(), true).result, SUCCESS);
  const std::vector<pid_t> renderers = Renderers();
  ASSERT_EQ(renderers.size(), 1u);
  std::thread running([&] { Render(loop, true, 3); });
  std::vector<int> jobs;
  for (int i = 0; i < 200 && jobs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    jobs = kvtest::JobsOf(renderers[0]);
  }
  ASSERT_EQ(jobs.size(), 1u);
  const std::string renderer = StatusField(renderers[0], "Seccomp_filters");
  const std::string job = StatusField(jobs[0], "Seccomp_filters");
  const std::string noNewPrivileges = StatusField(jobs[0], "NoNewPrivs");
  running.join();
  if (renderer.empty()) GTEST_SKIP() << "this kernel does not count filters";
  EXPECT_EQ(renderer, "1");
  EXPECT_EQ(job, "2");
  EXPECT_EQ(noNewPrivileges, "1");
}

TEST_F(Pool, KilledJobOrRendererGivesItsOwnErrorAndTheRestGoOn) {
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const Rendered fresh = Render(normal, false);
  ASSERT_EQ(Render(normal, true).result, SUCCESS);
  for (bool killRenderer : {false, true}) {
    SCOPED_TRACE(killRenderer ? "renderer killed" : "job killed");
    const std::vector<pid_t> renderers = Renderers();
    ASSERT_EQ(renderers.size(), 1u);
    Rendered looping;
    std::thread job([&] { looping = Render(loop, true, 30); });
    std::vector<int> jobs;
    for (int i = 0; i < 500 && jobs.empty(); ++i) {
      jobs = kvtest::JobsOf(renderers[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(jobs.size(), 1u);
    const auto start = Clock::now();
    ::kill(killRenderer ? renderers[0] : jobs[0], SIGKILL);
    job.join();
    EXPECT_EQ(looping.result, ERROR_RENDER_FAILED);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    const Rendered next = Render(normal, true);
    EXPECT_EQ(next.result, SUCCESS);
    EXPECT_TRUE(next.output == fresh.output);
    ASSERT_EQ(Renderers().size(), 1u);
    if (killRenderer) EXPECT_NE(Renderers()[0], renderers[0]) << "a new renderer took over";
    else EXPECT_EQ(Renderers()[0], renderers[0]) << "the renderer outlived its job";
    for (int i = 0; i < 100 && Alive(jobs[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Alive(jobs[0])) << "the killed job's process is gone";
  }
}

TEST_F(Pool, SwitchesThatLeaveFilesOpenRunOneShot) {
  // At 300 dpi Ghostscript's first page is a display list in files it keeps
  // open, which forked jobs would share: the renderer refuses, the run is
  // one-shot, and the bytes are those of a fresh run.
  const std::string ps = Input("page.ps", "%!PS\n0 0 1 setrgbcolor 100 100 200 200 rectfill showpage\n");
  const Rendered fresh = Render(ps, false, 30, 0, 300);
  ASSERT_EQ(fresh.result, SUCCESS);
  for (int i = 0; i < 2; ++i) {
    const Rendered warm = Render(ps, true, 30, 0, 300);
    EXPECT_EQ(warm.result, SUCCESS);
    EXPECT_TRUE(warm.output == fresh.output);
    EXPECT_TRUE(Renderers().empty()) << "no renderer kept for these switches";
  }
  EXPECT_EQ(Render(ps, true).result, SUCCESS);
  EXPECT_EQ(Renderers().size(), 1u) << "72 dpi still runs warm";
}

TEST_F(Pool, OneFileInAFreshProcessStartsNoRenderer) {
  // epsx in a process of its own, with a renderer that notes each start:
  // one file goes one-shot and starts none; a second file in the same
  // process starts one.
  const std::string starts = inputDir_ + "/renderer-starts";
  const std::string noting = inputDir_ + "/noting-renderer";
  rt::WriteBytes(noting, "#!/bin/sh\necho started >> '" + starts + "'\nexec '" KV_RENDERER_PROGRAM "' \"$@\"\n");
  ASSERT_EQ(::chmod(noting.c_str(), 0755), 0);
  rt::ScopedEnv renderer("KV_GS_RENDERER", noting.c_str());
  const std::string normal = Normal();
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    size_t started;
  } const cases[] = {
      {"one file", {normal}, 0},
      {"two files", {normal, Eps("second.eps", "0 0 10 10 rectfill showpage\n")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(starts);
    std::string command = std::string(KV_BINARY_DIR "/bin/epsx convert --force --jobs 1 --format ppm --outdir '") +
                          tempDir_ + "'";
    for (const std::string& input : c.inputs) command += " '" + input + "'";
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0);
    const std::vector<uint8_t> noted = rt::ReadBytes(starts);
    EXPECT_EQ(static_cast<size_t>(std::count(noted.begin(), noted.end(), '\n')), c.started);
    for (const std::string& entry : rt::DirectoryEntries(tempDir_)) std::filesystem::remove(tempDir_ + "/" + entry);
  }
}

TEST_F(Pool, RendererThatDoesNotAnswerACancelGetsNoMoreJobs) {
  // The renderer is stopped while its job loops: the job's time is up, the
  // cancel goes unanswered, and the next file runs on a new renderer.
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const Rendered fresh = Render(normal, false);
  ASSERT_EQ(Render(normal, true).result, SUCCESS);
  const std::vector<pid_t> stopped = Renderers();
  ASSERT_EQ(stopped.size(), 1u);
  Rendered looping;
  std::thread job([&] { looping = Render(loop, true, 1); });
  std::vector<int> jobs;
  for (int i = 0; i < 500 && jobs.empty(); ++i) {
    jobs = kvtest::JobsOf(stopped[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(jobs.size(), 1u);
  ::kill(stopped[0], SIGSTOP);
  job.join();
  EXPECT_EQ(looping.result, ERROR_TIME_LIMIT);
  EXPECT_TRUE(Renderers().empty()) << "the renderer that did not answer is not kept";
  const Rendered next = Render(normal, true, 5);
  EXPECT_EQ(next.result, SUCCESS);
  EXPECT_TRUE(next.output == fresh.output);
  ASSERT_EQ(Renderers().size(), 1u);
  EXPECT_NE(Renderers()[0], stopped[0]);
  for (int i = 0; i < 100 && (Alive(stopped[0]) || Alive(jobs[0])); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(stopped[0]));
  EXPECT_FALSE(Alive(jobs[0]));
}

TEST_F(Pool, RendererOutlivesTheThreadThatFirstAskedForIt) {
  // PR_SET_PDEATHSIG follows the thread that forked: renderers are forked
  // by the pool's own thread, so a caller's thread may come and go.
  const std::string normal = Normal();
  Rendered first;
  std::thread([&] { first = Render(normal, true); }).join();
  ASSERT_EQ(first.result, SUCCESS);
  const std::vector<pid_t> renderers = Renderers();
  ASSERT_EQ(renderers.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Alive(renderers[0]));
  const Rendered second = Render(normal, true);
  EXPECT_EQ(second.result, SUCCESS);
  EXPECT_TRUE(second.output == first.output);
  EXPECT_EQ(Renderers(), renderers);
}

TEST_F(Pool, UnloadingTheLibraryEndsItsRenderers) {
  // A copy of the companion is a library of its own: loaded, used, and
  // unloaded, it takes its renderers with it.
  kvtest::EndIdleRenderers();
  const std::string copy = tempDir_ + "/../kv-pool-copy-" + std::to_string(getpid()) + ".so";
  std::filesystem::copy_file(KV_PDFX_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(copy);
  ASSERT_NE(library, nullptr) << dlerror();
  auto fltLoad = reinterpret_cast<KvFltLoad>(dlsym(library, "fltLoad"));
  ASSERT_NE(fltLoad, nullptr);
  KvLoadOptions options = rt::Options();
  KvBitmapDesc bitmap;
  KvFileInfo info{};
  for (int i = 0; i < 2; ++i) {  // the first one-shot, the second on a renderer
    EXPECT_EQ(rt::LoadWith(fltLoad, rt::Wide(Normal()), &options, &bitmap, &info), SUCCESS);
    KernelFreeBitmap(&bitmap);
  }
  std::vector<int> renderers;
  for (int child : kvtest::ChildrenOf(getpid())) {
    if (kvtest::ProgramOf(child) == "kvpdf-renderer") renderers.push_back(child);
  }
  EXPECT_EQ(renderers.size(), 1u) << "the copy's renderer waits for work";
  dlclose(library);
  EXPECT_TRUE(kvtest::ChildrenOf(getpid()).empty()) << "ended and reaped at the unload";
}

TEST_F(Pool, RendererIsRetiredAfterItsJobs) {
  const std::string empty = Eps("empty.eps", "");
  ASSERT_EQ(Render(empty, true).result, SUCCESS);
  const std::vector<pid_t> first = Renderers();
  ASSERT_EQ(first.size(), 1u);
  for (int i = 1; i < kvgs::kJobsPerRenderer; ++i) ASSERT_EQ(Render(empty, true).result, SUCCESS) << i;
  EXPECT_TRUE(Renderers().empty()) << "retired after its last job";
  ASSERT_EQ(Render(empty, true).result, SUCCESS);
  ASSERT_EQ(Renderers().size(), 1u);
  EXPECT_NE(Renderers()[0], first[0]);
}

TEST_F(Pool, NoRendererOutlivesItsHost) {
  // epsx as the host: a normal file (its first run is one-shot), a looping
  // file on the warm renderer, then SIGKILL. The renderer and its job end
  // within a second, and their folders go with them.
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    setenv("TMPDIR", tempDir_.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(KV_BINARY_DIR "/bin/epsx", "epsx", "convert", "--jobs", "1", "--outdir", inputDir_.c_str(), "--format",
          "ppm", normal.c_str(), loop.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<int> renderers, jobs;
  for (int i = 0; i < 1000 && jobs.empty(); ++i) {
    renderers = kvtest::ChildrenOf(host);
    if (renderers.size() == 1 && kvtest::ProgramOf(renderers[0]) == "kvpdf-renderer") {
      jobs = kvtest::JobsOf(renderers[0]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(jobs.size(), 1u) << "the host's renderer runs the file";
  ::kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  const auto gone = Clock::now() + std::chrono::seconds(1);
  bool alive = true;
  while (alive && Clock::now() < gone) {
    alive = Alive(renderers[0]) || Alive(jobs[0]) || !rt::DirectoryEntries(tempDir_).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(renderers[0])) << "the renderer outlived its host";
  EXPECT_FALSE(Alive(jobs[0])) << "the renderer's job outlived its host";
  const std::vector<std::string> left = rt::DirectoryEntries(tempDir_);
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << (left.empty() ? "" : left[0]);
  EXPECT_FALSE(alive);
}

namespace warm_ahead {

// The renderers' children that wait for a job (forked ahead).
std::vector<int> SparesOf(const std::vector<pid_t>& renderers) {
  std::vector<int> spares;
  for (pid_t r : renderers) {
    for (int child : kvtest::ChildrenOf(r)) {
      if (kvtest::IsSpareJob(child)) spares.push_back(child);
    }
  }
  return spares;
}

}  // namespace warm_ahead

TEST_F(Pool, RenderersStartedAheadTakeTheFirstLoadWarm) {
  // Switches no run has used yet: without the hint their first run goes
  // one-shot and starts no renderer.
  constexpr int kDpi = 73;
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const Rendered fresh = Render(normal, false, 30, 0, kDpi);
  ASSERT_EQ(fresh.result, SUCCESS);
  kvgs::RunOptions like;
  like.arguments = {"-dEPSCrop", "-sDEVICE=ppmraw", "-r" + std::to_string(kDpi), "-sOutputFile=-"};
  like.reuse = true;
  kvgs::PrepareRenderers(like, 2);
  // The first load loops, so that it is seen running: as a job of one of
  // the renderers started ahead.
  Rendered looping;
  std::thread first([&] { looping = Render(loop, true, 2, 0, kDpi); });
  std::vector<int> jobs;
  for (int i = 0; i < 1000 && jobs.empty(); ++i) {
    for (pid_t r : Renderers()) {
      for (int job : kvtest::JobsOf(r)) jobs.push_back(job);
    }
    if (jobs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  first.join();
  EXPECT_EQ(looping.result, ERROR_TIME_LIMIT);
  EXPECT_EQ(jobs.size(), 1u) << "the first load ran on a renderer started ahead";
  const std::vector<pid_t> renderers = Renderers();
  EXPECT_EQ(renderers.size(), 2u) << "one renderer a job slot";
  // Each renderer forks its next job ahead once warmed up: the one that has
  // had no job yet was warmed without one.
  std::vector<int> spares;
  for (int i = 0; i < 1000 && spares.size() < renderers.size(); ++i) {
    spares = warm_ahead::SparesOf(renderers);
    if (spares.size() < renderers.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(spares.size(), renderers.size()) << "every renderer is warm and has its next job forked";
  for (int i = 0; i < 3; ++i) {
    const Rendered next = Render(normal, true, 30, 0, kDpi);
    EXPECT_EQ(next.result, SUCCESS);
    EXPECT_TRUE(next.output == fresh.output) << "a job forked ahead gives a fresh run's bytes";
  }
  EXPECT_EQ(Renderers(), renderers);
}

TEST_F(Pool, AJobForkedAheadAndNeverUsedLeavesNothing) {
  // In the host: ended with its idle renderer.
  ASSERT_EQ(Render(Normal(), true).result, SUCCESS);
  const std::vector<pid_t> renderers = Renderers();
  ASSERT_EQ(renderers.size(), 1u);
  std::vector<int> spares;
  for (int i = 0; i < 1000 && spares.empty(); ++i) {
    spares = warm_ahead::SparesOf(renderers);
    if (spares.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(spares.size(), 1u) << "the renderer forked its next job ahead";
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty()) << "a job forked ahead is the pool at rest";
  kvgs::EndIdleRenderers();
  EXPECT_TRUE(kvtest::ChildrenOf(getpid()).empty()) << "the renderer is ended and reaped";
  for (int i = 0; i < 200 && Alive(spares[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(spares[0])) << "the job forked ahead ended with its renderer";

  // In a host killed while one renderer runs a job and the other waits with
  // its next job forked ahead: everything ends, and no folder is left.
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    setenv("TMPDIR", tempDir_.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(KV_BINARY_DIR "/bin/epsx", "epsx", "convert", "--jobs", "2", "--outdir", inputDir_.c_str(), "--format",
          "ppm", normal.c_str(), loop.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<int> hostRenderers, jobs;
  spares.clear();
  const auto seen = Clock::now() + std::chrono::seconds(20);
  // (A job of the first file, cancelled once its page was whole, may still
  // be being reaped at first.)
  while ((jobs.size() != 1 || spares.empty()) && Clock::now() < seen) {
    hostRenderers.clear();
    jobs.clear();
    for (int child : kvtest::ChildrenOf(host)) {
      if (kvtest::ProgramOf(child) == "kvpdf-renderer") hostRenderers.push_back(child);
    }
    for (int r : hostRenderers) {
      for (int job : kvtest::JobsOf(r)) jobs.push_back(job);
    }
    spares = warm_ahead::SparesOf(std::vector<pid_t>(hostRenderers.begin(), hostRenderers.end()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (jobs.size() != 1 || spares.empty()) ::kill(host, SIGKILL);
  ASSERT_EQ(jobs.size(), 1u) << "a renderer runs the looping file (" << hostRenderers.size() << " renderers)";
  ASSERT_FALSE(spares.empty()) << "a renderer waits with its next job forked (" << hostRenderers.size()
                               << " renderers)";
  ::kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  std::vector<int> all = hostRenderers;
  all.insert(all.end(), jobs.begin(), jobs.end());
  all.insert(all.end(), spares.begin(), spares.end());
  const auto gone = Clock::now() + std::chrono::seconds(2);
  auto anyLeft = [&] {
    for (int pid : all) {
      if (Alive(pid)) return true;
    }
    return !rt::DirectoryEntries(tempDir_).empty();
  };
  while (anyLeft() && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int pid : all) EXPECT_FALSE(Alive(pid)) << pid << " outlived its host";
  const std::vector<std::string> left = rt::DirectoryEntries(tempDir_);
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << (left.empty() ? "" : left[0]);
}


TEST_F(Pool, ACancelIsAnsweredBeforeItsJobIsReaped) {
  // A job holding much memory takes a while to be torn down once killed:
  // its answer comes while its process is still there, and the reaping
  // follows.
  ASSERT_EQ(Render(Normal(), true).result, SUCCESS);
  const std::vector<pid_t> renderers = Renderers();
  ASSERT_EQ(renderers.size(), 1u);
  const std::string heavy = Eps("heavy.eps", "/a [ 60 { 10000000 string } repeat ] def { 1 pop } loop\n");
  Rendered looping;
  std::thread job([&] { looping = Render(heavy, true, 3, uint64_t{1} << 30); });
  std::vector<int> jobs;
  for (int i = 0; i < 1000 && jobs.empty(); ++i) {
    jobs = kvtest::JobsOf(renderers[0]);
    if (jobs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  job.join();
  ASSERT_EQ(jobs.size(), 1u);
  const bool thereAtTheAnswer = ::access(("/proc/" + std::to_string(jobs[0])).c_str(), F_OK) == 0;
  EXPECT_EQ(looping.result, ERROR_TIME_LIMIT);
  EXPECT_TRUE(thereAtTheAnswer) << "the answer waited for the job to be reaped";
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty()) << "reaped after the answer";
  const Rendered next = Render(Normal(), true);
  EXPECT_EQ(next.result, SUCCESS);
  EXPECT_EQ(Renderers(), renderers);
}


TEST_F(Pool, ABatchsFirstFileRunsOnARendererStartedAhead) {
  // epsx over two files, the first looping: it is seen running as a job of
  // a renderer, which the batch started before its first load (the kernel's
  // KvHostExpectLoads); without that the first file would run one-shot.
  const std::string loop = Eps("loop.eps", "{ 1 pop } loop\n");
  const std::string normal = Normal();
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    setenv("TMPDIR", tempDir_.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(KV_BINARY_DIR "/bin/epsx", "epsx", "convert", "--jobs", "1", "--time-limit", "3", "--outdir",
          inputDir_.c_str(), "--format", "ppm", loop.c_str(), normal.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<int> jobs;
  bool oneShot = false;
  const auto seen = Clock::now() + std::chrono::seconds(10);
  while (jobs.empty() && !oneShot && Clock::now() < seen) {
    for (int child : kvtest::ChildrenOf(host)) {
      if (kvtest::ProgramOf(child) == "kvpdf-renderer") {
        for (int job : kvtest::JobsOf(child)) jobs.push_back(job);
      } else if (!kvtest::ChildrenOf(child).empty()) {
        oneShot = true;  // a guard with its Ghostscript
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_FALSE(oneShot) << "the first file ran one-shot";
  EXPECT_EQ(jobs.size(), 1u) << "the first file ran on a renderer";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the looping file fails, the other is written";
}


TEST_F(Pool, AOneShotRunIsAnsweredOnAWholePageBeforeItsRendererIsReaped) {
  // A one-shot Ghostscript that holds much memory when its page is out,
  // then loops: the page is the answer at once, and the killed Ghostscript
  // is torn down and reaped after, off the caller's path.
  const std::string light = Eps("page.eps", "0 0 10 10 rectfill showpage\n");
  const std::string heavy =
      Eps("heavy-page.eps", "/a [ 60 { 10000000 string } repeat ] def 0 0 10 10 rectfill showpage { 1 pop } loop\n");
  const Rendered fresh = Render(light, false);
  ASSERT_EQ(fresh.result, SUCCESS);
  // The page's bytes are all it wants, as the filter's reader of the page.
  struct PageSink final : kvgs::OutputSink {
    size_t want = 0;
    std::string bytes;
    kvgs::SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override {
      bytes.append(reinterpret_cast<const char*>(data), count);
      return bytes.size() >= want ? kvgs::SinkAnswer::Enough() : kvgs::SinkAnswer::More();
    }
    KV_RESULT Finish() noexcept override { return SUCCESS; }
  } sink;
  sink.want = fresh.output.size();
  Rendered page;
  std::thread run([&] {
    const int fd = ::open(heavy.c_str(), O_RDONLY | O_CLOEXEC);
    kvgs::RunOptions options;
    options.arguments = {"-dEPSCrop", "-sDEVICE=ppmraw", "-r72", "-sOutputFile=-"};
    options.document = fd;
    options.addressSpaceLimit = uint64_t{1} << 30;
    options.sink = &sink;
    page.result = kvgs::RunGhostscript(options, nullptr);
    ::close(fd);
    page.output = sink.bytes;
  });
  std::vector<int> guards;
  for (int i = 0; i < 2000 && guards.empty(); ++i) {
    for (int child : kvtest::ChildrenOf(getpid())) {
      if (kvtest::ProgramOf(child) != "kvpdf-renderer") guards.push_back(child);
    }
    if (guards.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.join();
  ASSERT_EQ(guards.size(), 1u);
  const bool thereAtTheAnswer = ::access(("/proc/" + std::to_string(guards[0])).c_str(), F_OK) == 0;
  EXPECT_EQ(page.result, SUCCESS);
  EXPECT_TRUE(page.output == fresh.output);
  EXPECT_TRUE(thereAtTheAnswer) << "the answer waited for the renderer to be reaped";
  EXPECT_TRUE(rt::DirectoryEntries(tempDir_).empty()) << "its empty folder went with the answer";
  kvgs::EndIdleRenderers();  // waits for the runs still being reaped
  EXPECT_TRUE(kvtest::ChildrenOf(getpid()).empty());
}

}  // namespace
