// png_settings: libpng's zlib settings and row filters on real pictures.
// Encodes each binary PGM/PPM named into memory under every combination
// listed below and prints, per picture and combination, the median time of
// RUNS encodings and the size, beside the libpng defaults (zlib level 6,
// adaptive filters) that the PNG writer once used. The figures chose the
// writer's defaults; see bench/README.md.
//   png_settings [-r RUNS] [-s WORD] FILE.pgm|FILE.ppm...
// -s: only the settings whose name holds WORD, beside the default.
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

// Encodes each picture in memory with libpng under a table of settings and prints median time and
// size relative to the first table row. main reads a picture, then calls Encode several times per
// setting, each time with an empty Buffer as the output. libpng hands its output to Put, which
// appends it there and grows the block as needed. An error inside libpng or Put jumps back into
// Encode, which then answers 0 and ends the program.
typedef struct {
  unsigned char* data;
  size_t size, cap;
} Buffer;

static void Put(png_structp png, png_bytep bytes, png_size_t count) {
  Buffer* b = (Buffer*)png_get_io_ptr(png);
  if (b->size + count > b->cap) {
    // Doubling what is needed keeps reallocations few: a first write of 8 bytes allocates 16. The
    // result goes to a local first, so b still holds its old block when realloc fails, and
    // png_error does not return.
    size_t cap = (b->size + count) * 2;
    unsigned char* d = realloc(b->data, cap);
    if (d == NULL) png_error(png, "out of memory");
    b->data = d;
    b->cap = cap;
  }
  memcpy(b->data + b->size, bytes, count);
  b->size += count;
}
// Memory needs no flushing, but a null callback would make libpng use its own stdio flush, which
// takes the Buffer for a FILE.
static void Flush(png_structp png) { (void)png; }

// A negative number leaves that choice to libpng. Z_DEFAULT_STRATEGY is 0 and therefore counts as
// an explicit choice. filters is a mask; with several bits set, libpng picks among those filters
// for each row.
typedef struct {
  const char* name;
  int level, strategy, filters, memLevel, windowBits;
} Setting;

