// Filtered samples: the look for an image reading ASCII85 text (RunLength,
// Flate, PNG predictors), and the decoding of that text into rows. Input:
// a first byte choosing the way, then
//   0: a program: if the look takes it, the text after it is decoded as the
//      picture it declares (its rows within the fuzzing pixel limit);
//   1: a picture of its own: filter (2 bits), width (1 to 64), height
//      (1 to 16), 1, 8, 24 or 32 bits, then ASCII85 text;
//   2: rows that the writer's codecs encode (RunLength under ASCII85, the
//      predictors) and the decoders must give back exactly.
// Decoding must end with SUCCESS or ERROR_DAMAGED_FILE, never make more
// rows than the picture has nor rows of another length, and leave no block.
#include <cstring>
#include <vector>

#include "filtered_raster.h"
#include "fuzz_support.h"
#include "raster_codecs.h"

namespace {

struct Count {
  int64_t rows = 0;
  int64_t rowBytes = 0;
  int64_t height = 0;
};

void OnRow(void* context, const uint8_t*, int64_t bytes) {
  auto* c = static_cast<Count*>(context);
  if (bytes != c->rowBytes) fuzz::Trap("row of another length", bytes);
  if (++c->rows > c->height) fuzz::Trap("more rows than the picture", c->rows);
}

void Decode(const eps::FilteredImage& image, const uint8_t* data, size_t size) {
  Count count;
  count.rowBytes = (static_cast<int64_t>(image.width) * image.bitsPerComponent * image.components + 7) / 8;
  count.height = image.height;
  const KV_RESULT r = eps::DecodeFilteredRows(image, data, size, &OnRow, &count);
  if (r != SUCCESS && r != ERROR_DAMAGED_FILE) fuzz::Trap("unlisted answer", r);
  if (r == SUCCESS && count.rows != image.height) fuzz::Trap("success without every row", count.rows);
  if (KernelDebugLiveBlocks() != 0) fuzz::Trap("blocks left", static_cast<long long>(KernelDebugLiveBlocks()));
}

void RoundTrip(const uint8_t* data, size_t size) {
  // RunLength under ASCII85, fed back through the decoders.
  std::vector<uint8_t> coded(eps::codec::RunLengthRoom(size) + 1);
  size_t n = eps::codec::RunLengthEncode(data, size, coded.data());
  if (n > eps::codec::RunLengthRoom(size)) fuzz::Trap("run-length room", static_cast<long long>(n));
  coded[n++] = 128;
  eps::codec::Ascii85Encoder a85;
  std::vector<char> text(eps::codec::Ascii85Encoder::Room(n) + 16);
  size_t t = a85.Put(coded.data(), n, text.data());
  t += a85.Finish(text.data() + t);
  eps::codec::Ascii85Decoder back;
  std::vector<uint8_t> mid(n + 8);
  size_t used = 0, made = 0;
  if (back.Take(reinterpret_cast<const uint8_t*>(text.data()), t, mid.data(), mid.size(), &used, &made) !=
          eps::codec::Ascii85Decoder::State::kEnd ||
      made != n || std::memcmp(mid.data(), coded.data(), n) != 0) {
    fuzz::Trap("ASCII85 round trip", static_cast<long long>(made));
  }
  eps::codec::RunLengthDecoder rle;
  std::vector<uint8_t> rows(size + 1);
  if (rle.Take(mid.data(), n, rows.data(), size + 1, &used, &made) != eps::codec::RunLengthDecoder::State::kEnd ||
      made != size || (size > 0 && std::memcmp(rows.data(), data, size) != 0)) {
    fuzz::Trap("run-length round trip", static_cast<long long>(made));
  }
  // The predictors: the input as rows of 16 bytes, each predicted from the one above.
  constexpr size_t kRow = 16;
  std::vector<uint8_t> out(kRow + 1), undone(kRow);
  for (size_t y = 0; (y + 1) * kRow <= size; ++y) {
    const uint8_t* above = y > 0 ? data + (y - 1) * kRow : nullptr;
    for (int bpp : {1, 3, 4}) {
      eps::codec::PredictRow(data + y * kRow, above, kRow, bpp, out.data());
      std::memcpy(undone.data(), out.data() + 1, kRow);
      if (!eps::codec::UnpredictRow(out[0], undone.data(), above, kRow, bpp) ||
          std::memcmp(undone.data(), data + y * kRow, kRow) != 0) {
        fuzz::Trap("predictor round trip", bpp);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t way = data[0] % 3;
  ++data;
  --size;
  if (way == 0) {
    eps::FilteredImage image;
    if (!eps::FindFilteredImage(data, size, &image)) return 0;
    if (image.dataOffset > size) fuzz::Trap("data past the text", static_cast<long long>(image.dataOffset));
    if (static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) > fuzz::kPixelLimit) return 0;
    Decode(image, data + image.dataOffset, size - image.dataOffset);
  } else if (way == 1) {
    if (size < 3) return 0;
    eps::FilteredImage image;
    static constexpr eps::SampleFilter kFilters[] = {eps::SampleFilter::kNone, eps::SampleFilter::kRunLength,
                                                     eps::SampleFilter::kFlate, eps::SampleFilter::kFlatePng};
    image.filter = kFilters[data[0] & 3];
    static constexpr int kBits[][2] = {{1, 1}, {8, 1}, {8, 3}, {8, 4}};
    image.bitsPerComponent = kBits[data[0] >> 2 & 3][0];
    image.components = kBits[data[0] >> 2 & 3][1];
    image.width = 1 + data[1] % 64;
    image.height = 1 + data[2] % 16;
    Decode(image, data + 3, size - 3);
  } else {
    RoundTrip(data, size);
  }
  return 0;
}
