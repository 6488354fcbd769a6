// The writer's layouts with choices: every colour, compression and box
// resolution read back exactly through the filter (no renderer) and through
// Ghostscript; the codecs under them; what the look for filtered samples
// takes and what it leaves to the renderer; damaged data as a clear answer.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "eps_layouts.h"
#include "eps_test_support.h"
#include "filtered_raster.h"
#include "kvhost.h"
#include "raster_codecs.h"

namespace {

using epstest::EpsTest;
using epstest::TempPath;
using Layouts = EpsTest;

// --- pictures --------------------------------------------------------------------

enum class Kind { kColour, kGrey, kTwoLevel };

// 16 x 8 pixels: whole points at 72, 96 and 144 dpi.
constexpr int kWidth = 16, kHeight = 8;

// RGB samples of the picture, row after row.
std::vector<uint8_t> Picture(Kind kind) {
  std::vector<uint8_t> rgb(3 * kWidth * kHeight);
  // A fixed seed makes the picture the same on each call, so a test can save one copy and compare
  // the file read back with those very bytes. The multiply and add wrap in 32 bits, as unsigned
  // arithmetic allows.
  uint32_t seed = 7;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Red and green come from two different bytes of the state, and blue is a ramp that reaches
    // 127 * 2 = 254 at the last pixel, so it never wraps.
    uint8_t r = static_cast<uint8_t>(seed >> 16), g = static_cast<uint8_t>(seed >> 8), b = static_cast<uint8_t>(i * 2);
    if (i < 8) r = g = b = static_cast<uint8_t>(i < 4 ? 0 : 255);  // the extremes, in every kind
    if (kind != Kind::kColour) g = b = r;
    // The low bit of red picks the level. The extremes set above survive this: 0 is even and stays
    // 0, 255 is odd and stays 255, so both levels are sure to occur.
    if (kind == Kind::kTwoLevel) r = g = b = (r & 1) != 0 ? 255 : 0;
    rgb[3 * i] = r, rgb[3 * i + 1] = g, rgb[3 * i + 2] = b;
  }
  return rgb;
}

// The picture as the kernel bitmap a host saves: 8-bit grey for grey kinds, RGB for colour.
void MakeBitmap(Kind kind, const std::vector<uint8_t>& rgb, KvBitmapDesc* bitmap) {
  *bitmap = KvBitmapDesc{};
  bitmap->StructSize = sizeof *bitmap;
  const bool grey = kind != Kind::kColour;
  // A fatal assertion needs a function that returns void, so the bitmap goes out through the
  // pointer. The caller then owns the pixels and has to release them with KernelFreeBitmap.
  ASSERT_EQ(KernelInitBitmap(bitmap, sizeof *bitmap, kWidth, kHeight, grey ? 8 : 24), SUCCESS);
  bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
  bitmap->Order = KV_ORDER_RGB;
  bitmap->ColorCount = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The source is packed at 48 bytes a row, while the bitmap is stepped by its own
      // BytesPerLine, so any padding at the end of its rows does no harm.
      const uint8_t* p = &rgb[3 * (y * kWidth + x)];
      uint8_t* o = bitmap->Pixels + y * bitmap->BytesPerLine;
      if (grey) {
        // The three samples of a grey pixel are equal, so the first one stands for the pixel.
        o[x] = p[0];
      } else {
        std::memcpy(o + 3 * x, p, 3);
      }
    }
  }
}

// Ghostscript's drawing of the file at dpi as RGB, cropped to the box.
bool GhostscriptRgb(const std::string& path, int dpi, int* w, int* h, std::vector<uint8_t>* rgb) {
  // The inks of CMYK samples are made light as the filter makes them, not
  // through colour profiles.
  const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -dUseFastColor -r" + std::to_string(dpi) +
                              " -sDEVICE=ppmraw -sOutputFile=- '" + path + "' 2>/dev/null";
  // The drawing arrives on standard output, so no second file has to be cleaned up. Messages are
  // thrown away, since one mixed into the stream would spoil the samples.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) data.append(buffer, n);
  // pclose hands back the exit status, so a Ghostscript that is missing or stops with an error is
  // told apart from one that drew something.
  if (::pclose(pipe) != 0) return false;
  // P6, then width, height and maxval between blanks and comment lines.
  size_t at = 2;
  int fields[3] = {};
  // Blanks and comment lines may alternate before a number, so the inner loop goes round until it
  // meets something that is neither. At the end of the data a field simply stays 0, and the check
  // further down refuses the result.
  for (int& field : fields) {
    for (;;) {
      while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
      if (at >= data.size() || data[at] != '#') break;
      while (at < data.size() && data[at] != '\n') ++at;
    }
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) field = field * 10 + (data[at++] - '0');
  }
  *w = fields[0];
  *h = fields[1];
  // Exactly one byte separates maxval from the samples. Skipping blanks in a loop here would eat a
  // first sample that happens to be 10 or 32.
  ++at;
  const size_t bytes = static_cast<size_t>(*w) * static_cast<size_t>(*h) * 3;
  // The mark that was stepped over unread is tested here, along with the depth. The size has to
  // match to the byte, so truncated output and a second page are both refused.
  if (data.compare(0, 2, "P6") != 0 || fields[2] != 255 || data.size() != at + bytes) return false;
  rgb->assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  return true;
}

