// epsx save: a PNG, TIFF, JPEG, PBM, PGM or PPM picture into a kernel bitmap,
// written as EPS through the kernel's save in the layout the options choose.
#include <algorithm>
#include <cstring>

#include "epsx.h"

namespace epsx {
namespace {

Failure BitmapFromPicture(const Picture& picture, KvBitmapDesc* bitmap) {
  const int32_t bpp = picture.Channels == 1 ? 8 : 24;
  KV_RESULT r = KernelInitBitmap(bitmap, sizeof(KvBitmapDesc), picture.Width, picture.Height, bpp);
  if (r != SUCCESS) return Failure{r, ""};
  bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
  bitmap->Order = KV_ORDER_RGB;
  bitmap->ColorCount = 0;
  const size_t rowBytes = static_cast<size_t>(picture.Width) * static_cast<size_t>(picture.Channels);
  for (int32_t y = 0; y < picture.Height; ++y) {
    std::memcpy(bitmap->Pixels + static_cast<int64_t>(y) * bitmap->BytesPerLine,
                picture.Pixels.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
  }
  return {};
}

// Binary PGM and PPM are read a row at a time straight into the bitmap's
// rows; everything else is read whole and decoded as a picture first.
// *ofOutput tells a failure that belongs to the output (setting up the
// bitmap) from one of the input.
Failure ReadIntoBitmap(const std::string& in, KvBitmapDesc* bitmap, bool* ofOutput) {
  *ofOutput = false;
  InputFile input;
  Failure f = input.Open(in);
  if (f.code != SUCCESS) return f;
  try {
    std::vector<uint8_t> bytes(64 * 1024);
    size_t got = 0;
    f = input.Read(bytes.data(), bytes.size(), &got);
    if (f.code != SUCCESS) return f;
    bytes.resize(got);
    PnmHeader header;
    if (!ParseBinaryPnmHeader(bytes.data(), bytes.size(), &header)) {
      f = input.ReadRest(&bytes);
      if (f.code != SUCCESS) return f;
      Picture picture;
      f = ReadPicture(bytes, &picture);
      if (f.code != SUCCESS) return f;
      bytes = {};
      f = BitmapFromPicture(picture, bitmap);
      *ofOutput = f.code != SUCCESS;
      return f;
    }
    KV_RESULT r = KernelInitBitmap(bitmap, sizeof(KvBitmapDesc), header.Width, header.Height,
                                   header.Channels == 1 ? 8 : 24);
    if (r != SUCCESS) {
      *ofOutput = true;
      return Failure{r, ""};
    }
    bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
    bitmap->Order = KV_ORDER_RGB;
    bitmap->ColorCount = 0;
    const size_t rowBytes = header.RowBytes();
    // 8-bit samples at 255 are the levels themselves: they go straight into the row.
    const bool asIs = header.MaxVal == 255;
    std::vector<uint8_t> row(asIs ? 0 : rowBytes);
    size_t have = bytes.size() - header.DataOffset;  // samples already read, at DataOffset
    size_t at = header.DataOffset;
    // Rows that lie end to end in the bitmap are read many at a time.
    constexpr size_t kReadBytes = 1024 * 1024;
    const bool endToEnd = asIs && static_cast<size_t>(bitmap->BytesPerLine) == rowBytes;
    const int32_t rowsPerRead = endToEnd ? static_cast<int32_t>(std::max<size_t>(1, kReadBytes / rowBytes)) : 1;
    for (int32_t y = 0; y < header.Height;) {
      const int32_t rows = std::min(rowsPerRead, header.Height - y);
      const size_t want = rowBytes * static_cast<size_t>(rows);
      uint8_t* dst = bitmap->Pixels + static_cast<int64_t>(y) * bitmap->BytesPerLine;
      uint8_t* into = asIs ? dst : row.data();
      const size_t first = std::min(have, want);
      std::memcpy(into, bytes.data() + at, first);
      at += first;
      have -= first;
      size_t more = 0;
      if (first < want) {
        f = input.Read(into + first, want - first, &more);
        if (f.code != SUCCESS) return f;
      }
      if (first + more < want) return Failure{ERROR_DAMAGED_FILE, "PNM: the file ends inside the image"};
      if (!asIs) PnmRowToLevels(header, row.data(), dst);
      y += rows;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
}

// Whether name ends in an extension of PostScript files, in any case: a
// slip of the arguments (epsx save a.eps b.png) must not overwrite a picture.
bool PostScriptName(const std::string& name) {
  const size_t dot = name.rfind('.'), slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = AsciiLower(name.substr(dot + 1));
  return ext == "eps" || ext == "epsf" || ext == "ps";
}

}  // namespace

int SaveCommand(int argc, char** argv) {
  Args args;
  const std::vector<OptionSpec> specs = {{"force", false},   {"colour", true}, {"color", true},
                                         {"compress", true}, {"dpi", true},    {"preview", true}};
  if (int done = StartCommand(argc, argv, "save", specs, SaveHelp(), &args); done != kGoOn) return done;
  if (args.positional.size() != 2) return UsageError("save", "save takes IN and OUT");
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];
  if (out != "-" && !PostScriptName(out) && !HasOption(args, "force")) {
    return UsageError("save", "'" + out + "': the output's extension must be .eps, .epsf or .ps (--force writes it anyway)");
  }
  if (out != "-" && in != "-" && SameFile(in, out)) return UsageError("save", "the output is the input");
  PreviewType preview = PreviewType::None;
  if (const std::string* word = OptionValue(args, "preview");
      word != nullptr && !PreviewTypeFromWord(*word, &preview)) {
    return UsageError("save", "--preview takes tiff or epsi");
  }
  SaveWords words;
  for (const char* name : {"color", "colour"}) {  // --colour wins over --color
    if (const std::string* v = OptionValue(args, name)) words.colour = *v;
  }
  if (const std::string* v = OptionValue(args, "compress")) words.compress = *v;
  if (const std::string* v = OptionValue(args, "dpi")) words.dpi = *v;
  uint32_t saveFlags = 0;
  std::string error;
  if (!SaveFlagsFor(words, &saveFlags, &error)) return UsageError("save", "--" + error);

  BitmapGuard bitmap;
  bool ofOutput = false;
  Failure f = ReadIntoBitmap(in, &bitmap.bitmap, &ofOutput);
  if (f.code != SUCCESS && !ofOutput) {
    PrintFailure(in, f);
    return kExitFailed;
  }
  if (f.code == SUCCESS) f = SaveEps(&bitmap.bitmap, "eps", out, saveFlags, preview);
  if (f.code != SUCCESS) {
    if ((f.code == ERROR_FILE_CREATE || f.code == ERROR_FILE_WRITE) && f.detail.empty()) f.detail = OutputReason(out);
    PrintFailure(out, f);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace epsx
