// The writer's Flate data in pieces: one zlib stream whatever the number of
// threads, the rows it inflates to predicted exactly, flat pieces repacked
// tighter, one thread while another save is under way, and large pictures
// through the whole writer read back by the filter and by Ghostscript, with
// every failed allocation a clean ERROR_NO_MEMORY.
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "eps_test_support.h"
#include "flate_pieces.h"
#include "kvhost.h"
#include "raster_codecs.h"

namespace {

using epstest::TempPath;
using FlateWriter = epstest::EpsTest;

// The look decides which size bound FlatPiecesArePackedAgainTighter applies: noise has to stay
// close to igzip's size, flat has to come out well below it.
enum class Look { kNoise, kFlat };

// rowBytes x height samples: grain everywhere, or bands of a few greys with
// a thin line now and then (what a chart is made of).
std::vector<uint8_t> Samples(Look look, int64_t rowBytes, int32_t height) {
  std::vector<uint8_t> s(static_cast<size_t>(rowBytes) * static_cast<size_t>(height));
  // A fixed start value gives the same samples on each call, so streams from separate runs can be
  // compared byte for byte. The unsigned arithmetic wraps modulo 2^32, which is well defined.
  uint32_t seed = 11;
  for (int32_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < rowBytes; ++x) {
      seed = seed * 1103515245u + 12345u;
      uint8_t v;
      if (look == Look::kNoise) {
        // A slow diagonal ramp plus the generator's top four bits, 0 to 15; the cast wraps sums
        // past 255. At x = 4, y = 2 the ramp gives 2, so the sample lies between 2 and 17.
        v = static_cast<uint8_t>((x + y) / 3 + (seed >> 28));
      } else {
        v = static_cast<uint8_t>(x / 97 % 4 * 60 + (y % 53 == 0 ? 30 : 0) + (x % 211 == 0 ? 7 : 0));
      }
      s[static_cast<size_t>(y) * static_cast<size_t>(rowBytes) + static_cast<size_t>(x)] = v;
    }
  }
  return s;
}

struct Stream {
  std::vector<uint8_t> bytes;
  int64_t pieces = 0;
};

// self has to be the byte vector itself, not the Stream around it, because the cast back from
// void* is unchecked. Output is appended in the order of the calls.
void Collect(void* self, const uint8_t* bytes, size_t count) noexcept {
  auto* out = static_cast<std::vector<uint8_t>*>(self);
  out->insert(out->end(), bytes, bytes + count);
}

// Drives FlateRows in its working order: Start, then Row and Commit for each row, then Finish. The
// samples are packed with no padding between rows. Bytes are appended to out, so each run needs a
// fresh Stream, and after a false answer it may hold part of a stream.
bool Deflate(const std::vector<uint8_t>& samples, int64_t rowBytes, int32_t height, int32_t bpp, int threads,
             Stream* out) {
  eps::FlateRows rows(rowBytes, height, bpp, threads);
  if (rows.Start() != SUCCESS) return false;
  const eps::FlateSink sink{Collect, &out->bytes};
  for (int32_t y = 0; y < height; ++y) {
    // Row() is asked for again on each turn, so nothing here relies on the pointer staying the
    // same after a Commit.
    std::memcpy(rows.Row(), samples.data() + static_cast<size_t>(y) * static_cast<size_t>(rowBytes),
                static_cast<size_t>(rowBytes));
    if (rows.Commit(sink) != SUCCESS) return false;
  }
  if (rows.Finish(sink) != SUCCESS) return false;
  out->pieces = rows.pieces();
  return true;
}

// The stream inflated (zlib checks its Adler-32), or empty when it is no
// whole zlib stream.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream, size_t expected) {
  // The spare byte lets a stream that is one byte too long show its real length, which Unpredict
  // then rejects; anything longer fails in uncompress and comes back empty.
  std::vector<uint8_t> out(expected + 1);
  uLongf size = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

