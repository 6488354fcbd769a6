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

namespace {

constexpr size_t kMaxName = kWordSize - 1;

// An entry's name is its first word cut to 99 characters, so a word of n
// characters names the entry exactly when the entry begins with it and its
// first word ends right there or was cut there. Compared where it stands,
// without copying the name out.
inline bool NamesEntry(const char* entry, const char* word, size_t n) noexcept {
  if (n > kMaxName) return false;
  if (n > 0 && entry[0] != word[0]) return false;
  if (std::strncmp(entry, word, n) != 0) return false;  // stops at the entry's end
  const char next = entry[n];
  return next == ' ' || next == 0 || n == kMaxName;
}

int32_t FindNamed(const DefinitionTable& table, const char* word, size_t wordLength) noexcept {
  // A name never holds a blank; a last word can (" x" is all one word).
  if (std::memchr(word, ' ', wordLength) != nullptr) return -1;
  for (int32_t i = 0; i < table.count; ++i) {
    if (NamesEntry(table.entries[i], word, wordLength)) return i;
  }
  return -1;
}

inline bool Is(const char* word, size_t n, const char* what, size_t whatLength) noexcept {
  return n == whatLength && std::memcmp(word, what, n) == 0;
}

// PickWord(text, out, k) for k of 2 or more on a text of known length: word k
// cut to 99 characters. False (out unchanged) when there is no word k.
bool PickNth(const char* text, size_t length, int k, char* out) noexcept {
  size_t start = 0;
  for (int w = 1; w < k; ++w) {
    const void* space = std::memchr(text + start, ' ', length - start);
    if (space == nullptr) return false;
    start = static_cast<size_t>(static_cast<const char*>(space) - text) + 1;
  }
  if (start >= length) return false;
  size_t end = start;
  while (end < length && text[end] != ' ' && end - start < kMaxName) ++end;
  std::memmove(out, text + start, end - start);
  out[end - start] = 0;
  return true;
}

}  // namespace

int32_t FindDefinitionIndex(const DefinitionTable& table, const char* word) noexcept {
  return FindNamed(table, word, std::strlen(word));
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

// The text's and the word's lengths are carried from step to step rather
// than measured again: the scan runs this on every statement of the prolog.
bool SearchImage(const DefinitionTable& table, char* text, char* currentWord, ScanFindings& findings) noexcept {
  bool expanded[kMaxDefinitions] = {};
  size_t length = std::strlen(text);
  size_t wordLength = std::strlen(currentWord);
  for (;;) {
    // The last word: after the last blank at position 1 or later, else the
    // whole text; an empty text leaves the current word as it was.
    if (length > 0) {
      size_t start = 0;
      for (size_t i = length - 1; i >= 1; --i) {
        if (text[i] == ' ') {
          start = i + 1;
          break;
        }
      }
      wordLength = length - start;
      std::memmove(currentWord, text + start, wordLength + 1);
    }
    if (Is(currentWord, wordLength, "image", 5)) {
      findings.componentCount = 1;
      return true;
    }
    if (Is(currentWord, wordLength, "colorimage", 10)) {
      // The digit before " colorimage"; a text too short to hold one has no
      // component count, which makes 8-bit samples come out as 0 bits.
      findings.componentCount = length >= 12 ? static_cast<uint8_t>(text[length - 12]) - 48 : 0;
      return true;
    }
    const int32_t index = FindNamed(table, currentWord, wordLength);
    if (index >= 0) {
      if (expanded[index]) return false;
      expanded[index] = true;
      const char* value = DefinitionValue(table.entries[index]);
      length = std::strlen(value);
      std::memmove(text, value, length + 1);
      if (PickNth(text, length, 3, currentWord)) {
        wordLength = std::strlen(currentWord);
      } else if (PickNth(text, length, 2, currentWord)) {
        wordLength = std::strlen(currentWord);
        std::memmove(text, currentWord, wordLength + 1);
        length = wordLength;
      }
      if (Is(currentWord, wordLength, "image", 5)) findings.imageInDefinition = true;
      continue;
    }
    if (length <= wordLength) return false;
    length -= wordLength + 1;
    text[length] = 0;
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
