// epsx's picture formats, checked with an independent decoder: Pillow reads
// every JPEG, WebP, PNG and TIFF that convert writes (pixels, grey or colour,
// the resolution recorded), and writes the TIFF and JPEG files that save
// reads; save refuses an output that is not named as PostScript, or that is
// its input.
#include <numeric>

#include "tool_support.h"

using namespace tooltest;

namespace {

const std::string kSamples = std::string(KV_SOURCE_DIR) + "/samples/";
const std::string kPython = "/usr/bin/python3";  // Debian's, with python3-pil

// Opens argv[1] with Pillow and prints "FORMAT MODE WIDTH HEIGHT DPI" (DPI
// rounded, 0 when the file records none); writes the decoded pixels to
// argv[2] as a binary PGM (grey) or PPM (colour).
const char kDescribe[] =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1]); im.load()\n"
    "dpi = im.info.get('dpi')\n"
    "print(im.format, im.mode, im.size[0], im.size[1], round(dpi[0]) if dpi else 0)\n"
    "grey = im.mode in ('L', '1')\n"
    "(im.convert('L') if grey else im.convert('RGB')).save(sys.argv[2], 'PPM')\n";

// Writes the picture argv[1] (a binary PGM/PPM) as argv[2] in Pillow's
// format argv[3], with the mode argv[4] and the keyword arguments argv[5:]
// (name=value, integers where they parse); a mode of RGBA makes the left
// half half transparent.
const char kWrite[] =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1])\n"
    "mode = sys.argv[4]\n"
    "if mode == 'RGBA':\n"
    "    im = im.convert('RGBA')\n"
    "    a = Image.new('L', im.size, 255); a.paste(128, (0, 0, im.size[0] // 2, im.size[1])); im.putalpha(a)\n"
    "else:\n"
    "    im = im.convert(mode)\n"
    "kw = {}\n"
    "for arg in sys.argv[5:]:\n"
    "    k, v = arg.split('=', 1); kw[k] = int(v) if v.lstrip('-').isdigit() else v\n"
    "im.save(sys.argv[2], sys.argv[3], **kw)\n"
    "if mode == 'RGBA':\n"
    "    white = Image.new('RGBA', im.size, (255, 255, 255, 255))\n"
    "    Image.alpha_composite(white, im).convert('RGB').save(sys.argv[2] + '.seen.ppm')\n";

struct Decoded {
  std::string format, mode;
  int width = 0, height = 0, dpi = -1;
  std::string samples;
};

double MeanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]));
  return sum / static_cast<double>(a.size());
}

int MaxDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i)
    most = std::max(most, std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i])));
  return most;
}

class EpsxFormats : public ToolTest {
 protected:
  Decoded Pillow(const std::string& name) const {
    const Outcome o = Run(kPython, {"-c", kDescribe, name, name + ".pillow.pnm"});
    EXPECT_EQ(o.status, 0) << o.err;
    Decoded d;
    std::istringstream fields(o.out);
    fields >> d.format >> d.mode >> d.width >> d.height >> d.dpi;
    d.samples = PnmSamples(ReadFile(Path(name + ".pillow.pnm")));
    return d;
  }
  // The samples epsx itself gives for input as PGM (grey) or PPM.
  std::string Reference(const std::string& input, bool grey, const std::vector<std::string>& extra = {}) const {
    const std::string out = grey ? "reference.pgm" : "reference.ppm";
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    args.push_back(out);
    const Outcome o = Epsx(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return PnmSamples(ReadFile(Path(out)));
  }
};

struct Written {
  const char* input;  // in samples/
  const char* output;
  std::vector<std::string> options;
  const char* format;  // as Pillow names it
  const char* mode;
  double meanDifference;  // at most, from epsx's own samples; 0: the same samples
};

// Each output is read back by Pillow: lossless formats give epsx's own PGM or
// PPM samples exactly, JPEG close to them; grey stays grey but in WebP.
TEST_F(EpsxFormats, PillowReadsEveryFormatConvertWrites) {
  const Written cases[] = {
      {"drawing.eps", "colour.png", {}, "PNG", "RGB", 0},
      {"drawing.eps", "colour.tif", {}, "TIFF", "RGB", 0},
      {"drawing.eps", "colour.webp", {}, "WEBP", "RGB", 0},
      {"drawing.eps", "colour.jpg", {}, "JPEG", "RGB", 3},
      {"drawing.eps", "colour.JPEG", {"--quality", "60"}, "JPEG", "RGB", 8},
      {"hello.eps", "grey.png", {}, "PNG", "L", 0},
      {"hello.eps", "grey.tiff", {}, "TIFF", "L", 0},
      {"hello.eps", "grey.webp", {}, "WEBP", "RGB", 0},
      {"hello.eps", "grey.jpeg", {}, "JPEG", "L", 3},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(kSamples + c.input);
    args.push_back(c.output);
    const Outcome o = Epsx(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const Decoded d = Pillow(c.output);
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.mode, c.mode);
    const std::string reference = Reference(kSamples + c.input, d.mode == "L");
    if (c.meanDifference == 0) {
      EXPECT_TRUE(d.samples == reference) << "pixels differ";
    } else {
      EXPECT_LT(MeanDifference(d.samples, reference), c.meanDifference);
    }
  }
}

// WebP is lossless unless --quality asks for lossy; JPEG's quality changes
// what is kept. --quality is refused where it means nothing or is out of range.
TEST_F(EpsxFormats, QualityChoosesWhatLossyFormatsKeep) {
  const std::string in = kSamples + "drawing.eps";
  for (const char* q : {"5", "95"}) {
    ASSERT_EQ(Epsx({"convert", "--quality", q, in, std::string("q") + q + ".jpg"}).status, 0);
    ASSERT_EQ(Epsx({"convert", "--quality", q, in, std::string("q") + q + ".webp"}).status, 0);
  }
  EXPECT_LT(ReadFile(Path("q5.jpg")).size(), ReadFile(Path("q95.jpg")).size());
  const std::string reference = Reference(in, false);
  const Decoded lossy = Pillow("q5.webp");
  EXPECT_EQ(lossy.format, "WEBP");
  EXPECT_FALSE(lossy.samples == reference);
  EXPECT_LT(MeanDifference(lossy.samples, reference), 20.0);
  EXPECT_LT(MeanDifference(Pillow("q95.jpg").samples, reference), MeanDifference(Pillow("q5.jpg").samples, reference));
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"convert", "--quality", "50", in, "out.png"},
        {"convert", "--quality", "0", in, "out.jpg"},
        {"convert", "--quality", "101", in, "out.webp"},
        {"convert", "--quality", "50", "--format", "tiff", in}}) {
    const Outcome o = Epsx(bad);
    EXPECT_EQ(o.status, 2) << bad[2] << " " << bad.back();
    EXPECT_FALSE(fs::exists(Path("out.png")) || fs::exists(Path("out.jpg")) || fs::exists(Path("out.webp")));
  }
}

