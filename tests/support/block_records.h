// Kernel blocks as the test hooks report them (KernelDebugListBlocks,
// KernelDebugWatchFrees), gathered into a vector.
#ifndef KV_TEST_BLOCK_RECORDS_H
#define KV_TEST_BLOCK_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct BlockRecord {
  std::string file;
  int32_t line;
  uint64_t size;
};

// A KvBlockVisitor; data is a std::vector<BlockRecord>.
inline void CollectBlock(const char* file, int32_t line, uint64_t size, void* data) {
  static_cast<std::vector<BlockRecord>*>(data)->push_back({file, line, size});
}

}  // namespace kvtest

#endif
