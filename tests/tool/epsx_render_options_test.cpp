// epsx convert and info with the renderer's and the kernel's settings:
// limits, grey; each output read back by libpng.
#include <png.h>

#include <cstring>
#include <set>
#include <tuple>

#include "internal/kvlimits_.h"
#include "tool_support.h"
#include "wmf_builder.h"

namespace tooltest {
namespace {

const std::string kSamples = std::string(KV_SOURCE_DIR) + "/samples";

struct DecodedPng {
  bool ok = false;
  int width = 0;
  int height = 0;
  png_uint_32 format = 0;  // the file's own, as libpng names it
  std::vector<uint8_t> pixels;  // in the file's own format
};

DecodedPng DecodePng(const std::string& bytes) {
  DecodedPng out;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.format = image.format;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  out.ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
  return out;
}

// Runs a program found on PATH to its end; answers its exit status.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The RGB samples of a binary PPM with maxval 255, comments allowed (as
// Ghostscript writes them).
std::vector<uint8_t> PpmSamples(const std::string& file, int* width, int* height) {
  std::istringstream in(file);
  std::string magic;
  in >> magic;
  int fields[3] = {};
  for (int& f : fields) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    in >> f;
  }
  in.get();
  *width = fields[0];
  *height = fields[1];
  if (magic != "P6" || fields[2] != 255) return {};
  const std::string rest(std::istreambuf_iterator<char>(in), {});
  return std::vector<uint8_t>(rest.begin(), rest.end());
}

size_t Colours(const std::vector<uint8_t>& rgb) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) seen.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return seen.size();
}

class EpsxRenderOptions : public ToolTest {
 protected:
  // Ghostscript's own rendering of an EPS file at its bounding box, 72 dpi.
  std::vector<uint8_t> Ghostscript(const std::string& eps, const std::vector<std::string>& extra, int* w, int* h) {
    std::vector<std::string> args{"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r72",
                                  "-dEPSCrop"};  // a later -r in extra wins
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-sOutputFile=" + Path("gs.ppm").string());
    args.push_back(eps);
    EXPECT_EQ(RunProgram(args), 0);
    return PpmSamples(ReadFile(Path("gs.ppm")), w, h);
  }
};

// Rendered PostScript is anti-aliased by default, pixel for pixel what
// Ghostscript gives with 4 bits of text and graphics alpha; --no-antialias
// gives Ghostscript's default pixels.
TEST_F(EpsxRenderOptions, AntiAliasedByDefault) {
  for (const std::string name : {"drawing.eps", "drawing-tiff.eps"}) {
    const std::string eps = kSamples + "/" + name;
    ASSERT_EQ(Epsx({"convert", eps, "aa.png"}).status, 0) << name;
    ASSERT_EQ(Epsx({"convert", "--no-antialias", eps, "plain.png"}).status, 0) << name;
    int w = 0, h = 0;
    const auto smooth = Ghostscript(eps, {"-dTextAlphaBits=4", "-dGraphicsAlphaBits=4"}, &w, &h);
    const auto plain = Ghostscript(eps, {}, &w, &h);
    ASSERT_FALSE(smooth.empty());
    for (const auto& [file, expected] : {std::pair{"aa.png", &smooth}, std::pair{"plain.png", &plain}}) {
      const DecodedPng png = DecodePng(ReadFile(Path(file)));
      ASSERT_TRUE(png.ok) << name << " " << file;
      EXPECT_EQ(png.format, PNG_FORMAT_RGB);
      EXPECT_EQ(png.width, w);
      EXPECT_EQ(png.height, h);
      EXPECT_TRUE(png.pixels == *expected) << name << " " << file;
    }
    // The drawing's edges: a few colours aliased, dozens anti-aliased.
    EXPECT_LT(Colours(plain), 10u) << name;
    EXPECT_GT(Colours(smooth), 40u) << name;
  }
}

