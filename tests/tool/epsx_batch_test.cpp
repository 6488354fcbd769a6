// epsx convert on many files at once: the same outputs on one thread and on
// eight, a damaged file failing alone, and outputs never replaced unless asked.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstring>

#include "epsx.h"
#include "internal/kvlimits_.h"
#include "tool_support.h"

namespace tooltest {
namespace {

const std::string kData = KV_TEST_DATA;

class EpsxBatch : public ToolTest {
 protected:
  // count EPS files of varied sizes written by epsx save, three files of
  // other kinds, and one EPS file cut short.
  std::vector<std::string> MakeInputs(int count) {
    fs::create_directory(Path("in"));
    std::vector<std::string> inputs;
    for (int i = 0; i < count; ++i) {
      const int w = 1 + (i * 7) % 40, h = 1 + (i * 13) % 30;
      WriteFile(Path("p.pgm"), Pgm(w, h, Pattern(w, h, i)));
      const std::string name = "in/f" + std::to_string(i) + ".eps";
      EXPECT_EQ(Epsx({"save", "p.pgm", name}).status, 0);
      inputs.push_back(name);
    }
    // Other kinds, each through its own filter: a DOS EPS file's TIFF preview,
    // one's WMF preview (both with --skip-postscript), plain PostScript.
    for (const char* kind : {"doseps_tiffgray_8x8", "doseps_wmf_8x8", "doseps_source_8x8"}) {
      WriteFile(Path(std::string("in/") + kind + ".eps"), ReadFile(kData + "/" + kind + ".eps"));
      inputs.push_back(std::string("in/") + kind + ".eps");
    }
    WriteFile(Path("in/damaged.eps"), ReadFile(kData + "/eps/grey_2x2_last_row_cut_short.eps"));
    inputs.insert(inputs.begin() + count / 2, "in/damaged.eps");
    return inputs;
  }

