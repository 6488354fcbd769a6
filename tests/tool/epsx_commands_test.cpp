// epsx info, convert and save, run as a user runs them, on real files.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "dos_eps_file.h"
#include "tool_support.h"

namespace tooltest {
namespace {

using namespace std::string_literals;

// A directory fixed at compile time. Paths are built by appending text that starts with a slash,
// such as "/eps/..." or "/doseps_wmf_8x8.eps", so the macro's value needs no trailing slash.
const std::string kData = KV_TEST_DATA;

// A PNG written by libpng's simplified interface.
template <typename Sample>
std::string Png(int width, int height, png_uint_32 format, const std::vector<Sample>& pixels,
                const std::vector<uint8_t>& colormap = {}) {
  // libpng expects the structure zeroed apart from the fields set here: the opaque pointer has to
  // be null and the version filled in, or the write call is refused.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  // A colour map entry is three bytes here, so only RGB maps fit: the 12 bytes of the palette test
  // give 4 entries, and an empty map gives 0.
  image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 3);
  // The image is written twice. The first call has no buffer and only reports the size needed; the
  // second fills a string of that size. A row stride of 0 lets libpng derive it from width and
  // format, so the rows in pixels must lie end to end without padding. The 0 before the pixel
  // pointer keeps 16-bit input at 16 bits.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0,
                                        colormap.empty() ? nullptr : colormap.data()));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                        colormap.empty() ? nullptr : colormap.data()));
  // The second call sets size to the bytes it really wrote, so the string is cut to that and no
  // stray zeros can follow the PNG.
  out.resize(size);
  return out;
}

// Integer luma, rounded to nearest by the added 500. Pure red gives (76245 + 500) / 1000 = 76 and
// pure blue (29070 + 500) / 1000 = 29. The weights add up to 1000, so equal r, g and b come back
// unchanged and 255 stays the largest result, which keeps the cast from wrapping.
uint8_t Luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Adds one round-trip helper to the shared fixture and no state of its own. The helper leaves
// x.eps and x.pgm behind, and tests that call it in a loop rely on the next call replacing both
// files; one test also reads x.pgm directly.
class EpsxCommands : public ToolTest {
 protected:
  // save then convert to PGM: the grey samples that came back.
  std::string SaveAndReload(const std::string& input) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    // After a failed save the conversion still runs, possibly on an x.eps from an earlier call, so
    // the save failure is the one to read first.
    Outcome save = Epsx({"save", input, "x.eps"});
    EXPECT_EQ(save.status, 0) << save.err;
    Outcome convert = Epsx({"convert", "x.eps", "x.pgm"});
    EXPECT_EQ(convert.status, 0) << convert.err;
    return PnmSamples(ReadFile(Path("x.pgm")));
  }
};

// Compares whole PGM files, header included, so the header convert writes must match the one Pgm
// builds. Bitmap rows are padded to four bytes: widths 1, 7 and 3 need padding and 64 needs none,
// so both row layouts are covered.
TEST_F(EpsxCommands, SaveThenConvertGivesTheSamePixels) {
  for (auto [w, h] : {std::pair{1, 1}, {7, 5}, {64, 3}, {3, 64}}) {
    const std::string pgm = Pgm(w, h, Pattern(w, h));
    WriteFile(Path("in.pgm"), pgm);
    // The returned samples are ignored on purpose, since the next line reads x.pgm itself to check
    // the header as well.
    SaveAndReload("in.pgm");
    EXPECT_EQ(ReadFile(Path("x.pgm")), pgm) << w << "x" << h;
  }
}

// Each case pairs the bytes of a PNM file with the 8-bit grey samples expected after save and
// convert. Colour cases take their expectation from Luma, the others from written-out bytes.
TEST_F(EpsxCommands, PnmVariantsAreReadAsTheirGreyLevels) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string grey;  // the samples expected back
  };
  // The s suffix keeps the leading zero byte; a plain character pointer would end the string
  // there. The same holds for the other literals with embedded zeros, which use the suffix or an
  // explicit length.
  const std::string g4 = "\x00\x40\x80\xff"s;
  // Binary samples are read in pieces: a header longer than the first piece,
  // and rows that straddle the pieces, 8 and 16 bits.
  const std::string longComment = "#" + std::string(70000, 'c') + "\n";
  // With "P5\n" in front and "301 7 255\n" behind, the header takes 65515 bytes, so the 65536th
  // byte falls inside the first row of 301. With "301 7 65535\n" it takes 65517 bytes, leaving an
  // odd 19 bytes before that mark, so a two-byte sample is split as well.
  const std::string straddle = "#" + std::string(65500, 'c') + "\n";
  const std::vector<uint8_t> pattern = Pattern(301, 7);
  const std::string wide(pattern.begin(), pattern.end());
  // Both bytes of the sample are the level itself, since v * 257 equals v * 256 + v. Scaling 0 to
  // 65535 down to 0 to 255 therefore gives back v exactly, and the expected result can be the
  // 8-bit string.
  std::string wide16;  // v * 257 is level v
  for (char c : wide) wide16 += std::string{c, c};
  // Rows that lie end to end in the bitmap (a width of whole words) are read
  // a megabyte at a time: more than one such read, the last one short.
  const std::vector<uint8_t> tallPattern = Pattern(512, 2100, 3);
  // 512 x 2100 is 1075200 bytes, which is 26624 bytes or 52 rows more than one megabyte of
  // 1048576.
  const std::string tall(tallPattern.begin(), tallPattern.end());
  // Scaling is to 255 with rounding: 1 of maxval 3 gives 85 (0x55), and 0x8000 of 65535 gives
  // 127.502, so 128 (0x80). In the case of odd spacing the header ends at the single whitespace
  // byte after maxval, here a carriage return, and the samples start right behind it.
  const Case cases[] = {
      {"header beyond the first piece", "P5\n" + longComment + "2 2 255\n" + g4, g4},
      {"rows across pieces", "P5\n" + straddle + "301 7 255\n" + wide, wide},
      {"16-bit rows across pieces", "P5\n" + straddle + "301 7 65535\n" + wide16, wide},
      {"rows many at a time", "P5\n" + straddle + "512 2100 255\n" + tall, tall},
      {"comments and odd spacing", "P5 # a comment\n 2\t# more\n2 255\r" + g4, g4},
      {"plain grey", "P2\n2 2\n255\n0 64\n128 255\n", g4},
      {"maxval 15 is scaled", "P5\n2 1\n15\n\x00\x0f"s, std::string("\x00\xff", 2)},
      {"maxval 3 plain", "P2 3 1 3 0 1 3", std::string("\x00\x55\xff", 3)},
      {"16-bit samples", "P5\n2 1\n65535\n\x00\x00\xff\xff"s, std::string("\x00\xff", 2)},
      {"16-bit mid grey", "P5\n1 1\n65535\n\x80\x00"s, std::string("\x80", 1)},
      {"colour takes the luma", "P6\n2 1\n255\n\xff\x00\x00\x00\x00\xff"s,
       std::string{static_cast<char>(Luma(255, 0, 0)), static_cast<char>(Luma(0, 0, 255))}},
      {"plain colour", "P3 1 1 255 10 200 30", std::string(1, static_cast<char>(Luma(10, 200, 30)))},
  };
  // The file is called in.pnm whether it holds grey or colour, plain or binary samples, so the
  // kind has to be told from its leading bytes. Failures print the case name because the input can
  // exceed a megabyte.
  for (const auto& c : cases) {
    WriteFile(Path("in.pnm"), c.bytes);
    EXPECT_EQ(SaveAndReload("in.pnm"), c.grey) << c.name;
  }
}