// --grey asks the renderer for grey: an 8-bit grey PNG, described as 8 bits
// a pixel; without it, RGB.
TEST_F(EpsxRenderOptions, GreyGivesAGreyPicture) {
  const std::string drawing = kSamples + "/drawing.eps";
  ASSERT_EQ(Epsx({"convert", "--grey", drawing, "grey.png"}).status, 0);
  ASSERT_EQ(Epsx({"convert", drawing, "rgb.png"}).status, 0);
  const DecodedPng grey = DecodePng(ReadFile(Path("grey.png")));
  const DecodedPng rgb = DecodePng(ReadFile(Path("rgb.png")));
  ASSERT_TRUE(grey.ok && rgb.ok);
  EXPECT_EQ(grey.format, PNG_FORMAT_GRAY);
  EXPECT_EQ(rgb.format, PNG_FORMAT_RGB);
  EXPECT_EQ(grey.width, rgb.width);
  EXPECT_EQ(grey.height, rgb.height);
  // Drawn, not blank.
  EXPECT_LT(*std::min_element(grey.pixels.begin(), grey.pixels.end()), 128);
  EXPECT_NE(Epsx({"info", "--grey", "--json", drawing}).out.find("\"bits_per_pixel\":8,"), std::string::npos);
  EXPECT_NE(Epsx({"info", "--json", drawing}).out.find("\"bits_per_pixel\":24,"), std::string::npos);
}

// --time-limit stops an endless program after its seconds with the
// renderer's own error; info measures under the same limit.
TEST_F(EpsxRenderOptions, TimeLimitStopsTheRenderer) {
  WriteFile(Path("loop.ps"), "%!PS\n{} loop\n");
  for (const char* command : {"convert", "info"}) {
    std::vector<std::string> args{command, "--time-limit", "1", "loop.ps"};
    if (std::string(command) == "convert") args.push_back("loop.png");
    const auto start = std::chrono::steady_clock::now();
    Outcome r = Epsx(args);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("loop.ps: ERROR_TIME_LIMIT (-1004)"), std::string::npos) << command << r.err;
    EXPECT_LT(seconds, kv::kDefaultTimeLimitSeconds / 2) << command;  // far below the default
  }
  EXPECT_FALSE(fs::exists(Path("loop.png")));
}

// --max-pixels is the kernel's limit: a picture of exactly that many pixels
// loads, one pixel fewer refuses it, for a raster and a rendered file alike.
TEST_F(EpsxRenderOptions, MaxPixelsIsTheKernelsLimit) {
  struct Case {
    std::string file;
    int64_t pixels;
  };
  for (const Case& c : {Case{kSamples + "/hello.eps", 160 * 96}, Case{kSamples + "/drawing.eps", 200 * 120}}) {
    Outcome fits = Epsx({"convert", "--max-pixels", std::to_string(c.pixels), c.file, "fits.png"});
    EXPECT_EQ(fits.status, 0) << c.file << fits.err;
    EXPECT_TRUE(DecodePng(ReadFile(Path("fits.png"))).ok);
    Outcome over = Epsx({"convert", "--max-pixels", std::to_string(c.pixels - 1), c.file, "over.png"});
    EXPECT_EQ(over.status, 1) << c.file;
    EXPECT_NE(over.err.find("ERROR_IMAGE_TOO_LARGE (-1001)"), std::string::npos) << over.err;
    EXPECT_FALSE(fs::exists(Path("over.png")));
  }
}

// Three pages of 20 x 10 points, each inked differently: the left half, the
// right half, the lower half.
const char kThreePages[] =
    "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 20 10\n%%Pages: 3\n%%EndComments\n"
    "%%Page: 1 1\n0 0 10 10 rectfill showpage\n"
    "%%Page: 2 2\n10 0 10 10 rectfill showpage\n"
    "%%Page: 3 3\n0 0 20 5 rectfill showpage\n%%EOF\n";

// Whether a grey pixel of page (1..3) of kThreePages is ink, at 72 dpi.
bool Inked(int page, int x, int y) {
  return page == 1 ? x < 10 : page == 2 ? x >= 10 : y >= 5;
}

