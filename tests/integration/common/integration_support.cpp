/*
 * Gives the integration tests one common picture form, RGB rows from the top down, and the means
 * to fill, compare and produce it. Readers for picture files and kernel bitmaps return an empty
 * Image when they cannot decode, and the comparisons turn an empty one into a failure. RunProgram
 * starts the outside programs that make reference renders and test files, while Load, LoadMemory
 * and Info drive the kernel through its host calls. The fixture ties this together: SetUp makes a
 * private folder, points TMPDIR into it and notes the kernel's live counts, and TearDown checks
 * that nothing was left behind. SetUp also sets g_childTmp, which RunProgram reads.
 */
#include "integration_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace it {
namespace fs = std::filesystem;

namespace {
// Filled by SetUp and emptied by TearDown. While it is empty, RunProgram gives outside programs no
// TMPDIR at all, since it drops the inherited one.
std::string g_childTmp;  // TMPDIR of the programs the tests run themselves
}  // namespace

std::string Corpus(const std::string& name) { return std::string(KV_CORPUS_DIR) + "/files/" + name; }

std::string CorpusRender(const std::string& name) {
  const std::string base = name.substr(0, name.find_last_of('.'));
  for (const std::string& candidate : {std::string(KV_CORPUS_DIR) + "/renders/" + name + ".png",
                                       std::string(KV_CORPUS_DIR) + "/renders/" + base + ".png"}) {
    if (Exists(candidate)) return candidate;
  }
  return "";
}

// A file that cannot be opened reads as an empty string, which the picture readers below turn into
// an empty Image.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// stat follows symbolic links, so a link whose target is gone counts as absent; a directory counts
// as present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> Grey(const Image& image) {
  std::vector<uint8_t> out(image.rgb.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned r = image.rgb[3 * i], g = image.rgb[3 * i + 1], b = image.rgb[3 * i + 2];
    // The weights add up to 1000 and the 500 rounds to nearest, so white stays 255 and pure red
    // becomes (299 * 255 + 500) / 1000 = 76.
    out[i] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
  }
  return out;
}

// Matches exact values only, so a result code newly returned to callers counts as undocumented
// until it is listed here.
bool Documented(KV_RESULT code) {
  switch (code) {
    case SUCCESS: case FAILURE: case ERROR_NO_MEMORY: case ERROR_FILE_WRITE: case ERROR_FILE_READ:
    case ERROR_TEMP_FILE: case ERROR_INVALID_FORMAT: case ERROR_FILE_OPEN: case ERROR_INVALID_PARAMETER:
    case ERROR_FILE_CREATE: case ERROR_NOT_SUPPORTED: case ERROR_INVALID_BITS_PER_PIXEL: case ERROR_WMF_MISSING:
    case ERROR_PDF_MISSING: case ERROR_TIFF_MISSING: case ERROR_EPS_NO_SECTION: case ERROR_SVG_MISSING:
    case ERROR_IMAGE_TOO_LARGE: case ERROR_BITMAP_NOT_READY: case ERROR_NO_FILTER: case ERROR_TIME_LIMIT:
    case ERROR_RENDERER_MISSING: case ERROR_RENDER_FAILED: case ERROR_DAMAGED_FILE: case ERROR_FILTER_INVALID:
    case ERROR_WRITE_LIMIT:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- readers

Image ReadPnm(const std::string& path) {
  const std::string d = ReadBytes(path);
  size_t i = 0;
  std::vector<std::string> tokens;
  // P4 has no maximum: three tokens.
  const size_t wanted = d.compare(0, 2, "P4") == 0 ? 3 : 4;
  // Stops as soon as the header is complete, so raster bytes are not taken for tokens. It leaves i
  // on the blank that ends the last token: for "P5\n2 1\n255\n" i is 10, and the single step past
  // that blank reaches the first sample at 11. Skipping more than one blank would eat samples that
  // happen to have the value of a space or newline.
  while (tokens.size() < wanted && i < d.size()) {
    while (i < d.size() && std::isspace(static_cast<unsigned char>(d[i]))) ++i;
    // A comment is recognised only where a token could start; it adds no token, so the loop simply
    // goes round again.
    if (i < d.size() && d[i] == '#') {
      while (i < d.size() && d[i] != '\n') ++i;
      continue;
    }
    size_t j = i;
    while (j < d.size() && !std::isspace(static_cast<unsigned char>(d[j]))) ++j;
    tokens.push_back(d.substr(i, j - i));
    i = j;
  }
  Image image;
  if (tokens.size() == 3 && tokens[0] == "P4") {
    ++i;  // the single blank after the height
    const int w = std::atoi(tokens[1].c_str()), h = std::atoi(tokens[2].c_str());
    const size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
    // The sizes are checked before the Image is touched, so a short or malformed file yields an
    // empty picture and not a half-filled one.
    if (w <= 0 || h <= 0 || d.size() < i + rowBytes * h) return image;
    image.width = w;
    image.height = h;
    image.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // A set bit is black and the top bit is the leftmost pixel: x = 10 reads byte 1 of the
        // row, shifted right by 5. Rows are padded to whole bytes, so 10 pixels take 2 bytes.
        const bool black = (static_cast<uint8_t>(d[i + y * rowBytes + x / 8]) >> (7 - x % 8)) & 1;
        for (int c = 0; c < 3; ++c) image.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = black ? 0 : 255;
      }
    }
    return image;
  }
  // Only a maximum of 255 is taken, because the samples below are copied without scaling.
  if (tokens.size() < 4 || (tokens[0] != "P5" && tokens[0] != "P6") || tokens[3] != "255") return image;
  ++i;  // the single blank after the maximum
  const int channels = tokens[0] == "P6" ? 3 : 1;
  const int w = std::atoi(tokens[1].c_str()), h = std::atoi(tokens[2].c_str());
  const size_t need = static_cast<size_t>(w) * h * channels;
  if (w <= 0 || h <= 0 || d.size() < i + need) return image;
  image.width = w;
  image.height = h;
  image.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p) {
    // A grey sample is repeated into all three channels, so P5 and P6 pictures can be compared
    // directly.
    for (int c = 0; c < 3; ++c)
      image.rgb[3 * p + c] = static_cast<uint8_t>(d[i + p * channels + (channels == 3 ? c : 0)]);
  }
  return image;
}

