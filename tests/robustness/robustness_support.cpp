/*
 * Calls a filter's info, load and save entry points with requests filled in as a host would, and
 * gathers the answers. Run opens a file, hands the handle to info, closes it and then loads by
 * name; KeepRow copies each delivered row into the Outcome, whose address travels in the request's
 * data word. Save works the other way: SetupRows lends a row buffer, GetRow fills it from the
 * caller's pixels, and both reach the Image on Save's stack through the same kind of word.
 */
#include "robustness_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kvhost.h"

namespace robust {

namespace {

// The process's own folder for the files it writes, removed with everything
// in it when the process ends.
class ProcessDir {
 public:
  ProcessDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/kvrobust.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      std::perror("mkdtemp /tmp/kvrobust.XXXXXX");
      std::abort();
    }
    path_ = made;
  }
  ~ProcessDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Dir() {
  // Made on the first call, so a process that asks for no path creates no directory.
  static const ProcessDir dir;
  return dir.path();
}

// Bytes of pixels in a row, without padding: 9 pixels at 1 bit take (9 + 7) / 8 = 2. A negative
// width counts as 0, and a depth not listed gives 0.
int64_t BytesPerRow(int32_t bits, int32_t width) {
  const int64_t w = std::max(width, 0);
  switch (bits) {
    case 1: return (w + 7) / 8;
    case 4: return (w + 1) / 2;
    case 8: return w;
    case 24: return 3 * w;
    case 32: return 4 * w;
    default: return 0;
  }
}

// Copies the row, so the Outcome doesn't depend on the filter's buffer. The length comes from the
// file info, not the bitmap; a length of 0 still adds an empty row, which keeps rows and flags in
// step.
KV_RESULT KeepRow(KvFileInfo* info, KvBitmapDesc*, uint8_t* row, uint32_t flags, int32_t, int32_t, uint64_t data) {
  Outcome& out = *reinterpret_cast<Outcome*>(data);
  const int64_t n = std::min<int64_t>(BytesPerRow(info->BitsPerPixel, info->Width), 65536);
  out.rows.emplace_back(row, row + n);
  out.flags.push_back(flags);
  return SUCCESS;
}

// State shared by the save callbacks. The pixels are borrowed and must outlive the save; the row
// source and row buffer are owned here, so CleanupRows has nothing to free.
struct Image {
  int32_t width, height;
  const std::vector<uint8_t>* pixels;
  KvBitmapDesc rowSource{};
  std::vector<uint8_t> row;
};

KV_RESULT SetupRows(KvBitmapDesc*, KvBitmapDesc** rowSource, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                    uint64_t data, uint64_t, uint64_t*) {
  Image& image = *reinterpret_cast<Image*>(data);
  image.rowSource.Width = image.width;
  image.rowSource.Height = image.height;
  // The extra byte gives a width of 0 a real buffer too.
  image.row.resize(static_cast<size_t>(image.width) + 1);
  *rowSource = &image.rowSource;
  *rowBuffer = image.row.data();
  return SUCCESS;
}

KV_RESULT CleanupRows(KvBitmapDesc*, KvBitmapDesc**, uint32_t*, uint8_t**, uint64_t*) { return SUCCESS; }

KV_RESULT GetRow(KvBitmapDesc*, KvBitmapDesc*, uint8_t* buffer, int32_t index, int32_t, uint32_t, uint64_t data,
                 uint64_t, uint64_t) {
  Image& image = *reinterpret_cast<Image*>(data);
  // Rows lie packed with no padding: at width 10, index 3 starts at byte 30.
  std::memcpy(buffer, image.pixels->data() + static_cast<size_t>(index) * image.width, image.width);
  return SUCCESS;
}

}  // namespace

