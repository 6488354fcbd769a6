// EPS saves of a kernel bitmap, shared by epsx save and kfepsx.save so that
// both take the same words for the writer's choices and write the same bytes.
#include <cstring>
#include <new>
#include <string_view>

#include "epsx.h"
#include "internal/kvlimits_.h"

namespace epsx {

namespace {

// The kernel's saved file, freed with it.
struct Saved {
  // Owned by this struct once KvHostSaveMemory has filled it in.
  uint8_t* data = nullptr;
  int64_t length = 0;
  Saved() = default;
  // A copy would hold the same pointer, and both destructors would release it.
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;
  ~Saved() { KvHostFreeSaved(data); }
  // Borrows the bytes, so the view must not be used after this Saved is gone.
  std::string_view View() const {
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
};

// The file in memory: the kernel's bytes as they are, or *wrapped with the
// preview added; *view shows whichever it is.
Failure SaveInMemory(KvBitmapDesc* bitmap, const char* filter, uint32_t saveFlags, PreviewType preview,
                     Saved* saved, std::string* wrapped, std::string_view* view) {
  // Stored straight into *saved, so the caller's guard releases the buffer on every later return,
  // a failed preview included.
  const KV_RESULT r = KvHostSaveMemory(bitmap, filter, saveFlags, &saved->data, &saved->length);
  if (r != SUCCESS) return Failure{r, ""};
  if (preview == PreviewType::None) {
    *view = saved->View();
    return {};
  }
  // From here *view points into *wrapped, which must stay alive and unchanged while the view is
  // read.
  Failure f = AddPreviewToSaved(*bitmap, preview, saved->View(), wrapped);
  if (f.code != SUCCESS) return f;
  *view = *wrapped;
  return {};
}

}  // namespace

// Sets *flags only when all three words fit, and *error only when one does not; the first misfit
// ends the check.
bool SaveFlagsFor(const SaveWords& words, uint32_t* flags, std::string* error) {
  static const std::pair<const char*, uint32_t> kColours[] = {
      {"auto", KV_SAVE_COLOUR_AUTO}, {"grey", KV_SAVE_COLOUR_GREY}, {"gray", KV_SAVE_COLOUR_GREY},
      {"rgb", KV_SAVE_COLOUR_RGB},   {"cmyk", KV_SAVE_COLOUR_CMYK}};
  static const std::pair<const char*, uint32_t> kCompressions[] = {
      {"none", KV_SAVE_COMPRESS_NONE}, {"rle", KV_SAVE_COMPRESS_RLE}, {"flate", KV_SAVE_COMPRESS_FLATE}};
  // Compares exactly, case included: "grey" and "gray" give the same bits, "Grey" is refused.
  const auto pick = [](const auto& table, const std::string& word, uint32_t* bits) {
    for (const auto& [name, value] : table) {
      if (word == name) {
        *bits = value;
        return true;
      }
    }
    return false;
  };
  uint32_t colour = 0, compress = 0;
  if (!pick(kColours, words.colour, &colour)) {
    *error = "colour takes auto, grey, rgb or cmyk, not '" + words.colour + "'";
    return false;
  }
  if (!pick(kCompressions, words.compress, &compress)) {
    *error = "compress takes none, rle or flate, not '" + words.compress + "'";
    return false;
  }
  uint32_t dpi = 0;  // the writer's default
  if (!words.dpi.empty()) {
    // At most nine digits, so std::stol cannot overflow and throw: 999999999 still fits a 32-bit
    // long. Longer text, a sign or a letter leaves value at 0, which the range test below refuses.
    bool digits = words.dpi.size() <= 9;
    for (char c : words.dpi) digits = digits && c >= '0' && c <= '9';
    const long value = digits ? std::stol(words.dpi) : 0;
    if (value < 1 || value > kv::kMaxDpi) {
      *error = "dpi takes a whole number from 1 to " + std::to_string(kv::kMaxDpi) + ", not '" + words.dpi + "'";
      return false;
    }
    dpi = static_cast<uint32_t>(value);
  }
  *flags = colour | compress | dpi << KV_SAVE_DPI_SHIFT;
  return true;
}

Failure SavedEps(KvBitmapDesc* bitmap, const char* filter, uint32_t saveFlags, PreviewType preview,
                 std::string* out) {
  try {
    Saved saved;
    std::string_view view;
    // With a preview the wrapped file is built directly in *out; without one *out is untouched so
    // far and the view lies in saved.
    Failure f = SaveInMemory(bitmap, filter, saveFlags, preview, &saved, out, &view);
    if (f.code != SUCCESS) return f;
    // Copied now because the kernel's buffer goes when saved leaves scope.
    if (preview == PreviewType::None) out->assign(view);
    return {};
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
}

Failure SaveEps(KvBitmapDesc* bitmap, const char* filter, const std::string& out, uint32_t saveFlags,
                PreviewType preview) {
  // The kernel writes the file itself here. Standard output, a name it does not take, or an added
  // preview needs the bytes in memory first.
  if (out != "-" && KernelTakesName(out) && preview == PreviewType::None) {
    return Failure{KvHostSaveWith(out.c_str(), bitmap, filter, saveFlags), ""};
  }
  try {
    Saved saved;
    std::string wrapped;
    std::string_view view;
    Failure f = SaveInMemory(bitmap, filter, saveFlags, preview, &saved, &wrapped, &view);
    if (f.code != SUCCESS) return f;
    OutputFile output;
    // Opened only once the whole file exists in memory, so a failed save or preview never gets as
    // far as the output.
    f = output.Open(out);
    if (f.code != SUCCESS) return f;
    if (std::fwrite(view.data(), 1, view.size(), output.stream()) != view.size()) {
      // Returning without Commit leaves an existing target as it was.
      return Failure{ERROR_FILE_WRITE, ""};
    }
    return output.Commit(true);
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
}

}  // namespace epsx
