// ASCII85, RunLength and PNG predictors. Every decoder here works a piece at a
// time with a bounded state, so the loader feeds it whatever one read gave.
#include "raster_codecs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace eps::codec {

// --- ASCII85 -----------------------------------------------------------------

void Ascii85Encoder::Emit(char c, char* out, size_t& n) noexcept {
  // Once text starts going out, both Put and Finish share column_, so line breaks fall in the same
  // places however the input was cut into calls. The break follows the last character at once,
  // which keeps column_ below the line length between calls.
  out[n++] = c;
  if (++column_ == kAscii85LineLength) {
    out[n++] = '\r';
    out[n++] = '\n';
    column_ = 0;
  }
}

// Bytes held from the last call are topped up to a group first, then whole groups are read
// straight from in, and the tail is held. With 3 held and 6 coming in, 1 byte completes the held
// group, 4 make the next and 1 is held.
size_t Ascii85Encoder::Put(const uint8_t* in, size_t count, char* out) noexcept {
  size_t n = 0;
  size_t i = 0;
  while (heldCount_ > 0 && heldCount_ < 4 && i < count) held_[heldCount_++] = in[i++];
  auto group = [&](const uint8_t* g) noexcept {
    uint32_t v = (uint32_t{g[0]} << 24) | (uint32_t{g[1]} << 16) | (uint32_t{g[2]} << 8) | g[3];
    if (v == 0) {
      Emit('z', out, n);
      return;
    }
    char c[5];
    // Digits fall out lowest first, so the array is filled from its end. Five are enough, as 85 to
    // the fifth exceeds 2 to the 32nd.
    for (int k = 4; k >= 0; --k) {
      c[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    // The test is strict because a group that exactly fills the line must pass through Emit to get
    // its line end: at column 69 the copy leaves 74, at column 70 Emit takes over.
    if (column_ + 5 < kAscii85LineLength) {
      std::memcpy(out + n, c, 5);
      n += 5;
      column_ += 5;
    } else {
      for (char ch : c) Emit(ch, out, n);
    }
  };
  if (heldCount_ == 4) {
    group(held_);
    heldCount_ = 0;
  }
  for (; i + 4 <= count; i += 4) group(in + i);
  while (i < count) held_[heldCount_++] = in[i++];
  return n;
}

size_t Ascii85Encoder::Finish(char* out) noexcept {
  size_t n = 0;
  if (heldCount_ > 0) {
    // Missing bytes are encoded as zeros. One held byte 0xFF gives 0xFF000000, whose first two
    // digits are 81 and 81, so "rr" is written.
    uint8_t g[4] = {};
    std::memcpy(g, held_, static_cast<size_t>(heldCount_));
    uint32_t v = (uint32_t{g[0]} << 24) | (uint32_t{g[1]} << 16) | (uint32_t{g[2]} << 8) | g[3];
    char c[5];
    for (int k = 4; k >= 0; --k) {
      c[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    // A partial group of k bytes is its first k + 1 characters, never "z".
    for (int k = 0; k <= heldCount_; ++k) Emit(c[k], out, n);
    heldCount_ = 0;
  }
  // The end mark stays on one line.
  if (column_ + 2 > kAscii85LineLength) {
    // Reached only at column 74, where "~" would fit and ">" would not.
    out[n++] = '\r';
    out[n++] = '\n';
  }
  std::memcpy(out + n, "~>\r\n", 4);
  column_ = 0;
  return n + 4;
}

Ascii85Decoder::State Ascii85Decoder::Take(const uint8_t* in, size_t count, uint8_t* out, size_t room, size_t* used,
                                           size_t* made) noexcept {
  size_t i = 0, m = 0;
  auto flush = [&]() noexcept {
    while (pendingAt_ < pendingCount_ && m < room) out[m++] = pending_[pendingAt_++];
  };
  auto emit = [&](uint32_t v, int32_t bytes) noexcept {
    // The highest byte goes first, so a short last group keeps its leading bytes and drops the
    // padded ones.
    for (int32_t k = 0; k < bytes; ++k) pending_[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
    pendingCount_ = bytes;
    pendingAt_ = 0;
    flush();
  };
  // Bytes left from the last call must go out before new input is decoded, since emit overwrites
  // pending_.
  flush();
  // With out full no more input is taken, so an end mark right after the last byte is seen only by
  // a later call that has room.
  while (state_ == State::kMore && pendingAt_ == pendingCount_ && i < count && m < room) {
    const uint8_t c = in[i++];
    // This comes before the tilde test, so white space may also stand between "~" and ">".
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0) continue;
    if (tilde_) {
      if (c != '>') {
        state_ = State::kError;
        break;
      }
      // A last group of k digits stands for k - 1 bytes; one digit alone is no group.
      if (digits_ == 1) {
        state_ = State::kError;
        break;
      }
      if (digits_ > 1) {
        uint64_t v = value_;
        // Padding with the highest digit, 84, makes up for the digits cut off. For "rr" the value
        // becomes 4278608874, whose top byte is 0xFF again; padding with zeros would give 0xFE.
        for (int32_t k = digits_; k < 5; ++k) v = v * 85 + 84;
        if (v > 0xFFFFFFFFull) {
          state_ = State::kError;
          break;
        }
        emit(static_cast<uint32_t>(v), digits_ - 1);
      }
      // If bytes are still pending, this call answers kMore and a later one, having flushed them,
      // answers kEnd.
      state_ = State::kEnd;
      break;
    }
    if (c == '~') {
      tilde_ = true;
    } else if (c == 'z' && digits_ == 0) {
      // Inside a group "z" matches no branch, as it lies above "u", and is an error.
      emit(0, 4);
    } else if (c >= '!' && c <= 'u') {
      // Five digits can exceed 32 bits, so the sum is made in 64: "s8W-!" is exactly 0xFFFFFFFF,
      // and "s8W-" followed by a higher digit is refused.
      const uint64_t v = uint64_t{value_} * 85 + (c - '!');
      if (v > 0xFFFFFFFFull) {
        state_ = State::kError;
        break;
      }
      value_ = static_cast<uint32_t>(v);
      if (++digits_ == 5) {
        emit(value_, 4);
        value_ = 0;
        digits_ = 0;
      }
    } else {
      state_ = State::kError;
    }
  }
  *used = i;
  *made = m;
  // Decoded bytes still waiting count as data, whatever came after them.
  if (pendingAt_ < pendingCount_) return State::kMore;
  return state_;
}

// --- RunLength -----------------------------------------------------------------

size_t RunLengthEncode(const uint8_t* in, size_t count, uint8_t* out) noexcept {
  size_t i = 0, n = 0;
  while (i < count) {
    size_t run = 1;
    while (i + run < count && run < 128 && in[i + run] == in[i]) ++run;
    if (run >= 2) {
      // Runs of 2 to 128 give 255 down to 129, so the end mark 128 is never produced here.
      out[n++] = static_cast<uint8_t>(257 - run);
      out[n++] = in[i];
      i += run;
      continue;
    }
    // Literal bytes up to the next run of three (a run of two costs as much
    // either way, and breaking for it would cost a length byte).
    size_t j = i + 1;
    while (j < count && j - i < 128 && !(j + 2 < count && in[j] == in[j + 1] && in[j] == in[j + 2])) ++j;
    // Literals of 1 to 128 bytes give 0 to 127. The bytes 1 2 2 3 become one literal, 3 1 2 2 3,
    // while 1 2 2 2 becomes 0 1 and then 255 minus 1, 2.
    out[n++] = static_cast<uint8_t>(j - i - 1);
    std::memcpy(out + n, in + i, j - i);
    n += j - i;
    i = j;
  }
  return n;
}

RunLengthDecoder::State RunLengthDecoder::Take(const uint8_t* in, size_t count, uint8_t* out, size_t room,
                                               size_t* used, size_t* made) noexcept {
  size_t i = 0, m = 0;
  while (state_ == State::kMore && m < room) {
    if (length_ < 0) {
      if (i == count) break;
      length_ = in[i++];
      if (length_ == 128) {
        state_ = State::kEnd;
        break;
      }
      // Lengths 0 to 127 mean 1 to 128 literal bytes, 129 to 255 mean 128 down to 2 repeats.
      left_ = length_ < 128 ? length_ + 1 : 257 - length_;
      haveByte_ = false;
    }
    if (length_ < 128) {
      const size_t take = std::min({static_cast<size_t>(left_), count - i, room - m});
      // Here left_ and the room are above zero, so zero means the input is spent; going on would
      // loop forever.
      if (take == 0) break;
      std::memcpy(out + m, in + i, take);
      i += take;
      m += take;
      left_ -= static_cast<int32_t>(take);
    } else {
      if (!haveByte_) {
        if (i == count) break;
        // Kept in the object because out may fill, or the input end, in the middle of a run.
        byte_ = in[i++];
        haveByte_ = true;
      }
      const size_t take = std::min(static_cast<size_t>(left_), room - m);
      std::memset(out + m, byte_, take);
      m += take;
      left_ -= static_cast<int32_t>(take);
    }
    if (left_ == 0) length_ = -1;
  }
  *used = i;
  *made = m;
  return state_;
}

// --- PNG predictors ------------------------------------------------------------

namespace {

inline uint8_t Paeth(int a, int b, int c) noexcept {
  // These are the distances from a + b - c to a, b and c. For a 10, b 20, c 12 they are 8, 2 and
  // 6, so b is chosen. Ties go to a, then b; encoder and decoder must agree on this.
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}


}  // namespace

namespace {

// The Paeth predictor without branches, so the compiler can take many bytes
// at a time.
inline int PaethOf(int a, int b, int c) noexcept {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bc;
}

// The difference wraps to a byte first, so 250 counts as -6 and costs 6.
inline int CostOf(int difference) noexcept { return std::abs(static_cast<int8_t>(static_cast<uint8_t>(difference))); }

}  // namespace

uint8_t PredictRow(const uint8_t* row, const uint8_t* above, size_t count, int32_t bytesPerPixel,
                   uint8_t* out) noexcept {
  // A row shorter than one pixel would otherwise be read past its end by the copies of the first
  // pixel below.
  const size_t bpp = std::min(static_cast<size_t>(bytesPerPixel), count);
  uint8_t tag = 1;  // the first row: its left neighbour alone is known
  if (above != nullptr) {
    // The differences of every tag, summed as signed bytes; the bytes
    // without a left neighbour count alike for all and are left out.
    int32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
    for (size_t x = bpp; x < count; ++x) {
      const int v = row[x], a = row[x - bpp], b = above[x], c = above[x - bpp];
      none += CostOf(v);
      sub += CostOf(v - a);
      up += CostOf(v - b);
      average += CostOf(v - ((a + b) >> 1));
      paeth += CostOf(v - PaethOf(a, b, c));
    }
    const int32_t costs[5] = {none, sub, up, average, paeth};
    tag = 0;
    for (uint8_t t = 1; t < 5; ++t) {
      // Strictly less, so a tie keeps the lower tag.
      if (costs[t] < costs[tag]) tag = t;
    }
  }
  out[0] = tag;
  uint8_t* d = out + 1;
  const uint8_t* b = above;
  switch (tag) {
    case 0: std::memcpy(d, row, count); break;
    case 1:
      std::memcpy(d, row, bpp);
      for (size_t x = bpp; x < count; ++x) d[x] = static_cast<uint8_t>(row[x] - row[x - bpp]);
      break;
    case 2:
      for (size_t x = 0; x < count; ++x) d[x] = static_cast<uint8_t>(row[x] - b[x]);
      break;
    case 3:
      for (size_t x = 0; x < bpp; ++x) d[x] = static_cast<uint8_t>(row[x] - (b[x] >> 1));
      for (size_t x = bpp; x < count; ++x) d[x] = static_cast<uint8_t>(row[x] - ((row[x - bpp] + b[x]) >> 1));
      break;
    default:
      // With left and upper left taken as zero, Paeth always yields the byte above.
      for (size_t x = 0; x < bpp; ++x) d[x] = static_cast<uint8_t>(row[x] - b[x]);
      for (size_t x = bpp; x < count; ++x) {
        d[x] = static_cast<uint8_t>(row[x] - PaethOf(row[x - bpp], b[x], b[x - bpp]));
      }
      break;
  }
  return tag;
}

bool UnpredictRow(uint8_t tag, uint8_t* row, const uint8_t* above, size_t count, int32_t bytesPerPixel) noexcept {
  const size_t bpp = static_cast<size_t>(bytesPerPixel);
  switch (tag) {
    case 0: return true;
    case 1:
      // Going left to right matters: row[x - bpp] must already be restored when it is added.
      for (size_t x = bpp; x < count; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - bpp]);
      return true;
    case 2:
      // A missing row above counts as zeros, so the differences are already the samples.
      if (above != nullptr) {
        for (size_t x = 0; x < count; ++x) row[x] = static_cast<uint8_t>(row[x] + above[x]);
      }
      return true;
    case 3:
      for (size_t x = 0; x < count; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0;
        const int b = above != nullptr ? above[x] : 0;
        row[x] = static_cast<uint8_t>(row[x] + ((a + b) >> 1));
      }
      return true;
    case 4:
      for (size_t x = 0; x < count; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0;
        const int b = above != nullptr ? above[x] : 0;
        const int c = above != nullptr && x >= bpp ? above[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + Paeth(a, b, c));
      }
      return true;
    default: return false;
  }
}

}  // namespace eps::codec
