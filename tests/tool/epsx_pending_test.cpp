// A save or a conversion killed at any moment leaves nothing beside its
// target. Where the file system cannot make a file without a name (a
// preloaded library refuses O_TMPFILE here), the named files killed runs
// leave are removed by the next run that writes in that folder, and nothing
// else is.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "tool_support.h"

namespace tooltest {
namespace {

using Clock = std::chrono::steady_clock;

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class EpsxPending : public ToolTest {
 protected:
  // Starts epsx with args in the test directory, its outputs to /dev/null;
  // preload: with the library that refuses files without a name.
  pid_t Start(const std::vector<std::string>& args, bool preload) const {
    std::vector<std::string> all{std::string(KV_BINARY_DIR) + "/bin/epsx"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind(asan, 0) == 0) {
        asan = var + ":";
      } else if (var.rfind("LD_PRELOAD=", 0) != 0) {
        env.push_back(var);
      }
    }
    if (preload) {
      env.push_back(std::string("LD_PRELOAD=") + KV_REFUSE_UNNAMED);
      asan += "verify_asan_link_order=0";  // a sanitized epsx takes the library before its runtime
    }
    if (asan.back() == ':') asan.pop_back();
    env.push_back(asan);
    env.push_back("TMPDIR=" + temps_.string());  // last: it wins over the test's own
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Whether pid has a file open in the test directory that is not one of
  // inputs: the file it is writing, named or not ("#inode (deleted)").
  bool Writing(pid_t pid, const std::set<std::string>& inputs) const {
    const std::string prefix = fs::canonical(dir_).string() + "/";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      char link[4096];
      const ssize_t n = ::readlink(e.path().c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      const std::string to(link, static_cast<size_t>(n));
      if (to.rfind(prefix, 0) == 0 && inputs.count(to.substr(prefix.size())) == 0) return true;
    }
    return false;
  }

  // Runs args and kills it with SIGKILL once it writes its output, a few
  // milliseconds later each time; answers how many runs were killed so.
  int KillWhileWriting(const std::vector<std::string>& args, const std::set<std::string>& inputs, int runs,
                       bool preload) {
    int killed = 0;
    for (int run = 0; run < runs; ++run) {
      const pid_t pid = Start(args, preload);
      const auto end = Clock::now() + std::chrono::seconds(20);
      bool writing = false, ended = false;
      while (!(writing = Writing(pid, inputs)) && Clock::now() < end) {
        int status;
        if ((ended = ::waitpid(pid, &status, WNOHANG) == pid)) break;  // done before it was seen
      }
      if (ended) continue;
      if (writing) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (run % 8)));
      } else {
        ADD_FAILURE() << "never seen writing: " << args[0];
      }
      ::kill(pid, SIGKILL);
      killed += Wait(pid) == -1 && writing;
    }
    return killed;
  }

  void SetUp() override {
    ToolTest::SetUp();
    // Where the runs' temporaries would go, watched apart from the test directory.
    temps_ = dir_.string() + "-temps";
    ASSERT_TRUE(fs::create_directory(temps_));
    // 12 MB of samples: some tens of milliseconds of writing.
    WriteFile(Path("big.pgm"), Pgm(4000, 3000, Pattern(4000, 3000)));
    ASSERT_EQ(Epsx({"save", "big.pgm", "big.eps"}).status, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(temps_, ec);
    ToolTest::TearDown();
  }

  fs::path temps_;
};

struct KillCase {
  const char* what;
  std::vector<std::string> args;
  const char* output;
  bool existing;  // the output is there before, and is replaced
};

const KillCase kKills[] = {
    {"save, a new file", {"save", "big.pgm", "out.eps"}, "out.eps", false},
    {"save over a file", {"save", "big.pgm", "out.eps"}, "out.eps", true},
    {"save with a preview", {"save", "--preview", "tiff", "big.pgm", "out.eps"}, "out.eps", false},
    {"convert, a new file", {"convert", "big.eps", "out.ppm"}, "out.ppm", false},
    {"convert over a file", {"convert", "big.eps", "out.ppm"}, "out.ppm", true},
};

TEST_F(EpsxPending, AKilledRunLeavesNothingBesideItsTarget) {
  const std::set<std::string> inputs = {"big.pgm", "big.eps"};
  for (const auto& c : kKills) {
    ASSERT_EQ(Epsx(c.args).status, 0) << c.what;
    const std::string whole = ReadFile(Path(c.output));
    fs::remove(Path(c.output));
    if (c.existing) WriteFile(Path(c.output), "OLD");
    const int killed = KillWhileWriting(c.args, inputs, 16, false);
    EXPECT_GT(killed, 0) << c.what;
    std::set<std::string> expected = inputs;
    if (c.existing || fs::exists(Path(c.output))) expected.insert(c.output);
    EXPECT_EQ(Entries(dir_), expected) << c.what;
    EXPECT_EQ(Entries(temps_), std::set<std::string>{}) << c.what << ": no temporary elsewhere either";
    if (fs::exists(Path(c.output))) {
      const std::string now = ReadFile(Path(c.output));
      EXPECT_TRUE(now == whole || (c.existing && now == "OLD")) << c.what << ": the old file or the new one, whole";
    }
    fs::remove(Path(c.output));
  }
}