// One way to save a picture and what must come back. The colour and compress members are the save
// flags as passed, while bits and compression are what the filter should report after reading the
// file.
struct LayoutCase {
  const char* what;
  Kind kind;
  uint32_t colour;
  uint32_t compress;
  int dpi;
  int32_t bits;  // what the filter finds
  const char* compression;
};

// Every colour against every compression, at three box resolutions.
std::vector<LayoutCase> AllLayouts() {
  // The list holds 99 cases: 27 for the colour picture, which skips grey, and 36 for each of the
  // other two. Resolution is the innermost loop and compression the next one out, and the
  // read-back test picks its Ghostscript runs by that order.
  std::vector<LayoutCase> cases;
  struct Colour {
    const char* name;
    uint32_t bits;
  };
  const Colour colours[] = {{"auto", KV_SAVE_COLOUR_AUTO}, {"rgb", KV_SAVE_COLOUR_RGB}, {"cmyk", KV_SAVE_COLOUR_CMYK},
                            {"grey", KV_SAVE_COLOUR_GREY}};
  const std::pair<uint32_t, const char*> compressions[] = {
      {KV_SAVE_COMPRESS_NONE, "None"}, {KV_SAVE_COMPRESS_RLE, "RunLength"}, {KV_SAVE_COMPRESS_FLATE, "Flate"}};
  for (Kind kind : {Kind::kColour, Kind::kGrey, Kind::kTwoLevel}) {
    for (const Colour& c : colours) {
      // Colour made grey is its luma, not its colour: not a read-back.
      if (kind == Kind::kColour && c.bits == KV_SAVE_COLOUR_GREY) continue;
      for (auto [compress, name] : compressions) {
        for (int dpi : {72, 96, 144}) {
          // An explicit colour choice fixes the depth whatever the picture holds, while auto goes
          // by the content. A two-level picture is thus expected at 1 bit under auto but at 8 bits
          // when grey is asked for.
          int32_t bits = c.bits == KV_SAVE_COLOUR_RGB ? 24 : c.bits == KV_SAVE_COLOUR_CMYK ? 32 : 8;
          if (c.bits == KV_SAVE_COLOUR_AUTO) bits = kind == Kind::kColour ? 24 : kind == Kind::kGrey ? 8 : 1;
          // Flate rows go through the PNG predictor.
          const char* compression = compress == KV_SAVE_COMPRESS_FLATE ? "Flate PNG" : name;
          cases.push_back({c.name, kind, c.bits, compress, dpi, bits, compression});
        }
      }
    }
  }
  return cases;
}

// Keeps the low byte of each character, which is enough for the plain ASCII names compared here.
// The text has to end in a zero.
std::string Narrow(const KV_WCHAR* wide) {
  std::string out;
  for (; *wide != 0; ++wide) out += static_cast<char>(*wide);
  return out;
}

