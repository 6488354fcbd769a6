// KfTifx against real TIFF files: every layout libtiff reads must give the
// pixels libtiff itself decodes, whole files and sections seen through a
// window, and damaged files a clear error with nothing left behind.
#include <tiffio.h>

#include <cstdlib>
#include <random>

#include "companion_harness.h"

using namespace harness;

namespace {

// Both paths end in a slash because the tests append bare file names to them. kCorpus points into
// files/, while the manifest of the corpus lies one level above it.
const std::string kData = std::string(KV_TEST_DATA) + "/tiff/";
const std::string kCorpus = std::string(KV_CORPUS_DIR) + "/files/";

// The independent reading: libtiff's whole-image RGBA decode of a file by
// path, laid on white.
struct Reference {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Stays false until the whole decode has succeeded. The width and height may be set already when
  // the decode fails, so callers check ok before they compare pixels.
  bool ok = false;
};

Reference Decode(const std::string& path) {
  Reference ref;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return ref;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &ref.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ref.height);
  std::vector<uint32_t> raster(static_cast<size_t>(ref.width) * ref.height);
  // Asking for the top-left orientation puts the top row first whatever the file's own
  // orientation, which is the order in which the companion is expected to deliver its rows. The
  // last argument makes libtiff stop at the first error, so a partly read image is not taken for a
  // reference.
  ref.ok = TIFFReadRGBAImageOriented(tif, ref.width, ref.height, raster.data(), ORIENTATION_TOPLEFT, 1) != 0;
  TIFFClose(tif);
  for (uint32_t p : raster) {
    const uint32_t a = TIFFGetA(p);
    for (uint32_t c : {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)}) {
      // libtiff's colours come multiplied by alpha, so white is laid underneath by adding 255 - a.
      // A colour of 64 at alpha 128 gives 64 + 127 = 191, and an opaque pixel keeps its value. The
      // cap holds the sum in a byte when a colour is larger than its alpha.
      ref.rgb.push_back(static_cast<uint8_t>(std::min<uint32_t>(255, c + 255 - a)));
    }
  }
  return ref;
}

// Decode reads by path, so the bytes go through a temporary file that is removed before the result
// is returned.
Reference DecodeBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
  const std::string path = TempPath(name);
  WriteFile(path, bytes);
  Reference ref = Decode(path);
  std::remove(path.c_str());
  return ref;
}

// The companion is loaded once for the suite, before the first SetUp takes its counts. Whatever
// the library holds for as long as it is loaded is therefore part of each test's baseline and does
// not count as left behind.
class TiffFilter : public AccountedTest {
 protected:
  static void SetUpTestSuite() { tiff_ = new Companion(KV_FILTER_ID_TIFF); }
  static void TearDownTestSuite() {
    delete tiff_;
    tiff_ = nullptr;
  }
  void SetUp() override {
    // Runs first so that the block and handle counts are taken before the test does anything. The
    // inherited TearDown compares against them.
    AccountedTest::SetUp();
    ASSERT_TRUE(tiff_->ok()) << "libKfTifx.so did not load with its four entries";
  }
  static Companion* tiff_;
};
Companion* TiffFilter::tiff_ = nullptr;

// What a load of the file must give. The bits are those of the delivered bitmap and not of the
// file: grey8.tif stays at 8, while grey8_tiled.tif and palette.tif are expected at 24. The
// compression is the text that fltInfo reports.
struct Fixture {
  const char* file;
  int32_t bits;
  const char* compression;
};

const Fixture kFixtures[] = {
    {"bw_miniswhite.tif", 1, "None"},        {"bw_minisblack.tif", 1, "None"},
    {"bw_g4.tif", 1, "CCITT G4"},            {"bw_packbits.tif", 1, "PackBits"},
    {"grey8.tif", 8, "None"},                {"grey8_miniswhite.tif", 8, "None"},
    {"grey8_lzw_rows1.tif", 8, "LZW"},       {"grey8_tiled.tif", 24, "None"},
    {"grey4.tif", 24, "None"},               {"grey16.tif", 24, "None"},
    {"grey_alpha.tif", 24, "None"},          {"palette.tif", 24, "LZW"},
    {"rgb.tif", 24, "None"},                 {"rgb_lzw_predictor.tif", 24, "LZW"},
    {"rgb_packbits_planar.tif", 24, "PackBits"}, {"rgb_tiled.tif", 24, "None"},
    {"rgb_bigendian.tif", 24, "LZW"},        {"rgb_jpeg.tif", 24, "JPEG"},
    {"rgb_bottomleft.tif", 24, "None"},      {"rgb_botright_tiled.tif", 24, "None"},
    {"rgba_deflate.tif", 24, "Deflate"},     {"rgb16.tif", 24, "None"},
    {"cmyk.tif", 24, "LZW"},
};