// Feeds each PNG pixel format through save and convert and compares 8-bit grey samples. The PNGs
// come from the Png helper, so libpng and not epsx decides how they are encoded.
TEST_F(EpsxCommands, PngInputsAreSavedAsGrey) {
  // Grey PNG: exact, and the EPS it gives matches the one from the same PGM.
  const auto grey = Pattern(9, 4);
  WriteFile(Path("g.png"), Png(9, 4, PNG_FORMAT_GRAY, grey));
  EXPECT_EQ(SaveAndReload("g.png"), std::string(grey.begin(), grey.end()));

  // Four RGB pixels that serve a second time as the four palette entries below. The indices 0 to 3
  // pick them in order, so the same expected string, levels 76, 150, 29 and 132, holds for both
  // files.
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 12, 200, 99};
  std::string expected;
  for (size_t i = 0; i < rgb.size(); i += 3)
    expected += static_cast<char>(Luma(rgb[i], rgb[i + 1], rgb[i + 2]));
  WriteFile(Path("c.png"), Png(4, 1, PNG_FORMAT_RGB, rgb));
  EXPECT_EQ(SaveAndReload("c.png"), expected) << "RGB";

  // Palette PNG: the same colours through a colour map.
  const std::vector<uint8_t> indices = {0, 1, 2, 3};
  WriteFile(Path("p.png"), Png(4, 1, PNG_FORMAT_RGB_COLORMAP, indices, rgb));
  EXPECT_EQ(SaveAndReload("p.png"), expected) << "palette";

  // 16-bit samples are scaled to 8 bits.
  const std::vector<png_uint_16> deep = {0, 65535, 128 * 257, 1000};
  WriteFile(Path("d.png"), Png(4, 1, PNG_FORMAT_LINEAR_Y, deep));
  EXPECT_EQ(SaveAndReload("d.png"), "\x00\xff\x80\x04"s);

  // Transparency is laid on white: clear is white, opaque keeps its grey,
  // half covered lies between.
  const std::vector<uint8_t> ga = {0, 0, 0, 255, 0, 128, 100, 255};
  // Pairs of grey and alpha. The third pixel is black at alpha 128, so white shows through with
  // weight 127: (0 * 128 + 255 * 127) / 255 = 127.
  WriteFile(Path("a.png"), Png(4, 1, PNG_FORMAT_GA, ga));
  const std::string back = SaveAndReload("a.png");
  // Stops the test before the indexing below could reach past a short result.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(back[0]), 255);
  EXPECT_EQ(static_cast<uint8_t>(back[1]), 0);
  EXPECT_EQ(static_cast<uint8_t>(back[2]), 127);
  EXPECT_EQ(static_cast<uint8_t>(back[3]), 100);
}

