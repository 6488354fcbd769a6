// The previews epsx makes: a TIFF section or EPSI lines around PostScript
// text, for `epsx preview add` and for saves with a preview (epsx save
// --preview, kfepsx.save(preview=...)), which both compile this file. The
// TIFF itself is formats/tiff_preview.cpp's: in epsx through the codec
// library it opens on first need, in the Python extension compiled in.
#include <cstring>
#include <new>
#include <string_view>

#include "epsx.h"
#include "formats/formats.h"
#include "preview_writer.h"

namespace epsx {

namespace {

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
    Failure f = EncodeTiffPreview(rows, AllGrey(rows) ? 1 : 3, &tiff);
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
