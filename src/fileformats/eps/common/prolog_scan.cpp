// Prolog scan: walks the prolog statement by statement, records its
// definitions and finds the statement that draws the image. PostScript is
// never interpreted; the scan only looks at space-separated words.
#include <cstring>

#include "eps_internal.h"
#include "internal/kvclasses_.h"
#include "prolog_scan.h"

namespace eps {

int32_t PickWord(const char* text, char* out, int32_t n) noexcept {
  if (text == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t length = std::strlen(text);
  if (n == -1) {
    if (length == 0) return kWordPicked;
    // The first character is never taken as a separator.
    size_t start = 0;
    for (size_t i = length - 1; i >= 1; --i) {
      if (text[i] == ' ') {
        start = i + 1;
        break;
      }
    }
    std::memmove(out, text + start, length - start + 1);
    return kWordPicked;
  }
  if (n < 1) return kNoWord;
  size_t start = 0;
  for (int32_t k = 1; k < n; ++k) {
    const char* space = std::strchr(text + start, ' ');
    if (space == nullptr) return kNoWord;
    start = static_cast<size_t>(space - text) + 1;
  }
  if (start >= length) return kNoWord;
  size_t end = start;
  while (text[end] != 0 && text[end] != ' ' && end - start < kWordSize - 1) ++end;
  std::memmove(out, text + start, end - start);
  out[end - start] = 0;
  return kWordPicked;
}

int32_t FindDefinitionIndex(const DefinitionTable& table, const char* word) noexcept {
  char name[kWordSize];
  for (int32_t i = 0; i < table.count; ++i) {
    name[0] = 0;
    PickWord(table.entries[i], name, 1);
    if (std::strcmp(name, word) == 0) return i;
  }
  return -1;
}

const char* FindDefinition(const DefinitionTable& table, const char* word) noexcept {
  const int32_t index = FindDefinitionIndex(table, word);
  return index < 0 ? nullptr : table.entries[index];
}

const char* DefinitionValue(const char* entry) noexcept {
  const char* space = std::strchr(entry, ' ');
  return space == nullptr ? entry + std::strlen(entry) : space + 1;
}

void FreeDefinitions(DefinitionTable& table) noexcept {
  for (int32_t i = 0; i < table.count; ++i) KV_FREE(table.entries[i]);
  table.count = 0;
}

bool IsDefinition(const char* statement) noexcept {
  const size_t length = std::strlen(statement);
  if (statement[0] != '/' || length < 6) return false;
  if (std::memcmp(statement + length - 3, "def", 3) != 0) return false;
  const char before = statement[length - 4];
  return before == ' ' || before == '\t';
}

KV_RESULT AddDefinition(DefinitionTable& table, char* statement, char* defAlias, ScanFindings& findings) noexcept {
  if (table.count >= kMaxDefinitions) return SUCCESS;
  const size_t length = std::strlen(statement);  // L, at least 6
  statement[length - 4] = 0;                     // drop the blank and "def"
  char* entry = static_cast<char*>(KV_ALLOC(length));
  if (entry == nullptr) return ERROR_NO_MEMORY;
  std::memcpy(entry, statement + 1, length - 4);

  if (length >= 10) {
    // The terminator now stands at L-4, so no match can reach into the
    // closing "def".
    for (size_t p = 1; p <= length - 10; ++p) {
      if (std::memcmp(statement + p, "bind def", 8) == 0 || std::memcmp(statement + p, "load def", 8) == 0) {
        char word[kWordSize];
        word[0] = 0;
        PickWord(entry, word, 1);
        const size_t wordLength = std::strlen(word);
        std::memcpy(entry, word, wordLength);
        std::memcpy(entry + wordLength, " def", 5);
        std::memcpy(defAlias, word, wordLength + 1);
        break;
      }
    }
  }
  if (length > 21 && std::strstr(entry, "[width 0 0 height 0 height neg]") != nullptr) findings.matrixSeen = true;
  table.entries[table.count++] = entry;
  return SUCCESS;
}

bool SearchImage(const DefinitionTable& table, char* text, char* currentWord, ScanFindings& findings) noexcept {
  bool expanded[kMaxDefinitions] = {};
  for (;;) {
    PickWord(text, currentWord, -1);
    if (std::strcmp(currentWord, "image") == 0) {
      findings.componentCount = 1;
      return true;
    }
    if (std::strcmp(currentWord, "colorimage") == 0) {
      // The digit before " colorimage"; a text too short to hold one has no
      // component count, which makes 8-bit samples come out as 0 bits.
      const size_t length = std::strlen(text);
      findings.componentCount = length >= 12 ? static_cast<uint8_t>(text[length - 12]) - 48 : 0;
      return true;
    }
    const int32_t index = FindDefinitionIndex(table, currentWord);
    if (index >= 0) {
      if (expanded[index]) return false;
      expanded[index] = true;
      const char* value = DefinitionValue(table.entries[index]);
      std::memmove(text, value, std::strlen(value) + 1);
      if (PickWord(text, currentWord, 3) != kWordPicked && PickWord(text, currentWord, 2) == kWordPicked) {
        std::memmove(text, currentWord, std::strlen(currentWord) + 1);
      }
      if (std::strcmp(currentWord, "image") == 0) findings.imageInDefinition = true;
      continue;
    }
    const size_t length = std::strlen(text);
    const size_t wordLength = std::strlen(currentWord);
    if (length <= wordLength) return false;
    text[length - wordLength - 1] = 0;
  }
}

KV_RESULT ScanProlog(KvInfoRequest* request, char* statement) noexcept {
  if (request == nullptr || request->FileInfo == nullptr || statement == nullptr) return ERROR_INVALID_PARAMETER;
  if (std::memcmp(statement, "%!PS", 4) != 0) return FAILURE;
  const KV_HANDLE handle = request->FileHandle;
  KernelSeek(handle, 0, KV_SEEK_SET);

  struct TableGuard {
    DefinitionTable table{};
    ~TableGuard() { FreeDefinitions(table); }
  } held;
  DefinitionTable& table = held.table;
  char defAlias[kWordSize] = {};
  char currentWord[kStatementBufferSize];
  currentWord[0] = 0;
  ScanFindings findings{0, false, false};

  ReadStatement(handle, statement, defAlias);  // the header comment line
  bool found = false;
  KV_RESULT read = ReadStatement(handle, statement, defAlias);
  while (read == SUCCESS) {
    if (statement[0] == '%') {
      // a comment
    } else if (IsDefinition(statement)) {
      if (AddDefinition(table, statement, defAlias, findings) == ERROR_NO_MEMORY) return ERROR_NO_MEMORY;
    } else if (SearchImage(table, statement, currentWord, findings)) {
      found = true;
      break;
    }
    read = ReadStatement(handle, statement, defAlias);
  }
  // A prolog that never reaches the image operator draws no raster we could
  // decode; its leftover text must not pass for image parameters.
  if (!found) return FAILURE;
  return ResolveImageParameters(table, statement, currentWord, findings, request->FileInfo);
}

}  // namespace eps
