// Previews: `epsx save --preview tiff|epsi` and `epsx preview
// extract|strip|add`, on pictures made here and on the corpus's DOS EPS and
// EPSI files; sections checked byte for byte against the header's offsets,
// and against epstool and tiffinfo.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "dos_eps_file.h"
#include "tool_support.h"

namespace {

using namespace tooltest;

// Ends in a slash, so the tests can append a bare file name to it.
const std::string kCorpus = std::string(KV_SOURCE_DIR) + "/tests/data/corpus/files/";

// Reads four bytes at offset at, lowest byte first: 1E 00 00 00 gives 30. The step through uint8_t
// matters where char is signed: a byte such as D0 would otherwise be widened with ones and spoil
// the higher bytes. There is no range check, so at + 3 must lie inside b.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// A DOS EPS header's sections, as the format lays them out, for reading
// other writers' files (dos_eps_file.h writes them).
struct Sections {
  // Offsets are counted from the start of the file, not from the end of the header, and lengths
  // are in bytes. The order here is the order of the words in the header, which HeaderOf relies on
  // when it fills the struct by position.
  uint32_t psAt, psLength, wmfAt, wmfLength, tiffAt, tiffLength;
};
Sections HeaderOf(const std::string& b) {
  // Reads bytes 4 to 27, right after the four signature bytes, so b must be at least 28 bytes
  // long. The tests on corpus files ask IsDosEps first, which demands 30.
  return {Le32(b, 4), Le32(b, 8), Le32(b, 12), Le32(b, 16), Le32(b, 20), Le32(b, 24)};
}
bool IsDosEps(const std::string& b) {
  // 30 is the whole header: 4 signature bytes, six words of 4 bytes and a checksum of 2. The size
  // is tested first, so a true answer also means HeaderOf can read the header.
  return b.size() >= 30 && b.compare(0, 4, "\xC5\xD0\xD3\xC6") == 0;
}

// The pictures the save cases start from: colour, grey, and two levels.
enum class Kind { Colour, Grey, TwoLevels };
// The size is also written out as text in the tests below ("40 30", "Image Width: 40 Image Length:
// 30", and the 18 characters replaced in MakeFixture), so a change here must be made there too.
constexpr int kWidth = 40;
constexpr int kHeight = 30;

// Row by row from the top, three bytes a pixel for colour and one for the other kinds, with no
// padding. These are the exact bytes that previews are later compared with.
std::vector<uint8_t> Samples(Kind kind) {
  std::vector<uint8_t> s;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (kind == Kind::Colour) {
        // None of the three channels wraps: their largest values are 39 * 6 = 234, 29 * 8 = 232
        // and (39 + 29) * 3 = 204.
        s.push_back(static_cast<uint8_t>(x * 6));
        s.push_back(static_cast<uint8_t>(y * 8));
        s.push_back(static_cast<uint8_t>((x + y) * 3));
      } else if (kind == Kind::Grey) {
        // Meant to wrap at 256, which gives sharp jumps between neighbours: in the top row x = 6
        // gives 222, and x = 7 gives 259, stored as 3.
        s.push_back(static_cast<uint8_t>(x * 37 + y * 11));
      } else {
        // Blocks 3 pixels wide and 4 high, white at the top left: x = 0 to 2 gives an even sum and
        // 255, x = 3 gives 1 and so 0. With no other value present the picture fits in one bit a
        // pixel.
        s.push_back((x / 3 + y / 4) % 2 ? 0 : 255);
      }
    }
  }
  return s;
}

// The two-level picture is written as an ordinary 8-bit P5 with maximum 255. Nothing in its header
// says that one bit would do, so the EPSI cases that expect depth 1 also test that the tool finds
// this from the samples.
std::string PictureFile(Kind kind) {
  const std::vector<uint8_t> s = Samples(kind);
  return std::string(kind == Kind::Colour ? "P6" : "P5") + "\n" + std::to_string(kWidth) + " " +
         std::to_string(kHeight) + "\n255\n" + std::string(s.begin(), s.end());
}

// The picture as grey, as the tool makes colour grey.
std::string GreyOf(Kind kind) {
  const std::vector<uint8_t> s = Samples(kind);
  if (kind != Kind::Colour) return std::string(s.begin(), s.end());
  std::string g;
  // The weights add up to 1000, so white stays 255, and the 500 makes the division round to
  // nearest. The last pixel (234, 232, 204) sums to 229406, and 229906 / 1000 gives 229. Another
  // rounding here would break the exact comparisons with the tool's grey.
  for (size_t i = 0; i < s.size(); i += 3)
    g += static_cast<char>((299 * s[i] + 587 * s[i + 1] + 114 * s[i + 2] + 500) / 1000);
  return g;
}

