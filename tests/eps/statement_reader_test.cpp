// Statement reader: normalised statements and the exact file position after
// each, on real files read through the kernel.
#include <cstring>

#include "eps_test_support.h"
#include "statement_reader.h"

namespace {

using epstest::EpsTest;

struct Expect {
  KV_RESULT result;
  std::string text;  // buffer contents after the call
  int64_t position;  // -1: not checked
};
struct ReaderCase {
  const char* name;
  std::string input;
  std::string alias;
  std::vector<Expect> expect;
};

const std::string kDopic =
    "/dopic {\r\ngsave\r\nwidth height 8\r\n[width 0 0 height neg 0 height]\r\n"
    "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n} def\r\n";

std::vector<ReaderCase> Cases() {
  return {
      {"header", "%!PS-Adobe-3.0 EPSF-3.0\r\n", "", {{1, "%!PS-Adobe-3.0 EPSF-3.0", 25}}},
      {"definition", "/width 640 def\r\n", "", {{1, "/width 640 def", 16}}},
      {"definition_lf", "/width 640 def\nx\n", "", {{1, "/width 640 def", 15}, {1, "x", 17}}},
      {"procedure_over_lines", kDopic, "",
       {{1,
         "/dopic gsave width height 8 [width 0 0 height neg 0 height] currentfile picstr readhexstring pop image "
         "grestore def",
         static_cast<int64_t>(kDopic.size())}}},
      {"two_definitions_on_a_line", "/a 1 def /b 2 def\r\n", "", {{1, "/a 1 def", 8}, {1, " /b 2 def", 19}}},
      {"def_inside_braces", "/bd {bind def} bind def\r\n", "", {{1, "/bd bind def bind def", 25}}},
      {"alias_closes_all_names", "/x 100 bd\r\n", "bd", {{1, "/x 100 bd", 11}}},
      {"alias_closes_one_name", "/x /y 1 bd\r\nz def\r\n", "bd", {{1, "/x /y 1 bd z def", 19}}},
      {"undef_closes_like_def", "/a undef\r\n", "", {{1, "/a undef", 10}}},
      {"slash_before_digit", "%%CreationDate: 12/31/99\r\n", "", {{1, "%%CreationDate: 12/31/99", 26}}},
      {"line_without_letter_vanishes", "12 34\r\nabc\r\n", "", {{1, "12 34abc", 12}}},
      {"tabs_and_blanks_fold", "\tgo  on\t\tnow\r\n", "", {{1, "\tgo on now", 14}}},
      {"blank_lines_skipped", "\r\n\r\n  \r\nword\r\n", "", {{1, "  word", 14}}},
      {"brackets_stay", "[1 2] x\r\n", "", {{1, "[1 2] x", 9}}},
      {"cr_without_lf", "abc\rX\r\n", "", {{-1, "abc", 5}}},
      {"cr_only_line_ends", "%!PS\rnext\r", "", {{-1, "%!PS", 6}}},
      {"last_line_without_end", "abc def", "", {{-1, "abc def", 7}}},
      {"end_keeps_previous_statement", "abc\r\n", "", {{1, "abc", 5}, {-1, "abc", 5}}},
      {"statement_at_limit", std::string(4997, 'a') + "\r\n", "", {{1, std::string(4997, 'a'), 4999}}},
      {"statement_past_limit", std::string(4998, 'a') + "\r\n", "", {{-1, std::string(4998, 'a'), 4999}}},
      // At 4997 characters one byte would write a space, a "/" and itself:
      // the terminator would land past the buffer, so the read is refused.
      {"three_writes_at_limit", "/" + std::string(4996, 'a') + " /b def\r\n", "",
       {{-1, "/" + std::string(4996, 'a'), 5000}}},
  };
}

class StatementReaderTest : public EpsTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(StatementReaderTest, ReadsStatementsAndLeavesExactPosition) {
  const ReaderCase& c = GetParam();
  const std::string path = epstest::TempPath("input.ps");
  epstest::WriteFile(path, c.input);
  epstest::OpenedFile file(path);
  ASSERT_NE(file.handle, KV_INVALID_HANDLE);
  // One byte more than the reader may use, to catch an overrun.
  std::vector<char> buffer(eps::kStatementBufferSize + 1, '#');
  buffer[0] = 0;
  for (size_t i = 0; i < c.expect.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(eps::ReadStatement(file.handle, buffer.data(), c.alias.c_str()), c.expect[i].result);
    EXPECT_EQ(std::string(buffer.data()), c.expect[i].text);
    EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), c.expect[i].position);
    EXPECT_EQ(buffer[eps::kStatementBufferSize], '#');
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatementReaderTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EpsTest, ReaderRefusesMissingHandleOrBuffer) {
  char buffer[eps::kStatementBufferSize] = "untouched";
  EXPECT_EQ(eps::ReadStatement(KV_INVALID_HANDLE, buffer, ""), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(buffer, "untouched");
  const std::string path = epstest::TempPath("x.ps");
  epstest::WriteFile(path, "abc\r\n");
  epstest::OpenedFile file(path);
  EXPECT_EQ(eps::ReadStatement(file.handle, nullptr, ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), 0);
}

}  // namespace
