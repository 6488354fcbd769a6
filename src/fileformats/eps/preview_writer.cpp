// Previews for the tool: reading where a file's sections lie and writing a
// PostScript text anew with a TIFF section or EPSI lines.
#include "preview_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace eps {

namespace {

constexpr std::string_view kEndPreview = "%%EndPreview";
constexpr std::string_view kEndComments = "%%EndComments";

// One line of text: [begin, end) without its line end, next past it.
struct Line {
  size_t begin;
  size_t end;
  size_t next;
};

Line LineAt(std::string_view text, size_t at) noexcept {
  size_t end = at;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  size_t next = end;
  if (next < text.size() && text[next] == '\r') ++next;
  if (next < text.size() && text[next] == '\n' && (next == end || text[end] == '\r')) ++next;
  return Line{at, end, next};
}

bool StartsWith(std::string_view text, const Line& line, std::string_view key) noexcept {
  return line.end - line.begin >= key.size() && text.compare(line.begin, key.size(), key) == 0;
}

bool IsEpsiLine(std::string_view text, const Line& line) noexcept {
  if (text[line.begin] == '%') return true;
  for (size_t i = line.begin; i < line.end; ++i) {
    if (!IsEpsiBlank(text[i])) return false;
  }
  return true;
}

// Finds the EPSI preview as the filter's reader does (epsi_preview.cpp):
// among the header comments, before the first line of program, within
// kEpsiSearchBytes; then checks that its lines are there, and the line that
// ends them.
KV_RESULT FindEpsi(std::string_view text, EpsLayout* layout) noexcept {
  const size_t keyLength = sizeof(kEpsiPreviewKey) - 1;
  for (size_t at = 0; at < text.size() && at < static_cast<size_t>(kEpsiSearchBytes);) {
    const Line line = LineAt(text, at);
    if (StartsWith(text, line, std::string_view(kEpsiPreviewKey, keyLength))) {
      const KV_RESULT parsed =
          ParseEpsiPreviewLine(reinterpret_cast<const uint8_t*>(text.data()) + line.begin + keyLength,
                               line.end - line.begin - keyLength, &layout->epsi);
      if (parsed != SUCCESS) return parsed;
      // Writers do not all count their lines alike (one more or fewer than
      // announced is common, a blank line before the end too): the preview
      // ends at %%EndPreview, and every line before it must be one of its
      // '%' lines or blank.
      Line last = LineAt(text, line.next);
      while (!StartsWith(text, last, kEndPreview)) {
        if (last.begin >= text.size() || !IsEpsiLine(text, last)) return ERROR_DAMAGED_FILE;
        last = LineAt(text, last.next);
      }
      layout->hasEpsi = true;
      layout->epsiBegin = line.begin;
      layout->epsiEnd = last.next;
      return SUCCESS;
    }
    size_t first = line.begin;
    while (first < line.end && IsEpsiBlank(text[first])) ++first;
    if (first < line.end && text[first] != '%') return SUCCESS;  // program: no preview
    if (line.next == line.end) break;                            // the last line
    at = line.next;
  }
  return SUCCESS;
}

bool Inside(const DosEpsSection& s, size_t size) noexcept {
  return s.offset >= static_cast<uint32_t>(kDosHeaderSize) && s.offset <= size && s.length <= size - s.offset;
}

}  // namespace

std::string_view EpsLayout::PostScript(std::string_view file) const noexcept {
  if (!dos) return file;
  const DosEpsSection& s = header.Section(kSlotPostScript);
  return file.substr(s.offset, s.length);
}

bool EpsLayout::HasPreview() const noexcept {
  return dos ? header.Section(kSlotTiff).offset != 0 || header.Section(kSlotWmf).offset != 0 : hasEpsi;
}

KV_RESULT ReadEpsLayout(std::string_view file, EpsLayout* layout) noexcept {
  *layout = EpsLayout{};
  // A file shorter than a header is still judged by its magic; the zeros
  // that pad it leave sections named past its end, or none.
  uint8_t head[kDosHeaderSize] = {};
  std::memcpy(head, file.data(), std::min(file.size(), sizeof head));
  const DosEpsHeader header = DecodeDosEpsHeader(head);
  if (header.hasMagic) {
    layout->dos = true;
    layout->header = header;
    for (const DosEpsSection& s : layout->header.sections) {
      if (s.offset != 0 && !Inside(s, file.size())) return ERROR_DAMAGED_FILE;
    }
    const DosEpsSection& ps = layout->header.Section(kSlotPostScript);
    if (ps.offset == 0 || ps.length == 0) return ERROR_DAMAGED_FILE;
    return SUCCESS;
  }
  if (file.substr(0, 4) != "%!PS") return ERROR_INVALID_FORMAT;
  return FindEpsi(file, layout);
}

