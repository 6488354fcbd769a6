// Runs the built epsx binary as a child process (posix_spawn, no shell) in a
// private working directory, and small helpers for the pictures it reads and
// writes.
#ifndef TESTS_TOOL_TOOL_SUPPORT_H
#define TESTS_TOOL_TOOL_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tooltest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// A fresh directory per test, removed at the end; epsx runs inside it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "epsx-tool-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs epsx with args; stdin from the file stdinName in the test directory
  // (or /dev/null); stdout into stdoutPath when one is given (Outcome.out is
  // then empty).
  Outcome Epsx(const std::vector<std::string>& args, const std::string& stdinName = "",
               const std::string& stdoutPath = "") const {
    return Run(std::string(KV_BINARY_DIR) + "/bin/epsx", args, stdinName, stdoutPath);
  }

  // Runs the program binary (a full path) with args in the test directory,
  // as Epsx runs epsx.
  Outcome Run(const std::string& binary, const std::vector<std::string>& args, const std::string& stdinName = "",
              const std::string& stdoutPath = "") const {
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string outName = (dir_ / ".stdout").string(), errName = (dir_ / ".stderr").string();
    const std::string inName = stdinName.empty() ? "/dev/null" : (dir_ / stdinName).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inName.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? outName.c_str() : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Relative names in args are relative to the test directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid;
    Outcome run;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << binary;
    if (rc != 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (stdoutPath.empty()) run.out = ReadFile(outName);
    run.err = ReadFile(errName);
    if (stdoutPath.empty()) fs::remove(outName);
    fs::remove(errName);
    return run;
  }

  fs::path dir_;
};

// A binary PGM as epsx writes it.
inline std::string Pgm(int width, int height, const std::vector<uint8_t>& pixels) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(pixels.begin(), pixels.end());
}

// Distinct, position-dependent grey levels.
inline std::vector<uint8_t> Pattern(int width, int height, int seed = 0) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x * 37 + y * 11 + seed * 7);
  }
  return p;
}

// The samples of a binary PGM/PPM with maxval 255 and no comments, as epsx writes them.
inline std::string PnmSamples(const std::string& file) {
  size_t pos = 0;
  for (int fields = 0; fields < 4 && pos < file.size(); ++fields) {
    while (pos < file.size() && file[pos] != '\n' && file[pos] != ' ') ++pos;
    ++pos;
  }
  return pos <= file.size() ? file.substr(pos) : "";
}

}  // namespace tooltest

#endif
