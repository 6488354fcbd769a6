// Prolog scan: walks the prolog statement by statement, records its
// definitions and finds the statement that draws the image. PostScript is
// never interpreted; the scan only looks at space-separated words.
#include <cstring>

#include "internal/kvsimd_.h"

#include "eps_internal.h"
#include "internal/kvclasses_.h"
#include "prolog_scan.h"

namespace eps {

WordPick PickWord(const char* text, char* out, int32_t n) noexcept {
  if (text == nullptr || out == nullptr) return WordPick::kInvalidParameter;
  const size_t length = std::strlen(text);
  if (n == -1) {
    if (length == 0) return WordPick::kPicked;
    // The first character is never taken as a separator.
    size_t start = 0;
    for (size_t i = length - 1; i >= 1; --i) {
      if (text[i] == ' ') {
        start = i + 1;
        break;
      }
    }
    std::memmove(out, text + start, length - start + 1);
    return WordPick::kPicked;
  }
  if (n < 1) return WordPick::kNoWord;
  size_t start = 0;
  for (int32_t k = 1; k < n; ++k) {
    const char* space = std::strchr(text + start, ' ');
    if (space == nullptr) return WordPick::kNoWord;
    start = static_cast<size_t>(space - text) + 1;
  }
  if (start >= length) return WordPick::kNoWord;
  size_t end = start;
  while (text[end] != 0 && text[end] != ' ' && end - start < kWordSize - 1) ++end;
  std::memmove(out, text + start, end - start);
  out[end - start] = 0;
  return WordPick::kPicked;
}

namespace {

constexpr size_t kMaxName = kWordSize - 1;

// Words are short: a plain loop beats a library call here.
inline void CopyText(char* out, const char* text, size_t length) noexcept {
  if (length > 32) {
    std::memmove(out, text, length);
  } else {
    for (size_t i = 0; i < length; ++i) out[i] = text[i];
  }
  out[length] = 0;
}

inline uint32_t NameHash(const char* name, size_t length) noexcept {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
  return h;
}

inline bool SameName(const DefinitionTable& table, int32_t entry, const char* word, size_t wordLength) noexcept {
  if (table.nameLength[entry] != wordLength) return false;
  const char* name = table.entries[entry];
  size_t k = 0;
  while (k < wordLength && name[k] == word[k]) ++k;
  return k == wordLength;
}

// Most words of a prolog name nothing: a length or first byte no name has
// turns them away before any hashing.
inline bool MayName(const DefinitionTable& table, const char* word, size_t wordLength) noexcept {
  if (wordLength > kMaxName) return false;
  if ((table.lengths[wordLength / 64] >> (wordLength % 64) & 1u) == 0) return false;
  if (wordLength == 0) return true;
  const uint8_t first = static_cast<uint8_t>(word[0]);
  return (table.firstBytes[first / 64] >> (first % 64) & 1u) != 0;
}

// The index holds the first entry of every name.
int32_t ProbeNames(const DefinitionTable& table, const char* word, size_t wordLength) noexcept {
  for (uint32_t slot = NameHash(word, wordLength);; ++slot) {
    const int32_t held = table.nameSlots[slot % kNameSlots];
    if (held == 0) return -1;
    if (SameName(table, held - 1, word, wordLength)) return held - 1;
  }
}

// An entry's name is its first word cut to 99 characters, so a word of n
// characters names the entry exactly when the name is n long and the entry
// begins with the word; a word with a blank matches none, as a name never
// holds one.
inline int32_t FindNamed(const DefinitionTable& table, const char* word, size_t wordLength) noexcept {
  return MayName(table, word, wordLength) ? ProbeNames(table, word, wordLength) : -1;
}

// Finds where the last word of text[0, length) begins: after the last blank
// at position 1 or later, else at 0. Text lies in a kStatementBufferSize
// buffer. Sixteen bytes at a time, the first sixteen of the buffer read whole
// and the bits past the text dropped, since word lengths vary too much for a
// byte loop's exit to be foreseen; the blanks of the last sixteen bytes
// looked at are kept, as the search cuts word after word from the end of the
// same text and usually finds the next blank among them.
class LastWordFinder {
 public:
  explicit LastWordFinder(const char* text) noexcept : text_(text) {}
  // The text was rewritten: what was kept no longer holds.
  void Forget() noexcept { valid_ = false; }
  size_t Start(size_t length) noexcept {
#if KV_SSE2
    static_assert(kStatementBufferSize >= 16);
    size_t end = length;  // blanks are looked for below end
    for (;;) {
      if (!valid_ || end <= base_ || end > base_ + 16) {
        base_ = end > 16 ? end - 16 : 0;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_ + base_));
        blanks_ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
        valid_ = true;
      }
      unsigned below = blanks_ & ((1u << (end - base_)) - 1u);
      if (base_ == 0) below &= ~1u;
      if (below != 0) return base_ + static_cast<size_t>(31 - __builtin_clz(below)) + 1;
      if (base_ == 0) return 0;
      end = base_;
    }
#else
    for (size_t i = length - 1; i >= 1; --i) {
      if (text_[i] == ' ') return i + 1;
    }
    return 0;
#endif
  }

