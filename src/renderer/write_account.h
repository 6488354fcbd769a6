// The room on the temporary file system that all the renderer runs of a
// process share. Every run charges the account with what it holds (its
// private folder and the deleted files its processes keep open, measured
// every few tens of milliseconds); together the runs may hold what the file
// system has free beyond its reserve (kv::RendererDiskReserve). Once they
// have taken that room, every run holding more than an equal share of it is
// stopped: the large writers go, runs that write little go on, and a lone
// writer may take all of it. Each library that links the renderer keeps an
// account of its own; the free space all of them see is the file system's.
#ifndef KV_WRITE_ACCOUNT_H
#define KV_WRITE_ACCOUNT_H

#include <cstddef>
#include <cstdint>

#include "kvtypes.h"

namespace kvgs {

// What the runs of the account and the file system they write to look like
// at one measure.
struct DiskState {
  uint64_t held;       // by the run being judged
  uint64_t heldByAll;  // by every run of the account, that one included
  size_t runs;         // running, that one included
  uint64_t freeBytes;  // the file system's, for programs that are not root
  uint64_t size;       // the file system's
};

// The verdict on one run: SUCCESS; ERROR_WRITE_LIMIT when the runs have
// taken the room and this one holds more than its share; ERROR_TEMP_FILE
// when the file system is short of room although the runs hold less than is
// missing (something else filled it) and this run writes there.
KV_RESULT JudgeDisk(const DiskState& state) noexcept;

// The largest file a run that starts now may write on the file system
// `folder` is on: its equal share of the room the runs have there, beside
// those running; UINT64_MAX when the file system says nothing or has no room
// left (then the measures judge). A run that writes one file as fast as the
// disk takes it would fill the disk between two measures: the file-size
// limit stops it on the spot.
uint64_t FileRoom(const char* folder) noexcept;

// One run's entry in the process's account, from its start until its
// folder is gone.
class WriteCharge {
 public:
  WriteCharge() noexcept;
  ~WriteCharge();
  WriteCharge(const WriteCharge&) = delete;
  WriteCharge& operator=(const WriteCharge&) = delete;

  // Records that the run holds `held` bytes in `folder`, and answers
  // ERROR_WRITE_LIMIT when that is more than `limit`, else JudgeDisk's
  // verdict on the file system `folder` is on.
  KV_RESULT Charge(const char* folder, uint64_t held, uint64_t limit) noexcept;

 private:
  uint64_t held_ = 0;
};

}  // namespace kvgs

#endif