// Goes PGM to EPS to PNG to EPS and expects the two EPS files to be byte for byte equal. The saved
// file therefore may not depend on the input's name or format, on its own name, or on the time it
// was written.
TEST_F(EpsxCommands, PngOutputRoundTrips) {
  WriteFile(Path("in.pgm"), Pgm(13, 6, Pattern(13, 6)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "a.eps"}).status, 0);
  ASSERT_EQ(Epsx({"convert", "a.eps", "a.PNG"}).status, 0);  // extension in any case
  // A PNG starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
  ASSERT_EQ(ReadFile(Path("a.PNG")).substr(1, 3), "PNG");
  ASSERT_EQ(Epsx({"save", "a.PNG", "b.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("b.eps")), ReadFile(Path("a.eps")));
}

// Converts stored sample files and compares the samples written. The output's extension picks the
// kind: .ppm gives three bytes a pixel and .pgm one, the luma for colour sources.
TEST_F(EpsxCommands, ConvertWritesPgmAndPpmOfEveryDepth) {
  struct Case {
    const char* file;
    const char* out;
    std::string samples;
  };
  // Builds a byte string from integers, zeros included, which a character literal could not hold
  // without an explicit length.
  const auto u = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
  };
  // In the CMYK file the first pixel gives 255 - 1 - 103 = 151, 117 and 83. In the second even the
  // smallest ink, 0x89 + 0xEF = 376, passes 255, so all three channels are clamped to 0.
  const Case cases[] = {
      // 24-bit RGB: red, and (0, 128, 255).
      {"rgb24_2x1_colorimage.eps", "o.ppm", u({255, 0, 0, 0, 128, 255})},
      {"rgb24_2x1_colorimage.eps", "o.pgm", u({Luma(255, 0, 0), Luma(0, 128, 255)})},
      // CMYK 01 23 45 67 and 89 AB CD EF: R = 255 - min(255, C + K) ...
      {"cmyk32_2x1_colorimage.eps", "o.ppm",
       u({255 - 0x01 - 0x67, 255 - 0x23 - 0x67, 255 - 0x45 - 0x67, 0, 0, 0})},
      // Grey palettes become grey; PPM repeats it.
      {"four_bit_3x2.eps", "o.pgm", u({0, 255, 119, 255, 170, 85})},
      {"four_bit_3x2.eps", "o.ppm",
       u({0, 0, 0, 255, 255, 255, 119, 119, 119, 255, 255, 255, 170, 170, 170, 85, 85, 85})},
  };
  for (const auto& c : cases) {
    Outcome r = Epsx({"convert", kData + "/eps/" + c.file, c.out});
    // ASSERT and not EXPECT, because the cases share the names o.ppm and o.pgm. Going on after a
    // failed conversion could compare the output of an earlier case.
    ASSERT_EQ(r.status, 0) << c.file << r.err;
    EXPECT_EQ(PnmSamples(ReadFile(Path(c.out))), c.samples) << c.file << " -> " << c.out;
  }
}

// Saves a top-down file, edits its image matrix as text so that rows run upward, and expects
// convert to write the stored rows in reverse order.
TEST_F(EpsxCommands, BottomUpRowsAreWrittenTopDown) {
  const auto pixels = Pattern(5, 4);
  WriteFile(Path("in.pgm"), Pgm(5, 4, pixels));
  ASSERT_EQ(Epsx({"save", "in.pgm", "a.eps"}).status, 0);
  // The same file with the matrix that says its first row is the bottom one.
  std::string eps = ReadFile(Path("a.eps"));
  // This has to match the text that save writes, so a change in how save spells its matrix stops
  // the test at the ASSERT below. In the replacement the fourth entry loses its neg, and a
  // positive height there makes successive rows go up the page.
  const std::string topDown = "[width 0 0 height neg 0 height]";
  const size_t at = eps.find(topDown);
  ASSERT_NE(at, std::string::npos);
  eps.replace(at, topDown.size(), "[width 0 0 height 0 height neg]");
  WriteFile(Path("up.eps"), eps);
  Outcome info = Epsx({"info", "--json", "up.eps"});
  // Confirms that the edited matrix is recognised before pixels are compared: info reports 4 here,
  // where a file straight from save reports 1.
  ASSERT_NE(info.out.find("\"view_perspective\":4"), std::string::npos) << info.out;
  ASSERT_EQ(Epsx({"convert", "up.eps", "up.pgm"}).status, 0);
  std::string flipped;
  // The last stored row comes first: samples 15 to 19, then 10 to 14, 5 to 9 and 0 to 4.
  for (int y = 3; y >= 0; --y) flipped.append(pixels.begin() + y * 5, pixels.begin() + y * 5 + 5);
  EXPECT_EQ(PnmSamples(ReadFile(Path("up.pgm"))), flipped);
}

// Pins the full text of the --long and --json reports, so a new field, another order of keys or
// different spacing fails here. ImageSize is the padded bitmap: a row of 101 bytes is rounded up
// to 104, and 104 * 50 = 5200.
TEST_F(EpsxCommands, InfoDescribesASavedFile) {
  WriteFile(Path("in.pgm"), Pgm(101, 50, Pattern(101, 50)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "a.eps"}).status, 0);
  Outcome text = Epsx({"info", "--long", "a.eps"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out,
            "File:            a.eps\n"
            "Filter:          eps\n"
            "Result:          SUCCESS (1)\n"
            "Format:          16 (FORMAT_EPS, raster EPS)\n"
            "Width:           101\n"
            "Height:          50\n"
            "BitsPerPixel:    8\n"
            "ImageSize:       5200\n"
            "Compression:     None\n"
            "ViewPerspective: 1\n"
            "PreviewFlag:     0\n"
            "Previews:        none\n"
            "Colour:          grey\n"
            "%%BoundingBox:   0 0 75 37\n");
  Outcome json = Epsx({"info", "--json", "a.eps"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      json.out,
      "{\"file\":\"a.eps\",\"filter\":\"eps\",\"result\":1,\"result_name\":\"SUCCESS\",\"format\":16,"
      "\"format_name\":\"FORMAT_EPS\",\"width\":101,\"height\":50,\"bits_per_pixel\":8,\"image_size\":5200,"
      "\"compression\":\"None\",\"view_perspective\":1,\"preview_flag\":0,\"previews\":[],\"page_count\":null,"
      "\"bounding_box\":\"0 0 75 37\",\"hires_bounding_box\":null,\"title\":null,\"creator\":null,"
      "\"creation_date\":null,\"dsc_pages\":null,\"language_level\":null,\"colour\":\"grey\"}\n");

  // Several files: a table, a row each, a failing file included, exit 1.
  Outcome table = Epsx({"info", "a.eps", "missing.eps", kData + "/doseps_tiffgray_8x8.eps"});
  // The missing file makes the exit status 1 but does not stop the run: it gets its own row with
  // the error, and the file after it is still described.
  EXPECT_EQ(table.status, 1);
  std::istringstream lines(table.out);
  std::string header, first, second, third;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(header.find("FILE"), 0u);
  // The column's position is taken from the heading, so the check is that rows line up with it and
  // the width of the file column is free to change.
  const size_t kind = header.find("KIND");
  ASSERT_NE(kind, std::string::npos);
  EXPECT_EQ(first.substr(kind, 10), "raster EPS");  // aligned under its heading
  EXPECT_NE(first.find("101x50"), std::string::npos);
  EXPECT_NE(second.find("ERROR_FILE_OPEN (-10)"), std::string::npos);
  EXPECT_EQ(third.substr(kind, 23), "DOS EPS with PostScript");
  EXPECT_NE(table.err.find("epsx: missing.eps: ERROR_FILE_OPEN (-10): "), std::string::npos);

  // With the PostScript section skipped the same file is described by its TIFF preview, so the
  // format changes and the preview flag is set.
  Outcome preview = Epsx({"info", "--skip-postscript", "--json", kData + "/doseps_tiffgray_8x8.eps"});
  EXPECT_NE(preview.out.find("\"format\":63,\"format_name\":\"FORMAT_EPS_TIFF\""), std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("\"preview_flag\":1"), std::string::npos);
}

// Every preview a file carries is shown, whichever filter describes it: the
// PostScript section or the whole file as much as the preview itself.
TEST_F(EpsxCommands, InfoShowsEveryPreviewWhateverRouteDescribesIt) {
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 8\n0 0 4 4 rectfill showpage\n";
  // The previews are filler bytes and not real pictures. The expected list naming both thus shows
  // that info goes by the sections the file declares and does not need to decode them.
  WriteFile(Path("both.eps"), kvtest::DosEpsOf(ps, std::string(40, 'w'), std::string(40, 't')));
  // The preview is 8 pixels wide and 2 rows high at 1 bit a pixel, so each row is a single byte,
  // written as hex on its own comment line.
  WriteFile(Path("epsi.eps"), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 2\n%%EndComments\n"
                              "%%BeginPreview: 8 2 1 2\n% ff\n% 0f\n%%EndPreview\n0 0 4 2 rectfill showpage\n");
  WriteFile(Path("plain.eps"), ps);
  struct Case {
    std::string file;
    bool skip;
    std::string format, previews;
  } cases[] = {
      {kData + "/doseps_tiffgray_8x8.eps", false, "FORMAT_EPS_POSTSCRIPT", "[\"TIFF\"]"},
      {kData + "/doseps_tiffgray_8x8.eps", true, "FORMAT_EPS_TIFF", "[\"TIFF\"]"},
      {kData + "/doseps_wmf_8x8.eps", false, "FORMAT_EPS_POSTSCRIPT", "[\"WMF\"]"},
      {"both.eps", false, "FORMAT_EPS_POSTSCRIPT", "[\"TIFF\",\"WMF\"]"},
      {"epsi.eps", false, "FORMAT_POSTSCRIPT", "[\"EPSI\"]"},  // described by the PostScript/PDF filter
      {"epsi.eps", true, "FORMAT_EPS_EPSI", "[\"EPSI\"]"},
      {"plain.eps", false, "FORMAT_POSTSCRIPT", "[]"},
  };
  for (const Case& c : cases) {
    // File name and option together identify the case, as some files occur twice.
    SCOPED_TRACE(c.file + (c.skip ? " --skip-postscript" : ""));
    std::vector<std::string> args = {"info", "--json"};
    if (c.skip) args.push_back("--skip-postscript");
    args.push_back(c.file);
    const Outcome out = Epsx(args);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("\"format_name\":\"" + c.format + "\""), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\"previews\":" + c.previews + ","), std::string::npos) << out.out;
  }
  // The table joins several previews with a plus sign, where JSON uses an array.
  const Outcome table = Epsx({"info", "both.eps", "epsi.eps"});
  EXPECT_NE(table.out.find("TIFF+WMF"), std::string::npos) << table.out;
  const Outcome fields = Epsx({"info", "--long", kData + "/doseps_wmf_8x8.eps"});
  EXPECT_NE(fields.out.find("Previews:        WMF\n"), std::string::npos) << fields.out;
}

