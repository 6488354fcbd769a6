// The limits of the kernel, the filters, the codecs and the tool, each stated
// once with its reason, and the defaults that go with them. Every component
// takes its bound from here; the README's limits table gives the same values.
// Limits that only one function uses stay next to it.
#ifndef KVLIMITS__H
#define KVLIMITS__H

#include <cstdint>

namespace kv {

// --- Prolog statements ---------------------------------------------------------
// One statement of the prolog scan, terminator included. fltInfo allocates
// this buffer and the statement reader bounds every write into it: one
// number for both, so the reader can never write past what was allocated.
inline constexpr int32_t kStatementBufferSize = 5000;

// --- Bitmaps -------------------------------------------------------------------
// Default pixel limit of a bitmap (KernelSetPixelLimit changes it): 2^28
// pixels are 1 GiB at 32 bits a pixel, more than any real page needs and
// little enough that a forged size cannot take the machine's memory.
inline constexpr uint64_t kDefaultPixelLimit = uint64_t{1} << 28;

// --- Rendering -----------------------------------------------------------------
// Resolution of rendered PostScript, PDF, SVG and WMF when the host asks none.
inline constexpr int32_t kDefaultDpi = 72;
// Highest resolution a renderer is asked for: a letter page at 2400 dpi is
// already twice the default pixel limit.
inline constexpr int32_t kMaxDpi = 2400;
// Resolution a saved EPS file's box is computed at when the save names none
// (its pixels at 96 dpi, the box of every earlier release).
inline constexpr int32_t kDefaultSaveDpi = 96;
// A page side in points: 800 inches, four times PDF's own page limit.
inline constexpr double kMaxPagePoints = 57600;
// PDF to SVG: the PDF is read whole into memory for poppler, and the SVG
// text of its page is gathered whole for the SVG codec.
inline constexpr int64_t kMaxPdfBytes = int64_t{1} << 30;
inline constexpr uint64_t kMaxSvgBytes = uint64_t{1} << 29;
// The page a renderer drew while a description measured it is kept for the
// load of the same document up to this many bytes of RGB (a letter page at
// 300 dpi takes 24 MiB); a larger one is drawn again, its first run's time
// charged against the load's limit, so a kept page never holds much of the
// host's memory.
inline constexpr uint64_t kMaxKeptPageBytes = uint64_t{64} << 20;
// The PDF a distiller writes: twice a renderer's other files, since it keeps
// every image lossless (Flate, not JPEG) and may hold a whole document.
inline constexpr uint64_t kDistillerFileSizeLimit = uint64_t{2} << 30;
// A renderer run (PostScript/PDF companion, distiller): its default time, the
// longest a host may set, its address space unless the host sets one, the
// largest file it may write, and what all the files in its temporary folder
// may take together unless the host sets it (a program that makes file
// after file must not fill the disk).
inline constexpr int32_t kDefaultTimeLimitSeconds = 30;
inline constexpr int32_t kMaxTimeLimitSeconds = 24 * 3600;
inline constexpr uint64_t kDefaultRendererAddressSpace = uint64_t{2} << 30;
inline constexpr uint64_t kRendererFileSizeLimit = uint64_t{1} << 30;
inline constexpr uint64_t kDefaultRendererWriteLimit = uint64_t{1} << 30;
// What all the renderer runs of a process leave free on the temporary file
// system they write to: a sixteenth of it, at most 256 MiB, so that runs at
// once never fill it (the other programs on the machine need it too, and a
// run measured every few tens of milliseconds writes on in between). The
// runs share the rest, whatever their own write limits.
inline constexpr uint64_t kMaxRendererDiskReserve = uint64_t{256} << 20;
constexpr uint64_t RendererDiskReserve(uint64_t fileSystemBytes) noexcept {
  return fileSystemBytes / 16 < kMaxRendererDiskReserve ? fileSystemBytes / 16 : kMaxRendererDiskReserve;
}

// Pages of a PostScript or PDF document: a count above this is taken as
// damage, not a count, and no page past it can be asked for.
inline constexpr int32_t kMaxPages = 1 << 24;
// Pages whose drawn boxes one measurement reports (LoadMode 4, --tight): a
// program that shows pages in a loop is refused there, with its boxes (40
// bytes a page) holding 2.5 MiB at most.
inline constexpr int32_t kMaxMeasuredPages = 1 << 16;

// --- Renderer service ---------------------------------------------------------
// The per-user renderer service (src/renderer/service_*.cpp): how long it
// waits without a job before it ends, the longest a user may set (a week:
// a service is started again by the next `epsx service start` anyway), one
// message of its protocol (a request's header and strings: a command line
// of the filter's is well under 4 KiB), the strings a request may carry,
// and the clients it serves at once (a `--jobs` batch is at most the cores;
// past this a client runs its own renderer).
inline constexpr int32_t kDefaultServiceIdleSeconds = 600;
inline constexpr int32_t kMaxServiceIdleSeconds = 7 * 24 * 3600;
inline constexpr uint32_t kMaxServiceMessage = 64 * 1024;
inline constexpr uint32_t kMaxServiceStrings = 1024;
inline constexpr int32_t kMaxServiceClients = 64;

// --- Companions ----------------------------------------------------------------
// Memory of the TIFF and WMF companions without a limit from the host: far
// above any preview in a DOS EPS file (tens of kilobytes), far below what a
// forged size could make them ask for.
inline constexpr uint64_t kDefaultCompanionMemory = uint64_t{256} << 20;

// A window (a DOS EPS section handed to a companion) is passed on as 32-bit
// signed values, and its end must be a position the same arithmetic can
// reach: start plus length at most 2^31 - 1.
inline constexpr uint64_t kMaxWindowEnd = INT32_MAX;
constexpr bool WindowFits(uint64_t start, uint64_t length) noexcept {
  return start <= kMaxWindowEnd && length <= kMaxWindowEnd - start;
}

// --- Host side -----------------------------------------------------------------
// Bytes the raster loader reads at a time unless the host says otherwise
// (ReadBufferSize 0): 64 KiB makes a few reads of any real file and costs
// nothing beside its rows. Every size gives the same pixels.
inline constexpr int32_t kDefaultReadBuffer = 65536;
// UTF-16 units of a path the host side converts (terminator included): the
// length of a Linux path, PATH_MAX.
inline constexpr int32_t kMaxHostPathUnits = 4096;

}  // namespace kv

#endif