// PNG (pHYs), TIFF (XResolution) and JPEG (JFIF density) record the
// resolution rendered PostScript was drawn at; a raster whose resolution
// nothing states records none.
TEST_F(EpsxFormats, TheResolutionDrawnAtIsRecorded) {
  for (const char* out : {"drawn.png", "drawn.tif", "drawn.jpg"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(Epsx({"convert", "--dpi", "150", kSamples + "drawing.eps", out}).status, 0);
    const Decoded d = Pillow(out);
    EXPECT_EQ(d.dpi, 150);
    EXPECT_EQ(d.width, 417);  // 200 points at 150 dpi
  }
  ASSERT_EQ(Epsx({"convert", kSamples + "drawing.eps", "default.png"}).status, 0);
  EXPECT_EQ(Pillow("default.png").dpi, 72);
  ASSERT_EQ(Epsx({"convert", kSamples + "hello.eps", "raster.png"}).status, 0);
  EXPECT_EQ(Pillow("raster.png").dpi, 0);
}

struct Source {
  const char* name;
  const char* pillowFormat;
  const char* mode;
  std::vector<std::string> options;
  int tolerance;  // grey levels epsx may differ from Pillow's own decoding
};

// Pictures Pillow writes are saved as EPS and come back as the grey levels
// Pillow itself decodes them to (transparency laid on white).
TEST_F(EpsxFormats, SaveReadsTiffAndJpeg) {
  ASSERT_EQ(Epsx({"convert", kSamples + "drawing.eps", "source.ppm"}).status, 0);
  const Source cases[] = {
      {"rgb_lzw.tif", "TIFF", "RGB", {"compression=tiff_lzw"}, 0},
      {"rgb_deflate.tiff", "TIFF", "RGB", {"compression=tiff_adobe_deflate"}, 0},
      {"grey.tif", "TIFF", "L", {}, 0},
      {"palette.tif", "TIFF", "P", {}, 0},
      {"bilevel_g4.tif", "TIFF", "1", {"compression=group4"}, 0},
      {"alpha.tif", "TIFF", "RGBA", {}, 0},
      {"rgb.jpg", "JPEG", "RGB", {"quality=90"}, 0},
      {"grey.jpg", "JPEG", "L", {}, 0},
      {"progressive.jpg", "JPEG", "RGB", {"progressive=1"}, 0},
      {"cmyk.jpg", "JPEG", "CMYK", {}, 1},  // rounding of the ink arithmetic
      {"rgb.png", "PNG", "RGB", {}, 0},
  };
  for (const Source& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-c", kWrite, "source.ppm", c.name, c.pillowFormat, c.mode};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome made = Run(kPython, args);
    ASSERT_EQ(made.status, 0) << made.err;
    const Outcome saved = Epsx({"save", c.name, "saved.eps"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_EQ(Epsx({"convert", "saved.eps", "back.pgm"}).status, 0);
    // What Pillow sees in the file, made grey as epsx makes it.
    const std::string seen = std::string(c.mode) == "RGBA" ? std::string(c.name) + ".seen.ppm" : c.name;
    const Decoded pillow = Pillow(seen);
    std::string expected = pillow.samples;
    if (pillow.mode != "L") {
      // Pillow's own RGB to L is the luma epsx uses.
      const Outcome grey = Run(kPython, {"-c",
                                         "import sys\nfrom PIL import Image\n"
                                         "Image.open(sys.argv[1]).convert('RGB').convert('L').save(sys.argv[2], 'PPM')\n",
                                         seen, "expected.pgm"});
      ASSERT_EQ(grey.status, 0) << grey.err;
      expected = PnmSamples(ReadFile(Path("expected.pgm")));
    }
    EXPECT_LE(MaxDifference(PnmSamples(ReadFile(Path("back.pgm"))), expected), c.tolerance);
  }
}

// Damaged and hostile TIFF and JPEG inputs fail with a clear code and write
// nothing; a progressive JPEG of hundreds of scans (each a pass over the whole
// picture) is refused rather than decoded.
TEST_F(EpsxFormats, DamagedTiffAndJpegFailCleanly) {
  ASSERT_EQ(Epsx({"convert", kSamples + "drawing.eps", "source.ppm"}).status, 0);
  ASSERT_EQ(Run(kPython, {"-c", kWrite, "source.ppm", "whole.tif", "TIFF", "RGB", "compression=tiff_lzw"}).status, 0);
  ASSERT_EQ(Run(kPython, {"-c", kWrite, "source.ppm", "whole.jpg", "JPEG", "RGB", "progressive=1"}).status, 0);
  const std::string tif = ReadFile(Path("whole.tif")), jpg = ReadFile(Path("whole.jpg"));
  WriteFile(Path("cut.tif"), tif.substr(0, tif.size() / 2));
  WriteFile(Path("cut.jpg"), jpg.substr(0, 600));
  // The last scan of the file, repeated: every copy is decoded again.
  const size_t lastScan = jpg.rfind("\xFF\xDA");
  ASSERT_NE(lastScan, std::string::npos);
  const std::string scan = jpg.substr(lastScan, jpg.size() - 2 - lastScan);
  std::string many = jpg.substr(0, lastScan);
  for (int i = 0; i < 300; ++i) many += scan;
  WriteFile(Path("many_scans.jpg"), many + "\xFF\xD9");
  WriteFile(Path("header_only.tif"), tif.substr(0, 8));
  for (const char* name : {"cut.tif", "cut.jpg", "many_scans.jpg", "header_only.tif"}) {
    SCOPED_TRACE(name);
    fs::remove(Path("out.eps"));
    const Outcome o = Epsx({"save", name, "out.eps"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("ERROR_DAMAGED_FILE"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(Path("out.eps")));
  }
  EXPECT_NE(Epsx({"save", "many_scans.jpg", "out.eps"}).err.find("scans"), std::string::npos);
}

// An output not named as PostScript is refused unless --force says so (a
// slip of the arguments must not overwrite a picture), and so is an output
// that is the input itself, through any name.
TEST_F(EpsxFormats, SaveRefusesOtherNamesAndItsInput) {
  const std::string pgm = Pgm(4, 3, Pattern(4, 3));
  WriteFile(Path("in.pgm"), pgm);
  WriteFile(Path("picture.png"), "a picture");
  const Outcome refused = Epsx({"save", "in.pgm", "picture.png"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(".eps, .epsf or .ps"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(Path("picture.png")), "a picture");
  EXPECT_EQ(Epsx({"save", "in.pgm", "noextension"}).status, 2);
  EXPECT_EQ(Epsx({"save", "--force", "in.pgm", "picture.png"}).status, 0);
  EXPECT_NE(ReadFile(Path("picture.png")), "a picture");
  for (const char* name : {"a.eps", "b.EPSF", "c.Ps"}) EXPECT_EQ(Epsx({"save", "in.pgm", name}).status, 0) << name;
  EXPECT_EQ(Epsx({"save", "in.pgm", "-"}).status, 0);

  WriteFile(Path("self.eps"), pgm);
  fs::create_hard_link(Path("self.eps"), Path("link.eps"));
  fs::create_symlink("self.eps", Path("symlink.eps"));
  for (const std::vector<std::string>& same : {std::vector<std::string>{"save", "self.eps", "self.eps"},
                                               {"save", "link.eps", "self.eps"},
                                               {"save", "--force", "symlink.eps", "self.eps"}}) {
    const Outcome o = Epsx(same);
    EXPECT_EQ(o.status, 2) << same[same.size() - 2];
    EXPECT_NE(o.err.find("the output is the input"), std::string::npos) << o.err;
    EXPECT_EQ(ReadFile(Path("self.eps")), pgm);
  }
}

}  // namespace