Image ReadPngFile(const std::string& path) {
  Image image;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return image;
  // Has to be set before the buffer is sized, as PNG_IMAGE_SIZE works from the format. It makes
  // libpng convert whatever the file holds to 8-bit RGB.
  png.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means tightly packed rows from the top down, which is the Image layout, so
  // the buffer can be moved in as it is.
  if (!png_image_finish_read(&png, nullptr, buffer.data(), 0, nullptr)) {
    png_image_free(&png);
    return image;
  }
  image.width = static_cast<int32_t>(png.width);
  image.height = static_cast<int32_t>(png.height);
  image.rgb = std::move(buffer);
  return image;
}

Image ReadTiffFile(const std::string& path) {
  Image image;
  // The handler is global to libtiff, so warnings stay off for the rest of the process.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return image;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  // The orientation argument puts the top row first whatever order the file stores. The final 0
  // tells libtiff to carry on after a read error.
  if (w > 0 && h > 0 && TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    image.width = static_cast<int32_t>(w);
    image.height = static_cast<int32_t>(h);
    image.rgb.resize(raster.size() * 3);
    for (size_t p = 0; p < raster.size(); ++p) {
      // Premultiplied samples laid on white.
      const uint32_t a = TIFFGetA(raster[p]);
      const uint32_t v[3] = {TIFFGetR(raster[p]), TIFFGetG(raster[p]), TIFFGetB(raster[p])};
      // Colours already multiplied by alpha need only the white that shows through: a sample of 64
      // with alpha 128 becomes 64 + 255 - 128 = 191. The minimum catches samples larger than their
      // alpha.
      for (int c = 0; c < 3; ++c) image.rgb[3 * p + c] = static_cast<uint8_t>(std::min(255u, v[c] + 255 - a));
    }
  }
  TIFFClose(tif);
  return image;
}

namespace {
// Little-endian. Each char goes through uint8_t first, since a signed char of 0x80 or more would
// otherwise spread its sign bit over the upper bytes. There is no bounds check here: callers must
// know that the bytes exist.
uint32_t U16(const std::string& d, size_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
}
uint32_t U32(const std::string& d, size_t at) { return U16(d, at) | U16(d, at + 2) << 16; }
}  // namespace

