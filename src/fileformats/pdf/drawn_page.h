// What a document's pages draw (the renderer's drawn-box measurement,
// drawn_box.h), for LoadMode 4 and for LOAD_FLAG_TIGHT, whose page is the
// box its program draws.
#ifndef KV_PDF_DRAWN_PAGE_H
#define KV_PDF_DRAWN_PAGE_H

#include <vector>

#include "document_page.h"
#include "drawn_box.h"
#include "internal/kvoptions_.h"
#include "kvrecords.h"

namespace kvpdf {

// The boxes of every page of doc (read from h; name: what h was opened
// from, or null), or of page onlyPage alone when it is above 0, under the
// load's time, memory and write limits. PostScript is measured on a sheet
// of kMaxPagePoints a side whose middle is the middle of its declared box,
// so that marks beside the box (on any side) are measured too, in the
// program's own coordinates.
KV_RESULT MeasurePages(const KV_WCHAR* name, KV_HANDLE h, const Document& doc, const kv::LoadSettings& s,
                       int32_t onlyPage, std::vector<kvgs::DrawnBox>* boxes);

// With LOAD_FLAG_TIGHT: doc->drawn becomes the box the page s.page draws.
// SUCCESS also without the flag (nothing is done); ERROR_NOTHING_DRAWN for a
// page without a mark, ERROR_NO_SUCH_PAGE when the program shows no page of
// that number; the measurement's answers. A PDF's box is in the coordinates
// of its page as the renderer draws it (its corner at the origin, turned).
KV_RESULT TightenPage(const KV_WCHAR* name, KV_HANDLE h, Document* doc, const kv::LoadSettings& s);

// fltLoad of a request that measures (kv::MeasuresDrawnBoxes): the boxes
// of every page into the KvDrawnBoxes the request's LoadTarget names.
KV_RESULT MeasureLoad(KvLoadRequest* request);

}  // namespace kvpdf

#endif
