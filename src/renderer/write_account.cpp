// The process's account of what its renderer runs hold on the temporary
// file system.
#include "write_account.h"

#include <sys/statvfs.h>

#include <mutex>

#include "internal/kvlimits_.h"

namespace kvgs {
namespace {

// Keeps one total, under a mutex, of the bytes held by the process's live WriteCharge objects, and
// weighs it against the file system's free space. Charge updates the total and passes a snapshot
// to JudgeDisk, which touches no shared state; FileRoom reads the same total to size a run about
// to start.
struct Account {
  std::mutex mutex;
  uint64_t held = 0;
  size_t runs = 0;
};

Account& TheAccount() {
  static Account account;
  return account;
}

}  // namespace

KV_RESULT JudgeDisk(const DiskState& s) noexcept {
  const uint64_t reserve = kv::RendererDiskReserve(s.size);
  if (s.freeBytes >= reserve || s.held == 0) return SUCCESS;
  // The room of the runs: what they hold and what is free, less the reserve.
  if (s.heldByAll <= reserve - s.freeBytes) return ERROR_TEMP_FILE;
  // With a reserve of 100, 40 free and 260 held by two runs, the room is 200: a run holding 160 is
  // stopped, one holding 100 goes on.
  const uint64_t room = s.heldByAll + s.freeBytes - reserve;
  const size_t runs = s.runs > 0 ? s.runs : 1;
  // held * runs > room, without the product
  return s.held > room / runs ? ERROR_WRITE_LIMIT : SUCCESS;
}

uint64_t FileRoom(const char* folder) noexcept {
  struct statvfs fs {};
  if (folder == nullptr || statvfs(folder, &fs) != 0) return UINT64_MAX;
  uint64_t held = 0;
  size_t runs = 0;
  {
    Account& a = TheAccount();
    std::lock_guard<std::mutex> lock(a.mutex);
    held = a.held;
    runs = a.runs;
  }
  const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  const uint64_t reserve = kv::RendererDiskReserve(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  if (held + freeBytes <= reserve) return UINT64_MAX;
  // The extra one is the run about to start, not yet counted.
  return (held + freeBytes - reserve) / (runs + 1);
}

WriteCharge::WriteCharge() noexcept {
  Account& a = TheAccount();
  std::lock_guard<std::mutex> lock(a.mutex);
  ++a.runs;
}

WriteCharge::~WriteCharge() {
  Account& a = TheAccount();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.held -= held_;
  --a.runs;
}

KV_RESULT WriteCharge::Charge(const char* folder, uint64_t held, uint64_t limit) noexcept {
  DiskState state{held, 0, 0, 0, 0};
  {
    Account& a = TheAccount();
    std::lock_guard<std::mutex> lock(a.mutex);
    // Replaces this run's last measure instead of adding to it; the destructor takes off the same
    // held_.
    a.held = a.held - held_ + held;
    held_ = held;
    state.heldByAll = a.held;
    state.runs = a.runs;
  }
  // Comes after the update, so a run over its limit still counts against the others until its
  // charge is destroyed.
  if (held > limit) return ERROR_WRITE_LIMIT;
  struct statvfs fs {};
  if (folder == nullptr || folder[0] == 0 || statvfs(folder, &fs) != 0) return SUCCESS;
  state.freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  state.size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  return JudgeDisk(state);
}

}  // namespace kvgs