// The libpng defaults must stay first: main measures row 0 even under -s and divides the other
// rows by it.
static const Setting kSettings[] = {
    {"libpng default (6, adaptive)", -1, -1, -1, -1, -1},
    {"level 1, adaptive", 1, Z_DEFAULT_STRATEGY, -1, -1, -1},
    {"level 1, none", 1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, -1, -1},
    {"level 1, sub", 1, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB, -1, -1},
    {"level 1, up", 1, Z_DEFAULT_STRATEGY, PNG_FILTER_UP, -1, -1},
    {"level 1, paeth", 1, Z_DEFAULT_STRATEGY, PNG_FILTER_PAETH, -1, -1},
    {"level 2, up", 2, Z_DEFAULT_STRATEGY, PNG_FILTER_UP, -1, -1},
    {"level 2, paeth", 2, Z_DEFAULT_STRATEGY, PNG_FILTER_PAETH, -1, -1},
    {"level 3, up", 3, Z_DEFAULT_STRATEGY, PNG_FILTER_UP, -1, -1},
    {"level 1, filtered, up", 1, Z_FILTERED, PNG_FILTER_UP, -1, -1},
    {"rle, none", 1, Z_RLE, PNG_FILTER_NONE, -1, -1},
    {"rle, sub", 1, Z_RLE, PNG_FILTER_SUB, -1, -1},
    {"rle, up", 1, Z_RLE, PNG_FILTER_UP, -1, -1},
    {"rle, paeth", 1, Z_RLE, PNG_FILTER_PAETH, -1, -1},
    {"rle, adaptive", 1, Z_RLE, -1, -1, -1},
    {"rle, none+up+paeth", 1, Z_RLE, PNG_FILTER_NONE | PNG_FILTER_UP | PNG_FILTER_PAETH, -1, -1},
    {"rle, none+up", 1, Z_RLE, PNG_FILTER_NONE | PNG_FILTER_UP, -1, -1},
    {"rle, none+paeth", 1, Z_RLE, PNG_FILTER_NONE | PNG_FILTER_PAETH, -1, -1},
    {"rle, up+paeth", 1, Z_RLE, PNG_FILTER_UP | PNG_FILTER_PAETH, -1, -1},
    {"huffman only, none", 1, Z_HUFFMAN_ONLY, PNG_FILTER_NONE, -1, -1},
    {"huffman only, adaptive", 1, Z_HUFFMAN_ONLY, -1, -1, -1},
    {"rle, up, memlevel 9", 1, Z_RLE, PNG_FILTER_UP, 9, -1},
    {"level 1, up, memlevel 9", 1, Z_DEFAULT_STRATEGY, PNG_FILTER_UP, 9, -1},
    {"level 9, adaptive", 9, Z_DEFAULT_STRATEGY, -1, -1, -1},
};

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int Encode(const Setting* s, const unsigned char* pixels, int w, int h, int channels, Buffer* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  // setjmp returns a second time, with a nonzero value, when png_error is raised in any call
  // below, including one made by Put.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, out, Put, Flush);
  png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The choices have to be made before png_write_info and the first row, since libpng sets up
  // filtering and compression from them.
  if (s->level >= 0) png_set_compression_level(png, s->level);
  if (s->strategy >= 0) png_set_compression_strategy(png, s->strategy);
  if (s->filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, s->filters);
  if (s->memLevel >= 0) png_set_compression_mem_level(png, s->memLevel);
  if (s->windowBits >= 0) png_set_compression_window_bits(png, s->windowBits);
  png_write_info(png, info);
  // The offset is computed in size_t because a large picture exceeds int: 50000 x 50000 RGB is 7.5
  // billion bytes.
  for (int y = 0; y < h; ++y) png_write_row(png, pixels + (size_t)y * (size_t)w * (size_t)channels);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 1;
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  // Comparing instead of subtracting keeps differences below one millisecond, which a cast to int
  // would turn into 0.
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int runs = 5, first = 1;
  const char* only = NULL;
  // Options come in pairs, and the bound ensures that a value follows. An unknown option ends the
  // loop and is then taken as a file name.
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    if (strcmp(argv[first], "-r") == 0) runs = atoi(argv[first + 1]);
    else if (strcmp(argv[first], "-s") == 0) only = argv[first + 1];
    else break;
  }
  // The upper limit of 99 is the length of the times array below.
  if (runs < 1 || runs > 99 || first >= argc) {
    fprintf(stderr, "usage: png_settings [-r RUNS] [-s WORD] FILE.pgm|FILE.ppm...\n");
    return 2;
  }
  for (int a = first; a < argc; ++a) {
    FILE* f = fopen(argv[a], "rb");
    char magic[3] = "";
    int w = 0, h = 0, maxval = 0;
    // fscanf stops right after the maximum value, so fgetc takes the one whitespace byte before
    // the samples; without it they would all be shifted by one. A header with # comments fails the
    // number conversions and is refused.
    if (f == NULL || fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) != 4 || fgetc(f) == EOF || maxval != 255 ||
        (strcmp(magic, "P5") != 0 && strcmp(magic, "P6") != 0) || w <= 0 || h <= 0) {
      fprintf(stderr, "%s: not a binary 8-bit PGM/PPM\n", argv[a]);
      return 1;
    }
    const int channels = magic[1] == '5' ? 1 : 3;
    const size_t bytes = (size_t)w * (size_t)h * (size_t)channels;
    unsigned char* pixels = malloc(bytes);
    if (pixels == NULL || fread(pixels, 1, bytes, f) != bytes) return 1;
    fclose(f);
    printf("%s: %d x %d, %s\n", argv[a], w, h, channels == 1 ? "grey" : "RGB");
    printf("  %-30s %10s %12s %8s %8s\n", "setting", "ms", "bytes", "time", "size");
    double baseMs = 0, baseSize = 0;
    for (size_t s = 0; s < sizeof kSettings / sizeof kSettings[0]; ++s) {
      if (s > 0 && only != NULL && strstr(kSettings[s].name, only) == NULL) continue;
      double times[99];
      size_t size = 0;
      for (int r = 0; r < runs; ++r) {
        // Starting empty makes each run pay the same cost for growing the buffer, which is part of
        // its time.
        Buffer out = {NULL, 0, 0};
        const double t0 = Now();
        if (!Encode(&kSettings[s], pixels, w, h, channels, &out)) return 1;
        times[r] = Now() - t0;
        size = out.size;
        free(out.data);
      }
      qsort(times, (size_t)runs, sizeof times[0], Compare);
      // Five runs give index 2, the middle; four also give index 2, the upper of the two middle
      // values.
      const double ms = times[runs / 2];
      if (s == 0) {
        baseMs = ms;
        baseSize = (double)size;
      }
      printf("  %-30s %10.1f %12zu %7.2fx %7.3fx\n", kSettings[s].name, ms, size, ms / baseMs,
             (double)size / baseSize);
    }
    free(pixels);
  }
  return 0;
}
