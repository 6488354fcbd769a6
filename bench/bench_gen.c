/* Deterministic inputs for the benchmarks and compare.sh.
 *
 *   bench_gen pgm W H SEED OUT   binary PGM (P5), random grey samples
 *   bench_gen ppm W H SEED OUT   binary PPM (P6), random RGB samples
 *   bench_gen picture photo|line|chart W H OUT
 *                                the writer comparison's pictures (PPM, PBM,
 *                                PGM; bench/publish.sh)
 *   bench_gen ps MIB OUT         about MIB MiB of PostScript that defines a
 *                                prolog and draws vector paths, without any
 *                                image operator
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inputs.h"

int main(int argc, char** argv) {
  if (argc == 6 && (strcmp(argv[1], "pgm") == 0 || strcmp(argv[1], "ppm") == 0)) {
    return kvb_write_raster(argv[1], strtol(argv[2], NULL, 10), strtol(argv[3], NULL, 10), strtoull(argv[4], NULL, 10),
                  argv[5]);
  }
  if (argc == 6 && strcmp(argv[1], "picture") == 0) {
    return kvb_write_picture(argv[2], strtol(argv[3], NULL, 10), strtol(argv[4], NULL, 10), argv[5]);
  }
  if (argc == 4 && strcmp(argv[1], "ps") == 0) return kvb_write_postscript(strtol(argv[2], NULL, 10), argv[3]);
  fprintf(stderr, "usage: bench_gen pgm|ppm W H SEED OUT | bench_gen picture photo|line|chart W H OUT | bench_gen ps MIB OUT\n");
  return 2;
}
