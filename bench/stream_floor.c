/* The streaming floor: the least a program can do to turn hex text into raw
 * bytes, or raw bytes into hex lines, with plain read(2)/write(2) through
 * 64 KiB buffers and a table loop. compare.sh measures every tool against it.
 *
 *   stream_floor [-s] hex2raw IN OUT   digits to bytes; CR, LF and blank skipped
 *   stream_floor [-s] raw2hex IN OUT   bytes to upper-case digits, 120 a line, CR LF
 * -s makes the output durable (fsync) before it is closed, as epsx does with
 * what it writes: the floor for a writer that must not lose a file.
 */
#define _POSIX_C_SOURCE 200809L  /* O_CLOEXEC, fsync */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kBlock = 64 * 1024, kLineDigits = 120 };

static unsigned char in_buf[kBlock];
static unsigned char out_buf[kBlock + 256];

static int write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int hex2raw(int in, int out) {
  signed char value[256];
  for (int b = 0; b < 256; ++b) value[b] = (signed char)(b >= 65 ? b - 55 : b - 48);
  value['\r'] = value['\n'] = value[' '] = -1;
  size_t used = 0;
  int half = -1; /* pending high digit */
  for (;;) {
    ssize_t got = read(in, in_buf, kBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      int v = value[in_buf[i]];
      if (v < 0) continue;
      if (half < 0) {
        half = v;
      } else {
        out_buf[used++] = (unsigned char)((half << 4) | v);
        half = -1;
        if (used == kBlock) {
          if (write_all(out, out_buf, used) != 0) return -1;
          used = 0;
        }
      }
    }
  }
  return write_all(out, out_buf, used);
}

static int raw2hex(int in, int out) {
  static const char digits[] = "0123456789ABCDEF";
  size_t used = 0;
  int column = 0;
  for (;;) {
    ssize_t got = read(in, in_buf, kBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      out_buf[used++] = (unsigned char)digits[in_buf[i] >> 4];
      out_buf[used++] = (unsigned char)digits[in_buf[i] & 15];
      column += 2;
      if (column == kLineDigits) {
        out_buf[used++] = '\r';
        out_buf[used++] = '\n';
        column = 0;
      }
      if (used >= kBlock) {
        if (write_all(out, out_buf, used) != 0) return -1;
        used = 0;
      }
    }
  }
  if (column > 0) {
    out_buf[used++] = '\r';
    out_buf[used++] = '\n';
  }
  return write_all(out, out_buf, used);
}

int main(int argc, char** argv) {
  int sync = 0;
  if (argc == 5 && strcmp(argv[1], "-s") == 0) {
    sync = 1;
    ++argv;
    --argc;
  }
  if (argc != 4 || (strcmp(argv[1], "hex2raw") != 0 && strcmp(argv[1], "raw2hex") != 0)) {
    fprintf(stderr, "usage: stream_floor [-s] hex2raw|raw2hex IN OUT\n");
    return 2;
  }
  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    perror(argv[2]);
    return 1;
  }
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    perror(argv[3]);
    return 1;
  }
  int r = strcmp(argv[1], "hex2raw") == 0 ? hex2raw(in, out) : raw2hex(in, out);
  if (r == 0 && sync && fsync(out) != 0) r = -1;
  if (close(out) != 0) r = -1;
  close(in);
  if (r != 0) {
    fprintf(stderr, "stream_floor: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
