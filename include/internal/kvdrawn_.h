// Whether a load request asks for the drawn boxes of its document (LoadMode
// 4 with a KvDrawnBoxes as its LoadTarget, known by its StructSize as the
// SVG target is). Any other LoadMode 4 request is what it always was: a
// mode the PostScript route refuses and a raster decodes past.
#ifndef KV_INTERNAL_KVDRAWN_H
#define KV_INTERNAL_KVDRAWN_H

#include <cstdint>
#include <cstring>

#include "../kvrecords.h"

namespace kv {

inline constexpr int32_t kDrawnBoxesMode = 4;

inline bool MeasuresDrawnBoxes(const KvLoadRequest* request) noexcept {
  if (request == nullptr || request->LoadMode != kDrawnBoxesMode || request->LoadTarget == 0) return false;
  uint32_t size = 0;
  std::memcpy(&size, reinterpret_cast<const void*>(request->LoadTarget), sizeof size);
  return size == sizeof(KvDrawnBoxes);
}

}  // namespace kv

#endif
