// Document inspection and the page arguments of a PostScript program.
#include "document_page.h"

#include <charconv>

#include "internal/kvclasses_.h"

namespace kvpdf {
namespace {

// Looked up in systemdict, since programs often redefine showpage.
constexpr char kShowPageIfNone[] = "systemdict begin currentpagedevice /PageCount get 0 eq { showpage } if end";

// Fixed notation with six decimals, so 0.5 becomes 0.500000 and no exponent or locale's decimal
// comma can appear; a value too long for the buffer becomes 0.
std::string Number(double v) {
  char text[64];
  auto r = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("0");
}

// Reads up to count bytes at offset; answers the bytes read or -1.
int64_t ReadAt(KV_HANDLE h, int64_t offset, uint8_t* buffer, size_t count) {
  if (KernelSeek(h, offset, KV_SEEK_SET) != offset) return -1;
  size_t got = 0;
  // A read may return fewer bytes than asked for, so reading goes on until count is reached or a
  // read returns 0, which makes a short document a short count and no error.
  while (got < count) {
    int64_t n = KernelRead(h, buffer + got, static_cast<int64_t>(count - got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

}  // namespace

KV_RESULT InspectDocument(KV_HANDLE h, Document* doc) noexcept {
  *doc = Document();
  int64_t size = KernelSeek(h, 0, KV_SEEK_END);
  doc->size = size >= 0 ? size : -1;
  kv::BlockGuard head(KV_ALLOC(kHeadBytes));
  if (head.get() == nullptr) return ERROR_NO_MEMORY;
  int64_t got = ReadAt(h, 0, head.as<uint8_t>(), kHeadBytes);
  if (got < 0) return ERROR_FILE_READ;
  doc->sniff = SniffDocument(head.as<uint8_t>(), static_cast<size_t>(got));
  if (doc->sniff.kind == DocumentKind::kPostScript) {
    const size_t skip = static_cast<size_t>(doc->sniff.skip);
    doc->dsc = ParseDscHeader(head.as<uint8_t>() + skip, static_cast<size_t>(got) - skip);
    if ((doc->dsc.atEnd || doc->dsc.pagesAtEnd) && doc->size > 0) {
      const int64_t start = doc->size > static_cast<int64_t>(kTailBytes) ? doc->size - kTailBytes : 0;
      kv::BlockGuard tail(KV_ALLOC(kTailBytes));
      if (tail.get() == nullptr) return ERROR_NO_MEMORY;
      int64_t n = ReadAt(h, start, tail.as<uint8_t>(), kTailBytes);
      if (n < 0) return ERROR_FILE_READ;
      if (doc->size >= 0 && n > doc->size - start) n = doc->size - start;  // reads run past a window's end
      doc->trailer = ParseDscTrailer(tail.as<uint8_t>(), static_cast<size_t>(n));
    }
    doc->pages = DscPages(doc->dsc, doc->trailer);
  } else if (doc->sniff.kind == DocumentKind::kPdf) {
    size_t want = kPdfScanBytes;
    if (doc->size >= 0 && static_cast<uint64_t>(doc->size) < want) want = static_cast<size_t>(doc->size);
    kv::BlockGuard scan(KV_ALLOC(want > 0 ? want : 1));
    if (scan.get() == nullptr) return ERROR_NO_MEMORY;
    int64_t n = ReadAt(h, 0, scan.as<uint8_t>(), want);
    if (n < 0) return ERROR_FILE_READ;
    doc->pdfBox = FindPdfPageBox(scan.as<uint8_t>(), static_cast<size_t>(n), &doc->box, &doc->rotate);
    doc->pages = FindPdfPageCount(scan.as<uint8_t>(), static_cast<size_t>(n));
  }
  return SUCCESS;
}

bool DocumentPage(const Document& doc, bool fullPage, PageBox* box) {
  if (doc.drawn.valid) {
    *box = doc.drawn;
    return true;
  }
  return CropBox(doc.dsc, doc.trailer, fullPage, box);
}

std::string PinnedPage(double wide, double high, double x, double y) {
    // From numbers we formatted ourselves. The origin is moved at the start
    // of every page (BeginPage), since showpage resets the graphics state:
    // set once, it would hold for the first page only.
    const std::string origin = "{ pop " + Number(x) + " " + Number(y) + " translate }";
    // Then the box stays the page: every later request of the page device
    // (the document's own page size, a printer driver's feature code, a
    // prolog's paper name) reaches the device without what would change the
    // page's size or orientation, and a BeginPage of its own runs after the
    // box's origin is set. Its operators are bound here, before the document
    // can redefine any. (A resolution on the renderer's command line is fixed
    // already.)
    const std::string keepThePage =
        "<< /ViewerPreProcess { dup length dict copy dup /PageSize undef "
        "dup /Orientation undef dup /BeginPage known { dup /BeginPage get dup xcheck "
        "{ [ {dup} 0 get " + origin + " {exec} 0 get 5 -1 roll {exec} 0 get ] cvx "
        "1 index exch /BeginPage exch put } { pop } ifelse } if } bind >> setpagedevice";
    return "<< /PageSize [" + Number(wide) + " " + Number(high) + "] /BeginPage " + origin +
           " bind >> setpagedevice " + keepThePage;
}

void PostScriptPageArguments(const Document& doc, bool fullPage, std::vector<std::string>* before,
                             std::vector<std::string>* after) {
  // A PDF keeps its own page unless it was measured: then, as for
  // PostScript, the page is the box it draws, in the coordinates the
  // renderer gave it (its box's corner and its turn already applied).
  if (doc.sniff.kind == DocumentKind::kPdf && doc.drawn.valid) {
    before->push_back("-c");
    before->push_back(PinnedPage(doc.drawn.Width(), doc.drawn.Height(), -doc.drawn.llx, -doc.drawn.lly));
    return;
  }
  if (doc.sniff.kind != DocumentKind::kPostScript) return;
  if (PageBox b; DocumentPage(doc, fullPage, &b)) {
    before->push_back("-c");
    before->push_back(PinnedPage(b.Width(), b.Height(), -b.llx, -b.lly));
  }
  after->push_back("-c");
  after->push_back(kShowPageIfNone);
}

}  // namespace kvpdf
