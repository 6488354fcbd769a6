// KfWmfx against real and hand-built metafiles: the bitmap previews of DOS
// EPS files come out as exactly their pixels (and as Ghostscript rendered
// them), vector records draw where they should, and damaged files give a
// clear error with nothing left behind.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <random>

#include "companion_harness.h"
#include "kvhost.h"
#include "wmf_builder.h"

using namespace harness;
using namespace wmftest;

namespace {

const std::string kCorpus = std::string(KV_CORPUS_DIR) + "/files/";

void Put16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(x & 0xFF), v.push_back((x >> 8) & 0xFF); }
void Put32(std::vector<uint8_t>& v, uint32_t x) { Put16(v, x & 0xFFFF), Put16(v, x >> 16); }

// A BI_RGB DIB of w x h at the given depth whose pixel (x, y) (y from the top)
// has colour Color(x, y) or, for palette depths, the palette entry it names.
struct Dib {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> rgb;  // the picture, top row first
};

uint32_t PaletteColor(int i) { return (static_cast<uint32_t>(i * 37 % 256) << 16) | ((i * 91 % 256) << 8) | (255 - i); }

Dib MakeDib(int w, int h, int bits, bool topDown) {
  Dib d;
  const int entries = bits <= 8 ? 1 << bits : 0;
  Put32(d.bytes, 40), Put32(d.bytes, w), Put32(d.bytes, static_cast<uint32_t>(topDown ? -h : h));
  Put16(d.bytes, 1), Put16(d.bytes, bits), Put32(d.bytes, 0), Put32(d.bytes, 0);
  Put32(d.bytes, 2834), Put32(d.bytes, 2834), Put32(d.bytes, 0), Put32(d.bytes, 0);
  for (int i = 0; i < entries; ++i) {
    const uint32_t c = PaletteColor(i);
    d.bytes.push_back(c & 0xFF), d.bytes.push_back((c >> 8) & 0xFF), d.bytes.push_back((c >> 16) & 0xFF);
    d.bytes.push_back(0);
  }
  const size_t stride = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
  std::vector<std::vector<uint8_t>> stored(h, std::vector<uint8_t>(stride, 0));
  d.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t>& row = stored[topDown ? y : h - 1 - y];
    for (int x = 0; x < w; ++x) {
      uint32_t c;
      if (bits <= 8) {
        const int index = (x * 3 + y * 5) % entries;
        c = PaletteColor(index);
        if (bits == 8) row[x] = static_cast<uint8_t>(index);
        if (bits == 4) row[x / 2] |= static_cast<uint8_t>(index << (x % 2 ? 0 : 4));
        if (bits == 1) row[x / 8] |= static_cast<uint8_t>(index << (7 - x % 8));
      } else if (bits == 16) {
        const uint32_t r = (x * 3) & 31, g = (y * 2) & 31, b = (x + y) & 31;
        const uint32_t v = (r << 10) | (g << 5) | b;
        row[x * 2] = v & 0xFF, row[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
        c = (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
      } else {
        c = (static_cast<uint32_t>(x * 11 % 256) << 16) | ((y * 13 % 256) << 8) | ((x * y) % 256);
        const int n = bits / 8;
        row[x * n] = c & 0xFF, row[x * n + 1] = (c >> 8) & 0xFF, row[x * n + 2] = (c >> 16) & 0xFF;
        if (n == 4) row[x * n + 3] = 0;
      }
      uint8_t* o = &d.rgb[(static_cast<size_t>(y) * w + x) * 3];
      o[0] = static_cast<uint8_t>(c >> 16), o[1] = static_cast<uint8_t>(c >> 8), o[2] = static_cast<uint8_t>(c);
    }
  }
  for (const auto& row : stored) d.bytes.insert(d.bytes.end(), row.begin(), row.end());
  return d;
}

// STRETCHDIB of the whole DIB onto (x, y, w, h).
std::vector<uint8_t> StretchDibParams(const Dib& d, int srcW, int srcH, int x, int y, int w, int h) {
  std::vector<uint8_t> p;
  Put32(p, 0x00CC0020);
  for (int v : {0, srcH, srcW, 0, 0, h, w, y, x}) Put16(p, static_cast<uint16_t>(v));
  p.insert(p.end(), d.bytes.begin(), d.bytes.end());
  return p;
}

// --- the filter ---------------------------------------------------------------

class WmfFilter : public AccountedTest {
 protected:
  static void SetUpTestSuite() {
    // Asking the engines' versions keeps them linked into this process, so
    // they outlive the unloaded filter (see CMakeLists.txt).
    ASSERT_GE(cairo_version(), CAIRO_VERSION_ENCODE(1, 14, 0));
    ASSERT_GT(FcGetVersion(), 0);
    wmf_ = new Companion(KV_FILTER_ID_WMF);
  }
  static void TearDownTestSuite() {
    delete wmf_;
    wmf_ = nullptr;
  }
  void SetUp() override {
    AccountedTest::SetUp();
    ASSERT_TRUE(wmf_->ok()) << "libKfWmfx.so did not load with its four entries";
  }
  // Writes bytes to a file and loads it; the info result goes to *infoResult.
  Loaded LoadBytes(const std::vector<uint8_t>& bytes, KvLoadOptions* options = nullptr, KV_RESULT* infoResult = nullptr,
                   KvFileInfo* info = nullptr, int stopAfter = -1) {
    const std::string path = TempPath("test.wmf");
    WriteFile(path, bytes);
    KvFileInfo local;
    KvFileInfo* fi = info != nullptr ? info : &local;
    const KV_RESULT r = InfoOnFile(*wmf_, path, fi, options);
    if (infoResult != nullptr) *infoResult = r;
    Loaded l = Load(*wmf_, Wide(path), options, stopAfter);
    std::remove(path.c_str());
    return l;
  }
  static Companion* wmf_;
};
Companion* WmfFilter::wmf_ = nullptr;

std::vector<uint8_t> Pixel(const Loaded& l, int x, int y) {
  const auto& row = l.rows.at(static_cast<size_t>(y));
  return {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
}
const std::vector<uint8_t> kWhite = {255, 255, 255};

// What the DOS EPS file's WMF preview holds, decoded here on its own: each
// STRETCHDIB's bitmap (BI_RGB, 1/8/24 bits, bottom-up, drawn 1:1) placed at
// its destination on white.
std::vector<uint8_t> DibsOfPreview(const std::vector<uint8_t>& wmf, int* width, int* height) {
  size_t p = 18;
  std::vector<uint8_t> out;
  while (p + 6 <= wmf.size()) {
    const uint32_t words = Le32(wmf, p);
    const uint16_t fn = static_cast<uint16_t>(wmf[p + 4] | (wmf[p + 5] << 8));
    auto s16 = [&](size_t at) { return static_cast<int16_t>(wmf[p + 6 + at] | (wmf[p + 7 + at] << 8)); };
    if (fn == 0x020C) {
      *height = s16(0), *width = s16(2);
      out.assign(static_cast<size_t>(*width) * *height * 3, 255);
    }
    if (fn == 0x0F43) {
      const int dstY = s16(18), dstX = s16(20);
      const size_t dib = p + 6 + 22;
      const int w = static_cast<int>(Le32(wmf, dib + 4)), h = static_cast<int>(Le32(wmf, dib + 8));
      const int bits = wmf[dib + 14];
      const uint32_t used = Le32(wmf, dib + 32);
      const size_t entries = bits <= 8 ? (used ? used : 1u << bits) : 0;
      const size_t table = dib + 40, pixels = table + entries * 4, stride = (size_t(w) * bits + 31) / 32 * 4;
      for (int y = 0; y < h; ++y) {
        const size_t row = pixels + size_t(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
          uint8_t r, g, b;
          if (bits == 24) {
            b = wmf[row + x * 3], g = wmf[row + x * 3 + 1], r = wmf[row + x * 3 + 2];
          } else {
            const int i = bits == 8 ? wmf[row + x] : (wmf[row + x / 8] >> (7 - x % 8)) & 1;
            b = wmf[table + i * 4], g = wmf[table + i * 4 + 1], r = wmf[table + i * 4 + 2];
          }
          uint8_t* o = &out[(size_t(dstY + y) * *width + dstX + x) * 3];
          o[0] = r, o[1] = g, o[2] = b;
        }
      }
    }
    if (words == 0) break;
    p += size_t(words) * 2;
  }
  return out;
}

// Ghostscript's own rendering of a PostScript section at 72 dpi, as RGB.
bool RenderWithGhostscript(const std::vector<uint8_t>& ps, int* w, int* h, std::vector<uint8_t>* rgb) {
  const std::string in = TempPath("section.ps"), out = TempPath("section.ppm");
  WriteFile(in, ps);
  const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw -sOutputFile='" + out +
                              "' '" + in + "' >/dev/null 2>&1";
  const bool ran = std::system(command.c_str()) == 0;
  const std::vector<uint8_t> ppm = ReadFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  if (!ran || ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6') return false;
  // Header: P6, width, height, maxval, with comment lines allowed between.
  size_t p = 2;
  int fields[3] = {0, 0, 0};
  for (int f = 0; f < 3; ++f) {
    while (p < ppm.size() && (isspace(ppm[p]) || ppm[p] == '#')) {
      if (ppm[p] == '#') while (p < ppm.size() && ppm[p] != '\n') ++p;
      else ++p;
    }
    while (p < ppm.size() && isdigit(ppm[p])) fields[f] = fields[f] * 10 + (ppm[p++] - '0');
  }
  ++p;
  *w = fields[0], *h = fields[1];
  if (ppm.size() - p != size_t(*w) * *h * 3) return false;
  rgb->assign(ppm.begin() + static_cast<long>(p), ppm.end());
  return true;
}

// epstool's WMF previews (no placeable header, one or more STRETCHDIBs)
// loaded through a window on the DOS EPS file: exactly the bitmaps' pixels,
// and for the full-colour ones exactly what Ghostscript renders of the
// PostScript section.
TEST_F(WmfFilter, DosEpsPreviewsGiveTheirBitmapsExactly) {
  const struct {
    const char* file;
    bool sameAsGhostscript;
  } files[] = {{"tool_epstool_wmf_pnmtops_grey.eps", true},
               {"tool_epstool_wmf_reverse_pnmtops_rgb.eps", true},
               {"tool_epstool_wmf_gray_pnmtops_grey.eps", false},  // 8-bit device: its own grey levels
               {"tool_epstool_wmf_mono_fig2dev.eps", false},       // 1-bit device: dithered
               {"tool_epstool_wmf_deb_transistor.eps", false}};    // two bitmaps, bands of one picture
  const bool haveGs = std::system("gs --version >/dev/null 2>&1") == 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const std::string path = kCorpus + f.file;
    const std::vector<uint8_t> eps = ReadFile(path);
    ASSERT_GE(eps.size(), 30u);
    const uint32_t psStart = Le32(eps, 4), psLength = Le32(eps, 8), start = Le32(eps, 12), length = Le32(eps, 16);
    ASSERT_LE(uint64_t(start) + length, eps.size());
    const std::vector<uint8_t> section(eps.begin() + start, eps.begin() + start + length);
    int w = 0, h = 0;
    const std::vector<uint8_t> expected = DibsOfPreview(section, &w, &h);
    ASSERT_GT(w, 0);

    const std::u16string name = Wide(path);
    const KV_HANDLE handle = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
    ASSERT_NE(handle, KV_INVALID_HANDLE);
    Loaded l;
    {
      Window window(handle, start, length);
      KvFileInfo info;
      ASSERT_EQ(InfoOnHandle(*wmf_, handle, &info), SUCCESS);
      EXPECT_EQ(info.Format, FORMAT_WMF);
      EXPECT_EQ(info.Width, w);
      EXPECT_EQ(info.Height, h);
      EXPECT_EQ(info.BitsPerPixel, 24);
      l = Load(*wmf_, u"the section", nullptr, -1, &info);
    }
    EXPECT_EQ(KernelClose(handle), SUCCESS);
    ASSERT_EQ(l.result, SUCCESS);
    EXPECT_EQ(l.bits, 24);
    ExpectRowProtocol(l);
    EXPECT_TRUE(l.Rgb() == expected) << "not the preview's own pixels";

    if (f.sameAsGhostscript && haveGs) {
      int gw = 0, gh = 0;
      std::vector<uint8_t> gs;
      ASSERT_TRUE(RenderWithGhostscript(std::vector<uint8_t>(eps.begin() + psStart, eps.begin() + psStart + psLength),
                                        &gw, &gh, &gs));
      EXPECT_EQ(gw, w);
      EXPECT_EQ(gh, h);
      EXPECT_TRUE(l.Rgb() == gs) << "not what Ghostscript rendered";
    }
  }
}

// The same previews loaded the way the host loads any file: the EPS filter
// recognises the WMF section through this companion (Format 64, the
// PostScript section skipped) and loads it through its window.
TEST_F(WmfFilter, HostLoadsDosEpsPreviewsExactly) {
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.LoadOptionFlags = LOAD_FLAG_SKIP_POSTSCRIPT;
  for (const char* file : {"tool_epstool_wmf_pnmtops_grey.eps", "tool_epstool_wmf_reverse_pnmtops_rgb.eps",
                           "tool_epstool_wmf_mono_fig2dev.eps", "tool_epstool_wmf_deb_transistor.eps"}) {
    SCOPED_TRACE(file);
    const std::string path = kCorpus + file;
    const std::vector<uint8_t> eps = ReadFile(path);
    const std::vector<uint8_t> section(eps.begin() + Le32(eps, 12), eps.begin() + Le32(eps, 12) + Le32(eps, 16));
    int w = 0, h = 0;
    const std::vector<uint8_t> expected = DibsOfPreview(section, &w, &h);
    KvFileInfo info{};
    char filter[16] = {};
    ASSERT_EQ(KvHostInfo(path.c_str(), &options, &info, filter, sizeof filter), SUCCESS);
    EXPECT_STREQ(filter, "eps");
    EXPECT_EQ(info.Format, FORMAT_EPS_WMF);
    EXPECT_EQ(info.Width, w);
    EXPECT_EQ(info.Height, h);
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    ASSERT_EQ(KvHostLoad(path.c_str(), &options, &bitmap, &info, filter, sizeof filter), SUCCESS);
    EXPECT_EQ(bitmap.BitsPerPixel, 24);
    EXPECT_TRUE(BitmapRgb(bitmap) == expected);
    KernelFreeBitmap(&bitmap);
  }
}

// A plain metafile, by name and from memory ("srcMemory"), reaches this
// companion through the kernel's own choice of filter.
TEST_F(WmfFilter, PlainFilesByNameAndFromMemory) {
  const Dib dib = MakeDib(11, 6, 8, false);
  Wmf m = Wmf::Placeable(0, 0, 11 * 20, 6 * 20, 72 * 20);
  m.Window(0, 0, 11, 6).Raw(0x0F43, StretchDibParams(dib, 11, 6, 0, 0, 11, 6));
  const std::vector<uint8_t> bytes = m.Done();
  const std::string path = TempPath("plain.wmf");
  WriteFile(path, bytes);
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof bitmap;
  char filter[16] = {};
  ASSERT_EQ(KvHostLoad(path.c_str(), nullptr, &bitmap, nullptr, filter, sizeof filter), SUCCESS);
  EXPECT_STREQ(filter, "wmf");
  EXPECT_TRUE(BitmapRgb(bitmap) == dib.rgb);
  KernelFreeBitmap(&bitmap);
  std::remove(path.c_str());
  ASSERT_EQ(KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr, &bitmap, nullptr, filter,
                             sizeof filter),
            SUCCESS);
  EXPECT_STREQ(filter, "wmf");
  EXPECT_TRUE(BitmapRgb(bitmap) == dib.rgb);
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);
}