// An EPSI preview is there when its header line begins with the whole key
// "%%BeginPreview:". A line whose key is damaged is a comment like any other:
// no preview is listed, and --skip-postscript renders the file. A line with
// the key and damaged numbers is a damaged preview: listed, as it is what
// --skip-postscript finds and refuses.
TEST_F(EpsxCommands, InfoListsAnEpsiPreviewByItsHeaderLinesKey) {
  struct Case {
    const char* name;
    std::string line;
    bool listed;
    std::string skipped;  // the description with --skip-postscript
  } const cases[] = {
      {"intact", "%%BeginPreview: 8 2 1 2", true, "\"format_name\":\"FORMAT_EPS_EPSI\""},
      {"key_without_its_colon", "%%BeginPreview 8 2 1 2", false, "\"format_name\":\"FORMAT_POSTSCRIPT\""},
      {"key_misspelt", "%%BeginPreveiw: 8 2 1 2", false, "\"format_name\":\"FORMAT_POSTSCRIPT\""},
      {"key_cut_short", "%%BeginPreview", false, "\"format_name\":\"FORMAT_POSTSCRIPT\""},
      {"key_alone", "%%BeginPreview:", true, "\"result_name\":\"ERROR_DAMAGED_FILE\""},
      {"numbers_damaged", "%%BeginPreview: 8 2 x 2", true, "\"result_name\":\"ERROR_DAMAGED_FILE\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".eps";
    WriteFile(Path(file), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 2\n%%EndComments\n" + c.line +
                              "\n% ff\n% 0f\n%%EndPreview\n0 0 4 2 rectfill showpage\n");
    const Outcome plain = Epsx({"info", "--json", file});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(std::string("\"previews\":") + (c.listed ? "[\"EPSI\"]" : "[]") + ","),
              std::string::npos)
        << plain.out;
    const Outcome skipped = Epsx({"info", "--json", "--skip-postscript", file});
    EXPECT_NE(skipped.out.find(c.skipped), std::string::npos) << skipped.out;
  }
}

// Off a terminal one file and several print the same table, so a script's
// output keeps its shape; --long gives fields a line for each file.
TEST_F(EpsxCommands, InfoKeepsOneLayoutWhateverTheNumberOfFiles) {
  WriteFile(Path("in.pgm"), Pgm(3, 2, Pattern(3, 2)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "a.eps"}).status, 0);
  ASSERT_EQ(Epsx({"save", "in.pgm", "b.eps"}).status, 0);
  const Outcome one = Epsx({"info", "a.eps"});
  const Outcome two = Epsx({"info", "a.eps", "b.eps"});
  ASSERT_EQ(one.status, 0);
  // Counts newlines: a heading and one row make 2, a heading and two rows make 3.
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // rfind with position 0 can match only at the start of the string, so this is a test for a
  // prefix. It is used that way throughout these tests.
  EXPECT_EQ(one.out.rfind("FILE ", 0), 0u) << one.out;
  EXPECT_EQ(lines(one.out), 2);
  // The heading lines must be identical, so the column widths may not shift between one file and
  // two with names of the same length.
  EXPECT_EQ(two.out.substr(0, two.out.find('\n')), one.out.substr(0, one.out.find('\n')));
  EXPECT_EQ(lines(two.out), 3);
  const Outcome longer = Epsx({"info", "--long", "a.eps", "b.eps"});
  EXPECT_EQ(longer.out.rfind("File:            a.eps\n", 0), 0u) << longer.out;
  // The two newlines mean a blank line separates the blocks of fields.
  EXPECT_NE(longer.out.find("\n\nFile:            b.eps\n"), std::string::npos) << longer.out;
}

