// Placeholder until DOS EPS recognition lands.
#include "eps_internal.h"

namespace eps {
KV_RESULT RecognizeDosEps(KvInfoRequest*, const uint8_t*) noexcept { return ERROR_EPS_NO_SECTION; }
}  // namespace eps
