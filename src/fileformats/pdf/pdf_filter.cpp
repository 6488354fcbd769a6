// KvPdfx: the PostScript/PDF filter. Recognises PostScript and PDF, and loads
// the first page as rendered by the Ghostscript child (gs_process.h), read
// back through a pipe as raw PPM (as PNG when the background stays
// transparent or the renderer chooses the resolution). The document reaches
// the child as a file (gs_input.h): the plain file itself, or a copy of what
// the kernel serves, so that a window or the memory stream applies.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "document_page.h"
#include "drawn_page.h"
#include "first_run.h"
#include "gs_input.h"
#include "gs_pool.h"
#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "internal/kvdrawn_.h"
#include "internal/kvlimits_.h"
#include "internal/kvoptions_.h"
#include "internal/kvpage_.h"
#include "page_size.h"
#include "png_rows.h"
#include "pnm_rows.h"

namespace kvpdf {
namespace {


// The load's options, read once by their record's size (kvoptions_.h).
using Settings = kv::LoadSettings;

KV_RESULT SettingsFrom(const KvLoadOptions* options, Settings* s) { return kv::ReadLoadOptions(options, s); }

bool FullPage(const Settings& s) { return s.Has(LOAD_FLAG_FULL_PAGE); }
bool Alpha(const Settings& s) { return s.Has(LOAD_FLAG_TRANSPARENT); }  // R, G, B, A rows

// The page's size in points as drawn (turned for a PDF's /Rotate), when the
// document says it without being run.
bool PagePoints(const Document& doc, const Settings& s, double* wide, double* high) {
  if (doc.sniff.kind == DocumentKind::kPostScript) {
    PageBox b;
    if (!DocumentPage(doc, FullPage(s), &b)) return false;
    *wide = b.Width();
    *high = b.Height();
    return true;
  }
  // A measured page (LOAD_FLAG_TIGHT), drawn as the renderer turned it.
  if (doc.sniff.kind == DocumentKind::kPdf && doc.drawn.valid) {
    *wide = doc.drawn.Width();
    *high = doc.drawn.Height();
    return true;
  }
  // Only the first page's box is read: a later page may differ in size.
  if (doc.sniff.kind == DocumentKind::kPdf && doc.pdfBox && s.page == 1) {
    const bool turned = doc.rotate == 90 || doc.rotate == 270;
    *wide = turned ? doc.box.Height() : doc.box.Width();
    *high = turned ? doc.box.Width() : doc.box.Height();
    return true;
  }
  return false;
}

// The resolution the page is drawn at: Resolution, or what gives the size
// asked for (one side alone keeps the proportions; LOAD_FLAG_FIT draws as
// large as fits within both, at one resolution). SUCCESS; FAILURE when a
// size is asked for a page whose size the document does not say (the
// renderer then chooses, SizedByTheRenderer); ERROR_NOT_SUPPORTED past the
// resolutions the renderer is asked for.
KV_RESULT DrawingResolution(const Document& doc, const Settings& s, double* xDpi, double* yDpi) {
  *xDpi = *yDpi = s.dpi;
  if (s.width == 0 && s.height == 0) return SUCCESS;
  double wide = 0, high = 0;
  if (!PagePoints(doc, s, &wide, &high) || !(wide > 0) || !(high > 0)) return FAILURE;
  return kv::DrawingResolution(s, wide, high, xDpi, yDpi) ? SUCCESS : ERROR_NOT_SUPPORTED;
}

// The page size the renderer will deliver, when the document says it without
// being run: SUCCESS with *w and *h; ERROR_IMAGE_TOO_LARGE when a side of
// that page passes 31 bits (more pixels than any bitmap holds, and than the
// renderer can be asked for); FAILURE when only running it tells.
KV_RESULT ExpectedSize(const Document& doc, const Settings& s, int32_t* w, int32_t* h) {
  double wide = 0, high = 0, xDpi = 0, yDpi = 0;
  if (!PagePoints(doc, s, &wide, &high) || DrawingResolution(doc, s, &xDpi, &yDpi) != SUCCESS) return FAILURE;
  if (PixelSize(wide, high, xDpi, yDpi, w, h)) return SUCCESS;
  const auto pastSide = [](double points, double dpi) {
    return points * dpi / 72.0 + 0.5 >= std::numeric_limits<int32_t>::max();
  };
  return pastSide(wide, xDpi) || pastSide(high, yDpi) ? ERROR_IMAGE_TOO_LARGE : FAILURE;
}

// A resolution as FileInfo records it.
int32_t RoundedDpi(double dpi) { return static_cast<int32_t>(dpi + 0.5); }

// A resolution as the renderer's -r takes it.
std::string DpiText(double dpi) {
  char text[64];
  auto r = std::to_chars(text, text + sizeof(text), dpi, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("72");
}

// For a size asked of a page only the renderer knows: the renderer's code
// that draws each page at the resolution giving that size, from the page
// size the document sets (or the sheet's, when it sets none), as
// DrawingResolution does for a page the document says. The document's own
// resolution requests are dropped. Its operators are bound before the
// document can redefine any.
std::string SizedByTheRenderer(const Settings& s) {
  // Of a page's width and height in points: the two resolutions.
  const std::string x = std::to_string(s.width) + " 72 mul exch div";
  const std::string y = std::to_string(s.height) + " 72 mul exch div";
  std::string resolution;
  if (s.height == 0) resolution = "{ pop " + x + " dup }";
  else if (s.width == 0) resolution = "{ exch pop " + y + " dup }";
  else if (s.Has(LOAD_FLAG_FIT)) resolution = "{ " + y + " exch " + x + " 2 copy gt { exch } if pop dup }";
  else resolution = "{ " + y + " exch " + x + " exch }";
  return "<< /HWResolution currentpagedevice /PageSize get aload pop " + resolution +
         " exec 2 array astore >> setpagedevice "
         "<< /ViewerPreProcess { dup length dict copy dup /HWResolution undef dup /PageSize known { "
         "dup /PageSize get dup length 2 eq { aload pop " + resolution +
         " exec 2 array astore 1 index exch /HWResolution exch put } { pop } ifelse } if } bind >> "
         "setpagedevice";
}

// The renderer's switches for a page of this kind drawn with these
// settings, at xDpi x yDpi when a size is asked (none when the renderer
// chooses the resolution).
std::vector<std::string> RendererSwitches(DocumentKind kind, const Settings& s, bool rendererSizes, double xDpi,
                                          double yDpi) {
  const bool sizeAsked = s.width != 0 || s.height != 0;
  const bool png = Alpha(s) || rendererSizes;
  // Alpha only comes as PNG from the renderer.
  std::vector<std::string> arguments = {Alpha(s) ? "-sDEVICE=pngalpha" : png ? "-sDEVICE=png16m" : "-sDEVICE=ppmraw"};
  // A resolution on the command line is fixed: none when the renderer chooses.
  if (!rendererSizes) {
    arguments.push_back(sizeAsked ? "-r" + DpiText(xDpi) + "x" + DpiText(yDpi) : "-r" + std::to_string(s.dpi));
  }
  arguments.push_back("-sOutputFile=-");
  if (s.Has(LOAD_FLAG_ANTIALIAS)) {
    arguments.push_back("-dTextAlphaBits=4");
    arguments.push_back("-dGraphicsAlphaBits=4");
  }
  // One page is read: the first, or the one asked for (the renderer selects
  // pages of PostScript as of PDF).
  if (kind == DocumentKind::kPdf || s.page > 1) {
    arguments.push_back("-dFirstPage=" + std::to_string(s.page));
    arguments.push_back("-dLastPage=" + std::to_string(s.page));
  }
  return arguments;
}

// Why the renderer runs: to measure a page for fltInfo (what it draws is kept
// for the load that follows), or to load it (taking what a measuring run of
// the same document kept).
enum class Purpose { kMeasure, kLoad };

// name: what h was opened from, or null when only the handle is known.
KV_RESULT Render(const KV_WCHAR* name, KV_HANDLE h, const Document& doc, const Settings& s, Purpose purpose,
                 RowTarget* target) {
  kvgs::RunOptions run;
  double xDpi = 0, yDpi = 0;
  const KV_RESULT resolution = DrawingResolution(doc, s, &xDpi, &yDpi);
  if (resolution != SUCCESS && resolution != FAILURE) return resolution;
  // A size asked of a page whose size the document does not say: the
  // renderer chooses the resolution, and says which in its PNG.
  const bool rendererSizes = resolution == FAILURE;
  const bool png = Alpha(s) || rendererSizes;
  run.arguments = RendererSwitches(doc.sniff.kind, s, rendererSizes, xDpi, yDpi);
  PostScriptPageArguments(doc, FullPage(s), &run.arguments, &run.argumentsAfterDocument);
  if (rendererSizes) {
    run.arguments.push_back("-c");
    run.arguments.push_back(SizedByTheRenderer(s));
  }
  // Pages the renderer skips are not counted as shown: past the last page
  // the program must show nothing, not a blank page of its own.
  if (s.page > 1) run.argumentsAfterDocument.clear();
  kvgs::DocumentFile file;
  KV_RESULT r = file.Open(name, h, doc.sniff.skip, doc.size >= 0 ? doc.size - doc.sniff.skip : -1);
  if (r != SUCCESS) return r;
  run.document = file.descriptor();
  run.timeLimitSeconds = s.timeLimitSeconds;
  run.reuse = true;
  run.addressSpaceLimit = s.MemoryLimitOr(kv::kDefaultRendererAddressSpace);
  run.writeLimit = s.writeLimit;
  run.pixelLimit = KernelGetPixelLimit();

  RunKey key{kvgs::FindGhostscript(), run.arguments};
  key.arguments.insert(key.arguments.end(), run.argumentsAfterDocument.begin(), run.argumentsAfterDocument.end());
  if (purpose == Purpose::kLoad) {
    FirstRun measured;
    if (TakeFirstRun(key, file.descriptor(), &measured)) {
      if (measured.hasPage()) return ReplayPage(measured, target);
      run.spentMs = measured.elapsedMs;  // one time limit for the whole load of the file
    }
  }
  PageKeeper keeper(Alpha(s) ? 4 : 3);
  RowTarget* rows = purpose == Purpose::kMeasure ? &keeper : target;
  if (!rendererSizes) rows->DrawnAt(xDpi, yDpi);
  PnmRowReader pnm(rows);
  PngRowReader pngRows(rows, Alpha(s) ? 4 : 3);
  run.sink = png ? static_cast<kvgs::OutputSink*>(&pngRows) : &pnm;
  const auto start = std::chrono::steady_clock::now();
  kvgs::RunOutcome outcome;
  r = kvgs::RunGhostscript(run, &outcome);
  // A program that ran to its end without error and without showing the page
  // asked for has fewer pages: the count made during the render.
  if (r == ERROR_RENDER_FAILED && s.page > 1 && !(png ? pngRows.sawHeader() : pnm.sawHeader()) &&
      outcome.exitStatus == 0) {
    r = ERROR_NO_SUCH_PAGE;
  }
  if (purpose == Purpose::kMeasure) {
    FirstRun& measured = keeper.run();
    if (r == SUCCESS) {
      measured.elapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      target->DrawnAt(measured.xDpi, measured.yDpi);
      const kvgs::SinkAnswer a = target->Begin(measured.width, measured.height);
      if (a.step == kvgs::SinkAnswer::Step::kFail) return a.failure;
      KeepFirstRun(key, file.descriptor(), std::move(measured));
    }
  }
  return r;
}

// Only the page size and its resolution are wanted.
class SizeOnly final : public RowTarget {
 public:
  void DrawnAt(double x, double y) noexcept override {
    xDpi = x;
    yDpi = y;
  }
  kvgs::SinkAnswer Begin(int32_t w, int32_t h) noexcept override {
    width = w;
    height = h;
    return kvgs::SinkAnswer::Enough();
  }
  KV_RESULT Row(const uint8_t*, int32_t) noexcept override { return SUCCESS; }
  KV_RESULT End() noexcept override { return SUCCESS; }
  int32_t width = 0, height = 0;
  double xDpi = 0, yDpi = 0;
};

// Delivers the rendered rows to the host. When the host set the bitmap up
// itself, rows are cut or padded with white to its size, so that the host is
// never handed a row shorter than its bitmap's.
class BitmapRows final : public RowTarget {
 public:
  BitmapRows(KvLoadRequest* request, const Settings& s) noexcept
      : request_(request), settings_(s), xDpi_(s.dpi), yDpi_(s.dpi) {}

  void DrawnAt(double xDpi, double yDpi) noexcept override {
    xDpi_ = xDpi;
    yDpi_ = yDpi;
  }
  kvgs::SinkAnswer Begin(int32_t w, int32_t h) noexcept override { return kvgs::SinkAnswer::From(Prepare(w, h)); }

 private:
  KV_RESULT Prepare(int32_t w, int32_t h) noexcept {
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > KernelGetPixelLimit()) return ERROR_IMAGE_TOO_LARGE;
    KvBitmapDesc* bitmap = request_->Bitmap;
    width_ = w;
    height_ = h;
    inChannels_ = Alpha(settings_) ? 4 : 3;
    if (bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) {
      // The host's own bitmap has no alpha: a transparent page comes on white.
      outWidth_ = bitmap->Width;
      outHeight_ = bitmap->Height;
      if (bitmap->BitsPerPixel != 8 && bitmap->BitsPerPixel != 24) return ERROR_INVALID_BITS_PER_PIXEL;
      outChannels_ = bitmap->BitsPerPixel == 8 ? 1 : 3;
      if (outWidth_ < 1 || outHeight_ < 1) return ERROR_INVALID_PARAMETER;
    } else {
      outChannels_ = Alpha(settings_) ? 4 : settings_.grey ? 1 : 3;
      outWidth_ = w;
      outHeight_ = h;
      KV_RESULT r = KernelInitBitmap(bitmap, bitmap->StructSize, w, h, outChannels_ * 8);
      if (r != SUCCESS) return r;
      if (outChannels_ == 1) {
        uint8_t palette[256 * 4];
        for (int i = 0; i < 256; ++i) {
          palette[i * 4] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<uint8_t>(i);
          palette[i * 4 + 3] = 0;
        }
        KernelSetPalette(bitmap, palette, 256);
      }
      if (outChannels_ == 4) bitmap->Flags |= KV_BITMAP_FLAG_RGBA;
      bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
      bitmap->Order = KV_ORDER_RGB;
    }
    if (KvFileInfo* info = request_->FileInfo) {
      info->Width = outWidth_;
      info->Height = outHeight_;
      info->BitsPerPixel = outChannels_ * 8;
      info->ImageSize = (static_cast<uint64_t>(outWidth_) * outChannels_ + 3) / 4 * 4 * outHeight_;
      info->ViewPerspective = KV_VIEW_TOP_LEFT;
      info->XResolution = RoundedDpi(xDpi_);
      info->YResolution = RoundedDpi(yDpi_);
      info->InfoFlags |= INFO_FLAG_RENDERED;
    }
    row_.reset(KV_ALLOC(static_cast<uint64_t>(outWidth_) * outChannels_));
    return row_.get() != nullptr ? SUCCESS : ERROR_NO_MEMORY;
  }

 public:

  KV_RESULT Row(const uint8_t* samples, int32_t index) noexcept override {
    if (index >= outHeight_) return SUCCESS;
    uint8_t* out = row_.as<uint8_t>();
    const int32_t n = std::min(width_, outWidth_);
    if (outChannels_ == inChannels_) {
      std::memcpy(out, samples, static_cast<size_t>(n) * outChannels_);
    } else {
      for (int32_t x = 0; x < n; ++x) {
        const uint8_t* p = samples + static_cast<size_t>(x) * inChannels_;
        uint32_t c[3] = {p[0], p[1], p[2]};
        if (inChannels_ == 4) {  // shown on white
          for (uint32_t& v : c) v = (v * p[3] + 255 * (255u - p[3]) + 127) / 255;
        }
        if (outChannels_ == 1) {
          out[x] = static_cast<uint8_t>((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000);
        } else {
          for (int k = 0; k < 3; ++k) out[x * 3 + k] = static_cast<uint8_t>(c[k]);
        }
      }
    }
    // Past the page: white, or nothing at all where there is alpha.
    std::memset(out + static_cast<size_t>(n) * outChannels_, outChannels_ == 4 ? 0 : 255,
                static_cast<size_t>(outWidth_ - n) * outChannels_);
    return Deliver(index);
  }

  KV_RESULT End() noexcept override {
    if (height_ >= outHeight_) return SUCCESS;
    std::memset(row_.get(), outChannels_ == 4 ? 0 : 255, static_cast<size_t>(outWidth_) * outChannels_);
    for (int32_t i = height_; i < outHeight_; ++i) {
      KV_RESULT r = Deliver(i);
      if (r != SUCCESS) return r;
    }
    return SUCCESS;
  }

 private:
  KV_RESULT Deliver(int32_t index) {
    uint32_t flags = KV_ROW_FLAG_DATA;
    if (index == 0) flags |= KV_ROW_FLAG_FIRST;
    if (index == outHeight_ - 1) flags |= KV_ROW_FLAG_LAST;
    return request_->RowCallback(request_->FileInfo, request_->Bitmap, row_.as<uint8_t>(), flags, index, 1,
                                 request_->RowCallbackData);
  }

  KvLoadRequest* request_;
  Settings settings_;
  double xDpi_, yDpi_;
  int32_t inChannels_ = 3, outChannels_ = 3;
  int32_t width_ = 0, height_ = 0, outWidth_ = 0, outHeight_ = 0;
  kv::BlockGuard row_;
};

KV_RESULT Info(KvInfoRequest* request) {
  if (request == nullptr || request->FileInfo == nullptr || request->FileHandle == KV_INVALID_HANDLE) {
    return ERROR_INVALID_PARAMETER;
  }
  Settings s;
  if (SettingsFrom(request->LoadOptions, &s) != SUCCESS) return ERROR_INVALID_PARAMETER;
  Document doc;
  KV_RESULT r = InspectDocument(request->FileHandle, &doc);
  if (r == ERROR_FILE_READ) return FAILURE;  // unreadable: not ours to describe
  if (r != SUCCESS) return r;
  if (doc.sniff.kind == DocumentKind::kNone) return FAILURE;
  if (doc.pages > 0 && s.page > doc.pages) return ERROR_NO_SUCH_PAGE;
  r = TightenPage(nullptr, request->FileHandle, &doc, s);
  if (r != SUCCESS) return r;
  int32_t w = 0, h = 0;
  double xDpi = s.dpi, yDpi = s.dpi;
  const KV_RESULT expected = ExpectedSize(doc, s, &w, &h);
  if (expected == ERROR_IMAGE_TOO_LARGE) return expected;
  if (expected == SUCCESS) {
    DrawingResolution(doc, s, &xDpi, &yDpi);
  } else {
    // No size in the document's own words (plain PostScript, which may set
    // its page itself; PDF in object streams): render and measure. What was
    // drawn is kept for the load (first_run.h).
    SizeOnly size;
    r = Render(nullptr, request->FileHandle, doc, s, Purpose::kMeasure, &size);
    if (r != SUCCESS) return r;
    w = size.width;
    h = size.height;
    xDpi = size.xDpi;
    yDpi = size.yDpi;
  }
  KvFileInfo* info = request->FileInfo;
  info->Format = doc.sniff.kind == DocumentKind::kPdf ? FORMAT_PDF : FORMAT_POSTSCRIPT;
  info->Width = w;
  info->Height = h;
  info->BitsPerPixel = s.grey ? 8 : 24;
  info->ImageSize = (static_cast<uint64_t>(w) * (s.grey ? 1 : 3) + 3) / 4 * 4 * static_cast<uint64_t>(h);
  static constexpr char16_t kNone[] = u"None";
  std::memcpy(info->Compression, kNone, sizeof(kNone));
  info->ViewPerspective = KV_VIEW_TOP_LEFT;
  info->XResolution = RoundedDpi(xDpi);
  info->YResolution = RoundedDpi(yDpi);
  info->PageCount = doc.pages;
  info->InfoFlags |= INFO_FLAG_RENDERED;
  return SUCCESS;
}

KV_RESULT Load(KvLoadRequest* request) {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr ||
      request->RowCallback == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (kv::MeasuresDrawnBoxes(request)) return MeasureLoad(request);
  Settings s;
  if (SettingsFrom(request->LoadOptions, &s) != SUCCESS) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  Document doc;
  KV_RESULT r = InspectDocument(file.get(), &doc);
  if (r != SUCCESS) return r;
  if (doc.sniff.kind == DocumentKind::kNone) return ERROR_INVALID_FORMAT;
  if (doc.pages > 0 && s.page > doc.pages) return ERROR_NO_SUCH_PAGE;
  r = TightenPage(request->FileName, file.get(), &doc, s);
  if (r != SUCCESS) return r;
  int32_t w = 0, h = 0;
  // Refuse a page too large before the child spends time on it; the size
  // the child reports is checked again.
  const KV_RESULT expected = ExpectedSize(doc, s, &w, &h);
  if (expected == ERROR_IMAGE_TOO_LARGE ||
      (expected == SUCCESS && static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > KernelGetPixelLimit())) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  BitmapRows rows(request, s);
  return Render(request->FileName, file.get(), doc, s, Purpose::kLoad, &rows);
}

}  // namespace
}  // namespace kvpdf

extern "C" {

KV_EXPORT KV_RESULT fltInfo(KvInfoRequest* request) noexcept {
  try {
    return kvpdf::Info(request);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

KV_EXPORT KV_RESULT fltLoad(KvLoadRequest* request) noexcept {
  try {
    return kvpdf::Load(request);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

// Rendering PostScript or PDF is this filter's whole job; it writes neither.
KV_EXPORT KV_RESULT fltSave(KvSaveRequest* request) noexcept {
  return request == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED;
}

// The filter never leaves data in a FilterDataRecord; anything handed here
// is not its own to free.
KV_EXPORT KV_RESULT fltFreeData(void* data, int32_t) noexcept {
  return data == nullptr ? SUCCESS : ERROR_INVALID_PARAMETER;
}

// A host that will load many files with these options, `concurrent` at a
// time, has the renderers started and warmed now: for PostScript drawn at
// the options' resolution (a size asked of the page gives each file
// switches of its own, which no renderer can be started with ahead).
KV_EXPORT KV_RESULT fltPrepare(const KvLoadOptions* options, int32_t concurrent) noexcept {
  try {
    kvpdf::Settings s;
    if (kvpdf::SettingsFrom(options, &s) != SUCCESS || concurrent <= 0) return ERROR_INVALID_PARAMETER;
    if (s.width != 0 || s.height != 0) return SUCCESS;
    kvgs::RunOptions like;
    like.arguments = kvpdf::RendererSwitches(kvpdf::DocumentKind::kPostScript, s, false, s.dpi, s.dpi);
    like.reuse = true;
    kvgs::PrepareRenderers(like, concurrent);
    return SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NO_MEMORY;
  } catch (...) {
    return ERROR_RENDER_FAILED;
  }
}

// Ends the warm renderers that wait for work now, rather than when the
// library is unloaded: for hosts that want the memory back, and for tests
// that check that nothing is left running.
KV_EXPORT void KvPdfxEndIdleRenderers() noexcept { kvgs::EndIdleRenderers(); }

}  // extern "C"
