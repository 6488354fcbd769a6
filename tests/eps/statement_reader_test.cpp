// Statement reader: normalised statements and the exact file position after
// each, on real files read through the kernel.
#include <cstring>

#include "eps_test_support.h"
#include "statement_reader.h"

namespace {

using epstest::EpsTest;
// This file's suite, on the fixture that checks every block and handle came back.
using StatementReader = EpsTest;

constexpr eps::StatementRead kRead = eps::StatementRead::kStatement;
constexpr eps::StatementRead kNone = eps::StatementRead::kNoStatement;

struct Expect {
  eps::StatementRead result;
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
      {"header", "%!PS-Adobe-3.0 EPSF-3.0\r\n", "", {{kRead, "%!PS-Adobe-3.0 EPSF-3.0", 25}}},
      {"definition", "/width 640 def\r\n", "", {{kRead, "/width 640 def", 16}}},
      {"definition_lf", "/width 640 def\nx\n", "", {{kRead, "/width 640 def", 15}, {kRead, "x", 17}}},
      {"procedure_over_lines", kDopic, "",
       {{kRead,
         "/dopic gsave width height 8 [width 0 0 height neg 0 height] currentfile picstr readhexstring pop image "
         "grestore def",
         static_cast<int64_t>(kDopic.size())}}},
      {"two_definitions_on_a_line", "/a 1 def /b 2 def\r\n", "", {{kRead, "/a 1 def", 8}, {kRead, " /b 2 def", 19}}},
      {"def_inside_braces", "/bd {bind def} bind def\r\n", "", {{kRead, "/bd bind def bind def", 25}}},
      {"alias_closes_all_names", "/x 100 bd\r\n", "bd", {{kRead, "/x 100 bd", 11}}},
      {"alias_closes_one_name", "/x /y 1 bd\r\nz def\r\n", "bd", {{kRead, "/x /y 1 bd z def", 19}}},
      {"undef_closes_like_def", "/a undef\r\n", "", {{kRead, "/a undef", 10}}},
      {"slash_before_digit", "%%CreationDate: 12/31/99\r\n", "", {{kRead, "%%CreationDate: 12/31/99", 26}}},
      {"line_without_letter_vanishes", "12 34\r\nabc\r\n", "", {{kRead, "12 34abc", 12}}},
      {"tabs_and_blanks_fold", "\tgo  on\t\tnow\r\n", "", {{kRead, "\tgo on now", 14}}},
      {"blank_lines_skipped", "\r\n\r\n  \r\nword\r\n", "", {{kRead, "  word", 14}}},
      {"brackets_stay", "[1 2] x\r\n", "", {{kRead, "[1 2] x", 9}}},
      {"cr_without_lf", "abc\rX\r\n", "", {{kNone, "abc", 5}}},
      {"cr_only_line_ends", "%!PS\rnext\r", "", {{kNone, "%!PS", 6}}},
      {"last_line_without_end", "abc def", "", {{kNone, "abc def", 7}}},
      {"end_keeps_previous_statement", "abc\r\n", "", {{kRead, "abc", 5}, {kNone, "abc", 5}}},
      {"statement_at_limit", std::string(4997, 'a') + "\r\n", "", {{kRead, std::string(4997, 'a'), 4999}}},
      {"statement_past_limit", std::string(4998, 'a') + "\r\n", "", {{kNone, std::string(4998, 'a'), 4999}}},
      // At 4997 characters one byte would write a space, a "/" and itself:
      // the terminator would land past the buffer, so the read is refused.
      {"three_writes_at_limit", "/" + std::string(4996, 'a') + " /b def\r\n", "",
       {{kNone, "/" + std::string(4996, 'a'), 5000}}},
      // Inside braces "def" closes a name once a "/" was met after text.
      {"def_in_braces_after_slash_closes", "/p {/q 1 def} def\r\n/w 5 def\r\n", "",
       {{kRead, "/p /q 1 def def", 19}, {kRead, "/w 5 def", 29}}},
      // Inside braces the alias closes nothing.
      {"alias_in_braces_closes_nothing", "/p {\r\n/q 1 bd} bd\r\n/w 5 def\r\nz def\r\n", "bd",
       {{kRead, "/p /q 1 bd bd /w 5 def z def", 36}}},
  };
}

