// The writer's Flate data: sample rows, PNG-predicted, deflated into one zlib
// stream. A picture of at most kWholeFlateBytes predicted bytes is deflated
// whole by libdeflate at its thorough level (small line art finds repeats
// between rows for a few milliseconds). A larger one goes in pieces of about
// kFlatePieceBytes: each piece is predicted, deflated with no history from
// the piece before and ended on a byte boundary (a full flush), so the
// pieces of a picture join in order into one valid stream, can be packed at
// once on the cores a save running alone leaves idle, and reuse the same few
// buffers from the top of the picture to the bottom.
#ifndef EPS_FLATE_PIECES_H
#define EPS_FLATE_PIECES_H

#include <cstddef>
#include <cstdint>

#include "internal/kvclasses_.h"
#include "kvkrnx.h"

namespace eps {

inline constexpr uint64_t kWholeFlateBytes = uint64_t{1} << 20;
// Small enough that the buffers of the pieces packed at once stay in the
// caches; large enough that cutting the stream costs well under a thousandth.
inline constexpr size_t kFlatePieceBytes = size_t{256} << 10;
// Pieces packed at once at most, when a save runs alone.
inline constexpr int kMaxFlateThreads = 4;

// Where the zlib stream goes, in order.
struct FlateSink {
  void (*put)(void* self, const uint8_t* bytes, size_t count) noexcept;
  void* self;
};

// Counts the saves under way in this process while it lives; Threads()
// answers how many pieces this one may pack at once: kMaxFlateThreads (no
// more than the cores it may run on) when it is the only one, else 1, so a
// host saving many pictures at once never has them compete for the cores.
class FlateTurn {
 public:
  FlateTurn() noexcept;
  ~FlateTurn();
  FlateTurn(const FlateTurn&) = delete;
  FlateTurn& operator=(const FlateTurn&) = delete;
  int Threads() const noexcept { return threads_; }

 private:
  int threads_ = 1;
};

// The rows of one picture, top first, handed in one at a time: Row() is
// where the next row's samples go, Commit() takes them, and once every row
// is in, Finish() hands on the end of the stream. Every block is taken in
// Start, on the calling thread; packing in other threads allocates nothing.
class FlateRows {
 public:
  // rowBytes sample bytes a row, bytesPerPixel the predictor's distance to
  // the left neighbour, threads the pieces packed at once (1: this thread alone).
  FlateRows(int64_t rowBytes, int32_t height, int32_t bytesPerPixel, int threads) noexcept;
  ~FlateRows();
  FlateRows(const FlateRows&) = delete;
  FlateRows& operator=(const FlateRows&) = delete;

  // ERROR_NO_MEMORY when a block or a compressor cannot be had,
  // ERROR_IMAGE_TOO_LARGE for sizes that overflow.
  KV_RESULT Start() noexcept;
  uint8_t* Row() noexcept;
  // SUCCESS, or ERROR_NO_MEMORY when a piece could not be packed.
  KV_RESULT Commit(const FlateSink& sink) noexcept;
  KV_RESULT Finish(const FlateSink& sink) noexcept;
  // Pieces the stream was made of (1: deflated whole).
  int64_t pieces() const noexcept { return piecesDone_; }

  struct Slot;

 private:
  // Waits for the slot's piece and hands it on, if it holds one.
  KV_RESULT Emit(Slot* slot, const FlateSink& sink) noexcept;

  int64_t rowBytes_;
  int32_t height_;
  int32_t bytesPerPixel_;
  int threads_;
  bool whole_ = true;
  int64_t rowsPerPiece_ = 0;
  int32_t nextRow_ = 0;       // rows committed
  int32_t slotCount_ = 0;     // slots allocated
  int32_t filling_ = 0;       // the slot taking rows
  int64_t piecesDone_ = 0;
  uint32_t adler_ = 1;
  kv::BlockGuard slotBlock_;  // Slot[slotCount_]
  Slot* slots_ = nullptr;
  void* wholeCompressor_ = nullptr;
};

}  // namespace eps

#endif