// The colour a file says it is in: a raster's image statement, else the
// inks its header names; null when nothing says (a preview does not count).
TEST_F(EpsxCommands, InfoReportsTheColourTheFileSays) {
  // The header is left open here and closed by the %%EndComments at the start of body, so text put
  // between the two is a header comment and text added after body is not.
  const std::string vector = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n";
  const std::string body = "%%EndComments\n0 0 10 10 rectfill showpage\n";
  WriteFile(Path("cmyk.eps"), vector + "%%DocumentProcessColors: Cyan Magenta Yellow Black\n" + body);
  WriteFile(Path("black.eps"), vector + "%%DocumentProcessColors: Black\n" + body);
  WriteFile(Path("tabs.eps"), vector + "%%DocumentProcessColors:\tBlack\tYellow\n" + body);
  // The trailer does name an ink, yet the expected colour is null: a value deferred with (atend)
  // is not looked up there.
  WriteFile(Path("atend.eps"), vector + "%%DocumentProcessColors: (atend)\n" + body +
                                   "%%Trailer\n%%DocumentProcessColors: Cyan\n");
  WriteFile(Path("after.eps"), vector + body + "%%DocumentProcessColors: Cyan\n");
  struct Case {
    std::string file;
    const char* json;  // the value of "colour"
    const char* field;  // the --long line, "" for none
  };
  // Black alone counts as grey, and Black with any of the other inks tried here counts as cmyk.
  // Where the colour is unknown, JSON keeps the key with null while --long leaves the whole line
  // out.
  const Case cases[] = {
      {kData + "/eps/grey_2x2_rows_00ff_7f80.eps", "\"grey\"", "Colour:          grey\n"},
      {kData + "/eps/rgb24_2x1_colorimage.eps", "\"rgb\"", "Colour:          rgb\n"},
      {kData + "/eps/cmyk32_2x1_colorimage.eps", "\"cmyk\"", "Colour:          cmyk\n"},
      {Path("cmyk.eps"), "\"cmyk\"", "Colour:          cmyk\n"},
      {Path("black.eps"), "\"grey\"", "Colour:          grey\n"},
      {Path("tabs.eps"), "\"cmyk\"", "Colour:          cmyk\n"},
      {Path("atend.eps"), "null", ""},
      {Path("after.eps"), "null", ""},
      // A grey TIFF preview says nothing of the PostScript it shows.
      {kData + "/doseps_tiffgray_8x8.eps", "null", ""},
  };
  for (const auto& c : cases) {
    const Outcome json = Epsx({"info", "--json", c.file});
    ASSERT_EQ(json.status, 0) << c.file << json.err;
    // The comma before the key and the brace and newline after the value fix colour as the last
    // key of the object.
    EXPECT_NE(json.out.find(std::string(",\"colour\":") + c.json + "}\n"), std::string::npos) << json.out;
    const Outcome fields = Epsx({"info", "--long", c.file});
    const size_t at = fields.out.find("Colour:");
    // Cuts out the line from "Colour:" up to and including its newline, hence the + 1, or gives an
    // empty string when there is no such line, which is what the cases with no colour expect.
    EXPECT_EQ(at == std::string::npos ? "" : fields.out.substr(at, fields.out.find('\n', at) + 1 - at), c.field)
        << fields.out;
  }
  // A file that could not be read says nothing either.
  EXPECT_NE(Epsx({"info", "--json", Path("missing.eps")}).out.find(",\"colour\":null}"), std::string::npos);
}

// What a PostScript file's header says of itself: each comment as a field
// and a JSON key (null when absent or deferred to the trailer); the first of
// each counts; a raster's header too.
TEST_F(EpsxCommands, InfoShowsTheHeaderComments) {
  // One file holds the competing values: a deferred bounding box that the trailer supplies, a
  // second creator, and a title after the header has ended. None of these may show up in the
  // report.
  WriteFile(Path("a.ps"),
            "%!PS-Adobe-3.0\n%%BoundingBox: (atend)\n%%HiResBoundingBox: 0 0 20.5 10\n%%Title: A \"title\"\n"
            "%%Creator: me\n%%Creator: not me\n%%CreationDate: 24 Dec 2026\n%%Pages: 1\n%%LanguageLevel: 2\n"
            "%%EndComments\n%%Title: after the header\n0 0 10 10 rectfill showpage\n%%Trailer\n"
            "%%BoundingBox: 0 0 21 10\n");
  const Outcome json = Epsx({"info", "--json", "a.ps"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The page count and language level are strings in JSON, copied as the file spells them. The
  // quotes in the title are escaped here but appear as they are in the --long output below.
  EXPECT_NE(json.out.find(",\"bounding_box\":null,\"hires_bounding_box\":\"0 0 20.5 10\",\"title\":\"A \\\"title\\\"\","
                          "\"creator\":\"me\",\"creation_date\":\"24 Dec 2026\",\"dsc_pages\":\"1\","
                          "\"language_level\":\"2\",\"colour\":null}"),
            std::string::npos)
      << json.out;
  const Outcome fields = Epsx({"info", "--long", "a.ps"});
  EXPECT_NE(fields.out.find("%%Title:         A \"title\"\n%%Creator:       me\n"), std::string::npos) << fields.out;
  EXPECT_EQ(fields.out.find("after the header"), std::string::npos);
  WriteFile(Path("in.pgm"), Pgm(3, 2, Pattern(3, 2)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "r.eps"}).status, 0);
  EXPECT_NE(Epsx({"info", "--json", "r.eps"}).out.find("\"bounding_box\":\"0 0 "), std::string::npos);
  // A DOS EPS file's PostScript section, behind its binary header.
  EXPECT_NE(Epsx({"info", "--json", kData + "/doseps_tiffgray_8x8.eps"}).out.find("\"bounding_box\":\"0 0 8 8\""),
            std::string::npos);
}

TEST_F(EpsxCommands, JsonEscapesOddFileNames) {
  WriteFile(Path("in.pgm"), Pgm(2, 2, Pattern(2, 2)));
  // The hyphens end the hex escapes, which would otherwise take in any hex digits that followed.
  // The name holds a quote, a backslash, a newline, a control byte, a byte that is not valid
  // UTF-8, and a valid two-byte character.
  const std::string odd = std::string("q\"b\\s\nc\x01-\xff-\xc3\xa9.eps");
  ASSERT_EQ(Epsx({"save", "in.pgm", odd}).status, 0);
  Outcome json = Epsx({"info", "--json", odd});
  EXPECT_EQ(json.status, 0) << json.err;
  // The invalid byte 0xff becomes the lone surrogate U+DCFF, that is 0xDC00 plus the byte, so the
  // original name can be recovered from the JSON. The valid UTF-8 character passes through
  // unescaped.
  const std::string expected =
      "{\"file\":\"q\\\"b\\\\s\\nc\\u0001-\\udcff-\xc3\xa9.eps\",\"filter\":\"eps\",";
  EXPECT_EQ(json.out.substr(0, expected.size()), expected);
  // And the odd name loads too.
  EXPECT_EQ(Epsx({"convert", odd, "o.pgm"}).status, 0);
  EXPECT_EQ(ReadFile(Path("o.pgm")), ReadFile(Path("in.pgm")));
}

// A DOS EPS file whose PostScript section the PostScript companion cannot
// draw loads its TIFF preview, and epsx says so on standard error.
TEST_F(EpsxCommands, APreviewInPlaceOfFailedPostScriptIsReported) {
  const std::string dos = ReadFile(kData + "/doseps_tiff4_8x8.eps");
  // The binary header of a DOS EPS file is 30 bytes long, so the reads at offsets 20 and 24 stay
  // inside the string.
  ASSERT_GE(dos.size(), 30u);
  // Reads a little-endian 32-bit number from its highest byte down: the bytes 1E 00 00 00 give 30.
  // The cast to uint8_t keeps a char above 0x7F from being sign-extended into the upper bits.
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(dos[at + i]);
    return v;
  };
  // Offsets 20 and 24 of the header hold the start and the length of the TIFF section.
  const std::string tiff = dos.substr(le32(20), le32(24));
  WriteFile(Path("broken.eps"),
            kvtest::DosEpsOf("%!PS-Adobe-3.0 EPSF-3.0\n%%EndComments\nnosuchoperator\n%%EOF\n", std::nullopt, tiff));
  WriteFile(Path("sound.eps"), dos);
  // The message ends in a different word for each command, "loaded" for convert and "taken" for
  // info, so the common part stops just before it. The fallback counts as success and the exit
  // status stays 0.
  const std::string note =
      "epsx: broken.eps: the PostScript section could not be drawn (ERROR_RENDER_FAILED); the TIFF preview was ";
  Outcome converted = Epsx({"convert", "broken.eps", "broken.png"});
  EXPECT_EQ(converted.status, 0);
  EXPECT_EQ(converted.err, note + "loaded\n");
  Outcome described = Epsx({"info", "broken.eps"});
  EXPECT_EQ(described.status, 0);
  EXPECT_EQ(described.err, note + "taken\n");
  Outcome batch = Epsx({"convert", "--format", "pgm", "--jobs", "2", "broken.eps", "sound.eps"});
  EXPECT_EQ(batch.status, 0);
  // In a batch the note is searched for and not compared whole, since standard error covers both
  // files. The sound file must not be given such a note.
  EXPECT_NE(batch.err.find(note + "loaded\n"), std::string::npos) << batch.err;
  EXPECT_EQ(batch.err.find("sound.eps: the PostScript"), std::string::npos) << batch.err;
  // The preview's own picture, as the preview alone gives it.
  ASSERT_EQ(Epsx({"convert", "--skip-postscript", "sound.eps", "preview.png"}).status, 0);
  EXPECT_EQ(ReadFile(Path("broken.png")), ReadFile(Path("preview.png")));
}

