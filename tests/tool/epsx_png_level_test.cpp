// The PNG writer's packing: the default and every --png-level write the very
// pixels back (read with libpng's own simplified reader, not epsx's), in
// grey, RGB and RGBA, and the level asked for is the one the file carries.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "epsx.h"
#include <gtest/gtest.h>

namespace {

// Pixels of the two kinds the default was chosen for: a smooth, grainy
// photograph and a chart of flat areas and thin lines.
std::vector<uint8_t> Pixels(bool photo, int32_t width, int32_t height, int32_t channels) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * channels);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
        const int grain = static_cast<int>((state * 0x2545F4914F6CDD1Du) >> 62);  // 0 to 3
        int v = photo ? (x * 2 + y + c * 40) % 256 + grain : (x % 40 < 3 || y % 25 == 0) ? 0 : (x / 40) * 30 + c * 20;
        if (c == 3) v = photo ? (x + y) % 256 : (x / 50) * 80;  // alpha
        p[(static_cast<size_t>(y) * width + x) * channels + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
  return p;
}

std::vector<uint8_t> Write(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t channels,
                           int32_t level) {
  epsx::PictureRows rows;
  rows.Width = width;
  rows.Height = height;
  rows.Channels = channels;
  rows.Top = pixels.data();
  rows.Stride = static_cast<int64_t>(width) * channels;
  epsx::OutputSettings settings;
  settings.Format = epsx::PictureFormat::Png;
  settings.Level = level;
  settings.Dpi = 300;
  std::vector<uint8_t> bytes;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return bytes;
  const epsx::Failure failure = epsx::WriteRows(file, rows, settings);
  EXPECT_EQ(failure.code, SUCCESS) << failure.detail;
  std::fflush(file);
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return bytes;
}

// FLEVEL of the zlib stream in the first IDAT: 0 fastest, 1 fast, 2 default, 3 slowest.
int ZlibLevelClass(const std::vector<uint8_t>& png) {
  for (size_t i = 8; i + 6 < png.size(); ++i) {
    if (std::memcmp(&png[i], "IDAT", 4) == 0) return png[i + 5] >> 6;
  }
  return -1;
}

TEST(PngPacking, EveryLevelWritesThePixelsBack) {
  constexpr int32_t kWidth = 301, kHeight = 67;
  for (const bool photo : {true, false}) {
    for (const int32_t channels : {1, 3, 4}) {
      const std::vector<uint8_t> pixels = Pixels(photo, kWidth, kHeight, channels);
      for (int32_t level = -1; level <= epsx::kMaxPngLevel; ++level) {
        SCOPED_TRACE((photo ? "photo, " : "chart, ") + std::to_string(channels) + " channels, level " +
                     std::to_string(level));
        const std::vector<uint8_t> bytes = Write(pixels, kWidth, kHeight, channels, level);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
        EXPECT_EQ(image.width, static_cast<png_uint_32>(kWidth));
        EXPECT_EQ(image.height, static_cast<png_uint_32>(kHeight));
        image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
        std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
        EXPECT_TRUE(back == pixels);
      }
    }
  }
}

// The default is zlib's fastest class; a level asked for is written at that
// level (level 0 stores the rows: more bytes than the pixels).
TEST(PngPacking, TheLevelAskedForIsTheFilesLevel) {
  constexpr int32_t kWidth = 200, kHeight = 50;
  const std::vector<uint8_t> pixels = Pixels(true, kWidth, kHeight, 1);
  EXPECT_EQ(ZlibLevelClass(Write(pixels, kWidth, kHeight, 1, -1)), 0);
  const int kClassOf[epsx::kMaxPngLevel + 1] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};
  for (int32_t level = 0; level <= epsx::kMaxPngLevel; ++level) {
    EXPECT_EQ(ZlibLevelClass(Write(pixels, kWidth, kHeight, 1, level)), kClassOf[level]) << level;
  }
  EXPECT_GT(Write(pixels, kWidth, kHeight, 1, 0).size(), pixels.size());
  EXPECT_LT(Write(pixels, kWidth, kHeight, 1, -1).size(), pixels.size());
}

}  // namespace
