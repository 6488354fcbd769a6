// epsx stopped by real signals while Ghostscript runs an endless program (one
// that made a temporary file of its own first), alone and in a batch: every
// renderer is gone within a second, nothing stays in TMPDIR or beside the
// outputs, and SIGINT / SIGTERM end the tool with 130 / 143 and say so, as
// soon as its jobs end. A stop while the tool is blocked reading standard
// input ends it after its grace period, with nothing left in TMPDIR.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "integration_support.h"

extern char** environ;

namespace it {
namespace {

struct InterruptCase {
  const char* name;
  int signal;
  bool batch;
  int exitStatus;       // -1: killed by the signal itself
  const char* message;  // all of standard error
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const InterruptCase kInterrupts[] = {
    {"sigint_single", SIGINT, false, 130, "epsx: stopped by signal 2\n"},
    {"sigterm_single", SIGTERM, false, 143, "epsx: stopped by signal 15\n"},
    {"sigkill_single", SIGKILL, false, -1, ""},
    {"sigint_batch", SIGINT, true, 130, "epsx: stopped by signal 2\n"},
    {"sigterm_batch", SIGTERM, true, 143, "epsx: stopped by signal 15\n"},
    {"sigkill_batch", SIGKILL, true, -1, ""},
};

// No test waits on epsx for longer than this: past it, epsx hangs.
constexpr std::chrono::seconds kHang{30};
// A stopped tool exits once its jobs have ended, well before the grace
// period it gives a job that does not end (kGrace, tools/epsx/interrupt.cpp).
constexpr std::chrono::milliseconds kPromptExit{2000};

class Interrupt : public IntegrationTest, public ::testing::WithParamInterface<InterruptCase> {};

// Waits until pred holds or the time is up; answers pred's last answer.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits for pid within limit, and kills it if it is still there then;
// answers whether it ended on its own, with its status in *status.
bool Reap(pid_t pid, int* status, std::chrono::milliseconds limit) {
  if (WaitFor([&] { return ::waitpid(pid, status, WNOHANG) == pid; }, limit)) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

TEST_P(Interrupt, EndsEveryRendererAndLeavesNothing) {
  const InterruptCase& c = GetParam();
  const std::string endless =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 10\n/f null (w) .tempfile pop def\n{ 1 pop } loop\n";
  std::vector<std::string> args = {EpsxBinary(), "convert"};
  const int renderers = c.batch ? 3 : 1;
  if (c.batch) {
    for (int i = 0; i < 6; ++i) WriteBytes(Work("loop" + std::to_string(i) + ".eps"), endless);
    args.insert(args.end(), {"--jobs", "3", "--outdir", Work("out"), "--format", "ppm"});
    ASSERT_EQ(::mkdir(Work("out").c_str(), 0700), 0);
    for (int i = 0; i < 6; ++i) args.push_back(Work("loop" + std::to_string(i) + ".eps"));
  } else {
    WriteBytes(Work("loop.eps"), endless);
    ASSERT_EQ(::mkdir(Work("out").c_str(), 0700), 0);
    args.insert(args.end(), {Work("loop.eps"), Work("out/loop.ppm")});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, Work("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);  // TMPDIR is tmp_
  posix_spawn_file_actions_destroy(&actions);

  // Each renderer runs in its private folder in TMPDIR, and is looping once
  // its own temporary file is there.
  auto looping = [&] {
    int folders = 0;
    for (const std::string& name : DirectoryEntries(tmp_)) folders += !DirectoryEntries(tmp_ + "/" + name).empty();
    return folders >= renderers && static_cast<int>(ProcessesWithTmpdirIn(tmp_ + "/kvgs-").size()) >= renderers;
  };
  const bool running = WaitFor(looping, std::chrono::seconds(20));
  EXPECT_TRUE(running) << "the renderers did not start";
  ASSERT_EQ(::kill(pid, c.signal), 0);
  const auto stopped = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_TRUE(Reap(pid, &status, kHang)) << "epsx did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kPromptExit) << "epsx waited out its grace period";
  EXPECT_EQ(ReadBytes(Work("stderr")), c.message);
  if (c.exitStatus < 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
  }
  EXPECT_TRUE(WaitFor([&] { return ProcessesWithTmpdirIn(tmp_).empty(); }, std::chrono::seconds(1)))
      << "a renderer outlived epsx";
  EXPECT_TRUE(WaitFor([&] { return DirectoryEntries(tmp_).empty(); }, std::chrono::seconds(1)))
      << "a temporary folder outlived epsx";
  EXPECT_TRUE(DirectoryEntries(Work("out")).empty()) << "an output was left behind";
}

// epsx info - keeps standard input in a private folder in TMPDIR while it
// reads it; a pipe held open blocks that read, so the stop cannot end it and
// the tool exits after its grace period, the folder removed.
using Stopped = IntegrationTest;
TEST_F(Stopped, ReadingAPipeHeldOpenLeavesNothingInTmpdir) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  std::string binary = EpsxBinary(), info = "info", dash = "-";
  char* argv[] = {binary.data(), info.data(), dash.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);  // TMPDIR is tmp_
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  ASSERT_EQ(spawned, 0);
  const std::string head = "%!PS-Adobe-3.0 EPSF-3.0\n";
  EXPECT_EQ(::write(pipeFds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(WaitFor([&] { return !DirectoryEntries(tmp_).empty(); }, std::chrono::seconds(20)))
      << "epsx made no folder for its input";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  const bool ended = Reap(pid, &status, kHang);
  ::close(pipeFds[1]);
  ASSERT_TRUE(ended) << "epsx did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(DirectoryEntries(tmp_).empty()) << "epsx left its input's folder in TMPDIR";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::ValuesIn(kInterrupts),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace it
