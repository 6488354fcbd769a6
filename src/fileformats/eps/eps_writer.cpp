// EPS writer. The host's SaveSetup/SaveGetRow/SaveCleanup own all pixel
// work; the writer only formats text, so its memory use is one line buffer.
#include "eps_writer.h"

#include <cstdio>
#include <cstring>

#include "eps_internal.h"
#include "eps_layouts.h"
#include "hex_codec.h"
#include "internal/kvclasses_.h"

namespace eps {

// The count passes through float before it is scaled, and HexPoints in eps_layouts.cpp takes the
// same steps; change both together or grey rows at 96 dpi no longer get the same box. The cast
// drops the fraction: 100 pixels give 75 points, and 101 give 75.75, so also 75.
int32_t PointsFromPixels(int32_t pixels) noexcept {
  return static_cast<int32_t>(static_cast<double>(static_cast<float>(pixels)) * 72.0 / 96.0);
}

KV_RESULT WriteLine(KV_HANDLE handle, const char* text) noexcept {
  if (text == nullptr || handle == KV_INVALID_HANDLE) return ERROR_INVALID_PARAMETER;
  const int64_t length = static_cast<int64_t>(std::strlen(text));
  return KernelWrite(handle, text, length) == length ? 1 : 0;
}

namespace {

// WriteLine for a line whose length the writer already knows (the hex
// lines: two digits a byte and CR LF), without measuring it again.
KV_RESULT WriteCounted(KV_HANDLE handle, const char* text, int64_t length) noexcept {
  return KernelWrite(handle, text, length) == length ? 1 : 0;
}

// Lines written as they stand.
constexpr char kHeaderLine[] = "%!PS-Adobe-3.0 EPSF-3.0\r\n";
constexpr char kPageOriginLine[] = "%%PageOrigin:0 0\r\n";
// dopic must stay the last line, because image then reads its samples from currentfile, directly
// after it. picstr holds one row of width bytes, and readhexstring fills it across line breaks, so
// the rows may be split into lines of any length. The matrix has a negative height, which puts the
// first row read at the top.
constexpr const char* kProgramLines[] = {
    "/picstr width string def\r\n",
    "/dopic {\r\n",
    "gsave\r\n",
    "width height 8\r\n",
    "[width 0 0 height neg 0 height]\r\n",
    "{currentfile picstr readhexstring pop}\r\n",
    "image\r\n",
    "grestore\r\n",
    "} def\r\n",
    "pixwidth pixheight scale\r\n",
    "dopic\r\n",
};
constexpr char kTrailerLine[] = "%%Trailer\r\n";
constexpr char kShowpageLine[] = "showpage\r\n";

inline void WriteAsIs(KV_HANDLE handle, const char* text) noexcept {
  KernelWrite(handle, text, static_cast<int64_t>(std::strlen(text)));
}


}  // namespace

KV_RESULT WriteRasterEps(KvSaveRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr ||
      request->SaveSetup == nullptr || request->SaveGetRow == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // The choices are settled before SaveSetup, since WriteChosenEps makes its own setup call and
  // the host should see one per save.
  const SaveChoices choices = ReadSaveChoices(request->SaveFlags);
  if (!IsDefaultLayout(choices)) return WriteChosenEps(request, choices);
  KvBitmapDesc* source = request->Bitmap;
  const int32_t pointsWide = PointsFromPixels(source->Width);
  const int32_t pointsHigh = PointsFromPixels(source->Height);

  HostRowSource host{request};
  host.flags = request->SaveFlags | 0x800u;
  // Set before the call, so that a setup that fails is still followed by SaveCleanup when host
  // goes out of scope.
  host.prepared = true;
  const KV_RESULT setup = request->SaveSetup(source, &host.rowSource, 8, &host.flags, &host.rowBuffer, 1,
                                             request->SaveData1, request->SaveData2, &host.state);
  // The host may have changed the flags during setup; the SaveGetRow calls below pass on the
  // changed ones.
  request->SaveFlags = host.flags;
  // No file is open yet, so a setup that fails creates none.
  if (setup < 1) return setup;
  // A host that claims success without a row source has prepared nothing usable.
  if (host.rowSource == nullptr || host.rowBuffer == nullptr) return ERROR_INVALID_PARAMETER;

  const int32_t width = host.rowSource->Width;
  const int32_t height = host.rowSource->Height;
  // Declared after host, so on an early return the file closes before SaveCleanup runs.
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE));
  if (!file.valid()) return ERROR_FILE_CREATE;
  const KV_HANDLE out = file.get();

  WriteAsIs(out, kHeaderLine);
  kv::BlockGuard lineBlock(KV_ALLOC(kLineBufferSize));
  if (lineBlock.get() == nullptr) {
    file.close();
    return ERROR_NO_MEMORY;
  }
  char* const line = lineBlock.as<char>();

  std::snprintf(line, kLineBufferSize, "%%%%TemplateBox:0 0 %u %u\r\n", static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  WriteLine(out, line);
  std::snprintf(line, kLineBufferSize, "%%%%BoundingBox: 0 0 %d %d\r\n", pointsWide, pointsHigh);
  WriteLine(out, line);
  WriteAsIs(out, kPageOriginLine);
  std::snprintf(line, kLineBufferSize, "/width %u def\r\n", static_cast<unsigned>(width));
  WriteLine(out, line);
  std::snprintf(line, kLineBufferSize, "/height %u def\r\n", static_cast<unsigned>(height));
  WriteLine(out, line);
  // pixwidth and pixheight hold points, not pixels: a picture 96 pixels wide gets 72. The program
  // scales the unit square by them, which makes the drawing fill the BoundingBox.
  std::snprintf(line, kLineBufferSize, "/pixwidth %u def\r\n", static_cast<unsigned>(pointsWide));
  WriteLine(out, line);
  std::snprintf(line, kLineBufferSize, "/pixheight %u def\r\n", static_cast<unsigned>(pointsHigh));
  WriteLine(out, line);
  for (const char* text : kProgramLines) WriteAsIs(out, text);

  // Rows go out top row first: a bitmap stored bottom-up is walked backwards.
  const int32_t rows = source->Height;
  const bool bottomUp = source->ViewPerspective == KV_VIEW_BOTTOM_LEFT;
  const int32_t rowBytes = width > 0 ? width : 0;
  // A bitmap without rows never enters the loop, and the save then returns what setup returned.
  KV_RESULT result = setup;
  bool writeFailed = false;
  for (int32_t n = 0; n < rows; ++n) {
    // With 3 rows stored bottom-up, the host is asked for rows 2, 1 and 0.
    const int32_t rowIndex = bottomUp ? rows - 1 - n : n;
    result = request->SaveGetRow(source, host.rowSource, host.rowBuffer, rowIndex, 1, request->SaveFlags,
                                 request->SaveData1, request->SaveData2, host.state);
    if (result != SUCCESS) {
      file.close();
      host.cleanup();
      return result;
    }
    int32_t done = 0;
    // A row 150 pixels wide gives two full lines of 60 bytes each, then 30 bytes as a line of 60
    // digits.
    while (rowBytes - done >= kDigitsPerLine / 2) {
      hex::EncodeRow(host.rowBuffer + done, kDigitsPerLine / 2, line);
      // The third byte copied is the terminator; the counted write leaves it out.
      std::memcpy(line + kDigitsPerLine, "\r\n", 3);
      WriteCounted(out, line, kDigitsPerLine + 2);
      done += kDigitsPerLine / 2;
    }
    // When the width is a multiple of 60 nothing is left over, and the row ends with an empty
    // line, which readhexstring skips.
    const int32_t rest = rowBytes - done;
    hex::EncodeRow(host.rowBuffer + done, static_cast<size_t>(rest), line);
    std::memcpy(line + 2 * rest, "\r\n", 3);
    if (WriteCounted(out, line, 2 * static_cast<int64_t>(rest) + 2) != 1) {
      writeFailed = true;
      // Leaves only the row loop: the trailer, the close and the cleanup still run, and
      // writeFailed decides the result.
      break;
    }
  }

  WriteAsIs(out, kTrailerLine);
  if (KernelWrite(out, kShowpageLine, sizeof kShowpageLine - 1) != static_cast<int64_t>(sizeof kShowpageLine - 1)) {
    writeFailed = true;
  }
  lineBlock.reset();
  // The kernel buffers writes: data lost in the last flush shows only here,
  // and a file cut short must not be reported as saved.
  if (file.close() == ERROR_FILE_WRITE) writeFailed = true;
  host.cleanup();
  // A failed write outranks the result of the last row, which is SUCCESS whenever the loop ran to
  // its end.
  return writeFailed ? ERROR_FILE_WRITE : result;
}

}  // namespace eps
