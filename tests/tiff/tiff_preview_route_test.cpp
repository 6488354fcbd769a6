// DOS EPS files with TIFF previews, loaded the way the host loads any file:
// the EPS filter recognises the preview through this companion (Format 63,
// PreviewFlag 1) and loads it through a window, and the picture is exactly
// what libtiff decodes of the preview `epstool --extract-preview` pulls out.
#include <tiffio.h>

#include <cstdlib>

#include "companion_harness.h"
#include "kvhost.h"

using namespace harness;

namespace {

// Gives the expected side of both tests: libtiff's own decoding, top row first, laid on white and
// packed as RGB. The tests then load the same picture through the host and compare BitmapRgb of
// the result with it. A file that does not open or decode gives an empty vector, and one that does
// not open leaves w and h untouched, so callers set both to zero first. A half-transparent pixel
// with c = 64 and a = 128 becomes 64 + 255 - 128 = 191.
std::vector<uint8_t> LibtiffRgb(const std::string& path, uint32_t* w, uint32_t* h) {
  std::vector<uint8_t> rgb;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return rgb;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, h);
  std::vector<uint32_t> raster(size_t(*w) * *h);
  if (TIFFReadRGBAImageOriented(tif, *w, *h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    for (uint32_t p : raster) {
      const uint32_t a = TIFFGetA(p);
      for (uint32_t c : {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)}) rgb.push_back(uint8_t(std::min(255u, c + 255 - a)));
    }
  }
  TIFFClose(tif);
  return rgb;
}

class TiffPreviewRoute : public AccountedTest {};

TEST_F(TiffPreviewRoute, HostLoadsThePreviewExactly) {
  // The expected pictures come from epstool alone, so without it the test is skipped, not failed.
  if (std::system("command -v epstool >/dev/null 2>&1") != 0) GTEST_SKIP() << "epstool is not installed";
  const std::string data = std::string(KV_TEST_DATA) + "/tiff/", corpus = std::string(KV_CORPUS_DIR) + "/files/";
  const std::string files[] = {data + "doseps_tiff6u_rgb.eps", data + "doseps_tiff6p_rgb.eps",
                               data + "doseps_tiffg4.eps", data + "doseps_tifflzw.eps",
                               data + "doseps_tiffgray.eps", corpus + "tool_epstool_t4_pnmtops_grey.eps",
                               corpus + "deb_fithesis-base_ai8_dos-tiff.eps"};
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  // Makes the host take the preview instead of rendering the PostScript, whose picture would not
  // be the one compared.
  options.LoadOptionFlags = LOAD_FLAG_SKIP_POSTSCRIPT;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string extracted = TempPath("extracted.tif");
    ASSERT_EQ(std::system(("epstool --quiet --extract-preview '" + path + "' '" + extracted + "'").c_str()), 0);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> expected = LibtiffRgb(extracted, &w, &h);
    std::remove(extracted.c_str());
    // Without this, a preview libtiff cannot decode would leave an empty vector as the expected
    // picture.
    ASSERT_FALSE(expected.empty());

    KvFileInfo info{};
    char filter[16] = {};
    ASSERT_EQ(KvHostInfo(path.c_str(), &options, &info, filter, sizeof filter), SUCCESS);
    EXPECT_STREQ(filter, "eps");
    EXPECT_EQ(info.Format, FORMAT_EPS_TIFF);
    EXPECT_EQ(info.PreviewFlag, 1);
    EXPECT_EQ(info.Width, int32_t(w));
    EXPECT_EQ(info.Height, int32_t(h));

    KvBitmapDesc bitmap{};
    // The caller states the size of the descriptor before the load; the rest starts as zero.
    bitmap.StructSize = sizeof bitmap;
    ASSERT_EQ(KvHostLoad(path.c_str(), &options, &bitmap, &info, filter, sizeof filter), SUCCESS);
    EXPECT_EQ(bitmap.BitsPerPixel, info.BitsPerPixel);
    EXPECT_TRUE(BitmapRgb(bitmap) == expected);
    // The loaded pixels belong to the caller and are freed before the next file.
    KernelFreeBitmap(&bitmap);
  }
}

// Plain TIFF files, by name and from memory ("srcMemory"), reach this
// companion through the kernel's own choice of filter.
TEST_F(TiffPreviewRoute, PlainFilesByNameAndFromMemory) {
  for (const char* file : {"bw_g4.tif", "grey8_miniswhite.tif", "rgb_tiled.tif"}) {
    SCOPED_TRACE(file);
    const std::string path = std::string(KV_TEST_DATA) + "/tiff/" + file;
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> expected = LibtiffRgb(path, &w, &h);
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    char filter[16] = {};
    ASSERT_EQ(KvHostLoad(path.c_str(), nullptr, &bitmap, nullptr, filter, sizeof filter), SUCCESS);
    EXPECT_STREQ(filter, "tiff");
    EXPECT_TRUE(BitmapRgb(bitmap) == expected);
    // The same descriptor is used for the load from memory below, so its first pixels must be
    // freed here or they would be lost.
    KernelFreeBitmap(&bitmap);
    const std::vector<uint8_t> bytes = ReadFile(path);
    // The bytes live in a local vector that outlasts the call. No file name is given, so the
    // filter has to be chosen from the content.
    ASSERT_EQ(KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr, &bitmap, nullptr, filter,
                               sizeof filter),
              SUCCESS);
    EXPECT_STREQ(filter, "tiff");
    EXPECT_TRUE(BitmapRgb(bitmap) == expected);
    KernelFreeBitmap(&bitmap);
  }
  // Counted after the loop: each load from memory must have closed the stream it read from.
  EXPECT_EQ(KernelDebugLiveMemoryStreams(), 0);
}

}  // namespace
