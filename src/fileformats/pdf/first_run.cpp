// The process's one kept measuring run, compared byte for byte with the
// document a load is about to render.
#include "first_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace kvpdf {
namespace {

constexpr size_t kCompareChunk = 1 << 20;

// Holds a full copy of the document, so a later match depends on its bytes and not on the
// descriptor it was read from.
struct Kept {
  RunKey key;
  std::vector<uint8_t> document;
  FirstRun run;
};

std::mutex g_mutex;
std::unique_ptr<Kept> g_kept;  // guarded by g_mutex

// Loops because pread may return fewer bytes than asked. An end of file before count bytes is a
// failure, and the descriptor's own offset stays where it was.
bool ReadAllAt(int fd, uint8_t* out, size_t count, off_t at) {
  while (count > 0) {
    ssize_t n = pread(fd, out, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

int64_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A failed fstat (-1), allocation or read counts as a difference, so the caller falls back to a
// fresh run. Equal sizes are settled first; 2.5 MiB is then compared as 1, 1 and 0.5 MiB.
bool SameBytes(int fd, const std::vector<uint8_t>& bytes) {
  if (SizeOf(fd) != static_cast<int64_t>(bytes.size())) return false;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kCompareChunk]);
  if (!chunk) return false;
  for (size_t at = 0; at < bytes.size(); at += kCompareChunk) {
    const size_t n = std::min(kCompareChunk, bytes.size() - at);
    if (!ReadAllAt(fd, chunk.get(), n, static_cast<off_t>(at))) return false;
    if (std::memcmp(chunk.get(), bytes.data() + at, n) != 0) return false;
  }
  return true;
}

}  // namespace

kvgs::SinkAnswer PageKeeper::Begin(int32_t width, int32_t height) noexcept {
  run_.width = width;
  run_.height = height;
  // Widened before multiplying: 40000 x 40000 x 3 is 4.8 billion, beyond 32 bits.
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * run_.channels;
  if (bytes > kMaxKeptPageBytes) return kvgs::SinkAnswer::Enough();
  try {
    run_.rgb.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return kvgs::SinkAnswer::Enough();  // the size alone still answers fltInfo
  }
  return kvgs::SinkAnswer::More();
}

// Needs a Begin that answered More, which sized rgb, and an index from 0 to height - 1.
KV_RESULT PageKeeper::Row(const uint8_t* rgb, int32_t index) noexcept {
  const size_t rowBytes = static_cast<size_t>(run_.width) * run_.channels;
  std::memcpy(run_.rgb.data() + static_cast<size_t>(index) * rowBytes, rgb, rowBytes);
  return SUCCESS;
}

// The document is read and copied before the lock is taken, so the mutex covers only the swap. Any
// early return leaves the previous record in place.
void KeepFirstRun(const RunKey& key, int document, FirstRun run) noexcept {
  try {
    const int64_t size = SizeOf(document);
    if (size < 0 || static_cast<uint64_t>(size) > kMaxKeptDocumentBytes) return;
    auto kept = std::make_unique<Kept>();
    kept->key = key;
    kept->document.resize(static_cast<size_t>(size));
    if (!ReadAllAt(document, kept->document.data(), kept->document.size(), 0)) return;
    kept->run = std::move(run);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_kept = std::move(kept);
  } catch (...) {
    // Keeping is an optimisation: without memory the load simply runs again.
  }
}

// Moves the record out under the lock, so the slow byte comparison runs without it. A match uses
// the record up: the next call fails until another run is kept.
bool TakeFirstRun(const RunKey& key, int document, FirstRun* out) noexcept {
  std::unique_ptr<Kept> kept;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_kept || !(g_kept->key == key)) return false;
    kept = std::move(g_kept);
  }
  if (!SameBytes(document, kept->document)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Put back only into an empty slot, so that a newer run kept during the comparison is not
    // overwritten.
    if (!g_kept) g_kept = std::move(kept);  // another document's load may still want it
    return false;
  }
  *out = std::move(kept->run);
  return true;
}

KV_RESULT ReplayPage(const FirstRun& run, RowTarget* target) noexcept {
  if (run.xDpi > 0 && run.yDpi > 0) target->DrawnAt(run.xDpi, run.yDpi);
  const kvgs::SinkAnswer a = target->Begin(run.width, run.height);
  if (a.step == kvgs::SinkAnswer::Step::kFail) return a.failure;
  // The target wants no rows, so neither Row nor End is called.
  if (a.step == kvgs::SinkAnswer::Step::kEnough) return SUCCESS;
  const size_t rowBytes = static_cast<size_t>(run.width) * run.channels;
  for (int32_t y = 0; y < run.height; ++y) {
    // Reads height full rows, so the page must have been kept. With width 100 and 4 channels, row
    // 2 starts at byte 800.
    KV_RESULT r = target->Row(run.rgb.data() + static_cast<size_t>(y) * rowBytes, y);
    if (r != SUCCESS) return r;
  }
  return target->End();
}

}  // namespace kvpdf