// Cuts each unit to its low byte, which is enough for the ASCII compression names compared here.
// The input must end in a zero unit.
std::string Narrow(const KV_WCHAR* w) {
  std::string s;
  for (; *w != 0; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

TEST_F(TiffFilter, EveryLayoutGivesWhatLibtiffDecodes) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const std::string path = kData + f.file;
    const Reference ref = Decode(path);
    ASSERT_TRUE(ref.ok);

    KvFileInfo info;
    ASSERT_EQ(InfoOnFile(*tiff_, path, &info), SUCCESS);
    EXPECT_EQ(info.Format, FORMAT_TIFF);
    EXPECT_EQ(info.Width, static_cast<int32_t>(ref.width));
    EXPECT_EQ(info.Height, static_cast<int32_t>(ref.height));
    EXPECT_EQ(info.BitsPerPixel, f.bits);
    // Rows are padded to whole 32-bit words. For 37 pixels of 8 bits that is (296 + 31) / 32 = 10
    // words, or 40 bytes, and 23 such rows make 920. The widening to 64 bits comes first so that
    // the products cannot wrap.
    EXPECT_EQ(info.ImageSize, (uint64_t(ref.width) * f.bits + 31) / 32 * 4 * ref.height);
    EXPECT_EQ(Narrow(info.Compression), f.compression);
    EXPECT_EQ(info.ViewPerspective, KV_VIEW_TOP_LEFT);

    const Loaded l = Load(*tiff_, Wide(path));
    ASSERT_EQ(l.result, SUCCESS);
    EXPECT_EQ(l.bits, f.bits);
    EXPECT_EQ(l.bitmap.ViewPerspective, KV_VIEW_TOP_LEFT);
    // A failed ASSERT inside this helper returns from the helper only, so the pixel comparison
    // below still runs.
    ExpectRowProtocol(l);
    // Compared inside EXPECT_TRUE so that a failure prints the message and not two whole pictures.
    // Rgb() takes only the width's pixels from each row, which leaves the padding out.
    EXPECT_TRUE(l.Rgb() == ref.rgb) << "pixels differ from libtiff's own decoding";
  }
}