// Every DIB depth, stored either way up, through each of the three bitmap
// records, comes out pixel for pixel.
TEST_F(WmfFilter, BitmapsOfEveryDepthAndOrientation) {
  for (int bits : {1, 4, 8, 16, 24, 32}) {
    for (bool topDown : {false, true}) {
      for (uint16_t record : {0x0F43, 0x0B41, 0x0940}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, top-down " << topDown << ", record " << record);
        const int w = 13, h = 7;
        const Dib dib = MakeDib(w, h, bits, topDown);
        std::vector<uint8_t> params;
        Put32(params, 0x00CC0020);
        if (record == 0x0F43) {
          params = StretchDibParams(dib, w, h, 3, 2, w, h);
        } else if (record == 0x0B41) {
          for (int v : {h, w, 0, 0, h, w, 2, 3}) Put16(params, static_cast<uint16_t>(v));
          params.insert(params.end(), dib.bytes.begin(), dib.bytes.end());
        } else {
          for (int v : {0, 0, h, w, 2, 3}) Put16(params, static_cast<uint16_t>(v));
          params.insert(params.end(), dib.bytes.begin(), dib.bytes.end());
        }
        Wmf m = Wmf::Standard();
        m.Window(0, 0, w + 5, h + 4).Raw(record, params);
        const Loaded l = LoadBytes(m.Done());
        ASSERT_EQ(l.result, SUCCESS);
        ASSERT_EQ(l.width, w + 5);
        ASSERT_EQ(l.height, h + 4);
        for (int y = 0; y < l.height; ++y) {
          for (int x = 0; x < l.width; ++x) {
            const bool inside = x >= 3 && x < 3 + w && y >= 2 && y < 2 + h;
            std::vector<uint8_t> want = kWhite;
            if (inside) {
              const uint8_t* c = &dib.rgb[(size_t(y - 2) * w + (x - 3)) * 3];
              want = {c[0], c[1], c[2]};
            }
            ASSERT_EQ(Pixel(l, x, y), want) << "at " << x << "," << y;
          }
        }
      }
    }
  }
}