// Walks the metafile record by record and decodes the bitmap in the first record whose function is
// 0x0F43; later ones are not looked at. The result is empty when there is none or its bitmap is of
// a kind not handled here.
Image ReadWmfBitmap(const std::string& path) {
  Image image;
  const std::string d = ReadBytes(path);
  size_t at = 0;
  if (d.size() >= 22 && U32(d, 0) == 0x9AC6CDD7u) at = 22;  // placeable header
  if (d.size() < at + 18) return image;
  at += U16(d, at + 2) * 2;  // header size in words
  while (at + 6 <= d.size()) {
    const uint64_t words = U32(d, at);
    const uint32_t function = U16(d, at + 4);
    // A record's size counts 16-bit words and includes its own 3-word head, so anything below 3 is
    // malformed, and a size of 0 would keep the loop on the same spot for ever. The size is held
    // in 64 bits so that doubling it cannot wrap.
    if (words < 3 || at + words * 2 > d.size() || function == 0) break;
    if (function == 0x0F43) {
      const size_t dib = at + 6 + 22;  // rop, usage, source and destination rectangles
      if (dib + 40 > at + words * 2) return image;
      const int32_t w = static_cast<int32_t>(U32(d, dib + 4));
      int32_t h = static_cast<int32_t>(U32(d, dib + 8));
      const uint32_t bits = U16(d, dib + 14), compression = U32(d, dib + 16);
      uint32_t colours = U32(d, dib + 32);
      // Only uncompressed bitmaps are read. A negative height is valid and means that rows are
      // stored from the top down, so only zero is refused; the upper limits keep the later size
      // products small.
      if (compression != 0 || w <= 0 || h == 0 || w > 100000 || std::abs(h) > 100000) return image;
      // A colour count of zero stands for the full palette of that depth, for example 16 entries
      // at 4 bits.
      if (bits <= 8 && colours == 0) colours = 1u << bits;
      if (bits > 8) colours = 0;
      const bool topDown = h < 0;
      h = std::abs(h);
      // The palette follows the header, whose own first field gives its length; that may be more
      // than the 40 bytes checked above.
      const size_t palette = dib + U32(d, dib);
      const size_t pixels = palette + colours * 4;
      // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 units,
      // so 32 bytes.
      const size_t stride = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
      if (pixels + stride * h > d.size()) return image;
      image.width = w;
      image.height = h;
      image.rgb.resize(static_cast<size_t>(w) * h * 3);
      for (int32_t y = 0; y < h; ++y) {
        // Unless the height was negative, the first stored row is the bottom one.
        const size_t row = pixels + stride * static_cast<size_t>(topDown ? y : h - 1 - y);
        for (int32_t x = 0; x < w; ++x) {
          uint8_t* out = &image.rgb[(static_cast<size_t>(y) * w + x) * 3];
          if (bits <= 8) {
            const uint32_t bitAt = static_cast<uint32_t>(x) * bits;
            const uint32_t byte = static_cast<uint8_t>(d[row + bitAt / 8]);
            // Picks the pixel's bits from the top of the byte down. At 4 bits, x = 3 starts at bit
            // 12, so it takes byte 1 with a shift of 8 - 4 - 4 = 0, the low half.
            const uint32_t index = (byte >> (8 - bits - bitAt % 8)) & ((1u << bits) - 1);
            // An index beyond the palette falls back to entry 0, so no colour is read from outside
            // it.
            const size_t e = palette + (index < colours ? index : 0) * 4;  // BGRX
            out[0] = static_cast<uint8_t>(d[e + 2]);
            out[1] = static_cast<uint8_t>(d[e + 1]);
            out[2] = static_cast<uint8_t>(d[e]);
          } else {
            const size_t p = row + static_cast<size_t>(x) * (bits / 8);  // BGR(X)
            out[0] = static_cast<uint8_t>(d[p + 2]);
            out[1] = static_cast<uint8_t>(d[p + 1]);
            out[2] = static_cast<uint8_t>(d[p]);
          }
        }
      }
      return image;
    }
    at += words * 2;
  }
  return image;
}