// A table of command lines with their exit status and message: 0 for success, 1 when a file could
// not be handled, 2 when the command line itself is wrong. After the table, the directory is
// checked for leftovers.
TEST_F(EpsxCommands, ExitStatusAndMessages) {
  WriteFile(Path("in.pgm"), Pgm(2, 2, Pattern(2, 2)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "ok.eps"}).status, 0);
  WriteFile(Path("cut.eps"), ReadFile(kData + "/eps/grey_2x2_last_row_cut_short.eps"));
  // The eight signature bytes are right and the rest is not, so save takes the file for a PNG and
  // reports damage instead of an unknown format.
  WriteFile(Path("junk.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
  fs::create_directory(Path("sub"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the exact message, or its beginning
  };
  // The batch case runs with one job, so the missing file is reported first and its message can be
  // matched as the beginning of standard error. Messages for a wrong option need only "ok.eps" or
  // names that do not exist, because the command line is judged before any file is opened.
  const Case cases[] = {
      {{"convert", "ok.eps", "ok.png"}, 0, ""},
      // The system's reason for every file that could not be opened, on every command.
      {{"convert", "missing.eps", "o.png"},
       1,
       "epsx: missing.eps: ERROR_FILE_OPEN (-10): The file could not be opened. (No such file or directory)\n"},
      {{"convert", "sub", "o.png"}, 1, "epsx: sub: ERROR_FILE_OPEN (-10): The file could not be opened. (Is a directory)\n"},
      {{"convert", "--format", "pgm", "--jobs", "1", "missing.eps", "sub"},
       1,
       "epsx: missing.eps: ERROR_FILE_OPEN (-10): The file could not be opened. (No such file or directory)\n"},
      {{"info", "missing.eps"}, 1, "epsx: missing.eps: ERROR_FILE_OPEN (-10): The file could not be opened. (No such file or directory)\n"},
      {{"info", "sub"}, 1, "epsx: sub: ERROR_FILE_OPEN (-10): The file could not be opened. (Is a directory)\n"},
      {{"save", "missing.pgm", "o.eps"}, 1, "epsx: missing.pgm: ERROR_FILE_OPEN (-10): The file could not be opened. (No such file or directory)\n"},
      {{"save", "sub", "o.eps"}, 1, "epsx: sub: ERROR_FILE_OPEN (-10): The file could not be opened. (Is a directory)\n"},
      {{"save", "--force", "in.pgm", "sub"}, 1, "epsx: sub: ERROR_FILE_CREATE (-14): The output file could not be created. (Is a directory)\n"},
      {{"convert", "ok.eps", "sub/no/o.png"},
       1,
       "epsx: ok.eps: ERROR_FILE_CREATE (-14): The output file could not be created. (sub/no/o.png: No such file or directory)\n"},
      {{"convert", "cut.eps", "o.png"},
       1,
       "epsx: cut.eps: ERROR_FILE_READ (-7): The file could not be read in full.\n"},
      {{"convert", "in.pgm", "o.png"},
       1,
       "epsx: in.pgm: ERROR_NO_FILTER (-1003): No filter recognised the file.\n"},
      {{"convert", "--filter", "tiff", "ok.eps", "o.png"}, 1, "epsx: ok.eps: "},
      {{"info", "--filter", "eps", "in.pgm"}, 1, "epsx: in.pgm: ERROR_NO_FILTER (-1003)"},
      {{"save", "junk.png", "o.eps"}, 1, "epsx: junk.png: ERROR_DAMAGED_FILE (-1007): "},
      {{"save", "ok.eps", "o.eps"}, 1, "epsx: ok.eps: ERROR_INVALID_FORMAT (-9): "},
      {{"save", "in.pgm", "no/such/dir/o.eps"},
       1,
       "epsx: no/such/dir/o.eps: ERROR_FILE_CREATE (-14): The output file could not be created. (No such file or directory)\n"},
      {{}, 2, "Usage: epsx"},
      {{"frobnicate"}, 2, "epsx: unknown command 'frobnicate'\n"},
      {{"convert", "ok.eps"}, 2, "epsx: an output is needed"},
      {{"convert", "ok.eps", "o.gif"}, 2, "epsx: 'o.gif': the output's extension"},
      {{"convert", "--mode", "1", "ok.eps", "o.png"}, 2, "epsx: --mode must be 0, 2 or 3\n"},
      {{"convert", "--read-buffer", "0", "ok.eps", "o.png"}, 2, "epsx: --read-buffer"},
      {{"convert", "--filter", "gif", "ok.eps", "o.png"}, 2, "epsx: --filter must be"},
      {{"convert", "--jobs", "x", "a.eps", "b.eps", "c.eps"}, 2, "epsx: --jobs"},
      {{"convert", "--outdir", "nowhere", "ok.eps"}, 2, "epsx: --outdir 'nowhere' is not a directory"},
      {{"convert", "--bogus", "ok.eps", "o.png"},
       2,
       "epsx: unknown option '--bogus'\nTry 'epsx convert --help'.\n"},
      {{"info"}, 2, "epsx: no file given"},
      {{"info", "--json=1", "ok.eps"}, 2, "epsx: option '--json' takes no value"},
      {{"save", "in.pgm"}, 2, "epsx: save takes IN and OUT"},
  };
  for (const auto& c : cases) {
    Outcome r = Epsx(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    // Only as much of standard error as the case gives is compared, so a case with an empty text
    // checks the exit status alone.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << line;
    // A usage error must leave standard output empty, so a pipeline never receives a message as
    // data. The run with no arguments is exempt from this check.
    if (c.status == 2 && !c.args.empty()) {
      EXPECT_TRUE(r.out.empty()) << line;
    }
  }
  // Nothing is left of the failed conversions, not even a temporary file.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "in.pgm" || name == "ok.eps" || name == "ok.png" || name == "cut.eps" ||
                name == "junk.png" || name == "sub")
        << name;
  }
}

// An output over a symbolic link is written through to the file the link
// names; a replaced output keeps its permissions, without setuid; a FIFO is
// never replaced by a plain file.
TEST_F(EpsxCommands, OutputsWriteThroughLinksAndKeepTheReplacedFilesMode) {
  WriteFile(Path("in.pgm"), Pgm(2, 2, Pattern(2, 2)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "in.eps"}).status, 0);
  fs::create_directory(Path("sub"));
  WriteFile(Path("sub/real.pgm"), "OLD");
  // The mode is setuid plus 0640. Finding exactly 0640 afterwards shows both that the permissions
  // were carried over and that the setuid bit was dropped.
  ASSERT_EQ(::chmod(Path("sub/real.pgm").c_str(), 04640), 0);
  // The target is relative, so it is resolved from the directory that holds the link.
  fs::create_symlink("sub/real.pgm", Path("link.pgm"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "in.eps", "link.pgm"}, {"save", "--force", "in.pgm", "link.pgm"}}) {
    Outcome r = Epsx(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(fs::is_symlink(Path("link.pgm"))) << args[0];
    EXPECT_NE(ReadFile(Path("sub/real.pgm")), "OLD") << args[0];
    EXPECT_EQ(fs::status(Path("sub/real.pgm")).permissions(), fs::perms(0640)) << args[0];
    // Puts back the old content and mode for the second command. Otherwise the "OLD" check would
    // pass on what convert had already written, and the setuid bit would already be gone.
    WriteFile(Path("sub/real.pgm"), "OLD");
    ASSERT_EQ(::chmod(Path("sub/real.pgm").c_str(), 04640), 0);
  }
  // The one entry is real.pgm. The subdirectory is looked at because the real file lies there and
  // not beside the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("sub")), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // Nothing reads from this FIFO, so a plain open for writing would block. The command has to
  // notice the file type first and fail with status 1.
  ASSERT_EQ(::mkfifo(Path("fifo.pgm").c_str(), 0644), 0);
  Outcome r = Epsx({"convert", "in.eps", "fifo.pgm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_fifo(Path("fifo.pgm")));
}

// PBM, plain and raw, stays black and white at 1 bit; the layout options
// reach the file; words and numbers they do not take are usage errors.
TEST_F(EpsxCommands, SaveKeepsBlackAndWhiteAndTakesTheLayoutOptions) {
  // 10 x 2: a raw row holds two bytes, the second one partly padding.
  WriteFile(Path("raw.pbm"), std::string("P4\n10 2\n\xA5\x80\x0F\x40", 12));
  WriteFile(Path("plain.pbm"), "P1\n# a comment\n10 2\n1010010110\n0 0 0 0 1 1 1 1 0 1\n");
  const std::string pgmOfBoth = Pgm(10, 2, {0, 255, 0, 255, 255, 0, 255, 0, 0, 255,
                                             255, 255, 255, 255, 0, 0, 0, 0, 255, 0});
  for (const char* in : {"raw.pbm", "plain.pbm"}) {
    SCOPED_TRACE(in);
    for (const char* compress : {"none", "rle", "flate"}) {
      ASSERT_EQ(Epsx({"save", "--compress", compress, "--dpi", "72", in, "a.eps"}).status, 0);
      Outcome info = Epsx({"info", "--long", "a.eps"});
      EXPECT_NE(info.out.find("BitsPerPixel:    1\n"), std::string::npos) << info.out;
      EXPECT_NE(info.out.find("%%BoundingBox:   0 0 10 2\n"), std::string::npos) << info.out;
      ASSERT_EQ(Epsx({"convert", "--force", "a.eps", "back.pgm"}).status, 0);
      EXPECT_EQ(ReadFile(Path("back.pgm")), pgmOfBoth) << compress;
    }
  }
  ASSERT_EQ(Epsx({"save", "--colour", "cmyk", "raw.pbm", "c.eps"}).status, 0);
  EXPECT_NE(Epsx({"info", "--long", "c.eps"}).out.find("BitsPerPixel:    32\n"), std::string::npos);
  for (std::vector<std::string> bad : {std::vector<std::string>{"--colour", "purple"}, {"--compress", "zip"},
                                       {"--dpi", "0"}, {"--dpi", "100000"}, {"--dpi", "7x"}}) {
    std::vector<std::string> args = {"save"};
    args.insert(args.end(), bad.begin(), bad.end());
    args.insert(args.end(), {"raw.pbm", "b.eps"});
    Outcome r = Epsx(args);
    EXPECT_EQ(r.status, 2) << bad[0] << " " << bad[1];
    EXPECT_NE(r.err.find(bad[0]), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("b.eps")));
  }
}

TEST_F(EpsxCommands, BadPicturesFailCleanly) {
  const std::string damaged = "ERROR_DAMAGED_FILE (-1007)";
  const std::pair<std::string, std::string> cases[] = {
      {"P5\n3 3\n255\nab", damaged},                                  // ends inside the samples
      {"P5\n512 2100\n255\n" + std::string(1060000, 'x'), damaged},  // ends in a later read
      {"P5\n100000 100000\n255\n", "ERROR_IMAGE_TOO_LARGE (-1001)"},  // far above the pixel limit
      {"P5\n0 3\n255\n", damaged},                                    // empty
      {"P5\n2 2\n0\n\x00\x00\x00\x00"s, damaged},                     // maxval 0
      {"P5\n2 2\n70000\n", damaged},                                  // maxval too large
      {"P5\n99999999999999999999 2\n255\n", damaged},                 // number that overflows
      {"P2\n2 2\n255\n1 2 3", damaged},                               // plain, a sample missing
      {"P2\n1 1\n7\n9", damaged},                                     // plain, sample above maxval
      {"P6\n2 1\n255\n\x01\x02\x03", damaged},                        // colour, short
      {"P5", damaged},                                                // header only
      {"P7\nWIDTH 1\n", "ERROR_INVALID_FORMAT (-9)"},                // a kind that is not read
      {"P4\n9 2\n\x80\x00\x80", damaged},                               // raw PBM, short
      {"P1\n2 1\n1 2", damaged},                                      // plain PBM, a digit not 0 or 1
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), damaged},    // PNG cut in its header
  };
  for (const auto& [bytes, code] : cases) {
    WriteFile(Path("bad.pnm"), bytes);
    Outcome r = Epsx({"save", "bad.pnm", "o.eps"});
    EXPECT_EQ(r.status, 1) << bytes;
    EXPECT_EQ(r.err.rfind("epsx: bad.pnm: " + code + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(Path("o.eps")));
  }
}

