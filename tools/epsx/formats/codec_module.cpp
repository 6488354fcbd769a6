// The entry of libEpsxCodecs.so: the library-backed encoders and readers of
// formats/, each behind a wrapper that turns an exception into an outcome.
#include <tiffio.h>

#include <exception>
#include <new>

#include "formats/codec_module.h"

namespace epsx {
namespace {

template <class Call>
void Guarded(CodecOutcome* outcome, Call call) noexcept {
  try {
    outcome->failure = call();
  } catch (const std::bad_alloc&) {
    outcome->thrown = Thrown::NoMemory;
  } catch (const std::exception& e) {
    outcome->thrown = Thrown::Other;
    try {
      outcome->what = e.what();
    } catch (...) {
    }
  } catch (...) {
    outcome->thrown = Thrown::Other;
  }
}

template <Failure (*Write)(std::FILE*, ShapedRows&, const OutputSettings&)>
void WriteEntry(CodecOutcome* o, std::FILE* file, ShapedRows* rows, const OutputSettings* settings) noexcept {
  Guarded(o, [&] { return Write(file, *rows, *settings); });
}

template <Failure (*Read)(const std::vector<uint8_t>&, Picture*)>
void ReadEntry(CodecOutcome* o, const std::vector<uint8_t>* bytes, Picture* picture) noexcept {
  Guarded(o, [&] { return Read(*bytes, picture); });
}

void PreviewEntry(CodecOutcome* o, const PictureRows* rows, int32_t channels, std::string* out) noexcept {
  Guarded(o, [&] { return EncodeTiffPreview(*rows, channels, out); });
}

}  // namespace
}  // namespace epsx

extern "C" __attribute__((visibility("default"))) const epsx::CodecEntries* EpsxCodecEntries() noexcept {
  using namespace epsx;
  static const CodecEntries kEntries = [] {
    // libtiff speaks to stderr by default; the tool reports failures itself.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return CodecEntries{kCodecEntriesVersion, WriteEntry<WritePng>, ReadEntry<ReadPng>, WriteEntry<WriteTiff>,
                        ReadEntry<ReadTiff>, WriteEntry<WriteJpeg>, ReadEntry<ReadJpeg>, WriteEntry<WriteWebP>,
                        PreviewEntry};
  }();
  return &kEntries;
}
