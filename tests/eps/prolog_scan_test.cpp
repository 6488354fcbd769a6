// Prolog scan and image parameters, through fltInfo on real files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "block_records.h"
#include "eps_test_support.h"
#include "prolog_scan.h"

namespace {

using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using PrologScan = EpsTest;

// FileInfo before the scan: values a failed or valueless operand leaves.
constexpr int32_t kPresetWidth = 33;
constexpr int32_t kPresetHeight = 44;
constexpr int32_t kPresetView = 1;

struct ScanCase {
  const char* name;
  std::string text;
  KV_RESULT result;
  int32_t width = kPresetWidth;
  int32_t height = kPresetHeight;
  int32_t bits = 0;
  uint64_t imageSize = 0;
  int32_t format = 0;
  int32_t view = kPresetView;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

std::string ManyDefinitions() {
  std::string s;
  for (int i = 0; i < eps::kMaxDefinitions; ++i) s += "/d" + std::to_string(i) + " " + std::to_string(i + 1) + " def\n";
  return s + "/late 7 def\n";
}

std::vector<ScanCase> Cases() {
  const std::string ps = "%!PS-Adobe-3.0\r\n";
  return {
      {"writer_output", epstest::RasterEpsHeader(101, 50, 75, 37) + "00\r\n", SUCCESS, 101, 50, 8, 5200, 16},
      {"numbers_on_the_image_line", ps + "100 50 8 [100 0 0 -50 0 50] {currentfile picstr readhexstring pop} image\r\n",
       SUCCESS, 100, 50, 8, 5000, 16},
      {"lf_line_ends", "%!PS\n/w 12 def\n/h 3 def\nw h 8 m image\n", SUCCESS, 12, 3, 8, 36, 16},
      {"brackets_skipped", ps + "[640 480] 8 m image\r\n", SUCCESS, 640, 480, 8, 307200, 16},
      {"negative_operand_is_a_name", ps + "100 -50 8 m image\r\n", FAILURE, 100},
      {"width_zero_keeps_field", ps + "0 50 8 m image\r\n", SUCCESS, kPresetWidth, 50, 8, 36 * 50, 16},
      {"wrapped_number", ps + "4294967297 2 8 m image\r\n", SUCCESS, 1, 2, 8, 8, 16},
      // 8 x (2^29 + 1) bits wrap to 8 in 32 bits before the row is rounded.
      {"image_size_wraps", ps + "536870913 1 8 m image\r\n", SUCCESS, 536870913, 1, 8, 4, 16},
      {"bits_zero_is_a_name", ps + "5 5 0 m image\r\n", FAILURE, 5, 5},
      {"odd_bits_kept", ps + "3 2 5 m image\r\n", SUCCESS, 3, 2, 5, 8, 16},
      {"name_defined_twice_first_wins", ps + "/width 10 def\r\n/width 20 def\r\nwidth 5 8 m image\r\n", SUCCESS, 10, 5,
       8, 60, 16},
      {"chain_of_names", ps + "/a b def\r\n/b 17 def\r\na 1 8 m image\r\n", SUCCESS, 17, 1, 8, 20, 16},
      {"second_definition_on_a_line_ignored", ps + "/a 1 def /b 2 def\r\na b 8 m image\r\n", FAILURE, 1},
      {"colorimage_three", ps + "4 5 8 m false 3 colorimage\r\n", SUCCESS, 4, 5, 24, 60, 16},
      {"colorimage_four", ps + "4 5 8 m false 4 colorimage\r\n", SUCCESS, 4, 5, 32, 80, 16},
      // The text shrinks to the bare operator: no digit in front, and 8 bits
      // times no component count is 0.
      {"colorimage_short_text", ps + "/colorimage 8 def\r\n/c x colorimage def\r\nc\r\n", SUCCESS, 8, 8, 0, 0, 16},
      {"imagemask_is_not_image", ps + "1 1 true m imagemask\r\n", FAILURE},
      {"no_image_operator", ps + "/width 10 def\r\n10 10 8 m\r\nshowpage\r\n", FAILURE},
      {"header_only", ps, FAILURE},
      {"alias_statement_not_a_definition", ps + "/bd {bind def} bind def\r\n/w\r\n9 bd\r\nw 2 8 m image\r\n", FAILURE},
      {"alias_entry_rewritten", ps + "/bd {bind def} bind def\r\nbd 2 8 m image\r\n", FAILURE},
      {"matrix_text_turns_rows", ps + "/m [width 0 0 height 0 height neg] def\r\n2 2 8 m image\r\n", SUCCESS, 2, 2, 8, 8,
       16, 4},
      {"gsave_shifts_operands", ps + "gsave 6 7 8 m image\r\n", SUCCESS, 6, 7, 8, 56, 16},
      // Five characters decide: "gsaved" shifts like "gsave", "gsav" does not.
      {"gsave_is_five_characters", ps + "gsaved 6 7 8 m image\r\n", SUCCESS, 6, 7, 8, 56, 16},
      {"four_characters_are_not_gsave", ps + "gsav 6 7 8 image\r\n", FAILURE},
      // A comment is never searched: its "image" would end the scan there.
      {"comment_never_searched", ps + "%%Title: image\r\n4 5 8 m image\r\n", SUCCESS, 4, 5, 8, 20, 16},
      // With "image" met in a definition the operands start at word 2; the
      // bare "image" has none, so each stays the current word: "image", whose
      // definition gives 7, then that 7 twice.
      {"missing_operands_keep_the_current_word",
       ps + "/image 7 def\r\n/e 1 def\r\n/d q r image e def\r\nd\r\nimage\r\n", SUCCESS, 7, 7, 7, 56, 16},
      // d's expansion picks "image" as its third word and then gives up; the
      // flag stays on, so the gsave statement's width is its third word.
      {"image_in_definition_then_gsave", ps + "/e 1 def\r\n/d q r image e def\r\nd\r\ngsave skip 40 30 8 image\r\n",
       SUCCESS, 40, 30, 8, 1200, 16},
      {"too_few_words", ps + "image\r\n", FAILURE},
      // Substitutions that return to an entry already expanded give up on
      // the statement; the scan goes on with the next one.
      {"substitution_cycle", ps + "/a b def\r\n/b a def\r\na\r\n3 2 8 m image\r\n", SUCCESS, 3, 2, 8, 8, 16},
      // A search through a that found nothing is remembered only until a
      // name is added: then a leads on to b and b to the image.
      {"memo_forgets_when_a_name_is_added", ps + "/a b def\r\na\r\n/b 5 5 8 m image def\r\na\r\n", SUCCESS, 5, 5,
       8, 40, 16},
      {"substitution_of_empty_value", ps + "/s def\r\ns\r\n3 2 8 m image\r\n", SUCCESS, 3, 2, 8, 8, 16},
      {"operand_cycle", ps + "/w h def\r\n/h w def\r\nw 2 8 m image\r\n", FAILURE},
      {"operand_single_word_entry", ps + "/w def\r\nw 2 8 m image\r\n", FAILURE},
      {"table_full_ignores_more", "%!PS\n" + ManyDefinitions() + "late 2 8 m image\n", FAILURE},
      {"table_full_keeps_first", "%!PS\n" + ManyDefinitions() + "d499 2 8 m image\n", SUCCESS, 500, 2, 8, 1000, 16},
      {"not_postscript", "%!PX-Adobe-3.0 and some more text\r\n", FAILURE},
      {"shorter_than_header", "%!PS-Adobe-3.0\r\n1 1 8 m image", FAILURE},
  };
}

class ScanTest : public EpsTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, FillsFileInfoAsTheImageOperandsSay) {
  const ScanCase& c = GetParam();
  const std::string path = epstest::TempPath("scan.eps");
  epstest::WriteFile(path, c.text);
  KvFileInfo info{};
  epstest::OpenedFile file(path);
  info.Width = kPresetWidth;
  info.Height = kPresetHeight;
  info.ViewPerspective = kPresetView;
  KvInfoRequest request{file.handle, &info, nullptr, nullptr};
  EXPECT_EQ(fltInfo(&request), c.result);
  EXPECT_EQ(info.Width, c.width);
  EXPECT_EQ(info.Height, c.height);
  EXPECT_EQ(info.BitsPerPixel, c.bits);
  EXPECT_EQ(info.ImageSize, c.imageSize);
  EXPECT_EQ(info.Format, c.format);
  EXPECT_EQ(info.ViewPerspective, c.view);
  const std::u16string compression(info.Compression);
  EXPECT_EQ(compression, c.format == FORMAT_EPS ? u"None" : u"");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrologScan, ScanOfWriterOutputStopsAtFirstHexByte) {
  const std::string header = epstest::RasterEpsHeader(4, 1, 3, 0);
  const std::string path = epstest::TempPath("stop.eps");
  epstest::WriteFile(path, header + "01020304\r\n%%Trailer\r\nshowpage\r\n");
  epstest::OpenedFile file(path);
  KvFileInfo info{};
  KvInfoRequest request{file.handle, &info, nullptr, nullptr};
  ASSERT_EQ(fltInfo(&request), SUCCESS);
  EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), static_cast<int64_t>(header.size()));
}

