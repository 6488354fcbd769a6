/* KvHostRowsFromBitmap on small bitmaps of every layout a filter delivers,
 * through the installed header: each case's rows are written out by hand. */
#include <stdio.h>
#include <string.h>

#include <kvhost.h>

/* One conversion: the fields up to pixels describe the source bitmap, channels is what the caller
   asks for, and want with wantChannels is the exact result. KV_ROWS_NATURAL leaves the choice of
   channels to the library, hence the separate wantChannels. */
typedef struct Case {
  const char* name;
  /* The sign of colors picks the palette in BitmapOf: 0 for none, above 0 for that many entries of
     kColours, below 0 for 256 inverted greys. */
  int32_t bitsPerPixel, width, height, view, order, colors, channels;
  uint8_t pixels[16]; /* two rows of 8 bytes */
  uint8_t want[24];
  int32_t wantChannels;
  uint32_t flags; /* KV_BITMAP_FLAG_... */
} Case;

/* Three palette entries of four bytes, red, green, blue and an unused one. As grey, entry 1 gives
   (299*200 + 587*100 + 114*50) / 1000 = 124, the first value wanted by "palette as grey". */
static const uint8_t kColours[3 * 4] = {10, 20, 30, 0, 200, 100, 50, 0, 7, 7, 7, 0};

/* Worked values: CMYK 10, 20, 30, 240 gives 255 - 250 = 5 for red, while 20 + 240 passes 255 and
   is held at 0. RGBA red 10 at alpha 128 on white gives 10*128/255 + 127 = 132. */
static const Case kCases[] = {
    /* No palette: 1 bit is black or white; the first stored row is the bottom. */
    {"1-bit bottom up", 1, 3, 2, KV_VIEW_BOTTOM_LEFT, KV_ORDER_RGB, 0, KV_ROWS_NATURAL,
     {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x40}, {0, 255, 0, 255, 0, 255}, 1, 0},
    {"4-bit levels", 4, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_NATURAL, {0x0F}, {0, 255}, 1, 0},
    {"4-bit palette", 4, 3, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 3, KV_ROWS_NATURAL, {0x01, 0x20},
     {10, 20, 30, 200, 100, 50, 7, 7, 7}, 3, 0},
    {"8-bit inverted grey palette", 8, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, -1, KV_ROWS_NATURAL, {0, 55},
     {255, 200}, 1, 0},
    {"24-bit BGR", 24, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_BGR, 0, KV_ROWS_NATURAL, {1, 2, 3, 4, 5, 6},
     {3, 2, 1, 6, 5, 4}, 3, 0},
    {"24-bit RGB as grey", 24, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_GREY, {255, 0, 0, 0, 0, 255},
     {76, 29}, 1, 0},
    {"32-bit CMYK", 32, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_NATURAL,
     {255, 0, 0, 0, 10, 20, 30, 240}, {0, 255, 255, 5, 0, 0}, 3, 0},
    {"grey as RGBA", 8, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_RGBA, {9, 250},
     {9, 9, 9, 255, 250, 250, 250, 255}, 4, 0},
    {"palette as grey", 4, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 3, KV_ROWS_GREY, {0x12}, {124, 7}, 1, 0},
    /* R, G, B, A: kept with alpha, shown on white without it. */
    {"RGBA", 32, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_NATURAL, {10, 20, 30, 128, 200, 100, 50, 0},
     {10, 20, 30, 128, 200, 100, 50, 0}, 4, KV_BITMAP_FLAG_RGBA},
    {"RGBA as RGB", 32, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_RGB, {10, 20, 30, 128, 200, 100, 50, 0},
     {132, 137, 142, 255, 255, 255}, 3, KV_BITMAP_FLAG_RGBA},
    {"RGBA as grey", 32, 2, 1, KV_VIEW_TOP_LEFT, KV_ORDER_RGB, 0, KV_ROWS_GREY, {10, 20, 30, 128, 200, 100, 50, 0},
     {136, 255}, 1, KV_BITMAP_FLAG_RGBA},
};

/* The bitmap borrows the caller's pixels, which must outlive it. Stride and size are fixed at 8
   and 16 bytes, so a case may have two rows at the most. */