TEST_F(Layouts, EveryLayoutReadsBackExactlyThroughTheFilterAndGhostscript) {
  const std::vector<LayoutCase> cases = AllLayouts();
  for (size_t n = 0; n < cases.size(); ++n) {
    const LayoutCase& c = cases[n];
    const std::string label = std::string(c.what) + " kind " + std::to_string(static_cast<int>(c.kind)) +
                              " compress " + std::to_string(c.compress) + " dpi " + std::to_string(c.dpi);
    SCOPED_TRACE(label);
    const std::vector<uint8_t> rgb = Picture(c.kind);
    KvBitmapDesc bitmap;
    MakeBitmap(c.kind, rgb, &bitmap);
    const std::string path = TempPath("layout.eps");
    // The shift binds tighter than the bar, so the resolution moves to its own field before the
    // three parts are joined.
    const uint32_t flags = c.colour | c.compress | static_cast<uint32_t>(c.dpi) << KV_SAVE_DPI_SHIFT;
    ASSERT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", flags), SUCCESS);
    KernelFreeBitmap(&bitmap);

    // The filter: recognised as a raster of its own depth, decoded without a renderer.
    KvHostRows rows{};
    rows.StructSize = sizeof rows;
    KvFileInfo info{};
    char filter[16] = {};
    // Rows are asked for as RGB whatever the file stores, so grey, two-level and CMYK files can
    // all be compared with the same samples the picture started from.
    ASSERT_EQ(KvHostLoadRows(path.c_str(), nullptr, KV_ROWS_RGB, &rows, &info, filter, sizeof filter), SUCCESS);
    EXPECT_STREQ(filter, "eps");
    EXPECT_EQ(info.Format, FORMAT_EPS);
    EXPECT_EQ(info.BitsPerPixel, c.bits);
    EXPECT_EQ(Narrow(info.Compression), c.compression);
    ASSERT_EQ(rows.Width, kWidth);
    ASSERT_EQ(rows.Height, kHeight);
    // One comparison covers all 384 bytes, so it also requires the rows to lie packed, 48 bytes
    // apart. The size is asserted first because the comparison reads that much without looking.
    EXPECT_TRUE(std::memcmp(rows.Pixels, rgb.data(), rgb.size()) == 0);
    KvHostFreeRows(&rows);

    // Ghostscript at the box resolution: the box holds the pixels exactly.
    // Each layout is drawn at one of the three resolutions, in turn, which
    // keeps the test to a few seconds.
    if (n / 3 % 3 != n % 3) continue;
    // The cases that get here are n = 0, 4, 8, then 9, 13, 17 and so on, 33 of the 99. Because
    // compression is the loop just outside resolution, uncompressed files are drawn at 72 dpi,
    // run-length ones at 96 and Flate ones at 144. Reordering the loops in AllLayouts changes this
    // pairing.
    int w = 0, h = 0;
    std::vector<uint8_t> drawn;
    ASSERT_TRUE(GhostscriptRgb(path, c.dpi, &w, &h, &drawn));
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    EXPECT_TRUE(drawn == rgb);
  }
}

// The tool's default on a grey picture: the default layout, byte for byte,
// whether the box resolution is left out or named as 96.
TEST_F(Layouts, GreyHexRowsAtTheDefaultResolutionAreTheDefaultLayout) {
  const std::vector<uint8_t> rgb = Picture(Kind::kGrey);
  KvBitmapDesc bitmap;
  MakeBitmap(Kind::kGrey, rgb, &bitmap);
  // The three files need names of their own, since they are compared after all of them have been
  // written.
  const std::string plain = TempPath("plain.eps"), chosen = TempPath("chosen.eps"), named = TempPath("named.eps");
  ASSERT_EQ(KvHostSave(plain.c_str(), &bitmap, "eps"), SUCCESS);
  ASSERT_EQ(KvHostSaveWith(chosen.c_str(), &bitmap, "eps", KV_SAVE_COLOUR_AUTO), SUCCESS);
  ASSERT_EQ(KvHostSaveWith(named.c_str(), &bitmap, "eps", KV_SAVE_COLOUR_AUTO | 96u << KV_SAVE_DPI_SHIFT), SUCCESS);
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(epstest::ReadFile(chosen), epstest::ReadFile(plain));
  EXPECT_EQ(epstest::ReadFile(named), epstest::ReadFile(plain));
}

