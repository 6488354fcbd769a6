// For tests and fuzzers that run jobs on the renderer directly: a sink that
// keeps what the job printed, and the procedures of the documents that look
// at what a renderer may hold from before their job (each draws what it
// finds as rows of bits, an integer a row, 2 x 2 points a bit, so that a
// difference anywhere changes its pixels).
#ifndef KV_TESTS_RENDERER_PROBE_H
#define KV_TESTS_RENDERER_PROBE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "gs_process.h"

namespace kvtest {

// Keeps every byte up to limit, then tells the runner it has enough.
class ByteSink final : public kvgs::OutputSink {
 public:
  explicit ByteSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  kvgs::SinkAnswer Consume(const uint8_t* data, size_t count) noexcept override {
    bytes.append(reinterpret_cast<const char*>(data), count);
    return bytes.size() >= limit_ ? kvgs::SinkAnswer::Enough() : kvgs::SinkAnswer::More();
  }
  KV_RESULT Finish() noexcept override { return SUCCESS; }
  std::string bytes;

 private:
  size_t limit_;
};

// num draws an integer as a row of bits; hs, key and keys hash strings, names
// and a dictionary's keys; each hashes a resource category's instances.
inline constexpr char kStateProbeProcedures[] =
    "/Y 62 def\n"
    "/num { cvi /v exch def 0 1 31 { /i exch def v i neg bitshift 1 and 1 eq { i 2 mul Y 2 2 rectfill } if }"
    " for /Y Y 2 sub def } def\n"
    "/hs { 0 exch { exch 31 mul add 16#FFFFF and } forall } def\n"
    "/key { dup type /nametype eq { 64 string cvs } if dup type /stringtype ne { pop (?) } if hs } def\n"
    "/keys { 0 exch { pop key exch 7 mul add 16#FFFFF and } forall } def\n"
    "/each { /n 0 def /h 0 def (*) { hs h 7 mul add 16#FFFFF and /h exch def /n n 1 add def } 128 string"
    " 4 -1 roll resourceforall n num h num } def\n";

}  // namespace kvtest

#endif
