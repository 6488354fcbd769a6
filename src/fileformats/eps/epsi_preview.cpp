// EPSI preview: found among the header comments, checked in full by fltInfo,
// decoded row by row by fltLoad. Every loop ends within the bytes it reads:
// each step consumes one byte at least, and a row needs two digits at least.
#include "epsi_preview.h"

#include <algorithm>
#include <cstring>

#include "eps_internal.h"
#include "hex_raster_loader.h"
#include "internal/kvclasses_.h"

namespace eps {

namespace {

// Reads go through the kernel's own buffer; this block only saves calls, and
// lives on the stack so that looking for a preview allocates nothing.
constexpr int32_t kReadBlock = 4096;
constexpr const char* kPreviewKey = kEpsiPreviewKey;
constexpr size_t kPreviewKeyLength = sizeof(kEpsiPreviewKey) - 1;
// What is kept of a header line: enough for the key and four numbers with
// generous blanks; a longer line is judged by this much.
constexpr size_t kKeptLine = 256;

// Bytes of a kernel handle, a block at a time.
class ByteReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kError = -2;

  explicit ByteReader(KV_HANDLE handle) noexcept : handle_(handle) {}

  int Next() noexcept {
    const int c = Peek();
    if (c >= 0) {
      ++at_;
      ++consumed_;
    }
    return c;
  }
  int Peek() noexcept {
    if (at_ == filled_) {
      if (failed_) return kError;
      const int64_t got = KernelRead(handle_, block_, kReadBlock);
      if (got < 0) {
        failed_ = true;
        return kError;
      }
      if (got == 0) return kEnd;
      filled_ = std::min<int64_t>(got, kReadBlock);
      at_ = 0;
    }
    return block_[at_];
  }
  // Takes the end of a line: LF, CR, or CR LF. Answers false at the end of
  // the file or on a failed read.
  bool TakeLineEnd(int c) noexcept {
    if (c == '\r' && Peek() == '\n') Next();
    return c == '\r' || c == '\n';
  }
  int64_t consumed() const noexcept { return consumed_; }
  bool failed() const noexcept { return failed_; }

