// KernelAlloc/KernelFree with an account of every live block: a header in
// front of each block links it into one list, so tests can prove that a path
// leaked nothing and can list what it did leak (file and line).
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

namespace {

constexpr uint32_t kLiveMagic = 0x4B564B42u;  // "KVKB"
constexpr uint32_t kFreedMagic = 0x46524545u;

// 64 bytes, so the block behind it keeps malloc's 16-byte alignment. The file
// name is copied (its tail), because the library that allocated the block may
// have been unloaded before the blocks are listed.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  uint64_t size;
  int32_t line;
  uint32_t magic;
  char file[32];
};
static_assert(sizeof(BlockHeader) == 64, "block header keeps 16-byte alignment");

std::mutex g_blocksMutex;
BlockHeader* g_blocks = nullptr;
uint64_t g_liveBlocks = 0;
uint64_t g_liveBytes = 0;

thread_local int64_t t_failCountdown = 0;  // 0: off
thread_local int64_t t_allocations = 0;
thread_local KvBlockVisitor t_freeWatch = nullptr;
thread_local void* t_freeWatchData = nullptr;

}  // namespace

extern "C" void* KernelAlloc(uint64_t count, uint64_t elementSize, int32_t line, const char* file) noexcept {
  ++t_allocations;
  if (t_failCountdown > 0 && --t_failCountdown == 0) return nullptr;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, elementSize, &bytes)) return nullptr;
  if (bytes > UINT64_MAX / 2) return nullptr;  // keeps bytes + header far from wrapping
  void* raw = std::malloc(static_cast<size_t>(bytes) + sizeof(BlockHeader));
  if (raw == nullptr) return nullptr;
  auto* h = static_cast<BlockHeader*>(raw);
  h->size = bytes;
  h->line = line;
  h->magic = kLiveMagic;
  std::memset(h->file, 0, sizeof(h->file));
  if (file != nullptr) {
    size_t len = std::strlen(file);
    const char* tail = len >= sizeof(h->file) ? file + len - (sizeof(h->file) - 1) : file;
    std::memcpy(h->file, tail, std::strlen(tail));
  }
  std::lock_guard<std::mutex> lock(g_blocksMutex);
  h->prev = nullptr;
  h->next = g_blocks;
  if (g_blocks != nullptr) g_blocks->prev = h;
  g_blocks = h;
  ++g_liveBlocks;
  g_liveBytes += bytes;
  return h + 1;
}

extern "C" void KernelFree(void* block, int32_t line, const char* file) noexcept {
  if (block == nullptr) return;
  auto* h = static_cast<BlockHeader*>(block) - 1;
  {
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    // A block that is not live (freed twice, or never ours) is left alone:
    // a leak is better than a corrupted heap.
    if (h->magic != kLiveMagic) return;
    h->magic = kFreedMagic;
    if (h->prev != nullptr)
      h->prev->next = h->next;
    else
      g_blocks = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
    --g_liveBlocks;
    g_liveBytes -= h->size;
  }
  // Outside the lock: the watcher may allocate.
  if (t_freeWatch != nullptr) t_freeWatch(file != nullptr ? file : "", line, h->size, t_freeWatchData);
  std::free(h);
}

extern "C" void KernelDebugWatchFrees(KvBlockVisitor visitor, void* data) noexcept {
  t_freeWatch = visitor;
  t_freeWatchData = data;
}

extern "C" uint64_t KernelDebugLiveBlocks(void) noexcept {
  std::lock_guard<std::mutex> lock(g_blocksMutex);
  return g_liveBlocks;
}

extern "C" uint64_t KernelDebugLiveBytes(void) noexcept {
  std::lock_guard<std::mutex> lock(g_blocksMutex);
  return g_liveBytes;
}

extern "C" void KernelDebugListBlocks(KvBlockVisitor visitor, void* data) noexcept {
  if (visitor == nullptr) return;
  // The visitor may allocate or free: hand it copies, outside the lock.
  struct Item {
    char file[32];
    int32_t line;
    uint64_t size;
  };
  Item* items = nullptr;
  uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    if (g_liveBlocks == 0) return;
    items = static_cast<Item*>(std::calloc(g_liveBlocks, sizeof(Item)));
    if (items == nullptr) return;
    for (BlockHeader* h = g_blocks; h != nullptr; h = h->next, ++n) {
      std::memcpy(items[n].file, h->file, sizeof(h->file));
      items[n].line = h->line;
      items[n].size = h->size;
    }
  }
  for (uint64_t i = 0; i < n; ++i) visitor(items[i].file, items[i].line, items[i].size, data);
  std::free(items);
}

extern "C" void KernelDebugFailAllocation(int64_t n) noexcept {
  t_failCountdown = n > 0 ? n : 0;
}

extern "C" int64_t KernelDebugAllocationCount(void) noexcept {
  return t_allocations;
}
