// The DOS EPS header's layout, stated once: the filter decodes it, the
// tool's preview writer encodes it.
#include <cstring>
#include <iterator>

#include "eps_internal.h"

namespace eps {

namespace {

constexpr uint8_t kDosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};

// The header's layout: where each slot's offset word stands, its length word
// following it.
struct SectionField {
  int32_t slot;
  int32_t at;
};
constexpr SectionField kSectionFields[] = {{kSlotPostScript, 4}, {kSlotWmf, 12}, {kSlotTiff, 20}};
static_assert(std::size(kSectionFields) == kCompanionSlotCount);
// The checksum word follows the last section's length and ends the header.
constexpr int32_t kChecksumAt = 28;
static_assert(kChecksumAt + 2 == kDosHeaderSize);
// What readers take for "no checksum": they skip checking it.
constexpr uint16_t kNoChecksum = 0xFFFF;

uint32_t LittleEndian32(const uint8_t* bytes) noexcept {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void PutLittleEndian(uint8_t* bytes, uint32_t value, int32_t count) noexcept {
  for (int32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

DosEpsHeader DecodeDosEpsHeader(const uint8_t* bytes) noexcept {
  DosEpsHeader header{};
  header.hasMagic = std::memcmp(bytes, kDosMagic, sizeof kDosMagic) == 0;
  for (const SectionField& field : kSectionFields) {
    header.sections[field.slot] =
        DosEpsSection{LittleEndian32(bytes + field.at), LittleEndian32(bytes + field.at + 4)};
  }
  return header;
}

void EncodeDosEpsHeader(const DosEpsHeader& header, uint8_t* bytes) noexcept {
  std::memcpy(bytes, kDosMagic, sizeof kDosMagic);
  for (const SectionField& field : kSectionFields) {
    PutLittleEndian(bytes + field.at, header.sections[field.slot].offset, 4);
    PutLittleEndian(bytes + field.at + 4, header.sections[field.slot].length, 4);
  }
  PutLittleEndian(bytes + kChecksumAt, kNoChecksum, 2);
}

}  // namespace eps
