// The PNG writer's default packing (png_deflate.h). Chosen with
// bench/png_writer and bench/png_convert.sh (bench/README.md).
#include "formats/png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace epsx {
namespace {

// zlib's run-length matches: Huffman coding at the speed of the data on
// photographs, within a few percent of level 6 on them, and on grey charts
// within a tenth. A colour piece that packs into 1/kRetryFrom to
// 1/kRetryTo of itself is mostly flat with lines or text, where runs one
// byte back (another channel) miss what matches further back find: it is
// packed again at kRetryLevel and the smaller kept (such pieces of a colour
// chart or a page of text shrink 1.5 to 3 times). Emptier pieces gain
// nothing from it, photographs pack less well, and in grey runs already
// see the pixel on the left.
constexpr int kStrategy = Z_RLE;
constexpr size_t kRetryFrom = 32;
constexpr size_t kRetryTo = 128;
constexpr int kRetryLevel = 6;
constexpr int kRetryChannels = 3;

enum Filter : uint8_t { kNone = 0, kUp = 2, kPaeth = 4 };

// libpng's measure of how well a filtered row packs: the bytes read as
// signed, their magnitudes summed.
inline uint32_t Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// In 16 bits, which lets the compiler work on many bytes at once.
inline uint8_t PaethPredictor(uint8_t a, uint8_t b, uint8_t c) {
  auto magnitude = [](int16_t v) { return v < 0 ? static_cast<int16_t>(-v) : v; };
  const auto ac = static_cast<int16_t>(b - c), bc = static_cast<int16_t>(a - c);
  const int16_t pa = magnitude(ac), pb = magnitude(bc), pc = magnitude(static_cast<int16_t>(ac + bc));
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Bytes a row is summed over in 32 bits: 128 a byte at most.
constexpr size_t kSumSpan = size_t{1} << 24;

// The costs of None and Up over [begin, end).
void NoneAndUp(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t begin, size_t end,
               uint64_t* none, uint64_t* up) {
  for (size_t s = begin; s < end; s += kSumSpan) {
    uint32_t n = 0, u = 0;
    for (size_t i = s, e = std::min(end, s + kSumSpan); i < e; ++i) {
      n += Cost(row[i]);
      u += Cost(static_cast<uint8_t>(row[i] - above[i]));
    }
    *none += n;
    *up += u;
  }
}

// Paeth into out over [begin, end), begin >= bpp; its cost.
uint64_t Paeth(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t begin, size_t end, size_t bpp,
               uint8_t* __restrict out) {
  uint64_t total = 0;
  for (size_t s = begin; s < end; s += kSumSpan) {
    uint32_t sum = 0;
    for (size_t i = s, e = std::min(end, s + kSumSpan); i < e; ++i) {
      const auto v = static_cast<uint8_t>(row[i] - PaethPredictor(row[i - bpp], above[i], above[i - bpp]));
      out[i] = v;
      sum += Cost(v);
    }
    total += sum;
  }
  return total;
}

// One row into out (filter byte, then the row): None or Up in grey, where
// runs of one byte are the pixel on the left; None, Up or Paeth in colour,
// where only Paeth brings the pixel on the left in. The one with the least
// cost, as libpng chooses.
void FilterRow(const uint8_t* row, const uint8_t* above, size_t n, int bpp, uint8_t* out, uint8_t* paeth) {
  // A row like the one above (most of a page between lines of text): Up
  // costs nothing, no filter less; the comparison stops at the first
  // difference elsewhere.
  if (std::memcmp(row, above, n) == 0) {
    out[0] = kUp;
    std::memset(out + 1, 0, n);
    return;
  }
  uint64_t none = 0, up = 0;
  NoneAndUp(row, above, 0, n, &none, &up);
  Filter best = up < none ? kUp : kNone;
  if (bpp > 1) {
    const size_t b = std::min(static_cast<size_t>(bpp), n);
    uint64_t p = 0;
    for (size_t i = 0; i < b; ++i) {
      paeth[i] = static_cast<uint8_t>(row[i] - above[i]);  // no left pixel: the predictor is the one above
      p += Cost(paeth[i]);
    }
    p += Paeth(row, above, b, n, b, paeth);
    if (p < std::min(none, up)) best = kPaeth;
  }
  out[0] = best;
  if (best == kNone) {
    std::memcpy(out + 1, row, n);
  } else if (best == kUp) {
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(row[i] - above[i]);
  } else {
    std::memcpy(out + 1, paeth, n);
  }
}

// Packs in into a raw deflate stream appended to out, ended by a sync flush
// (byte aligned, not final) or, for the last piece, as the stream's end.
bool Deflate(const uint8_t* in, size_t n, int level, int strategy, bool last, std::vector<uint8_t>* out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  // zlib counts in 32 bits: a piece of one very long row goes in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  out->resize(deflateBound(&z, n) + 16);  // the bound covers the end; a sync flush adds at most 5 bytes
  size_t at = 0, done = 0;
  for (;;) {
    const size_t slice = std::min(kSlice, n - at);
    const bool final = at + slice == n;
    const size_t room = std::min(kSlice, out->size() - done);
    z.next_in = const_cast<Bytef*>(in + at);
    z.avail_in = static_cast<uInt>(slice);
    z.next_out = out->data() + done;
    z.avail_out = static_cast<uInt>(room);
    const int flush = !final ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const int r = deflate(&z, flush);
    if (r == Z_STREAM_ERROR) return false;
    at += slice - z.avail_in;
    done += room - z.avail_out;
    if (r == Z_STREAM_END) break;
    // A sync flush is whole once it leaves room in the output.
    if (flush == Z_SYNC_FLUSH && z.avail_in == 0 && (z.avail_out != 0 || r == Z_BUF_ERROR)) break;
    if (slice == z.avail_in && room == z.avail_out) return false;  // no progress: past the bound, never
  }
  out->resize(done);
  return true;
}

struct Piece {
  std::vector<uint8_t> raw;  // the row above the first (zeros above the picture), then the piece's rows
  int64_t rows = 0;
  bool last = false;
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> again;
  uint32_t adler = 0;
  bool ok = false;
};

void Pack(Piece* piece, size_t rowBytes, int bpp) noexcept {
  try {
    piece->ok = false;
    const size_t stride = rowBytes + 1;
    const size_t n = stride * static_cast<size_t>(piece->rows);
    piece->filtered.resize(n);
    std::vector<uint8_t> paeth(rowBytes);
    for (int64_t r = 0; r < piece->rows; ++r) {
      const uint8_t* row = piece->raw.data() + static_cast<size_t>(r + 1) * rowBytes;
      FilterRow(row, row - rowBytes, rowBytes, bpp, piece->filtered.data() + static_cast<size_t>(r) * stride,
                paeth.data());
    }
    piece->adler = libdeflate_adler32(1, piece->filtered.data(), n);
    if (!Deflate(piece->filtered.data(), n, 1, kStrategy, piece->last, &piece->packed)) return;
    if (bpp >= kRetryChannels && piece->packed.size() * kRetryFrom < n && piece->packed.size() * kRetryTo >= n) {
      if (!Deflate(piece->filtered.data(), n, kRetryLevel, Z_DEFAULT_STRATEGY, piece->last, &piece->again)) return;
      if (piece->again.size() < piece->packed.size()) piece->packed.swap(piece->again);
    }
    piece->ok = true;
  } catch (const std::bad_alloc&) {
    piece->ok = false;
  }
}

void PutBigEndian(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// A chunk of the given type whose data is the parts in turn.
bool WriteChunk(std::FILE* file, const char* type, std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  size_t length = 0;
  for (const auto& p : parts) length += p.second;
  if (length > 0x7FFFFFFFu) return false;
  uint8_t head[8];
  PutBigEndian(static_cast<uint32_t>(length), head);
  std::memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  for (const auto& p : parts) crc = libdeflate_crc32(crc, p.first, p.second);
  uint8_t tail[4];
  PutBigEndian(crc, tail);
  if (std::fwrite(head, 1, 8, file) != 8) return false;
  for (const auto& p : parts) {
    if (p.second > 0 && std::fwrite(p.first, 1, p.second, file) != p.second) return false;
  }
  return std::fwrite(tail, 1, 4, file) == 4;
}

}  // namespace

bool WritePngImageData(std::FILE* file, ShapedRows& rows, int threads, std::string* error) {
  try {
    const size_t rowBytes = static_cast<size_t>(rows.source().Width) * static_cast<size_t>(rows.channels());
    const int64_t height = rows.source().Height;
    const int64_t rowsPerPiece = std::max<int64_t>(1, static_cast<int64_t>(kPngPieceBytes / (rowBytes + 1)));
    std::vector<Piece> slots(static_cast<size_t>(std::max(1, threads)));
    std::vector<uint8_t> above(rowBytes, 0);
    static const uint8_t kZlibHeader[2] = {0x78, 0x01};  // 32 KiB window, the fastest level class
    bool first = true;
    uint32_t adler = 1;
    for (int64_t y = 0; y < height;) {
      // Fill as many pieces as there are threads, in order.
      size_t count = 0;
      for (; count < slots.size() && y < height; ++count) {
        Piece& p = slots[count];
        p.rows = std::min(rowsPerPiece, height - y);
        p.last = y + p.rows == height;
        p.raw.resize(static_cast<size_t>(p.rows + 1) * rowBytes);
        std::memcpy(p.raw.data(), above.data(), rowBytes);
        for (int64_t r = 0; r < p.rows; ++r) {
          std::memcpy(p.raw.data() + static_cast<size_t>(r + 1) * rowBytes, rows.Row(y + r), rowBytes);
        }
        std::memcpy(above.data(), p.raw.data() + static_cast<size_t>(p.rows) * rowBytes, rowBytes);
        y += p.rows;
      }
      const int bpp = rows.channels();
      std::vector<std::thread> helpers;
      for (size_t i = 1; i < count; ++i) {
        try {
          helpers.emplace_back(Pack, &slots[i], rowBytes, bpp);
        } catch (const std::system_error&) {
          break;  // no thread: this one packs the rest
        }
      }
      Pack(&slots[0], rowBytes, bpp);
      for (size_t i = helpers.size() + 1; i < count; ++i) Pack(&slots[i], rowBytes, bpp);
      for (auto& t : helpers) t.join();
      for (size_t i = 0; i < count; ++i) {
        Piece& p = slots[i];
        if (!p.ok) {
          *error = "out of memory while packing the rows";
          return false;
        }
        const size_t n = (rowBytes + 1) * static_cast<size_t>(p.rows);
        adler = static_cast<uint32_t>(adler32_combine(adler, p.adler, static_cast<z_off_t>(n)));
        uint8_t check[4];
        PutBigEndian(adler, check);
        // A chunk holds under 2 GiB: the bytes of a very long row go in several.
        constexpr size_t kChunk = size_t{1} << 30;
        for (size_t at = 0; at == 0 || at < p.packed.size(); at += kChunk) {
          const size_t part = std::min(kChunk, p.packed.size() - at);
          const bool end = at + part == p.packed.size();
          if (!WriteChunk(file, "IDAT",
                          {{kZlibHeader, first && at == 0 ? 2u : 0u},
                           {p.packed.data() + at, part},
                           {check, p.last && end ? 4u : 0u}})) {
            *error = "the file could not be written";
            return false;
          }
        }
        first = false;
      }
    }
    if (!WriteChunk(file, "IEND", {})) {
      *error = "the file could not be written";
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory while packing the rows";
    return false;
  }
}

}  // namespace epsx