// --page N draws page N of PostScript (its count said by %%Pages or not) and
// of a PDF (its page tree); info reports the count; a page past the last is
// ERROR_NO_SUCH_PAGE and leaves no output.
TEST_F(EpsxRenderOptions, PagesOfPostScriptAndPdf) {
  std::string uncounted = kThreePages;
  uncounted.erase(uncounted.find("%%Pages: 3\n"), 11);
  WriteFile(Path("counted.ps"), kThreePages);
  WriteFile(Path("uncounted.ps"), uncounted);
  ASSERT_EQ(RunProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dDEVICEWIDTHPOINTS=20",
                        "-dDEVICEHEIGHTPOINTS=10", "-dFIXEDMEDIA", "-sOutputFile=" + Path("three.pdf").string(),
                        Path("counted.ps").string()}),
            0);
  struct Case {
    const char* file;
    const char* count;
  };
  for (const Case& c : {Case{"counted.ps", "3"}, Case{"uncounted.ps", "null"}, Case{"three.pdf", "3"}}) {
    Outcome info = Epsx({"info", "--json", c.file});
    EXPECT_NE(info.out.find(std::string("\"page_count\":") + c.count + ","), std::string::npos) << info.out;
    for (int page = 1; page <= 3; ++page) {
      Outcome r = Epsx({"convert", "--grey", "--no-antialias", "--page", std::to_string(page), c.file, "p.png"});
      ASSERT_EQ(r.status, 0) << c.file << " " << page << r.err;
      const DecodedPng png = DecodePng(ReadFile(Path("p.png")));
      ASSERT_TRUE(png.ok);
      ASSERT_EQ(png.format, PNG_FORMAT_GRAY);
      ASSERT_EQ(png.width, 20);
      ASSERT_EQ(png.height, 10);
      int wrong = 0;
      for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 20; ++x) wrong += (png.pixels[y * 20 + x] < 128) != Inked(page, x, y);
      }
      EXPECT_EQ(wrong, 0) << c.file << " page " << page;
    }
    Outcome past = Epsx({"convert", "--page", "4", c.file, "past.png"});
    EXPECT_EQ(past.status, 1) << c.file;
    EXPECT_NE(past.err.find("ERROR_NO_SUCH_PAGE (-1010)"), std::string::npos) << c.file << past.err;
    EXPECT_FALSE(fs::exists(Path("past.png")));
  }
  // Where the document counts its pages, info knows without drawing.
  EXPECT_NE(Epsx({"info", "--page", "4", "counted.ps"}).err.find("ERROR_NO_SUCH_PAGE"), std::string::npos);
  EXPECT_NE(Epsx({"info", "--page", "9", "three.pdf"}).err.find("ERROR_NO_SUCH_PAGE"), std::string::npos);
  // A program that fails is still a failed render, not a missing page.
  WriteFile(Path("bad.ps"), "%!PS\n/x 1 def x undefinedname\n");
  EXPECT_NE(Epsx({"convert", "--page", "2", "bad.ps", "bad.png"}).err.find("ERROR_RENDER_FAILED"), std::string::npos);
}

// --width and --height choose the resolution of a rendered page: the picture
// is what Ghostscript draws at that resolution, not a resampled one; one side
// alone keeps the proportions. A raster keeps its size and says so.
TEST_F(EpsxRenderOptions, WidthAndHeightChooseTheResolution) {
  const std::string drawing = kSamples + "/drawing.eps";  // 200 x 120 points
  ASSERT_EQ(RunProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dEPSCrop",
                        "-sOutputFile=" + Path("drawing.pdf").string(), drawing}),
            0);
  struct Case {
    std::vector<std::string> size;
    int width, height;
    std::string resolution;  // Ghostscript's -r for the same page
  };
  const Case cases[] = {
      {{"--width", "500"}, 500, 300, "180"},
      {{"--height", "37"}, 62, 37, "22.2"},
      {{"--width", "333", "--height", "50"}, 333, 50, "119.88x30"},
      {{"--scale", "1.5"}, 300, 180, "108"},
  };
  for (const std::string& file : {drawing, Path("drawing.pdf").string()}) {
    for (const Case& c : cases) {
      std::vector<std::string> args{"convert", "--no-antialias"};
      args.insert(args.end(), c.size.begin(), c.size.end());
      args.push_back(file);
      args.push_back("sized.png");
      Outcome r = Epsx(args);
      ASSERT_EQ(r.status, 0) << file << " " << c.resolution << r.err;
      const DecodedPng png = DecodePng(ReadFile(Path("sized.png")));
      ASSERT_TRUE(png.ok);
      EXPECT_EQ(png.width, c.width) << file << " " << c.resolution;
      EXPECT_EQ(png.height, c.height) << file << " " << c.resolution;
      int w = 0, h = 0;
      const auto gs = Ghostscript(file, {"-r" + c.resolution}, &w, &h);
      EXPECT_TRUE(png.pixels == gs) << file << " " << c.resolution;
      if (c.size[0] == "--scale") continue;  // a convert option: info describes the page as it is
      std::vector<std::string> info{"info", "--json"};
      info.insert(info.end(), c.size.begin(), c.size.end());
      info.push_back(file);
      EXPECT_NE(Epsx(info).out.find("\"width\":" + std::to_string(c.width) + ",\"height\":" +
                                    std::to_string(c.height) + ","),
                std::string::npos);
    }
  }
}

