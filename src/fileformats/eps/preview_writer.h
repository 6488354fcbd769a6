// Previews for the tool: where a file's PostScript and previews lie (a DOS
// EPS file's sections, a plain file's EPSI lines), and the PostScript text
// wrapped anew with a TIFF section or EPSI lines. Everything works on bytes
// in memory; the tool reads and writes the files.
#ifndef EPS_PREVIEW_WRITER_H
#define EPS_PREVIEW_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "eps_internal.h"
#include "epsi_preview.h"

namespace eps {

// What the toolbox sees of a file.
struct EpsLayout {
  bool dos = false;       // a DOS EPS file: header holds its sections
  DosEpsHeader header{};  // every named section checked to lie in the file, past the header
  // A plain file's EPSI preview: the bytes from its header line through the
  // end of its %%EndPreview line, and what the header line says.
  bool hasEpsi = false;
  size_t epsiBegin = 0;
  size_t epsiEnd = 0;
  EpsiPreview epsi{};
  // The PostScript text: the DOS EPS file's section, or the whole file.
  std::string_view PostScript(std::string_view file) const noexcept;
  bool HasPreview() const noexcept;
};

// Reads the layout of file. ERROR_INVALID_FORMAT: neither a DOS EPS header
// nor text that begins "%!PS". ERROR_DAMAGED_FILE: a header shorter than
// its size, a named section that reaches into the header or past the end
// of the file, no PostScript section, or an EPSI header line that
// ParseEpsiPreviewLine refuses or whose '%' lines (and blank ones) do not
// run on to a %%EndPreview line; ERROR_IMAGE_TOO_LARGE as ParseEpsiPreviewLine answers it.
KV_RESULT ReadEpsLayout(std::string_view file, EpsLayout* layout) noexcept;

// A DOS EPS file of the PostScript text and a TIFF picture: the header, then
// the PostScript, then the TIFF. ERROR_IMAGE_TOO_LARGE when the offsets
// would not fit the header's 32-bit words.
KV_RESULT DosEpsWithTiff(std::string_view postscript, std::string_view tiff, std::string* out);

// Grey rows (255 white) as a preview: width x height samples, row y at
// grey + y * stride.
struct GreyRows {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* grey = nullptr;
  int64_t stride = 0;
};
// The depth EPSI lines give rows exactly: 1 when every sample is black or
// white, else 8.
int32_t EpsiDepthFor(const GreyRows& rows) noexcept;
// The PostScript text with EPSI lines of rows at depth (1 or 8) put after
// its header comments (after %%EndComments, or before the first line that
// is not a "%%" comment), in the line end of the line before them. Each row
// starts a line of its own, at most kEpsiDigitsPerLine digits after "% ".
// ERROR_NOT_SUPPORTED when the header comments run past what readers look
// through (kEpsiSearchBytes).
inline constexpr int32_t kEpsiDigitsPerLine = 128;
KV_RESULT WithEpsiPreview(std::string_view postscript, const GreyRows& rows, int32_t depth, std::string* out);

}  // namespace eps

#endif