// Copies the pixels out, so the result stays valid after the caller frees the kernel bitmap.
Image FromBitmap(const KvBitmapDesc& bitmap) {
  Image image;
  const int32_t bpp = bitmap.BitsPerPixel;
  if (bitmap.Pixels == nullptr || bitmap.Width <= 0 || bitmap.Height <= 0) return image;
  image.width = bitmap.Width;
  image.height = bitmap.Height;
  image.rgb.resize(static_cast<size_t>(bitmap.Width) * bitmap.Height * 3);
  // Without palette entries, samples of up to 8 bits are themselves grey levels.
  const bool indexed = bpp <= 8 && bitmap.ColorCount > 0;
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    // With a bottom-left view the first stored row is the lowest, so rows are fetched in reverse
    // to give a top-down picture.
    const int32_t stored = bitmap.ViewPerspective == KV_VIEW_BOTTOM_LEFT ? bitmap.Height - 1 - y : y;
    const uint8_t* src = bitmap.Pixels + static_cast<int64_t>(stored) * bitmap.BytesPerLine;
    for (int32_t x = 0; x < bitmap.Width; ++x) {
      uint8_t* out = &image.rgb[(static_cast<size_t>(y) * bitmap.Width + x) * 3];
      if (bpp <= 8) {
        // The leftmost pixel sits in the highest bits: at 1 bit, x = 10 is bit 5 of byte 1; at 4
        // bits, even x is the high half of its byte.
        unsigned v = bpp == 1 ? (src[x >> 3] >> (7 - (x & 7))) & 1u
                   : bpp == 4 ? ((x & 1) ? src[x >> 1] & 15u : src[x >> 1] >> 4)
                              : src[x];
        if (indexed) {
          // Palette entries are 4 bytes wide, and the first three are copied in their stored order
          // as red, green and blue.
          std::memcpy(out, bitmap.Palette + 4 * v, 3);
        } else {
          // Stretches short samples over the whole range: 1 becomes 255 at 1 bit, and 15 * 17 =
          // 255 at 4 bits.
          const uint8_t level = static_cast<uint8_t>(bpp == 1 ? v * 255 : bpp == 4 ? v * 17 : v);
          out[0] = out[1] = out[2] = level;
        }
      } else if (bpp == 24) {
        const uint8_t* p = src + 3 * x;
        const bool bgr = bitmap.Order == KV_ORDER_BGR;
        out[0] = bgr ? p[2] : p[0];
        out[1] = p[1];
        out[2] = bgr ? p[0] : p[2];
      } else {  // 32: C, M, Y, K
        const uint8_t* p = src + 4 * x;
        // Plain ink arithmetic without a colour profile: cyan 50 with black 20 gives red 185,
        // while cyan 100 with black 200 exceeds 255 and is held at red 0.
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(255 - std::min(255, p[c] + p[3]));
      }
    }
  }
  return image;
}

::testing::AssertionResult SamePixels(const Image& got, const Image& want) {
  // Two empty pictures do not count as equal; otherwise a pair of failed reads would pass as a
  // match.
  if (got.empty() || want.empty())
    return ::testing::AssertionFailure() << "empty picture (got " << got.rgb.size() << " bytes, want "
                                         << want.rgb.size() << ")";
  if (got.width != want.width || got.height != want.height)
    return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", want " << want.width
                                         << "x" << want.height;
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < got.rgb.size(); ++i) {
    // The counter is stepped only for a mismatch, so first keeps the index of the earliest one. In
    // a picture 10 wide, index 100 is pixel 33, reported as x=3 y=3 channel 1.
    if (got.rgb[i] != want.rgb[i] && differing++ == 0) first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  const size_t p = first / 3;
  return ::testing::AssertionFailure() << differing << " channel values differ; first at x=" << p % got.width
                                       << " y=" << p / got.width << " channel " << first % 3 << ": got "
                                       << int(got.rgb[first]) << ", want " << int(want.rgb[first]);
}