// A raster picture (a TIFF file, a preview) is resized with a real filter:
// 1-pixel stripes of black and white shrunk by half become even grey (a
// nearest-pixel pick would keep black or white); a flat picture enlarged
// stays flat. --width, --height, --scale and --dpi (N / 72 of its own
// pixels) each ask for it.
TEST_F(EpsxRenderOptions, RastersAreResampled) {
  std::vector<uint8_t> stripes(16 * 8);
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = i % 2 == 0 ? 0 : 255;
  WriteFile(Path("stripes.pgm"), Pgm(16, 8, stripes));
  WriteFile(Path("flat.pgm"), Pgm(5, 3, std::vector<uint8_t>(15, 77)));
  // Through EPS into TIFF at their own pixels: the TIFF filter loads them.
  for (const char* name : {"stripes", "flat"}) {
    ASSERT_EQ(Epsx({"save", std::string(name) + ".pgm", std::string(name) + ".eps"}).status, 0);
    ASSERT_EQ(Epsx({"convert", std::string(name) + ".eps", std::string(name) + ".tif"}).status, 0);
  }
  struct Case {
    std::vector<std::string> args;
    int width, height;
  };
  const Case shrink[] = {
      {{"--width", "8"}, 8, 4}, {{"--height", "4"}, 8, 4}, {{"--scale", "0.5"}, 8, 4}, {{"--dpi", "36"}, 8, 4}};
  for (const Case& c : shrink) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"stripes.tif", "small.png"});
    ASSERT_EQ(Epsx(args).status, 0) << c.args[0];
    const DecodedPng png = DecodePng(ReadFile(Path("small.png")));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.format, PNG_FORMAT_GRAY);
    EXPECT_EQ(png.width, c.width) << c.args[0];
    EXPECT_EQ(png.height, c.height) << c.args[0];
    for (uint8_t v : png.pixels) EXPECT_NEAR(v, 128, 2) << c.args[0];
  }
  ASSERT_EQ(Epsx({"convert", "--width", "23", "--height", "7", "flat.tif", "big.png"}).status, 0);
  const DecodedPng big = DecodePng(ReadFile(Path("big.png")));
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.width, 23);
  EXPECT_EQ(big.height, 7);
  for (uint8_t v : big.pixels) EXPECT_EQ(v, 77);
  // --dpi 72 is the raster's own pixels.
  ASSERT_EQ(Epsx({"convert", "--dpi", "72", "stripes.tif", "same.pgm"}).status, 0);
  EXPECT_EQ(ReadFile(Path("same.pgm")), Pgm(16, 8, stripes));
}

// A raster EPS asked for a resolution or a size is drawn at its box as the
// renderer draws any PostScript, on every LoadMode: the same size and the
// renderer's own pixels (a 16 x 8 raster in a 12 x 6 point box at 192 dpi
// is 32 x 16, black and white stripes two pixels wide, not resampled); the
// SVG drawing of LoadMode 3 at the same size. Without those options it
// gives its own pixels.
TEST_F(EpsxRenderOptions, ARasterEpsAskedForASizeIsDrawnAtItsBox) {
  std::vector<uint8_t> stripes(16 * 8);
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = i % 2 == 0 ? 0 : 255;
  WriteFile(Path("stripes.pgm"), Pgm(16, 8, stripes));
  ASSERT_EQ(Epsx({"save", "stripes.pgm", "stripes.eps"}).status, 0);
  for (const char* mode : {"0", "2", "3"}) {
    for (const std::vector<std::string>& size :
         std::vector<std::vector<std::string>>{
             {"--dpi", "192"}, {"--width", "32"}, {"--height", "16"}, {"--scale", "2.666667"}}) {
      std::vector<std::string> args{"convert", "--no-antialias", "--mode", mode};
      args.insert(args.end(), size.begin(), size.end());
      args.insert(args.end(), {"stripes.eps", "drawn.pgm"});
      ASSERT_EQ(Epsx(args).status, 0) << mode << " " << size[0];
      const std::string pgm = ReadFile(Path("drawn.pgm"));
      ASSERT_EQ(pgm.compare(0, 12, "P5\n32 16\n255"), 0) << mode << " " << size[0] << ": " << pgm.substr(0, 12);
      if (mode[0] == '3') continue;
      const std::string rows = pgm.substr(pgm.size() - 32 * 16);
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t>(rows[i]), (i % 32) / 2 % 2 == 0 ? 0 : 255) << mode << " " << size[0] << " " << i;
      }
    }
  }
  ASSERT_EQ(Epsx({"convert", "stripes.eps", "own.pgm"}).status, 0);
  EXPECT_EQ(ReadFile(Path("own.pgm")), Pgm(16, 8, stripes));
  // Passing over the PostScript, no renderer runs: the raster's own pixels,
  // resized.
  ASSERT_EQ(Epsx({"convert", "--skip-postscript", "--dpi", "144", "stripes.eps", "skipped.pgm"}).status, 0);
  EXPECT_EQ(ReadFile(Path("skipped.pgm")).compare(0, 12, "P5\n32 16\n255"), 0);
  // info describes what convert gives, with the same options.
  EXPECT_NE(Epsx({"info", "--json", "--dpi", "192", "stripes.eps"}).out.find("\"width\":32,\"height\":16,"),
            std::string::npos);
  EXPECT_NE(Epsx({"info", "--json", "stripes.eps"}).out.find("\"width\":16,\"height\":8,"), std::string::npos);
}