// The box at 72 dpi is the picture's size in points; at a resolution that
// gives no whole points, the box is rounded up and the exact one stated.
TEST_F(Layouts, TheBoxFollowsTheResolution) {
  const std::vector<uint8_t> rgb = Picture(Kind::kColour);
  KvBitmapDesc bitmap;
  MakeBitmap(Kind::kColour, rgb, &bitmap);
  // A side of the box is pixels * 72 / dpi. At 96 dpi, also used when no resolution is given, 16 x
  // 8 pixels make 12 x 6 points. At 100 dpi they make 11.52 x 5.76, which rounds up to 12 x 6 and
  // needs the exact box beside it.
  struct {
    uint32_t flags;
    const char* box;
    // Null where the case does not look for an exact box.
    const char* hires;
  } cases[] = {
      {KV_SAVE_COLOUR_RGB | KV_SAVE_COMPRESS_FLATE | 72u << KV_SAVE_DPI_SHIFT, "%%BoundingBox: 0 0 16 8\r\n", nullptr},
      {KV_SAVE_COLOUR_RGB | KV_SAVE_COMPRESS_FLATE, "%%BoundingBox: 0 0 12 6\r\n", nullptr},
      {KV_SAVE_COLOUR_RGB | KV_SAVE_COMPRESS_RLE | 100u << KV_SAVE_DPI_SHIFT, "%%BoundingBox: 0 0 12 6\r\n",
       "%%HiResBoundingBox: 0 0 11.5200 5.7600\r\n"},
      {KV_SAVE_COLOUR_RGB | 72u << KV_SAVE_DPI_SHIFT, "%%BoundingBox: 0 0 16 8\r\n", nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = TempPath("box.eps");
    ASSERT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", c.flags), SUCCESS);
    const std::string text = epstest::ReadFile(path);
    // The line end is part of the text searched for, so a box of 12 6 cannot be found inside one
    // of 12 60. The start of the file is printed on failure to show what was written instead.
    EXPECT_NE(text.find(c.box), std::string::npos) << c.flags << "\n" << text.substr(0, 200);
    if (c.hires != nullptr) {
      EXPECT_NE(text.find(c.hires), std::string::npos) << c.flags;
    }
  }
  KernelFreeBitmap(&bitmap);
}

// A bitmap stored bottom row first is written top row first, in every encoding.
TEST_F(Layouts, BottomUpBitmapsAreWrittenTopRowFirst) {
  const std::vector<uint8_t> rgb = Picture(Kind::kColour);
  KvBitmapDesc bitmap;
  MakeBitmap(Kind::kColour, rgb, &bitmap);
  // The same picture, its rows stored the other way round.
  std::vector<uint8_t> row(static_cast<size_t>(bitmap.BytesPerLine));
  // Half the height is enough, because each step swaps a pair: 0 with 7, down to 3 with 4. Going
  // through all eight rows would swap them back again.
  for (int y = 0; y < kHeight / 2; ++y) {
    uint8_t* a = bitmap.Pixels + y * bitmap.BytesPerLine;
    uint8_t* b = bitmap.Pixels + (kHeight - 1 - y) * bitmap.BytesPerLine;
    std::memcpy(row.data(), a, row.size());
    std::memcpy(a, b, row.size());
    std::memcpy(b, row.data(), row.size());
  }
  // The rows have moved and the label moves with them, so the bitmap still shows the same picture
  // and the expected samples stay as they were.
  bitmap.ViewPerspective = KV_VIEW_BOTTOM_LEFT;
  for (uint32_t compress : {KV_SAVE_COMPRESS_NONE, KV_SAVE_COMPRESS_RLE, KV_SAVE_COMPRESS_FLATE}) {
    const std::string path = TempPath("bottom_up.eps");
    ASSERT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", KV_SAVE_COLOUR_AUTO | compress), SUCCESS);
    KvHostRows rows{};
    rows.StructSize = sizeof rows;
    ASSERT_EQ(KvHostLoadRows(path.c_str(), nullptr, KV_ROWS_RGB, &rows, nullptr, nullptr, 0), SUCCESS);
    EXPECT_TRUE(rows.Width == kWidth && rows.Height == kHeight &&
                std::memcmp(rows.Pixels, rgb.data(), rgb.size()) == 0)
        << compress;
    KvHostFreeRows(&rows);
  }
  KernelFreeBitmap(&bitmap);
}

// Every block the chosen layouts take, on the way out and on the way back
// in, failed in turn: ERROR_NO_MEMORY, no file, nothing left behind.
TEST_F(Layouts, EveryFailedAllocationIsNoMemoryAndLeavesNothing) {
  const std::vector<uint8_t> rgb = Picture(Kind::kColour);
  KvBitmapDesc bitmap;
  MakeBitmap(Kind::kColour, rgb, &bitmap);
  const std::string path = TempPath("failing.eps");
  for (uint32_t compress : {KV_SAVE_COMPRESS_NONE, KV_SAVE_COMPRESS_RLE, KV_SAVE_COMPRESS_FLATE}) {
    SCOPED_TRACE(compress);
    const uint32_t flags = KV_SAVE_COLOUR_CMYK | compress;
    // A save that succeeds is counted first, and the difference tells how many allocations there
    // are to fail. Nothing has to be adjusted by hand when a layout takes more or fewer blocks.
    const int64_t before = KernelDebugAllocationCount();
    ASSERT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", flags), SUCCESS);
    const int64_t saves = KernelDebugAllocationCount() - before;
    // Keeps the loop below from passing because it had hardly anything to run over.
    ASSERT_GT(saves, 2);
    const std::string good = epstest::ReadFile(path);
    for (int64_t n = 1; n <= saves; ++n) {
      // The file of the successful save, or one left by an earlier round, would otherwise be
      // mistaken for output of this failed save.
      std::remove(path.c_str());
      KernelDebugFailAllocation(n);
      EXPECT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", flags), ERROR_NO_MEMORY) << n;
      // Failing is switched off before the checks, so that it cannot reach any allocation other
      // than the one aimed at.
      KernelDebugFailAllocation(0);
      EXPECT_FALSE(std::ifstream(path).good()) << n;
      // Zero is expected while the source bitmap still holds its pixels, so this check relies on
      // those not being counted as live blocks.
      EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
    }
    // The failed saves left no file, so the good bytes kept above are put back for the loading
    // half.
    epstest::WriteFile(path, good);
    KvHostOptions options;
    KvHostDefaultOptions(&options);
    options.FilterName = "eps";
    KvBitmapDesc loaded{};
    const int64_t start = KernelDebugAllocationCount();
    ASSERT_EQ(KvHostLoad(path.c_str(), &options, &loaded, nullptr, nullptr, 0), SUCCESS);
    const int64_t loads = KernelDebugAllocationCount() - start;
    KernelFreeBitmap(&loaded);
    for (int64_t n = 1; n <= loads; ++n) {
      KvBitmapDesc failed{};
      KernelDebugFailAllocation(n);
      EXPECT_EQ(KvHostLoad(path.c_str(), &options, &failed, nullptr, nullptr, 0), ERROR_NO_MEMORY) << n;
      KernelDebugFailAllocation(0);
      // Released before the counts are read, so whatever the failed load left in the record is not
      // taken for a leak.
      KernelFreeBitmap(&failed);
      EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
      EXPECT_EQ(KernelDebugLiveHandles(), 0) << n;
    }
  }
  KernelFreeBitmap(&bitmap);
}

// Bits that name no encoding are refused, and no file is left.
TEST_F(Layouts, ChoicesThatNameNothingAreRefused) {
  const std::vector<uint8_t> rgb = Picture(Kind::kColour);
  KvBitmapDesc bitmap;
  MakeBitmap(Kind::kColour, rgb, &bitmap);
  const std::string path = TempPath("refused.eps");
  // With all the bits of the compression field set at once, the value matches none of the three
  // encodings used in the other tests.
  EXPECT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", KV_SAVE_COLOUR_RGB | KV_SAVE_COMPRESS_MASK),
            ERROR_INVALID_PARAMETER);
  KernelFreeBitmap(&bitmap);
  EXPECT_FALSE(std::ifstream(path).good());
}

