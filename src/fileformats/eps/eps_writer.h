// EPS writer: an 8-bit grey image as an EPS 3.0 text file with upper-case
// hexadecimal rows and the small program that draws them.
#ifndef EPS_EPS_WRITER_H
#define EPS_EPS_WRITER_H

#include "kvkrnx.h"

namespace eps {

// Bytes of the line buffer: 120 digits, CR LF and a terminator fit.
inline constexpr int32_t kLineBufferSize = 130;
// Digits on one line of hex (60 bytes of the row).
inline constexpr int32_t kDigitsPerLine = 120;

// A pixel count converted to points at 96 pixels per inch, truncated.
int32_t PointsFromPixels(int32_t pixels) noexcept;

// Writes text without its terminator in one KernelWrite: 1 when all of it
// was written, 0 when fewer bytes were, ERROR_INVALID_PARAMETER for a null
// text or handle -1.
KV_RESULT WriteLine(KV_HANDLE handle, const char* text) noexcept;

// The host's row source for one save: SaveCleanup runs exactly once on
// every way out after SaveSetup (set prepared once SaveSetup is called).
struct HostRowSource {
  KvSaveRequest* request;
  KvBitmapDesc* rowSource = nullptr;
  uint32_t flags = 0;
  uint8_t* rowBuffer = nullptr;
  uint64_t state = 0;
  bool prepared = false;
  void cleanup() noexcept {
    if (!prepared) return;
    prepared = false;
    if (request->SaveCleanup != nullptr) {
      request->SaveCleanup(request->Bitmap, &rowSource, &flags, &rowBuffer, &state);
    }
  }
  ~HostRowSource() { cleanup(); }
};

// The work behind fltSave.
KV_RESULT WriteRasterEps(KvSaveRequest* request) noexcept;

}  // namespace eps

#endif
