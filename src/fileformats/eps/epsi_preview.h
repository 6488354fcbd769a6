// The EPSI preview: a bitmap that a plain EPS file carries in its header
// comments, for programs that cannot run PostScript:
//
//   %%BeginPreview: width height depth lines
//   % 00ff3c...            (lines of them, each after a '%')
//   %%EndPreview
//
// Samples are depth bits (1, 2, 4 or 8), rows run top down, each row padded
// to a whole byte, and the hex digits of one row may run on over several
// lines or share a line with the next row. 0 is white, the highest value
// black (the opposite of PostScript's image operator).
//
// The filter loads it when the host asks to pass over the PostScript
// (LOAD_FLAG_SKIP_POSTSCRIPT), as it loads a DOS EPS file's preview then,
// and never starts a renderer for it.
#ifndef EPS_EPSI_PREVIEW_H
#define EPS_EPSI_PREVIEW_H

#include <cstddef>
#include <cstdint>

#include "kvkrnx.h"

namespace eps {

struct EpsiPreview {
  int32_t width;
  int32_t height;
  int32_t depth;  // bits per sample: 1, 2, 4 or 8
  int32_t lines;  // lines of hex digits the header announces
};

// The preview is looked for among the header comments: the lines from the
// first one up to the first line of program (neither blank nor a comment),
// and within this many bytes from the start of the file.
inline constexpr int64_t kEpsiSearchBytes = int64_t{1} << 20;

// The key of the preview's header line, and the blanks around its numbers
// and among its digits.
inline constexpr char kEpsiPreviewKey[] = "%%BeginPreview:";
inline bool IsEpsiBlank(int c) noexcept { return c == ' ' || c == '\t'; }

// Parses the text after "%%BeginPreview:" (count bytes, no terminator
// needed): four decimal numbers, blanks around them. ERROR_DAMAGED_FILE when
// one is missing, not a number, beyond 2^31 - 1, a size below 1 or a depth
// other than 1, 2, 4 and 8; ERROR_IMAGE_TOO_LARGE when width * height is
// above the kernel's pixel limit.
KV_RESULT ParseEpsiPreviewLine(const uint8_t* text, size_t count, EpsiPreview* preview) noexcept;

// Bytes of one row of samples. This and ParseEpsiPreviewLine live in
// epsi_header.cpp, which the tool's preview commands share.
int64_t EpsiRowBytes(const EpsiPreview& preview) noexcept;

// One row of samples as 8-bit grey, 255 for white: width bytes into grey.
void ExpandEpsiRow(const uint8_t* samples, const EpsiPreview& preview, uint8_t* grey) noexcept;

// fltInfo's part, for text that begins "%!PS". The header comments are
// looked at always: a preview found there (damaged or not) is noted in
// FileInfo.Previews, whatever then describes the file. FAILURE when the load
// does not ask to pass over the PostScript or the header holds no preview
// (the prolog scan then goes on); otherwise the whole preview is read and checked,
// and SUCCESS fills FileInfo with FORMAT_EPS_EPSI and its size as 8-bit grey.
// A damaged preview answers ERROR_DAMAGED_FILE (a bad header line, a line
// that is not hex digits after a '%', fewer lines than its rows need, the
// file ending inside it) or ERROR_IMAGE_TOO_LARGE; a failed read
// ERROR_FILE_READ.
KV_RESULT RecognizeEpsiPreview(KvInfoRequest* request) noexcept;

// fltLoad for FORMAT_EPS_EPSI: the preview found again in the named file,
// delivered row by row, top row first, as 8-bit grey.
KV_RESULT LoadEpsiPreview(KvLoadRequest* request) noexcept;

}  // namespace eps

#endif