// A placeable header sizes the picture from its box and inch value, at 72 dpi
// or the host's resolution; the box maps onto the picture when no window
// record says otherwise.
TEST_F(WmfFilter, PlaceableHeaderSizesThePicture) {
  auto make = [](bool window) {
    Wmf m = Wmf::Placeable(100, 200, 100 + 1440, 200 + 720, 1440, 2);
    if (window) m.Window(0, 0, 144, 72);
    m.R(0x02FC, {0, 0x00FF, 0x0000, 0}).R(0x012D, {0}).R(0x02FA, {5, 0, 0, 0, 0}).R(0x012D, {1});  // red brush, null pen
    if (window) m.R(0x041B, {72, 144, 36, 72});  // right half below the middle: bottom, right, top, left
    else m.R(0x041B, {200 + 720, 100 + 1440, 200 + 360, 100 + 720});
    return m.Done();
  };
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window records" : "box only");
    KV_RESULT infoResult = FAILURE;
    KvFileInfo info;
    const Loaded l = LoadBytes(make(window), nullptr, &infoResult, &info);
    ASSERT_EQ(infoResult, SUCCESS);
    EXPECT_EQ(info.Width, 72);
    EXPECT_EQ(info.Height, 36);
    ASSERT_EQ(l.result, SUCCESS);
    ASSERT_EQ(l.width, 72);
    ASSERT_EQ(l.height, 36);
    const std::vector<uint8_t> red = {255, 0, 0};
    EXPECT_EQ(Pixel(l, 40, 20), red);
    EXPECT_EQ(Pixel(l, 71, 35), red);
    EXPECT_EQ(Pixel(l, 30, 20), kWhite);
    EXPECT_EQ(Pixel(l, 40, 15), kWhite);
  }
  KvLoadOptions options{};
  options.StructSize = sizeof options;
  options.Resolution = 144;
  const Loaded l = LoadBytes(make(false), &options);
  ASSERT_EQ(l.result, SUCCESS);
  EXPECT_EQ(l.width, 144);
  EXPECT_EQ(l.height, 72);
}

