/* Preloaded into a process to make it see a file system that cannot make a
 * file without a name (as vfat or NFS): every open with O_TMPFILE fails with
 * EOPNOTSUPP, everything else goes through as it was. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

static int Refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define KV_OPEN(name) \
  __attribute__((visibility("default"))) int name(const char* path, int flags, ...) { \
    static OpenFn real; \
    if (!real) real = (OpenFn)dlsym(RTLD_NEXT, #name); \
    va_list args; \
    va_start(args, flags); \
    const mode_t mode = ModeOf(flags, args); \
    va_end(args); \
    return Refused(flags) ? -1 : real(path, flags, mode); \
  }
#define KV_OPENAT(name) \
  __attribute__((visibility("default"))) int name(int dir, const char* path, int flags, ...) { \
    static OpenAtFn real; \
    if (!real) real = (OpenAtFn)dlsym(RTLD_NEXT, #name); \
    va_list args; \
    va_start(args, flags); \
    const mode_t mode = ModeOf(flags, args); \
    va_end(args); \
    return Refused(flags) ? -1 : real(dir, path, flags, mode); \
  }

KV_OPEN(open)
KV_OPEN(open64)
KV_OPENAT(openat)
KV_OPENAT(openat64)