// --- codecs ------------------------------------------------------------------------

std::string Ascii85(const std::vector<uint8_t>& bytes) {
  eps::codec::Ascii85Encoder encoder;
  // Room covers what Put may write for this many bytes, and the extra 16 leave space for what
  // Finish adds. The string is cut to the length really written at the end.
  std::string out(eps::codec::Ascii85Encoder::Room(bytes.size()) + 16, '\0');
  size_t n = encoder.Put(bytes.data(), bytes.size(), out.data());
  // Finish has to come last and write just behind Put's output: it adds a group that is still
  // incomplete and the end mark.
  n += encoder.Finish(out.data() + n);
  out.resize(n);
  return out;
}

// Decodes text fed in pieces of `piece` bytes into room-limited outputs.
bool FromAscii85(const std::string& text, size_t piece, size_t room, std::vector<uint8_t>* out) {
  eps::codec::Ascii85Decoder decoder;
  size_t at = 0;
  std::vector<uint8_t> buffer(room);
  // The bound turns a decoder that stops making progress into a failed test instead of one that
  // hangs.
  for (int guard = 0; guard < 100000; ++guard) {
    size_t used = 0, made = 0;
    const size_t take = std::min(piece, text.size() - at);
    const auto state = decoder.Take(reinterpret_cast<const uint8_t*>(text.data()) + at, take, buffer.data(), room,
                                    &used, &made);
    at += used;
    // The output is taken over before the state is looked at, because the call that reports the
    // end may also have made the last bytes.
    out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(made));
    if (state == eps::codec::Ascii85Decoder::State::kEnd) return true;
    if (state == eps::codec::Ascii85Decoder::State::kError) return false;
    // Once the text is used up, the decoder is still called with nothing to read, so it can hand
    // over bytes that did not fit the output before. If such a call makes nothing either, the end
    // mark is missing.
    if (at == text.size() && made == 0) return false;
  }
  return false;
}

TEST(Codecs, Ascii85RoundTripsEveryTailAndZeroGroups) {
  // Lengths 0 to 12 go one by one, which covers every remainder of a four-byte group several
  // times. After that come 49, 86, 123, 160 and 197, long enough to need line breaks.
  for (size_t length = 0; length < 200; length += (length < 12 ? 1 : 37)) {
    std::vector<uint8_t> bytes(length);
    // Four zeros in every nine bytes fall on a group boundary at offsets 0 and 36, giving the
    // short form for a zero group. Elsewhere the zeros straddle groups and have to be written out
    // in full.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 9 < 4 ? 0 : i * 37);
    const std::string text = Ascii85(bytes);
    for (size_t line = 0, at = 0; (at = text.find("\r\n", line)) != std::string::npos; line = at + 2) {
      EXPECT_LE(at - line, static_cast<size_t>(eps::codec::kAscii85LineLength));
    }
    // With one byte in and one byte out at a time, the decoder must keep a half-read group and
    // half-delivered output between calls. The other pairs strain one side at a time, or neither.
    for (auto [piece, room] : {std::pair<size_t, size_t>{1, 1}, {3, 2}, {1000, 7}, {1000, 1000}}) {
      std::vector<uint8_t> back;
      ASSERT_TRUE(FromAscii85(text, piece, room, &back)) << length;
      EXPECT_EQ(back, bytes) << length << " piece " << piece << " room " << room;
    }
  }
  EXPECT_EQ(Ascii85(std::vector<uint8_t>(8, 0)), "zz~>\r\n");
}

