// A load's options as every filter and route reads them: the caller's
// KvLoadOptions record, read by its size in this one place. An older,
// shorter record ends before the fields added since, and only what lies
// within its StructSize is read; a StructSize of 0 stands for the whole
// record, as hosts that never set it meant. Fields left out or 0 take their
// defaults.
#ifndef KV_INTERNAL_KVOPTIONS_H
#define KV_INTERNAL_KVOPTIONS_H

#include <cstddef>
#include <cstdint>

#include "../kvrecords.h"
#include "kvlimits_.h"

namespace kv {

inline bool LoadOptionsHold(const KvLoadOptions& options, size_t offset, size_t bytes) noexcept {
  const uint32_t size = options.StructSize == 0 ? sizeof(KvLoadOptions) : options.StructSize;
  return size >= offset + bytes;
}

struct LoadSettings {
  uint32_t flags = 0;  // LOAD_FLAG_...
  int32_t dpi = kDefaultDpi;
  int32_t timeLimitSeconds = kDefaultTimeLimitSeconds;
  bool grey = false;
  int32_t page = 1;
  uint64_t memoryLimit = 0;  // 0: each engine's own default (MemoryLimitOr)
  uint64_t writeLimit = kDefaultRendererWriteLimit;
  int32_t width = 0;  // 0: by dpi, or by the other side's proportion
  int32_t height = 0;

  bool Has(uint32_t flag) const noexcept { return (flags & flag) != 0; }
  uint64_t MemoryLimitOr(uint64_t engineDefault) const noexcept {
    return memoryLimit != 0 ? memoryLimit : engineDefault;
  }
  // A size or a resolution was asked for: every route draws the page at it,
  // a raster EPS file too, rather than giving its own pixels.
  // A page cut to what it draws is drawn too.
  bool AsksForDrawing() const noexcept {
    return Has(LOAD_FLAG_AT_RESOLUTION) || Has(LOAD_FLAG_TIGHT) || width > 0 || height > 0;
  }
};

// Null options give the defaults. ERROR_INVALID_PARAMETER for a value out of
// range: a resolution outside 1 to kMaxDpi, a time limit below 0 or above
// kMaxTimeLimitSeconds, a page outside 1 to kMaxPages, a negative side, or
// LOAD_FLAG_FIT without both sides, LOAD_FLAG_TIGHT with LOAD_FLAG_FULL_PAGE.
inline KV_RESULT ReadLoadOptions(const KvLoadOptions* options, LoadSettings* out) noexcept {
  LoadSettings s;
  if (options != nullptr) {
    const auto has = [options](size_t offset, size_t bytes) { return LoadOptionsHold(*options, offset, bytes); };
    if (has(offsetof(KvLoadOptions, Flags), 4)) s.flags = options->Flags;
    if (has(offsetof(KvLoadOptions, Resolution), 4) && options->Resolution != 0) s.dpi = options->Resolution;
    if (has(offsetof(KvLoadOptions, TimeLimitSeconds), 4) && options->TimeLimitSeconds != 0) {
      s.timeLimitSeconds = options->TimeLimitSeconds;
    }
    if (has(offsetof(KvLoadOptions, WantGrey), 4)) s.grey = options->WantGrey != 0;
    if (has(offsetof(KvLoadOptions, Page), 4) && options->Page != 0) s.page = options->Page;
    if (has(offsetof(KvLoadOptions, MemoryLimit), 8)) s.memoryLimit = options->MemoryLimit;
    if (has(offsetof(KvLoadOptions, RenderWriteLimit), 8) && options->RenderWriteLimit != 0) {
      s.writeLimit = options->RenderWriteLimit;
    }
    if (has(offsetof(KvLoadOptions, Height), 4)) {
      s.width = options->Width;
      s.height = options->Height;
    }
  }
  *out = s;
  const bool fitHasSides = !s.Has(LOAD_FLAG_FIT) || (s.width > 0 && s.height > 0);
  const bool oneCrop = !(s.Has(LOAD_FLAG_TIGHT) && s.Has(LOAD_FLAG_FULL_PAGE));
  if (s.dpi < 1 || s.dpi > kMaxDpi || s.timeLimitSeconds < 0 || s.timeLimitSeconds > kMaxTimeLimitSeconds ||
      s.page < 1 || s.page > kMaxPages || s.width < 0 || s.height < 0 || !fitHasSides || !oneCrop) {
    return ERROR_INVALID_PARAMETER;
  }
  return SUCCESS;
}

// The memory a companion (TIFF, WMF) may take for one load: the host's
// MemoryLimit, else kDefaultCompanionMemory.
inline uint64_t CompanionMemoryCap(const KvLoadOptions* options) noexcept {
  LoadSettings s;
  ReadLoadOptions(options, &s);
  return s.MemoryLimitOr(kDefaultCompanionMemory);
}

}  // namespace kv

#endif