// ScanProlog on a file, as fltInfo calls it, with what its searches cost.
struct CountedScan {
  KV_RESULT result;
  KvFileInfo info;
  eps::ScanWork work;
  int64_t size;
};
CountedScan ScanCounted(const std::string& path, const KvFileInfo& before = {}) {
  epstest::OpenedFile file(path);
  CountedScan out{};
  out.info = before;
  KvInfoRequest request{file.handle, &out.info, nullptr, nullptr};
  // The scan takes the buffer over, as it does fltInfo's.
  char* statement = static_cast<char*>(KernelAlloc(eps::kStatementBufferSize, 1, __LINE__, __FILE__));
  std::memset(statement, 0, eps::kStatementBufferSize);
  KernelRead(file.handle, statement, 30);
  out.result = eps::ScanProlog(&request, statement, out.work);
  out.size = KernelSeek(file.handle, 0, KV_SEEK_END);
  return out;
}

TEST_F(PrologScan, StatementBufferGoesFirstThenTheEntriesInTableOrder) {
  const std::string path = epstest::TempPath("release.eps");
  epstest::WriteFile(path, "%!PS-Adobe-3.0\r\n/w 6 def\r\n/hh 7 def\r\nw hh 8 m image\r\n");
  epstest::OpenedFile file(path);
  KvFileInfo info{};
  KvInfoRequest request{file.handle, &info, nullptr, nullptr};
  std::vector<kvtest::BlockRecord> releases;  // each release on this thread, in order
  KernelDebugWatchFrees(&kvtest::CollectBlock, &releases);
  const KV_RESULT r = fltInfo(&request);
  KernelDebugWatchFrees(nullptr, nullptr);
  ASSERT_EQ(r, SUCCESS);
  // The buffer, then "w 6" (allocated as long as "/w 6 def"), then "hh 7".
  std::vector<uint64_t> sizes;
  for (const kvtest::BlockRecord& release : releases) {
    if (release.size == eps::kStatementBufferSize || release.size == 8 || release.size == 9) sizes.push_back(release.size);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{eps::kStatementBufferSize, 8, 9}));
  // A guarded release names the code that made the guard, not the guard's header.
  for (const kvtest::BlockRecord& release : releases) {
    if (release.size != eps::kStatementBufferSize) continue;
    EXPECT_TRUE(release.file.ends_with("prolog_scan.cpp")) << release.file << ":" << release.line;
    EXPECT_GT(release.line, 0);
  }
}

