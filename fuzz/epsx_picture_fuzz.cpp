// epsx's picture readers (PNG through libpng, PGM/PPM of its own), as
// `epsx save` meets a stranger's file. The input is the file. Whatever it
// holds, the answer is SUCCESS with exactly width x height x channels
// samples, or a failure code; and for a binary PGM/PPM, the streaming path
// (header, then rows turned into levels) must give the very samples the
// whole-file reader gives.
#include <cstring>
#include <vector>

#include "epsx.h"
#include "fuzz_support.h"

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  epsx::Picture picture;
  const epsx::Failure failure = epsx::ReadPicture(bytes, &picture);
  fuzz::Expect(fuzz::OneOf(failure.code, {SUCCESS, ERROR_DAMAGED_FILE, ERROR_IMAGE_TOO_LARGE, ERROR_INVALID_FORMAT,
                                          ERROR_NO_MEMORY}),
               "ReadPicture result", failure.code);
  if (failure.code == SUCCESS) {
    fuzz::Expect(picture.Width >= 1 && picture.Height >= 1, "empty picture", picture.Width);
    fuzz::Expect(picture.Channels == 1 || picture.Channels == 3, "channels", picture.Channels);
    fuzz::Expect(static_cast<uint64_t>(picture.Width) * picture.Height <= fuzz::kPixelLimit, "above the pixel limit",
                 picture.Width);
    fuzz::Expect(picture.Pixels.size() == static_cast<size_t>(picture.Width) * picture.Height * picture.Channels,
                 "sample count", static_cast<long long>(picture.Pixels.size()));
  }

  epsx::PnmHeader header;
  if (!epsx::ParseBinaryPnmHeader(bytes.data(), bytes.size(), &header)) return 0;
  const size_t rowBytes = header.RowBytes();
  const size_t levels = static_cast<size_t>(header.Width) * header.Channels;
  const bool complete = bytes.size() - header.DataOffset >= rowBytes * header.Height;
  // The whole-file reader takes what the header reader takes, when every row is there.
  fuzz::Expect(failure.code == SUCCESS || !complete, "binary PNM header taken, file refused", failure.code);
  if (failure.code != SUCCESS) return 0;
  fuzz::Expect(picture.Width == header.Width && picture.Height == header.Height && picture.Channels == header.Channels,
               "the two readers see different sizes", header.Width);
  std::vector<uint8_t> row(levels);
  for (int32_t y = 0; y < header.Height; ++y) {
    std::vector<uint8_t> in(bytes.begin() + static_cast<ptrdiff_t>(header.DataOffset + y * rowBytes),
                            bytes.begin() + static_cast<ptrdiff_t>(header.DataOffset + (y + 1) * rowBytes));
    epsx::PnmRowToLevels(header, in.data(), row.data());
    fuzz::Expect(std::memcmp(row.data(), picture.Pixels.data() + y * levels, levels) == 0,
                 "the two readers give different samples", y);
  }
  return 0;
}
