// Recognition and page sizes of PostScript and PDF, from bytes alone.
//
// The page of a PostScript program is its bounding box, set up before the
// program runs (CropBox): %%BoundingBox or, preferred wherever it stands in
// the header, %%HiResBoundingBox, read up to %%EndComments, %%BeginProlog or
// %%BeginSetup, or from the trailer when the header says "(atend)". An EPS
// file's (the first line says "%!PS-Adobe-" and "EPSF" within its first 23
// bytes, as Ghostscript judges it) always; other PostScript's when it is one
// page (%%Pages: 1, or no count), wherever the box lies; a document of more
// pages only with a header box within the sheet. Everything here works on
// bounded buffers the caller read.
#ifndef KV_PDF_PAGE_SIZE_H
#define KV_PDF_PAGE_SIZE_H

#include <cstddef>
#include <cstdint>

#include "internal/kvlimits_.h"

namespace kvpdf {

enum class DocumentKind { kNone, kPostScript, kPdf };

struct Sniff {
  DocumentKind kind = DocumentKind::kNone;
  // Bytes in front of the program that the renderer must not see: a UTF-8
  // byte-order mark, Ctrl-Ds, blanks and line ends, a PJL job header.
  int64_t skip = 0;
};

// How far into the file the program's first line is looked for, past what
// real files carry in front of it.
inline constexpr size_t kProgramSearchBytes = 4096;
// How far "%PDF-" is looked for.
inline constexpr size_t kPdfSearchBytes = 1024;

// head: the first bytes of the file. PostScript: "%!" or "%%!" at the start,
// or behind any run of a UTF-8 byte-order mark (first only), Ctrl-D, blanks,
// line ends and a PJL job header (the UEL escape "ESC%-12345X" and the
// "@PJL" lines after it), all within kProgramSearchBytes. Otherwise PDF when
// "%PDF-" stands within kPdfSearchBytes.
Sniff SniffDocument(const uint8_t* head, size_t count);

struct PageBox {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  bool valid = false;
  double Width() const { return urx - llx; }
  double Height() const { return ury - lly; }
};

struct DscHeader {
  bool isEps = false;  // the header line says EPSF
  bool atEnd = false;  // a box was announced for the trailer and none was usable in the header
  PageBox box;         // the header's box, when valid
  bool boxInComments = false;  // the box stands among the first lines, all comments, before any program
  int32_t pages = 0;           // %%Pages: N in the header; 0 when absent, (atend) or not a count
  bool pagesAtEnd = false;     // %%Pages: (atend)
};

// data: the start of the PostScript (after what the sniff skips). The first
// line may begin "%%!" as well as "%!".
DscHeader ParseDscHeader(const uint8_t* data, size_t count);

// The sheet a box of a PostScript document of more pages than one, not EPS,
// must lie within to be taken as its page: the wider of Letter and A4, and
// the taller.
inline constexpr double kSheetWidthPoints = 612;
inline constexpr double kSheetHeightPoints = 842;

struct DscTrailer {
  PageBox box;        // the last usable %%HiResBoundingBox, else the last %%BoundingBox
  int32_t pages = 0;  // the last %%Pages: N; 0 when none is a count
};

// The document's page count: the header's, or the trailer's when the header
// says "(atend)"; 0 when neither is a count.
int32_t DscPages(const DscHeader& dsc, const DscTrailer& trailer);

// The page a PostScript program is drawn on, set up before it runs (the
// renderer's own EPS crop is not used: it fails on some valid files, its
// box coming out 0 0 0 0): its box, as the rule at the top of this file
// says. A box of a document that is not EPS counts only among the first
// lines, all comments (further down it may be an included file's). False
// when the program keeps the renderer's sheet: no usable box (none, or no
// area), or fullPage.
bool CropBox(const DscHeader& dsc, const DscTrailer& trailer, bool fullPage, PageBox* box);

// data: the end of the PostScript. What the comments after the last
// %%Trailer (or anywhere, without one) say.
DscTrailer ParseDscTrailer(const uint8_t* data, size_t count);

using kv::kMaxPages;

// The page count of a PDF: the largest /Count of its uncompressed /Pages
// nodes (the root's counts every page); 0 when none was found (object
// streams, damage).
int32_t FindPdfPageCount(const uint8_t* data, size_t count);

// The first page's /MediaBox (inherited from a /Pages node when the page has
// none) and /Rotate, from uncompressed page objects. False when no page object
// with a literal box was found (object streams, damage).
bool FindPdfPageBox(const uint8_t* data, size_t count, PageBox* box, int* rotate);

// Pixels that a page of the given size in points covers at dpi, rounded the
// way the renderer rounds its page size. False when a side is not positive or
// does not fit 31 bits.
bool PixelSize(double widthPoints, double heightPoints, double xDpi, double yDpi, int32_t* width, int32_t* height);

}  // namespace kvpdf

#endif
