// What a renderer child a document has taken over can still do: a stand-in
// (sandbox_probe.cpp) run by the same runner, guard and confinement as any
// program it starts tries each way out, and the kernel refuses it; what a
// renderer needs stays open to it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gs_process.h"
#include "render_support.h"
#include "renderer_probe.h"

namespace {

using Bytes = kvtest::ByteSink;

struct Probed {
  KV_RESULT result = SUCCESS;
  std::string said;
};

// A descriptor that closes with its scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class Sandbox : public rt::RenderTest {
 protected:
  Probed Probe(const std::vector<std::string>& arguments, int timeLimit = 30) {
    const std::string document = Input("page.ps", "%!PS\nshowpage\n");
    Fd fd{::open(document.c_str(), O_RDONLY | O_CLOEXEC)};
    Bytes sink;
    kvgs::RunOptions options;
    options.program = KV_SANDBOX_PROBE;
    options.arguments = arguments;
    options.document = fd.fd;
    options.timeLimitSeconds = timeLimit;
    options.sink = &sink;
    Probed probed;
    probed.result = kvgs::RunGhostscript(options, nullptr);
    probed.said = sink.bytes;
    return probed;
  }
};

TEST_F(Sandbox, EveryWayOutIsRefusedAndWhatARendererNeedsIsNot) {
  // Listeners of the test's own, on loopback and on a Unix socket.
  Fd tcp{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  ASSERT_EQ(::bind(tcp.fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(tcp.fd, 4), 0);
  ASSERT_EQ(::getsockname(tcp.fd, reinterpret_cast<sockaddr*>(&in), &size), 0);
  const std::string port = std::to_string(ntohs(in.sin_port));
  const std::string socketPath = inputDir_ + "/listening";
  Fd unix{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof un.sun_path);
  socketPath.copy(un.sun_path, socketPath.size());
  ASSERT_EQ(::bind(unix.fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ASSERT_EQ(::listen(unix.fd, 4), 0);
  // A file of the user's that no renderer needs.
  const std::string secret = Input("secret.txt", "not for renderers\n");
  const std::string host = std::to_string(::getpid());
  // A program the renderer may read but not run: the C library, which runs.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  ASSERT_NE(libc.dli_fname, nullptr);

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool allowed;
  } const cases[] = {
      {"a file of the user's", {"read", secret}, false},
      {"the system's secrets", {"read", "/etc/shadow"}, false},
      {"the host's environment", {"read", "/proc/" + host + "/environ"}, false},
      {"the guard's environment", {"read", "/proc/PARENT/environ"}, false},
      {"TCP on loopback", {"connect-tcp", port}, false},
      {"a Unix socket", {"connect-unix", socketPath}, false},
      {"another program", {"exec", "/bin/true"}, false},
      {"a program among its libraries", {"exec", libc.dli_fname}, false},
      {"itself again", {"exec-self"}, false},
      {"a signal to its parent", {"signal", "0"}, false},
      {"a signal to the host", {"signal", host}, false},
      // What every renderer needs.
      {"its document", {"read", kvgs::kDocumentPath}, true},
      {"fontconfig's configuration", {"read", "/etc/fonts/fonts.conf"}, true},
      {"the C library", {"read", libc.dli_fname}, true},
      {"its own /proc entry", {"read", "/proc/self/status"}, true},
      {"a signal to itself", {"signal", "self"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const Probed probed = Probe(c.arguments);
    EXPECT_EQ(probed.result, SUCCESS);
    EXPECT_EQ(probed.said.substr(0, 7), c.allowed ? "allowed" : "refused") << probed.said;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A grandchild in a session of its own holds the outputs open: it is ended
// with the run, which does not wait for it, and nothing of it is left.
TEST_F(Sandbox, AGrandchildInASessionOfItsOwnEndsWithTheRun) {
  const auto start = std::chrono::steady_clock::now();
  const Probed probed = Probe({"setsid-child"}, 30);
  const auto took = std::chrono::steady_clock::now() - start;
  int child = 0;
  ASSERT_EQ(std::sscanf(probed.said.c_str(), "child %d", &child), 1) << probed.said;
  const bool gone = ::kill(child, 0) != 0 && errno == ESRCH;
  if (!gone) ::kill(child, SIGKILL);  // not left to the next test
  EXPECT_TRUE(gone);
  EXPECT_EQ(probed.result, SUCCESS);
  EXPECT_LT(took, std::chrono::seconds(15));
}

// A kernel without Landlock and seccomp, as a host process sees it (a filter
// of the test's own answers ENOSYS and EINVAL): the load still runs, the
// child unconfined, and the host says so once on stderr. The host is this
// test run again in a process of its own, so that it says it for the first
// time.
constexpr char kInnerVariable[] = "KV_SANDBOX_TEST_INNER";

TEST_F(Sandbox, AKernelWithoutTheConfinementStillRunsAndSaysSo) {
  const char* inner = std::getenv(kInnerVariable);
  if (inner != nullptr) {
    const std::string dir = inner;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0), 0);
    ASSERT_EQ(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0), 0);
    scmp_arg_cmp setSeccomp{};
    setSeccomp.arg = 0;
    setSeccomp.op = SCMP_CMP_EQ;
    setSeccomp.datum_a = PR_SET_SECCOMP;
    ASSERT_EQ(seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1, &setSeccomp), 0);
    ASSERT_EQ(seccomp_load(ctx), 0);
    seccomp_release(ctx);
    const Probed probed = Probe({"read", dir + "/secret.txt"});
    rt::WriteBytes(dir + "/said", probed.said);
    EXPECT_EQ(probed.result, SUCCESS);
    return;
  }
  Input("secret.txt", "not for renderers\n");
  const std::string note = inputDir_ + "/note";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int err = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err < 0 || out < 0 || ::dup2(err, 2) < 0 || ::dup2(out, 1) < 0) ::_exit(10);
    ::setenv(kInnerVariable, inputDir_.c_str(), 1);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=Sandbox.AKernelWithoutTheConfinementStillRunsAndSaysSo";
    char* const args[] = {self, filter, nullptr};
    ::execv(self, args);
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<uint8_t> said = rt::ReadBytes(inputDir_ + "/said");
  EXPECT_EQ(std::string(said.begin(), said.end()).substr(0, 7), "allowed");
  const std::vector<uint8_t> noted = rt::ReadBytes(note);
  const std::string text(noted.begin(), noted.end());
  EXPECT_NE(text.find("kvgs: note: this kernel has no Landlock and no seccomp"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
}

}  // namespace