// Definitions whose values lead on to the next name after words that name
// nothing, and lines that call the first: each call walks the whole chain,
// cutting every word, unless the scan remembers where such a walk ends.
// Interleaved, a definition comes before every call, so what was remembered
// no longer holds at the next call; all at once, the calls follow the
// definitions. Each value may begin with words of its own. An image
// statement ends the prolog.
std::string ChainedProlog(int definitions, int words, int calls, bool interleaved,
                          const std::string& lead = "") {
  std::string filler;
  for (int w = 0; w < words; ++w) filler += " w";
  std::string s = "%!PS-Adobe-3.0\n";
  for (int i = 0; i < definitions; ++i) {
    s += "/d" + std::to_string(i) + " " + lead + "d" + std::to_string(i + 1) + filler + " def\n";
    if (interleaved) s += "d0\n";
  }
  for (int c = 0; c < calls; ++c) s += "d0\n";
  return s + "10 10 8 m image\n";
}

TEST_F(PrologScan, RepeatedChainsCostTheirBytesOnce) {
  const std::string path = epstest::TempPath("chains.eps");
  epstest::WriteFile(path, ChainedProlog(eps::kMaxDefinitions, 200, 2000, false));
  const CountedScan scan = ScanCounted(path);
  // The rules' answer: no call finds the image, the last statement does.
  ASSERT_EQ(scan.result, SUCCESS);
  EXPECT_EQ(scan.info.Width, 10);
  EXPECT_EQ(scan.info.Height, 10);
  EXPECT_EQ(scan.info.BitsPerPixel, 8);
  // One walk of the chain (every definition's words, cut once) and a lookup
  // a call; without the memo each of the 2000 calls would cost as much.
  EXPECT_LE(scan.work.spent, 2 * scan.size) << scan.size;
}