::testing::AssertionResult SamePicture(const Image& got, const Image& want, Tolerance tolerance) {
  // The looser tolerances below work on grey levels, so only an exact comparison looks at the
  // separate colour channels.
  if (tolerance == Tolerance::Exact) return SamePixels(got, want);
  if (got.empty() || want.empty()) return ::testing::AssertionFailure() << "empty picture";
  if (got.width != want.width || got.height != want.height)
    return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", want " << want.width
                                         << "x" << want.height;
  const std::vector<uint8_t> a = Grey(got), b = Grey(want);
  const int32_t w = want.width, h = want.height;
  const size_t n = a.size();
  size_t over32 = 0, interior = 0, interiorBad = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::abs(a[i] - b[i]) > 32) ++over32;
  }
  // Counts only pixels whose whole 3 x 3 neighbourhood in the wanted picture lies within 8 levels
  // of the centre. Renderers differ most along edges, so a large difference in a flat area is the
  // stronger sign of wrong content. The outermost rows and columns lack full neighbourhoods and
  // are left out.
  for (int32_t y = 1; y + 1 < h; ++y) {
    for (int32_t x = 1; x + 1 < w; ++x) {
      const int c = b[static_cast<size_t>(y) * w + x];
      bool uniform = true;
      for (int dy = -1; dy <= 1 && uniform; ++dy)
        for (int dx = -1; dx <= 1 && uniform; ++dx)
          uniform = std::abs(b[static_cast<size_t>(y + dy) * w + x + dx] - c) <= 8;
      if (!uniform) continue;
      ++interior;
      if (std::abs(a[static_cast<size_t>(y) * w + x] - c) > 64) ++interiorBad;
    }
  }
  double blockMax = 0, blockSum = 0;
  size_t blocks = 0;
  // Compares average levels of 8 x 8 blocks, so detail that moves inside a block cancels out while
  // missing or added areas show. Blocks at the right and bottom may be smaller, hence the division
  // by the pixels really counted: at width 10 the second block is only 2 wide.
  for (int32_t by = 0; by < h; by += 8) {
    for (int32_t bx = 0; bx < w; bx += 8) {
      double sa = 0, sb = 0;
      int count = 0;
      for (int32_t y = by; y < std::min(by + 8, h); ++y)
        for (int32_t x = bx; x < std::min(bx + 8, w); ++x, ++count) {
          sa += a[static_cast<size_t>(y) * w + x];
          sb += b[static_cast<size_t>(y) * w + x];
        }
      const double d = std::abs(sa - sb) / count;
      blockMax = std::max(blockMax, d);
      blockSum += d;
      ++blocks;
    }
  }
  const double over32Share = static_cast<double>(over32) / n;
  // A picture with no flat area, such as one less than 3 pixels wide, has nothing to judge here
  // and scores 0 instead of dividing by zero.
  const double interiorShare = interior == 0 ? 0 : static_cast<double>(interiorBad) / interior;
  const double blockMean = blockSum / blocks;
  // Dark pixels of one picture without ink within one pixel in the other.
  auto unmatched = [&](const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
    // Dark means below 128 but ink means below 240, so a stroke that the other renderer smoothed
    // to pale grey or shifted by one pixel still finds its partner.
    size_t dark = 0, lonely = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        if (p[static_cast<size_t>(y) * w + x] >= 128) continue;
        ++dark;
        bool inked = false;
        for (int32_t yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1) && !inked; ++yy)
          for (int32_t xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1) && !inked; ++xx)
            inked = q[static_cast<size_t>(yy) * w + xx] < 240;
        if (!inked) ++lonely;
      }
    }
    return dark == 0 ? 0.0 : static_cast<double>(lonely) / dark;
  };
  // Asked both ways round, so that ink missing from the result and ink added to it weigh the same.
  const double lostInk = std::max(unmatched(a, b), unmatched(b, a));
  bool ok;
  // One renderer against itself may have 0.1 % of pixels off by more than 32, which is 1000 in a
  // 1000 x 1000 picture, and blocks off by 1 level on average. Otherwise that pixel share is only
  // reported, as edges alone can raise it, and flat areas, lost ink and a wider block mean decide.
  // The block maximum is reported in both cases but decides nothing.
  if (tolerance == Tolerance::SameRenderer) ok = over32Share <= 0.001 && blockMean <= 1;
  else ok = interiorShare <= 0.005 && lostInk <= 0.01 && blockMean <= 12;
  auto result = ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
  return result << "pixels off by >32: " << over32Share * 100 << " %, uniform pixels off by >64: "
                << interiorShare * 100 << " %, 8x8 block mean difference: max " << blockMax << " mean "
                << blockMean << ", dark pixels without ink near them in the other: " << lostInk * 100 << " %";
}

// ---------------------------------------------------------------- processes