// A placeable metafile says its size in inches and is drawn at the
// resolution asked for: --dpi reaches its drawing once, and the picture is
// not resized again (a 1 x 0.5 inch picture at 144 dpi is 144 x 72).
TEST_F(EpsxRenderOptions, APlaceableMetafileIsDrawnAtTheResolutionOnce) {
  wmftest::Wmf w = wmftest::Wmf::Placeable(0, 0, 1440, 720, 1440);
  w.Window(0, 0, 1440, 720);
  const std::vector<uint8_t> bytes = w.Done();
  WriteFile(Path("placeable.wmf"), std::string(bytes.begin(), bytes.end()));
  for (const auto& [dpi, width, height] : {std::tuple{"72", 72, 36}, std::tuple{"144", 144, 72}}) {
    ASSERT_EQ(Epsx({"convert", "--dpi", dpi, "placeable.wmf", "drawn.png"}).status, 0) << dpi;
    const DecodedPng png = DecodePng(ReadFile(Path("drawn.png")));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, width) << dpi;
    EXPECT_EQ(png.height, height) << dpi;
  }
}

TEST_F(EpsxRenderOptions, BadValuesAreUsageErrors) {
  const std::string drawing = kSamples + "/drawing.eps";
  const std::vector<std::vector<std::string>> cases = {
      {"convert", "--time-limit", "0", drawing, "o.png"},
      {"convert", "--time-limit", "86401", drawing, "o.png"},
      {"convert", "--max-pixels", "0", drawing, "o.png"},
      {"convert", "--max-pixels", "x", drawing, "o.png"},
      {"convert", "--grey=1", drawing, "o.png"},
      {"info", "--time-limit", "-1", drawing},
      {"info", "--max-pixels", "5", drawing},
      {"convert", "--page", "0", drawing, "o.png"},
      {"info", "--page", "x", drawing},
      {"convert", "--page", std::to_string(kv::kMaxPages + 1), drawing, "o.png"},  // no document has that page
      {"convert", "--width", "0", drawing, "o.png"},
      {"convert", "--height", "1048577", drawing, "o.png"},
      {"convert", "--scale", "0", drawing, "o.png"},
      {"convert", "--scale", "2x", drawing, "o.png"},
      {"convert", "--scale", "2", "--width", "5", drawing, "o.png"},
      // --fit: W x H in digits, each side in range, and no other size beside it.
      {"convert", "--fit", "80", drawing, "o.png"},
      {"convert", "--fit", "80x", drawing, "o.png"},
      {"convert", "--fit", "x80", drawing, "o.png"},
      {"convert", "--fit", "0x5", drawing, "o.png"},
      {"convert", "--fit", "5x0", drawing, "o.png"},
      {"convert", "--fit", "+5x5", drawing, "o.png"},
      {"convert", "--fit", "5x5x5", drawing, "o.png"},
      {"convert", "--fit", "1048577x5", drawing, "o.png"},
      {"convert", "--fit", "8x8", "--width", "5", drawing, "o.png"},
      {"convert", "--fit", "8x8", "--height", "5", drawing, "o.png"},
      {"convert", "--fit", "8x8", "--scale", "2", drawing, "o.png"},
      {"convert", "--fit", "8x8", "--dpi", "100", drawing, "o.png"},
      {"info", "--fit", "8x8", "--width", "5", drawing},
      {"info", "--fit", "8", drawing},  // a description draws nothing the limit would refuse
  };
  for (const auto& args : cases) {
    Outcome r = Epsx(args);
    EXPECT_EQ(r.status, 2) << args[1] << " " << args[2];
    EXPECT_TRUE(r.out.empty());
  }
}