TEST(Codecs, Ascii85RefusesWhatIsNoAscii85) {
  // Digits run from ! to u, which rules out the brace. The group s8W-! is worth 2^32 - 1, the
  // largest there is, so the same group ending in a double quote is one too many. In the last text
  // a z stands inside a group, where it is not allowed.
  for (const char* text : {"ab{cd~>", "s8W-\"s8W-!~>" /* above 2^32 */, "!~>" /* one digit alone */, "ab~x", "abz~>"}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(FromAscii85(text, 100, 100, &out)) << text;
  }
}

TEST(Codecs, RunLengthRoundTripsRunsAndLiterals) {
  // A repeat covers at most 128 bytes, so the 300 equal ones have to be split, for instance into
  // 128, 128 and 44.
  std::vector<std::vector<uint8_t>> inputs = {{}, {5}, {5, 5}, {1, 2, 3}, std::vector<uint8_t>(300, 9)};
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 400; ++i) mixed.push_back(static_cast<uint8_t>(i % 50 < 20 ? 7 : i * 13));
  inputs.push_back(mixed);
  std::vector<uint8_t> literal(260);
  // The value wraps after 255, yet no two neighbours are equal, so there is no run to find and the
  // 260 bytes exceed the 128 one literal stretch can hold.
  for (size_t i = 0; i < literal.size(); ++i) literal[i] = static_cast<uint8_t>(i);
  inputs.push_back(literal);
  for (const auto& in : inputs) {
    std::vector<uint8_t> coded(eps::codec::RunLengthRoom(in.size()) + 1);
    size_t n = eps::codec::RunLengthEncode(in.data(), in.size(), coded.data());
    ASSERT_LE(n, eps::codec::RunLengthRoom(in.size()));
    // 128 is the end mark of run-length data. The encoder does not write it, so the test adds it,
    // and the buffer was made one byte larger for that.
    coded[n++] = 128;
    for (size_t room : {size_t{1}, size_t{5}, size_t{1000}}) {
      eps::codec::RunLengthDecoder decoder;
      std::vector<uint8_t> back, buffer(room);
      size_t at = 0;
      for (int guard = 0; guard < 100000; ++guard) {
        size_t used = 0, made = 0;
        // Feeding three bytes at a time separates length bytes from the data they announce, and
        // the small rooms interrupt a run partway through.
        const auto state = decoder.Take(coded.data() + at, std::min<size_t>(3, n - at), buffer.data(), room, &used, &made);
        at += used;
        back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(made));
        if (state == eps::codec::RunLengthDecoder::State::kEnd) break;
      }
      EXPECT_EQ(back, in) << in.size() << " room " << room;
    }
  }
}

TEST(Codecs, PredictedRowsComeBackForEveryDistance) {
  // The distance is the number of bytes from a sample to the same component in the pixel to its
  // left: 1 for grey, 3 for RGB, 4 for CMYK.
  for (int bpp : {1, 3, 4}) {
    const size_t count = static_cast<size_t>(bpp) * 37;
    std::vector<uint8_t> above(count), row(count), out(count + 1);
    for (size_t i = 0; i < count; ++i) {
      above[i] = static_cast<uint8_t>(i * 7);
      row[i] = static_cast<uint8_t>(i * 7 + (i % 5));
    }
    // The first row of a picture has none above it. That is passed as null and has to work the
    // same in both directions.
    for (const uint8_t* up : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(above.data())}) {
      eps::codec::PredictRow(row.data(), up, count, bpp, out.data());
      // The first output byte is the tag naming the predictor that was used. The rest is copied
      // out because the row is restored in place.
      std::vector<uint8_t> back(out.begin() + 1, out.end());
      ASSERT_TRUE(eps::codec::UnpredictRow(out[0], back.data(), up, count, bpp));
      EXPECT_EQ(back, row) << bpp;
    }
    uint8_t scratch[4] = {};
    // PNG row tags run from 0 to 4, so 5 is the first one that has to be refused.
    EXPECT_FALSE(eps::codec::UnpredictRow(5, scratch, nullptr, 4, 1));
  }
}

