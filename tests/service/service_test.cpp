// The per-user renderer service (src/renderer/service_*.cpp) on the real
// Ghostscript: runs go to it when it runs, each job a fresh copy of its
// warm renderer whatever the job before did; it serves only its own user;
// it holds every job to the caller's time, pixel and write limits; it ends
// after its idle time; a run whose service is killed mid-job still gives
// its page; and nothing it started outlives it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gs_pool.h"
#include "gs_process.h"
#include "processes.h"
#include "renderer_probe.h"
#include "service_client.h"
#include "service_wire.h"

namespace {

namespace fs = std::filesystem;
namespace ws = kvgs::service;
using Clock = std::chrono::steady_clock;

struct Rendered {
  KV_RESULT result = SUCCESS;
  std::string output;
};

struct Limits {
  int timeLimit = 30;
  uint64_t pixelLimit = 0;
  uint64_t writeLimit = 0;
  bool sink = true;
};

// The filter's own command line for a page at 72 dpi, as a run that may be
// served (reuse) or one that runs one-shot here.
Rendered Render(const std::string& path, bool reuse, const Limits& limits = {}) {
  Rendered run;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    run.result = ERROR_FILE_OPEN;
    return run;
  }
  kvtest::ByteSink sink;
  kvgs::RunOptions options;
  options.arguments = {"-dEPSCrop", "-sDEVICE=ppmraw", "-r72", "-sOutputFile=-"};
  options.document = fd;
  options.timeLimitSeconds = limits.timeLimit;
  options.pixelLimit = limits.pixelLimit;
  options.writeLimit = limits.writeLimit;
  options.sink = limits.sink ? &sink : nullptr;
  options.reuse = reuse;
  run.result = kvgs::RunGhostscript(options, nullptr);
  ::close(fd);
  run.output = sink.bytes;
  return run;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Every process below pid, children first found first.
std::vector<int> Descendants(int pid) {
  std::vector<int> all, todo = {pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : kvtest::ChildrenOf(p)) {
      all.push_back(c);
      todo.push_back(c);
    }
  }
  return all;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A service of its own in a runtime folder of its own, started as a child
// of the test (so that its end can be waited for), with a temporary folder
// of its own (so that what it leaves can be seen).
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    char runtime[] = "/tmp/kv-service-test-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    ASSERT_EQ(chmod(runtime, 0700), 0);
    temp_ = runtime_ + "-tmp";
    inputs_ = runtime_ + "-in";
    fs::create_directories(temp_);
    fs::create_directories(inputs_);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    unsetenv(ws::kServiceVariable);
    normal_ = Eps("normal.eps",
                  "0.2 0.4 0.6 setrgbcolor 0 0 30 30 rectfill\n"
                  "0 0.5 0 0.2 setcmykcolor 30 0 30 15 rectfill\n"
                  "0.5 setgray 2 2 moveto 58 28 lineto stroke\n"
                  "/Helvetica findfont 12 scalefont setfont 1 0 0 setrgbcolor 5 10 moveto (Hi!) show\n"
                  "showpage\n");
    fresh_ = Render(normal_, false);
    ASSERT_EQ(fresh_.result, SUCCESS);
    ASSERT_GT(fresh_.output.size(), 60u * 30u * 3u);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    kvgs::EndIdleRenderers();
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
    fs::remove_all(temp_, ignored);
    fs::remove_all(inputs_, ignored);
    unsetenv("XDG_RUNTIME_DIR");
  }

  void Start(int idleSeconds = 600) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Not the test's output: a service left running would hold it open.
      const int devNull = open("/dev/null", O_RDWR);
      dup2(devNull, 1);
      dup2(devNull, 2);
      dup2(ready[1], 3);
      setenv("TMPDIR", temp_.c_str(), 1);
      const std::string idle = std::to_string(idleSeconds);
      execl(KV_SERVICE_PROGRAM, KV_SERVICE_PROGRAM, "--idle", idle.c_str(), "--ready-fd", "3",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char said[256] = {};
    ssize_t n = read(ready[0], said, sizeof said - 1);
    close(ready[0]);
    ASSERT_EQ(std::string(said, n > 0 ? static_cast<size_t>(n) : 0), "ok");
  }

  // The service's own answer about itself.
  bool Status(ws::Reply* reply) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = runtime_ + "/" + ws::kSocketName;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ws::Request request;
    request.type = ws::kStatus;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ws::SendMessage(s, &request, sizeof request, nullptr, 0) &&
                    ws::ReceiveMessage(s, &bytes, &fds, 0, -1) >= static_cast<ssize_t>(sizeof *reply);
    close(s);
    if (ok) std::memcpy(reply, bytes.data(), sizeof *reply);
    return ok;
  }
  uint64_t Jobs() {
    ws::Reply r;
    return Status(&r) ? r.jobs : UINT64_MAX;
  }
  // The warm renderers themselves: not the jobs forked from them, which run
  // the same program (a spare waiting for the next job among them).
  std::vector<int> RendererProcesses() {
    std::vector<int> programs, found;
    for (int p : Descendants(pid_)) {
      if (kvtest::ProgramOf(p) == "kvpdf-renderer") programs.push_back(p);
    }
    std::set<int> jobs;
    for (int p : programs) {
      for (int child : kvtest::ChildrenOf(p)) jobs.insert(child);
    }
    for (int p : programs) {
      if (jobs.count(p) == 0) found.push_back(p);
    }
    return found;
  }

  std::string Eps(const std::string& name, const std::string& body) {
    const std::string path = inputs_ + "/" + name;
    std::ofstream(path, std::ios::binary) << "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 60 30\n" << body;
    return path;
  }
  bool TempEmpty() { return fs::is_empty(temp_); }

  std::string runtime_, temp_, inputs_, normal_;
  Rendered fresh_;
  pid_t pid_ = -1;
};

