/* Deterministic benchmark inputs, shared by bench_gen and epsx_bench. */
#ifndef KV_BENCH_INPUTS_H
#define KV_BENCH_INPUTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* kind "pgm" (P5, grey) or "ppm" (P6, RGB), random samples from seed.
 * Answers 0, 1 for an I/O failure, 2 for bad arguments. */
int kvb_write_raster(const char* kind, long width, long height, uint64_t seed, const char* path);

/* About mib MiB of vector PostScript (a prolog of abbreviations, then path
 * operators) that never uses an image operator. Answers as above. */
int kvb_write_postscript(long mib, const char* path);

#ifdef __cplusplus
}
#endif

#endif
