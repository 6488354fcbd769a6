// The filter's image search and definition lookup, which carry lengths and
// compare names in place, against the plain rules (PickWord on every step and
// every entry) on random definition tables and statements: names cut at 99
// characters, names defined twice, empty values, definitions that lead back
// to themselves, words that merely begin with "image", double blanks, tabs
// and leading blanks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "internal/kvclasses_.h"
#include "kvdebug.h"
#include "prolog_scan.h"

namespace {

using eps::PickWord;

// The plain rules: every entry's name picked out and compared whole.
int32_t FindDefinitionIndexPlain(const eps::DefinitionTable& table, const char* word) {
  char name[eps::kWordSize];
  for (int32_t i = 0; i < table.count; ++i) {
    // Cleared for each entry: if nothing can be picked from an entry, it compares as the empty
    // word and not as the name left over from the entry before.
    name[0] = 0;
    PickWord(table.entries[i], name, 1);
    // The first match wins, so of a name defined twice the entry with the lower index is the
    // answer.
    if (std::strcmp(name, word) == 0) return i;
  }
  return -1;
}

// Walks the statement from its last word backwards. Each turn ends the search, swaps the whole
// text for a definition's value and starts over, or cuts the last word off. Both text and
// currentWord are changed in place, on failure too.
bool SearchImagePlain(const eps::DefinitionTable& table, char* text, char* currentWord, eps::ScanFindings& findings) {
  // Each definition is expanded at most once per search, so a defined as b and b defined as a ends
  // with false instead of looping for ever.
  bool expanded[eps::kMaxDefinitions] = {};
  for (;;) {
    PickWord(text, currentWord, -1);
    if (std::strcmp(currentWord, "image") == 0) {
      findings.componentCount = 1;
      return true;
    }
    if (std::strcmp(currentWord, "colorimage") == 0) {
      const size_t length = std::strlen(text);
      // The character two places before the ten letters of "colorimage" is taken as the digit: in
      // "8 false 3 colorimage", 20 characters long, text[8] is '3', giving 3. A character that is
      // no digit gives an odd count, and a text under 12 characters gives 0.
      findings.componentCount = length >= 12 ? static_cast<uint8_t>(text[length - 12]) - 48 : 0;
      return true;
    }
    const int32_t index = FindDefinitionIndexPlain(table, currentWord);
    if (index >= 0) {
      if (expanded[index]) return false;
      expanded[index] = true;
      const char* value = eps::DefinitionValue(table.entries[index]);
      std::memmove(text, value, std::strlen(value) + 1);
      // The order of the two picks matters: the second runs only when the first picks nothing, and
      // only then does its word replace the text. Otherwise the whole value stays for the next
      // turn.
      if (PickWord(text, currentWord, 3) != eps::WordPick::kPicked &&
          PickWord(text, currentWord, 2) == eps::WordPick::kPicked) {
        std::memmove(text, currentWord, std::strlen(currentWord) + 1);
      }
      // Set but never cleared here, so a flag that came in as true stays true.
      if (std::strcmp(currentWord, "image") == 0) findings.imageInDefinition = true;
      continue;
    }
    const size_t length = std::strlen(text);
    const size_t wordLength = std::strlen(currentWord);
    // Nothing is left before the word. The test also keeps the unsigned index below from wrapping
    // round.
    if (length <= wordLength) return false;
    // Drops the word and the one character before it: "gsave 8 dopic" has length 13 and word
    // length 5, so text[7] becomes the end and "gsave 8" remains. The text shrinks every time,
    // even for an empty word.
    text[length - wordLength - 1] = 0;
  }
}

std::string Word(std::mt19937_64& rng) {
  static const char* kWords[] = {"a", "b", "c", "image", "colorimage", "imagemask", "images", "width", "height", "8",
                                 "3", "false", "def", "dopic", "gsave", "[width", "0", "neg]", "pop}", "x\ty", ""};
  const unsigned r = static_cast<unsigned>(rng() % 100);
  if (r < 4) return std::string(98 + rng() % 4, 'n');  // around the 99-character cut
  // Differs from the plain run of n only by its last letter, which a cut name may lose, so two
  // different words can become the same name.
  if (r < 6) return std::string(98 + rng() % 4, 'n') + "z";
  return kWords[rng() % (sizeof kWords / sizeof *kWords)];
}

std::string Words(std::mt19937_64& rng, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += (rng() % 15 == 0) ? "  " : " ";
    s += Word(rng);
  }
  if (rng() % 10 == 0) s = " " + s;
  return s;
}

TEST(ImageSearch, SearchAndLookupEqualThePlainRules) {
  // A fixed seed makes a failing round come back on every run.
  std::mt19937_64 rng(99);
  constexpr int kRounds = 20000;
  int found = 0;
  for (int round = 0; round < kRounds; ++round) {
    eps::DefinitionTable table{};
    const int entries = static_cast<int>(rng() % 12);
    for (int e = 0; e < entries; ++e) {
      // "name value..." as AddDefinition stores it; sometimes the name alone.
      const std::string text = Words(rng, 1 + rng() % 5);
      // Allocated from the kernel because FreeDefinitions releases the entries at the end of the
      // round; the live block count after the loop confirms it.
      char* entry = static_cast<char*>(KV_ALLOC(text.size() + 1));
      ASSERT_NE(entry, nullptr);
      std::memcpy(entry, text.c_str(), text.size() + 1);
      eps::AppendDefinition(table, entry);
    }
    const std::string statement = Words(rng, 1 + rng() % 8);
    // Both searches start with the same leftover word, so a path that leaves currentWord untouched
    // is compared as well.
    const std::string previousWord = Word(rng);
    char textA[eps::kStatementBufferSize], textB[eps::kStatementBufferSize];
    char wordA[eps::kStatementBufferSize], wordB[eps::kStatementBufferSize];
    std::strcpy(textA, statement.c_str());
    std::strcpy(textB, statement.c_str());
    std::strcpy(wordA, previousWord.c_str());
    std::strcpy(wordB, previousWord.c_str());
    // The flag starts as true in even rounds, which shows whether a search wrongly resets it.
    eps::ScanFindings fa{0, false, round % 2 == 0}, fb = fa;
    const bool ra = SearchImagePlain(table, textA, wordA, fa);
    const bool rb = eps::SearchImage(table, textB, wordB, fb);
    ASSERT_EQ(ra, rb) << "round " << round << ": " << statement;
    ASSERT_STREQ(textA, textB) << "round " << round;
    ASSERT_STREQ(wordA, wordB) << "round " << round;
    ASSERT_EQ(fa.componentCount, fb.componentCount) << "round " << round;
    ASSERT_EQ(fa.imageInDefinition, fb.imageInDefinition) << "round " << round;
    found += ra ? 1 : 0;
    for (const char* w : {"a", "image", "", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}) {
      ASSERT_EQ(FindDefinitionIndexPlain(table, w), eps::FindDefinitionIndex(table, w)) << w;
    }
    eps::FreeDefinitions(table);
  }
  EXPECT_GT(found, kRounds / 10);  // both outcomes are well represented
  EXPECT_LT(found, kRounds * 9 / 10);
  EXPECT_EQ(KernelDebugLiveBlocks(), 0u);
}

}  // namespace