// --fit WxH resizes a raster or a preview to the largest size within the
// box, its proportions kept: both sides scaled by the smaller ratio, each
// rounded, 1 at least. The picture is the one --width and --height of that
// size give.
TEST_F(EpsxRenderOptions, FitResizesRastersWithinTheBox) {
  // TIFF files of the samples' pixels (160 x 96) and of a wide strip: the
  // TIFF filter loads them at their own pixels.
  WriteFile(Path("wide.pgm"), Pgm(40, 2, Pattern(40, 2)));
  ASSERT_EQ(Epsx({"convert", kSamples + "/hello.eps", "hello.tif"}).status, 0);
  ASSERT_EQ(Epsx({"save", "wide.pgm", "wide.eps"}).status, 0);
  ASSERT_EQ(Epsx({"convert", "wide.eps", "wide.tif"}).status, 0);
  const std::string preview = std::string(KV_TEST_DATA) + "/doseps_tiffgray_8x8.eps";  // its TIFF: 8 x 8
  struct Case {
    std::string file;
    std::string box;
    int width, height;
  };
  const Case cases[] = {
      {"hello.tif", "80x80", 80, 48},      {"hello.tif", "1000x48", 80, 48}, {"hello.tif", "10x1000", 10, 6},
      {"hello.tif", "320x1000", 320, 192}, {"hello.tif", "160x96", 160, 96}, {"wide.tif", "4x100", 4, 1},
      {preview, "4x2", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.box);
    ASSERT_EQ(Epsx({"convert", "--skip-postscript", "--fit", c.box, c.file, "fit.png"}).status, 0);
    const DecodedPng fit = DecodePng(ReadFile(Path("fit.png")));
    ASSERT_TRUE(fit.ok);
    EXPECT_EQ(fit.width, c.width);
    EXPECT_EQ(fit.height, c.height);
    ASSERT_EQ(Epsx({"convert", "--skip-postscript", "--width", std::to_string(c.width), "--height",
                    std::to_string(c.height), c.file, "sized.png"})
                  .status,
              0);
    EXPECT_TRUE(fit.pixels == DecodePng(ReadFile(Path("sized.png"))).pixels);
  }
}

// Rendered PostScript is drawn, not resampled, as large as fits: with the
// flag LOAD_FLAG_FIT the renderer chooses the resolution that fits the page
// into Width x Height, the one that --width or --height alone gives when its
// side is the bound; a raster EPS file (hello.eps: a box of 120 x 72 points)
// likewise. Needs the PostScript/PDF filter's side of the flag; it fails
// without it (the page is stretched to the whole box).
TEST_F(EpsxRenderOptions, FitDrawsPostScriptWithinTheBox) {
  WriteFile(Path("box.eps"),
            "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 450 300\n%%EndComments\n"
            "0 0 225 150 rectfill 300 200 moveto 450 300 lineto 450 200 lineto fill showpage\n");
  struct Case {
    std::string file;
    std::string box;
    int width, height;
    std::vector<std::string> same;  // the options that draw the page at the same resolution
  };
  const Case cases[] = {
      {"box.eps", "128x128", 128, 85, {"--width", "128"}},
      {"box.eps", "1000x100", 150, 100, {"--height", "100"}},
      {kSamples + "/hello.eps", "80x80", 80, 48, {"--width", "80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.box);
    Outcome r = Epsx({"convert", "--fit", c.box, c.file, "fit.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedPng fit = DecodePng(ReadFile(Path("fit.png")));
    ASSERT_TRUE(fit.ok);
    EXPECT_EQ(fit.width, c.width);
    EXPECT_EQ(fit.height, c.height);
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.same.begin(), c.same.end());
    args.insert(args.end(), {c.file, "same.png"});
    ASSERT_EQ(Epsx(args).status, 0);
    EXPECT_TRUE(fit.pixels == DecodePng(ReadFile(Path("same.png"))).pixels);
    if (c.file != "box.eps") continue;  // info describes a raster at its own pixels
    EXPECT_NE(Epsx({"info", "--json", "--fit", c.box, c.file})
                  .out.find("\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) + ","),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tooltest