// A TIFF in the middle of a larger file, shown through a window: recognition
// on the handle and a load that opens "any name" both count positions from
// the section's first byte, and the companion closes nothing of the caller's.
TEST_F(TiffFilter, SectionThroughAWindow) {
  for (const char* file : {"bw_g4.tif", "grey8_lzw_rows1.tif", "rgb_tiled.tif", "rgb_bigendian.tif"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> tiff = ReadFile(kData + file);
    // The filler differs before and after the section. A read at a position counted from the start
    // of the outer file meets 0x5A bytes where the TIFF header should be.
    std::vector<uint8_t> outer(1000, 0x5A);
    outer.insert(outer.end(), tiff.begin(), tiff.end());
    outer.insert(outer.end(), 500, 0xA5);
    const std::string path = TempPath("window.bin");
    WriteFile(path, outer);
    const std::u16string name = Wide(path);
    const KV_HANDLE h = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
    ASSERT_NE(h, KV_INVALID_HANDLE);
    {
      // The inner block ends the window's life before the checks on the plain handle that follow
      // it.
      Window window(h, 1000, static_cast<int64_t>(tiff.size()));
      KvFileInfo info;
      ASSERT_EQ(InfoOnHandle(*tiff_, h, &info), SUCCESS);
      const Loaded l = Load(*tiff_, u"not a file name at all");
      ASSERT_EQ(l.result, SUCCESS);
      EXPECT_TRUE(l.Rgb() == Decode(kData + file).rgb);
    }
    // The handle is still the caller's, and no longer translated.
    EXPECT_EQ(KernelSeek(h, 0, KV_SEEK_SET), 0);
    EXPECT_EQ(KernelClose(h), SUCCESS);
    std::remove(path.c_str());
  }
}

// DOS EPS files with TIFF previews (epstool's kinds and the corpus's): the
// section seen through a window loads to exactly what libtiff decodes of the
// preview that `epstool --extract-preview` pulls out.
TEST_F(TiffFilter, DosEpsPreviewsLoadAsTheExtractedPreview) {
  std::vector<std::string> files;
  for (const char* f : {"doseps_tiff6u_rgb.eps", "doseps_tiff6p_rgb.eps", "doseps_tiffg4.eps", "doseps_tifflzw.eps",
                        "doseps_tiffgray.eps"}) {
    files.push_back(kData + f);
  }
  for (const char* f : {"tool_epstool_t4_pnmtops_grey.eps", "tool_epstool_t6p_gray_pnmtops_grey.eps",
                        "tool_epstool_t6p_reverse_pnmtops_rgb.eps", "tool_im_ept_grey64x48.eps",
                        "tool_im_ept_rgb70x46.eps", "deb_fithesis-base_ai8_dos-tiff.eps",
                        "repo_exiv2_eps-nested_noxmp_oodraw-lev2-pre.eps",
                        "repo_exiv2_eps-nested_noxmp_indesign-cs5-lev2-bin.eps",
                        "repo_exiv2_eps-flat_photoshop-e9-win-doseps.eps", "repo_pillow_illu10_preview.eps",
                        "repo_pillow_1.eps"}) {
    files.push_back(kCorpus + f);
  }
  // epstool is optional: without it, or when it fails on a file, the reference comes from the
  // section's bytes cut out by the header's own offsets.
  const bool haveEpstool = std::system("command -v epstool >/dev/null 2>&1") == 0;
  int loaded = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> eps = ReadFile(path);
    ASSERT_GE(eps.size(), 30u);
    ASSERT_EQ(Le32(eps, 0), 0xC6D3D0C5u);
    // The TIFF words follow the 4-byte magic and the offset and length pairs of PostScript (4 and
    // 8) and WMF (12 and 16), so they lie at 20 and 24. Le32 checks no bounds, which is why the
    // size of at least 30 is asserted first.
    const uint32_t start = Le32(eps, 20), length = Le32(eps, 24);
    // Summed in 64 bits, since two large 32-bit fields could wrap to a small number and pass.
    ASSERT_LE(uint64_t(start) + length, eps.size());

    Reference ref;
    const std::string extracted = TempPath("preview.tif");
    if (haveEpstool &&
        std::system(("epstool --quiet --extract-preview '" + path + "' '" + extracted + "'").c_str()) == 0) {
      ref = Decode(extracted);
      std::remove(extracted.c_str());
    } else {
      ref = DecodeBytes(std::vector<uint8_t>(eps.begin() + start, eps.begin() + start + length), "preview.tif");
    }
    ASSERT_TRUE(ref.ok);

    const std::u16string name = Wide(path);
    const KV_HANDLE h = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
    ASSERT_NE(h, KV_INVALID_HANDLE);
    {
      Window window(h, start, length);
      KvFileInfo info;
      ASSERT_EQ(InfoOnHandle(*tiff_, h, &info), SUCCESS);
      EXPECT_EQ(info.Width, static_cast<int32_t>(ref.width));
      EXPECT_EQ(info.Height, static_cast<int32_t>(ref.height));
      // The name is that of the whole EPS file, yet the load must see the section alone because
      // the window is still in place. It also receives the file info that recognition has just
      // filled.
      const Loaded l = Load(*tiff_, name, nullptr, -1, &info);
      ASSERT_EQ(l.result, SUCCESS);
      ExpectRowProtocol(l);
      EXPECT_TRUE(l.Rgb() == ref.rgb);
      ++loaded;
    }
    KernelClose(h);
  }
  EXPECT_EQ(loaded, static_cast<int>(files.size()));
}

