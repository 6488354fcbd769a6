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

/* The three pictures of the writer's comparison, deterministic:
 *   "photo"  PPM: smooth colour fields with fine noise, as a photograph;
 *   "line"   PBM (P4): black strokes, circles and hatching on white;
 *   "chart"  PGM: flat grey bars, gridlines and axes on white.
 * Answers as above. */
int kvb_write_picture(const char* kind, long width, long height, const char* path);

/* About mib MiB of vector PostScript (a prolog of abbreviations, then path
 * operators) that never uses an image operator. Answers as above. */
int kvb_write_postscript(long mib, const char* path);

/* A prolog that once made the scan's work grow with the square of its size:
 * definitions whose values lead on to the next name after words that name
 * nothing, lines calling the first definition (a call after every definition
 * when interleaved, else calls lines after them all), then an image
 * statement. Answers as above. */
int kvb_write_chained_prolog(long definitions, long words, long calls, int interleaved, const char* path);

#ifdef __cplusplus
}
#endif

#endif
