// The preview commands' reading of a stranger's file, and their writing:
// ReadEpsLayout answers a listed code, and what it finds lies inside the
// file (a DOS EPS file's sections past its header, an EPSI block that starts
// at its %%BeginPreview line). A plain file without a preview then gets EPSI
// lines made of its own bytes, and a DOS EPS file its PostScript wrapped anew
// with its bytes as the TIFF section: read again, each must be found where
// it was put, and the file around it unchanged.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "preview_writer.h"

KV_FUZZ_INITIALIZE_WITH_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  eps::EpsLayout layout;
  const KV_RESULT read = eps::ReadEpsLayout(file, &layout);
  fuzz::Expect(fuzz::OneOf(read, {SUCCESS, ERROR_INVALID_FORMAT, ERROR_DAMAGED_FILE, ERROR_IMAGE_TOO_LARGE}),
               "ReadEpsLayout result", read);
  if (read != SUCCESS) return 0;
  const std::string_view postScript = layout.PostScript(file);
  fuzz::Expect(
      postScript.data() >= file.data() && postScript.data() + postScript.size() <= file.data() + file.size(),
      "PostScript outside the file", static_cast<long long>(postScript.size()));
  if (layout.dos) {
    for (const eps::DosEpsSection& s : layout.header.sections) {
      fuzz::Expect(s.offset == 0 || (s.offset >= 30 && uint64_t{s.offset} + s.length <= size),
                   "section outside", s.offset);
    }
    std::string wrapped;
    if (eps::DosEpsWithTiff(postScript, file, &wrapped) != SUCCESS) return 0;
    eps::EpsLayout again;
    fuzz::Expect(eps::ReadEpsLayout(wrapped, &again) == SUCCESS && again.dos, "wrapped file not read", 0);
    fuzz::Expect(again.PostScript(wrapped) == postScript, "PostScript changed", 0);
    const eps::DosEpsSection& tiff = again.header.Section(eps::kSlotTiff);
    fuzz::Expect(std::string_view(wrapped).substr(tiff.offset, tiff.length) == file, "TIFF section changed",
                 0);
    return 0;
  }
  if (layout.hasEpsi) {
    fuzz::Expect(layout.epsiBegin < layout.epsiEnd && layout.epsiEnd <= size, "EPSI block outside",
                 static_cast<long long>(layout.epsiEnd));
    fuzz::Expect(file.substr(layout.epsiBegin, 15) == "%%BeginPreview:", "EPSI block start", 0);
    return 0;
  }
  // Samples from the file's own bytes, a small picture of any shape.
  const int32_t width = 1 + data[size / 2] % 23;
  const int32_t height = 1 + data[size - 1] % 7;
  std::string grey(static_cast<size_t>(width) * height, '\0');
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<char>(data[i % size]);
  const eps::GreyRows rows{width, height, reinterpret_cast<const uint8_t*>(grey.data()), width};
  const int32_t depth = eps::EpsiDepthFor(rows);
  std::string withPreview;
  const KV_RESULT made = eps::WithEpsiPreview(file, rows, depth, &withPreview);
  fuzz::Expect(fuzz::OneOf(made, {SUCCESS, ERROR_NOT_SUPPORTED}), "WithEpsiPreview result", made);
  if (made != SUCCESS) return 0;
  eps::EpsLayout again;
  fuzz::Expect(eps::ReadEpsLayout(withPreview, &again) == SUCCESS && again.hasEpsi, "added EPSI not found",
               0);
  fuzz::Expect(again.epsi.width == width && again.epsi.height == height && again.epsi.depth == depth,
               "added EPSI header", again.epsi.width);
  const std::string around = withPreview.substr(0, again.epsiBegin) + withPreview.substr(again.epsiEnd);
  // A header that ended without a line end got one before the preview.
  const bool ended = file.back() == '\n' || file.back() == '\r';
  fuzz::Expect(ended ? around == file : around.substr(0, size) == file, "file around the preview changed", 0);
  return 0;
}