// Every DOS EPS file of the corpus that names a TIFF section, sound or cut
// short (sections past the end of the file among them): a defined answer each,
// and a section that is not there is not recognised.
TEST_F(TiffFilter, CorpusSectionsGiveDefinedAnswers) {
  const std::vector<uint8_t> manifest = ReadFile(std::string(KV_CORPUS_DIR) + "/MANIFEST.tsv");
  std::string text(manifest.begin(), manifest.end());
  int sections = 0, loaded = 0;
  // The body sets next before anything else, so the step to the following line also works after a
  // continue. A last line without a newline ends at the end of the text.
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    const std::string name = text.substr(at, text.find('\t', at) - at);
    const std::vector<uint8_t> eps = ReadFile(kCorpus + name);
    // A manifest name with no file behind it reads as empty and is passed over here. The size test
    // has to come first, as it guards the Le32 reads after it.
    if (eps.size() < 30 || Le32(eps, 0) != 0xC6D3D0C5u || Le32(eps, 20) == 0) continue;
    SCOPED_TRACE(name);
    ++sections;
    const uint32_t start = Le32(eps, 20), length = Le32(eps, 24);
    const std::u16string path = Wide(kCorpus + name);
    const KV_HANDLE h = KernelOpen(path.c_str(), KV_ACCESS_READ, KV_MODE_READ);
    ASSERT_NE(h, KV_INVALID_HANDLE);
    {
      Window window(h, start, length);
      KvFileInfo info;
      const KV_RESULT r = InfoOnHandle(*tiff_, h, &info);
      EXPECT_TRUE(r == SUCCESS || r == FAILURE) << r;
      // Fewer than 8 bytes of the section lie inside the file, too few for a TIFF header. In a
      // file of 1000 bytes a section at 993 gives 1001 and must be refused, one at 992 may still
      // be looked at.
      if (uint64_t(start) + 8 > eps.size()) {
        EXPECT_EQ(r, FAILURE);
      }
      const Loaded l = Load(*tiff_, path);
      EXPECT_LE(l.result, SUCCESS);
      // Recognition and load must agree on each of these sections: one that is recognised also
      // loads, and one that is refused does not.
      EXPECT_EQ(l.result == SUCCESS, r == SUCCESS) << l.result;
      loaded += l.result == SUCCESS;
    }
    KernelClose(h);
  }
  // The lower bounds keep the test from passing on nothing. An unreadable manifest gives an empty
  // text and a loop that never runs.
  EXPECT_GE(sections, 15);
  EXPECT_GE(loaded, 12);
}

// A small baseline TIFF written by hand, so that each field can lie: 8-bit
// grey, uncompressed, the directory at offset 8 before the strips.
std::vector<uint8_t> HandMadeTiff(uint32_t width, uint32_t height, uint32_t rowsPerStrip, uint32_t bits = 8) {
  // A rowsPerStrip of 0 asks for one strip of the full height. Otherwise the count is rounded up,
  // so 30 rows at 1 a strip give 30 strips and 16 rows at 16 give one.
  const uint32_t strips = rowsPerStrip == 0 ? 1 : (height + rowsPerStrip - 1) / rowsPerStrip;
  const uint32_t stripBytes = (width * bits + 7) / 8 * (rowsPerStrip == 0 ? height : rowsPerStrip);
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t entries = 9;
  // The 8-byte header, a 2-byte entry count, nine entries of 12 bytes and a 4-byte link to the
  // next directory: 8 + 2 + 108 + 4 = 122. The constant must equal the number of entry() calls
  // below, or the offsets derived from it are wrong.
  const uint32_t ifdEnd = 8 + 2 + entries * 12 + 4;
  // With 30 strips the offsets lie at 122, the byte counts at 242 and the pixels at 362.
  const uint32_t offsetsAt = ifdEnd, countsAt = ifdEnd + 4 * strips, dataAt = ifdEnd + 8 * strips;
  u16(entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag), u16(type), u32(count);
    // A single 16-bit value takes the first two bytes of the entry's 4-byte value field, and zeros
    // fill the rest.
    if (type == 3 && count == 1) u16(value), u16(0);
    else u32(value);
  };
  // TIFF wants the entries in ascending order of their tags, so a new one has to go in at its
  // place.
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 1, bits);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  entry(273, 4, strips, strips == 1 ? dataAt : offsetsAt);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, rowsPerStrip == 0 ? height : rowsPerStrip);
  entry(279, 4, strips, strips == 1 ? stripBytes : countsAt);
  u32(0);
  if (strips > 1) {
    for (uint32_t i = 0; i < strips; ++i) u32(dataAt + i * stripBytes);
    for (uint32_t i = 0; i < strips; ++i) u32(stripBytes);
  }
  // The 1 MiB cap lets a header claim an enormous picture while the file stays small. For 100000 x
  // 100000 the two strip tables take 800000 bytes and the pixels fill up what is left.
  for (uint64_t i = 0; i < uint64_t(stripBytes) * strips && b.size() < (1u << 20); ++i) {
    // The pattern makes a row's first byte computable: with rows of 20 bytes, row i begins with i
    // * 20 * 7 cut to a byte. RowsBeforeTheDamageStayDelivered relies on this.
    b.push_back(static_cast<uint8_t>(i * 7));
  }
  return b;
}

