// A fake PDF codec for the kernel's tests: K_PdfToSvgDocument makes a small
// document from the file's name, or answers -3000 for a name ending "bad".
#include <cstring>

#include "internal/kvclasses_.h"
#include "kvrecords.h"

extern "C" KV_EXPORT KV_RESULT K_PdfToSvgDocument(const KV_WCHAR* name, KvSvgDocument** document) {
  if (name == nullptr || document == nullptr) return ERROR_INVALID_PARAMETER;
  size_t n = 0;
  while (name[n] != 0) ++n;
  if (n >= 3 && name[n - 3] == u'b' && name[n - 2] == u'a' && name[n - 1] == u'd') return -3000;
  auto* doc = static_cast<KvSvgDocument*>(KV_ALLOC(sizeof(KvSvgDocument)));
  if (doc == nullptr) return ERROR_NO_MEMORY;
  std::memset(doc, 0, sizeof(*doc));
  doc->StructSize = sizeof(*doc);
  doc->WidthPoints = static_cast<double>(n);
  *document = doc;
  return SUCCESS;
}

extern "C" KV_EXPORT int FakeCodecMarker(void) {
  return 7;
}
