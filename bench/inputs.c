/* Deterministic benchmark inputs (xorshift64*): the same arguments always
 * give the same bytes. */
#include "inputs.h"

#include <stdint.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Generates benchmark files: random rasters, drawn pictures, vector PostScript and a chained
   prolog. The writers that use random numbers share one static state and seed it anew before their
   first draw, so a file does not depend on what was written before it. That same sharing means two
   writers must not run at once on different threads. Arguments are checked before the file is
   opened, so a refused call leaves an existing file alone. Write errors are gathered on the way
   and answered after the close. */
static uint64_t state;
static uint64_t next(void) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

int kvb_write_raster(const char* kind, long w, long h, uint64_t seed, const char* path) {
  if (w <= 0 || h <= 0 || w > 100000 || h > 100000) return 2;
  const int channels = strcmp(kind, "ppm") == 0 ? 3 : 1;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  fprintf(f, "P%d\n%ld %ld\n255\n", channels == 3 ? 6 : 5, w, h);
  /* The added 1 gives seed 0 the state 1; from state 0 the shifts in next() would yield only
     zeros. */
  state = seed * 0x9E3779B97F4A7C15ull + 1;
  const size_t row = (size_t)w * (size_t)channels;
  /* Samples are stored 8 bytes at a time, so the last store of a row can run up to 7 bytes past
     it. A row of 10 takes stores at 0 and 8 and touches byte 15, within the 18 allocated. */
  unsigned char* buf = malloc(row + 8);
  int failed = buf == NULL;
  for (long y = 0; y < h && !failed; ++y) {
    for (size_t x = 0; x < row; x += 8) {
      uint64_t r = next();
      memcpy(buf + x, &r, 8);
    }
    failed = fwrite(buf, 1, row, f) != row;
  }
  free(buf);
  /* fclose stands first so that the file is closed after a failure too; it also reports errors of
     bytes that were still buffered. */
  return (fclose(f) != 0 || failed) ? 1 : 0;
}

int kvb_write_picture(const char* kind, long w, long h, const char* path) {
  if (w <= 0 || h <= 0 || w > 100000 || h > 100000) return 2;
  const int photo = strcmp(kind, "photo") == 0, line = strcmp(kind, "line") == 0, chart = strcmp(kind, "chart") == 0;
  if (!photo && !line && !chart) return 2;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  /* A P4 header ends after the size: one-bit pictures have no maximum value line. */
  fprintf(f, "P%d\n%ld %ld\n%s", photo ? 6 : line ? 4 : 5, w, h, line ? "" : "255\n");
  state = 0x5EED;
  /* P4 packs eight pixels into a byte and pads each row to a whole byte, so 10 pixels take 2
     bytes. */
  const size_t row = line ? (size_t)(w + 7) / 8 : (size_t)w * (photo ? 3 : 1);
  unsigned char* buf = malloc(row);
  int failed = buf == NULL;
  for (long y = 0; y < h && !failed; ++y) {
    memset(buf, 0, row);
    for (long x = 0; x < w; ++x) {
      const double u = (double)x / w, v = (double)y / h;
      if (photo) {
        /* Light that changes slowly, a few shapes, and a little grain. */
        const uint64_t r = next();
        double base[3] = {120 + 90 * sin(6.0 * u + 2.0 * v), 110 + 80 * cos(4.0 * v - 3.0 * u * v),
                          100 + 70 * sin(9.0 * u * v + 1.0)};
        const double dx = u - 0.6, dy = v - 0.45;
        if (dx * dx + dy * dy < 0.04) base[0] += 40, base[2] -= 40;
        for (int c = 0; c < 3; ++c) {
          /* Each channel takes its own three bits of the one draw, which gives grain from -3 to 4.
             The clamp matters for the third channel: inside the disc it can fall to 30 - 40 - 3 =
             -13. */
          const int value = (int)base[c] + (int)((r >> (8 * c)) & 7) - 3;
          buf[3 * x + c] = (unsigned char)(value < 0 ? 0 : value > 255 ? 255 : value);
        }
      } else if (line) {
        /* Strokes 3 pixels wide: a grid, circles, and hatching in a band. */
        const long gx = x % 250, gy = y % 250;
        const double cx = x - w / 2.0, cy = y - h / 2.0, d = sqrt(cx * cx + cy * cy);
        const int ink = gx < 3 || gy < 3 || fmod(d, 120.0) < 3.0 ||
                        (y > h / 3 && y < h / 2 && (x + y) % 17 < 2);
        /* The leftmost pixel is the highest bit and a set bit is black: x = 10 sets 0x20 in byte
           1. Bits are only ever added, which is why the row is cleared first. */
        if (ink) buf[x >> 3] |= (unsigned char)(0x80u >> (x & 7));
      } else {
        /* Bars of flat grey, gridlines every 100 pixels, the axes black. */
        const long bar = x / 160, top = h - 100 - (long)((bar * 37 % 11 + 2) * h / 16);
        unsigned char level = 255;
        /* Later tests overwrite earlier ones, so bars hide gridlines and the axes hide both. */
        if (y % 100 == 0) level = 200;
        if (x % 160 > 30 && x % 160 < 130 && y > top && y < h - 100) level = (unsigned char)(40 + bar * 15 % 180);
        if (x < 103 && x >= 100) level = 0;
        if (y > h - 103 && y <= h - 100) level = 0;
        buf[x] = level;
      }
    }
    failed = fwrite(buf, 1, row, f) != row;
  }
  free(buf);
  return (fclose(f) != 0 || failed) ? 1 : 0;
}

