// The Level 2 encodings of sample rows: ASCII85, RunLength and the PNG row
// predictors, each way, as pure byte work for the writer, the loader, tests
// and fuzzers. Deflate itself is zlib's and libdeflate's.
#ifndef EPS_RASTER_CODECS_H
#define EPS_RASTER_CODECS_H

#include <cstddef>
#include <cstdint>

namespace eps::codec {

// --- ASCII85 -----------------------------------------------------------------
// Characters on a line of ASCII85 text the writer makes (PostScript lines stay
// well under 255).
inline constexpr int32_t kAscii85LineLength = 75;

// Encodes a byte stream as ASCII85 lines of kAscii85LineLength characters
// ending CR LF, "z" for four zero bytes, and "~>" after the last group.
class Ascii85Encoder {
 public:
  // Bytes out may need for count bytes in: the worst case, line ends included.
  static size_t Room(size_t count) noexcept { return count / 4 * 5 + 5 + (count / 4 * 5 + 5) / kAscii85LineLength * 2 + 8; }
  // Encodes whole groups of in (a partial group is held for later) into out
  // (Room(count) bytes) and answers the bytes written.
  size_t Put(const uint8_t* in, size_t count, char* out) noexcept;
  // The held bytes, "~>" and CR LF into out (16 bytes); answers the bytes written.
  size_t Finish(char* out) noexcept;

 private:
  void Emit(char c, char* out, size_t& n) noexcept;
  uint8_t held_[4] = {};
  int32_t heldCount_ = 0;
  int32_t column_ = 0;
};

// Decodes ASCII85 text a piece at a time. White space is skipped, "z" stands
// for four zero bytes, "~>" ends the data; anything else is an error.
class Ascii85Decoder {
 public:
  enum class State : uint8_t { kMore, kEnd, kError };
  // Decodes from in (count bytes) into out (room bytes) until either is
  // spent or the data ends; *used and *made say how far each got.
  State Take(const uint8_t* in, size_t count, uint8_t* out, size_t room, size_t* used, size_t* made) noexcept;
  State state() const noexcept { return state_; }

 private:
  uint32_t value_ = 0;
  int32_t digits_ = 0;
  bool tilde_ = false;
  uint8_t pending_[4] = {};  // decoded bytes that did not fit out
  int32_t pendingCount_ = 0;
  int32_t pendingAt_ = 0;
  State state_ = State::kMore;
};

// --- RunLength -----------------------------------------------------------------
// Bytes RunLengthEncode may write for count bytes in (without the end mark).
inline size_t RunLengthRoom(size_t count) noexcept { return count + count / 128 + 2; }
// Encodes count bytes into out as RunLengthDecode reads them: a length byte
// below 128 copies that many and one more, above 128 repeats the next byte
// 257 minus it times. Answers the bytes written (no end mark: the writer adds
// 128 after the last row).
size_t RunLengthEncode(const uint8_t* in, size_t count, uint8_t* out) noexcept;

class RunLengthDecoder {
 public:
  enum class State : uint8_t { kMore, kEnd };
  State Take(const uint8_t* in, size_t count, uint8_t* out, size_t room, size_t* used, size_t* made) noexcept;

 private:
  int32_t length_ = -1;  // the length byte of the run under way, -1 between runs
  int32_t left_ = 0;     // bytes of the run still to make
  bool haveByte_ = false;
  uint8_t byte_ = 0;     // the repeated byte
  State state_ = State::kMore;
};

// --- PNG predictors ------------------------------------------------------------
// Rows predicted as FlateDecode's /Predictor 15 takes them: a tag byte (0 none,
// 1 sub, 2 up, 3 average, 4 Paeth) and the row's differences. bytesPerPixel
// is the distance to the left neighbour (1 for rows of less than 8 bits).
// PredictRow picks the tag whose differences, taken as signed bytes, add up
// to the least, writes 1 + count bytes to out and answers the tag.
uint8_t PredictRow(const uint8_t* row, const uint8_t* above /* null: the first row */, size_t count,
                   int32_t bytesPerPixel, uint8_t* out) noexcept;
// Undoes one predicted row in place (row holds count bytes after the tag);
// false for a tag above 4.
bool UnpredictRow(uint8_t tag, uint8_t* row, const uint8_t* above /* null: the first row */, size_t count,
                  int32_t bytesPerPixel) noexcept;

}  // namespace eps::codec

#endif
