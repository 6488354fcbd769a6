// A candidate for eps::SearchImage and eps::FindDefinitionIndex with the same
// results, text, current word and findings, without the per-step strlen of
// the text, the PickWord copy of every table entry's name on every lookup, and
// the library calls for comparing short words.
#ifndef KV_BENCH_IMAGE_SEARCH_H
#define KV_BENCH_IMAGE_SEARCH_H

#include <cstddef>

#include "prolog_scan.h"

namespace kvbench {

// Same contract as eps::FindDefinitionIndex; wordLength is strlen(word).
int32_t FindDefinitionIndexFast(const eps::DefinitionTable& table, const char* word, size_t wordLength) noexcept;

// Same contract as eps::SearchImage.
bool SearchImageFast(const eps::DefinitionTable& table, char* text, char* currentWord,
                     eps::ScanFindings& findings) noexcept;

}  // namespace kvbench

#endif