namespace {

// The high-water mark of a process's resident memory, from /proc/PID/status.
uint64_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The figure is in kB, so a line with 2048 gives 2097152 bytes; strtoull skips the blanks
    // before it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

// Answers the program's exit status, -1 when it could not be started or died from a signal, and -2
// when it was killed for running too long. An empty stdoutPath discards the output. Stderr goes to
// a file and not a pipe, so a program that writes much cannot block while this side is only
// waiting.
int RunProgram(const std::vector<std::string>& args, const std::string& stdoutPath, std::string* stderrText,
        int timeoutSeconds, uint64_t* peakBytes) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char errName[] = "/tmp/kv-integration-stderr-XXXXXX";
  // Made in /tmp and not in TMPDIR, whose emptiness TearDown checks. The name is removed straight
  // away; the open descriptor keeps the file until it is closed.
  const int errFd = ::mkstemp(errName);
  if (errFd < 0) return -1;
  ::unlink(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  // The independent programs keep their temporary files out of the
  // directory whose emptiness the tests check; epsx, ours, works in it.
  // Nor do they inherit a preloaded library (a sanitizer's, say) meant for
  // the tests.
  const bool ours = args[0] == EpsxBinary();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The old value is dropped for every program, and at most one new one is added afterwards, so
    // the child cannot see two TMPDIR entries.
    if (std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
    if (!ours && std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
    env.emplace_back(*e);
  }
  const char* ownTmp = std::getenv("TMPDIR");
  if (ours && ownTmp != nullptr) env.push_back(std::string("TMPDIR=") + ownTmp);
  else if (!g_childTmp.empty()) env.push_back("TMPDIR=" + g_childTmp);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, because a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int answer = -1;
  if (peakBytes != nullptr) *peakBytes = 0;
  if (spawned == 0) {
    // The steady clock keeps the limit right even if the system time is changed during the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
      // The high-water mark only grows while the program lives; an ended
      // one (not yet reaped) has none left to read.
      if (peakBytes != nullptr) *peakBytes = std::max(*peakBytes, PeakResidentBytes(pid));
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        answer = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        answer = -2;
        break;
      }
      // Also sets how often memory is sampled: growth in the last few milliseconds before the exit
      // may be missing from peakBytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (stderrText != nullptr) {
    stderrText->clear();
    char buffer[4096];
    ::lseek(errFd, 0, SEEK_SET);
    // The child wrote through a duplicate of this descriptor and so moved the shared file offset;
    // without the rewind just before, this would read from the end and find nothing.
    for (ssize_t n; (n = ::read(errFd, buffer, sizeof buffer)) > 0;) stderrText->append(buffer, n);
  }
  ::close(errFd);
  return answer;
}

std::string EpsxBinary() { return std::string(KV_BINARY_DIR) + "/bin/epsx"; }

// Renders the page cropped to its EPS bounding box. The output name is fixed, so two renders must
// not share a workDir at the same time. With quiet set, a Ghostscript failure yields only an empty
// Image, for callers to whom that is an acceptable answer; otherwise it also fails the test.
Image GsRender(const std::string& path, double dpi, const std::string& workDir, bool quiet) {
  const std::string out = workDir + "/gs-reference.ppm";
  char resolution[32];
  std::snprintf(resolution, sizeof resolution, "-r%g", dpi);
  std::string err;
  const int status = RunProgram({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-sDEVICE=ppmraw",
                          resolution, "-sOutputFile=" + out, path},
                         "", &err);
  if (status != 0) {
    ::unlink(out.c_str());
    if (quiet) return {};
    ADD_FAILURE() << "gs on " << path << " answered " << status << ": " << err;
    return {};
  }
  Image image = ReadPnm(out);
  ::unlink(out.c_str());
  return image;
}

// Saves a pattern of flat 8 x 8 blocks as EPS and returns the picture that a correct render should
// give.
Image SaveGreyBlocks(const std::string& path, int32_t width, int32_t height) {
  Image known;
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  if (KernelInitBitmap(&bitmap, sizeof(bitmap), width, height, 8) != SUCCESS) {
    ADD_FAILURE() << "KernelInitBitmap";
    return known;
  }
  known.width = width;
  known.height = height;
  known.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Neighbouring blocks get clearly different levels, so a shift or flip shows: the block at
      // (8, 8) is 67 + 101 + 23 = 191, and the one at (16, 8) is 258, which wraps to 2.
      const uint8_t level = static_cast<uint8_t>(((x / 8) * 67 + (y / 8) * 101 + 23) % 256);
      bitmap.Pixels[static_cast<int64_t>(y) * bitmap.BytesPerLine + x] = level;
      std::memset(&known.rgb[(static_cast<size_t>(y) * width + x) * 3], level, 3);
    }
  }
  const KV_RESULT r = KvHostSave(path.c_str(), &bitmap, "eps");
  // Freed before the answer is examined, so a failed save does not leave a kernel block for
  // TearDown to count.
  KernelFreeBitmap(&bitmap);
  if (r != SUCCESS) {
    ADD_FAILURE() << "KvHostSave answered " << r;
    return {};
  }
  return known;
}