// The predicted rows back to samples.
std::vector<uint8_t> Unpredict(std::vector<uint8_t> predicted, int64_t rowBytes, int32_t height, int32_t bpp) {
  std::vector<uint8_t> samples;
  // Each predicted row is one filter byte followed by rowBytes of data. For the small picture that
  // is 601 bytes, so 100 rows must make exactly 60100; an empty result from Inflate fails the same
  // check.
  const size_t stride = static_cast<size_t>(rowBytes) + 1;
  if (predicted.size() != stride * static_cast<size_t>(height)) return samples;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = predicted.data() + static_cast<size_t>(y) * stride;
    // The row above is read from the samples already restored, not from the predicted bytes. The
    // pointer is taken anew for each row because the insert below can move the vector's storage.
    const uint8_t* above = y == 0 ? nullptr : samples.data() + static_cast<size_t>(y - 1) * (stride - 1);
    // The row is restored in place, which is why predicted is taken by value.
    if (!eps::codec::UnpredictRow(row[0], row + 1, above, stride - 1, bpp)) return {};
    samples.insert(samples.end(), row + 1, row + stride);
  }
  return samples;
}

struct Shape {
  const char* what;
  Look look;
  int64_t rowBytes;
  int32_t height;
  // The predictor's distance to the pixel on the left, in bytes: 3 for RGB, and 1 for grey and for
  // 1-bit rows.
  int32_t bpp;
  bool whole;  // at most kWholeFlateBytes predicted: one piece
};

// FlatPiecesArePackedAgainTighter picks the first two entries by index, so a grain shape and a
// flat one must stay there. The shapes not marked whole all exceed a mebibyte once predicted, for
// example 2101 * 600 = 1260600 bytes.
const Shape kShapes[] = {
    {"colour grain, many pieces", Look::kNoise, 3 * 700, 600, 3, false},
    {"flat grey, many pieces", Look::kFlat, 1500, 900, 1, false},
    {"rows longer than a piece", Look::kNoise, 300000, 5, 1, false},
    {"1-bit rows, rows a piece not dividing the height", Look::kFlat, 250, 4999, 1, false},
    {"small picture, deflated whole", Look::kNoise, 3 * 200, 100, 3, true},
};

TEST(FlatePieces, OneStreamOfTheRowsWhateverTheThreads) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.what);
    const std::vector<uint8_t> samples = Samples(s.look, s.rowBytes, s.height);
    Stream alone;
    // The one-thread stream is the reference: it is checked against the samples once, and the
    // threaded runs then only have to equal it byte for byte.
    ASSERT_TRUE(Deflate(samples, s.rowBytes, s.height, s.bpp, 1, &alone));
    if (s.whole) {
      EXPECT_EQ(alone.pieces, 1);
    } else {
      EXPECT_GT(alone.pieces, 2);
    }
    const size_t predictedBytes = (static_cast<size_t>(s.rowBytes) + 1) * static_cast<size_t>(s.height);
    EXPECT_TRUE(Unpredict(Inflate(alone.bytes, predictedBytes), s.rowBytes, s.height, s.bpp) == samples);
    for (int threads : {2, eps::kMaxFlateThreads}) {
      Stream shared;
      ASSERT_TRUE(Deflate(samples, s.rowBytes, s.height, s.bpp, threads, &shared));
      EXPECT_TRUE(shared.bytes == alone.bytes) << threads;
    }
  }
}