std::string TempPath(const std::string& name) { return Dir() + "/" + name; }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::u16string Wide(const std::string& text) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so this has room to spare, even for an
  // empty text.
  std::u16string out(text.size() * 2 + 2, u'\0');
  const int32_t n = KernelUtf8ToWide(text.c_str(), out.data(), static_cast<int32_t>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string RasterEps(int32_t width, int32_t height, const std::vector<uint8_t>& pixels) {
  char line[160];
  // Whole-number division truncates: 100 pixels give 75, 10 give 7.
  const int32_t pw = width * 3 / 4, ph = height * 3 / 4;
  std::string s = "%!PS-Adobe-3.0 EPSF-3.0\r\n";
  std::snprintf(line, sizeof line, "%%%%TemplateBox:0 0 %d %d\r\n%%%%BoundingBox: 0 0 %d %d\r\n", width, height, pw,
                ph);
  s += line;
  s += "%%PageOrigin:0 0\r\n";
  std::snprintf(line, sizeof line, "/width %d def\r\n/height %d def\r\n/pixwidth %d def\r\n/pixheight %d def\r\n",
                width, height, pw, ph);
  s += line;
  // The image operator reads its hex digits from the file itself, so they must follow the dopic
  // line directly. The negated height in the matrix puts the first pixel row at the top.
  s += "/picstr width string def\r\n/dopic {\r\ngsave\r\nwidth height 8\r\n[width 0 0 height neg 0 height]\r\n"
       "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n} def\r\npixwidth pixheight scale\r\n"
       "dopic\r\n";
  static const char kDigits[] = "0123456789ABCDEF";
  for (int32_t y = 0; y < height; ++y) {
    int32_t onLine = 0;
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t b = pixels[static_cast<size_t>(y) * width + x];
      s += kDigits[b >> 4];
      s += kDigits[b & 15];
      if (++onLine == 60) {
        s += "\r\n";
        onLine = 0;
      }
    }
    // A line holds 60 pixels, or 120 digits. Width 61 ends its second line here; width 60 was
    // already broken in the loop and gets an empty line as well.
    if (onLine != 0 || width % 60 == 0) s += "\r\n";
  }
  s += "%%Trailer\r\nshowpage\r\n";
  return s;
}

Outcome Run(InfoFn info, LoadFn load, const std::string& path, const Settings& settings) {
  Outcome out;
  KvLoadOptions options{};
  options.StructSize = sizeof(options);
  options.Flags = settings.optionFlags;
  const std::u16string name = Wide(path);
  const KV_HANDLE h = KernelOpen(name.c_str(), KV_ACCESS_READ, KV_MODE_READ);
  if (h == KV_INVALID_HANDLE) {
    out.info = ERROR_FILE_OPEN;
    return out;
  }
  KvInfoRequest request{h, &out.fileInfo, nullptr, &options};
  out.info = info(&request);
  KernelClose(h);
  // A refused file goes on to load only with a forced format, which then replaces whatever format
  // info left; after SUCCESS the forced one is ignored.
  if (!settings.load || (out.info != SUCCESS && settings.forceFormat == 0)) return out;
  if (out.info != SUCCESS) out.fileInfo.Format = settings.forceFormat;
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  KvLoadRequest lr{};
  lr.FileName = name.c_str();
  lr.Bitmap = &bitmap;
  lr.RowCallback = KeepRow;
  lr.RowCallbackData = reinterpret_cast<uint64_t>(&out);
  lr.ReadBufferSize = settings.readBufferSize;
  lr.FileInfo = &out.fileInfo;
  lr.LoadMode = settings.loadMode;
  lr.LoadOptions = &options;
  out.load = load(&lr);
  // Released whatever load answered; the kept rows are copies and survive this.
  KernelFreeBitmap(&bitmap);
  return out;
}

KV_RESULT Save(SaveFn save, const std::string& path, int32_t width, int32_t height,
               const std::vector<uint8_t>& pixels) {
  Image image{width, height, &pixels, {}, {}};
  // Carries the dimensions only; the pixels reach the filter through GetRow.
  KvBitmapDesc source{};
  source.StructSize = sizeof(source);
  source.Width = width;
  source.Height = height;
  const std::u16string name = Wide(path);
  KvSaveRequest request{};
  request.FileName = name.c_str();
  request.Bitmap = &source;
  request.BitsPerPixel = 8;
  request.SaveData1 = reinterpret_cast<uint64_t>(&image);
  request.SaveSetup = SetupRows;
  request.SaveCleanup = CleanupRows;
  request.SaveGetRow = GetRow;
  return save(&request);
}

}  // namespace robust