 private:
  const char* text_;
  size_t base_ = 0;
  unsigned blanks_ = 0;
  bool valid_ = false;
};

inline bool Is(const char* word, size_t n, const char* what, size_t whatLength) noexcept {
  return n == whatLength && std::memcmp(word, what, n) == 0;
}

// PickWord(text, out, k) for k of 2 or more on a text of known length: word k
// cut to 99 characters, its length in *outLength. False (out unchanged) when
// there is no word k.
bool PickNth(const char* text, size_t length, int k, char* out, size_t* outLength) noexcept {
  size_t start = 0;
  for (int w = 1; w < k; ++w) {
    while (start < length && text[start] != ' ') ++start;
    if (start == length) return false;
    ++start;
  }
  if (start >= length) return false;
  size_t end = start;
  while (end < length && text[end] != ' ' && end - start < kMaxName) ++end;
  *outLength = end - start;
  CopyText(out, text + start, end - start);
  return true;
}

}  // namespace

int32_t FindDefinitionIndex(const DefinitionTable& table, const char* word) noexcept {
  return FindNamed(table, word, std::strlen(word));
}

void AppendDefinition(DefinitionTable& table, char* entry) noexcept {
  const int32_t i = table.count++;
  table.entries[i] = entry;
  const char* value = DefinitionValue(entry);
  size_t name = 0;
  while (entry[name] != 0 && entry[name] != ' ' && name < kMaxName) ++name;
  table.nameLength[i] = static_cast<uint8_t>(name);
  table.valueStart[i] = static_cast<uint16_t>(value - entry);
  table.valueLength[i] = static_cast<uint16_t>(std::strlen(value));
  table.lengths[name / 64] |= uint64_t{1} << (name % 64);
  if (name > 0) {
    const uint8_t first = static_cast<uint8_t>(entry[0]);
    table.firstBytes[first / 64] |= uint64_t{1} << (first % 64);
  }
  // A name defined again stays with its first entry.
  for (uint32_t slot = NameHash(entry, name);; ++slot) {
    uint16_t& held = table.nameSlots[slot % kNameSlots];
    if (held == 0) {
      held = static_cast<uint16_t>(i + 1);
      ++table.names;
      return;
    }
    if (SameName(table, held - 1, entry, name)) return;
  }
}

const char* DefinitionValue(const char* entry) noexcept {
  const char* space = std::strchr(entry, ' ');
  return space == nullptr ? entry + std::strlen(entry) : space + 1;
}

void FreeDefinitions(DefinitionTable& table) noexcept {
  for (int32_t i = 0; i < table.count; ++i) KV_FREE(table.entries[i]);
  table.count = 0;
  table.names = 0;
  std::memset(table.nameSlots, 0, sizeof table.nameSlots);
  std::memset(table.firstBytes, 0, sizeof table.firstBytes);
  std::memset(table.lengths, 0, sizeof table.lengths);
}

namespace {

bool IsDefinitionOf(const char* statement, size_t length) noexcept {
  if (statement[0] != '/' || length < 6) return false;
  if (std::memcmp(statement + length - 3, "def", 3) != 0) return false;
  const char before = statement[length - 4];
  return before == ' ' || before == '\t';
}

}  // namespace

bool IsDefinition(const char* statement) noexcept { return IsDefinitionOf(statement, std::strlen(statement)); }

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
  AppendDefinition(table, entry);
  return SUCCESS;
}