Image WriteRgbPnmtops(const std::string& path, const std::string& workDir) {
  Image known;
  known.width = 29;
  known.height = 19;
  known.rgb.resize(29 * 19 * 3);
  for (int32_t y = 0; y < known.height; ++y) {
    for (int32_t x = 0; x < known.width; ++x) {
      uint8_t* p = &known.rgb[(static_cast<size_t>(y) * known.width + x) * 3];
      // Each channel varies differently, so swapped channels or axes are noticed. Red reaches 28 *
      // 8 = 224 and green 18 * 13 = 234, while blue wraps: 28 * 18 * 5 = 2520 is stored as 216.
      p[0] = static_cast<uint8_t>(x * 8);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x * y * 5);
    }
  }
  const std::string ppm = workDir + "/known.ppm";
  WriteBytes(ppm, "P6\n29 19\n255\n" + std::string(known.rgb.begin(), known.rgb.end()));
  std::string err;
  // pnmtops writes to its standard output, which goes to path. At 72 dpi one sample covers one
  // PostScript point, so a 72 dpi render can be compared pixel by pixel; -noturn keeps the program
  // from rotating the picture.
  const int status = RunProgram({"/usr/bin/pnmtops", "-noturn", "-nocenter", "-dpi=72", ppm}, path, &err);
  if (status != 0) {
    ADD_FAILURE() << "pnmtops answered " << status << ": " << err;
    return {};
  }
  return known;
}

// A failure is recorded in the running test as well as returned, so the caller only has to decide
// whether to go on.
bool Epstool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/epstool", "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  const int status = RunProgram(argv, "", &err);
  if (status == 0) return true;
  std::string line;
  for (const auto& a : args) line += " " + a;
  ADD_FAILURE() << "epstool" << line << " answered " << status << ": " << err;
  return false;
}

// ---------------------------------------------------------------- host side

namespace {
KvHostOptions Options(const LoadSettings& s) {
  KvHostOptions options;
  // Comes first, so options that the settings do not cover keep the kernel's defaults.
  KvHostDefaultOptions(&options);
  options.FilterName = s.filter;
  options.LoadMode = s.mode;
  options.LoadOptionFlags = (s.skipPostScript ? LOAD_FLAG_SKIP_POSTSCRIPT : 0) | s.flags;
  options.Resolution = s.dpi;
  options.TimeLimitSeconds = s.timeLimit;
  options.WantGrey = s.grey ? 1 : 0;
  options.Page = s.page;
  options.Width = s.width;
  options.Height = s.height;
  options.MemoryLimit = s.memoryLimit;
  options.RenderWriteLimit = s.writeLimit;
  return options;
}
}  // namespace

HostLoad Load(const std::string& path, const LoadSettings& settings) {
  HostLoad out;
  const KvHostOptions options = Options(settings);
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  char filter[16] = {};
  // The bitmap was zeroed and given its StructSize beforehand, so what is read from it afterwards
  // is defined even if the load fails early.
  out.result = KvHostLoad(path.c_str(), &options, &bitmap, &out.info, filter, sizeof filter);
  out.filter = filter;
  out.bitsPerPixel = bitmap.BitsPerPixel;
  // On failure the image stays empty, which the comparisons reject, so a forgotten result check
  // cannot pass as a match.
  if (out.result == SUCCESS) out.image = FromBitmap(bitmap);
  // Runs on success and failure alike, and only after FromBitmap has copied the pixels; TearDown
  // would report a bitmap left allocated.
  KernelFreeBitmap(&bitmap);
  return out;
}

HostLoad LoadMemory(const std::string& bytes, const LoadSettings& settings) {
  HostLoad out;
  const KvHostOptions options = Options(settings);
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  char filter[16] = {};
  out.result = KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), &options, &bitmap, &out.info,
                                filter, sizeof filter);
  out.filter = filter;
  out.bitsPerPixel = bitmap.BitsPerPixel;
  if (out.result == SUCCESS) out.image = FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  return out;
}

KV_RESULT Info(const std::string& path, const LoadSettings& settings, KvFileInfo* info, std::string* filter) {
  const KvHostOptions options = Options(settings);
  // Starts zeroed, so the filter name is empty if the call fills nothing in. The filter argument
  // may be null when the caller does not need it.
  char name[16] = {};
  const KV_RESULT r = KvHostInfo(path.c_str(), &options, info, name, sizeof name);
  if (filter != nullptr) *filter = name;
  return r;
}

namespace {

// A file of /proc/PID: "" when the process is gone, which it may be by the
// time it is read (a stream would throw on that read error).
std::string ReadProcessFile(const std::string& pid, const char* name) {
  std::string text;
  const int fd = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    // Appends by length, because files such as environ hold NUL bytes between their entries.
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The process numbers in /proc; processes come and go while it is listed.
std::vector<std::string> ProcessIds() {
  std::vector<std::string> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* e = ::readdir(proc)) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) ids.emplace_back(e->d_name);
  }
  ::closedir(proc);
  return ids;
}

}  // namespace