// igzip alone on the same predicted bytes, in one piece.
size_t IgzipSize(std::vector<uint8_t> predicted) {
  // The output has room for twice the input and 1024 bytes more, so that a single isal_deflate
  // call can finish the stream. A failure is reported as 0, which the caller asserts against.
  std::vector<uint8_t> level(ISAL_DEF_LVL1_DEFAULT), out(predicted.size() * 2 + 1024);
  isal_zstream z;
  // Init sets the structure's defaults, so the fields have to be filled in after it.
  isal_deflate_init(&z);
  z.level = 1;
  z.level_buf = level.data();
  z.level_buf_size = static_cast<uint32_t>(level.size());
  z.gzip_flag = IGZIP_ZLIB;
  z.end_of_stream = 1;
  z.next_in = predicted.data();
  z.avail_in = static_cast<uint32_t>(predicted.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uint32_t>(out.size());
  return isal_deflate(&z) == COMP_OK ? z.total_out : 0;
}

// A chart's pieces pack far tighter than igzip's quick search makes them;
// grain is left to igzip (zlib would take ten times as long for nothing).
TEST(FlatePieces, FlatPiecesArePackedAgainTighter) {
  for (const Shape& s : {kShapes[0], kShapes[1]}) {
    SCOPED_TRACE(s.what);
    const std::vector<uint8_t> samples = Samples(s.look, s.rowBytes, s.height);
    Stream stream;
    ASSERT_TRUE(Deflate(samples, s.rowBytes, s.height, s.bpp, 1, &stream));
    const size_t predictedBytes = (static_cast<size_t>(s.rowBytes) + 1) * static_cast<size_t>(s.height);
    // Inflating without undoing the prediction gives igzip the very bytes the writer packed, so
    // only the packing differs.
    const size_t igzip = IgzipSize(Inflate(stream.bytes, predictedBytes));
    ASSERT_GT(igzip, 0u);
    if (s.look == Look::kFlat) {
      // Below 60 percent of igzip's size, in whole numbers: against 1000 bytes the stream may have
      // at most 599.
      EXPECT_LT(stream.bytes.size() * 10, igzip * 6) << stream.bytes.size() << " against " << igzip;
    } else {
      EXPECT_LT(stream.bytes.size(), igzip * 101 / 100) << stream.bytes.size() << " against " << igzip;
    }
  }
}

TEST(FlatePieces, OneThreadWhileAnotherSaveIsUnderWay) {
  eps::FlateTurn first;
  EXPECT_GE(first.Threads(), 1);
  EXPECT_LE(first.Threads(), eps::kMaxFlateThreads);
  {
    eps::FlateTurn second;
    EXPECT_EQ(second.Threads(), 1);
  }
  // The end of second must not give up the turn that first still holds, so a third comer also gets
  // one thread.
  eps::FlateTurn third;
  EXPECT_EQ(third.Threads(), 1);
}

// --- through the writer ---------------------------------------------------------

constexpr int kWidth = 640, kHeight = 600;  // over a mebibyte of predicted RGB rows

void MakeBitmap(const std::vector<uint8_t>& rgb, KvBitmapDesc* bitmap) {
  *bitmap = KvBitmapDesc{};
  bitmap->StructSize = sizeof *bitmap;
  ASSERT_EQ(KernelInitBitmap(bitmap, sizeof *bitmap, kWidth, kHeight, 24), SUCCESS);
  bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
  bitmap->Order = KV_ORDER_RGB;
  for (int y = 0; y < kHeight; ++y) {
    // Copied row by row because the bitmap's BytesPerLine may differ from the 1920 bytes of a
    // packed row.
    std::memcpy(bitmap->Pixels + y * bitmap->BytesPerLine, rgb.data() + 3 * y * kWidth, 3 * kWidth);
  }
}

// Grain above, a flat chart below: both kinds of piece in one stream.
std::vector<uint8_t> LargePicture() {
  std::vector<uint8_t> rgb = Samples(Look::kNoise, 3 * kWidth, kHeight);
  const std::vector<uint8_t> flat = Samples(Look::kFlat, 3 * kWidth, kHeight);
  // Half of the 1152000 bytes is 576000, exactly 300 rows, so the change of look falls on a row
  // boundary.
  std::copy(flat.begin() + flat.size() / 2, flat.end(), rgb.begin() + static_cast<std::ptrdiff_t>(rgb.size() / 2));
  return rgb;
}

bool GhostscriptMatches(const std::string& path, const std::vector<uint8_t>& rgb) {
  // At 72 dpi one point is one pixel, which matches the resolution the test saves with, and the
  // crop cuts the page to the picture. The -q option keeps Ghostscript's banner out of the image
  // data on standard output.
  const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw -sOutputFile=- '" +
                              path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) data.append(buffer, n);
  if (::pclose(pipe) != 0) return false;
  // P6, then width, height and 255, Ghostscript's comment line among them.
  size_t at = 2;
  std::vector<std::string> fields;
  while (fields.size() < 3 && at < data.size()) {
    // Comment lines are skipped whole, since digits inside one would otherwise be taken for a
    // header field.
    if (data[at] == '#') {
      at = data.find('\n', at);
      if (at == std::string::npos) return false;
    } else if (std::isdigit(static_cast<unsigned char>(data[at]))) {
      const size_t end = data.find_first_not_of("0123456789", at);
      if (end == std::string::npos) return false;
      fields.push_back(data.substr(at, end - at));
      at = end;
      // Stepping past the ++at leaves at on the single whitespace byte after the number. After the
      // third field the pixels therefore start at at + 1.
      continue;
    }
    ++at;
  }
  const std::vector<std::string> want = {std::to_string(kWidth), std::to_string(kHeight), "255"};
  // The exact size is tested before memcmp, which keeps the comparison inside data.
  return data.compare(0, 2, "P6") == 0 && fields == want && data.size() == at + 1 + rgb.size() &&
         std::memcmp(data.data() + at + 1, rgb.data(), rgb.size()) == 0;
}

