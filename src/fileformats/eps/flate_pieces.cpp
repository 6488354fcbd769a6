// The writer's Flate data in pieces (flate_pieces.h). Pieces are deflated by
// ISA-L's igzip at level 1: on a photograph's predicted rows it packs as
// tightly as libdeflate's level 1 in about half the time, and any piece
// starts a new history, so a picture's pieces can be packed at once. A
// piece igzip packs to under 1/kRetryFrom of itself is flat (charts,
// scans of text), where igzip's short search leaves much behind: it is
// packed again by zlib at kRetryLevel and the smaller kept (a chart's
// pieces shrink two to three times, for milliseconds). bench/README.md has
// the figures.
#include "flate_pieces.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "raster_codecs.h"

namespace eps {

namespace {

constexpr size_t kRetryFrom = 16;
constexpr int kRetryLevel = 6;
constexpr int kIgzipLevel = 1;
constexpr size_t kIgzipLevelBytes = ISAL_DEF_LVL1_DEFAULT;

std::atomic<int> g_savesUnderWay{0};

// Room enough for any piece igzip makes: stored blocks of incompressible
// data, each with its header, and the flush at the end.
size_t PackedRoom(size_t n) noexcept { return n + n / 8 + n / 64 + 1024; }

// igzip's AVX-512 code returns with the upper halves of the vector registers
// dirty; the SSE code after it (the predictor, ASCII85) then runs five times
// slower until they are cleared.
#if defined(__x86_64__)
__attribute__((target("avx"))) void ClearUpperVectorsWithAvx() noexcept { _mm256_zeroupper(); }
const bool g_hasAvx = __builtin_cpu_supports("avx");
void ClearUpperVectors() noexcept {
  if (g_hasAvx) ClearUpperVectorsWithAvx();
}
#else
void ClearUpperVectors() noexcept {}
#endif

voidpf KernelZAlloc(voidpf, uInt items, uInt size) { return KernelAlloc(items, size, __LINE__, __FILE__); }
void KernelZFree(voidpf, voidpf block) { KV_FREE(block); }

}  // namespace

FlateTurn::FlateTurn() noexcept {
  if (g_savesUnderWay.fetch_add(1) != 0) return;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  threads_ = std::clamp(usable, 1, kMaxFlateThreads);
}

FlateTurn::~FlateTurn() { g_savesUnderWay.fetch_sub(1); }

struct FlateRows::Slot {
  kv::BlockGuard raw;        // pieces: the row above the first, then the piece's rows; whole: this row and the one above
  kv::BlockGuard predicted;  // the piece's (or picture's) rows, predicted
  kv::BlockGuard packed;
  kv::BlockGuard again;      // zlib's packing of a flat piece
  kv::BlockGuard levelBuffer;
  size_t packedRoom = 0;
  size_t againRoom = 0;
  z_stream z{};
  bool zReady = false;
  // The piece under way.
  int64_t rows = 0;
  bool first = false;  // the picture's top row is the piece's first
  bool last = false;
  // What packing made.
  const uint8_t* out = nullptr;
  size_t outSize = 0;
  uint32_t adler = 1;
  bool ok = false;
  bool pending = false;  // packed or being packed, not yet handed on
  std::thread packer;