static KvBitmapDesc BitmapOf(const Case* c, uint8_t* pixels) {
  KvBitmapDesc b;
  memset(&b, 0, sizeof b);
  b.StructSize = sizeof b;
  b.Flags = c->flags;
  b.Width = c->width;
  b.Height = c->height;
  b.ViewPerspective = c->view;
  b.Order = c->order;
  b.BitsPerPixel = c->bitsPerPixel;
  b.BytesPerLine = 8;
  b.Pixels = pixels;
  b.PixelBytes = 16;
  if (c->colors > 0) {
    b.ColorCount = c->colors;
    memcpy(b.Palette, kColours, sizeof kColours);
  } else if (c->colors < 0) {
    b.ColorCount = 256;
    /* Entry i holds grey 255 - i, so index 55 must come out as 200. Equal channels let the natural
       layout be one grey channel. */
    for (int i = 0; i < 256; ++i) b.Palette[4 * i] = b.Palette[4 * i + 1] = b.Palette[4 * i + 2] = (uint8_t)(255 - i);
  }
  return b;
}

int main(void) {
  int failed = 0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* c = &kCases[i];
    uint8_t pixels[16];
    memcpy(pixels, c->pixels, sizeof pixels);
    KvBitmapDesc bitmap = BitmapOf(c, pixels);
    KvHostRows rows = {.StructSize = sizeof rows};
    KV_RESULT r = KvHostRowsFromBitmap(&bitmap, c->channels, &rows);
    const size_t bytes = (size_t)(c->width * c->height * c->wantChannels);
    /* The order of the tests matters: Pixels is compared only after success and matching sizes are
       established, so a refused conversion never leads to reading rows that were not made. */
    if (r != SUCCESS || rows.Channels != c->wantChannels || rows.Width != c->width || rows.Height != c->height ||
        rows.Stride != c->width * c->wantChannels || memcmp(rows.Pixels, c->want, bytes) != 0) {
      printf("%s: result %d, %d channels:", c->name, (int)r, (int)rows.Channels);
      for (size_t k = 0; r == SUCCESS && k < bytes; ++k) printf(" %u", rows.Pixels[k]);
      printf("\n");
      failed = 1;
    }
    KvHostFreeRows(&rows);
  }

  /* Refusals: a clear code, no pixels. */
  uint8_t pixels[16] = {0};
  /* A valid 2 x 1 bitmap; each refusal below copies it and spoils a single thing, so the code
     returned can be traced to that one cause. */
  KvBitmapDesc good = BitmapOf(&kCases[1], pixels);
  KvHostRows rows = {.StructSize = sizeof rows};
  struct {
    const char* name;
    KvBitmapDesc bitmap;
    int32_t channels;
    uint32_t structSize;
    KV_RESULT want;
  } refusals[] = {
      {"two channels", good, 2, sizeof rows, ERROR_INVALID_PARAMETER},
      {"record too small", good, KV_ROWS_GREY, 4, ERROR_INVALID_PARAMETER},
      {"no pixels", good, KV_ROWS_GREY, sizeof rows, ERROR_BITMAP_NOT_READY},
      {"rows past the pixels", good, KV_ROWS_GREY, sizeof rows, ERROR_INVALID_PARAMETER},
      {"16 bits", good, KV_ROWS_GREY, sizeof rows, ERROR_INVALID_BITS_PER_PIXEL},
      {"empty", good, KV_ROWS_GREY, sizeof rows, ERROR_INVALID_FORMAT},
  };
  refusals[2].bitmap.Pixels = NULL;
  /* Three rows at 8 bytes a line need 24 bytes, but PixelBytes says 16. */
  refusals[3].bitmap.Height = 3;
  refusals[4].bitmap.BitsPerPixel = 16;
  refusals[5].bitmap.Width = 0;
  for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
    rows.StructSize = refusals[i].structSize;
    KV_RESULT r = KvHostRowsFromBitmap(&refusals[i].bitmap, refusals[i].channels, &rows);
    /* Pixels is looked at only when the record was declared in full, because one declared as 4
       bytes does not claim to have that field. */
    if (r != refusals[i].want || (rows.StructSize == sizeof rows && rows.Pixels != NULL)) {
      printf("%s: result %d, want %d\n", refusals[i].name, (int)r, (int)refusals[i].want);
      failed = 1;
    }
  }
  /* Restores the full size whatever the last refusal declared, so the next call fails for the
     missing file and not for the record. */
  rows.StructSize = sizeof rows;
  if (KvHostLoadRows("/nonexistent/file.eps", NULL, KV_ROWS_GREY, &rows, NULL, NULL, 0) != ERROR_FILE_OPEN ||
      rows.Pixels != NULL) {
    printf("a missing file is not ERROR_FILE_OPEN\n");
    failed = 1;
  }
  /* Freeing NULL has to be harmless; there is no answer to check, the program just has to get past
     it. */
  KvHostFreeRows(NULL);
  if (!failed) printf("rows layouts: all cases pass\n");
  return failed;
}