// Shapes, the object table and the fill modes.
TEST_F(WmfFilter, VectorRecordsDrawWhereTheySay) {
  const std::vector<uint8_t> red = {255, 0, 0}, blue = {0, 0, 255}, green = {0, 255, 0}, black = {0, 0, 0};
  Wmf m = Wmf::Standard(3);
  m.Window(0, 0, 200, 100);
  m.R(0x061D, {0x0042, 0x0000, 10, 10, 0, 190});  // BLACKNESS on 190..199 x 0..9
  m.R(0x02FC, {0, 0x00FF, 0x0000, 0})   // slot 0: red brush
      .R(0x02FC, {0, 0xFF00, 0x0000, 0})  // slot 1: green brush (R=0, G=255)
      .R(0x02FA, {5, 0, 0, 0, 0})         // slot 2: null pen
      .R(0x012D, {2})
      .R(0x012D, {0})
      .R(0x0418, {90, 90, 10, 10})        // red ellipse in 10..90
      .R(0x012D, {1})
      .R(0x01F0, {0})                     // slot 0 freed ...
      .R(0x02FC, {0, 0x0000, 0x00FF, 0})  // ... and taken by a blue brush
      .R(0x012D, {0})
      // A square with a square hole, both drawn the same way round.
      .R(0x0538, {2, 4, 4, 110, 10, 190, 10, 190, 90, 110, 90, 130, 30, 170, 30, 170, 70, 130, 70})
      .R(0x0106, {2})  // winding: the hole fills
      .R(0x0538, {2, 4, 4, 110, 10, 130, 10, 130, 30, 110, 30, 115, 15, 125, 15, 125, 25, 115, 25})
      .R(0x012D, {1})
      .R(0x0324, {3, 150, 92, 160, 92, 155, 99})  // green triangle
      .R(0x02FA, {0, 3, 0, 0, 0})                 // black pen, 3 wide: the table is full, dropped
      .R(0x01F0, {2})
      .R(0x02FA, {0, 3, 0, 0, 0})                 // now it takes slot 2
      .R(0x012D, {2})
      .R(0x0214, {5, 100})
      .R(0x0213, {95, 100});  // a vertical line at x = 100
  const Loaded l = LoadBytes(m.Done());
  ASSERT_EQ(l.result, SUCCESS);
  ASSERT_EQ(l.width, 200);
  EXPECT_EQ(Pixel(l, 50, 50), red);      // the ellipse is filled
  EXPECT_EQ(Pixel(l, 14, 14), kWhite);   // but not its box's corners
  EXPECT_EQ(Pixel(l, 120, 50), blue);    // the ring
  EXPECT_EQ(Pixel(l, 150, 50), kWhite);  // the hole, even-odd
  EXPECT_EQ(Pixel(l, 120, 20), blue);    // winding: inner square filled
  EXPECT_EQ(Pixel(l, 155, 95), green);
  EXPECT_EQ(Pixel(l, 100, 50), black);
  EXPECT_EQ(Pixel(l, 105, 50), kWhite);
  EXPECT_EQ(Pixel(l, 195, 5), black);
  EXPECT_EQ(Pixel(l, 189, 5), kWhite);
}

