// Loads an EPS file into a kernel bitmap and prints what it found.
// Build against an installed kernel: find_package(KvKrnx), or pkg-config kvkrnx.
#include <cstdio>

#include <kvhost.h>
#include <kvkrnx.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_eps FILE\n");
    return 2;
  }
  KvHostOptions options;
  KvHostDefaultOptions(&options);

  KvBitmapDesc bitmap = {};
  bitmap.StructSize = sizeof bitmap;
  KvFileInfo info = {};
  char filter[32] = "";
  const KV_RESULT result = KvHostLoad(argv[1], &options, &bitmap, &info, filter, sizeof filter);
  if (result != SUCCESS) {
    std::fprintf(stderr, "load_eps: %s: %s (%d): %s\n", argv[1], KernelResultName(result), result,
                 KernelResultText(result));
    return 1;
  }
  std::printf("%s: filter %s, %d x %d, %d bits per pixel\n", argv[1], filter, bitmap.Width, bitmap.Height,
              bitmap.BitsPerPixel);
  KernelFreeBitmap(&bitmap);
  return 0;
}