KV_RESULT DosEpsWithTiff(std::string_view postscript, std::string_view tiff, std::string* out) {
  const uint64_t total = static_cast<uint64_t>(kDosHeaderSize) + postscript.size() + tiff.size();
  if (total > UINT32_MAX) return ERROR_IMAGE_TOO_LARGE;
  DosEpsHeader header{};
  header.sections[kSlotPostScript] =
      DosEpsSection{static_cast<uint32_t>(kDosHeaderSize), static_cast<uint32_t>(postscript.size())};
  header.sections[kSlotTiff] = DosEpsSection{static_cast<uint32_t>(kDosHeaderSize + postscript.size()),
                                             static_cast<uint32_t>(tiff.size())};
  uint8_t bytes[kDosHeaderSize];
  EncodeDosEpsHeader(header, bytes);
  try {
    out->clear();
    out->reserve(static_cast<size_t>(total));
    out->append(reinterpret_cast<const char*>(bytes), sizeof bytes).append(postscript).append(tiff);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
  return SUCCESS;
}

int32_t EpsiDepthFor(const GreyRows& rows) noexcept {
  for (int32_t y = 0; y < rows.height; ++y) {
    const uint8_t* row = rows.grey + y * rows.stride;
    for (int32_t x = 0; x < rows.width; ++x) {
      if (row[x] != 0 && row[x] != 255) return 8;
    }
  }
  return 1;
}

KV_RESULT WithEpsiPreview(std::string_view postscript, const GreyRows& rows, int32_t depth,
                          std::string* out) {
  if ((depth != 1 && depth != 8) || rows.width < 1 || rows.height < 1) return ERROR_INVALID_PARAMETER;
  // Where the header comments end: after %%EndComments, else before the
  // first line that is not a "%%" comment (the first line is the "%!" one).
  // The lines take the line end of the line before them: a CR alone
  // followed by the LF that began the next line would read as one CR LF.
  const Line first = LineAt(postscript, 0);
  Line before = first;
  size_t insertAt = first.next;
  for (size_t at = first.next; at < postscript.size();) {
    const Line line = LineAt(postscript, at);
    if (!StartsWith(postscript, line, "%%")) {
      insertAt = line.begin;
      break;
    }
    before = line;
    insertAt = line.next;
    if (StartsWith(postscript, line, kEndComments) || line.next == line.end) break;
    at = line.next;
  }
  std::string_view eol = postscript.substr(before.end, before.next - before.end);
  if (eol.empty()) eol = postscript.substr(first.end, first.next - first.end);
  if (eol.empty()) eol = "\n";
  if (insertAt >= static_cast<size_t>(kEpsiSearchBytes)) return ERROR_NOT_SUPPORTED;

  const EpsiPreview preview{rows.width, rows.height, depth, 0};
  const int64_t rowBytes = EpsiRowBytes(preview);
  const int64_t linesPerRow = (rowBytes * 2 + kEpsiDigitsPerLine - 1) / kEpsiDigitsPerLine;
  const int64_t lines = linesPerRow * rows.height;
  if (lines > INT32_MAX) return ERROR_IMAGE_TOO_LARGE;
  static constexpr char kDigits[] = "0123456789abcdef";
  try {
    std::string block = std::string(kEpsiPreviewKey) + " " + std::to_string(rows.width) + " " +
                        std::to_string(rows.height) + " " + std::to_string(depth) + " " +
                        std::to_string(lines);
    block += eol;
    std::string samples(static_cast<size_t>(rowBytes), '\0');
    for (int32_t y = 0; y < rows.height; ++y) {
      const uint8_t* grey = rows.grey + y * rows.stride;
      // 0 is white, the highest value black.
      if (depth == 8) {
        for (int32_t x = 0; x < rows.width; ++x) samples[x] = static_cast<char>(255 - grey[x]);
      } else {
        std::fill(samples.begin(), samples.end(), '\0');
        for (int32_t x = 0; x < rows.width; ++x) {
          if (grey[x] < 128) samples[x / 8] = static_cast<char>(samples[x / 8] | (0x80 >> (x % 8)));
        }
      }
      for (int64_t i = 0; i < rowBytes;) {
        block += "% ";
        const int64_t stop = std::min<int64_t>(rowBytes, i + kEpsiDigitsPerLine / 2);
        for (; i < stop; ++i) {
          const auto byte = static_cast<uint8_t>(samples[static_cast<size_t>(i)]);
          block += kDigits[byte >> 4];
          block += kDigits[byte & 15];
        }
        block += eol;
      }
    }
    block.append(kEndPreview).append(eol);
    out->clear();
    out->reserve(postscript.size() + block.size() + eol.size());
    out->append(postscript.substr(0, insertAt));
    // A header that ends without a line end gets one before the preview.
    if (insertAt == postscript.size() && insertAt > 0 && postscript.back() != '\n' &&
        postscript.back() != '\r') {
      out->append(eol);
    }
    out->append(block).append(postscript.substr(insertAt));
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  }
  return SUCCESS;
}

}  // namespace eps