// The text's and the word's lengths are carried from step to step rather
// than measured again: the scan runs this on every statement of the prolog.
namespace {

enum class Search : uint8_t { kFound, kNothing, kWorkSpent };

// SearchImage on a text of known length, with currentWord's length carried
// in and out, paying for each step from workLeft, and with a memo (or null)
// of the searches that found nothing. A search answered from the memo
// leaves currentWord at the first entry's name: the scan reads it only after
// the image was found.
Search SearchImageSized(const DefinitionTable& table, char* text, size_t length, char* currentWord, size_t& wordLength,
                        ScanFindings& findings, SearchMemo* memo, int64_t& workLeft) noexcept {
  // One bit per entry: cleared in a few stores, where a bool per entry
  // would cost a 500-byte fill on every statement.
  uint64_t expanded[(kMaxDefinitions + 63) / 64] = {};
  // The current word is looked at where it stands in text and copied into
  // currentWord only when it is kept: before text is rewritten, and at the end.
  const char* word = currentWord;
  LastWordFinder lastWord(text);
  auto keep = [&]() noexcept {
    if (word != currentWord) CopyText(currentWord, word, wordLength);
    word = currentWord;
  };
  int32_t first = -1;  // the first entry expanded
  auto nothing = [&]() noexcept {
    if (memo != nullptr && first >= 0) memo->FoundNothing(table, first);
    return Search::kNothing;
  };
  for (;;) {
    // The last word: after the last blank at position 1 or later, else the
    // whole text; an empty text leaves the current word as it was.
    if (length > 0) {
      const size_t start = lastWord.Start(length);
      wordLength = length - start;
      word = text + start;
    }
    if (Is(word, wordLength, "image", 5)) {
      keep();
      findings.componentCount = 1;
      return Search::kFound;
    }
    if (Is(word, wordLength, "colorimage", 10)) {
      keep();
      // The digit before " colorimage"; a text too short to hold one has no
      // component count, which makes 8-bit samples come out as 0 bits.
      findings.componentCount = length >= 12 ? static_cast<uint8_t>(text[length - 12]) - 48 : 0;
      return Search::kFound;
    }
    const int32_t index = FindNamed(table, word, wordLength);
    if (index >= 0) {
      keep();
      const uint64_t bit = uint64_t{1} << (index % 64);
      if ((expanded[index / 64] & bit) != 0) return nothing();
      if (first < 0) {
        first = index;
        if (memo != nullptr && memo->FindsNothing(table, index)) return Search::kNothing;
      }
      expanded[index / 64] |= bit;
      length = table.valueLength[index];
      workLeft -= static_cast<int64_t>(length) + 1;
      if (workLeft < 0) return Search::kWorkSpent;
      CopyText(text, table.entries[index] + table.valueStart[index], length);
      lastWord.Forget();
      if (!PickNth(text, length, 3, currentWord, &wordLength) && PickNth(text, length, 2, currentWord, &wordLength)) {
        CopyText(text, currentWord, wordLength);
        length = wordLength;
      }
      if (Is(currentWord, wordLength, "image", 5)) findings.imageInDefinition = true;
      continue;
    }
    if (length <= wordLength) {
      keep();
      return nothing();
    }
    workLeft -= static_cast<int64_t>(wordLength) + 1;
    if (workLeft < 0) return Search::kWorkSpent;
    length -= wordLength + 1;
    text[length] = 0;
  }
}

}  // namespace

void SearchMemo::FoundNothing(const DefinitionTable& table, int32_t first) noexcept {
  if (names_ != table.names) {
    std::memset(nothing_, 0, sizeof nothing_);
    names_ = table.names;
  }
  nothing_[first] = true;
}

bool SearchImage(const DefinitionTable& table, char* text, char* currentWord, ScanFindings& findings) noexcept {
  size_t wordLength = std::strlen(currentWord);
  int64_t unbounded = INT64_MAX;
  return SearchImageSized(table, text, std::strlen(text), currentWord, wordLength, findings, nullptr, unbounded) ==
         Search::kFound;
}

KV_RESULT ScanProlog(KvInfoRequest* request, char* statement) noexcept {
  ScanWork work;
  return ScanProlog(request, statement, work);
}

KV_RESULT ScanProlog(KvInfoRequest* request, char* statement, ScanWork& work) noexcept {
  // The scan owns the statement buffer and every entry from here on; on
  // every way out the buffer goes first, then the entries in table order
  // (guards end in the reverse order of their making).
  struct TableGuard {
    DefinitionTable table{};
    ~TableGuard() { FreeDefinitions(table); }
  } held;
  const kv::BlockGuard statementBlock(statement);
  if (request == nullptr || request->FileInfo == nullptr || statement == nullptr) return ERROR_INVALID_PARAMETER;
  if (std::memcmp(statement, "%!PS", 4) != 0) return FAILURE;
  const KV_HANDLE handle = request->FileHandle;
  KernelSeek(handle, 0, KV_SEEK_SET);
  DefinitionTable& table = held.table;
  char defAlias[kWordSize] = {};
  char currentWord[kStatementBufferSize];
  currentWord[0] = 0;
  size_t wordLength = 0;
  ScanFindings findings{0, false, false};
  SearchMemo memo;
  int64_t workLeft = kScanWorkFloor;
  work.allowed = kScanWorkFloor;

  // One read-ahead for the whole prolog; it gives back what it did not use
  // when the loop ends, so the file stands right after the image statement.
  StatementStream stream(handle);
  ReadStatement(stream, statement, defAlias);  // the header comment line
  Search search = Search::kNothing;
  StatementRead read = ReadStatement(stream, statement, defAlias);
  while (read == StatementRead::kStatement) {
    if (statement[0] != '%') {  // comments are passed over
      const size_t length = std::strlen(statement);
      workLeft += kScanWorkPerByte * static_cast<int64_t>(length);
      work.allowed += kScanWorkPerByte * static_cast<int64_t>(length);
      if (IsDefinitionOf(statement, length)) {
        if (AddDefinition(table, statement, defAlias, findings) == ERROR_NO_MEMORY) return ERROR_NO_MEMORY;
      } else {
        search = SearchImageSized(table, statement, length, currentWord, wordLength, findings, &memo, workLeft);
        if (search != Search::kNothing) break;
      }
    }
    read = ReadStatement(stream, statement, defAlias);
  }
  work.spent = work.allowed - workLeft;
  stream.window.GiveBack();
  // A prolog that never reaches the image operator draws no raster we could
  // decode; its leftover text must not pass for image parameters.
  if (search != Search::kFound) return FAILURE;
  return ResolveImageParameters(table, statement, currentWord, findings, request->FileInfo);
}

}  // namespace eps