// The two expected answers differ on purpose: recognition mostly says just FAILURE, while the load
// names the reason.
struct DamageCase {
  const char* name;
  std::vector<uint8_t> bytes;
  KV_RESULT info;
  KV_RESULT load;
};

TEST_F(TiffFilter, DamagedAndAbsurdFilesGiveClearErrors) {
  std::vector<uint8_t> truncatedHeader = {'I', 'I', 42, 0, 8, 0};
  // The directory offset reads as 0x7FFFFF00 in little-endian order, far beyond the ten bytes of
  // the file.
  std::vector<uint8_t> ifdPastEnd = {'I', 'I', 42, 0, 0x00, 0xFF, 0xFF, 0x7F, 0, 0};
  std::vector<uint8_t> rgbCut = ReadFile(kData + "rgb.tif");
  // Half the file is enough only because the directory of this fixture lies in the second half. A
  // fixture with its directory in front would keep it and lose pixel data instead.
  rgbCut.resize(rgbCut.size() / 2);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
  std::vector<uint8_t> zeroWidth = HandMadeTiff(0, 10, 0);
  std::vector<uint8_t> huge = HandMadeTiff(100000, 100000, 1);
  // One more than an int32_t can hold, so a width narrowed before the check would turn negative.
  std::vector<uint8_t> wide = HandMadeTiff(0x80000000u, 1, 0);
  std::vector<uint8_t> narrow = HandMadeTiff(1, (1u << 28) + 1, 0);  // one pixel past the limit
  std::vector<uint8_t> stripsPastEnd = HandMadeTiff(16, 16, 16);
  // Takes 100 of the 256 pixel bytes away and leaves the directory whole. Recognition therefore
  // still succeeds, and the damage shows only when the load reads the strip.
  stripsPastEnd.resize(stripsPastEnd.size() - 100);
  const DamageCase cases[] = {
      {"empty", {}, FAILURE, ERROR_INVALID_FORMAT},
      {"not a TIFF", png, FAILURE, ERROR_INVALID_FORMAT},
      {"header cut short", truncatedHeader, FAILURE, ERROR_DAMAGED_FILE},
      {"directory past the end", ifdPastEnd, FAILURE, ERROR_DAMAGED_FILE},
      {"directory cut off", rgbCut, FAILURE, ERROR_DAMAGED_FILE},
      {"zero width", zeroWidth, FAILURE, ERROR_DAMAGED_FILE},
      {"10^10 pixels", huge, ERROR_IMAGE_TOO_LARGE, ERROR_IMAGE_TOO_LARGE},
      {"width of 2^31", wide, ERROR_IMAGE_TOO_LARGE, ERROR_IMAGE_TOO_LARGE},
      {"1 x (2^28 + 1)", narrow, ERROR_IMAGE_TOO_LARGE, ERROR_IMAGE_TOO_LARGE},
      {"strip data cut short", stripsPastEnd, SUCCESS, ERROR_DAMAGED_FILE},
  };
  const std::string path = TempPath("damaged.tif");
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same path. WriteFile truncates, so a short case carries no tail of
    // a longer one before it.
    WriteFile(path, c.bytes);
    KvFileInfo info;
    EXPECT_EQ(InfoOnFile(*tiff_, path, &info), c.info);
    const Loaded l = Load(*tiff_, Wide(path));
    EXPECT_EQ(l.result, c.load);
  }
  std::remove(path.c_str());
}