// The EPSI block of a text: from its %%BeginPreview line through its
// %%EndPreview line; npos when there is none.
std::pair<size_t, size_t> EpsiBlock(const std::string& text) {
  // The result is a half-open range: the second offset is one past the line end of %%EndPreview,
  // so text.substr(0, begin) + text.substr(end) is the text without the block. A block that is
  // never ended gives npos as its second offset too, so callers need to test just that one.
  const size_t begin = text.find("%%BeginPreview:");
  if (begin == std::string::npos) return {std::string::npos, std::string::npos};
  size_t end = text.find("%%EndPreview", begin);
  if (end == std::string::npos) return {begin, std::string::npos};
  end = text.find_first_of("\r\n", end);
  // CR LF counts as one line end. Without this step the LF would stay behind in the text around
  // the block, and the comparisons with the stripped file would fail.
  if (text[end] == '\r' && text[end + 1] == '\n') ++end;
  return {begin, end + 1};
}

// The samples of a PBM (P4) as grey: 1 is black.
std::string PbmAsGrey(const std::string& file, int* width, int* height) {
  std::istringstream in(file);
  std::string magic;
  in >> magic >> *width >> *height;
  // Takes exactly one whitespace byte after the height, after which tellg is the offset of the
  // first sample byte. Skipping whitespace freely would be wrong here, since packed samples can
  // have the value of a space or a line feed.
  in.get();
  const std::string bits = file.substr(static_cast<size_t>(in.tellg()));
  // Rows are padded to whole bytes: a width of 40 takes 5 bytes, a width of 70 takes 9 with two
  // unused bits at the end.
  const int rowBytes = (*width + 7) / 8;
  std::string grey;
  for (int y = 0; y < *height; ++y) {
    for (int x = 0; x < *width; ++x) {
      // The leftmost pixel is the highest bit of its byte: x = 0 is byte 0 shifted by 7, x = 9 is
      // byte 1 shifted by 6.
      const bool black =
          (static_cast<uint8_t>(bits[static_cast<size_t>(y * rowBytes + x / 8)]) >> (7 - x % 8)) & 1;
      grey += static_cast<char>(black ? 0 : 255);
    }
  }
  return grey;
}

class PreviewTest : public ToolTest {
 protected:
  // The preview the filter loads in place of the PostScript, as PNM samples.
  std::string ReadBack(const std::string& eps, const char* ext) {
    // The extension picks the form of the answer: "ppm" gives three samples a pixel, "pgm" one
    // grey sample. A second call with the same extension writes over the first one's file.
    const std::string out = std::string("back.") + ext;
    // Without --skip-postscript the picture could come from the PostScript, and the comparison
    // would say nothing about the preview.
    const Outcome run = Epsx({"convert", "--skip-postscript", eps, out});
    EXPECT_EQ(run.status, 0) << run.err;
    return PnmSamples(ReadFile(Path(out)));
  }
  Outcome Tool(const std::string& program, const std::vector<std::string>& args) {
    return Run(program, args);
  }
};

// ---- epsx save --preview ---------------------------------------------------

struct SaveCase {
  // Becomes part of the test's name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  const char* name;
  Kind kind;
  const char* type;
  // TIFF: what tiffinfo names its photometric; EPSI: its depth.
  const char* photometric;
  int depth;
};

// A TIFF keeps colour, while an EPSI preview is grey at most, so the colour picture appears there
// with depth 8. The fields that do not apply to a type are null or 0 and are read in the other
// type's branch alone.
const SaveCase kSaveCases[] = {
    {"colour_tiff", Kind::Colour, "tiff", "RGB color", 0},
    {"grey_tiff", Kind::Grey, "tiff", "min-is-black", 0},
    {"two_levels_tiff", Kind::TwoLevels, "tiff", "min-is-black", 0},
    {"colour_epsi", Kind::Colour, "epsi", nullptr, 8},
    {"grey_epsi", Kind::Grey, "epsi", nullptr, 8},
    {"two_levels_epsi", Kind::TwoLevels, "epsi", nullptr, 1},
};

class SavePreview : public PreviewTest, public ::testing::WithParamInterface<SaveCase> {};

