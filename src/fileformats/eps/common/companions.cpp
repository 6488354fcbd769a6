// Placeholder until the companion delegation lands: no companion is available.
#include "eps_internal.h"

namespace eps {
int LoadCompanion(int32_t) noexcept { return 0; }
KV_RESULT DelegateInfo(KvInfoRequest*, int32_t, int32_t, int32_t) noexcept { return ERROR_PDF_MISSING; }
KV_RESULT DelegateLoad(KvLoadRequest*, KV_HANDLE, int32_t, int32_t, int32_t) noexcept { return ERROR_PDF_MISSING; }
}  // namespace eps
