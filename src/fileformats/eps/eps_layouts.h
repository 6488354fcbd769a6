// The writer's choices (the KV_SAVE_... bits of a save request's SaveFlags)
// and the layouts they make. With none of them the default layout of
// eps_writer.cpp is written, byte for byte as always.
#ifndef EPS_EPS_LAYOUTS_H
#define EPS_EPS_LAYOUTS_H

#include <cstdint>

#include "internal/kvlimits_.h"
#include "kvkrnx.h"

namespace eps {

using kv::kDefaultSaveDpi;

enum class SaveColour : uint8_t { kGrey, kAuto, kRgb, kCmyk };
enum class SaveCompress : uint8_t { kNone, kRunLength, kFlate };
struct SaveChoices {
  SaveColour colour = SaveColour::kGrey;
  SaveCompress compress = SaveCompress::kNone;
  int32_t dpi = kDefaultSaveDpi;
  bool valid = true;  // false for bit patterns that name no choice
};
SaveChoices ReadSaveChoices(uint32_t flags) noexcept;
// Grey hex rows with the box at 96 dpi: the default layout's own writer serves them.
bool IsDefaultLayout(const SaveChoices& choices) noexcept;

// What a written sample row holds.
enum class SampleKind : uint8_t { kGrey1, kGrey8, kRgb, kCmyk };
int32_t ComponentsOf(SampleKind kind) noexcept;
int64_t SampleRowBytes(SampleKind kind, int32_t width) noexcept;
// A row of the kind from width pixels of inChannels (1 grey, 3 RGB) samples.
void MakeSampleRow(SampleKind kind, const uint8_t* in, int32_t inChannels, int32_t width, uint8_t* out) noexcept;

// One side of the box: pixels at dpi in points, exactly and rounded up.
struct BoxSize {
  int32_t whole;
  double exact;
  bool integral;
};
BoxSize BoxFor(int32_t pixels, int32_t dpi) noexcept;

// fltSave for a request with choices other than the default layout's.
KV_RESULT WriteChosenEps(KvSaveRequest* request, const SaveChoices& choices) noexcept;

}  // namespace eps

#endif