TEST_F(Service, RunsGoToItAndEveryJobIsAFreshRun) {
  Start();
  // The first run with these switches is one-shot in the service, as in any
  // pool; the second starts its renderer.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Render(normal_, true).output, fresh_.output);
  ASSERT_EQ(RendererProcesses().size(), 1u);
  const std::vector<int> renderer = RendererProcesses();
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"redefines operators",
       "/showpage {} def /setrgbcolor { pop pop pop 0 1 0 setrgbcolor } bind def\n"
       "userdict /rectfill { pop pop pop pop } put /show { pop } def\n"},
      {"defines in global VM and the font directory",
       "true setglobal globaldict /setrgbcolor { pop pop pop } put\n"
       "/Helvetica /Courier findfont definefont pop false setglobal\n"},
      {"changes user and system parameters",
       "<< /MaxFontItem 1 /MinFontCompress 1 /AccurateScreens true /MaxOpStack 500 >> setuserparams\n"
       "{ << /MaxFontCache 0 /CurFontCache 0 >> setsystemparams } stopped pop\n"},
      {"tries to leave its job",
       "{ serverdict begin 0 exitserver } stopped pop /showpage {} def\n"
       "{ true 0 startjob pop } stopped pop /rectfill { pop pop pop pop } def\n"},
      {"changes the page device",
       "<< /PageSize [300 300] /HWResolution [144 144] >> setpagedevice erasepage 0 setgray 0 0 100 100 rectfill\n"},
      {"leaves a file in its folder", "(left.ps) (w) file dup (/showpage {} def) writestring closefile\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = Jobs();
    Render(Eps("hostile.eps", c.program + "showpage\n"), true);
    const Rendered after = Render(normal_, true);
    EXPECT_EQ(after.result, SUCCESS);
    EXPECT_TRUE(after.output == fresh_.output) << "the next job's pixels changed";
    EXPECT_EQ(Jobs(), before + 2) << "both ran on the service";
    EXPECT_EQ(RendererProcesses(), renderer) << "on its one warm renderer";
  }
  EXPECT_TRUE(kvgs::RendererProcesses().empty()) << "this process started no renderer of its own";
}

TEST_F(Service, HoldsEachJobToTheCallersLimits) {
  Start();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Render(normal_, true).result, SUCCESS);
  struct Case {
    const char* what;
    std::string body;
    Limits limits;
    KV_RESULT expected;
  } cases[] = {
      {"time", "{ 1 pop } loop\n", {1, 0, 0, true}, ERROR_TIME_LIMIT},
      // No sink of the caller's to check the page: the service refuses it.
      {"pixels", "0 0 10 10 rectfill showpage\n", {30, 60 * 30 - 1, 0, false}, ERROR_IMAGE_TOO_LARGE},
      {"pixels at the limit", "0 0 10 10 rectfill showpage\n", {30, 60 * 30, 0, false}, SUCCESS},
      {"writes",
       "/s 65536 string def { null (w) .tempfile exch pop dup s writestring closefile\n"
       "  realtime 10 add { dup realtime le { exit } if } loop pop } loop\n",
       {20, 0, 1024 * 1024, true},
       ERROR_WRITE_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = Jobs();
    const auto start = Clock::now();
    const Rendered r = Render(Eps("limits.eps", c.body), true, c.limits);
    EXPECT_EQ(r.result, c.expected);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(c.limits.timeLimit + 5));
    EXPECT_EQ(Jobs(), before + 1) << "it ran on the service";
  }
}

