// The previews epsx makes: a TIFF section or EPSI lines around PostScript
// text, for `epsx preview add` and for saves with a preview (epsx save
// --preview, kfepsx.save(preview=...)), which both compile this file.
#include <tiffio.h>

#include <cstring>
#include <new>
#include <string_view>

#include "epsx.h"
#include "preview_writer.h"

namespace epsx {

namespace {

// ---- TIFF previews, made in memory with libtiff ----------------------------
// Uncompressed strips, 8-bit grey or RGB: what every reader of such
// previews takes.
struct MemoryTiff {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;
};

tsize_t MemRead(thandle_t h, tdata_t data, tsize_t size) {
  auto* m = static_cast<MemoryTiff*>(h);
  if (m->at >= m->bytes.size()) return 0;
  const size_t n = std::min<uint64_t>(static_cast<uint64_t>(size), m->bytes.size() - m->at);
  std::memcpy(data, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t MemWrite(thandle_t h, tdata_t data, tsize_t size) {
  auto* m = static_cast<MemoryTiff*>(h);
  try {
    const uint64_t end = m->at + static_cast<uint64_t>(size);
    if (end > m->bytes.size()) m->bytes.resize(end);
  } catch (const std::bad_alloc&) {
    return -1;  // libtiff reports the failed write; no exception crosses it
  }
  std::memcpy(m->bytes.data() + m->at, data, static_cast<size_t>(size));
  m->at += static_cast<uint64_t>(size);
  return size;
}
toff_t MemSeek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<MemoryTiff*>(h);
  const uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  m->at = base + offset;
  return m->at;
}
int MemClose(thandle_t) {
  return 0;
}
toff_t MemSize(thandle_t h) {
  return static_cast<MemoryTiff*>(h)->bytes.size();
}
int MemMap(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void MemUnmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

Failure EncodeTiff(const PictureRows& rows, int32_t channels, std::string* out) {
  MemoryTiff sink;
  std::unique_ptr<TIFF, TiffCloser> tif(
      TIFFClientOpen("preview", "w", &sink, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap));
  if (!tif) return Failure{ERROR_NO_MEMORY, "libtiff could not start the preview"};
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rows.Width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows.Height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  ShapedRows shaped(rows, channels);
  bool ok = true;
  for (int32_t y = 0; y < rows.Height && ok; ++y) {
    ok = TIFFWriteScanline(t, const_cast<uint8_t*>(shaped.Row(y)), static_cast<uint32_t>(y), 0) == 1;
  }
  ok = TIFFWriteDirectory(t) == 1 && ok;
  tif.reset();
  if (!ok) return Failure{ERROR_NO_MEMORY, "libtiff could not write the preview"};
  out->assign(sink.bytes.begin(), sink.bytes.end());
  return {};
}

// Whether every pixel of RGB rows is grey: such a picture gets a grey preview.
bool AllGrey(const PictureRows& rows) {
  if (rows.Channels == 1) return true;
  for (int32_t y = 0; y < rows.Height; ++y) {
    const uint8_t* p = rows.Row(y);
    for (int32_t x = 0; x < rows.Width; ++x, p += rows.Channels) {
      if (p[0] != p[1] || p[1] != p[2]) return false;
    }
  }
  return true;
}

}  // namespace

// The PostScript text with the preview of rows added: a DOS EPS file with a
// TIFF section (grey or colour as the picture), or EPSI lines (1 bit when
// the picture is black and white, else 8).
Failure WithPreview(std::string_view postScript, const PictureRows& rows, PreviewType type,
                    std::string* out) {
  if (type == PreviewType::Tiff) {
    std::string tiff;
    Failure f = EncodeTiff(rows, AllGrey(rows) ? 1 : 3, &tiff);
    if (f.code != SUCCESS) return f;
    return Failure{eps::DosEpsWithTiff(postScript, tiff, out), ""};
  }
  ShapedRows grey(rows, 1);
  std::vector<uint8_t> samples(static_cast<size_t>(rows.Width) * static_cast<size_t>(rows.Height));
  for (int32_t y = 0; y < rows.Height; ++y) {
    std::memcpy(samples.data() + static_cast<size_t>(y) * static_cast<size_t>(rows.Width), grey.Row(y),
                static_cast<size_t>(rows.Width));
  }
  const eps::GreyRows greyRows{rows.Width, rows.Height, samples.data(), rows.Width};
  const KV_RESULT r = eps::WithEpsiPreview(postScript, greyRows, eps::EpsiDepthFor(greyRows), out);
  if (r == ERROR_NOT_SUPPORTED)
    return Failure{r, "its header comments run past the first MiB, where readers look"};
  return Failure{r, ""};
}

bool PreviewTypeFromWord(const std::string& word, PreviewType* type) {
  if (word == "tiff")
    *type = PreviewType::Tiff;
  else if (word == "epsi")
    *type = PreviewType::Epsi;
  else
    return false;
  return true;
}

Failure AddPreviewToSaved(const KvBitmapDesc& bitmap, PreviewType type, std::string_view saved, std::string* out) {
  HostRowsGuard owned;
  PictureRows rows;
  Failure f = RowsFromBitmap(bitmap, Background{}, &owned, &rows);
  if (f.code != SUCCESS) return f;
  return WithPreview(saved, rows, type, out);
}

}  // namespace epsx