// Rows decoded before the damage are delivered, in order, before the error.
TEST_F(TiffFilter, RowsBeforeTheDamageStayDelivered) {
  // One row to a strip, so that damage in one strip leaves the rows before it decodable.
  std::vector<uint8_t> bytes = HandMadeTiff(20, 30, 1);
  bytes.resize(bytes.size() - 20 * 12 - 5);  // the last 12 rows and a bit of one more are gone
  const std::string path = TempPath("cut_rows.tif");
  WriteFile(path, bytes);
  const Loaded l = Load(*tiff_, Wide(path));
  EXPECT_EQ(l.result, ERROR_DAMAGED_FILE);
  // 245 of the 600 pixel bytes are cut, which leaves 355: 17 whole rows of 20 bytes and 15 bytes
  // of the next, which must not be delivered.
  ASSERT_EQ(l.rows.size(), 17u);
  for (size_t i = 0; i < l.rows.size(); ++i) {
    EXPECT_EQ(l.indices[i], static_cast<int32_t>(i));
    EXPECT_EQ(l.rows[i][0], static_cast<uint8_t>(i * 20 * 7));
  }
  std::remove(path.c_str());
}

TEST_F(TiffFilter, LimitsFromTheKernelAndTheHost) {
  const std::string grey = kData + "grey8.tif", rgb = kData + "rgb.tif";
  // One below the 851 pixels of grey8.tif, so the limit is tested at its exact edge. The same
  // limit is checked in recognition and in the load.
  KernelSetPixelLimit(37 * 23 - 1);
  KvFileInfo info;
  EXPECT_EQ(InfoOnFile(*tiff_, rgb, &info), ERROR_IMAGE_TOO_LARGE);
  EXPECT_EQ(Load(*tiff_, Wide(grey)).result, ERROR_IMAGE_TOO_LARGE);
  KernelSetPixelLimit(37 * 23);  // every pixel: the rows' padding (37 bytes take 40) is not counted
  EXPECT_EQ(Load(*tiff_, Wide(grey)).result, SUCCESS);
  KernelSetPixelLimit(40 * 23);
  EXPECT_EQ(Load(*tiff_, Wide(grey)).result, SUCCESS);
  // The limit belongs to the kernel and not to a call, and TearDown does not restore it. It has to
  // be put back here, before the loads below and the tests that follow.
  KernelSetPixelLimit(0);

  // A memory cap below one strip: libtiff refuses the strip, and the load
  // fails cleanly.
  KvLoadOptions options{};
  options.StructSize = sizeof options;
  options.MemoryLimit = 1000;
  EXPECT_EQ(Load(*tiff_, Wide(rgb), &options).result, ERROR_DAMAGED_FILE);
  // The same file with a larger cap loads, which shows that the cap alone caused the failure
  // above.
  options.MemoryLimit = 1 << 20;
  EXPECT_EQ(Load(*tiff_, Wide(rgb), &options).result, SUCCESS);
}

TEST_F(TiffFilter, TheHostsAnswerStopsTheLoad) {
  for (const char* file : {"grey8.tif", "rgb_tiled.tif"}) {
    SCOPED_TRACE(file);
    // KeepRow stores a row before it answers, so refusing index 5 leaves rows 0 to 5, six in all.
    // The result must be the host's own code, here the default stopCode, and no further row may
    // come.
    const Loaded l = Load(*tiff_, Wide(kData + file), nullptr, 5);
    EXPECT_EQ(l.result, ERROR_NO_MEMORY);
    EXPECT_EQ(l.rows.size(), 6u);
  }
}

TEST_F(TiffFilter, FailedAllocationsAreReportedAndReleased) {
  for (const char* file : {"bw_g4.tif", "rgba_deflate.tif", "rgb_tiled.tif"}) {
    SCOPED_TRACE(file);
    bool succeeded = false;
    // Moves the failing allocation one further each round until the load gets through without
    // meeting it. Each round before that must answer ERROR_NO_MEMORY.
    for (int64_t n = 1; n < 50 && !succeeded; ++n) {
      KernelDebugFailAllocation(n);
      const Loaded l = Load(*tiff_, Wide(kData + file));
      // Switched off before the assertion, so that a failing round does not leave the hook set.
      KernelDebugFailAllocation(0);
      ASSERT_TRUE(l.result == SUCCESS || l.result == ERROR_NO_MEMORY) << "allocation " << n << ": " << l.result;
      succeeded = l.result == SUCCESS;
      // Checked in each round, so that a leak points to the allocation that caused it and not just
      // to the test.
      EXPECT_EQ(KernelDebugLiveBlocks(), blocks_);
    }
    // Fails when 49 rounds were not enough, since the later allocations would then have gone
    // untested.
    EXPECT_TRUE(succeeded);
  }
}