// LOAD_FLAG_TRANSPARENT keeps cairo's alpha: a 32-bit RGBA bitmap, nothing
// where nothing was drawn, the colour unpremultiplied where something was,
// the edge of the ellipse partly covered.
TEST_F(WmfFilter, ATransparentBackgroundKeepsCairosAlpha) {
  Wmf m = Wmf::Standard(2);
  m.Window(0, 0, 100, 100);
  m.R(0x02FC, {0, 0x00FF, 0x0000, 0})  // red brush
      .R(0x02FA, {5, 0, 0, 0, 0})        // null pen
      .R(0x012D, {1})
      .R(0x012D, {0})
      .R(0x0418, {90, 90, 10, 10});  // red ellipse in 10..90
  KvLoadOptions options{};
  options.StructSize = sizeof options;
  options.Flags = LOAD_FLAG_TRANSPARENT;
  const Loaded l = LoadBytes(m.Done(), &options);
  ASSERT_EQ(l.result, SUCCESS);
  ASSERT_EQ(l.bits, 32);
  auto pixel = [&l](int x, int y) {
    const uint8_t* p = l.rows.at(static_cast<size_t>(y)).data() + x * 4;
    return std::vector<uint8_t>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(50, 50), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(2, 2), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(14, 14), (std::vector<uint8_t>{0, 0, 0, 0}));
  int partly = 0;
  for (int x = 0; x < 50; ++x) {
    const auto p = pixel(x, 50);
    if (p[3] > 0 && p[3] < 255) {
      ++partly;
      EXPECT_EQ(p[0], 255) << x;  // unpremultiplied: still full red
    }
  }
  EXPECT_GT(partly, 0);
  // The host sees the bitmap marked RGBA (not C, M, Y, K): RGBA rows.
  const std::string path = TempPath("alpha.wmf");
  WriteFile(path, m.Done());
  KvHostOptions host;
  KvHostDefaultOptions(&host);
  host.LoadOptionFlags = LOAD_FLAG_TRANSPARENT;
  KvHostRows rows{};
  rows.StructSize = sizeof rows;
  ASSERT_EQ(KvHostLoadRows(path.c_str(), &host, KV_ROWS_NATURAL, &rows, nullptr, nullptr, 0), SUCCESS);
  EXPECT_EQ(rows.Channels, 4);
  EXPECT_EQ(rows.Pixels[(50 * rows.Width + 50) * 4 + 3], 255);
  EXPECT_EQ(rows.Pixels[(2 * rows.Width + 2) * 4 + 3], 0);
  KvHostFreeRows(&rows);
  std::remove(path.c_str());
  // Without the flag: RGB on white, as before.
  const Loaded white = LoadBytes(m.Done());
  ASSERT_EQ(white.bits, 24);
  EXPECT_EQ(Pixel(white, 2, 2), kWhite);
}

// Arcs, pies, chords and rounded rectangles: counter-clockwise on the
// picture from the start radial to the end radial (here from three o'clock
// to twelve, the upper right quarter), radials that meet give the whole
// ellipse, and a mapping that turns the y axis over moves the points but
// keeps the arc counter-clockwise on the picture.
TEST_F(WmfFilter, ArcsPiesChordsAndRoundedRectangles) {
  const std::vector<uint8_t> red = {255, 0, 0}, black = {0, 0, 0};
  // Parameters as stored: end y, end x, start y, start x, bottom, right, top, left.
  Wmf m = Wmf::Standard(2);
  m.Window(0, 0, 300, 200);
  m.R(0x02FC, {0, 0x00FF, 0x0000, 0}).R(0x012D, {0});  // red brush
  m.R(0x02FA, {5, 0, 0, 0, 0}).R(0x012D, {1});         // null pen
  m.R(0x081A, {10, 50, 50, 90, 90, 90, 10, 10});       // pie in 10..90
  m.R(0x0830, {10, 150, 50, 190, 90, 190, 10, 110});   // chord in 110..190
  m.R(0x081A, {50, 290, 50, 290, 90, 290, 10, 210});   // pie with one radial: all of it
  m.R(0x061C, {40, 40, 190, 90, 110, 10});             // rounded box 10..90, corners 40 x 40
  m.R(0x01F0, {1}).R(0x02FA, {0, 3, 0, 0, 0}).R(0x012D, {1});  // black pen, 3 wide
  m.R(0x0817, {110, 150, 150, 190, 190, 190, 110, 110});       // arc in 110..190
  const Loaded l = LoadBytes(m.Done());
  ASSERT_EQ(l.result, SUCCESS);
  ASSERT_EQ(l.width, 300);
  const struct {
    int x, y;
    const std::vector<uint8_t>& want;
    const char* what;
  } points[] = {
      {70, 30, red, "pie, upper right"},        {30, 70, kWhite, "pie, lower left"},
      {30, 30, kWhite, "pie, upper left"},      {70, 70, kWhite, "pie, lower right"},
      {172, 28, red, "chord, by the arc"},      {160, 40, kWhite, "chord, behind the chord line"},
      {230, 70, red, "whole pie, lower left"},  {270, 30, red, "whole pie, upper right"},
      {50, 150, red, "rounded box, middle"},    {30, 112, red, "rounded box, top edge"},
      {12, 112, kWhite, "rounded box, cut corner"}, {88, 188, kWhite, "rounded box, cut corner"},
      {178, 122, black, "arc, on it"},          {122, 178, kWhite, "arc, the other way round"},
      {150, 150, kWhite, "arc, not filled"},
  };
  for (const auto& p : points) EXPECT_EQ(Pixel(l, p.x, p.y), p.want) << p.what;

  // The y axis turned over (logical y grows upwards): radials to the right
  // and to the top of the picture still give its upper right quarter.
  Wmf up = Wmf::Placeable(0, 0, 100, 100, 72, 2);
  up.Window(0, 100, 100, -100);
  up.R(0x02FC, {0, 0x00FF, 0x0000, 0}).R(0x012D, {0}).R(0x02FA, {5, 0, 0, 0, 0}).R(0x012D, {1});
  up.R(0x081A, {90, 50, 50, 90, 10, 90, 90, 10});  // box 10..90; radials to the right and to the top
  const Loaded u = LoadBytes(up.Done());
  ASSERT_EQ(u.result, SUCCESS);
  ASSERT_EQ(u.width, 100);
  EXPECT_EQ(Pixel(u, 70, 30), red);
  EXPECT_EQ(Pixel(u, 30, 70), kWhite);
  EXPECT_EQ(Pixel(u, 30, 30), kWhite);
}

