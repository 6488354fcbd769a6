// The encoders and readers that need libpng, libtiff, libjpeg and libwebp
// live in a library of their own (kCodecLibrary, in the kernel's module
// folder) that epsx opens on first use: a command that writes PPM or PGM,
// or only reads a file's facts, does not pay at every start for linking
// those libraries and theirs. What crosses between the two is a table of
// plain functions; an exception inside the library comes back as a
// Thrown, never as an exception.
#ifndef EPSX_FORMATS_CODEC_MODULE_H
#define EPSX_FORMATS_CODEC_MODULE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/formats.h"

namespace epsx {

inline constexpr char kCodecLibrary[] = "libEpsxCodecs.so";
inline constexpr char kCodecEntryName[] = "EpsxCodecEntries";
// Raised whenever the table below changes, so that a stale library is
// refused rather than called.
inline constexpr int32_t kCodecEntriesVersion = 1;

enum class Thrown : int32_t { Nothing, NoMemory, Other };

struct CodecOutcome {
  Failure failure;
  Thrown thrown = Thrown::Nothing;
  std::string what;  // Thrown::Other's message
};

using CodecWrite = void (*)(CodecOutcome*, std::FILE*, ShapedRows*, const OutputSettings*) noexcept;
using CodecRead = void (*)(CodecOutcome*, const std::vector<uint8_t>*, Picture*) noexcept;
using CodecPreview = void (*)(CodecOutcome*, const PictureRows*, int32_t, std::string*) noexcept;

struct CodecEntries {
  int32_t Version;
  CodecWrite WritePng;
  CodecRead ReadPng;
  CodecWrite WriteTiff;
  CodecRead ReadTiff;
  CodecWrite WriteJpeg;
  CodecRead ReadJpeg;
  CodecWrite WriteWebP;
  CodecPreview EncodeTiffPreview;
};

using CodecEntriesFunction = const CodecEntries* (*)() noexcept;

}  // namespace epsx

#endif
