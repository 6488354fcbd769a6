/* Deterministic benchmark inputs (xorshift64*): the same arguments always
 * give the same bytes. */
#include "inputs.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes synthetic image and PostScript files whose bytes depend on the arguments alone. The
   raster and the vector writer share one static generator state, and each sets it before its first
   draw, so earlier calls leave no trace but two calls must not run at once. The chained writer
   draws no random numbers. All three answer 2 for arguments out of range, before the target is
   opened, 1 when the file can't be written and 0 on success. */
static uint64_t state;
static uint64_t next(void) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

int kvb_write_raster(const char* kind, long w, long h, uint64_t seed, const char* path) {
  if (w <= 0 || h <= 0 || w > 100000 || h > 100000) return 2;
  /* Any kind other than "ppm" gives one grey channel. */
  const int channels = strcmp(kind, "ppm") == 0 ? 3 : 1;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  fprintf(f, "P%d\n%ld %ld\n255\n", channels == 3 ? 6 : 5, w, h);
  /* The added 1 makes seed 0 start at state 1; from state 0 the shifts would yield zeros forever. */
  state = seed * 0x9E3779B97F4A7C15ull + 1;
  const size_t row = (size_t)w * (size_t)channels;
  /* Rows are filled in steps of 8 bytes, so the last step can run up to 7 past the row: 10 bytes
     take steps at 0 and 8 and end at 16, within the 18 allocated. The surplus is not written. */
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
  /* The close comes first in the test so that it runs even after a failure; it can also report
     buffered data that didn't reach the file. */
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
  /* Widened before the shift, since 4096 MiB is 2^32 bytes. The prolog and trailer come on top of
     this target. */
  const long long target = (long long)mib << 20;
  long long written = 0;
  while (written < target) {
    /* Coordinates in hundredths: 12345 prints as 123.45, and the ranges keep points inside the 612
       by 792 box. */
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
    /* Leaves written below target, which is what marks the failure after the loop. */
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
    /* Each value begins with the next name: 2 definitions with 1 word give "/d0 d1 w def" and "/d1
       d2 w def", and the last name, d2, stays undefined. */
    failed |= fprintf(f, "/d%ld d%ld", i, i + 1) < 0;
    for (long w = 0; w < words && !failed; ++w) failed |= fputs(" w", f) < 0;
    failed |= fputs(" def\n", f) < 0;
    if (interleaved) failed |= fputs("d0\n", f) < 0;
  }
  for (long c = 0; c < calls && !failed; ++c) failed |= fputs("d0\n", f) < 0;
  failed |= fputs("10 10 8 m image\n", f) < 0;
  return (fclose(f) != 0 || failed) ? 1 : 0;
}
