// The real TIFF companion through the EPS filter's window: the input's bytes
// after the first become the TIFF preview of a DOS EPS file, which the EPS
// filter recognises and loads through the real libKfTifx.so, as a host
// would. Byte 0 places the section:
//   bits 0-1  0 the section ends where the file ends; 1 the header claims
//             one byte less than the TIFF has; 2 the TIFF's own bytes
//             follow the section again, so a read past its end meets
//             TIFF-like bytes; 3 the section follows a PostScript section,
//             which the load is asked to skip
// Where the section is exactly the TIFF (0 and 3), the window must be
// invisible: the companion, given the TIFF bytes alone, must answer the same
// code, size and rows. Every answer must be a code the kernel knows, rows
// must come in order and be readable, and nothing may be left behind.
#include <cstring>
#include <vector>

#include "dos_eps_file.h"
#include "eps_internal.h"
#include "fuzz_support.h"
#include "internal/kvclasses_.h"

namespace {

constexpr const char kPostScript[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n%%EOF\n";

struct Rows {
  int32_t height = 0;
  int32_t next = 0;
  uint64_t hash = 1469598103934665603ull;
};

KV_RESULT OnRow(KvFileInfo* info, KvBitmapDesc* bitmap, uint8_t* row, uint32_t, int32_t first, int32_t count,
                uint64_t data) {
  Rows& rows = *reinterpret_cast<Rows*>(data);
  fuzz::Expect(count >= 1, "row count", count);
  fuzz::Expect(first == rows.next, "rows out of order", first);
  fuzz::Expect(first + count <= info->Height, "row past the height", first);
  const int64_t stride = bitmap->BytesPerLine;
  fuzz::Expect(stride > 0, "row stride", stride);
  // Every byte of the rows must be readable: the sanitizer checks the reads.
  for (int64_t i = 0; i < stride * count; ++i) rows.hash = (rows.hash ^ row[i]) * 1099511628211ull;
  rows.next += count;
  return SUCCESS;
}

struct Answer {
  KV_RESULT info = FAILURE;
  KV_RESULT load = FAILURE;
  int32_t width = 0, height = 0, bits = 0;
  Rows rows;
};

void ExpectKnown(KV_RESULT r, const char* what) {
  fuzz::Expect(std::strcmp(KernelResultName(r), "UNKNOWN_RESULT") != 0 && r != ERROR_INVALID_PARAMETER, what, r);
}

// fltInfo then fltLoad of the memory stream, with these entry points.
Answer Run(const void* bytes, size_t size, KvFltInfo info, KvFltLoad load, uint32_t flags) {
  Answer answer;
  fuzz::MemoryFile file(bytes, size);
  KvLoadOptions options{};
  options.StructSize = sizeof(options);
  options.Flags = flags;
  KvFileInfo fileInfo{};
  fileInfo.StructSize = sizeof(fileInfo);
  KvInfoRequest inforeq{file.handle, &fileInfo, nullptr, &options};
  answer.info = info(&inforeq);
  ExpectKnown(answer.info, "fltInfo result");
  if (answer.info != SUCCESS) return answer;
  KvBitmapDesc bitmap{};
  bitmap.StructSize = sizeof(bitmap);
  KvLoadRequest request{};
  request.FileName = u"srcMemory";
  request.Bitmap = &bitmap;
  request.RowCallback = OnRow;
  request.RowCallbackData = reinterpret_cast<uint64_t>(&answer.rows);
  request.ReadBufferSize = 4096;
  request.FileInfo = &fileInfo;
  request.LoadOptions = &options;
  answer.load = load(&request);
  ExpectKnown(answer.load, "fltLoad result");
  answer.width = fileInfo.Width;
  answer.height = fileInfo.Height;
  answer.bits = fileInfo.BitsPerPixel;
  if (answer.load == SUCCESS) fuzz::Expect(answer.rows.next == fileInfo.Height, "rows delivered", answer.rows.next);
  KernelFreeBitmap(&bitmap);
  return answer;
}

// The DOS EPS file that holds tiff as its preview, placed as byte 0 says.
std::vector<uint8_t> DosEps(const uint8_t* tiff, size_t size, int placement) {
  const std::string section(reinterpret_cast<const char*>(tiff), size);
  std::string file;
  if (placement == 3) {
    file = kvtest::DosEpsOf(std::string(kPostScript), std::nullopt, section);
  } else {
    const auto length = static_cast<uint32_t>(placement == 1 ? size - 1 : size);
    file = kvtest::DosEps(0, 0, 0, 0, 30, length, placement == 2 ? section + section : section);
  }
  return std::vector<uint8_t>(file.begin(), file.end());
}

K_DllLoader& TiffCompanion() {
  static K_DllLoader loader;
  if (loader.IsLoaded() == 0) {
    if (loader.LoadLib(KV_LIBID_FILTER, KV_FILTER_ID_TIFF, nullptr) == 0) fuzz::Trap("libKfTifx.so not found", 0);
    loader.AddFunction("fltInfo");
    loader.AddFunction("fltLoad");
  }
  return loader;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  // The real companions, not the fakes.
  setenv("KV_LIBRARY_PATH", KV_PLUGIN_DIR, 1);
  TiffCompanion();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int placement = data[0] & 3;
  // The TIFF in a block of its own, so a read past it is seen.
  const std::vector<uint8_t> tiff(data + 1, data + size);
  const std::vector<uint8_t> file = DosEps(tiff.data(), tiff.size(), placement);
  const uint32_t flags = placement == 3 ? LOAD_FLAG_SKIP_POSTSCRIPT : 0;

  const fuzz::Baseline baseline;
  const Answer windowed = Run(file.data(), file.size(), fltInfo, fltLoad, flags);
  if (placement == 0 || placement == 3) {
    K_DllLoader& companion = TiffCompanion();
    const Answer direct = Run(tiff.data(), tiff.size(), reinterpret_cast<KvFltInfo>(companion.GetFunction("fltInfo")),
                              reinterpret_cast<KvFltLoad>(companion.GetFunction("fltLoad")), flags);
    // The EPS filter takes the preview when the companion takes the TIFF.
    fuzz::Expect((windowed.info == SUCCESS) == (direct.info == SUCCESS), "recognition differs through the window",
                 windowed.info);
    if (direct.info == SUCCESS) {
      fuzz::Expect(windowed.load == direct.load, "load result differs through the window", windowed.load);
      fuzz::Expect(windowed.width == direct.width && windowed.height == direct.height && windowed.bits == direct.bits,
                   "size differs through the window", windowed.width);
      fuzz::Expect(windowed.rows.next == direct.rows.next && windowed.rows.hash == direct.rows.hash,
                   "rows differ through the window", windowed.rows.next);
    }
  }
  baseline.Check("TIFF preview");
  return 0;
}
