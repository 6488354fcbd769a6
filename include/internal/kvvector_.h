// Vector output: a PostScript or PDF document written as PDF, SVG or EPS by
// the PDF codec (K_PdfToolsWriteVector, src/codecs/pdf/vector_out.cpp),
// under the same sandboxed renderer and limits as every load. The record is
// the tool's and the codec's only; it is not part of the public API.
#ifndef KV_INTERNAL_KVVECTOR_H
#define KV_INTERNAL_KVVECTOR_H

#include <cstdint>

#include "../kvrecords.h"

#define KV_VECTOR_PDF 1
#define KV_VECTOR_SVG 2
#define KV_VECTOR_EPS 3

// The PDF version written unless asked otherwise, in tenths (15: PDF 1.5),
// and the range taken.
inline constexpr int32_t kDefaultPdfVersion = 15;
inline constexpr int32_t kMinPdfVersion = 13;
inline constexpr int32_t kMaxPdfVersion = 17;

// Hands count bytes of the output on; SUCCESS, or the code that ends the
// conversion (the output is then the caller's to discard).
typedef KV_RESULT (*KvVectorWrite)(void* data, const uint8_t* bytes, uint64_t count);

typedef struct KvVectorRequest {
  uint32_t StructSize;
  int32_t Format;     // KV_VECTOR_...
  int32_t Page;       // from 1; 0: every page for PDF, the first for SVG and EPS
  int32_t PdfVersion; // tenths; 0: kDefaultPdfVersion
  // The page's box in the document's own points (llx lly urx ury), in place
  // of what its comments say, when HasBox: the one place a box found by
  // other means (what is drawn) reaches the vector outputs. PostScript only.
  int32_t HasBox;
  int32_t Reserved;
  double Box[4];
  KvVectorWrite Write;
  void* WriteData;
} KvVectorRequest;

// input: a PostScript (DOS EPS too) or PDF file, read through the kernel.
// With LOAD_FLAG_TIGHT (and no box given) the page is the box its marks
// cover, measured in the same sandbox; every page of a PDF output is on the
// box that holds all their marks. The output goes to request->Write only
// once it is whole: nothing is written on failure. ERROR_INVALID_FORMAT for
// anything else, ERROR_NO_SUCH_PAGE when the page asked for (or, for a
// document, any page) was not drawn, ERROR_NOTHING_DRAWN for a tight page
// without a mark, and the renderer's codes (time and write limits).
typedef KV_RESULT (*KvPdfToolsWriteVector)(const KV_WCHAR* input, const KvVectorRequest* request,
                                           const KvLoadOptions* loadOptions);

#endif
