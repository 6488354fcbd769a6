// The EPSI preview's header line and row size: what the filter's reader and
// the tool's preview commands both need; of the kernel, only its pixel limit.
#include <cstdint>

#include "epsi_preview.h"

namespace eps {

namespace {

bool ParseNumber(const uint8_t*& p, const uint8_t* end, int32_t* value) noexcept {
  while (p < end && IsEpsiBlank(*p)) ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > INT32_MAX) return false;
  }
  if (p < end && !IsEpsiBlank(*p)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

KV_RESULT ParseEpsiPreviewLine(const uint8_t* text, size_t count, EpsiPreview* preview) noexcept {
  const uint8_t* p = text;
  const uint8_t* const end = text + count;
  EpsiPreview parsed{};
  if (!ParseNumber(p, end, &parsed.width) || !ParseNumber(p, end, &parsed.height) ||
      !ParseNumber(p, end, &parsed.depth) || !ParseNumber(p, end, &parsed.lines)) {
    return ERROR_DAMAGED_FILE;
  }
  if (parsed.width < 1 || parsed.height < 1 || parsed.lines < 1) return ERROR_DAMAGED_FILE;
  if (parsed.depth != 1 && parsed.depth != 2 && parsed.depth != 4 && parsed.depth != 8)
    return ERROR_DAMAGED_FILE;
  if (static_cast<uint64_t>(parsed.width) * static_cast<uint64_t>(parsed.height) > KernelGetPixelLimit()) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  *preview = parsed;
  return SUCCESS;
}

int64_t EpsiRowBytes(const EpsiPreview& preview) noexcept {
  return (static_cast<int64_t>(preview.width) * preview.depth + 7) / 8;
}

}  // namespace eps