// A lone hyphen stands for standard input or output, and the second argument of Epsx names the
// file fed to standard input. Each piped result is compared with the same command run on named
// files.
TEST_F(EpsxCommands, StandardInputAndOutput) {
  const std::string pgm = Pgm(6, 3, Pattern(6, 3));
  WriteFile(Path("in.pgm"), pgm);
  // epsx save - x.eps < x.pgm
  ASSERT_EQ(Epsx({"save", "-", "x.eps"}, "in.pgm").status, 0);
  ASSERT_EQ(Epsx({"save", "in.pgm", "y.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("x.eps")), ReadFile(Path("y.eps")));
  // cat x.eps | epsx convert - - > x.png
  Outcome piped = Epsx({"convert", "-", "-"}, "x.eps");
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(Epsx({"convert", "x.eps", "x.png"}).status, 0);
  EXPECT_EQ(piped.out, ReadFile(Path("x.png")));
  Outcome pgmOut = Epsx({"convert", "--format", "pgm", "-", "-"}, "x.eps");
  EXPECT_EQ(pgmOut.out, pgm);
  Outcome saved = Epsx({"save", "-", "-"}, "in.pgm");
  EXPECT_EQ(saved.out, ReadFile(Path("x.eps")));
  Outcome info = Epsx({"info", "--json", "-"}, "x.eps");
  EXPECT_NE(info.out.find("{\"file\":\"-\",\"filter\":\"eps\",\"result\":1,"), std::string::npos) << info.out;
  // A failure sends nothing to standard output.
  WriteFile(Path("cut.eps"), ReadFile(kData + "/eps/grey_2x2_last_row_cut_short.eps"));
  // The damage lies in the last row, so empty output shows that convert sends nothing ahead while
  // it is still reading.
  Outcome failed = Epsx({"convert", "-", "-"}, "cut.eps");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.out.empty());
  EXPECT_EQ(failed.err.rfind("epsx: -: ERROR_FILE_READ (-7)", 0), 0u) << failed.err;
}

// A full standard output: the output is named once, the system's reason
// given, for convert and save alike; what info and the help texts print is
// checked as well.
TEST_F(EpsxCommands, AFullStandardOutputSaysWhy) {
  WriteFile(Path("in.pgm"), Pgm(2, 2, Pattern(2, 2)));
  ASSERT_EQ(Epsx({"save", "in.pgm", "ok.eps"}).status, 0);
  Outcome convert = Epsx({"convert", "ok.eps", "-"}, "", "/dev/full");
  EXPECT_EQ(convert.status, 1);
  EXPECT_EQ(convert.err,
            "epsx: ok.eps: ERROR_FILE_WRITE (-5): The file could not be written in full. (standard output: No "
            "space left on device)\n");
  Outcome save = Epsx({"save", "in.pgm", "-"}, "", "/dev/full");
  EXPECT_EQ(save.status, 1);
  EXPECT_EQ(save.err, "epsx: -: ERROR_FILE_WRITE (-5): The file could not be written in full. (No space left on device)\n");
  // Every command that prints, its texts long or short: the run fails, and says so.
  const std::vector<std::string> printing[] = {
      {"--help"}, {"help"}, {"--version"}, {"info", "ok.eps"}, {"info", "--json", "ok.eps"},
      {"info", "--long", "ok.eps", "ok.eps"}, {"info", "--help"}, {"convert", "--help"}, {"save", "--help"},
  };
  for (const auto& args : printing) {
    Outcome r = Epsx(args, "", "/dev/full");
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_NE(r.err.find("epsx: standard output: "), std::string::npos) << args[0] << " " << args.back() << ": " << r.err;
  }
}

// Help that was asked for goes to standard output with status 0 and nothing on standard error,
// unlike the usage errors, which give status 2.
TEST_F(EpsxCommands, HelpOnEveryCommand) {
  for (const char* command : {"info", "convert", "save"}) {
    Outcome r = Epsx({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("Usage: epsx ") + command, 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty());
  }
  Outcome main = Epsx({"--help"});
  EXPECT_EQ(main.status, 0);
  // The two spaces match the indented list of commands in the main help and not a mention of the
  // word elsewhere in a sentence.
  for (const char* command : {"info", "convert", "save"})
    EXPECT_NE(main.out.find(std::string("  ") + command), std::string::npos);
  Outcome version = Epsx({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("epsx ", 0), 0u);
}

}  // namespace
}  // namespace tooltest
