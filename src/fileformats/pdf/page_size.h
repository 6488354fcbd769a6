// Recognition and page sizes of PostScript and PDF, from bytes alone.
//
// The renderer crops an EPS page to its bounding box the way Ghostscript's
// -dEPSCrop does: only when the first line says "%!PS-Adobe-" and "EPSF"
// within its first 23 bytes, from %%BoundingBox or, preferred wherever it
// stands in the header, %%HiResBoundingBox, read up to %%EndComments,
// %%BeginProlog or %%BeginSetup. A box given as "(atend)" is taken from the
// trailer. Everything here works on bounded buffers the caller read.
#ifndef KV_PDF_PAGE_SIZE_H
#define KV_PDF_PAGE_SIZE_H

#include <cstddef>
#include <cstdint>

namespace kvpdf {

enum class DocumentKind { kNone, kPostScript, kPdf };

struct Sniff {
  DocumentKind kind = DocumentKind::kNone;
  int64_t skip = 0;  // bytes in front of "%!" that the renderer must not see (a Ctrl-D)
};

// head: the first bytes of the file (up to 1024 are looked at).
Sniff SniffDocument(const uint8_t* head, size_t count);

struct PageBox {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  bool valid = false;
  double Width() const { return urx - llx; }
  double Height() const { return ury - lly; }
};

struct DscHeader {
  bool isEps = false;  // the renderer will crop to the box
  bool atEnd = false;  // a box was announced for the trailer and none was usable in the header
  PageBox box;         // the box the renderer crops to, when valid
};

// data: the start of the PostScript (after any skipped Ctrl-D).
DscHeader ParseDscHeader(const uint8_t* data, size_t count);

// data: the end of the PostScript. The last usable %%HiResBoundingBox, else
// the last %%BoundingBox, after the last %%Trailer (or anywhere, without one).
PageBox ParseDscTrailer(const uint8_t* data, size_t count);

// The first page's /MediaBox (inherited from a /Pages node when the page has
// none) and /Rotate, from uncompressed page objects. False when no page object
// with a literal box was found (object streams, damage).
bool FindPdfPageBox(const uint8_t* data, size_t count, PageBox* box, int* rotate);

// Pixels that a page of the given size in points covers at dpi, rounded the
// way the renderer rounds its page size. False when a side is not positive or
// does not fit 31 bits.
bool PixelSize(double widthPoints, double heightPoints, int32_t dpi, int32_t* width, int32_t* height);

}  // namespace kvpdf

#endif
