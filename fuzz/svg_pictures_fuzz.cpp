// The SVG drawing child's census of the pictures an SVG text claims, on
// bytes alone, in a block of exactly their size so that a read past the text
// is seen. Every picture counted is a "data:image/" in the text; the largest
// is within the total; the memory asked for covers every picture and the page.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "svg_pictures.h"

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(text.get(), data, size);
  const kvsvg::PictureCensus census = kvsvg::CountPictures(text.get(), size);
  uint64_t uris = 0;
  static constexpr char kUri[] = "data:image/";
  for (const char* p = text.get(); size >= sizeof kUri - 1;) {
    const void* found = memmem(p, size - static_cast<size_t>(p - text.get()), kUri, sizeof kUri - 1);
    if (found == nullptr) break;
    ++uris;
    p = static_cast<const char*>(found) + 1;
  }
  fuzz::Expect(census.sized + census.unknown <= uris, "more pictures than data: URIs", census.sized + census.unknown);
  fuzz::Expect(census.largestPixels <= census.totalPixels, "largest above the total", 0);
  fuzz::Expect(census.sized > 0 || census.totalPixels == 0, "pixels of no picture", 0);
  const uint64_t page = size;
  const uint64_t bytes = kvsvg::DrawingBytes(census, page);
  fuzz::Expect(bytes == UINT64_MAX || (bytes / 4 >= census.totalPixels && bytes / 4 >= page), "too little asked", 0);
  return 0;
}