TEST_F(TiffFilter, ArgumentsAndTheOtherEntries) {
  KvFileInfo info{};
  KvInfoRequest noInfo{};
  // Any handle but the invalid one will do, so that the absent file info is the only thing to
  // refuse.
  noInfo.FileHandle = 1;
  EXPECT_EQ(tiff_->info(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tiff_->info(&noInfo), ERROR_INVALID_PARAMETER);
  KvInfoRequest noHandle{KV_INVALID_HANDLE, &info, nullptr, nullptr};
  EXPECT_EQ(tiff_->info(&noHandle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tiff_->load(nullptr), ERROR_INVALID_PARAMETER);
  KvBitmapDesc bitmap{};
  KvLoadRequest request{};
  request.Bitmap = &bitmap;
  request.RowCallback = KeepRow;
  EXPECT_EQ(tiff_->load(&request), ERROR_INVALID_PARAMETER);  // no file name
  EXPECT_EQ(Load(*tiff_, Wide(kData + "no such file.tif")).result, ERROR_FILE_OPEN);
  EXPECT_EQ(tiff_->save(nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(tiff_->freeData(nullptr, 0), SUCCESS);
}

// With bit 0 of the bitmap's flags the host has set the bitmap up itself.
TEST_F(TiffFilter, BitmapSetUpByTheHostIsKept) {
  Loaded out;
  // The size and depth must be those of grey8.tif. The Load helper is not used here, as it hands
  // over a bitmap that has not been set up.
  ASSERT_EQ(KernelInitBitmap(&out.bitmap, sizeof out.bitmap, 37, 23, 8), SUCCESS);
  out.bitmap.Flags = KV_BITMAP_FLAG_SKIP_INIT;
  uint8_t* pixels = out.bitmap.Pixels;
  const std::u16string name = Wide(kData + "grey8.tif");
  KvFileInfo info{};
  KvLoadRequest request{};
  request.FileName = name.c_str();
  request.Bitmap = &out.bitmap;
  request.RowCallback = KeepRow;
  request.RowCallbackData = reinterpret_cast<uint64_t>(&out);
  request.FileInfo = &info;
  EXPECT_EQ(tiff_->load(&request), SUCCESS);
  // A companion that set the bitmap up again would have put its own buffer here. The buffer
  // remains the host's, which frees it below.
  EXPECT_EQ(out.bitmap.Pixels, pixels);
  EXPECT_EQ(out.rows.size(), 23u);
  KernelFreeBitmap(&out.bitmap);
}

// Mutated real files: every answer is a result code, never a crash, a hang
// or a leak.
TEST_F(TiffFilter, MutatedFilesNeverCrash) {
  // A fixed seed gives the same mutants in each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  const std::string path = TempPath("mutant.tif");
  const std::u16string name = Wide(path);
  int loads = 0;
  for (const char* file : {"rgb_lzw_predictor.tif", "bw_g4.tif", "rgb_tiled.tif", "grey_alpha.tif", "rgb_jpeg.tif"}) {
    const std::vector<uint8_t> original = ReadFile(kData + file);
    for (int i = 0; i < 80; ++i) {
      std::vector<uint8_t> m = original;
      // One to eight bytes are overwritten, and one mutant in four is then cut to a random shorter
      // length, which may be zero.
      const int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits; ++e) m[random() % m.size()] = static_cast<uint8_t>(random());
      if (random() % 4 == 0) m.resize(random() % m.size());
      WriteFile(path, m);
      KvFileInfo info;
      const KV_RESULT r = InfoOnFile(*tiff_, path, &info);
      // Damage may only make a file unrecognised or too large; other codes from recognition are
      // failures of the test.
      ASSERT_TRUE(r == SUCCESS || r == FAILURE || r == ERROR_IMAGE_TOO_LARGE) << r;
      const Loaded l = Load(*tiff_, name);
      ASSERT_LE(l.result, SUCCESS);
      loads += l.result == SUCCESS;
    }
  }
  // At least one of the 400 mutants must still load, or the run would have exercised nothing but
  // refusals. Leaks are counted in TearDown, over all the mutants together.
  EXPECT_GT(loads, 0);
  std::remove(path.c_str());
}

}  // namespace