  static std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  static int Lines(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(EpsxBatch, OneThreadAndEightGiveTheSameFiles) {
  const auto inputs = MakeInputs(50);
  fs::create_directory(Path("one"));
  fs::create_directory(Path("eight"));
  Outcome one = Epsx(With({"convert", "--skip-postscript", "--jobs", "1", "--outdir", "one"}, inputs));
  Outcome eight = Epsx(With({"convert", "--skip-postscript", "--jobs", "8", "--outdir", "eight"}, inputs));
  for (const Outcome* r : {&one, &eight}) {
    EXPECT_EQ(r->status, 1);
    // The damaged file fails alone, with its own message; everything else is done.
    EXPECT_EQ(
        Lines(r->err, "epsx: in/damaged.eps: ERROR_FILE_READ (-7): The file could not be read in full."), 1)
        << r->err;
    EXPECT_EQ(Lines(r->err, "ERROR_"), 1) << r->err;
    EXPECT_EQ(Lines(r->err, " -> "), 53);
    EXPECT_NE(r->err.find("epsx: 53 converted, 1 failed"), std::string::npos);
    EXPECT_TRUE(r->out.empty());
  }
  EXPECT_FALSE(fs::exists(Path("one/damaged.png")));
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(Path("one"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(ReadFile(entry.path()), ReadFile(Path("eight/" + name))) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 53);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("eight")), fs::directory_iterator()), 53);
  // And each is what converting that file alone gives.
  ASSERT_EQ(Epsx({"convert", "--skip-postscript", "in/f17.eps", "alone.png"}).status, 0);
  EXPECT_EQ(ReadFile(Path("alone.png")), ReadFile(Path("one/f17.png")));
  // (The WMF preview is compared between the two batches above: converted
  // alone, a sanitizer build reports cairo's caches once the filters are
  // unloaded at exit, and the exit status would say nothing about epsx.)
  for (const char* kind : {"doseps_tiffgray_8x8", "doseps_source_8x8"}) {
    ASSERT_EQ(Epsx({"convert", "--skip-postscript", std::string("in/") + kind + ".eps", "alone.png"}).status,
              0);
    EXPECT_EQ(ReadFile(Path("alone.png")), ReadFile(Path(std::string("one/") + kind + ".png"))) << kind;
  }
}

TEST_F(EpsxBatch, OutputsBesideInputsAndNothingReplacedWithoutForce) {
  const auto inputs = MakeInputs(4);
  WriteFile(Path("in/f2.pgm"), "keep me");
  Outcome first = Epsx(With({"convert", "--format", "pgm", "--jobs", "3"}, inputs));
  EXPECT_EQ(first.status, 1);  // the damaged one and the existing f2.pgm
  EXPECT_EQ(ReadFile(Path("in/f2.pgm")), "keep me");
  EXPECT_NE(first.err.find("epsx: in/f2.eps: ERROR_FILE_CREATE (-14): The output file could not be created. "
                           "(in/f2.pgm: exists already; --force replaces it)"),
            std::string::npos)
      << first.err;
  EXPECT_TRUE(fs::exists(Path("in/f0.pgm")));
  EXPECT_TRUE(fs::exists(Path("in/doseps_wmf_8x8.pgm")));
  EXPECT_FALSE(fs::exists(Path("in/damaged.pgm")));

  // A second run without --force touches nothing; with it, everything is replaced.
  const std::string before = ReadFile(Path("in/f0.pgm"));
  WriteFile(Path("in/f0.pgm"), "old");
  Outcome again = Epsx({"convert", "--format", "pgm", "in/f0.eps"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ReadFile(Path("in/f0.pgm")), "old");
  Outcome forced = Epsx(With({"convert", "--format", "pgm", "--force"}, inputs));
  EXPECT_EQ(Lines(forced.err, "ERROR_"), 1) << forced.err;  // only the damaged file
  EXPECT_EQ(ReadFile(Path("in/f0.pgm")), before);
  EXPECT_EQ(ReadFile(Path("in/f2.pgm")).substr(0, 2), "P5");

  // Two inputs with one output name: the second fails, the first is written.
  fs::create_directory(Path("out"));
  WriteFile(Path("in/f0.ps"), ReadFile(Path("in/f1.eps")));
  Outcome clash = Epsx({"convert", "--outdir", "out", "in/f0.eps", "in/f0.ps"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("epsx: in/f0.ps: ERROR_FILE_CREATE (-14)"), std::string::npos) << clash.err;
  ASSERT_EQ(Epsx({"convert", "in/f0.eps", "f0.png"}).status, 0);
  EXPECT_EQ(ReadFile(Path("out/f0.png")), ReadFile(Path("f0.png")));

  // No temporary file is left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().filename().string().find(".kvpart"), std::string::npos) << entry.path();
  }
}

// Two outputs of a batch that are one file under two names: the later one
// fails, saying which output it is the same file as, and the earlier one
// keeps its own picture.
TEST_F(EpsxBatch, TwoNamesOfOneFileAreOneOutput) {
  for (const char* name : {"a", "b"}) {
    WriteFile(Path("p.pgm"), Pgm(3, 2, Pattern(3, 2, name[0])));
    ASSERT_EQ(Epsx({"save", "p.pgm", std::string(name) + ".eps"}).status, 0);
  }
  ASSERT_EQ(Epsx({"convert", "a.eps", "a.pgm"}).status, 0);
  const std::string a = ReadFile(Path("a.pgm"));
  const struct {
    const char* what;
    bool aExists;
    const char* bLinkTo;  // b.pgm a symbolic link to this, or a hard link to a.pgm when null
  } cases[] = {
      {"a hard link", true, nullptr},
      {"a symbolic link to the other output", true, "a.pgm"},
      {"a symbolic link to the other output, not there yet", false, "a.pgm"},
      {"a symbolic link through another folder", true, "../out/a.pgm"},
  };
  for (const auto& c : cases) {
    fs::remove_all(Path("out"));
    fs::create_directory(Path("out"));
    if (c.aExists) WriteFile(Path("out/a.pgm"), "old");
    if (c.bLinkTo == nullptr) {
      fs::create_hard_link(Path("out/a.pgm"), Path("out/b.pgm"));
    } else {
      fs::create_symlink(c.bLinkTo, Path("out/b.pgm"));
    }
    Outcome r = Epsx({"convert", "--force", "--outdir", "out", "--format", "pgm", "a.eps", "b.eps"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("epsx: b.eps: ERROR_FILE_CREATE (-14): The output file could not be created. "
                         "('out/b.pgm' is the same file as 'out/a.pgm', the output of an earlier input)"),
              std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("1 converted, 1 failed"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(ReadFile(Path("out/a.pgm")), a) << c.what;
  }
}

// On a terminal, standard error shows a bar that is redrawn in place, with the
// files done and failed, the time spent and the time left; the failure still
// gets a line of its own.
TEST_F(EpsxBatch, ProgressBarOnATerminal) {
  const auto inputs = MakeInputs(6);
  fs::create_directory(Path("out"));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const std::string binary = std::string(KV_BINARY_DIR) + "/bin/epsx";
  std::vector<std::string> args = With({binary, "convert", "--jobs", "2", "--outdir", "out"}, inputs);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Read while it runs, so that a full terminal buffer never stalls it.
  std::string seen;
  int status = 0;
  bool exited = false;
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
      char chunk[4096];
      ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0) seen.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (exited) break;
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(seen.find("\r\033[K[##############################] 10/10 done, 1 failed, "), std::string::npos)
      << seen;
  EXPECT_NE(seen.find(" elapsed, "), std::string::npos);
  EXPECT_NE(seen.find(" left"), std::string::npos);
  EXPECT_NE(seen.find("epsx: in/damaged.eps: ERROR_FILE_READ (-7)"), std::string::npos);
  EXPECT_EQ(seen.find(" -> "), std::string::npos);  // no line per file on a terminal
  EXPECT_NE(seen.find("epsx: 9 converted, 1 failed"), std::string::npos);
}

// epsx run in the test directory with its limit of open files set to
// `files` between fork and exec; standard error is answered, standard output
// dropped.
Outcome EpsxWithOpenFiles(const fs::path& dir, rlim_t files, const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(KV_BINARY_DIR) + "/bin/epsx"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errName = (dir / ".stderr").string();
  Outcome run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::close(err);
    ::close(null);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    const rlimit limit{files, files};
    if (::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(errName);
  fs::remove(errName);
  return run;
}

// Few descriptors: a batch of PostScript files that Ghostscript draws, eight
// asked at once, under a limit of 32 open files runs no more at once than
// the descriptors hold, and every file converts. Under limits too low for one
// conversion, a file that fails says the system's reason, never that memory
// ran out or that the renderer is missing.
TEST_F(EpsxBatch, FewDescriptorsBoundTheJobsAndFailuresSayWhy) {
  fs::create_directory(Path("in"));
  std::vector<std::string> inputs;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "in/v" + std::to_string(i) + ".eps";
    WriteFile(Path(name), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 20\n0 0 " + std::to_string(5 + i) +
                              " 10 rectfill showpage\n");
    inputs.push_back(name);
  }
  fs::create_directory(Path("out"));
  const Outcome fit = EpsxWithOpenFiles(dir_, 32, With({"convert", "--jobs", "8", "--outdir", "out"}, inputs));
  EXPECT_EQ(fit.status, 0) << fit.err;
  EXPECT_NE(fit.err.find("epsx: 12 converted, 0 failed"), std::string::npos) << fit.err;
  EXPECT_NE(fit.err.find("conversions at once, not 8: the limit of open files (32)"), std::string::npos) << fit.err;

  for (rlim_t files : {10, 12, 14, 16, 18}) {
    SCOPED_TRACE(std::to_string(files) + " open files");
    fs::remove_all(Path("out"));
    fs::create_directory(Path("out"));
    const Outcome tight = EpsxWithOpenFiles(dir_, files, With({"convert", "--jobs", "8", "--outdir", "out"}, inputs));
    std::istringstream lines(tight.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR_") == std::string::npos) continue;
      EXPECT_TRUE(line.find("ERROR_SYSTEM_LIMIT") != std::string::npos ||
                  line.find(std::strerror(EMFILE)) != std::string::npos)
          << line;
    }
    EXPECT_EQ(tight.err.find("ERROR_NO_MEMORY"), std::string::npos) << tight.err;
    EXPECT_EQ(tight.err.find("ERROR_RENDERER_MISSING"), std::string::npos) << tight.err;
  }
}

// The default of --jobs: a core each, but only as many as the memory holds a
// renderer's whole address space for.
TEST(EpsxJobs, DefaultFitsTheRenderersIntoTheMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const struct {
    unsigned cores;
    uint64_t memory;
    int jobs;
  } cases[] = {
      {15, 24 * kGiB, 12},  // cores enough, memory for 12
      {15, 4 * kGiB, 2},
      {15, kGiB, 1},         // less than one renderer's: one at a time still
      {4, 64 * kGiB, 4},     // memory enough: one a core
      {0, 8 * kGiB, 1},      // the cores unknown
      {8, 0, 8},             // the memory unknown
      {4096, 8192 * kGiB, 1024},  // never more than --jobs takes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epsx::JobsThatFit(c.cores, c.memory, kv::kDefaultRendererAddressSpace), c.jobs)
        << c.cores << " cores, " << c.memory << " bytes";
  }
}

// --jobs within the descriptors: what the limit of open files leaves beside
// those open and the process's own, kDescriptorsPerJob for each.
TEST(EpsxJobs, TheDescriptorsBoundTheJobs) {
  const uint64_t own = 3 + epsx::kDescriptorsForTheProcess;
  const struct {
    int jobs;
    uint64_t limit, open;
    int allowed;
  } cases[] = {
      {8, 1024, 3, 8},                                       // room enough
      {8, own + 3 * epsx::kDescriptorsPerJob, 3, 3},         // room for three
      {8, own + 3 * epsx::kDescriptorsPerJob - 1, 3, 2},     // a descriptor short of three
      {8, own + 3 * epsx::kDescriptorsPerJob, 4, 2},         // one more open
      {8, 12, 3, 1},                                         // too few for one: one still
      {8, 0, 3, 8},                                          // the limit unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epsx::JobsTheDescriptorsAllow(c.jobs, c.limit, c.open), c.allowed)
        << c.limit << " files, " << c.open << " open";
  }
}

}  // namespace
}  // namespace tooltest