 private:
  KV_HANDLE handle_;
  uint8_t block_[kReadBlock];
  int64_t filled_ = 0;
  int64_t at_ = 0;
  int64_t consumed_ = 0;
  bool failed_ = false;
};

bool IsBlank(int c) noexcept { return IsEpsiBlank(c); }

int HexValue(int c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file ended inside the preview (a damaged preview), or could not be read.
KV_RESULT Cut(int c) noexcept { return c == ByteReader::kError ? ERROR_FILE_READ : ERROR_DAMAGED_FILE; }

// Looks for the preview's header line among the header comments and parses
// it. FAILURE: none there.
KV_RESULT FindPreview(ByteReader& in, EpsiPreview* preview) noexcept {
  uint8_t line[kKeptLine];
  while (in.consumed() < kEpsiSearchBytes) {
    size_t kept = 0;
    int c = in.Next();
    if (c == ByteReader::kEnd) return FAILURE;
    if (c == ByteReader::kError) return ERROR_FILE_READ;
    while (c >= 0 && c != '\r' && c != '\n') {
      if (kept < kKeptLine) line[kept++] = static_cast<uint8_t>(c);
      if (in.consumed() >= kEpsiSearchBytes) return FAILURE;
      c = in.Next();
    }
    if (c == ByteReader::kError) return ERROR_FILE_READ;
    if (c >= 0) in.TakeLineEnd(c);
    if (kept >= kPreviewKeyLength && std::memcmp(line, kPreviewKey, kPreviewKeyLength) == 0) {
      return ParseEpsiPreviewLine(line + kPreviewKeyLength, kept - kPreviewKeyLength, preview);
    }
    size_t first = 0;
    while (first < kept && IsBlank(line[first])) ++first;
    // The preview comes before the program; a line of program ends the search.
    if (first < kept && line[first] != '%') return FAILURE;
    if (c < 0) return FAILURE;
  }
  return FAILURE;
}

// Reads the preview's rows from just after its header line; each complete
// row goes to deliver (a callable taking the row's samples and its index),
// which answers SUCCESS to go on.
template <typename Deliver>
KV_RESULT ReadRows(ByteReader& in, const EpsiPreview& preview, uint8_t* samples, Deliver&& deliver) noexcept {
  const int64_t rowBytes = EpsiRowBytes(preview);
  int64_t filled = 0;   // bytes of the current row
  int pending = -1;     // the high digit of a byte whose low digit is still to come
  int32_t row = 0;
  for (int32_t line = 0; line < preview.lines; ++line) {
    int c = in.Next();
    if (c < 0) return Cut(c);
    if (c != '%') return ERROR_DAMAGED_FILE;
    for (c = in.Next(); c >= 0 && c != '\r' && c != '\n'; c = in.Next()) {
      if (IsBlank(c)) continue;
      const int value = HexValue(c);
      if (value < 0) return ERROR_DAMAGED_FILE;
      if (pending < 0) {
        pending = value;
        continue;
      }
      samples[filled++] = static_cast<uint8_t>(pending << 4 | value);
      pending = -1;
      if (filled < rowBytes) continue;
      const KV_RESULT answer = deliver(samples, row);
      if (answer != SUCCESS) return answer;
      filled = 0;
      if (++row == preview.height) return SUCCESS;
    }
    if (c < 0) return Cut(c);
    in.TakeLineEnd(c);
  }
  return ERROR_DAMAGED_FILE;  // the lines ended before the rows did
}

// Opens the preview on a handle: finds it from the start of the file and
// refuses what the kernel could not hold.
KV_RESULT OpenPreview(ByteReader& in, EpsiPreview* preview) noexcept {
  const KV_RESULT found = FindPreview(in, preview);
  if (found != SUCCESS) return found;
  // The row buffer holds a row of samples or of grey, whichever is wider.
  if (RowBufferSize(preview->width, 0) > kMaxRowBufferSize) return ERROR_IMAGE_TOO_LARGE;
  return SUCCESS;
}

void Describe(const EpsiPreview& preview, KvFileInfo* info) noexcept {
  info->Format = FORMAT_EPS_EPSI;
  info->Width = preview.width;
  info->Height = preview.height;
  info->BitsPerPixel = 8;
  info->ImageSize = (static_cast<uint64_t>(preview.width) + 3) / 4 * 4 * static_cast<uint64_t>(preview.height);
  static constexpr KV_WCHAR kNone[] = u"None";
  std::memcpy(info->Compression, kNone, sizeof(kNone));
  info->ViewPerspective = KV_VIEW_TOP_LEFT;
}

}  // namespace

void ExpandEpsiRow(const uint8_t* samples, const EpsiPreview& preview, uint8_t* grey) noexcept {
  const int32_t depth = preview.depth;
  const uint32_t highest = (1u << depth) - 1;
  for (int32_t x = 0; x < preview.width; ++x) {
    const int64_t bit = static_cast<int64_t>(x) * depth;
    const uint32_t value = (samples[bit / 8] >> (8 - depth - bit % 8)) & highest;
    grey[x] = static_cast<uint8_t>(255 - value * 255 / highest);
  }
}

KV_RESULT RecognizeEpsiPreview(KvInfoRequest* request) noexcept {
  if (request == nullptr || request->FileInfo == nullptr) return ERROR_INVALID_PARAMETER;
  KernelSeek(request->FileHandle, 0, KV_SEEK_SET);
  ByteReader in(request->FileHandle);
  EpsiPreview preview{};
  KV_RESULT result = OpenPreview(in, &preview);
  // The file holds a preview, damaged or not, whatever describes it.
  if (result == SUCCESS || result == ERROR_DAMAGED_FILE || result == ERROR_IMAGE_TOO_LARGE) {
    request->FileInfo->Previews |= KV_PREVIEW_EPSI;
  }
  if (!AsksToSkipPostScript(request->LoadOptions)) return FAILURE;
  if (result != SUCCESS) return result;
  kv::BlockGuard samples(KV_ALLOC(static_cast<uint64_t>(EpsiRowBytes(preview))));
  if (samples.get() == nullptr) return ERROR_NO_MEMORY;
  result = ReadRows(in, preview, samples.as<uint8_t>(), [](const uint8_t*, int32_t) noexcept { return SUCCESS; });
  if (result != SUCCESS) return result;
  Describe(preview, request->FileInfo);
  return SUCCESS;
}

KV_RESULT LoadEpsiPreview(KvLoadRequest* request) noexcept {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr ||
      request->RowCallback == nullptr || request->FileInfo == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  ByteReader in(file.get());
  EpsiPreview preview{};
  KV_RESULT result = OpenPreview(in, &preview);
  // The file changed since it was recognised and holds no preview now.
  if (result == FAILURE) return ERROR_INVALID_FORMAT;
  if (result != SUCCESS) return result;

  KvBitmapDesc* bitmap = request->Bitmap;
  // Rows as wide as the host's own bitmap too, when it set that up itself,
  // so it is never handed fewer bytes than its rows hold.
  const int64_t rowBufferSize = RowBufferSize(preview.width, bitmap->Width);
  if (rowBufferSize > kMaxRowBufferSize) return ERROR_IMAGE_TOO_LARGE;
  kv::BlockGuard samples(KV_ALLOC(static_cast<uint64_t>(EpsiRowBytes(preview))));
  kv::BlockGuard rowBlock(KV_ALLOC(static_cast<uint64_t>(rowBufferSize)));
  if (samples.get() == nullptr || rowBlock.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* const grey = rowBlock.as<uint8_t>();
  std::memset(grey, 255, static_cast<size_t>(rowBufferSize));

  Describe(preview, request->FileInfo);
  const int32_t order = bitmap->Order;
  if ((bitmap->Flags & KV_BITMAP_FLAG_SKIP_INIT) == 0) {
    const KV_RESULT made = KernelInitBitmap(bitmap, bitmap->StructSize, preview.width, preview.height, 8);
    if (made != SUCCESS) return made;
  }
  uint8_t palette[kPaletteEntries * 4];
  FillGreyPalette(8, palette);
  bitmap->ColorCount = kPaletteEntries;
  KernelSetPalette(bitmap, palette, kPaletteEntries);
  bitmap->ViewPerspective = KV_VIEW_TOP_LEFT;
  bitmap->Order = (order == KV_ORDER_RGB || order == KV_ORDER_BGR) ? order : KV_ORDER_RGB;

  return ReadRows(in, preview, samples.as<uint8_t>(), [&](const uint8_t* rowSamples, int32_t index) noexcept {
    ExpandEpsiRow(rowSamples, preview, grey);
    uint32_t flags = KV_ROW_FLAG_DATA;
    if (index == 0) flags |= KV_ROW_FLAG_FIRST;
    if (index == preview.height - 1) flags |= KV_ROW_FLAG_LAST;
    return request->RowCallback(request->FileInfo, bitmap, grey, flags, index, 1, request->RowCallbackData);
  });
}

}  // namespace eps
