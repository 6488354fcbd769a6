// The PNG writer's packing: the default and every --png-level write the very
// pixels back (read with libpng's own simplified reader, not epsx's), in
// grey, RGB and RGBA, and the level asked for is the one the file carries.
// The default's pieces make one stream that libpng, Pillow and ImageMagick
// read, the same bytes on one thread or several, near level 6's size on
// colour text.
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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
                           int32_t level, bool alone = false) {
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
  settings.Alone = alone;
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

// libpng's reading of a PNG in memory, as the channels given; empty when it fails.
std::vector<uint8_t> ReadWithLibpng(const std::vector<uint8_t>& bytes, int32_t channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << image.message;
    return {};
  }
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
    return {};
  }
  return back;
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

// libpng's own file of the pixels, every setting its default (zlib level 6,
// every filter tried), with the resolution Write records.
std::vector<uint8_t> LibpngsDefaultFile(const std::vector<uint8_t>& pixels, int32_t width, int32_t height,
                                        int32_t channels) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);  // 300 dpi
  png_write_info(png, info);
  for (int32_t y = 0; y < height; ++y) png_write_row(png, &pixels[static_cast<size_t>(y) * width * channels]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// --png-level 6 is the file libpng writes by its defaults, byte for byte.
TEST(PngPacking, LevelSixIsLibpngsDefaultFile) {
  constexpr int32_t kWidth = 301, kHeight = 67;
  for (const int32_t channels : {1, 3, 4}) {
    const std::vector<uint8_t> pixels = Pixels(true, kWidth, kHeight, channels);
    EXPECT_TRUE(Write(pixels, kWidth, kHeight, channels, 6) == LibpngsDefaultFile(pixels, kWidth, kHeight, channels))
        << channels << " channels";
  }
}

// A page of colour text: a few dozen glyphs of stems and bars set in lines
// on white, each line in one of three inks: where runs one byte back (in
// colour, another channel) find least.
std::vector<uint8_t> TextPage(int32_t width, int32_t height) {
  constexpr int kGlyphs = 40, kGlyphW = 9, kGlyphH = 14, kLine = 30;
  uint64_t state = 0x2545F4914F6CDD1Du;
  auto next = [&state] {
    state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Du;
  };
  std::vector<uint16_t> glyphs(kGlyphs * kGlyphH);  // a row of bits for each row of each glyph
  for (int g = 0; g < kGlyphs; ++g) {
    const uint16_t stems = static_cast<uint16_t>((1u << (next() >> 61)) | (1u << (4 + (next() >> 61))));
    const int bar1 = static_cast<int>((next() >> 60) % kGlyphH), bar2 = static_cast<int>((next() >> 60) % kGlyphH);
    for (int y = 0; y < kGlyphH; ++y) glyphs[g * kGlyphH + y] = (y == bar1 || y == bar2) ? 0x1FF : stems;
  }
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3, 255);
  static const uint8_t kInk[3][3] = {{0, 0, 0}, {20, 40, 160}, {170, 20, 20}};
  for (int32_t top = 4; top + kGlyphH < height; top += kLine) {
    const uint8_t* ink = kInk[(next() >> 60) % 3];
    for (int32_t left = 6; left + kGlyphW < width - 6; left += kGlyphW + 2) {
      if ((next() >> 61) == 0) continue;  // a space
      const int glyph = static_cast<int>((next() >> 32) % kGlyphs);
      for (int gy = 0; gy < kGlyphH; ++gy) {
        for (int gx = 0; gx < kGlyphW; ++gx) {
          if (((glyphs[glyph * kGlyphH + gy] >> gx) & 1) == 0) continue;
          std::memcpy(&p[(static_cast<size_t>(top + gy) * width + left + gx) * 3], ink, 3);
        }
      }
    }
  }
  return p;
}

