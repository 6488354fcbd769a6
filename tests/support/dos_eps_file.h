// DOS EPS files for tests: the 30-byte header with any field values, or a
// whole file with its sections laid out after the header. The one place the
// tests write the header's layout (the filter reads it in dos_eps.cpp).
#ifndef KV_TESTS_DOS_EPS_FILE_H
#define KV_TESTS_DOS_EPS_FILE_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace kvtest {

// The header with its fields in byte order (magic, then the PostScript, WMF
// and TIFF offset and length words, then the checksum), followed by body.
inline std::string DosEps(uint32_t psOffset, uint32_t psLength, uint32_t wmfOffset, uint32_t wmfLength,
                          uint32_t tiffOffset, uint32_t tiffLength, const std::string& body = {},
                          uint16_t checksum = 0xFFFF) {
  std::string s = "\xC5\xD0\xD3\xC6";
  for (uint32_t v : {psOffset, psLength, wmfOffset, wmfLength, tiffOffset, tiffLength}) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  s += static_cast<char>(checksum & 0xFF);
  s += static_cast<char>(checksum >> 8);
  return s + body;
}

// The header, then the PostScript, WMF and TIFF sections in that order, each
// right after the one before; an absent section gets offset 0 and length 0.
inline std::string DosEpsOf(const std::optional<std::string>& postScript, const std::optional<std::string>& wmf,
                            const std::optional<std::string>& tiff, uint16_t checksum = 0xFFFF) {
  uint32_t at = 30;
  uint32_t fields[6] = {};
  std::string body;
  const std::optional<std::string>* sections[3] = {&postScript, &wmf, &tiff};
  for (int i = 0; i < 3; ++i) {
    if (!sections[i]->has_value()) continue;
    const std::string& bytes = **sections[i];
    fields[2 * i] = at;
    fields[2 * i + 1] = static_cast<uint32_t>(bytes.size());
    at += static_cast<uint32_t>(bytes.size());
    body += bytes;
  }
  return DosEps(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], body, checksum);
}

}  // namespace kvtest

#endif