TEST_F(FlateWriter, LargePicturesReadBackExactlyAloneOrBesideAnotherSave) {
  const std::vector<uint8_t> rgb = LargePicture();
  KvBitmapDesc bitmap;
  MakeBitmap(rgb, &bitmap);
  const std::string alone = TempPath("pieces_alone.eps"), beside = TempPath("pieces_beside.eps");
  const uint32_t flags = KV_SAVE_COLOUR_AUTO | KV_SAVE_COMPRESS_FLATE | 72u << KV_SAVE_DPI_SHIFT;
  ASSERT_EQ(KvHostSaveWith(alone.c_str(), &bitmap, "eps", flags), SUCCESS);
  {
    eps::FlateTurn other;  // another save under way: this one packs in one thread
    ASSERT_EQ(KvHostSaveWith(beside.c_str(), &bitmap, "eps", flags), SUCCESS);
  }
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(epstest::ReadFile(alone), epstest::ReadFile(beside));

  KvHostRows rows{};
  rows.StructSize = sizeof rows;
  ASSERT_EQ(KvHostLoadRows(alone.c_str(), nullptr, KV_ROWS_RGB, &rows, nullptr, nullptr, 0), SUCCESS);
  // The dimensions are compared first, so memcmp runs only when the rows have the expected size.
  EXPECT_TRUE(rows.Width == kWidth && rows.Height == kHeight && std::memcmp(rows.Pixels, rgb.data(), rgb.size()) == 0);
  KvHostFreeRows(&rows);
  EXPECT_TRUE(GhostscriptMatches(alone, rgb));
}

TEST_F(FlateWriter, EveryFailedAllocationOfALargePictureIsNoMemoryAndLeavesNothing) {
  const std::vector<uint8_t> rgb = LargePicture();
  KvBitmapDesc bitmap;
  MakeBitmap(rgb, &bitmap);
  const std::string path = TempPath("pieces_failing.eps");
  const uint32_t flags = KV_SAVE_COLOUR_RGB | KV_SAVE_COMPRESS_FLATE;
  const int64_t before = KernelDebugAllocationCount();
  ASSERT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", flags), SUCCESS);
  // A successful save sets the loop's bound. This relies on each save making the same number of
  // allocations; otherwise a late n would never be reached and that save would succeed.
  const int64_t saves = KernelDebugAllocationCount() - before;
  ASSERT_GT(saves, 10);
  for (int64_t n = 1; n <= saves; ++n) {
    // Without this, a file from an earlier save, at first the successful one, would make the check
    // for leftovers fail.
    std::remove(path.c_str());
    KernelDebugFailAllocation(n);
    EXPECT_EQ(KvHostSaveWith(path.c_str(), &bitmap, "eps", flags), ERROR_NO_MEMORY) << n;
    // Disarmed before the checks, so that a failure still pending cannot hit a later allocation.
    KernelDebugFailAllocation(0);
    EXPECT_FALSE(std::ifstream(path).good()) << n;
    EXPECT_EQ(KernelDebugLiveBlocks(), 0u) << n;
  }
  KernelFreeBitmap(&bitmap);
}

}  // namespace
