// The PDF companion's page-size scanner, on bytes alone: recognition (what is
// skipped before the program), the DSC header and trailer boxes and page
// counts, the box the program is cropped to, the first page's /MediaBox and
// /Rotate, and the pixel size each box gives at the resolutions the tool
// offers. Byte 0 chooses the resolution; the rest is the document, in a
// block of exactly its size so that a read past it is seen. Each box found
// must be finite, a PDF box ordered, a rotation one of the four, and a pixel
// size positive.
#include <cmath>
#include <vector>

#include "fuzz_support.h"
#include "page_size.h"

namespace {

void CheckBox(const kvpdf::PageBox& box, const char* what) {
  if (!box.valid) return;
  fuzz::Expect(std::isfinite(box.llx) && std::isfinite(box.lly) && std::isfinite(box.urx) && std::isfinite(box.ury),
               what, 0);
}

void CheckPixels(const kvpdf::PageBox& box, int32_t dpi) {
  if (!box.valid) return;
  int32_t width = -1, height = -1;
  if (kvpdf::PixelSize(box.Width(), box.Height(), dpi, dpi, &width, &height)) {
    fuzz::Expect(width >= 1 && height >= 1, "pixel size not positive", width < 1 ? width : height);
  } else {
    fuzz::Expect(width == -1 && height == -1, "pixel size written on refusal", width);
  }
}

}  // namespace

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr int32_t kDpi[8] = {72, 1, 96, 150, 300, 600, 1200, 2400};
  const int32_t dpi = kDpi[data[0] & 7];
  const std::vector<uint8_t> document(data + 1, data + size);
  const uint8_t* bytes = document.empty() ? nullptr : document.data();
  const size_t count = document.size();

  const kvpdf::Sniff sniff = kvpdf::SniffDocument(bytes, count);
  fuzz::Expect(sniff.skip == 0 || sniff.kind == kvpdf::DocumentKind::kPostScript, "skip without PostScript",
               sniff.skip);
  fuzz::Expect(sniff.skip >= 0 && static_cast<size_t>(sniff.skip) < kvpdf::kProgramSearchBytes,
               "skip beyond the search", sniff.skip);
  const size_t skip = static_cast<size_t>(sniff.skip);
  // What is skipped ends where the program's "%!" (or "%%!") begins.
  fuzz::Expect(sniff.kind != kvpdf::DocumentKind::kPostScript ||
                   (skip + 2 <= count && bytes[skip] == '%' && (bytes[skip + 1] == '!' || bytes[skip + 1] == '%')),
               "skip does not end at the program", sniff.skip);

  const kvpdf::DscHeader header = kvpdf::ParseDscHeader(bytes == nullptr ? nullptr : bytes + skip, count - skip);
  fuzz::Expect(!(header.atEnd && header.box.valid), "a box in the header and one announced for the trailer", 0);
  CheckBox(header.box, "header box not finite");
  CheckPixels(header.box, dpi);

  const kvpdf::DscTrailer trailer = kvpdf::ParseDscTrailer(bytes, count);
  CheckBox(trailer.box, "trailer box not finite");
  CheckPixels(trailer.box, dpi);
  fuzz::Expect(trailer.pages >= 0 && trailer.pages <= kvpdf::kMaxPages, "trailer page count out of range",
               trailer.pages);
  fuzz::Expect(!(header.pagesAtEnd && header.pages != 0),
               "a count in the header and one announced for the trailer", header.pages);

  // The page a program is cropped to has an area, and for a document of
  // several pages outside EPS it is a box of the header comments that lies
  // within the sheet.
  for (const bool fullPage : {false, true}) {
    kvpdf::PageBox crop;
    if (!kvpdf::CropBox(header, trailer, fullPage, &crop)) continue;
    fuzz::Expect(!fullPage, "cropped on the whole sheet", 0);
    fuzz::Expect(crop.Width() > 0 && crop.Height() > 0, "a crop without area", 0);
    fuzz::Expect(header.isEps || kvpdf::DscPages(header, trailer) <= 1 ||
                     (header.boxInComments && crop.urx <= kvpdf::kSheetWidthPoints + 0.5 &&
                      crop.ury <= kvpdf::kSheetHeightPoints + 0.5),
                 "a PostScript document of several pages cropped to a box off the sheet", 0);
  }

  kvpdf::PageBox page;
  int rotate = -1;
  if (kvpdf::FindPdfPageBox(bytes, count, &page, &rotate)) {
    fuzz::Expect(page.valid, "a PDF box found but not valid", 0);
    CheckBox(page, "PDF box not finite");
    fuzz::Expect(page.llx <= page.urx && page.lly <= page.ury, "PDF box corners not ordered", 0);
    fuzz::Expect(rotate >= 0 && rotate < 360, "rotation out of range", rotate);
    CheckPixels(page, dpi);
  } else {
    fuzz::Expect(rotate == -1, "rotation written without a box", rotate);
  }
  return 0;
}
