// What a document says about its page before it is run, read through the
// kernel (so a window or a memory stream applies), and the renderer's
// arguments that give a PostScript program that page. Shared by the
// PostScript/PDF filter and the PDF codec's distiller, so that every
// LoadMode draws a program on the same page.
#ifndef KV_PDF_DOCUMENT_PAGE_H
#define KV_PDF_DOCUMENT_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvtypes.h"
#include "page_size.h"

namespace kvpdf {

inline constexpr size_t kHeadBytes = 256 * 1024;         // DSC header comments live at the start
inline constexpr size_t kPdfScanBytes = 4 * 1024 * 1024;  // where the first page object is looked for
inline constexpr size_t kTailBytes = 64 * 1024;           // the DSC trailer of an "(atend)" box or count

struct Document {
  Sniff sniff;
  int64_t size = -1;  // bytes in the file (the window), -1 when unknown
  DscHeader dsc;
  DscTrailer trailer;  // read when the header says "(atend)" of its box or its pages
  bool pdfBox = false;
  PageBox box;  // PDF: the first page's box
  int rotate = 0;
  int32_t pages = 0;  // as the document says (%%Pages, the page tree); 0: unknown
  PageBox drawn;      // the box the page draws, when it was measured (LOAD_FLAG_TIGHT)
};

// Looks at the start (and, for an "(atend)" box or page count, the end) of
// the document on h. SUCCESS, ERROR_NO_MEMORY or ERROR_FILE_READ.
KV_RESULT InspectDocument(KV_HANDLE h, Document* doc) noexcept;

// The page a PostScript program is drawn on: the box it draws when that
// was measured (drawn_page.h), else CropBox's. False when the program keeps
// the renderer's sheet.
bool DocumentPage(const Document& doc, bool fullPage, PageBox* box);

// The renderer's code that makes the page wide x high points with the
// program's origin at (x, y) of it on every page, whatever the program asks
// of the page device later.
std::string PinnedPage(double wide, double high, double x, double y);

// For PostScript: before the program, the page set up from DocumentPage (its
// size the box, its origin the box's lower-left corner on every page, kept
// whatever the program asks of the page device); after it, a showpage when
// the program showed no page (many generators leave it to the document that
// includes them; only the first page is read, so it costs nothing to a
// program that showed one). For PDF, only a measured page (doc.drawn) is
// set up so; nothing otherwise.
void PostScriptPageArguments(const Document& doc, bool fullPage, std::vector<std::string>* before,
                             std::vector<std::string>* after);

}  // namespace kvpdf

#endif