// Finds processes tied to dir either by a working directory below it or by a TMPDIR that begins
// with it. A process that has ended or may not be inspected yields neither and is passed over.
std::vector<int> ProcessesWithTmpdirIn(const std::string& dir) {
  std::vector<int> found;
  const std::string wanted = "TMPDIR=" + dir;
  const int self = ::getpid();
  std::vector<int> renderers;
  for (int child : kvtest::ChildrenOf(self)) {
    if (kvtest::ProgramOf(child) == "kvpdf-renderer") renderers.push_back(child);
  }
  for (const std::string& pid : ProcessIds()) {
    if (std::atoi(pid.c_str()) == self) continue;
    // A warm renderer (a child of ours) keeps its TMPDIR while it waits;
    // its jobs are found by their working directory.
    if (std::find(renderers.begin(), renderers.end(), std::atoi(pid.c_str())) != renderers.end()) continue;
    // So does the job it forked ahead, until it has a job and a folder.
    if (kvtest::IsSpareJob(std::atoi(pid.c_str()))) continue;
    char cwd[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    // readlink adds no terminating NUL, so the length it returns is used. The slash keeps a
    // sibling such as /x/tmpdir2 from matching /x/tmpdir; it also means that a working directory
    // equal to dir does not match here.
    if (n > 0 && std::string(cwd, static_cast<size_t>(n)).compare(0, dir.size() + 1, dir + "/") == 0) {
      found.push_back(std::atoi(pid.c_str()));
      continue;
    }
    const std::string environment = ReadProcessFile(pid, "environ");
    for (size_t at = 0; at < environment.size();) {
      const size_t end = environment.find('\0', at);
      // Entries end in NUL; when the last one has none, npos as the length takes the rest of the
      // text.
      const std::string variable = environment.substr(at, end == std::string::npos ? end : end - at);
      if (variable.compare(0, wanted.size(), wanted) == 0) {
        found.push_back(std::atoi(pid.c_str()));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list through ec and does not throw. The names
  // are sorted afterwards because the iteration order is unspecified.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void IntegrationTest::SetUp() {
  // Reads TMPDIR, so it has to come before TMPDIR is redirected below. mkdtemp then replaces the X
  // characters inside this very string, which is why it is kept as a non-const copy.
  std::string pattern = (fs::temp_directory_path() / "kv-integration-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  work_ = pattern;
  tmp_ = work_ + "/tmpdir";
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  // A sibling of tmp_ and not inside it, so files dropped by outside programs do not fail the
  // check for an empty TMPDIR.
  g_childTmp = work_ + "/childtmp";
  ASSERT_EQ(::mkdir(g_childTmp.c_str(), 0700), 0);
  const char* old = std::getenv("TMPDIR");
  hadTmp_ = old != nullptr;
  // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
  if (hadTmp_) oldTmp_ = old;
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  // The counts are a baseline and need not be zero: TearDown asks only that they are the same
  // again.
  blocks_ = KernelDebugLiveBlocks();
  handles_ = KernelDebugLiveHandles();
  streams_ = KernelDebugLiveMemoryStreams();
}

void IntegrationTest::TearDown() {
  // These are EXPECT and not ASSERT checks, so a failed one still lets the rest run, including the
  // restoring of TMPDIR and the removal of the work folder.
  EXPECT_EQ(KernelDebugLiveBlocks(), blocks_) << "kernel blocks left behind";
  EXPECT_EQ(KernelDebugLiveHandles(), handles_) << "kernel handles left open";
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), streams_) << "memory streams left open";
  EXPECT_TRUE(kvtest::LeftoverProcesses().empty()) << "a renderer job outlived its load";
  // Idle renderers may outlive a load by design, so they are ended only after the check for
  // leftover jobs, and before the next check, which accepts no child process at all.
  kvtest::EndIdleRenderers();
  EXPECT_TRUE(kvtest::ChildrenOf(::getpid()).empty()) << "a child process outlived its load and the pool";
  EXPECT_TRUE(ProcessesWithTmpdirIn(tmp_).empty()) << "a renderer process outlived its load";
  EXPECT_TRUE(DirectoryEntries(tmp_).empty()) << "temporary files left in TMPDIR, first: "
                                              << (DirectoryEntries(tmp_).empty() ? "" : DirectoryEntries(tmp_)[0]);
  // An unset TMPDIR is restored as unset and not as an empty value, so the next test finds the
  // environment as this one did.
  if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  else ::unsetenv("TMPDIR");
  g_childTmp.clear();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of TearDown.
  fs::remove_all(work_, ec);
}

}  // namespace it
