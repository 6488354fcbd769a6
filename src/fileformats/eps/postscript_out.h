// Where the writer's PostScript goes. Every byte of the layouts with choices
// passes through one PostScriptOut, and Finish is the one place the whole
// PostScript is handed on: a wrapper (a preview section before or after it)
// takes the bytes here rather than inside the writer.
#ifndef EPS_POSTSCRIPT_OUT_H
#define EPS_POSTSCRIPT_OUT_H

#include <cstdint>
#include <cstring>

#include "kvkrnx.h"

namespace eps {

class PostScriptOut {
 public:
  // Bytes gathered before each KernelWrite: the kernel's own buffering then
  // sees a few large writes instead of one a line.
  static constexpr int64_t kBlock = 256 * 1024;

  PostScriptOut(KV_HANDLE file, uint8_t* block /* kBlock bytes */) noexcept : file_(file), block_(block) {}

  void Write(const void* bytes, size_t count) noexcept {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
      if (used_ == kBlock) Flush();
      const size_t take = count < static_cast<size_t>(kBlock - used_) ? count : static_cast<size_t>(kBlock - used_);
      std::memcpy(block_ + used_, p, take);
      used_ += static_cast<int64_t>(take);
      p += take;
      count -= take;
    }
  }
  void Text(const char* text) noexcept { Write(text, std::strlen(text)); }
  // Room for up to `want` bytes written in place; Commit says how many were.
  uint8_t* Room(int64_t want) noexcept {
    if (kBlock - used_ < want) Flush();
    return block_ + used_;
  }
  void Commit(int64_t count) noexcept { used_ += count; }
  int64_t written() const noexcept { return total_ + used_; }

  // The PostScript is complete: everything reaches the file. False when any
  // write fell short.
  bool Finish() noexcept {
    Flush();
    return !failed_;
  }

 private:
  void Flush() noexcept {
    if (used_ > 0 && KernelWrite(file_, block_, used_) != used_) failed_ = true;
    total_ += used_;
    used_ = 0;
  }
  KV_HANDLE file_;
  uint8_t* block_;
  int64_t used_ = 0;
  int64_t total_ = 0;
  bool failed_ = false;
};

}  // namespace eps

#endif