// --- the look for filtered samples ------------------------------------------------

struct Program {
  const char* what;
  std::string text;
  // False means the search should decline the program, which leaves it to the renderer; it does
  // not mean the program is faulty.
  bool decoded;
};

// The base that other cases alter. No samples follow it, as the search judges the program text
// alone.
const char* const kDictionaryImage =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4 2\ngsave\n4 2 scale\n/DeviceRGB setcolorspace\n"
    "<< /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n"
    "/ImageMatrix [4 0 0 -2 0 2]\n/DataSource currentfile /ASCII85Decode filter /FlateDecode filter\n>>\nimage\n";

// Changes the first match and returns the text unaltered when there is none. A misspelt pattern
// would therefore show up in a case expected to be declined, since the base itself is accepted,
// but not in one expected to be taken.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FilteredLook, TakesTheShapesItDecodesAndLeavesTheRest) {
  const std::string d = kDictionaryImage;
  // The procedure has been read in full before exec runs it, so the samples begin after exec and
  // not after the image operator inside the braces.
  const std::string operands =
      "%!PS-Adobe-3.0 EPSF-3.0\n4 2 8 [ 4 0 0 -2 0 2 ]\n{ currentfile /ASCII85Decode filter /FlateDecode filter false 3\n"
      "colorimage } exec\n";
  const Program programs[] = {
      {"dictionary form", d, true},
      {"operands in a procedure run at once", operands, true},
      {"operands, grey, run-length", "%!PS\n4 2 8 [4 0 0 -2 0 2] currentfile /ASCII85Decode filter /RunLengthDecode filter image\n", true},
      {"a PNG predictor", Replace(d, "/FlateDecode", "<< /Predictor 15 /Colors 3 /Columns 4 >> /FlateDecode"), true},
      {"turned", Replace(d, "4 2 scale", "90 rotate 4 2 scale"), false},
      {"mirrored", Replace(d, "4 2 scale", "-4 2 scale"), false},
      {"inverted samples", Replace(d, "[0 1 0 1 0 1]", "[1 0 1 0 1 0]"), false},
      {"a size by name", Replace(d, "/Width 4", "/Width w"), false},
      {"LZW data", Replace(d, "/FlateDecode", "/LZWDecode"), false},
      {"hex text", Replace(d, "/ASCII85Decode", "/ASCIIHexDecode"), false},
      {"a TIFF predictor", Replace(d, "/FlateDecode", "<< /Predictor 2 /Colors 3 /Columns 4 >> /FlateDecode"), false},
      {"a predictor of other columns", Replace(d, "/FlateDecode", "<< /Predictor 15 /Colors 3 /Columns 5 >> /FlateDecode"), false},
      {"an indexed space", Replace(d, "/DeviceRGB", "[/Indexed /DeviceRGB 1 <000000FFFFFF>]"), false},
      {"a skewed matrix", Replace(d, "[4 0 0 -2 0 2]", "[4 1 0 -2 0 2]"), false},
      {"4-bit samples", Replace(d, "/BitsPerComponent 8", "/BitsPerComponent 4"), false},
      {"a procedure defined for later", Replace(operands, "} exec", "} def"), false},
      {"no image", "%!PS\ncurrentfile /ASCII85Decode filter pop\n", false},
  };
  for (const Program& p : programs) {
    eps::FilteredImage image;
    const bool found = eps::FindFilteredImage(reinterpret_cast<const uint8_t*>(p.text.data()), p.text.size(), &image);
    EXPECT_EQ(found, p.decoded) << p.what;
    if (found && p.decoded) {
      EXPECT_EQ(image.width, 4) << p.what;
      EXPECT_EQ(image.height, 2) << p.what;
      // The offset lies right behind the operator, before the line end. The ending also matches
      // colorimage, and the procedure form ends in exec instead.
      const std::string before = p.text.substr(0, image.dataOffset);
      EXPECT_TRUE(before.ends_with("image") || before.ends_with("exec")) << p.what;  // the data follows at once
    }
  }
}

// A negative vertical scale turns the rows over; a bottom-up matrix too;
// both together leave them top first.
TEST(FilteredLook, RowOrderFollowsTheMatrixAndTheScale) {
  const std::string d = kDictionaryImage;
  // PostScript's y runs upwards. With -2 and 2 in the matrix, y = 1 gives row -2 * 1 + 2 = 0, so
  // the first row is at the top. With 2 and 0, row 0 is at y = 0, the bottom, and a negative scale
  // turns that over once more.
  struct {
    std::string text;
    bool bottomUp;
  } cases[] = {
      {d, false},
      {Replace(d, "[4 0 0 -2 0 2]", "[4 0 0 2 0 0]"), true},
      {Replace(Replace(d, "[4 0 0 -2 0 2]", "[4 0 0 2 0 0]"), "4 2 scale", "4 -2 scale"), false},
  };
  for (const auto& c : cases) {
    eps::FilteredImage image;
    ASSERT_TRUE(eps::FindFilteredImage(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &image));
    EXPECT_EQ(image.bottomUp, c.bottomUp);
  }
}

