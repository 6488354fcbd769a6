// Writing a file all or nothing: the one rule for the kernel's save and for
// epsx's outputs. The file is written beside its target (one file system)
// without a name (O_TMPFILE), so a process killed at any moment leaves
// nothing behind; it is linked into place once complete and closed. Where
// the file system cannot make a file without a name, it gets a private name
// of one pattern (PendingName), and such names left by killed runs are
// removed the first time a run writes into that folder again. The target is
// where the path's symbolic links lead (ResolveLinks); the new file has what
// the file it replaces had (CarryOver). A failed or short write has already
// been reported and never gets here. A target with other hard links is
// replaced by a new file under its one name: the other names keep the old
// contents.
//
// What a crash (power loss, kernel panic) can do afterwards:
// - A file that replaces another reaches the disk before the rename, and the
//   rename is synced after it: the target holds the old file or the new one,
//   whole.
// - A new file (nothing at the target) is moved into place without waiting
//   for the disk: a crash soon after can lose it or leave it empty, never
//   another file. Something that appears at the target while the file is
//   written is not replaced unsynced: the move refuses to replace, and the
//   file then takes the durable way.
#ifndef KVCOMMIT__H
#define KVCOMMIT__H

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

namespace kv {

enum class CommitResult {
  kDone,
  kExists,  // replace was false and something is at the target; nothing changed
  kNotSynced,  // the new file could not be made durable; nothing was replaced
  kFailed,     // the move failed, errno tells why; nothing changed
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

// Whether following the link at link (lstat as linkStat) is what the
// system's fs.protected_symlinks refuses: a link in a sticky world-writable
// folder (/tmp) that neither the follower nor the folder's owner made, the
// way another user plants a link to a victim's file. Refused whatever that
// setting is, since ResolveLinks follows links itself.
inline bool PlantedLink(const std::string& link, const struct stat& linkStat) {
  if (linkStat.st_uid == ::geteuid()) return false;
  struct stat dir;
  if (::stat(DirectoryOf(link).c_str(), &dir) != 0) return false;  // the lstat of the link went through it
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  return linkStat.st_uid != dir.st_uid;
}

// Where a write to path lands: path itself, or the end of its chain of
// symbolic links (which need not exist yet), so that saving over a link
// writes through to the file it names, as editors do, and the link stays.
// False with errno ELOOP after 40 links, as the system counts, and EACCES
// for a link PlantedLink refuses.
inline bool ResolveLinks(const std::string& path, std::string* target) {
  std::string at = path;
  for (int links = 0; links <= 40; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      return true;
    }
    if (PlantedLink(at, st)) {
      errno = EACCES;
      return false;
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

// The old file's extended attributes that a careful copy keeps: user.*, the
// access ACL (only with the owner and group kept, since its entries are
// what that owner granted), and security.* where the system lets this
// process set them (a label), never security.capability (a saved picture
// is no program). A user.* attribute or ACL that cannot be set fails the
// carry-over: without its ACL, the file's group bits (the ACL's mask) would
// grant the group more than the ACL did.
inline bool CarryAttributes(int fd, const std::string& old, bool ownersKept) noexcept {
  std::unique_ptr<char[]> names;
  ssize_t listed = -1;
  for (int attempt = 0; attempt < 3 && listed < 0; ++attempt) {
    const ssize_t size = ::llistxattr(old.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENOENT;  // no attributes here, or the old file went
    if (size == 0) return true;
    names.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!names) return false;
    listed = ::llistxattr(old.c_str(), names.get(), static_cast<size_t>(size));
    if (listed < 0 && errno != ERANGE) return false;  // ERANGE: an attribute came meanwhile
  }
  if (listed < 0) return false;
  constexpr size_t kMaxValue = 65536;  // the system's own limit on one value
  std::unique_ptr<char[]> value(new (std::nothrow) char[kMaxValue]);
  if (!value) return false;
  for (const char* name = names.get(); name < names.get() + listed; name += std::strlen(name) + 1) {
    const bool user = std::strncmp(name, "user.", 5) == 0;
    const bool acl = std::strcmp(name, "system.posix_acl_access") == 0;
    const bool security = std::strncmp(name, "security.", 9) == 0 && std::strcmp(name, "security.capability") != 0;
    if (!user && !(acl && ownersKept) && !security) continue;
    const ssize_t n = ::lgetxattr(old.c_str(), name, value.get(), kMaxValue);
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      if (security) continue;
      return false;
    }
    if (::fsetxattr(fd, name, value.get(), static_cast<size_t>(n), 0) != 0 && !security) return false;
  }
  return true;
}

// Gives the new file (open as fd) what the file it replaces (old, at
// oldPath) had: its permissions, never setuid, setgid or sticky (the new
// file may belong to someone else than the old one, and a saved picture is
// no program), its owner and group where the process may set them (as
// root), and its extended attributes and ACL (CarryAttributes). A file that
// had another owner becomes the saver's without the group and other write
// bits that owner granted; where the group cannot be kept, the group the
// file now has gets no more than others.
inline bool CarryOver(int fd, const std::string& oldPath, const struct stat& old) noexcept {
  mode_t mode = old.st_mode & 0777;
  bool ownerKept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
  bool groupKept = ownerKept;
  if (!ownerKept) {
    ownerKept = old.st_uid == ::geteuid();
    groupKept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  }
  if (!groupKept) mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | ((mode & S_IRWXO) << 3);
  if (!ownerKept) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  // The mode after the ACL: chmod sets the ACL's owner, mask and other
  // entries from it, which are the old file's own.
  if (!CarryAttributes(fd, oldPath, ownerKept && groupKept)) return false;
  return ::fchmod(fd, mode) == 0;
}

// Files that had to be named while written: "." + the target's name (its
// first 64 bytes) + "." + 16 hex digits + PendingSuffix. The pattern is ours
// alone, so that a name of it left behind can be told from anyone's file.
inline constexpr const char* kPendingSuffix = ".kvpart";
inline constexpr size_t kPendingRandomDigits = 16;

inline std::string PendingName(const std::string& dir, const std::string& base) {
  unsigned char bytes[kPendingRandomDigits / 2] = {};
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;  // never on Linux; the exclusive create still refuses a taken name
    got += static_cast<size_t>(n);
  }
  std::string name = (dir == "/" ? "" : dir) + "/." + base.substr(0, 64) + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + kPendingSuffix;
}

inline bool IsPendingName(const char* name) noexcept {
  const size_t n = std::strlen(name), suffix = std::strlen(kPendingSuffix);
  if (n < 2 + kPendingRandomDigits + suffix || name[0] != '.') return false;
  if (std::strcmp(name + n - suffix, kPendingSuffix) != 0) return false;
  const char* digits = name + n - suffix - kPendingRandomDigits;
  if (digits[-1] != '.') return false;
  for (size_t i = 0; i < kPendingRandomDigits; ++i) {
    if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
  }
  return true;
}

// When this library was loaded: a pending file older than that cannot be
// one this run is writing.
inline const struct timespec kRunStart = [] {
  struct timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}();

// Removes from dir the pending files that killed runs left: names of the
// pattern only, plain files with that one name, owned by this user, last
// written before this run began, and not locked (a run that is writing one
// holds a lock on it until it ends, however it ends). Each folder once per
// run: what is left there is all older than the run.
inline void RemoveStalePending(const std::string& dir) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> swept;
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  struct stat ds;
  DIR* folder = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (::fstat(dirFd, &ds) == 0 && swept.insert({ds.st_dev, ds.st_ino}).second) folder = ::fdopendir(dirFd);
  }
  if (folder == nullptr) {
    ::close(dirFd);
    return;
  }
  while (const dirent* e = ::readdir(folder)) {
    if (!IsPendingName(e->d_name)) continue;
    const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       st.st_uid == ::geteuid() &&
                       (st.st_mtim.tv_sec < kRunStart.tv_sec ||
                        (st.st_mtim.tv_sec == kRunStart.tv_sec && st.st_mtim.tv_nsec < kRunStart.tv_nsec)) &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Still the file that was checked (and locked) when it goes.
    struct stat now;
    if (stale && ::fstatat(dirFd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      ::unlinkat(dirFd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(folder);  // closes dirFd
}

// The file that becomes target once it is complete. Without a name where
// the file system allows it (a writer opens it by path(), /proc/self/fd/N);
// else under a PendingName. Locked while open, so no other run takes it
// for stale. Whatever is not committed is gone when this ends.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { Discard(); }

  // In the folder of target (a path whose links are resolved), with
  // permissions mode less the umask. False with errno when it cannot be made.
  bool Create(const std::string& target, mode_t mode) {
    Discard();
    const std::string dir = DirectoryOf(target);
    const size_t slash = target.rfind('/');
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
    dir_ = dir;
    target_ = target;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      path_ = "/proc/self/fd/" + std::to_string(fd_);
      struct stat st;
      if (::stat(path_.c_str(), &st) == 0) return Lock();
      ::close(fd_);  // no /proc to reach or link it by: a named file instead
      fd_ = -1;
    }
    RemoveStalePending(dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = PendingName(dir, base_);
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        named_ = true;
        return Lock();
      }
      if (errno != EEXIST) break;
    }
    path_.clear();
    return false;
  }

  int fd() const noexcept { return fd_; }
  // Where a writer opens the file.
  const std::string& path() const noexcept { return path_; }
  // The name it has while written, or empty.
  std::string name() const { return named_ ? path_ : std::string(); }

  // Moves the file onto the target. replace: an existing target is replaced
  // (durably, as above); otherwise an existing target answers kExists and
  // stays. Anything but kDone leaves the file pending (Discard ends it).
  CommitResult Commit(bool replace) {
    if (fd_ < 0) {
      errno = EBADF;
      return CommitResult::kFailed;
    }
    // A new file, never replacing: linked (or renamed) into place as it is.
    const int placed = named_ ? ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                              : ::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW);
    if (placed == 0) {
      named_ = false;  // a rename took the name along
      return Done();
    }
    const bool cannotTell = named_ && (errno == EINVAL || errno == ENOSYS);  // no RENAME_NOREPLACE here
    if (errno != EEXIST && !cannotTell) return CommitResult::kFailed;
    if (!replace) {
      if (errno == EEXIST) return CommitResult::kExists;
      if (::link(path_.c_str(), target_.c_str()) != 0) {  // never replaces either
        return errno == EEXIST ? CommitResult::kExists : CommitResult::kFailed;
      }
      return Done();  // the pending name goes with the file
    }
    // Something may be at the target: the new file reaches the disk first,
    // then takes the target's place under a name of its own.
    if (::fsync(fd_) != 0) return CommitResult::kNotSynced;
    if (!named_) {
      std::string name;
      for (int attempt = 0; attempt < 100 && !named_; ++attempt) {
        if (attempt == 0) RemoveStalePending(dir_);
        name = PendingName(dir_, base_);
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named_ = true;
          path_ = name;
        } else if (errno != EEXIST) {
          return CommitResult::kFailed;
        }
      }
      if (!named_) return CommitResult::kFailed;
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) return CommitResult::kFailed;
    named_ = false;  // the name is the target's now
    SyncPath(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // the rename; the file is safe already
    return Done();
  }

  // Removes a file not committed.
  void Discard() noexcept {
    if (named_) ::unlink(path_.c_str());
    named_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }

 private:
  bool Lock() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    const int saved = errno;
    Discard();
    errno = saved;
    return false;
  }
  // The file is the target's: a pending name still held goes.
  CommitResult Done() {
    Discard();
    return CommitResult::kDone;
  }

  int fd_ = -1;
  bool named_ = false;
  std::string path_, dir_, base_, target_;
};

}  // namespace kv

#endif