// Another user's client is refused by the service itself (its folder and
// socket opened up here so that the connection is made at all), and
// another user's epsx does not use a folder that is not its own: it
// renders by itself.
TEST_F(Service, AnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  Start();
  const uint64_t before = Jobs();
  ASSERT_EQ(chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(chmod((runtime_ + "/" + ws::kSocketName).c_str(), 0666), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = runtime_ + "/" + ws::kSocketName;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
    ws::Request request;
    request.type = ws::kStatus;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    if (!ws::SendMessage(s, &request, sizeof request, nullptr, 0)) _exit(12);
    if (ws::ReceiveMessage(s, &bytes, &fds, 0, -1) < static_cast<ssize_t>(sizeof(ws::Reply))) _exit(13);
    ws::Reply reply;
    std::memcpy(&reply, bytes.data(), sizeof reply);
    _exit(reply.refusal == ws::kOtherUser ? 0 : 14);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);

  // epsx as nobody, told to use this folder: it is not nobody's, so
  // nobody's run never asks the service and renders by itself.
  ASSERT_EQ(chmod(inputs_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(normal_.c_str(), 0644), 0);
  const std::string out = inputs_ + "/nobody.ppm";
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_RUNTIME_DIR=" + runtime_ +
                              " TMPDIR=/tmp " KV_EPSX " convert " + normal_ + " " + out;
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(Jobs(), before + 0) << "nothing of another user's ran on the service";
}

TEST_F(Service, EndsAfterItsIdleTimeAndLeavesNothing) {
  Start(1);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Render(normal_, true).result, SUCCESS);
  const std::vector<int> renderers = RendererProcesses();
  ASSERT_EQ(renderers.size(), 1u);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 15000)) << "still running";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(renderers[0]); }, 5000)) << "its renderer outlived it";
  EXPECT_FALSE(fs::exists(runtime_ + "/" + ws::kSocketName));
  EXPECT_TRUE(WaitUntil([&] { return TempEmpty(); }, 5000)) << "its folders are left";
}

TEST_F(Service, EndsWhenItsSocketGoes) {
  Start();
  // The user's session ended: its runtime folder is removed.
  fs::remove(runtime_ + "/" + ws::kSocketName);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000)) << "still running";
  pid_ = -1;
}

// A document that keeps its renderer busy for a while, then draws the
// normal page: the service is killed while it runs.
TEST_F(Service, KilledDuringAJobTheRunStillGivesItsPage) {
  Start();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Render(normal_, true).result, SUCCESS);
  const std::vector<int> renderers = RendererProcesses();
  std::ifstream normal(normal_);
  std::string body((std::istreambuf_iterator<char>(normal)), std::istreambuf_iterator<char>());
  body = body.substr(body.find("0.2 0.4"));
  const std::string slow = Eps("slow.eps", "usertime { dup usertime exch sub 1500 lt { } { exit } ifelse } loop pop\n" + body);
  const Rendered reference = Render(slow, false);
  ASSERT_EQ(reference.result, SUCCESS);
  const uint64_t before = Jobs();
  auto run = std::async(std::launch::async, [&] { return Render(slow, true); });
  ASSERT_TRUE(WaitUntil([&] { return Jobs() == before && !Descendants(renderers[0]).empty(); }, 5000))
      << "the job did not start on the service";
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const Rendered r = run.get();
  EXPECT_EQ(r.result, SUCCESS);
  EXPECT_TRUE(r.output == reference.output);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(renderers[0]); }, 5000)) << "its renderer outlived it";
  EXPECT_TRUE(WaitUntil([&] { return TempEmpty(); }, 5000)) << "its folders are left";
}

// A service that hangs (stopped here) before it takes the job costs the
// run a moment, not its time limit: the run renders by itself.
TEST_F(Service, HungServiceIsNotWaitedFor) {
  Start();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Render(normal_, true).result, SUCCESS);
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  const auto start = Clock::now();
  const Rendered r = Render(normal_, true);
  const auto took = Clock::now() - start;
  kill(pid_, SIGCONT);
  EXPECT_EQ(r.result, SUCCESS);
  EXPECT_TRUE(r.output == fresh_.output);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the run waited for the service";
}

// What the service gave before it failed is not given again, and must be
// what the run that takes over begins with.
TEST(ResumeSink, PassesOnOnlyWhatComesAfterTheServedPart) {
  const std::string page = "P6\n2 1\n255\nabcdef";
  struct Case {
    const char* what;
    std::string served, rerun;
    KV_RESULT consume, finish;
    std::string passed;
  } cases[] = {
      {"same start", page.substr(0, 9), page, SUCCESS, SUCCESS, page.substr(9)},
      {"another start", "P6\n3 1\n", page, ERROR_RENDER_FAILED, SUCCESS, ""},
      {"the rerun ends before it", page + "x", page, SUCCESS, ERROR_RENDER_FAILED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvgs::ServedPart part;
    for (char ch : c.served) part.hash = (part.hash ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
    part.bytes = c.served.size();
    kvtest::ByteSink inner;
    kvgs::ResumeSink resume(&inner, part);
    KV_RESULT consumed = SUCCESS;
    for (char ch : c.rerun) {  // a byte at a time: every split point
      const kvgs::SinkAnswer a = resume.Consume(reinterpret_cast<const uint8_t*>(&ch), 1);
      if (a.step == kvgs::SinkAnswer::Step::kFail) {
        consumed = a.failure;
        break;
      }
    }
    EXPECT_EQ(consumed, c.consume);
    if (consumed == SUCCESS) {
      EXPECT_EQ(resume.Finish(), c.finish);
    }
    EXPECT_EQ(inner.bytes, c.passed);
  }
}

}  // namespace