struct Scratch {
  std::string dir;
  Scratch() {
    char name[] = "/tmp/png_pieces_XXXXXX";
    if (::mkdtemp(name) != nullptr) dir = name;
  }
  ~Scratch() {
    if (!dir.empty()) std::system(("rm -rf -- '" + dir + "'").c_str());
  }
};

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int IdatChunks(const std::vector<uint8_t>& png) {
  int count = 0;
  for (size_t i = 8; i + 8 <= png.size();) {
    const uint32_t length = (uint32_t{png[i]} << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3];
    count += std::memcmp(&png[i + 4], "IDAT", 4) == 0;
    i += 12 + length;
  }
  return count;
}

// Pictures of one piece and of several (more than 1 MiB of rows), in every
// kind of pixel: the pieces join into one stream that libpng, Pillow and
// ImageMagick read to the very pixels, and the threads of a conversion
// running alone write the bytes one thread does.
TEST(PngPieces, ReadersGetEveryPiecesPixels) {
  struct Case {
    const char* name;
    int32_t width, height, channels;
    int kind;  // 0 photo, 1 chart, 2 text
  };
  const Case cases[] = {
      {"grey photo", 1100, 1500, 1, 0}, {"grey chart", 1100, 1500, 1, 1}, {"RGB photo", 900, 1300, 3, 0},
      {"RGB text", 900, 1300, 3, 2},    {"RGBA chart", 700, 1100, 4, 1},  {"one pixel", 1, 1, 3, 0},
      {"one column", 1, 3000, 1, 0},    {"one row", 5000, 1, 3, 1},
  };
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pixels =
        c.kind == 2 ? TextPage(c.width, c.height) : Pixels(c.kind == 0, c.width, c.height, c.channels);
    const std::vector<uint8_t> one = Write(pixels, c.width, c.height, c.channels, -1, false);
    const std::vector<uint8_t> many = Write(pixels, c.width, c.height, c.channels, -1, true);
    EXPECT_TRUE(one == many) << "the threads changed the file";
    const size_t rowBytes = static_cast<size_t>(c.width) * c.channels;
    if ((rowBytes + 1) * c.height > (size_t{1} << 20)) {
      EXPECT_GE(IdatChunks(many), 2);
    }
    EXPECT_TRUE(ReadWithLibpng(many, c.channels) == pixels);

    const std::string png = scratch.dir + "/p.png";
    {
      std::ofstream out(png, std::ios::binary);
      out.write(reinterpret_cast<const char*>(many.data()), static_cast<std::streamsize>(many.size()));
    }
    const char* mode = c.channels == 1 ? "L" : c.channels == 3 ? "RGB" : "RGBA";
    const std::string pillow = scratch.dir + "/pillow.raw", magick = scratch.dir + "/magick.raw";
    std::remove(pillow.c_str());
    std::remove(magick.c_str());
    // Debian's Python (python3-pil) and ImageMagick's own program, not
    // whatever stands first on PATH.
    const std::string readPillow = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                   "im.load(); assert im.mode == sys.argv[3], im.mode; open(sys.argv[2], 'wb').write(im.tobytes())\" '" +
                                   png + "' '" + pillow + "' " + mode;
    EXPECT_EQ(std::system(readPillow.c_str()), 0);
    EXPECT_TRUE(FileBytes(pillow) == pixels) << "Pillow";
    const char* layout = c.channels == 1 ? "gray" : c.channels == 3 ? "rgb" : "rgba";
    const std::string readMagick = "/usr/bin/convert-im6.q16 '" + png + "' -depth 8 " + layout + ":'" + magick + "'";
    EXPECT_EQ(std::system(readMagick.c_str()), 0);
    EXPECT_TRUE(FileBytes(magick) == pixels) << "ImageMagick";
  }
}

// Colour text, where runs one byte back find least: the default within a
// tenth of libpng's default file (level 6).
TEST(PngPieces, ColourTextNearLevelSixsSize) {
  constexpr int32_t kWidth = 900, kHeight = 1300;
  const std::vector<uint8_t> page = TextPage(kWidth, kHeight);
  const size_t fast = Write(page, kWidth, kHeight, 3, -1).size();
  const size_t six = Write(page, kWidth, kHeight, 3, 6).size();
  EXPECT_LE(fast * 10, six * 11) << fast << " bytes against " << six;
}

}  // namespace
