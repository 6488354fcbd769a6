// Placeholder until the PostScript route lands.
#include "eps_internal.h"

namespace eps {
KV_RESULT LoadPostScript(KvLoadRequest*) noexcept { return ERROR_NOT_SUPPORTED; }
KV_RESULT RenderThroughDistiller(KvLoadRequest*) noexcept { return ERROR_NOT_SUPPORTED; }
}  // namespace eps
