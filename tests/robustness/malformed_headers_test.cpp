// Malformed files of the kinds other EPS readers have crashed, hung or
// over-allocated on, each with the result it must give. The companions are
// the fakes, which accept a section by its first bytes ("%!PS", "II*\0",
// the WMF key), so a section's bytes say whether it is accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "eps_internal.h"
#include "kvdebug.h"
#include "robustness_support.h"

namespace {

using robust::DosEps;

const std::string kPs = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\nshowpage\n";
const std::string kTiff = std::string("II*\0\x08\0\0\0", 8) + std::string(40, '\0');

std::string Repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

std::string Definitions(int count) {
  std::string s = "%!PS-Adobe-3.0\n";
  for (int i = 1; i <= count; ++i) s += "/w" + std::to_string(i) + " " + std::to_string(i) + " def\n";
  return s;
}

std::string Raster4x3() { return robust::RasterEps(4, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); }

std::string CrOnly(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out += s[i] == '\n' ? '\r' : s[i];
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  KV_RESULT info;
  int32_t format;  // expected on SUCCESS, else the code forced for the load (0: no load)
  KV_RESULT load;  // expected fltLoad answer (ignored without a load)
  int32_t width = 0, height = 0;
};

std::vector<Case> Cases() {
  const std::string img = " 8 [1 0 0 1 0 0] {currentfile 1 string readhexstring pop} image\n";
  return {
      {"magic_only", "\xC5\xD0\xD3\xC6", FAILURE, FORMAT_EPS_TIFF, ERROR_FILE_READ},
      {"truncated_header", DosEps(30, 10, 0, 0, 40, 48).substr(0, 20), FAILURE, FORMAT_EPS_WMF, ERROR_FILE_READ},
      {"truncated_header_postscript", DosEps(30, 10, 0, 0, 0, 0).substr(0, 29), FAILURE, FORMAT_EPS_POSTSCRIPT,
       ERROR_FILE_READ},
      // The PostScript probe reads 30 bytes at the offset: none there.
      {"postscript_past_end", DosEps(5000, 100, 0, 0, 30, 48, kTiff), FAILURE, 0, 0},
      // A preview past the end shows its companion nothing, which it refuses.
      {"tiff_past_end", DosEps(0, 0, 0, 0, 5000, 100), ERROR_EPS_NO_SECTION, FORMAT_EPS_TIFF, FAILURE},
      {"wmf_past_end", DosEps(0, 0, 5000, 10, 0, 0), ERROR_EPS_NO_SECTION, 0, 0},
      // Sections no 31-bit window can show are refused before any companion
      // sees them, and a load of one fails to read it.
      {"tiff_offset_plus_length_wraps", DosEps(0, 0, 0, 0, 30, 0xFFFFFFF0u, kTiff), ERROR_EPS_NO_SECTION,
       FORMAT_EPS_TIFF, ERROR_FILE_READ},
      {"tiff_offset_above_2g", DosEps(0, 0, 0, 0, 0xFFFFFF00u, 0x200, kTiff), ERROR_EPS_NO_SECTION, FORMAT_EPS_TIFF,
       ERROR_FILE_READ},
      {"postscript_length_wraps", DosEps(30, 0xFFFFFFF0u, 0, 0, 0, 0, kPs), ERROR_EPS_NO_SECTION,
       FORMAT_EPS_POSTSCRIPT, ERROR_FILE_READ},
      {"postscript_offset_wraps", DosEps(0xFFFFFFF0u, 0x20, 0, 0, 0, 0, kPs), FAILURE, FORMAT_EPS_POSTSCRIPT,
       ERROR_FILE_READ},
      // Lengths beyond the file: recognition shows the companion what there
      // is; loading holds the claim against the file's size before allocating.
      {"postscript_longer_than_file", DosEps(30, 1000000, 0, 0, 0, 0, kPs), SUCCESS, FORMAT_EPS_POSTSCRIPT,
       ERROR_FILE_READ},
      {"postscript_claims_gigabytes", DosEps(30, 0x7FFFFF00u, 0, 0, 0, 0, kPs), SUCCESS, FORMAT_EPS_POSTSCRIPT,
       ERROR_FILE_READ},
      {"tiff_longer_than_file", DosEps(0, 0, 0, 0, 30, 0x10000000, kTiff), SUCCESS, FORMAT_EPS_TIFF, SUCCESS},
      {"tiff_length_zero", DosEps(0, 0, 0, 0, 30, 0, kTiff), SUCCESS, FORMAT_EPS_TIFF, SUCCESS},
      // Prolog text.
      {"cr_only_line_ends", CrOnly(Raster4x3()), FAILURE, FORMAT_EPS, ERROR_INVALID_FORMAT},
      {"statement_10mb_without_line_end", "%!PS-Adobe-3.0\n" + std::string(10 << 20, 'A'), FAILURE, 0, 0},
      {"digits_10mb_without_letter", "%!PS-Adobe-3.0\n" + Repeat("1 \n", (10 << 20) / 3), FAILURE, 0, 0},
      {"definition_10mb", "%!PS-Adobe-3.0\n/a " + std::string(10 << 20, 'x') + " def\n1 1" + img, FAILURE, 0, 0},
      {"definition_chain_a_b_a", "%!PS-Adobe-3.0\n/a b def\n/b a def\na 1" + img, FAILURE, 0, 0},
      {"definition_of_itself", "%!PS-Adobe-3.0\n/x x def\n/y def def\nx\ny\n", FAILURE, 0, 0},
      {"definition_cycle_in_search", "%!PS-Adobe-3.0\n/p q r def\n/r p def\np\n", FAILURE, 0, 0},
      {"width_height_2g", "%!PS-Adobe-3.0\n2147483647 2147483647" + img + "00\n", SUCCESS, FORMAT_EPS,
       ERROR_IMAGE_TOO_LARGE, 2147483647, 2147483647},
      {"width_2g_height_1", "%!PS-Adobe-3.0\n2147483647 1" + img + "00\n", SUCCESS, FORMAT_EPS,
       ERROR_IMAGE_TOO_LARGE, 2147483647, 1},
      {"width_wraps_negative", "%!PS-Adobe-3.0\n2147483648 1" + img + "00\n", FAILURE, 0, 0},
      {"rgb_row_buffer_past_2g", "%!PS-Adobe-3.0\n/p 3 string def\n600000000 1 8 [1 0 0 1 0 0] {x} false 3 "
                                 "colorimage\n00\n",
       SUCCESS, FORMAT_EPS, ERROR_IMAGE_TOO_LARGE, 600000000, 1},
      // The table keeps 500 definitions; later ones are ignored.
      {"definition_500_used", Definitions(600) + "w500 w1" + img + std::string(1000, '0') + "\n", SUCCESS, FORMAT_EPS, SUCCESS, 500, 1},
      {"definition_501_ignored", Definitions(600) + "w501 w1" + img + "00\n", FAILURE, 0, 0},
      // Rows that stop early end the load; the rows before stay delivered.
      {"hex_rows_cut", Raster4x3().substr(0, Raster4x3().find("08090A0B")), SUCCESS, FORMAT_EPS, ERROR_FILE_READ, 4,
       3},
      {"hex_rows_blank_tail", Raster4x3().substr(0, Raster4x3().find("08090A0B")) + std::string(100000, '\n'),
       SUCCESS, FORMAT_EPS, ERROR_FILE_READ, 4, 3},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Malformed : public ::testing::TestWithParam<Case> {};

TEST_P(Malformed, GivesItsDefinedResult) {
  const Case& c = GetParam();
  const std::string path = robust::TempPath(std::string(c.name) + ".eps");
  robust::WriteFile(path, c.bytes);
  const auto start = std::chrono::steady_clock::now();
  robust::Settings settings;
  settings.forceFormat = c.info == SUCCESS ? 0 : c.format;
  const robust::Outcome out = robust::Run(fltInfo, fltLoad, path, settings);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(out.info, c.info);
  if (c.info == SUCCESS) {
    EXPECT_EQ(out.fileInfo.Format, c.format);
    if (c.width != 0) {
      EXPECT_EQ(out.fileInfo.Width, c.width);
      EXPECT_EQ(out.fileInfo.Height, c.height);
    }
  }
  if (c.format != 0) {
    EXPECT_EQ(out.load, c.load);
  }
  if (std::string(c.name).rfind("hex_rows", 0) == 0) {
    ASSERT_EQ(out.rows.size(), 2u);  // the third row was cut
    EXPECT_EQ(out.rows[1], (std::vector<uint8_t>{4, 5, 6, 7}));
  }
  // Linear work only: even the 10 MB inputs are read once, never rescanned.
  EXPECT_LT(seconds, 20.0);
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);
}

INSTANTIATE_TEST_SUITE_P(Headers, Malformed, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Sizes taken from the header never size an allocation: the PostScript
// section that claims 2 GiB is refused with no block bigger than the
// file's own few bytes.
TEST(MalformedAllocation, ClaimedSectionSizeIsNotAllocated) {
  const std::string path = robust::TempPath("claim.eps");
  robust::WriteFile(path, DosEps(30, 0x7FFFFF00u, 0, 0, 0, 0, kPs));
  robust::Settings settings;
  const int64_t before = KernelDebugAllocationCount();
  const robust::Outcome out = robust::Run(fltInfo, fltLoad, path, settings);
  EXPECT_EQ(out.load, ERROR_FILE_READ);
  // Only fltInfo's work and probe buffers, and the kernel's own handle
  // buffers, were allocated; none of them survived.
  EXPECT_LT(KernelDebugAllocationCount() - before, 16);
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
}

// A read buffer size of 0 or below is refused before the file is opened.
TEST(MalformedRequest, ReadBufferSizeBelowOne) {
  const std::string path = robust::TempPath("raster.eps");
  robust::WriteFile(path, Raster4x3());
  for (int32_t size : {0, -1, INT32_MIN}) {
    robust::Settings settings;
    settings.readBufferSize = size;
    const robust::Outcome out = robust::Run(fltInfo, fltLoad, path, settings);
    EXPECT_EQ(out.info, SUCCESS);
    EXPECT_EQ(out.load, ERROR_INVALID_PARAMETER) << size;
    EXPECT_TRUE(out.rows.empty());
  }
  EXPECT_EQ(KernelDebugLiveHandles(), 0);
}

}  // namespace
