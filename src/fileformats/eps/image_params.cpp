// Image parameters: the operands of the image operator, numbers or names
// resolved through the prolog's definitions, become FileInfo's fields.
#include <cstring>

#include "prolog_scan.h"

namespace eps {

Operand ResolveOperand(const DefinitionTable& table, char* currentWord, OperandKind kind, int32_t* value) noexcept {
  // Following an entry leads to a state that depends on that entry alone, so
  // meeting one a second time means the chain runs in a circle.
  bool followed[kMaxDefinitions] = {};
  for (;;) {
    uint32_t number = 0;  // wraps as 32-bit arithmetic does
    bool isName = false;
    for (const char* p = currentWord; *p != 0; ++p) {
      if (*p >= '0' && *p <= '9') {
        number = number * 10u + static_cast<uint32_t>(*p - '0');
      } else if (*p != '[' && *p != ']') {
        isName = true;
        break;
      }
    }
    if (!isName) {
      const int32_t signedNumber = static_cast<int32_t>(number);
      if (signedNumber > 0) {
        *value = signedNumber;
        return Operand::kValue;
      }
      if (signedNumber == 0 && kind != OperandKind::kBits) return Operand::kNoValue;
    }
    const int32_t index = FindDefinitionIndex(table, currentWord);
    if (index < 0 || followed[index]) return Operand::kUnresolved;
    followed[index] = true;
    PickWord(table.entries[index], currentWord, 2);
  }
}

KV_RESULT ResolveImageParameters(const DefinitionTable& table, const char* text, char* currentWord,
                                 const ScanFindings& findings, KvFileInfo* fileInfo) noexcept {
  const int32_t offset = (findings.imageInDefinition ? 1 : 0) + (std::strncmp(text, "gsave", 5) == 0 ? 1 : 0);
  int32_t value = 0;

  PickWord(text, currentWord, offset + 1);
  Operand r = ResolveOperand(table, currentWord, OperandKind::kWidth, &value);
  if (r == Operand::kUnresolved) return FAILURE;
  if (r == Operand::kValue) fileInfo->Width = value;

  PickWord(text, currentWord, offset + 2);
  r = ResolveOperand(table, currentWord, OperandKind::kHeight, &value);
  if (r == Operand::kUnresolved) return FAILURE;
  if (r == Operand::kValue) fileInfo->Height = value;

  PickWord(text, currentWord, offset + 3);
  r = ResolveOperand(table, currentWord, OperandKind::kBits, &value);
  if (r != Operand::kValue) return FAILURE;
  fileInfo->BitsPerPixel = value == 8 ? findings.componentCount * 8 : value;

  fileInfo->Format = FORMAT_EPS;
  const uint32_t bitsPerRow = static_cast<uint32_t>(fileInfo->BitsPerPixel) * static_cast<uint32_t>(fileInfo->Width);
  const uint32_t rowBytes = ((bitsPerRow + 31u) >> 5) * 4u;
  fileInfo->ImageSize = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(static_cast<uint32_t>(fileInfo->Height));
  static constexpr KV_WCHAR kNone[] = u"None";
  std::memcpy(fileInfo->Compression, kNone, sizeof kNone);
  if (findings.matrixSeen) fileInfo->ViewPerspective = KV_VIEW_BOTTOM_LEFT;
  return SUCCESS;
}

}  // namespace eps
