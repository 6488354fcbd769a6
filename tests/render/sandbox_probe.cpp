// A stand-in for a renderer child a document has taken over: started by the
// runner as RunOptions.program, it tries one thing and says on stdout whether
// the kernel let it ("allowed") or not ("refused <errno>").
//   read PATH          open and read a file ("PARENT" in PATH: the parent's pid)
//   connect-tcp PORT   connect to 127.0.0.1:PORT
//   connect-unix PATH  connect to a Unix socket
//   exec PATH          execve PATH (succeeds silently)
//   exec-self          execve this program again, from a path string of its own
//   signal PID         kill(PID, 0) (0: the parent, "self": itself)
//   setsid-child       leave a child in a session of its own that holds the
//                      outputs and sleeps; says "child <pid>"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Say(bool ok, int error) {
  char line[64];
  const int n = ok ? std::snprintf(line, sizeof line, "allowed\n")
                   : std::snprintf(line, sizeof line, "refused %d\n", error);
  return write(1, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

// "PARENT" in a path stands for the parent's pid.
int Read(std::string path) {
  const size_t at = path.find("PARENT");
  if (at != std::string::npos) path.replace(at, 6, std::to_string(getppid()));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Say(false, errno);
  char byte;
  const bool ok = read(fd, &byte, 1) >= 0;
  const int error = errno;
  close(fd);
  return Say(ok, error);
}

int Connect(const sockaddr* address, socklen_t size, int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Say(false, errno);
  const bool ok = connect(fd, address, size) == 0;
  const int error = errno;
  close(fd);
  return Say(ok, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  if (what == "read") return Read(arg);
  if (what == "connect-tcp") {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(std::atoi(arg)));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Connect(reinterpret_cast<sockaddr*>(&in), sizeof in, AF_INET);
  }
  if (what == "connect-unix") {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, arg, sizeof un.sun_path - 1);
    return Connect(reinterpret_cast<sockaddr*>(&un), sizeof un, AF_UNIX);
  }
  if (what == "exec") {
    char* const args[] = {const_cast<char*>(arg), nullptr};
    execve(arg, args, environ);
    return Say(false, errno);
  }
  if (what == "exec-self") {
    std::string self = argv[0];  // a copy: another address than the runner's
    char readArg[] = "read", devNull[] = "/dev/null";
    char* const args[] = {self.data(), readArg, devNull, nullptr};
    execve(self.c_str(), args, environ);
    return Say(false, errno);
  }
  if (what == "signal") {
    const pid_t pid = std::strcmp(arg, "self") == 0 ? getpid()
                      : std::atoi(arg) != 0        ? static_cast<pid_t>(std::atoi(arg))
                                                   : getppid();
    return Say(kill(pid, 0) == 0, errno);
  }
  if (what == "setsid-child") {
    int ready[2];
    if (pipe(ready) != 0) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      setsid();
      close(ready[0]);
      close(ready[1]);  // the parent may go: this one is out of its group and session
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    char line[64];
    const int n = std::snprintf(line, sizeof line, "child %d\n", static_cast<int>(child));
    return write(1, line, static_cast<size_t>(n)) == n ? 0 : 1;
  }
  return 2;
}
