// The image search's rules, unchanged, with the bookkeeping made cheap: the
// text's length is carried instead of measured at every step, and an entry's
// name is compared where it stands in the entry. An entry's name is its first
// word cut to 99 characters (kWordSize - 1), so a word of length n names the
// entry exactly when the entry begins with it and the entry's first word ends
// right there (a blank or the end) or was cut there (n is 99), provided the
// word itself holds no blank.
#include "image_search.h"

#include <cstring>

namespace kvbench {

namespace {

constexpr size_t kMaxName = eps::kWordSize - 1;

inline bool NamesEntry(const char* entry, const char* word, size_t n) noexcept {
  if (n > kMaxName) return false;
  if (n > 0 && entry[0] != word[0]) return false;
  if (std::strncmp(entry, word, n) != 0) return false;  // stops at the entry's end
  const char next = entry[n];
  return next == ' ' || next == 0 || n == kMaxName;
}

inline bool Is(const char* word, size_t n, const char* what, size_t whatLength) noexcept {
  return n == whatLength && std::memcmp(word, what, n) == 0;
}

// PickWord(text, out, k) for k = 2 or 3 on a text of known length: word k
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

int32_t FindDefinitionIndexFast(const eps::DefinitionTable& table, const char* word, size_t wordLength) noexcept {
  // A name never holds a blank; a last word can (" x" has no blank after its
  // first character, so all of it is the word).
  if (std::memchr(word, ' ', wordLength) != nullptr) return -1;
  for (int32_t i = 0; i < table.count; ++i) {
    if (NamesEntry(table.entries[i], word, wordLength)) return i;
  }
  return -1;
}

bool SearchImageFast(const eps::DefinitionTable& table, char* text, char* currentWord,
                     eps::ScanFindings& findings) noexcept {
  bool expanded[eps::kMaxDefinitions] = {};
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
      findings.componentCount = length >= 12 ? static_cast<uint8_t>(text[length - 12]) - 48 : 0;
      return true;
    }
    const int32_t index = FindDefinitionIndexFast(table, currentWord, wordLength);
    if (index >= 0) {
      if (expanded[index]) return false;
      expanded[index] = true;
      const char* value = eps::DefinitionValue(table.entries[index]);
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

}  // namespace kvbench
