// epsx save: a PNG, PGM or PPM picture into a kernel bitmap, written as EPS
// through the kernel's save (8-bit grey).
#include <fcntl.h>
#include <unistd.h>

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

// The kernel writes to UTF-8 names only: standard output, and a name that is
// not UTF-8, get the file through a private temporary name, then all at once.
Failure SaveThroughTemp(KvBitmapDesc* bitmap, const std::string& out) {
  KV_WCHAR wide[KV_MAX_PATH];
  KV_RESULT r = KernelMakeTempName(wide, KV_MAX_PATH, "epsx", "eps");
  if (r != SUCCESS) return Failure{r, ""};
  struct Remove {
    const KV_WCHAR* name;
    ~Remove() { KernelDeleteFile(name); }
  } remove{wide};
  char name[4 * KV_MAX_PATH];
  if (KernelWideToUtf8(wide, name, sizeof name) < 0) return Failure{ERROR_TEMP_FILE, ""};
  r = KvHostSave(name, bitmap, "eps");
  if (r != SUCCESS) return Failure{r, ""};
  std::vector<uint8_t> bytes;
  Failure f = ReadWholeFile(name, &bytes);
  if (f.code != SUCCESS) return f;
  OutputFile output;
  f = output.Open(out);
  if (f.code != SUCCESS) return f;
  if (std::fwrite(bytes.data(), 1, bytes.size(), output.stream()) != bytes.size()) {
    return Failure{ERROR_FILE_WRITE, ""};
  }
  return output.Commit(true);
}

}  // namespace

int SaveCommand(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, 2, {}, &args, &error)) return UsageError("save", error);
  if (args.help) {
    std::fputs(kSaveHelp, stdout);
    return kExitOk;
  }
  if (args.positional.size() != 2) return UsageError("save", "save takes IN and OUT");
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];

  std::vector<uint8_t> bytes;
  Failure f = ReadWholeFile(in, &bytes);
  Picture picture;
  if (f.code == SUCCESS) f = ReadPicture(bytes, &picture);
  if (f.code != SUCCESS) {
    PrintFailure(in, f);
    return kExitFailed;
  }
  bytes = {};
  BitmapGuard bitmap;
  f = BitmapFromPicture(picture, &bitmap.bitmap);
  picture.Pixels = {};
  if (f.code == SUCCESS) {
    f = out != "-" && KernelTakesName(out) ? Failure{KvHostSave(out.c_str(), &bitmap.bitmap, "eps"), ""}
                                           : SaveThroughTemp(&bitmap.bitmap, out);
  }
  if (f.code != SUCCESS) {
    PrintFailure(out, f);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace epsx