TEST_F(WmfFilter, TextIsDrawnInItsColour) {
  Wmf m = Wmf::Standard(1);
  m.Window(0, 0, 120, 40);
  std::vector<uint8_t> font;
  for (int v : {-24, 0, 0, 0, 700}) Put16(font, static_cast<uint16_t>(v));
  for (int i = 0; i < 8; ++i) font.push_back(0);
  for (char c : std::string("DejaVu Sans")) font.push_back(static_cast<uint8_t>(c));
  font.push_back(0);
  m.Raw(0x02FB, font).R(0x012D, {0}).R(0x0209, {0x00FF, 0}).R(0x0102, {1});  // red text, transparent
  std::vector<uint8_t> text;
  Put16(text, 5);
  for (char c : std::string("HELLO")) text.push_back(static_cast<uint8_t>(c));
  text.push_back(0);
  Put16(text, 8), Put16(text, 10);  // y, x
  m.Raw(0x0521, text);
  const Loaded l = LoadBytes(m.Done());
  ASSERT_EQ(l.result, SUCCESS);
  int inked = 0, outside = 0;
  for (int y = 0; y < l.height; ++y) {
    for (int x = 0; x < l.width; ++x) {
      const auto p = Pixel(l, x, y);
      if (p == kWhite) continue;
      const bool inBox = x >= 10 && x < 110 && y >= 8 && y < 36;
      (inBox ? inked : outside) += 1;
      if (inBox && p[1] == 0 && p[2] == 0) {
        EXPECT_EQ(p[0], 255);  // fully inked pixels are red
      }
    }
  }
  EXPECT_GT(inked, 60);
  EXPECT_EQ(outside, 0);
}

TEST_F(WmfFilter, UnknownRecordsAreSkipped) {
  const Dib dib = MakeDib(9, 5, 24, false);
  Wmf plain = Wmf::Standard();
  plain.Window(0, 0, 9, 5).Raw(0x0F43, StretchDibParams(dib, 9, 5, 0, 0, 9, 5));
  Wmf extra = Wmf::Standard();
  extra.R(0x0999, {1, 2, 3, 4, 5}).Window(0, 0, 9, 5).R(0x0103, {8}).R(0x020E, {1, 1});
  extra.Raw(0x0F43, StretchDibParams(dib, 9, 5, 0, 0, 9, 5)).R(0x0626, {7, 7, 7});
  const Loaded a = LoadBytes(plain.Done()), b = LoadBytes(extra.Done());
  ASSERT_EQ(a.result, SUCCESS);
  ASSERT_EQ(b.result, SUCCESS);
  EXPECT_TRUE(a.Rgb() == dib.rgb);
  EXPECT_TRUE(b.Rgb() == dib.rgb);
}

struct Damage {
  const char* name;
  std::vector<uint8_t> bytes;
  KV_RESULT info, load;
};