TEST_F(PrologScan, ChainsThatChangeBeforeEveryCallSpendTheBudgetAndFail) {
  const std::string path = epstest::TempPath("interleaved.eps");
  epstest::WriteFile(path, ChainedProlog(eps::kMaxDefinitions, 200, 0, true));
  const CountedScan scan = ScanCounted(path);
  // Call k walks k definitions: some 50 million units in all for 200 KB,
  // twice what the budget allows.
  EXPECT_EQ(scan.result, FAILURE);
  // The budget ends it within one step of being spent.
  EXPECT_LE(scan.work.allowed, eps::kScanWorkFloor + eps::kScanWorkPerByte * scan.size);
  EXPECT_GT(scan.work.spent, scan.work.allowed);
  EXPECT_LE(scan.work.spent, scan.work.allowed + eps::kStatementBufferSize);
}

// A cycle of definitions, each value a long word and then the next name, and
// a call of every name: each step of a walk is an expansion, none a word cut
// off, and each call walks the whole cycle, as what the scan remembers is
// kept by the walk's first entry. 500 walks of 500 expansions of some 200
// units: twice the budget, spent by expansions alone.
TEST_F(PrologScan, ExpansionsAloneSpendTheBudgetAndFail) {
  const int n = eps::kMaxDefinitions;
  const std::string pad(196, 'x');
  std::string text = "%!PS-Adobe-3.0\n";
  for (int i = 0; i < n; ++i) {
    text += "/d" + std::to_string(i) + " " + pad + " d" + std::to_string((i + 1) % n) + " def\n";
  }
  for (int i = 0; i < n; ++i) text += "d" + std::to_string(i) + "\n";
  const std::string path = epstest::TempPath("cycle.eps");
  epstest::WriteFile(path, text + "10 10 8 m image\n");
  const CountedScan scan = ScanCounted(path);
  EXPECT_EQ(scan.result, FAILURE);
  EXPECT_GT(scan.work.spent, scan.work.allowed);
  EXPECT_LE(scan.work.spent, scan.work.allowed + eps::kStatementBufferSize);
}

// A budget spent while the text reads like an image statement's operands
// ("4 4 1 dK w w ..."): the scan never reached the image operator, so those
// words are no image's parameters.
TEST_F(PrologScan, TextLeftWhenTheBudgetIsSpentIsNoImage) {
  const std::string path = epstest::TempPath("operands.eps");
  epstest::WriteFile(path, ChainedProlog(eps::kMaxDefinitions, 200, 0, true, "4 4 1 "));
  KvFileInfo info{};
  info.Width = kPresetWidth;
  const CountedScan scan = ScanCounted(path, info);
  EXPECT_GT(scan.work.spent, scan.work.allowed);
  EXPECT_EQ(scan.result, FAILURE);
  EXPECT_EQ(scan.info.Width, kPresetWidth);
  EXPECT_EQ(scan.info.BitsPerPixel, 0);
}

// Ordinary prologs spend a few units a byte, far below their budget.
TEST_F(PrologScan, CorpusScansSpendAFewUnitsAByte) {
  const std::filesystem::path dir = std::filesystem::path(KV_CORPUS_DIR) / "files";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int scanned = 0;
  double most = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const CountedScan scan = ScanCounted(entry.path().string());
    if (scan.work.allowed == 0) continue;  // no PostScript header: never scanned
    ++scanned;
    most = std::max(most, static_cast<double>(scan.work.spent) / static_cast<double>(scan.size));
    EXPECT_LE(scan.work.spent, 4 * scan.size + 65536) << entry.path();
  }
  EXPECT_GT(scanned, 50);
  std::printf("most units a byte: %.2f over %d files\n", most, scanned);
}

