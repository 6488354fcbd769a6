// Reading inputs whole, writing outputs all or nothing, and giving the kernel
// a name it can open for any path.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "epsx.h"
#include "internal/kvcommit_.h"
#include "internal/kvlimits_.h"

namespace epsx {
namespace {

// Inputs are held in memory whole; beyond this a file is refused rather than
// driving the machine into swap.
constexpr uint64_t kMaxInputBytes = uint64_t{4} << 30;

Failure Errno(KV_RESULT code, const std::string& what) {
  return Failure{code, what.empty() ? std::strerror(errno) : what + ": " + std::strerror(errno)};
}

// A relative TMPDIR is ignored as an unset one is, so names built on the result stay valid
// whatever the working directory is.
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// Splits at the last slash: "a/b.png" gives "a" and "b.png", "b.png" gives "." and "b.png", "/b"
// gives "/" and "b". A trailing slash leaves base empty, which OutputFile::Open refuses.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// Appends to what bytes already holds, and the limit counts those bytes too. On false, errno tells
// the reason, so the caller must turn it into a Failure before any other call can change it.
bool ReadFd(int fd, std::vector<uint8_t>* bytes) {
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (bytes->size() + static_cast<uint64_t>(n) > kMaxInputBytes) {
      // No system call failed here; errno is set by hand so that callers report this refusal the
      // same way as a read error.
      errno = EFBIG;
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
}

}  // namespace

// Finds out afterwards why a path could not be read, by opening it again; an empty string means
// that no reason was found.
std::string InputReason(const std::string& path) {
  if (path == "-") return "";
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    reason = std::strerror(EISDIR);
  } else if (S_ISREG(st.st_mode)) {
    uint8_t byte;
    // Reading one byte shows errors that a successful open does not. An empty file gives 0, not a
    // negative count, and so passes.
    if (::pread(fd, &byte, 1, 0) < 0) reason = std::strerror(errno);
  }
  ::close(fd);
  return reason;
}

// Tests a target before any work is spent on it, without creating anything. An empty string means
// no obstacle was found; OutputFile::Open still makes its own checks.
std::string OutputReason(const std::string& path) {
  if (path == "-") return "";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  std::string dir, base;
  SplitPath(path, &dir, &base);
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  // Write and search rights are needed on the directory, not on the target, because the output is
  // made under a temporary name beside it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

Failure WithInputReason(const std::string& path, Failure failure) {
  // Only open and read failures without a detail are filled in; a detail already given is closer
  // to the cause and is kept.
  if ((failure.code == ERROR_FILE_OPEN || failure.code == ERROR_FILE_READ) && failure.detail.empty()) {
    failure.detail = InputReason(path);
  }
  return failure;
}

// Any file still open is closed first. Standard input is borrowed: own_ stays false, so Close
// leaves descriptor 0 open.
Failure InputFile::Open(const std::string& path) {
  Close();
  if (path == "-") {
    fd_ = STDIN_FILENO;
    what_ = "standard input";
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The path is left out of the failure, so what_ only ever names standard input.
  if (fd < 0) return Errno(ERROR_FILE_OPEN, "");
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Failure{ERROR_FILE_OPEN, std::strerror(EISDIR)};
  }
  fd_ = fd;
  own_ = true;
  what_.clear();
  if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

void InputFile::Close() {
  if (own_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  own_ = false;
  size_ = 0;
}

// Loops over short reads, as pipes give them, so *got is below count only at the end of the input
// or on failure. Reaching the end is not an error.
Failure InputFile::Read(uint8_t* out, size_t count, size_t* got) {
  *got = 0;
  while (*got < count) {
    ssize_t n = ::read(fd_, out + *got, count - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(ERROR_FILE_READ, what_);
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return {};
}

Failure InputFile::ReadRest(std::vector<uint8_t>* bytes) {
  // The size is only a hint that saves regrowing the vector. Pipes leave it at 0, and a file may
  // change while it is read, so the real limit is the one in ReadFd.
  if (size_ > bytes->size() && size_ <= kMaxInputBytes) bytes->reserve(static_cast<size_t>(size_));
  if (!ReadFd(fd_, bytes)) return Errno(ERROR_FILE_READ, what_);
  return {};
}

// Old contents of bytes are dropped even if the open then fails.
Failure ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  InputFile input;
  Failure opened = input.Open(path);
  if (opened.code != SUCCESS) return opened;
  return input.ReadRest(bytes);
}

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  pending_.Discard();
  if (!temp_.empty()) ForgetTemporary(temp_);
  temp_.clear();
}

// Rows go out in a few large writes instead of one per 4 KiB.
void OutputFile::Buffer() {
  constexpr size_t kOutputBuffer = 256 * 1024;
  // Without memory for the large buffer the stream keeps its default one; output is slower but
  // still works.
  if (!buffer_) buffer_.reset(new (std::nothrow) char[kOutputBuffer]);
  // setvbuf has to come before the first write to the stream, and the buffer must outlive the
  // stream that uses it.
  if (buffer_) std::setvbuf(file_, buffer_.get(), _IOFBF, kOutputBuffer);
}

Failure OutputFile::Open(const std::string& target) {
  Discard();
  target_ = target;
  if (target == "-") {
    file_ = std::tmpfile();
    if (file_ == nullptr) return Errno(ERROR_TEMP_FILE, "");
    Buffer();
    return {};
  }
  // Over a symbolic link, the output is written through to the file it names.
  if (!kv::ResolveLinks(target, &target_)) {
    if (errno == EACCES) {
      return Failure{ERROR_FILE_CREATE, "a symbolic link in a shared sticky folder that neither you nor the "
                                        "folder's owner made: not followed"};
    }
    return Errno(ERROR_FILE_CREATE, "");
  }
  std::string dir, base;
  SplitPath(target_, &dir, &base);
  if (base.empty() || base == "." || base == "..") return Failure{ERROR_FILE_CREATE, "not a file name"};
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Failure{ERROR_FILE_CREATE, std::strerror(EISDIR)};
  // A device, FIFO or socket is never replaced by a plain file.
  if (exists && !S_ISREG(st.st_mode)) return Failure{ERROR_FILE_CREATE, "is not a regular file"};
  // A new file gets the permissions the umask gives (0666 less the umask); a
  // file that replaces another stays private until it has the old one's.
  if (!pending_.Create(target_, exists ? 0600 : 0666)) return Errno(ERROR_FILE_CREATE, "");
  const int fd = ::fcntl(pending_.fd(), F_DUPFD_CLOEXEC, 0);
  file_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (file_ == nullptr) {
    if (fd >= 0) ::close(fd);
    Failure f = Errno(ERROR_FILE_CREATE, "");
    pending_.Discard();
    return f;
  }
  temp_ = pending_.name();
  if (!temp_.empty()) RegisterTemporary(temp_, false);
  Buffer();
  return {};
}

Failure OutputFile::Commit(bool replace) {
  if (file_ == nullptr) return Failure{ERROR_FILE_WRITE, "nothing written"};
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    Failure f = Errno(ERROR_FILE_WRITE, "");
    Discard();
    return f;
  }
  if (target_ == "-") {
    std::rewind(file_);
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
      if (std::fwrite(chunk, 1, n, stdout) != n) break;
    }
    bool ok = !std::ferror(file_) && std::fflush(stdout) == 0 && !std::ferror(stdout);
    // The caller names the output; the failure carries the reason only.
    Failure f = ok ? Failure{} : Errno(ERROR_FILE_WRITE, "");
    if (!ok) {
      // Reported with this failure: what is left of it is dropped, so that
      // the check of standard output at the end does not report it again.
      __fpurge(stdout);
      std::clearerr(stdout);
    }
    Discard();
    return f;
  }
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    Failure f = Errno(ERROR_FILE_WRITE, "");
    Discard();
    return f;
  }
  // A replaced file's permissions, owner and attributes carry over to the new one.
  struct stat old;
  if (replace && ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      !kv::CarryOver(pending_.fd(), target_, old)) {
    Failure f = Errno(ERROR_FILE_WRITE, "");
    Discard();
    return f;
  }
  // Without replace, never replaces, even when the target appears between a
  // check and the move.
  Failure f;
  switch (pending_.Commit(replace)) {
    case kv::CommitResult::kDone:
      Discard();
      return {};
    case kv::CommitResult::kExists: f = Failure{ERROR_FILE_CREATE, "exists already; --force replaces it"}; break;
    case kv::CommitResult::kNotSynced: f = Errno(ERROR_FILE_WRITE, ""); break;
    case kv::CommitResult::kFailed: f = Errno(ERROR_FILE_CREATE, ""); break;
  }
  Discard();
  return f;
}

KernelPath::~KernelPath() {
  // An empty dir_ means name_ is the caller's own path, which must not be deleted. Otherwise the
  // entry goes before the directory, since rmdir needs it empty; for a link, unlink removes the
  // link and not the file behind it.
  if (dir_.empty()) return;
  ::unlink(name_.c_str());
  ::rmdir(dir_.c_str());
  ForgetTemporary(name_);
  ForgetTemporary(dir_);
}

bool KernelTakesName(const std::string& path) {
  static constexpr int32_t kWide = kv::kMaxHostPathUnits;  // what the kernel's host side converts
  // An embedded NUL would cut the name short at c_str(). A UTF-8 byte gives at most one wide unit,
  // so a path shorter than kWide leaves room for the terminator.
  if (path.empty() || path.size() >= kWide || path.find('\0') != std::string::npos) return false;
  std::vector<KV_WCHAR> wide(kWide);
  return KernelUtf8ToWide(path.c_str(), wide.data(), kWide) > 0;
}

// Picks one of three ways: the path as it stands, a private copy of standard input, or a symbolic
// link with a plain name. The last two live in a fresh directory that the destructor removes.
Failure KernelPath::Set(const std::string& path) {
  if (path != "-" && KernelTakesName(path)) {
    name_ = path;
    return {};
  }
  std::string pattern = TempDirectory() + "/epsx-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return Errno(ERROR_TEMP_FILE, "");
  dir_ = buffer.data();
  name_ = dir_ + "/input";
  // Both names are registered before the file or link exists, and the destructor forgets both.
  RegisterTemporary(dir_, true);
  RegisterTemporary(name_, false);
  if (path == "-") {
    // Standard input is kept in a private file that recognition can seek in.
    std::vector<uint8_t> bytes;
    if (!ReadFd(STDIN_FILENO, &bytes)) return Errno(ERROR_FILE_READ, "standard input");
    int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Errno(ERROR_TEMP_FILE, "");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A write that stopped early shows as done falling short of the size.
    if (::close(fd) != 0 || done != bytes.size()) return Errno(ERROR_TEMP_FILE, "");
    return {};
  }
  // A name the kernel cannot take as UTF-8: reach the file through a link
  // with a plain name.
  std::string target = path;
  // A relative link target is resolved from the link's own directory, so the working directory is
  // put in front.
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Errno(ERROR_FILE_OPEN, "");
    target = std::string(cwd) + "/" + path;
  }
  if (::symlink(target.c_str(), name_.c_str()) != 0) return Errno(ERROR_TEMP_FILE, "");
  return {};
}

// Compares device and inode after following links, so two spellings of one file match. If either
// path cannot be examined the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace epsx
