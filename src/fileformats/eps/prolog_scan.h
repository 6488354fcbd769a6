// Prolog analysis: the word picker, the table of the prolog's definitions,
// the search for the image operator and the resolution of its operands.
// Everything but ScanProlog works on memory only, so tests and fuzzers can
// drive it without a file.
#ifndef EPS_PROLOG_SCAN_H
#define EPS_PROLOG_SCAN_H

#include "kvkrnx.h"
#include "statement_reader.h"

namespace eps {

// A definition table holds this many entries; later definitions are ignored
// (a name is always resolved by its first definition, so nothing that was
// already found can change).
inline constexpr int32_t kMaxDefinitions = 500;
// Words picked by position, names and aliases: 99 characters and a NUL.
inline constexpr int32_t kWordSize = 100;

// Results of PickWord; they never leave the scan.
enum class WordPick : uint8_t { kPicked, kNoWord, kInvalidParameter };

// Picks word n (from 1) of text, words being separated by single spaces, into
// out (kWordSize bytes, the word cut to 99 characters), or with n = -1 the
// last word (no length limit: out must hold the whole text). Answers
// kPicked, kNoWord (out unchanged) or kInvalidParameter (a null pointer).
WordPick PickWord(const char* text, char* out, int32_t n) noexcept;

// The definitions met, in file order. Each entry is its own kernel block
// holding "name value..." without the leading "/" and the closing " def".
// Slots of the table's name index: a power of two, over twice the entries.
inline constexpr int32_t kNameSlots = 1024;
// Beside each entry AppendDefinition keeps its name's length and where its
// value lies, and indexes its name by a hash, so a lookup (once per word of
// every statement) costs a probe or two instead of a walk over the table and
// an expansion finds the value without measuring.
struct DefinitionTable {
  char* entries[kMaxDefinitions];
  uint8_t nameLength[kMaxDefinitions];   // the first word, cut to 99 characters
  uint16_t valueStart[kMaxDefinitions];  // DefinitionValue(entry) - entry
  uint16_t valueLength[kMaxDefinitions];
  uint16_t nameSlots[kNameSlots];        // 1 + the first entry of a name; 0 free
  uint64_t firstBytes[4];                // a bit for each byte some name begins with
  uint64_t lengths[2];                   // a bit for each name length met
  int32_t count;
  int32_t names;                         // names indexed: a lookup answers anew only when this grows
};
// Appends entry (a kernel block of fewer than kStatementBufferSize
// characters, the table's from then on) to a table that is not full.
void AppendDefinition(DefinitionTable& table, char* entry) noexcept;

// Index of the first entry named word, or -1.
int32_t FindDefinitionIndex(const DefinitionTable& table, const char* word) noexcept;
// The text after an entry's name and the one space after it ("" for none).
const char* DefinitionValue(const char* entry) noexcept;
// Frees every entry, in table order, and empties the table.
void FreeDefinitions(DefinitionTable& table) noexcept;

// What the scan gathers on its way to the image statement.
struct ScanFindings {
  int32_t componentCount;  // 1 after image, the digit before colorimage
  bool matrixSeen;         // a definition holds "[width 0 0 height 0 height neg]"
  bool imageInDefinition;  // "image" was picked from an expanded definition; stays on
};

// True when statement (text ending with " def" or a tab and "def", begun by
// "/", at least 6 characters) is a definition for the table.
bool IsDefinition(const char* statement) noexcept;

// Adds the definition in statement (cut in place before its " def") to the
// table, applying the alias and matrix tests. A full table ignores it.
// Answers SUCCESS or ERROR_NO_MEMORY.
KV_RESULT AddDefinition(DefinitionTable& table, char* statement, char* defAlias /* kWordSize */,
                        ScanFindings& findings) noexcept;

// Searches the statement in text for the image operator, substituting
// definitions and cutting undefined words. text and currentWord are
// kStatementBufferSize buffers; text may be rewritten. Answers true when found
// (text is then the image statement). Expanding an entry a second time in one
// search would repeat the same steps forever, so the search gives up then.
bool SearchImage(const DefinitionTable& table, char* text, char* currentWord, ScanFindings& findings) noexcept;

// The scan's work, in units of about a byte looked at: cutting a word off
// costs its length and one, an expansion its value's length and one. A scan
// may spend kScanWorkFloor units, and kScanWorkPerByte more for every byte
// of statement text it has read; a scan that would spend more ends with
// FAILURE, so no prolog keeps it busy longer than a constant times its size.
// The corpus's scans spend under one unit a byte.
inline constexpr int64_t kScanWorkFloor = int64_t{1} << 24;
inline constexpr int64_t kScanWorkPerByte = 64;

// After its first expansion a search depends on that entry and the table's
// names alone: the rest of the statement was overwritten by the entry's
// value. So a scan remembers, for each entry, that a search going through it
// first found nothing, until the names change; such a search then costs a
// lookup. Chains that find the image are not remembered: they end the scan.
// (What such a search found on its way, "image" in a definition, stays in
// the scan's findings anyway.)
class SearchMemo {
 public:
  // Whether a search through entry first is known to find nothing.
  bool FindsNothing(const DefinitionTable& table, int32_t first) const noexcept {
    return names_ == table.names && nothing_[first];
  }
  void FoundNothing(const DefinitionTable& table, int32_t first) noexcept;

 private:
  int32_t names_ = -1;
  bool nothing_[kMaxDefinitions] = {};
};

// What a scan's searches cost, and what they were allowed.
struct ScanWork {
  int64_t spent = 0;
  int64_t allowed = 0;
};

enum class OperandKind { kWidth, kHeight, kBits };
// Results of ResolveOperand; they never leave the scan.
enum class Operand : uint8_t {
  kValue,       // *value set
  kNoValue,     // a width or height of 0: the field keeps its value
  kUnresolved,  // a name without definition, or a chain of names that returns to one already followed
};

// Resolves the operand in currentWord (kStatementBufferSize bytes, worked on
// in place) to a positive number through the definitions.
Operand ResolveOperand(const DefinitionTable& table, char* currentWord, OperandKind kind, int32_t* value) noexcept;

// Reads width, height and bits from the image statement and fills fileInfo
// as FORMAT_EPS. Answers SUCCESS or FAILURE.
KV_RESULT ResolveImageParameters(const DefinitionTable& table, const char* text, char* currentWord,
                                 const ScanFindings& findings, KvFileInfo* fileInfo) noexcept;

// The prolog scan behind fltInfo. The
// statement buffer (a kernel block of kStatementBufferSize bytes holding the
// file's first 30) is the scan's: it frees it, before the definitions.
KV_RESULT ScanProlog(KvInfoRequest* request, char* statementBuffer) noexcept;
// The same, telling what it cost.
KV_RESULT ScanProlog(KvInfoRequest* request, char* statementBuffer, ScanWork& work) noexcept;

}  // namespace eps

#endif