// The image search on the writer's statements, step by step.
TEST(ImageSearch, WriterProcedureLeadsToImageStatement) {
  char s1[] = "/width 100 def", s2[] = "/height 50 def", s3[] = "/pixheight 37 def",
       s4[] = "/dopic gsave width height 8 [width 0 0 height neg 0 height] currentfile picstr readhexstring pop "
              "image grestore def";
  eps::DefinitionTable table{};
  char alias[eps::kWordSize] = "";
  eps::ScanFindings findings{0, false, false};
  for (char* s : {s1, s2, s3, s4}) {
    ASSERT_TRUE(eps::IsDefinition(s));
    ASSERT_EQ(eps::AddDefinition(table, s, alias, findings), SUCCESS);
  }
  EXPECT_STREQ(table.entries[3],
               "dopic gsave width height 8 [width 0 0 height neg 0 height] currentfile picstr readhexstring pop image "
               "grestore");
  std::vector<char> text(eps::kStatementBufferSize), word(eps::kStatementBufferSize);
  std::strcpy(text.data(), "pixwidth pixheight scale");
  EXPECT_FALSE(eps::SearchImage(table, text.data(), word.data(), findings));
  EXPECT_STREQ(text.data(), "37");
  std::strcpy(text.data(), "dopic");
  ASSERT_TRUE(eps::SearchImage(table, text.data(), word.data(), findings));
  EXPECT_STREQ(text.data(), "gsave width height 8 [width 0 0 height neg 0 height] currentfile picstr readhexstring pop image");
  EXPECT_EQ(findings.componentCount, 1);
  EXPECT_FALSE(findings.imageInDefinition);
  EXPECT_FALSE(findings.matrixSeen);
  EXPECT_STREQ(alias, "");
  eps::FreeDefinitions(table);
}

TEST(ImageSearch, BindDefinitionBecomesAlias) {
  char s[] = "/bd bind def bind def";
  eps::DefinitionTable table{};
  char alias[eps::kWordSize] = "";
  eps::ScanFindings findings{0, false, false};
  ASSERT_EQ(eps::AddDefinition(table, s, alias, findings), SUCCESS);
  EXPECT_STREQ(table.entries[0], "bd def");
  EXPECT_STREQ(alias, "bd");
  char l[] = "/ld load def bind def";  // what the reader makes of /ld {load def} bind def
  ASSERT_EQ(eps::AddDefinition(table, l, alias, findings), SUCCESS);
  EXPECT_STREQ(table.entries[1], "ld def");
  EXPECT_STREQ(alias, "ld");
  eps::FreeDefinitions(table);
}

constexpr eps::WordPick kPicked = eps::WordPick::kPicked;
constexpr eps::WordPick kNoWord = eps::WordPick::kNoWord;

struct PickCase {
  const char* text;
  int32_t n;
  eps::WordPick result;
  const char* out;  // "keep" stays when nothing is picked
};

TEST(PickWord, PicksByPositionAndLast) {
  const PickCase cases[] = {
      {"a bb ccc", 1, kPicked, "a"},    {"a bb ccc", 2, kPicked, "bb"},   {"a bb ccc", 3, kPicked, "ccc"},
      {"a bb ccc", 4, kNoWord, "keep"}, {"a bb ccc", 0, kNoWord, "keep"}, {"a bb ", 3, kNoWord, "keep"},
      {"a  b", 2, kPicked, ""},         {"a bb ccc", -1, kPicked, "ccc"}, {"abc", -1, kPicked, "abc"},
      {"", -1, kPicked, "keep"},        {"abc ", -1, kPicked, ""},        {" abc", -1, kPicked, " abc"},
      {"x\ty z", 1, kPicked, "x\ty"},
  };
  for (const PickCase& c : cases) {
    char out[eps::kStatementBufferSize] = "keep";
    EXPECT_EQ(eps::PickWord(c.text, out, c.n), c.result) << c.text << " " << c.n;
    EXPECT_STREQ(out, c.out) << c.text << " " << c.n;
  }
  const std::string longWord(150, 'w');
  char out[eps::kStatementBufferSize];
  EXPECT_EQ(eps::PickWord(("x " + longWord).c_str(), out, 2), kPicked);
  EXPECT_EQ(std::strlen(out), 99u);
  EXPECT_EQ(eps::PickWord(("x " + longWord).c_str(), out, -1), kPicked);
  EXPECT_EQ(std::strlen(out), 150u);
  EXPECT_EQ(eps::PickWord(nullptr, out, 1), eps::WordPick::kInvalidParameter);
  EXPECT_EQ(eps::PickWord("a", nullptr, 1), eps::WordPick::kInvalidParameter);
}

}  // namespace