  ~Slot() {
    if (packer.joinable()) packer.join();
    if (zReady) deflateEnd(&z);
  }
};

namespace {

struct PieceShape {
  int64_t rowBytes;
  int32_t bytesPerPixel;
};

// Predicts and packs one piece; touches its slot alone and allocates nothing.
void Pack(FlateRows::Slot* s, PieceShape shape) noexcept {
  s->ok = false;
  const size_t rowBytes = static_cast<size_t>(shape.rowBytes);
  const size_t stride = rowBytes + 1;
  const size_t n = stride * static_cast<size_t>(s->rows);
  auto* raw = s->raw.as<uint8_t>();
  auto* predicted = s->predicted.as<uint8_t>();
  for (int64_t r = 0; r < s->rows; ++r) {
    const uint8_t* row = raw + static_cast<size_t>(r + 1) * rowBytes;
    codec::PredictRow(row, s->first && r == 0 ? nullptr : row - rowBytes, rowBytes, shape.bytesPerPixel,
                      predicted + static_cast<size_t>(r) * stride);
  }
  s->adler = libdeflate_adler32(1, predicted, n);

  isal_zstream z;
  isal_deflate_init(&z);
  z.level = kIgzipLevel;
  z.level_buf = s->levelBuffer.as<uint8_t>();
  z.level_buf_size = static_cast<uint32_t>(kIgzipLevelBytes);
  z.gzip_flag = IGZIP_DEFLATE;
  z.end_of_stream = s->last ? 1 : 0;
  z.flush = s->last ? NO_FLUSH : FULL_FLUSH;
  z.next_in = predicted;
  z.avail_in = static_cast<uint32_t>(n);
  z.next_out = s->packed.as<uint8_t>();
  z.avail_out = static_cast<uint32_t>(s->packedRoom);
  const int packed = isal_deflate(&z);
  ClearUpperVectors();
  if (packed != COMP_OK || z.avail_in != 0 || z.avail_out == 0 || (s->last && z.internal_state.state != ZSTATE_END)) {
    return;
  }
  s->out = s->packed.as<uint8_t>();
  s->outSize = z.total_out;

  if (s->outSize * kRetryFrom < n && s->zReady && deflateReset(&s->z) == Z_OK) {
    s->z.next_in = predicted;
    s->z.avail_in = static_cast<uInt>(n);
    s->z.next_out = s->again.as<uint8_t>();
    // Only a smaller packing is of use.
    const size_t room = std::min(s->againRoom, s->outSize);
    s->z.avail_out = static_cast<uInt>(room);
    const int r = deflate(&s->z, s->last ? Z_FINISH : Z_FULL_FLUSH);
    const bool whole = s->last ? r == Z_STREAM_END : r == Z_OK && s->z.avail_in == 0 && s->z.avail_out > 0;
    if (whole && s->z.total_out < s->outSize) {
      s->out = s->again.as<uint8_t>();
      s->outSize = s->z.total_out;
    }
  }
  s->ok = true;
}

void PutBigEndian(const FlateSink& sink, uint32_t v) noexcept {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  sink.put(sink.self, b, 4);
}

}  // namespace

FlateRows::FlateRows(int64_t rowBytes, int32_t height, int32_t bytesPerPixel, int threads) noexcept
    : rowBytes_(rowBytes),
      height_(std::max(height, 0)),
      bytesPerPixel_(bytesPerPixel),
      threads_(std::clamp(threads, 1, kMaxFlateThreads)) {}

FlateRows::~FlateRows() {
  for (int32_t i = 0; i < slotCount_; ++i) slots_[i].~Slot();
  if (wholeCompressor_ != nullptr) libdeflate_free_compressor(static_cast<libdeflate_compressor*>(wholeCompressor_));
}

KV_RESULT FlateRows::Start() noexcept {
  if (rowBytes_ < 0) return ERROR_INVALID_PARAMETER;
  const uint64_t stride = static_cast<uint64_t>(rowBytes_) + 1;
  uint64_t wholeBytes = 0;
  if (__builtin_mul_overflow(stride, static_cast<uint64_t>(height_), &wholeBytes) || wholeBytes > SIZE_MAX / 2) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  whole_ = wholeBytes <= kWholeFlateBytes;
  // igzip and zlib count in 32 bits: a piece of one row longer than that
  // cannot be packed in one call.
  if (!whole_ && stride > UINT32_MAX / 2) return ERROR_IMAGE_TOO_LARGE;
  rowsPerPiece_ = whole_ ? height_ : std::max<int64_t>(1, static_cast<int64_t>(kFlatePieceBytes / stride));
  const int64_t pieces = whole_ ? 1 : (height_ + rowsPerPiece_ - 1) / rowsPerPiece_;
  slotCount_ = 0;
  // With threads, one slot more than pieces packed at once: it takes rows
  // while the others are packed.
  const int64_t ring = whole_ || threads_ == 1 ? 1 : threads_ + 1;
  const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(ring, std::max<int64_t>(pieces, 1)));
  slotBlock_.reset(KV_ALLOC(sizeof(Slot) * static_cast<uint64_t>(wanted)));
  if (slotBlock_.get() == nullptr) return ERROR_NO_MEMORY;
  slots_ = slotBlock_.as<Slot>();
  for (; slotCount_ < wanted; ++slotCount_) new (&slots_[slotCount_]) Slot;

