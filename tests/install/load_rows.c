/* A C host of the installed kernel: loads a file into 8-bit rows with
 * KvHostLoadRows and writes them as binary PGM (grey), PPM (RGB) or PAM
 * (RGBA). Usage: load_rows IN OUT [natural|grey|rgb|rgba] [antialias] */
#include <stdio.h>
#include <string.h>

#include <kvhost.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: load_rows IN OUT [natural|grey|rgb|rgba] [antialias]\n");
    return 2;
  }
  int32_t channels = KV_ROWS_NATURAL;
  if (argc > 3) {
    if (strcmp(argv[3], "grey") == 0) channels = KV_ROWS_GREY;
    else if (strcmp(argv[3], "rgb") == 0) channels = KV_ROWS_RGB;
    else if (strcmp(argv[3], "rgba") == 0) channels = KV_ROWS_RGBA;
  }
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  if (argc > 4 && strcmp(argv[4], "antialias") == 0) options.LoadOptionFlags |= LOAD_FLAG_ANTIALIAS;
  KvHostRows rows = {.StructSize = sizeof rows};
  char filter[16];
  KV_RESULT r = KvHostLoadRows(argv[1], &options, channels, &rows, NULL, filter, sizeof filter);
  if (r != SUCCESS) {
    printf("result %d\n", (int)r);
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) {
    KvHostFreeRows(&rows);
    return 1;
  }
  if (rows.Channels == 4)
    fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", rows.Width,
            rows.Height);
  else
    fprintf(out, "P%c\n%d %d\n255\n", rows.Channels == 1 ? '5' : '6', rows.Width, rows.Height);
  for (int32_t y = 0; y < rows.Height; ++y) fwrite(rows.Pixels + y * rows.Stride, 1, (size_t)rows.Stride, out);
  int failed = fclose(out) != 0;
  printf("filter %s, %d x %d, %d channels\n", filter, rows.Width, rows.Height, rows.Channels);
  KvHostFreeRows(&rows);
  return failed;
}