// Without files that have no name, each killed run leaves its named file;
// the next run that writes there removes them all.
TEST_F(EpsxPending, NamedFilesOfKilledRunsGoWithTheNextRun) {
  const std::set<std::string> inputs = {"big.pgm", "big.eps"};
  for (const auto& c : kKills) {
    if (c.existing) WriteFile(Path(c.output), "OLD");
    const int killed = KillWhileWriting(c.args, inputs, 6, true);
    EXPECT_GT(killed, 0) << c.what;
    EXPECT_GT(Entries(dir_).size(), inputs.size() + (c.existing ? 1 : 0)) << c.what << ": named files left";
    const pid_t pid = Start(c.args, true);
    EXPECT_EQ(Wait(pid), 0) << c.what;
    std::set<std::string> expected = inputs;
    expected.insert(c.output);
    EXPECT_EQ(Entries(dir_), expected) << c.what;
    fs::remove(Path(c.output));
  }
}

// What the next run removes: names of its own pattern only, plain files
// with one name, owned by the user, last written before the run began, not
// locked by a run that is still writing them.
TEST_F(EpsxPending, OnlyStaleFilesOfItsOwnPatternAreRemoved) {
  struct Planted {
    const char* name;
    const char* how;  // stale, recent, locked, linked, other owner, folder, link
    bool removed;
  };
  const Planted planted[] = {
      {".out.eps.0123456789abcdef.kvpart", "stale", true},
      {".other name.fedcba9876543210.kvpart", "stale", true},
      {".out.eps.1111111111111111.kvpart", "recent", false},
      {".out.eps.2222222222222222.kvpart", "locked", false},
      {".out.eps.3333333333333333.kvpart", "linked", false},
      {".out.eps.4444444444444444.kvpart", "other owner", false},
      {".out.eps.5555555555555555.kvpart", "folder", false},
      {".out.eps.6666666666666666.kvpart", "link", false},
      {".out.eps.0123456789ABCDEF.kvpart", "stale", false},  // not the pattern's digits
      {".out.eps.0123456789abcde.kvpart", "stale", false},   // one digit short
      {"out.eps.0123456789abcdef.kvpart", "stale", false},   // not hidden
      {".out.eps.0123456789abcdef.kvpart2", "stale", false},
      {".out.eps.abc123def456.tmp", "stale", false},
  };
  const bool root = ::geteuid() == 0;
  WriteFile(Path("small.pgm"), Pgm(3, 2, Pattern(3, 2)));
  for (const char* command : {"save", "convert"}) {
    std::vector<int> locks;
    std::set<std::string> expected = {"big.pgm", "big.eps", "small.pgm", "keep"};
    WriteFile(Path("keep"), "K");
    for (const auto& p : planted) {
      const std::string how = p.how;
      if (how == "other owner" && !root) continue;
      const fs::path at = Path(p.name);
      if (how == "folder") {
        fs::create_directory(at);
      } else if (how == "link") {
        fs::create_symlink("keep", at);
      } else {
        WriteFile(at, "LEFT");
        if (how == "linked") {
          fs::create_hard_link(at, Path(std::string(p.name) + "-other"));
          expected.insert(std::string(p.name) + "-other");
        }
        if (how == "other owner") {
          ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        }
        if (how == "locked") {
          locks.push_back(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
          ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
        }
      }
      const time_t when = ::time(nullptr) + (how == "recent" ? 3600 : -3600);
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p.name;
      if (!p.removed) expected.insert(p.name);
    }
    const std::string out = std::string(command) == "save" ? "out.eps" : "out.ppm";
    expected.insert(out);
    const pid_t pid = Start({command, std::string(command) == "save" ? "small.pgm" : "big.eps", out}, true);
    EXPECT_EQ(Wait(pid), 0) << command;
    EXPECT_EQ(Entries(dir_), expected) << command;
    for (int fd : locks) ::close(fd);
    for (const auto& name : Entries(dir_)) {
      if (name != "big.pgm" && name != "big.eps" && name != "small.pgm") fs::remove_all(Path(name));
    }
  }
}

}  // namespace
}  // namespace tooltest