// The ways to the bytes the rules are read through.
enum class Source { kByteByByte, kWindow, kStream };

struct SourceCase {
  ReaderCase reader;
  Source source;
};

std::vector<SourceCase> SourceCases() {
  std::vector<SourceCase> all;
  for (const Source source : {Source::kByteByByte, Source::kWindow, Source::kStream}) {
    for (const ReaderCase& c : Cases()) all.push_back({c, source});
  }
  return all;
}

std::string SourceName(Source source) {
  switch (source) {
    case Source::kByteByByte: return "byte";
    case Source::kWindow: return "window";
    case Source::kStream: return "stream";
  }
  return "";
}

void PrintTo(const SourceCase& c, std::ostream* os) { *os << SourceName(c.source) << " " << c.reader.name; }

// A statement before the case's text: at the start of a file the windowed
// sources cannot seek back and read byte by byte, so the case itself starts
// at byte 2.
const std::string kLead = "x\n";

class StatementReaderTest : public EpsTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(StatementReaderTest, ReadsStatementsAndLeavesExactPosition) {
  const ReaderCase& c = GetParam().reader;
  const Source source = GetParam().source;
  const std::string path = epstest::TempPath("input.ps");
  epstest::WriteFile(path, kLead + c.input);
  epstest::OpenedFile file(path);
  ASSERT_NE(file.handle, KV_INVALID_HANDLE);
  // One byte more than the reader may use, to catch an overrun.
  std::vector<char> buffer(eps::kStatementBufferSize + 1, '#');
  const int64_t lead = static_cast<int64_t>(kLead.size());
  {
    eps::StatementStream stream(file.handle);
    auto read = [&]() {
      switch (source) {
        case Source::kByteByByte: return eps::ReadStatementByteByByte(file.handle, buffer.data(), c.alias.c_str());
        case Source::kWindow: return eps::ReadStatement(file.handle, buffer.data(), c.alias.c_str());
        case Source::kStream: return eps::ReadStatement(stream, buffer.data(), c.alias.c_str());
      }
      return eps::StatementRead::kInvalidParameter;
    };
    ASSERT_EQ(read(), kRead);
    ASSERT_STREQ(buffer.data(), "x");
    buffer[0] = 0;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(read(), c.expect[i].result);
      EXPECT_EQ(std::string(buffer.data()), c.expect[i].text);
      // A stream holds its read-ahead until it goes.
      if (source != Source::kStream) {
        EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), lead + c.expect[i].position);
      }
      EXPECT_EQ(buffer[eps::kStatementBufferSize], '#');
    }
  }
  EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), lead + c.expect.back().position);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatementReaderTest, ::testing::ValuesIn(SourceCases()), [](const auto& info) {
  return SourceName(info.param.source) + "_" + info.param.reader.name;
});

TEST_F(StatementReader, ReaderRefusesMissingHandleOrBuffer) {
  char buffer[eps::kStatementBufferSize] = "untouched";
  EXPECT_EQ(eps::ReadStatement(KV_INVALID_HANDLE, buffer, ""), eps::StatementRead::kInvalidParameter);
  EXPECT_STREQ(buffer, "untouched");
  const std::string path = epstest::TempPath("x.ps");
  epstest::WriteFile(path, "abc\r\n");
  epstest::OpenedFile file(path);
  EXPECT_EQ(eps::ReadStatement(file.handle, nullptr, ""), eps::StatementRead::kInvalidParameter);
  EXPECT_EQ(KernelSeek(file.handle, 0, KV_SEEK_CUR), 0);
}

}  // namespace