// The picture is saved twice, with and without a preview, and the plain file is the reference for
// the PostScript in both branches. The TIFF cases return early; what follows their return is for
// EPSI.
TEST_P(SavePreview, WrapsTheSavedPostScriptAndReadsBackExactly) {
  const SaveCase& c = GetParam();
  WriteFile(Path("in.pnm"), PictureFile(c.kind));
  ASSERT_EQ(Epsx({"save", "in.pnm", "plain.eps"}).status, 0);
  const Outcome saved = Epsx({"save", "--preview", c.type, "in.pnm", "out.eps"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string plain = ReadFile(Path("plain.eps"));
  const std::string out = ReadFile(Path("out.eps"));

  // The PostScript is the one saved without a preview, byte for byte.
  ASSERT_EQ(Epsx({"preview", "strip", "out.eps", "stripped.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("stripped.eps")), plain);

  const Outcome info = Epsx({"info", "--json", "out.eps"});
  // The text looked for has no closing quote after the type, so the entry may go on with more
  // words. It must be the first one in the list.
  EXPECT_NE(
      info.out.find(std::string("\"previews\":[\"") + (std::string(c.type) == "tiff" ? "TIFF" : "EPSI")),
      std::string::npos)
      << info.out;

  // Made a std::string because comparing two char pointers with == would compare addresses, not
  // text.
  if (std::string(c.type) == "tiff") {
    ASSERT_TRUE(IsDosEps(out));
    ASSERT_EQ(Tool("/usr/bin/epstool", {"--quiet", "--extract-postscript", "out.eps", "epstool.eps"}).status,
              0);
    EXPECT_EQ(ReadFile(Path("epstool.eps")), plain);
    ASSERT_EQ(Epsx({"preview", "extract", "out.eps", "preview.tif"}).status, 0);
    // This TIFF comes from the tool's own extract. It is used to rebuild the whole file below, and
    // epstool's extraction then confirms it independently, so a wrong offset cannot hide behind a
    // matching mistake in extract.
    const std::string tiff = ReadFile(Path("preview.tif"));
    // The header, the PostScript right after it, the TIFF right after that,
    // and the checksum word 0xFFFF that readers take for "not checked".
    EXPECT_EQ(out, kvtest::DosEpsOf(plain, std::nullopt, tiff));
    ASSERT_EQ(Tool("/usr/bin/epstool", {"--quiet", "--extract-preview", "out.eps", "epstool.tif"}).status, 0);
    EXPECT_EQ(ReadFile(Path("epstool.tif")), tiff);
    const Outcome described = Tool("/usr/bin/tiffinfo", {"preview.tif"});
    EXPECT_EQ(described.status, 0) << described.err;
    EXPECT_NE(described.out.find(std::string("Photometric Interpretation: ") + c.photometric),
              std::string::npos)
        << described.out;
    EXPECT_NE(described.out.find("Image Width: 40 Image Length: 30"), std::string::npos) << described.out;
    // The preview must carry the samples without loss: colour is read back as three channels, grey
    // and two levels as one.
    const std::vector<uint8_t> exact = Samples(c.kind);
    EXPECT_EQ(ReadBack("out.eps", c.kind == Kind::Colour ? "ppm" : "pgm"),
              std::string(exact.begin(), exact.end()));
    return;
  }

  ASSERT_FALSE(IsDosEps(out));
  const auto [begin, end] = EpsiBlock(out);
  // Covers a missing %%BeginPreview as well, since EpsiBlock then gives npos for both offsets.
  ASSERT_NE(end, std::string::npos);
  // Between the header comments and the prolog, as readers look for it.
  EXPECT_EQ(out.substr(0, begin) + out.substr(end), plain);
  const Outcome dump = Tool("/usr/bin/epstool", {"--dump", "out.eps"});
  EXPECT_NE(dump.out.find("preview type Interchange\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("preview " + std::to_string(begin) + " " + std::to_string(end) + "\n"),
            std::string::npos)
      << dump.out;
  std::istringstream lines(out.substr(begin, end - begin));
  std::string line;
  std::getline(lines, line);
  // The space after the depth is part of the match, so that depth 8 or 1 is not satisfied by a
  // longer number that starts with the same digit.
  EXPECT_EQ(line.rfind("%%BeginPreview: 40 30 " + std::to_string(c.depth) + " ", 0), 0u) << line;
  int count = 0;
  // getline cuts at the LF and leaves the CR on the line, hence the limit of 256 below. The loop
  // also ends when the text runs out, and an empty line fails the '%' test, because line[0] is
  // then the terminating zero.
  while (std::getline(lines, line) && line.rfind("%%EndPreview", 0) != 0) {
    EXPECT_EQ(line[0], '%');
    EXPECT_LE(line.size(), 256u);  // 255 characters and the CR
    ++count;
  }
  int announced = 0;
  // In a scanf format %% stands for one percent sign, so four of them match the two in the file.
  // The starred fields are read and dropped. If the line does not parse, announced stays 0 and the
  // comparison with count fails.
  std::sscanf(out.c_str() + begin, "%%%%BeginPreview: %*d %*d %*d %d", &announced);
  EXPECT_EQ(count, announced);
  EXPECT_EQ(ReadBack("out.eps", "pgm"), GreyOf(c.kind));
  ASSERT_EQ(Epsx({"preview", "extract", "out.eps", "preview.pnm"}).status, 0);
  const std::string pnm = ReadFile(Path("preview.pnm"));
  // extract follows the depth of the preview: one bit a pixel comes out as a packed P4, where 1 is
  // black, and eight bits as a P5. PbmAsGrey brings the first to the form GreyOf uses.
  if (c.depth == 1) {
    int w = 0, h = 0;
    ASSERT_EQ(pnm.rfind("P4\n", 0), 0u);
    EXPECT_EQ(PbmAsGrey(pnm, &w, &h), GreyOf(c.kind));
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
  } else {
    ASSERT_EQ(pnm.rfind("P5\n40 30\n255\n", 0), 0u);
    EXPECT_EQ(PnmSamples(pnm), GreyOf(c.kind));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SavePreview, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewTest, SaveWithAPreviewToStandardOutput) {
  WriteFile(Path("in.pnm"), PictureFile(Kind::Grey));
  ASSERT_EQ(Epsx({"save", "--preview", "tiff", "in.pnm", "file.eps"}).status, 0);
  // The output name "-" means standard output, which is caught here in piped.eps. It must hold the
  // same bytes as the file saved by name.
  ASSERT_EQ(Epsx({"save", "--preview", "tiff", "in.pnm", "-"}, "", Path("piped.eps").string()).status, 0);
  EXPECT_EQ(ReadFile(Path("piped.eps")), ReadFile(Path("file.eps")));
}

// A save with a preview is made in memory: nothing named appears while the
// tool is held up (here: writing to a pipe nobody reads), and a signal
// ends it though its output cannot be flushed.
TEST_F(PreviewTest, ASignalMidSaveLeavesNoTemporary) {
  // The output must be larger than the pipe can hold, commonly 65536 bytes on Linux, or the tool
  // would finish before the signal. The picture has 400 * 300 = 120000 samples.
  const int width = 400, height = 300;
  WriteFile(Path("in.pgm"), Pgm(width, height, Pattern(width, height)));
  const fs::path tmp = Path("tmp");
  fs::create_directory(tmp);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  std::vector<std::string> env{"TMPDIR=" + tmp.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited TMPDIR is left out so that the one set above is the sole entry; with two,
    // which one counts would depend on the reader. 7 is the length of "TMPDIR=".
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete before this loop: a later
  // push_back could move the strings and leave the pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{
      std::string(KV_BINARY_DIR) + "/bin/epsx", "save", "--preview", "tiff", "in.pgm", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // If the child kept the read end, the pipe would still have a reader after the test closes its
  // own, and the child's writes would never fail as broken.
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // Held up once its first bytes are in the pipe (a generous bound).
  struct pollfd ready = {pipeEnds[0], POLLIN, 0};
  // poll looks at the pipe without taking anything out. Reading here would make room and let the
  // tool go on writing, when the test needs it stuck.
  EXPECT_EQ(::poll(&ready, 1, 60000), 1) << "epsx wrote nothing";
  EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary with a name while the save is held up";
  ::kill(pid, SIGTERM);
  // It ends within its grace period, though its output is stuck: a hang
  // check, with a bound well past that period.
  int status = 0;
  bool ended = false;
  // Asks every 20 milliseconds without blocking, so that a tool that hangs fails the test instead
  // of holding it up. The read end stays open all this time: closing it earlier could end the tool
  // through a broken pipe rather than through the signal.
  for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !ended && std::chrono::steady_clock::now() < bound;) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kills and collects the child so that none outlives the test. The status is then that of a
  // killed process, and the check of the exit code fails as well.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(pipeEnds[0]);
  EXPECT_TRUE(ended) << "epsx did not end after SIGTERM";
  // The tool must catch the signal and exit by itself with 128 + 15 = 143. A process that SIGTERM
  // simply kills has not exited in the sense of WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_TRUE(fs::is_empty(tmp));
}

// ---- the corpus: other writers' files ----------------------------------------

struct CorpusCase {
  const char* file;
  bool tiff;  // the section extract takes: TIFF, else WMF
};

const CorpusCase kDosCorpus[] = {
    {"tool_epstool_t4_pnmtops_grey.eps", true},                 // TIFF after the PostScript
    {"repo_exiv2_eps-flat_photoshop-e9-win-doseps.eps", true},  // TIFF before it
    {"deb_fithesis-base_ai8_dos-tiff.eps", true},
    {"tool_epstool_wmf_pnmtops_grey.eps", false},
};

class DosCorpus : public PreviewTest, public ::testing::WithParamInterface<CorpusCase> {};

// The expected bytes are cut from the file with the offsets in its own header, read here and not
// by the tool. The cases differ in the kind of preview and in its place before or after the
// PostScript.
TEST_P(DosCorpus, ExtractAndStripGiveTheSectionsByteForByte) {
  const CorpusCase& c = GetParam();
  const std::string in = kCorpus + c.file;
  const std::string file = ReadFile(in);
  ASSERT_TRUE(IsDosEps(file));
  const Sections s = HeaderOf(file);
  ASSERT_EQ(Epsx({"preview", "extract", in, "preview.bin"}).status, 0);
  EXPECT_EQ(ReadFile(Path("preview.bin")),
            c.tiff ? file.substr(s.tiffAt, s.tiffLength) : file.substr(s.wmfAt, s.wmfLength));
  ASSERT_EQ(Epsx({"preview", "strip", in, "plain.eps"}).status, 0);
  const std::string plain = ReadFile(Path("plain.eps"));
  EXPECT_EQ(plain, file.substr(s.psAt, s.psLength));
  ASSERT_EQ(Tool("/usr/bin/epstool", {"--quiet", "--extract-postscript", in, "epstool.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("epstool.eps")), plain);
  // epstool gives a WMF preview a placeable header of its own; a TIFF it
  // gives as it is.
  if (c.tiff) {
    ASSERT_EQ(Tool("/usr/bin/epstool", {"--quiet", "--extract-preview", in, "epstool.tif"}).status, 0);
    EXPECT_EQ(ReadFile(Path("epstool.tif")), ReadFile(Path("preview.bin")));
  }
}

// A file with both previews gives its TIFF.
TEST_F(PreviewTest, ExtractTakesTheTiffOfAFileWithBoth) {
  // The two previews are plain words, not real pictures, so the test also shows that extract hands
  // a section over without parsing it.
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n", wmf = "the WMF",
                    tiff = "the TIFF";
  WriteFile(Path("both.eps"), kvtest::DosEpsOf(ps, wmf, tiff));
  ASSERT_EQ(Epsx({"preview", "extract", "both.eps", "preview.bin"}).status, 0);
  EXPECT_EQ(ReadFile(Path("preview.bin")), tiff);
  ASSERT_EQ(Epsx({"preview", "strip", "both.eps", "plain.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("plain.eps")), ps);
}

INSTANTIATE_TEST_SUITE_P(Corpus, DosCorpus, ::testing::ValuesIn(kDosCorpus), [](const auto& info) {
  std::string name = info.param.file;
  // gtest takes no dots or dashes in a test name, so "grey.eps" becomes "grey_eps". The cast to
  // unsigned char is needed because isalnum is undefined for negative values.
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
});

const char* const kEpsiCorpus[] = {
    "tool_epstool_i_pnmtops_grey.epsi",       // 1 bit
    "tool_gs_ps2epsi_pnmtops_grey.epsi",      // 8 bits
    "deb_cdlabelgen_recycle_epsi.eps",        // one line more than announced
    "tool_im_epsi_rgb70x46.epsi",             // a blank line before %%EndPreview
    "repo_exiv2_eps-flat_inkscape-epsi.eps",  // 8 bits, one line more
};

class EpsiCorpus : public PreviewTest, public ::testing::WithParamInterface<const char*> {};

// These files come from other programs, and some have more lines than they announce or a blank
// one. The block is therefore expected to go up to its %%EndPreview line, whatever number of lines
// the first line gives.
TEST_P(EpsiCorpus, StripTakesOutThePreviewLinesAndExtractGivesItsPicture) {
  const std::string in = kCorpus + GetParam();
  const std::string file = ReadFile(in);
  const auto [begin, end] = EpsiBlock(file);
  ASSERT_NE(end, std::string::npos);
  ASSERT_EQ(Epsx({"preview", "strip", in, "plain.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("plain.eps")), file.substr(0, begin) + file.substr(end));

  int width = 0, height = 0, depth = 0;
  ASSERT_EQ(std::sscanf(file.c_str() + begin, "%%%%BeginPreview: %d %d %d", &width, &height, &depth), 3);
  ASSERT_EQ(Epsx({"preview", "extract", in, "preview.pnm"}).status, 0);
  const std::string pnm = ReadFile(Path("preview.pnm"));
  // There is no known original for these pictures, so two ways through the tool are compared: what
  // extract writes and what convert loads in place of the PostScript.
  const std::string loaded = ReadBack(in, "pgm");
  if (depth == 1) {
    int w = 0, h = 0;
    ASSERT_EQ(pnm.rfind("P4\n", 0), 0u);
    EXPECT_EQ(PbmAsGrey(pnm, &w, &h), loaded);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
  } else {
    ASSERT_EQ(pnm.rfind("P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n", 0), 0u);
    EXPECT_EQ(PnmSamples(pnm), loaded);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, EpsiCorpus, ::testing::ValuesIn(kEpsiCorpus), [](const auto& info) {
  std::string name = info.param;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
});

// ---- epsx preview add: drawn by the renderer at 72 dpi -----------------------

struct AddCase {
  const char* name;
  const char* type;
  Kind kind;
  // TIFF: the photometric; EPSI: the depth.
  const char* photometric;
  int depth;
};

// Colour is missing here because a saved picture is not its source: the test after this group
// takes a colour page from the corpus.
const AddCase kAddCases[] = {
    {"grey_tiff", "tiff", Kind::Grey, "min-is-black", 0},
    {"grey_epsi", "epsi", Kind::Grey, nullptr, 8},
    {"two_levels_epsi", "epsi", Kind::TwoLevels, nullptr, 1},
};

class AddPreview : public PreviewTest, public ::testing::WithParamInterface<AddCase> {};

// The expected preview size is not fixed here but derived from the bounding box that save wrote. A
// box of 10 20 50 50, for example, would call for a preview of 40 by 30.
TEST_P(AddPreview, KeepsThePostScriptAndDrawsThePreviewAtTheBox) {
  const AddCase& c = GetParam();
  WriteFile(Path("in.pnm"), PictureFile(c.kind));
  ASSERT_EQ(Epsx({"save", "in.pnm", "plain.eps"}).status, 0);
  const Outcome added = Epsx({"preview", "add", "--type", c.type, "plain.eps", "out.eps"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string plain = ReadFile(Path("plain.eps"));
  ASSERT_EQ(Epsx({"preview", "strip", "out.eps", "stripped.eps"}).status, 0);
  EXPECT_EQ(ReadFile(Path("stripped.eps")), plain);
  // The box of the saved picture, in points: one preview pixel each at 72 dpi.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_EQ(std::sscanf(plain.c_str() + plain.find("%%BoundingBox:"), "%%%%BoundingBox: %d %d %d %d", &x0,
                        &y0, &x1, &y1),
            4);
  // With --skip-postscript the size reported is that of the preview, which is what the box is
  // compared with.
  const Outcome info = Epsx({"info", "--json", "--skip-postscript", "out.eps"});
  EXPECT_NE(info.out.find("\"width\":" + std::to_string(x1 - x0) + ",\"height\":" + std::to_string(y1 - y0)),
            std::string::npos)
      << info.out;
  const std::string out = ReadFile(Path("out.eps"));
  if (std::string(c.type) == "tiff") {
    ASSERT_TRUE(IsDosEps(out));
    const Sections s = HeaderOf(out);
    EXPECT_EQ(out.substr(s.psAt, s.psLength), plain);
    ASSERT_EQ(Epsx({"preview", "extract", "out.eps", "preview.tif"}).status, 0);
    const Outcome described = Tool("/usr/bin/tiffinfo", {"preview.tif"});
    EXPECT_NE(described.out.find(std::string("Photometric Interpretation: ") + c.photometric),
              std::string::npos)
        << described.out;
    return;
  }
  EXPECT_NE(out.find("%%BeginPreview: " + std::to_string(x1 - x0) + " " + std::to_string(y1 - y0) + " " +
                     std::to_string(c.depth) + " "),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddPreview, ::testing::ValuesIn(kAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A colour page gets a colour TIFF: another writer's colour DOS EPS file,
// stripped, then given a preview of its own.
TEST_F(PreviewTest, AddGivesAColourPageAnRgbTiff) {
  // The strip is needed first: add refuses a file that already has a preview, as the cases
  // tiff_already and epsi_already show.
  ASSERT_EQ(
      Epsx({"preview", "strip", kCorpus + "tool_epstool_t6p_reverse_pnmtops_rgb.eps", "plain.eps"}).status,
      0);
  ASSERT_EQ(Epsx({"preview", "add", "--type", "tiff", "plain.eps", "out.eps"}).status, 0);
  ASSERT_EQ(Epsx({"preview", "extract", "out.eps", "preview.tif"}).status, 0);
  const Outcome described = Tool("/usr/bin/tiffinfo", {"preview.tif"});
  EXPECT_NE(described.out.find("Photometric Interpretation: RGB color"), std::string::npos) << described.out;
  ASSERT_EQ(Tool("/usr/bin/epstool", {"--quiet", "--extract-postscript", "out.eps", "epstool.eps"}).status,
            0);
  EXPECT_EQ(ReadFile(Path("epstool.eps")), ReadFile(Path("plain.eps")));
}

// ---- what is refused ------------------------------------------------------------

struct Refusal {
  const char* name;
  const char* fixture;  // made by MakeFixture
  // The words between "preview" and the two file names, which the test adds itself.
  std::vector<std::string> action;
  const char* code;
};

class Refused : public PreviewTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  // Makes sound files with save first and then damages a copy in one place, so that a refusal can
  // be put down to that one change. A name that matches none of the branches would leave the
  // fixture empty.
  void MakeFixture(const std::string& name) {
    WriteFile(Path("in.pnm"), PictureFile(Kind::Grey));
    ASSERT_EQ(Epsx({"save", "in.pnm", "plain.eps"}).status, 0);
    ASSERT_EQ(Epsx({"save", "--preview", "tiff", "in.pnm", "tiff.eps"}).status, 0);
    ASSERT_EQ(Epsx({"save", "--preview", "epsi", "in.pnm", "epsi.eps"}).status, 0);
    std::string dos = ReadFile(Path("tiff.eps"));
    std::string epsi = ReadFile(Path("epsi.eps"));
    std::string bytes;
    if (name == "picture") bytes = ReadFile(Path("in.pnm"));
    if (name == "plain") bytes = ReadFile(Path("plain.eps"));
    if (name == "tiff") bytes = dos;
    if (name == "epsi") bytes = epsi;
    const Sections h = HeaderOf(dos);
    // Everything after the 30-byte header. The offsets in the header count from the start of the
    // file, so they stay right as long as a header of the same length is put before this.
    const std::string body = dos.substr(30);
    // The TIFF is the last section of a saved file, so one byte more than its length reaches past
    // the end.
    if (name == "tiff_past_end")
      bytes = kvtest::DosEps(h.psAt, h.psLength, 0, 0, h.tiffAt, h.tiffLength + 1, body);
    // Offset 10 lies within the 30 bytes of the header, where no section can start.
    if (name == "postscript_in_header")
      bytes = kvtest::DosEps(10, h.psLength, 0, 0, h.tiffAt, h.tiffLength, body);
    if (name == "no_postscript") bytes = kvtest::DosEps(0, 0, 0, 0, h.tiffAt, h.tiffLength, body);
    // 20 bytes keep the signature, so the file is still taken for a DOS EPS, but the header breaks
    // off before the TIFF's offset.
    if (name == "header_cut") bytes = dos.substr(0, 20);
    // The preview is looked for before the program only, as the filter does.
    if (name == "epsi_after_program") {
      bytes = "%!PS-Adobe-3.0 EPSF-3.0\n/a 1 def\n%%BeginPreview: 1 1 1 1\n% 00\n%%EndPreview\n";
    }
    if (name == "epsi_unended") {
      bytes = epsi;
      // Takes out the 14 characters of the line, its CR LF included, and leaves the preview's data
      // lines in place.
      bytes.erase(bytes.find("%%EndPreview"), std::strlen("%%EndPreview\r\n"));
    }
    if (name == "epsi_bad_line") {
      bytes = epsi;
      // 18 is the length of "%%BeginPreview: 40". The replacement is just as long, so the width
      // alone becomes unreadable and nothing after it moves.
      bytes.replace(bytes.find("%%BeginPreview: 40"), 18, "%%BeginPreview: xx");
    }
    WriteFile(Path("fixture.eps"), bytes);
  }
};

// Three kinds of refusal are kept apart: a file that is no EPS, a sound file that lacks what was
// asked for or already has it, and a damaged one. Several fixtures appear with two actions, since
// each action must find the fault for itself.
const Refusal kRefusals[] = {
    {"not_eps_extract", "picture", {"extract"}, "ERROR_INVALID_FORMAT"},
    {"not_eps_add", "picture", {"add", "--type", "tiff"}, "ERROR_INVALID_FORMAT"},
    {"no_preview_extract", "plain", {"extract"}, "ERROR_EPS_NO_SECTION"},
    {"no_preview_strip", "plain", {"strip"}, "ERROR_EPS_NO_SECTION"},
    {"epsi_after_program_extract", "epsi_after_program", {"extract"}, "ERROR_EPS_NO_SECTION"},
    {"epsi_after_program_strip", "epsi_after_program", {"strip"}, "ERROR_EPS_NO_SECTION"},
    {"tiff_already", "tiff", {"add", "--type", "epsi"}, "ERROR_NOT_SUPPORTED"},
    {"epsi_already", "epsi", {"add", "--type", "tiff"}, "ERROR_NOT_SUPPORTED"},
    {"tiff_past_end_extract", "tiff_past_end", {"extract"}, "ERROR_DAMAGED_FILE"},
    {"tiff_past_end_strip", "tiff_past_end", {"strip"}, "ERROR_DAMAGED_FILE"},
    {"postscript_in_header", "postscript_in_header", {"strip"}, "ERROR_DAMAGED_FILE"},
    {"no_postscript", "no_postscript", {"extract"}, "ERROR_DAMAGED_FILE"},
    {"header_cut", "header_cut", {"strip"}, "ERROR_DAMAGED_FILE"},
    {"epsi_unended_strip", "epsi_unended", {"strip"}, "ERROR_DAMAGED_FILE"},
    {"epsi_unended_add", "epsi_unended", {"add", "--type", "tiff"}, "ERROR_DAMAGED_FILE"},
    {"epsi_bad_line", "epsi_bad_line", {"extract"}, "ERROR_DAMAGED_FILE"},
};

TEST_P(Refused, WithItsCodeAndNoOutput) {
  const Refusal& c = GetParam();
  MakeFixture(c.fixture);
  // The output exists beforehand, so the last check catches a tool that empties or replaces its
  // target before it has found the input to be bad.
  WriteFile(Path("out.bin"), "kept");
  std::vector<std::string> args{"preview"};
  args.insert(args.end(), c.action.begin(), c.action.end());
  args.insert(args.end(), {"fixture.eps", "out.bin"});
  const Outcome run = Epsx(args);
  // Status 1 is for an input that is refused; a wrong command line gives 2, as UsageErrors checks.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(c.code), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(Path("out.bin")), "kept");
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewTest, UsageErrors) {
  WriteFile(Path("in.pnm"), PictureFile(Kind::Grey));
  // In order: no action, an unknown action, no output, add without a type, an unknown type, a type
  // where none is taken, the same file as input and output, and an unknown type for save. The
  // input is a picture and no EPS, which a well-formed preview command refuses with status 1, so
  // status 2 shows that the arguments were judged first.
  const std::vector<std::vector<std::string>> cases = {
      {"preview"},
      {"preview", "bogus", "in.pnm", "out.eps"},
      {"preview", "extract", "in.pnm"},
      {"preview", "add", "in.pnm", "out.eps"},
      {"preview", "add", "--type", "png", "in.pnm", "out.eps"},
      {"preview", "extract", "--type", "tiff", "in.pnm", "out.eps"},
      {"preview", "strip", "in.pnm", "in.pnm"},
      {"save", "--preview", "png", "in.pnm", "out.eps"},
  };
  for (const auto& args : cases) {
    const Outcome run = Epsx(args);
    EXPECT_EQ(run.status, 2) << args[1] << " " << run.err;
    EXPECT_FALSE(fs::exists(Path("out.eps")));
  }
}

}  // namespace