TEST_F(WmfFilter, DamagedFilesGiveClearErrors) {
  const Dib dib = MakeDib(9, 5, 8, false);
  auto withRecord = [](std::initializer_list<uint8_t> record) {
    Wmf m = Wmf::Standard();
    m.Window(0, 0, 10, 10);
    m.b.insert(m.b.end(), record);
    return m.Done();
  };
  std::vector<uint8_t> cut = ReadFile(kCorpus + "tool_epstool_wmf_pnmtops_grey.eps");
  cut = std::vector<uint8_t>(cut.begin() + 6757, cut.begin() + 6757 + 4000);  // its WMF, cut inside the bitmap
  Wmf dibPastEnd = Wmf::Standard();
  std::vector<uint8_t> shortDib = StretchDibParams(dib, 9, 5, 0, 0, 9, 5);
  shortDib.resize(shortDib.size() - 12);
  dibPastEnd.Window(0, 0, 9, 5).Raw(0x0F43, shortDib);
  Wmf hugeDib = Wmf::Standard();
  std::vector<uint8_t> forged = StretchDibParams(dib, 9, 5, 0, 0, 9, 5);
  forged[22 + 4] = 0xFF, forged[22 + 5] = 0xFF, forged[22 + 6] = 0xFF, forged[22 + 7] = 0x7F;  // width 2^31 - 1
  hugeDib.Window(0, 0, 9, 5).Raw(0x0F43, forged);
  Wmf textPastEnd = Wmf::Standard();
  textPastEnd.Window(0, 0, 9, 5).R(0x0521, {400, 0x4141, 0, 0});
  Wmf noExtent = Wmf::Standard();
  noExtent.R(0x041B, {1, 1, 0, 0});
  Wmf tooLarge = Wmf::Standard();
  tooLarge.Window(0, 0, 32767, 32767);
  Wmf placeableNoInch = Wmf::Placeable(0, 0, 100, 100, 0);
  std::vector<uint8_t> notWmf = {1, 0, 9, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0};
  // Recognition reads records only as far as the window extent; records
  // broken after it are found by the load.
  const Damage cases[] = {
      {"empty", {}, FAILURE, ERROR_INVALID_FORMAT},
      {"not a metafile", notWmf, FAILURE, ERROR_INVALID_FORMAT},
      {"record size 0", withRecord({0, 0, 0, 0, 0x1B, 0x04}), SUCCESS, ERROR_DAMAGED_FILE},
      {"record size 2 words", withRecord({2, 0, 0, 0, 0x1B, 0x04}), SUCCESS, ERROR_DAMAGED_FILE},
      {"record size past the end", withRecord({0xFF, 0xFF, 0, 0, 0x1B, 0x04, 0, 0}), SUCCESS,
       ERROR_DAMAGED_FILE},
      {"record size 0 before the extent", [] {
         Wmf m = Wmf::Standard();
         m.b.insert(m.b.end(), {0, 0, 0, 0, 0x0C, 0x02});
         return m.Done();
       }(), ERROR_DAMAGED_FILE, ERROR_DAMAGED_FILE},
      {"polygon count past its record", withRecord({5, 0, 0, 0, 0x24, 0x03, 50, 0, 1, 0, 1, 0}), SUCCESS,
       ERROR_DAMAGED_FILE},
      {"polypolygon counts past its record",
       withRecord({7, 0, 0, 0, 0x38, 0x05, 1, 0, 0xFF, 0x7F, 1, 0, 1, 0}), SUCCESS, ERROR_DAMAGED_FILE},
      {"rectangle short of its parameters", withRecord({5, 0, 0, 0, 0x1B, 0x04, 1, 0, 1, 0}), SUCCESS,
       ERROR_DAMAGED_FILE},
      {"bitmap rows past its record", dibPastEnd.Done(), SUCCESS, ERROR_DAMAGED_FILE},
      {"bitmap of absurd width", hugeDib.Done(), SUCCESS, ERROR_DAMAGED_FILE},
      {"string past its record", textPastEnd.Done(), SUCCESS, ERROR_DAMAGED_FILE},
      {"preview cut short", cut, SUCCESS, ERROR_DAMAGED_FILE},
      {"no window extent", noExtent.Done(), ERROR_DAMAGED_FILE, ERROR_DAMAGED_FILE},
      {"extent of 32767 x 32767", tooLarge.Done(), ERROR_IMAGE_TOO_LARGE, ERROR_IMAGE_TOO_LARGE},
      {"placeable, inch 0", placeableNoInch.Done(), ERROR_DAMAGED_FILE, ERROR_DAMAGED_FILE},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    KV_RESULT info = FAILURE;
    const Loaded l = LoadBytes(c.bytes, nullptr, &info);
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(l.result, c.load);
    EXPECT_TRUE(l.rows.empty());
  }
}

TEST_F(WmfFilter, LimitsAndTheHostsAnswer) {
  const Dib dib = MakeDib(20, 10, 24, true);
  Wmf m = Wmf::Standard();
  m.Window(0, 0, 20, 10).Raw(0x0F43, StretchDibParams(dib, 20, 10, 0, 0, 20, 10));
  const std::vector<uint8_t> bytes = m.Done();
  KernelSetPixelLimit(199);
  KV_RESULT info = FAILURE;
  EXPECT_EQ(LoadBytes(bytes, nullptr, &info).result, ERROR_IMAGE_TOO_LARGE);
  EXPECT_EQ(info, ERROR_IMAGE_TOO_LARGE);
  KernelSetPixelLimit(200);
  EXPECT_EQ(LoadBytes(bytes).result, SUCCESS);
  KernelSetPixelLimit(0);

  KvLoadOptions options{};
  options.StructSize = sizeof options;
  options.MemoryLimit = bytes.size() - 1;  // the file itself is over the host's memory limit
  EXPECT_EQ(LoadBytes(bytes, &options).result, ERROR_IMAGE_TOO_LARGE);

  // A picture that fits, but not the surface it is drawn on (4 bytes a pixel).
  Wmf big = Wmf::Standard();
  big.Window(0, 0, 2000, 1000);
  options.MemoryLimit = 2000 * 1000 * 4 - 1;
  EXPECT_EQ(LoadBytes(big.Done(), &options).result, ERROR_IMAGE_TOO_LARGE);
  options.MemoryLimit = 2000 * 1000 * 4 + 4096;
  EXPECT_EQ(LoadBytes(big.Done(), &options).result, SUCCESS);

  // Small records that each paint the whole picture: the work budget (64
  // paintings of every pixel, and some) runs out long before the file does.
  Wmf busy = Wmf::Standard();
  busy.Window(0, 0, 100, 100);
  for (int i = 0; i < 3000; ++i) busy.R(0x041B, {100, 100, 0, 0});
  EXPECT_EQ(LoadBytes(busy.Done()).result, ERROR_IMAGE_TOO_LARGE);
  Wmf modest = Wmf::Standard();
  modest.Window(0, 0, 100, 100);
  for (int i = 0; i < 1000; ++i) modest.R(0x041B, {100, 100, 0, 0});
  EXPECT_EQ(LoadBytes(modest.Done()).result, SUCCESS);

  const Loaded stopped = LoadBytes(bytes, nullptr, nullptr, nullptr, 4);
  EXPECT_EQ(stopped.result, ERROR_NO_MEMORY);
  EXPECT_EQ(stopped.rows.size(), 5u);
}

