// epsx save: a PNG, TIFF, JPEG, PBM, PGM or PPM picture into a kernel bitmap,
// written as EPS through the kernel's save in the layout the options choose.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "epsx.h"
#include "internal/kvlimits_.h"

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

// The kernel writes to UTF-8 names only: standard output, and a name that is
// not UTF-8, get the file through a private temporary name, then all at once;
// so does a file that gets a preview.
Failure SaveThroughTemp(KvBitmapDesc* bitmap, const std::string& out, uint32_t saveFlags, PreviewType preview) {
  KV_WCHAR wide[KV_MAX_PATH];
  KV_RESULT r = KernelMakeTempName(wide, KV_MAX_PATH, "epsx", "eps");
  if (r != SUCCESS) return Failure{r, ""};
  // Registered, so that a signal ending the tool mid-save removes it too.
  struct Remove {
    const KV_WCHAR* name;
    std::string registered;
    ~Remove() {
      KernelDeleteFile(name);
      if (!registered.empty()) ForgetTemporary(registered);
    }
  } remove{wide, ""};
  char name[4 * KV_MAX_PATH];
  if (KernelWideToUtf8(wide, name, sizeof name) < 0) return Failure{ERROR_TEMP_FILE, ""};
  RegisterTemporary(name, false);
  remove.registered = name;
  r = KvHostSaveWith(name, bitmap, "eps", saveFlags);
  if (r != SUCCESS) return Failure{r, ""};
  std::vector<uint8_t> bytes;
  Failure f = ReadWholeFile(name, &bytes);
  if (f.code != SUCCESS) return f;
  if (preview != PreviewType::None) {
    f = AddPreviewToSaved(*bitmap, preview, &bytes);
    if (f.code != SUCCESS) return f;
  }
  OutputFile output;
  f = output.Open(out);
  if (f.code != SUCCESS) return f;
  if (std::fwrite(bytes.data(), 1, bytes.size(), output.stream()) != bytes.size()) {
    return Failure{ERROR_FILE_WRITE, ""};
  }
  return output.Commit(true);
}

// Whether name ends in an extension of PostScript files, in any case: a
// slip of the arguments (epsx save a.eps b.png) must not overwrite a picture.
bool PostScriptName(const std::string& name) {
  const size_t dot = name.rfind('.'), slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = AsciiLower(name.substr(dot + 1));
  return ext == "eps" || ext == "epsf" || ext == "ps";
}

// --colour, --compress and --dpi as the writer's KV_SAVE_... bits; false
// with *error set for a word or number the option does not take.
bool SaveFlagsFrom(const Args& args, uint32_t* flags, std::string* error) {
  *flags = KV_SAVE_COLOUR_AUTO;
  if (const std::string* v = OptionValue(args, "colour")) {
    static const std::pair<const char*, uint32_t> kColours[] = {
        {"auto", KV_SAVE_COLOUR_AUTO}, {"grey", KV_SAVE_COLOUR_GREY}, {"gray", KV_SAVE_COLOUR_GREY},
        {"rgb", KV_SAVE_COLOUR_RGB},   {"cmyk", KV_SAVE_COLOUR_CMYK}};
    bool known = false;
    for (const auto& [word, bits] : kColours) {
      if (*v == word) {
        *flags = bits;
        known = true;
      }
    }
    if (!known) {
      *error = "--colour takes auto, grey, rgb or cmyk, not '" + *v + "'";
      return false;
    }
  }
  if (const std::string* v = OptionValue(args, "compress")) {
    if (*v == "rle") {
      *flags |= KV_SAVE_COMPRESS_RLE;
    } else if (*v == "flate") {
      *flags |= KV_SAVE_COMPRESS_FLATE;
    } else if (*v != "none") {
      *error = "--compress takes none, rle or flate, not '" + *v + "'";
      return false;
    }
  }
  if (const std::string* v = OptionValue(args, "dpi")) {
    int64_t dpi = 0;
    if (!ParseInt(*v, 1, kv::kMaxDpi, &dpi)) {
      *error = "--dpi takes a whole number from 1 to " + std::to_string(kv::kMaxDpi) + ", not '" + *v + "'";
      return false;
    }
    *flags |= static_cast<uint32_t>(dpi) << KV_SAVE_DPI_SHIFT;
  }
  return true;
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
  if (HasOption(args, "color") && !HasOption(args, "colour")) args.options.push_back({"colour", *OptionValue(args, "color")});
  uint32_t saveFlags = 0;
  std::string error;
  if (!SaveFlagsFrom(args, &saveFlags, &error)) return UsageError("save", error);

  BitmapGuard bitmap;
  bool ofOutput = false;
  Failure f = ReadIntoBitmap(in, &bitmap.bitmap, &ofOutput);
  if (f.code != SUCCESS && !ofOutput) {
    PrintFailure(in, f);
    return kExitFailed;
  }
  if (f.code == SUCCESS) {
    f = out != "-" && KernelTakesName(out) && preview == PreviewType::None
            ? Failure{KvHostSaveWith(out.c_str(), &bitmap.bitmap, "eps", saveFlags), ""}
            : SaveThroughTemp(&bitmap.bitmap, out, saveFlags, preview);
  }
  if (f.code != SUCCESS) {
    if ((f.code == ERROR_FILE_CREATE || f.code == ERROR_FILE_WRITE) && f.detail.empty()) f.detail = OutputReason(out);
    PrintFailure(out, f);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace epsx
