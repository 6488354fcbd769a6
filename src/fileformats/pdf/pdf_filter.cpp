// KvPdfx: the PostScript/PDF filter. Recognises PostScript and PDF, and loads
// the first page as rendered by the Ghostscript child (gs_process.h), read
// back as raw PPM through a pipe. Every byte of the document comes through
// the kernel's file operations, so a window or the memory stream applies.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gs_process.h"
#include "internal/kvclasses_.h"
#include "page_size.h"
#include "pnm_rows.h"

namespace kvpdf {
namespace {

constexpr int32_t kDefaultDpi = 72;
constexpr int32_t kMaxDpi = 2400;
constexpr int32_t kDefaultTimeLimit = 30;
constexpr uint64_t kDefaultAddressSpace = uint64_t{2} << 30;
constexpr size_t kHeadBytes = 256 * 1024;       // DSC header comments live at the start
constexpr size_t kPdfScanBytes = 4 * 1024 * 1024;  // where the first page object is looked for
constexpr size_t kTailBytes = 64 * 1024;        // the DSC trailer of an "(atend)" box

struct Settings {
  int32_t dpi = kDefaultDpi;
  int32_t timeLimit = kDefaultTimeLimit;
  uint64_t addressSpace = kDefaultAddressSpace;
  bool grey = false;
};

// Reads the fields an older, shorter record may lack only when it holds them.
KV_RESULT SettingsFrom(const KvLoadOptions* options, Settings* s) {
  *s = Settings();
  if (options == nullptr) return SUCCESS;
  const uint32_t size = options->StructSize == 0 ? sizeof(KvLoadOptions) : options->StructSize;
  auto has = [size](size_t offset, size_t bytes) { return size >= offset + bytes; };
  if (has(offsetof(KvLoadOptions, Resolution), 4) && options->Resolution != 0) s->dpi = options->Resolution;
  if (has(offsetof(KvLoadOptions, TimeLimitSeconds), 4) && options->TimeLimitSeconds != 0) {
    s->timeLimit = options->TimeLimitSeconds;
  }
  if (has(offsetof(KvLoadOptions, WantGrey), 4)) s->grey = options->WantGrey != 0;
  if (has(offsetof(KvLoadOptions, MemoryLimit), 8) && options->MemoryLimit != 0) {
    s->addressSpace = options->MemoryLimit;
  }
  if (s->dpi < 1 || s->dpi > kMaxDpi || s->timeLimit < 0) return ERROR_INVALID_PARAMETER;
  return SUCCESS;
}

// Reads up to count bytes at offset; answers the bytes read or -1.
int64_t ReadAt(KV_HANDLE h, int64_t offset, uint8_t* buffer, size_t count) {
  if (KernelSeek(h, offset, KV_SEEK_SET) != offset) return -1;
  size_t got = 0;
  while (got < count) {
    int64_t n = KernelRead(h, buffer + got, static_cast<int64_t>(count - got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

struct Document {
  Sniff sniff;
  int64_t size = -1;  // bytes in the file (the window), -1 when unknown
  DscHeader dsc;
  PageBox trailerBox;
  bool pdfBox = false;
  PageBox box;  // PDF: the first page's box
  int rotate = 0;
};

// Looks at the start (and, for an "(atend)" box, the end) of the document.
KV_RESULT Inspect(KV_HANDLE h, Document* doc) {
  *doc = Document();
  int64_t size = KernelSeek(h, 0, KV_SEEK_END);
  doc->size = size >= 0 ? size : -1;
  kv::BlockGuard head(KV_ALLOC(kHeadBytes));
  if (head.get() == nullptr) return ERROR_NO_MEMORY;
  int64_t got = ReadAt(h, 0, head.as<uint8_t>(), kHeadBytes);
  if (got < 0) return ERROR_FILE_READ;
  doc->sniff = SniffDocument(head.as<uint8_t>(), static_cast<size_t>(got));
  if (doc->sniff.kind == DocumentKind::kPostScript) {
    const size_t skip = static_cast<size_t>(doc->sniff.skip);
    doc->dsc = ParseDscHeader(head.as<uint8_t>() + skip, static_cast<size_t>(got) - skip);
    if (doc->dsc.atEnd && doc->size > 0) {
      const int64_t start = doc->size > static_cast<int64_t>(kTailBytes) ? doc->size - kTailBytes : 0;
      kv::BlockGuard tail(KV_ALLOC(kTailBytes));
      if (tail.get() == nullptr) return ERROR_NO_MEMORY;
      int64_t n = ReadAt(h, start, tail.as<uint8_t>(), kTailBytes);
      if (n < 0) return ERROR_FILE_READ;
      if (doc->size >= 0 && n > doc->size - start) n = doc->size - start;  // reads run past a window's end
      doc->trailerBox = ParseDscTrailer(tail.as<uint8_t>(), static_cast<size_t>(n));
    }
  } else if (doc->sniff.kind == DocumentKind::kPdf) {
    size_t want = kPdfScanBytes;
    if (doc->size >= 0 && static_cast<uint64_t>(doc->size) < want) want = static_cast<size_t>(doc->size);
    kv::BlockGuard scan(KV_ALLOC(want > 0 ? want : 1));
    if (scan.get() == nullptr) return ERROR_NO_MEMORY;
    int64_t n = ReadAt(h, 0, scan.as<uint8_t>(), want);
    if (n < 0) return ERROR_FILE_READ;
    doc->pdfBox = FindPdfPageBox(scan.as<uint8_t>(), static_cast<size_t>(n), &doc->box, &doc->rotate);
  }
  return SUCCESS;
}

// The page size the renderer will deliver, when the document says it without
// being run.
bool ExpectedSize(const Document& doc, int32_t dpi, int32_t* w, int32_t* h) {
  if (doc.sniff.kind == DocumentKind::kPostScript && doc.dsc.isEps) {
    const PageBox& b = doc.dsc.box.valid ? doc.dsc.box : doc.trailerBox;
    return b.valid && PixelSize(b.Width(), b.Height(), dpi, w, h);
  }
  if (doc.sniff.kind == DocumentKind::kPdf && doc.pdfBox) {
    const bool turned = doc.rotate == 90 || doc.rotate == 270;
    return PixelSize(turned ? doc.box.Height() : doc.box.Width(), turned ? doc.box.Width() : doc.box.Height(), dpi,
                     w, h);
  }
  return false;
}

std::string Number(double v) {
  char text[64];
  auto r = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("0");
}

KV_RESULT Render(KV_HANDLE h, const Document& doc, const Settings& s, RowTarget* target) {
  kvgs::RunOptions run;
  run.arguments = {"-dEPSCrop", "-sDEVICE=ppmraw", "-r" + std::to_string(s.dpi), "-sOutputFile=-"};
  if (doc.sniff.kind == DocumentKind::kPdf) {
    run.arguments.push_back("-dFirstPage=1");
    run.arguments.push_back("-dLastPage=1");
  }
  if (doc.sniff.kind == DocumentKind::kPostScript && doc.dsc.isEps && !doc.dsc.box.valid && doc.trailerBox.valid) {
    // The renderer reads no box from a trailer; the page is set up for it
    // before the document runs, from numbers we formatted ourselves.
    const PageBox& b = doc.trailerBox;
    run.arguments.push_back("-c");
    run.arguments.push_back("<< /PageSize [" + Number(b.Width()) + " " + Number(b.Height()) + "] >> setpagedevice " +
                            Number(-b.llx) + " " + Number(-b.lly) + " translate");
    run.arguments.push_back("-f");
  }
  run.arguments.push_back("-");
  run.input = h;
  run.inputLength = doc.size >= 0 ? doc.size - doc.sniff.skip : -1;
  run.timeLimitSeconds = s.timeLimit;
  run.addressSpaceLimit = s.addressSpace;
  PnmRowReader reader(target);
  run.sink = &reader;
  if (KernelSeek(h, doc.sniff.skip, KV_SEEK_SET) != doc.sniff.skip) return ERROR_FILE_READ;
  return kvgs::RunGhostscript(run, nullptr);
}

// Only the page size is wanted: stop the child at the PPM header.
class SizeOnly final : public RowTarget {
 public:
  KV_RESULT Begin(int32_t w, int32_t h) noexcept override {
    width = w;
    height = h;
    return kvgs::OutputSink::kDone;
  }
  KV_RESULT Row(const uint8_t*, int32_t) noexcept override { return SUCCESS; }
  KV_RESULT End() noexcept override { return SUCCESS; }
  int32_t width = 0, height = 0;
};

// Delivers the rendered rows to the host. When the host set the bitmap up
// itself, rows are cut or padded with white to its size, so that the host is
// never handed a row shorter than its bitmap's.
class BitmapRows final : public RowTarget {
 public:
  BitmapRows(KvLoadRequest* request, const Settings& s) noexcept : request_(request), settings_(s) {}

  KV_RESULT Begin(int32_t w, int32_t h) noexcept override {
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > KernelGetPixelLimit()) return ERROR_IMAGE_TOO_LARGE;
    KvBitmapDesc* bitmap = request_->Bitmap;
    width_ = w;
    height_ = h;
    if (bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) {
      outWidth_ = bitmap->Width;
      outHeight_ = bitmap->Height;
      if (bitmap->BitsPerPixel != 8 && bitmap->BitsPerPixel != 24) return ERROR_INVALID_BITS_PER_PIXEL;
      grey_ = bitmap->BitsPerPixel == 8;
      if (outWidth_ < 1 || outHeight_ < 1) return ERROR_INVALID_PARAMETER;
    } else {
      grey_ = settings_.grey;
      outWidth_ = w;
      outHeight_ = h;
      KV_RESULT r = KernelInitBitmap(bitmap, bitmap->StructSize, w, h, grey_ ? 8 : 24);
      if (r != SUCCESS) return r;
      if (grey_) {
        uint8_t palette[256 * 4];
        for (int i = 0; i < 256; ++i) {
          palette[i * 4] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<uint8_t>(i);
          palette[i * 4 + 3] = 0;
        }
        KernelSetPalette(bitmap, palette, 256);
      }
      bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
      bitmap->Order = KV_ORDER_RGB;
    }
    if (KvFileInfo* info = request_->FileInfo) {
      info->Width = outWidth_;
      info->Height = outHeight_;
      info->BitsPerPixel = grey_ ? 8 : 24;
      info->ImageSize = (static_cast<uint64_t>(outWidth_) * (grey_ ? 1 : 3) + 3) / 4 * 4 * outHeight_;
      info->ViewPerspective = KV_VIEW_TOP_LEFT;
      info->XResolution = info->YResolution = settings_.dpi;
    }
    row_.reset(KV_ALLOC(static_cast<uint64_t>(outWidth_) * (grey_ ? 1 : 3)));
    return row_.get() != nullptr ? SUCCESS : ERROR_NO_MEMORY;
  }

  KV_RESULT Row(const uint8_t* rgb, int32_t index) noexcept override {
    if (index >= outHeight_) return SUCCESS;
    uint8_t* out = row_.as<uint8_t>();
    const int32_t n = std::min(width_, outWidth_);
    if (grey_) {
      for (int32_t x = 0; x < n; ++x) {
        const uint32_t r = rgb[x * 3], g = rgb[x * 3 + 1], b = rgb[x * 3 + 2];
        out[x] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
      }
      std::memset(out + n, 255, static_cast<size_t>(outWidth_ - n));
    } else {
      std::memcpy(out, rgb, static_cast<size_t>(n) * 3);
      std::memset(out + static_cast<size_t>(n) * 3, 255, static_cast<size_t>(outWidth_ - n) * 3);
    }
    return Deliver(index);
  }

  KV_RESULT End() noexcept override {
    if (height_ >= outHeight_) return SUCCESS;
    std::memset(row_.get(), 255, static_cast<size_t>(outWidth_) * (grey_ ? 1 : 3));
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
  bool grey_ = false;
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
  KV_RESULT r = Inspect(request->FileHandle, &doc);
  if (r == ERROR_FILE_READ) return FAILURE;  // unreadable: not ours to describe
  if (r != SUCCESS) return r;
  if (doc.sniff.kind == DocumentKind::kNone) return FAILURE;
  int32_t w = 0, h = 0;
  if (!ExpectedSize(doc, s.dpi, &w, &h)) {
    // No size in the document's own words (plain PostScript, which may set
    // its page itself; PDF in object streams): render and measure.
    SizeOnly size;
    r = Render(request->FileHandle, doc, s, &size);
    if (r != SUCCESS) return r;
    w = size.width;
    h = size.height;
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
  info->XResolution = info->YResolution = s.dpi;
  return SUCCESS;
}

KV_RESULT Load(KvLoadRequest* request) {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr ||
      request->RowCallback == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  Settings s;
  if (SettingsFrom(request->LoadOptions, &s) != SUCCESS) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  Document doc;
  KV_RESULT r = Inspect(file.get(), &doc);
  if (r != SUCCESS) return r;
  if (doc.sniff.kind == DocumentKind::kNone) return ERROR_INVALID_FORMAT;
  int32_t w = 0, h = 0;
  // Refuse a page too large before the child spends time on it; the size
  // the child reports is checked again.
  if (ExpectedSize(doc, s.dpi, &w, &h) &&
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > KernelGetPixelLimit()) {
    return ERROR_IMAGE_TOO_LARGE;
  }
  BitmapRows rows(request, s);
  return Render(file.get(), doc, s, &rows);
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

}  // extern "C"