// A zigzag inside one pixel took seconds per 128 KB before the crossings of
// a path were counted; the host now gets a clear answer at once, while a
// path of as many points that does not cross itself draws
// (wmf_work_test.cpp counts the work itself).
TEST_F(WmfFilter, PathsThatCrossThemselvesTooOftenAreRefused) {
  Wmf zigzag = FinePicture();
  Poly(zigzag, kPolyline, ZigzagInOnePixel(32000));
  Wmf polyPolygon = FinePicture();
  PolyPoly(polyPolygon, {ZigzagInOnePixel(32000, 1), ZigzagInOnePixel(32000, 2)});
  Wmf circle = FinePicture();
  Poly(circle, kPolygon, Circle(32000));
  EXPECT_EQ(LoadBytes(zigzag.Done()).result, ERROR_IMAGE_TOO_LARGE);
  EXPECT_EQ(LoadBytes(polyPolygon.Done()).result, ERROR_IMAGE_TOO_LARGE);
  const Loaded drawn = LoadBytes(circle.Done());
  ASSERT_EQ(drawn.result, SUCCESS);
  EXPECT_EQ(drawn.rows.size(), 100u);
}

TEST_F(WmfFilter, FailedAllocationsAreReportedAndReleased) {
  const std::string path = TempPath("alloc.wmf");
  Wmf m = Wmf::Standard(2);
  m.Window(0, 0, 30, 20).R(0x02FC, {0, 0x00FF, 0, 0}).R(0x012D, {0}).R(0x041B, {15, 20, 5, 5});
  WriteFile(path, m.Done());
  bool succeeded = false;
  for (int64_t n = 1; n < 20 && !succeeded; ++n) {
    KernelDebugFailAllocation(n);
    const Loaded l = Load(*wmf_, Wide(path));
    KernelDebugFailAllocation(0);
    ASSERT_TRUE(l.result == SUCCESS || l.result == ERROR_NO_MEMORY) << n << ": " << l.result;
    succeeded = l.result == SUCCESS;
  }
  EXPECT_TRUE(succeeded);
  std::remove(path.c_str());
}

TEST_F(WmfFilter, ArgumentsAndTheOtherEntries) {
  KvFileInfo info{};
  KvInfoRequest noHandle{KV_INVALID_HANDLE, &info, nullptr, nullptr};
  EXPECT_EQ(wmf_->info(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(wmf_->info(&noHandle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(wmf_->load(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Load(*wmf_, Wide("/nonexistent/x.wmf")).result, ERROR_FILE_OPEN);
  EXPECT_EQ(wmf_->save(nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(wmf_->freeData(nullptr, 0), SUCCESS);
}

// Mutated previews and hand-built files: a result code every time, never a
// crash, a hang or a leak.
TEST_F(WmfFilter, MutatedFilesNeverCrash) {
  std::vector<std::vector<uint8_t>> seeds;
  const std::vector<uint8_t> eps = ReadFile(kCorpus + "tool_epstool_wmf_gray_pnmtops_grey.eps");
  seeds.emplace_back(eps.begin() + Le32(eps, 12), eps.begin() + Le32(eps, 12) + Le32(eps, 16));
  Wmf v = Wmf::Placeable(0, 0, 400, 300, 576, 4);
  v.Window(0, 0, 400, 300).R(0x02FC, {0, 0x00FF, 0, 0}).R(0x012D, {0}).R(0x02FA, {1, 4, 0, 0xFF00, 0});
  v.R(0x012D, {1}).R(0x0418, {250, 350, 50, 50}).R(0x0538, {1, 3, 10, 10, 100, 10, 50, 90});
  v.R(0x0325, {3, 0, 0, 100, 100, 200, 0}).R(0x0521, {3, 0x4241, 0x43, 20, 20});
  seeds.push_back(v.Done());
  std::mt19937 random(4242);
  const std::string path = TempPath("mutant.wmf");
  const std::u16string name = Wide(path);
  int loads = 0;
  for (const auto& seed : seeds) {
    for (int i = 0; i < 150; ++i) {
      std::vector<uint8_t> m = seed;
      const int edits = 1 + static_cast<int>(random() % 6);
      for (int e = 0; e < edits; ++e) m[random() % m.size()] = static_cast<uint8_t>(random());
      if (random() % 5 == 0) m.resize(random() % m.size());
      WriteFile(path, m);
      KvFileInfo info;
      const KV_RESULT r = InfoOnFile(*wmf_, path, &info);
      ASSERT_LE(r, SUCCESS);
      const Loaded l = Load(*wmf_, name);
      ASSERT_LE(l.result, SUCCESS);
      loads += l.result == SUCCESS;
    }
  }
  EXPECT_GT(loads, 0);
  std::remove(path.c_str());
}

}  // namespace