  const uint64_t pieceBytes = stride * static_cast<uint64_t>(rowsPerPiece_);
  for (int32_t i = 0; i < slotCount_; ++i) {
    Slot& s = slots_[i];
    if (whole_) {
      s.raw.reset(KV_ALLOC(2 * static_cast<uint64_t>(rowBytes_) + 1));
      s.predicted.reset(KV_ALLOC(std::max<uint64_t>(wholeBytes, 1)));
      if (s.raw.get() == nullptr || s.predicted.get() == nullptr) return ERROR_NO_MEMORY;
      continue;
    }
    s.raw.reset(KV_ALLOC(static_cast<uint64_t>(rowBytes_) * static_cast<uint64_t>(rowsPerPiece_ + 1)));
    s.predicted.reset(KV_ALLOC(pieceBytes));
    s.packedRoom = PackedRoom(static_cast<size_t>(pieceBytes));
    s.packed.reset(KV_ALLOC(s.packedRoom));
    s.againRoom = static_cast<size_t>(pieceBytes) / kRetryFrom + 64;
    s.again.reset(KV_ALLOC(s.againRoom));
    s.levelBuffer.reset(KV_ALLOC(kIgzipLevelBytes));
    if (s.raw.get() == nullptr || s.predicted.get() == nullptr || s.packed.get() == nullptr ||
        s.again.get() == nullptr || s.levelBuffer.get() == nullptr) {
      return ERROR_NO_MEMORY;
    }
    s.z.zalloc = KernelZAlloc;
    s.z.zfree = KernelZFree;
    if (deflateInit2(&s.z, kRetryLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return ERROR_NO_MEMORY;
    s.zReady = true;
  }
  if (whole_) {
    auto* c = libdeflate_alloc_compressor(9);
    if (c == nullptr) return ERROR_NO_MEMORY;
    wholeCompressor_ = c;
  }
  slots_[0].first = true;
  return SUCCESS;
}

uint8_t* FlateRows::Row() noexcept {
  Slot& s = slots_[filling_];
  if (whole_) return s.raw.as<uint8_t>();
  return s.raw.as<uint8_t>() + static_cast<size_t>(s.rows + 1) * static_cast<size_t>(rowBytes_);
}

KV_RESULT FlateRows::Commit(const FlateSink& sink) noexcept {
  Slot& s = slots_[filling_];
  ++nextRow_;
  if (whole_) {
    // The row is predicted as it comes; the row above is kept beside it.
    uint8_t* row = s.raw.as<uint8_t>();
    uint8_t* above = row + rowBytes_;
    const size_t stride = static_cast<size_t>(rowBytes_) + 1;
    codec::PredictRow(row, s.rows > 0 ? above : nullptr, static_cast<size_t>(rowBytes_), bytesPerPixel_,
                      s.predicted.as<uint8_t>() + static_cast<size_t>(s.rows) * stride);
    std::memcpy(above, row, static_cast<size_t>(rowBytes_));
    ++s.rows;
    return SUCCESS;
  }
  ++s.rows;
  const bool last = nextRow_ == height_;
  if (s.rows < rowsPerPiece_ && !last) return SUCCESS;
  s.last = last;
  s.pending = true;
  const PieceShape shape{rowBytes_, bytesPerPixel_};
  bool started = false;
  if (slotCount_ > 1) {
    try {
      s.packer = std::thread(Pack, &s, shape);
      started = true;
    } catch (...) {
      // No thread: this one packs it.
    }
  }
  if (!started) Pack(&s, shape);
  // The slots form a ring: the next one holds the oldest piece still to be
  // handed on, which is waited for and handed on before the slot takes rows.
  const int32_t next = (filling_ + 1) % slotCount_;
  if (last) {
    for (int32_t i = 0; i < slotCount_; ++i) {
      const KV_RESULT r = Emit(&slots_[(next + i) % slotCount_], sink);
      if (r != SUCCESS) return r;
    }
    return SUCCESS;
  }
  const KV_RESULT r = Emit(&slots_[next], sink);
  if (r != SUCCESS) return r;
  // The next piece predicts its first row from this piece's last (the same
  // slot's, with one slot).
  Slot& n = slots_[next];
  std::memmove(n.raw.get(), s.raw.as<uint8_t>() + static_cast<size_t>(s.rows) * static_cast<size_t>(rowBytes_),
               static_cast<size_t>(rowBytes_));
  n.rows = 0;
  n.first = false;
  filling_ = next;
  return SUCCESS;
}

KV_RESULT FlateRows::Emit(Slot* s, const FlateSink& sink) noexcept {
  if (!s->pending) return SUCCESS;
  if (s->packer.joinable()) s->packer.join();
  s->pending = false;
  if (!s->ok) return ERROR_NO_MEMORY;
  if (piecesDone_ == 0) {
    static const uint8_t kZlibHeader[2] = {0x78, 0x01};  // 32 KiB window, the fastest level class
    sink.put(sink.self, kZlibHeader, 2);
  }
  sink.put(sink.self, s->out, s->outSize);
  const uint64_t n = (static_cast<uint64_t>(rowBytes_) + 1) * static_cast<uint64_t>(s->rows);
  adler_ = static_cast<uint32_t>(adler32_combine(adler_, s->adler, static_cast<z_off_t>(n)));
  ++piecesDone_;
  if (s->last) PutBigEndian(sink, adler_);
  return SUCCESS;
}

KV_RESULT FlateRows::Finish(const FlateSink& sink) noexcept {
  if (nextRow_ != height_) return ERROR_INVALID_PARAMETER;
  if (!whole_) return piecesDone_ > 0 || height_ == 0 ? SUCCESS : ERROR_INVALID_PARAMETER;
  Slot& s = slots_[0];
  auto* c = static_cast<libdeflate_compressor*>(wholeCompressor_);
  const size_t n = (static_cast<size_t>(rowBytes_) + 1) * static_cast<size_t>(height_);
  const size_t bound = libdeflate_zlib_compress_bound(c, n);
  s.packed.reset(KV_ALLOC(bound > 0 ? bound : 1));
  if (s.packed.get() == nullptr) return ERROR_NO_MEMORY;
  const size_t size = libdeflate_zlib_compress(c, s.predicted.get(), n, s.packed.get(), bound);
  if (size == 0) return ERROR_NO_MEMORY;
  s.predicted.reset();
  sink.put(sink.self, s.packed.as<uint8_t>(), size);
  piecesDone_ = 1;
  return SUCCESS;
}

}  // namespace eps
