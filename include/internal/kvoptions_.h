// Which fields a host's load-options record holds: an older, shorter record
// ends before the fields added since, and only what lies within its
// StructSize may be read. A StructSize of 0 stands for the whole record, as
// hosts that never set it meant.
#ifndef KV_INTERNAL_KVOPTIONS_H
#define KV_INTERNAL_KVOPTIONS_H

#include <cstddef>
#include <cstdint>

#include "../kvrecords.h"

namespace kv {

inline bool LoadOptionsHold(const KvLoadOptions& options, size_t offset, size_t bytes) noexcept {
  const uint32_t size = options.StructSize == 0 ? sizeof(KvLoadOptions) : options.StructSize;
  return size >= offset + bytes;
}

}  // namespace kv

#endif
