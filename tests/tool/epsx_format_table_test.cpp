// The table of output formats against what the tool does and says: every
// name and extension finds its row, each row's writer and reader agree and
// only its own recogniser claims its files, the largest sides are the
// encoders' own, and the help texts and usage messages list exactly the
// table's formats (and the kernel's filters).
#include <cstdio>
#include <map>

#include "epsx.h"
#include "tool_support.h"

namespace tooltest {
namespace {

using epsx::OutputFormat;
using epsx::PictureFormat;

// The test's own joining, so that a list in a message is compared with the
// table's rows, not with the tool's way of listing them.
std::string Listed(const std::vector<std::string>& items, const std::string& last) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
  return text;
}

template <class Pick, class Name>
std::string Rows(Pick pick, Name name, const std::string& last) {
  std::vector<std::string> items;
  for (const OutputFormat& f : epsx::OutputFormats()) {
    if (pick(f)) items.push_back(name(f));
  }
  return Listed(items, last);
}

const auto kEvery = [](const OutputFormat&) { return true; };
const auto kTitle = [](const OutputFormat& f) { return std::string(f.Title); };

std::string Extensions(const std::string& last) {
  std::vector<std::string> items;
  for (const OutputFormat& f : epsx::OutputFormats()) {
    for (const char* e : f.Extensions) {
      if (e != nullptr) items.push_back(std::string(".") + e);
    }
  }
  return Listed(items, last);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Text with every run of blanks and line breaks made one space: the
// layout of a help text is not what is compared.
std::string Flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// What a format's writer puts out for a picture, through WritePicture.
struct Written {
  epsx::Failure failure;
  std::vector<uint8_t> bytes;
};

Written Write(const epsx::Picture& picture, PictureFormat format) {
  Written w;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return w;
  epsx::OutputSettings settings;
  settings.Format = format;
  w.failure = epsx::WritePicture(file, picture, settings);
  std::fflush(file);
  std::rewind(file);
  int c;
  while ((c = std::fgetc(file)) != EOF) w.bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return w;
}

epsx::Picture Gradient(int32_t width, int32_t height, int32_t channels) {
  epsx::Picture p;
  p.Width = width;
  p.Height = height;
  p.Channels = channels;
  p.Pixels.resize(static_cast<size_t>(width) * height * channels);
  for (size_t i = 0; i < p.Pixels.size(); ++i) p.Pixels[i] = static_cast<uint8_t>(i * 29 % 251);
  return p;
}

TEST(FormatTable, EveryNameAndExtensionFindsItsRow) {
  std::map<std::string, int> extensionsSeen;
  for (const OutputFormat& f : epsx::OutputFormats()) {
    SCOPED_TRACE(f.Name);
    EXPECT_EQ(&epsx::FormatOf(f.Format), &f);
    for (const std::string& word : {std::string(f.Name), Upper(f.Name)}) {
      PictureFormat found = PictureFormat::Png;
      ASSERT_TRUE(epsx::FormatFromWord(word, &found)) << word;
      EXPECT_EQ(found, f.Format);
    }
    ASSERT_NE(f.Extensions[0], nullptr);
    EXPECT_STREQ(epsx::FormatExtension(f.Format), f.Extensions[0]);
    for (const char* e : f.Extensions) {
      if (e == nullptr) continue;
      ++extensionsSeen[e];
      for (const std::string& name : {std::string("a.b/picture.") + e, "picture." + Upper(e)}) {
        PictureFormat found = PictureFormat::Png;
        ASSERT_TRUE(epsx::FormatFromName(name, &found)) << name;
        EXPECT_EQ(found, f.Format) << name;
      }
    }
    EXPECT_EQ(epsx::FormatTakesAlpha(f.Format), f.Alpha);
    EXPECT_EQ(epsx::FormatTakesQuality(f.Format), f.Quality != epsx::QualityUse::None);
    EXPECT_EQ(epsx::FormatTakesLevel(f.Format), f.TakesLevel);
  }
  for (const auto& [extension, rows] : extensionsSeen) EXPECT_EQ(rows, 1) << extension << " names two formats";
  PictureFormat untouched = PictureFormat::Png;
  for (const char* name : {"picture.gif", "picture", "a.png/picture", "picture."}) {
    EXPECT_FALSE(epsx::FormatFromName(name, &untouched)) << name;
  }
  EXPECT_FALSE(epsx::FormatFromWord("gif", &untouched));
}

// Each format writes grey and colour in the channels its row says; a format
// with a reader reads its own file back (lossless ones to the very samples),
// and no other row's recogniser claims that file.
TEST(FormatTable, WritersAndReadersOfARowAgree) {
  for (const OutputFormat& f : epsx::OutputFormats()) {
    if (epsx::FormatIsVector(f.Format)) continue;  // written from documents: tool.vector_outputs
    for (const int32_t channels : {1, 3}) {
      SCOPED_TRACE(std::string(f.Name) + (channels == 1 ? " grey" : " colour"));
      const epsx::Picture picture = Gradient(7, 5, channels);
      const Written w = Write(picture, f.Format);
      ASSERT_EQ(w.failure.code, SUCCESS) << w.failure.detail;
      ASSERT_FALSE(w.bytes.empty());
      for (const OutputFormat& other : epsx::OutputFormats()) {
        if (other.Recognise != nullptr && &other != &f) {
          EXPECT_FALSE(other.Recognise(w.bytes)) << other.Name;
        }
      }
      epsx::Picture back;
      const epsx::Failure read = epsx::ReadPicture(w.bytes, &back);
      if (f.Read == nullptr) {
        EXPECT_EQ(read.code, ERROR_INVALID_FORMAT);
        continue;
      }
      ASSERT_TRUE(f.Recognise(w.bytes));
      ASSERT_EQ(read.code, SUCCESS) << read.detail;
      EXPECT_EQ(back.Width, picture.Width);
      EXPECT_EQ(back.Height, picture.Height);
      EXPECT_EQ(back.Channels, f.Channels != 0 ? f.Channels : channels);
      if (f.Quality == epsx::QualityUse::None && back.Channels == channels) {
        EXPECT_TRUE(back.Pixels == picture.Pixels);
      }
    }
  }
}

// A format's largest side is what its encoder takes: a picture of that many
// pixels across is written, one more is ERROR_IMAGE_TOO_LARGE before the
// encoder sees it. Formats without one take far wider rows.
TEST(FormatTable, LargestSidesAreTheEncodersOwn) {
  for (const OutputFormat& f : epsx::OutputFormats()) {
    SCOPED_TRACE(f.Name);
    if (epsx::FormatIsVector(f.Format)) {
      // No pixels are written to them: asked to, they refuse.
      EXPECT_EQ(Write(Gradient(2, 2, 1), f.Format).failure.code, ERROR_NOT_SUPPORTED);
      continue;
    }
    if (f.MaxSide == 0) {
      EXPECT_EQ(Write(Gradient(70000, 1, 1), f.Format).failure.code, SUCCESS);
      continue;
    }
    EXPECT_EQ(Write(Gradient(f.MaxSide, 1, 1), f.Format).failure.code, SUCCESS);
    for (const epsx::Picture& over : {Gradient(f.MaxSide + 1, 1, 1), Gradient(1, f.MaxSide + 1, 1)}) {
      const epsx::Failure failure = Write(over, f.Format).failure;
      EXPECT_EQ(failure.code, ERROR_IMAGE_TOO_LARGE);
      EXPECT_NE(failure.detail.find(std::string(f.Title) + " pictures are at most " + std::to_string(f.MaxSide)),
                std::string::npos)
          << failure.detail;
    }
  }
}

class FormatTableWords : public ToolTest {};

// The help texts name the table's formats where they list formats, in the
// table's order: every one, the ones read, those with alpha, those that
// record the resolution; and the kernel's filters where they list filters.
TEST_F(FormatTableWords, HelpTextsListTheTable) {
  std::vector<std::string> filters;
  for (int32_t i = 0; KvHostFilterName(i) != nullptr; ++i) filters.push_back(KvHostFilterName(i));
  ASSERT_FALSE(filters.empty());
  const std::string filterList = Listed(filters, " or ");
  const auto read = [](const OutputFormat& f) { return f.Read != nullptr; };
  const auto alpha = [](const OutputFormat& f) { return f.Alpha; };
  const auto dpi = [](const OutputFormat& f) { return f.RecordsDpi; };
  const auto name = [](const OutputFormat& f) { return std::string(f.Name); };
  struct Case {
    std::string command;
    std::string words;
  };
  const Case cases[] = {
      {"", "write " + Rows(kEvery, kTitle, " or ") + " pictures"},
      {"", "write a " + Rows(read, kTitle, " or ") + " picture as an EPS file"},
      {"convert", "writes OUT as a " + Rows(kEvery, kTitle, " or ") + " picture"},
      {"convert", "chosen by OUT's extension (" + Extensions(", ") + "; any case)"},
      {"convert", "--format FORMAT " + Rows(kEvery, name, " or ") + " --quality"},
      {"convert", "--png-level N 0 to " + std::to_string(epsx::kMaxPngLevel) + ": the zlib level of " +
                      Rows([](const OutputFormat& f) { return f.TakesLevel; }, kTitle, " and ") + " outputs"},
      {"convert", "transparent (RGBA " + Rows(alpha, kTitle, " or ") + " only)"},
      {"convert", Rows(dpi, kTitle, " and ") + " outputs record the resolution"},
      {"convert", "--filter NAME load only through this filter: " + filterList + " --mode"},
      {"info", "--filter NAME ask only this filter: " + filterList + " --skip-postscript"},
      {"save", "Reads the picture IN (a " + Rows(read, kTitle, " or ") + " file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    if (!c.command.empty()) args.push_back(c.command);
    args.push_back("--help");
    const Outcome help = Epsx(args);
    ASSERT_EQ(help.status, 0);
    EXPECT_NE(Flat(help.out).find(c.words), std::string::npos) << "epsx " << c.command << " --help lacks: " << c.words;
  }
  // A limit a format has is said with its number.
  const std::string convert = Flat(Epsx({"convert", "--help"}).out);
  for (const OutputFormat& f : epsx::OutputFormats()) {
    if (f.MaxSide > 0) {
      EXPECT_NE(convert.find(std::to_string(f.MaxSide)), std::string::npos) << f.Name;
    }
    if (f.Quality == epsx::QualityUse::Lossy) {
      EXPECT_NE(convert.find(std::string(f.Title) + " quality (default " + std::to_string(f.DefaultQuality) + ")"),
                std::string::npos);
    }
  }
}

// Usage errors and failures that list formats or filters list the table's
// and the kernel's.
TEST_F(FormatTableWords, MessagesListTheTable) {
  std::vector<std::string> filters;
  for (int32_t i = 0; KvHostFilterName(i) != nullptr; ++i) filters.push_back(KvHostFilterName(i));
  const std::string drawing = std::string(KV_SOURCE_DIR) + "/samples/drawing.eps";
  const auto quality = [](const OutputFormat& f) { return f.Quality != epsx::QualityUse::None; };
  const auto alpha = [](const OutputFormat& f) { return f.Alpha; };
  const auto read = [](const OutputFormat& f) { return f.Read != nullptr; };
  // Outputs of a format without alpha, and of one without a quality, to ask the wrong thing of.
  const auto level = [](const OutputFormat& f) { return f.TakesLevel; };
  std::string opaque, plain, unpacked, levelled, unpackedName;
  for (const OutputFormat& f : epsx::OutputFormats()) {
    if (!f.Alpha && opaque.empty()) opaque = std::string("o.") + f.Extensions[0];
    if (f.Quality == epsx::QualityUse::None && plain.empty()) plain = std::string("o.") + f.Extensions[0];
    if (!f.TakesLevel && unpacked.empty()) unpacked = std::string("o.") + f.Extensions[0], unpackedName = f.Name;
    if (f.TakesLevel && levelled.empty()) levelled = std::string("o.") + f.Extensions[0];
  }
  ASSERT_FALSE(opaque.empty() || plain.empty() || unpacked.empty() || levelled.empty());
  const std::string levelFormats = "--png-level is for " + Rows(level, kTitle, " and ") + " outputs";
  const std::string levelRange = "--png-level must be from 0 to " + std::to_string(epsx::kMaxPngLevel);
  WriteFile(Path("junk.bin"), "not a picture of any kind");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"convert", drawing, "o.gif"}, 2, "'o.gif': the output's extension must be " + Extensions(" or ")},
      {{"convert", "--format", "gif", drawing}, 2,
       "--format must be " + Rows(kEvery, [](const OutputFormat& f) { return std::string(f.Name); }, " or ")},
      {{"convert", "--quality", "50", drawing, plain}, 2, "--quality is for " + Rows(quality, kTitle, " and ") + " outputs"},
      {{"convert", "--png-level", "5", drawing, unpacked}, 2, levelFormats},
      {{"convert", "--png-level", "5", "--format", unpackedName, "--outdir", Path("").string(), drawing}, 2,
       levelFormats},
      {{"convert", "--png-level", std::to_string(epsx::kMaxPngLevel + 1), drawing, levelled}, 2, levelRange},
      {{"convert", "--png-level", "-1", drawing, levelled}, 2, levelRange},
      {{"convert", "--png-level", "fast", drawing, levelled}, 2, levelRange},
      {{"convert", "--background", "transparent", drawing, opaque}, 2,
       "--background transparent needs a " + Rows(alpha, kTitle, " or ") + " output"},
      {{"convert", "--filter", "gif", drawing, "o.png"}, 2, "--filter must be " + Listed(filters, " or ")},
      {{"info", "--filter", "gif", drawing}, 2, "--filter must be " + Listed(filters, " or ")},
      {{"save", "junk.bin", "o.eps"}, 1, "not a " + Rows(read, kTitle, " or ") + " picture"},
  };
  for (const Case& c : cases) {
    const Outcome r = Epsx(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err << "\nwanted: " << c.message;
  }
}

// --png-level reaches the writer, in the form IN OUT and in a batch: the
// zlib stream of the file is of the level's class (FLEVEL: 0 for the
// default and levels 0 and 1, 3 for 7 to 9).
TEST_F(FormatTableWords, PngLevelIsTheFilesLevel) {
  const std::string drawing = std::string(KV_SOURCE_DIR) + "/samples/drawing.eps";
  const auto levelClass = [](const std::string& png) {
    const size_t idat = png.find("IDAT");
    return idat == std::string::npos || idat + 5 >= png.size() ? -1 : static_cast<unsigned char>(png[idat + 5]) >> 6;
  };
  ASSERT_EQ(Epsx({"convert", drawing, Path("default.png")}).status, 0);
  EXPECT_EQ(levelClass(ReadFile(Path("default.png"))), 0);
  ASSERT_EQ(Epsx({"convert", "--png-level", "9", drawing, Path("nine.png")}).status, 0);
  EXPECT_EQ(levelClass(ReadFile(Path("nine.png"))), 3);
  ASSERT_EQ(Epsx({"convert", "--png-level", "6", "--format", "png", "--outdir", Path(""), drawing}).status, 0);
  EXPECT_EQ(levelClass(ReadFile(Path("drawing.png"))), 2);
}

}  // namespace
}  // namespace tooltest
