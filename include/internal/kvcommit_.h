// Moving a finished file from its private temporary name onto its target:
// the one rule for the kernel's save and for epsx's outputs. The target is
// where the path's symbolic links lead (ResolveLinks); the temporary lies
// beside it (one file system), is complete and closed, and has what the
// file it replaces had (CarryOver). A failed or short write has already been
// reported and never gets here. A target with other hard links is replaced
// by a new file under its one name: the other names keep the old contents.
//
// What a crash (power loss, kernel panic) can do afterwards:
// - A file that replaces another reaches the disk before the rename, and the
//   rename is synced after it: the target holds the old file or the new one,
//   whole.
// - A new file (nothing at the target) is renamed without waiting for the
//   disk: a crash soon after can lose it or leave it empty, never another
//   file. Something that appears at the target while the file is written is
//   not replaced unsynced: the rename refuses to replace, and the file then
//   takes the durable way.
#ifndef KVCOMMIT__H
#define KVCOMMIT__H

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kv {

enum class CommitResult {
  kDone,
  kExists,  // replace was false and something is at the target; the temporary stays
  kNotSynced,  // the new file could not be made durable; nothing was replaced, the temporary stays
  kFailed,     // the rename failed, errno tells why; the temporary stays
};

// fsync of the file or directory at path.
inline bool SyncPath(const char* path, int flags) noexcept {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The directory that holds path, for syncing the rename.
inline std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a write to path lands: path itself, or the end of its chain of
// symbolic links (which need not exist yet), so that saving over a link
// writes through to the file it names, as editors do, and the link stays.
// False with errno ELOOP after 40 links, as the system counts.
inline bool ResolveLinks(const std::string& path, std::string* target) {
  std::string at = path;
  for (int links = 0; links <= 40; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      return true;
    }
    char next[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), next, sizeof next);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof next)) {
      if (n >= 0) errno = ENAMETOOLONG;
      return false;
    }
    const std::string link(next, static_cast<size_t>(n));
    at = link[0] == '/' ? link : DirectoryOf(at) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

// Gives the temporary (open as fd) what the file it replaces (old) had: its
// permissions, never setuid, setgid or sticky (the new file may belong to
// someone else than the old one, and a saved picture is no program), and its
// owner and group where the process may set them (as root). A file that had
// another owner becomes the saver's without the group and other write bits
// that owner granted; where the group cannot be kept, the group the file now
// has gets no more than others.
inline bool CarryOver(int fd, const struct stat& old) noexcept {
  mode_t mode = old.st_mode & 0777;
  bool ownerKept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
  bool groupKept = ownerKept;
  if (!ownerKept) {
    ownerKept = old.st_uid == ::geteuid();
    groupKept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  }
  if (!groupKept) mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | ((mode & S_IRWXO) << 3);
  if (!ownerKept) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  return ::fchmod(fd, mode) == 0;
}

// CarryOver on the temporary by its name; a name that is no longer a plain
// file (something put a link there) is refused.
inline bool CarryOver(const std::string& temp, const struct stat& old) noexcept {
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && CarryOver(fd, old);
  ::close(fd);
  return ok;
}

// Moves temp onto target. replace: an existing target is replaced (durably,
// as above); otherwise an existing target answers kExists and stays.
inline CommitResult CommitFile(const std::string& temp, const std::string& target, bool replace) noexcept {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return CommitResult::kDone;  // a new file
  }
  const bool cannotTell = errno == EINVAL || errno == ENOSYS;  // a file system without RENAME_NOREPLACE
  if (errno != EEXIST && !cannotTell) return CommitResult::kFailed;
  if (!replace) {
    if (errno == EEXIST) return CommitResult::kExists;
    if (::link(temp.c_str(), target.c_str()) != 0) {  // never replaces either
      return errno == EEXIST ? CommitResult::kExists : CommitResult::kFailed;
    }
    ::unlink(temp.c_str());
    return CommitResult::kDone;
  }
  // Something may be at the target: the new file reaches the disk first.
  if (!SyncPath(temp.c_str(), O_RDONLY)) return CommitResult::kNotSynced;
  if (::rename(temp.c_str(), target.c_str()) != 0) return CommitResult::kFailed;
  try {
    SyncPath(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY);  // the rename; the file is safe already
  } catch (...) {
  }
  return CommitResult::kDone;
}

}  // namespace kv

#endif