// --- damaged data --------------------------------------------------------------------

void CountRow(void* context, const uint8_t*, int64_t) { ++*static_cast<int*>(context); }

TEST_F(Layouts, DamagedDataIsADamagedFileAndNoMoreThanThePictureIsDecoded) {
  // The record is filled in by hand, so the decoder is tested without the search. The picture is
  // two rows of four bytes.
  eps::FilteredImage image;
  image.width = 4;
  image.height = 2;
  image.bitsPerComponent = 8;
  image.components = 1;
  std::vector<uint8_t> rows(8);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 30);
  const std::string plain = Ascii85(rows);
  std::vector<uint8_t> longer(rows);
  longer.insert(longer.end(), 1000, 1);
  const std::string tooLong = Ascii85(longer);
  // The longest repeat (length byte 129: 128 bytes), far past the picture's 8.
  const std::string bigRun = Ascii85({129, 7, 128});
  const std::string shortRun = Ascii85({252, 7, 128});  // 5 bytes, then the end mark
  struct {
    const char* what;
    eps::SampleFilter filter;
    std::string data;
    KV_RESULT expected;
    // Rows are handed on as they fill up, so a damaged file may still deliver some. Cutting the
    // text after five digits leaves one group, which is four bytes and one whole row; three bytes
    // fill none.
    int rows;
  } cases[] = {
      {"whole", eps::SampleFilter::kNone, plain, SUCCESS, 2},
      {"more data than the picture: only the picture is decoded", eps::SampleFilter::kNone, tooLong, SUCCESS, 2},
      {"a run past the picture's end stops at it", eps::SampleFilter::kRunLength, bigRun, SUCCESS, 2},
      {"cut short after a row", eps::SampleFilter::kNone, plain.substr(0, 5), ERROR_DAMAGED_FILE, 1},
      {"ends before the picture", eps::SampleFilter::kNone, Ascii85({1, 2, 3}), ERROR_DAMAGED_FILE, 0},
      {"not ASCII85", eps::SampleFilter::kNone, "{{{{{", ERROR_DAMAGED_FILE, 0},
      {"run-length data ends after a row", eps::SampleFilter::kRunLength, shortRun, ERROR_DAMAGED_FILE, 1},
      {"not deflate", eps::SampleFilter::kFlate, plain, ERROR_DAMAGED_FILE, 0},
  };
  for (const auto& c : cases) {
    int count = 0;
    // A copy for each case keeps its filter from carrying over to the next one.
    eps::FilteredImage i = image;
    i.filter = c.filter;
    EXPECT_EQ(eps::DecodeFilteredRows(i, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), &CountRow,
                                      &count),
              c.expected)
        << c.what;
    EXPECT_EQ(count, c.rows) << c.what;
  }
  // PNG rows: a tag byte then the row; tag 9 is no predictor.
  std::vector<uint8_t> tagged = {9, 1, 2, 3, 4, 0, 1, 2, 3, 4};
  eps::FilteredImage png = image;
  png.filter = eps::SampleFilter::kFlatePng;
  // As deflate data: a stored block keeps the bytes as they are (the
  // adler32 after it is not needed before the rows end).
  auto stored = [](const std::vector<uint8_t>& bytes) {
    // A zlib header, then one final stored block with its length and the complement of that
    // length. The length is fixed at 10, so the helper works for inputs of exactly ten bytes: two
    // rows of a tag and four samples.
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, 10, 0, static_cast<uint8_t>(~10), 0xFF};
    for (uint8_t b : bytes) z.push_back(b);
    return z;
  };
  const std::string text = Ascii85(stored(tagged));
  int count = 0;
  EXPECT_EQ(eps::DecodeFilteredRows(png, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &CountRow, &count),
            ERROR_DAMAGED_FILE);
  // The second row is valid, but decoding stops at the first bad tag, so no row is delivered.
  EXPECT_EQ(count, 0);
  // Tag 2 adds the row above. The first row has none, which counts as zeros, so its bytes come
  // through as they are and both rows are accepted.
  tagged[0] = 2;
  const std::string good = Ascii85(stored(tagged));
  count = 0;
  EXPECT_EQ(eps::DecodeFilteredRows(png, reinterpret_cast<const uint8_t*>(good.data()), good.size(), &CountRow, &count),
            SUCCESS);
  EXPECT_EQ(count, 2);
}

}  // namespace