/* Vector PostScript as a drawing program would write it: abbreviations in the
 * prolog, then long runs of path operators that use them. */
int kvb_write_postscript(long mib, const char* path) {
  if (mib <= 0 || mib > 4096) return 2;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  static const char* prolog[] = {
      "%!PS-Adobe-3.0\r\n",
      "%%Creator: bench_gen\r\n",
      "%%BoundingBox: 0 0 612 792\r\n",
      "%%EndComments\r\n",
      "/bd {bind def} bind def\r\n",
      "/m {moveto} bd\r\n",
      "/l {lineto} bd\r\n",
      "/c {curveto} bd\r\n",
      "/s {stroke} bd\r\n",
      "/f {fill} bd\r\n",
      "/n {newpath} bd\r\n",
      "/g {setgray} bd\r\n",
      "/w {setlinewidth} bd\r\n",
      "/gs {gsave} bd\r\n",
      "/gr {grestore} bd\r\n",
      "/rgb {setrgbcolor} bd\r\n",
      "/page 1 def\r\n",
      "/pagewidth 612 def\r\n",
      "/pageheight 792 def\r\n",
      "%%EndProlog\r\n",
  };
  for (size_t i = 0; i < sizeof prolog / sizeof *prolog; ++i) fputs(prolog[i], f);
  state = 12345;
  const long long target = (long long)mib << 20;
  long long written = 0;
  while (written < target) {
    /* Coordinates are drawn in hundredths of a point, so 30605 prints as 306.05. Drawing them in
       separate declarators fixes the order of the calls; as arguments of one fprintf their order
       would be unspecified. */
    int a = (int)(next() % 61200), b = (int)(next() % 79200), c = (int)(next() % 61200), d = (int)(next() % 79200);
    int k = (int)(next() % 4);
    int len;
    switch (k) {
      case 0: len = fprintf(f, "n %d.%02d %d.%02d m %d.%02d %d.%02d l s\r\n", a / 100, a % 100, b / 100, b % 100,
                            c / 100, c % 100, d / 100, d % 100); break;
      case 1: len = fprintf(f, "n %d %d m %d.%02d %d.%02d %d.%02d %d.%02d %d %d c s\r\n", d % 612, c % 792, a / 100,
                            a % 100, b / 100, b % 100, c / 100, c % 100, d / 100, d % 100, a % 612, b % 792); break;
      case 2: len = fprintf(f, "0.%03d g %d %d m %d %d l f\r\n", a % 1000, a % 612, b % 792, c % 612, d % 792); break;
      default: len = fprintf(f, "gs 0.%d w 0.%03d 0.%03d 0.%03d rgb gr\r\n", a % 10, a % 1000, b % 1000, c % 1000); break;
    }
    /* Leaving here keeps written below target, which the test after the loop turns into a failure. */
    if (len < 0) break;
    written += len;
  }
  const int failed = written < target || fputs("showpage\r\n%%EOF\r\n", f) < 0;
  return (fclose(f) != 0 || failed) ? 1 : 0;
}


int kvb_write_chained_prolog(long definitions, long words, long calls, int interleaved, const char* path) {
  if (definitions < 0 || words < 0 || calls < 0 || words > 2400) return 2;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  int failed = fputs("%!PS-Adobe-3.0\n", f) < 0;
  for (long i = 0; i < definitions && !failed; ++i) {
    /* Each name leads on to the next, and the last one to a name that is never defined: two
       definitions give d0 to d1 and d1 to d2. */
    failed |= fprintf(f, "/d%ld d%ld", i, i + 1) < 0;
    for (long w = 0; w < words && !failed; ++w) failed |= fputs(" w", f) < 0;
    failed |= fputs(" def\n", f) < 0;
    if (interleaved) failed |= fputs("d0\n", f) < 0;
  }
  /* These lines are written in either mode, so an interleaved file has them in addition to the
     calls between its definitions. */
  for (long c = 0; c < calls && !failed; ++c) failed |= fputs("d0\n", f) < 0;
  failed |= fputs("10 10 8 m image\n", f) < 0;
  return (fclose(f) != 0 || failed) ? 1 : 0;
}
