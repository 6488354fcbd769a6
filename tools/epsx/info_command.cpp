// epsx info: what the kernel's filters make of each file, as fields, a table
// or JSON lines.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "epsx.h"

namespace epsx {
namespace {

struct FileReport {
  std::string file;
  std::string filter;  // empty: no filter answered
  KV_RESULT result = FAILURE;
  std::string detail;  // the system's reason, for a file that could not be read
  KvFileInfo info{};
  std::string compression;
  // What a PostScript file's header comments say of it, in their order;
  // the first of each kept.
  std::vector<std::pair<std::string, std::string>> comments;
  std::string processColours;  // %%DocumentProcessColors, when the header says
  bool tight = false;          // --tight: drawn holds the measurement
  DrawnReport drawn;
};

// The header comments people look for, as JSON keys.
constexpr std::pair<const char*, const char*> kHeaderComments[] = {
    {"%%BoundingBox:", "bounding_box"},   {"%%HiResBoundingBox:", "hires_bounding_box"},
    {"%%Title:", "title"},                {"%%Creator:", "creator"},
    {"%%CreationDate:", "creation_date"}, {"%%Pages:", "dsc_pages"},
    {"%%LanguageLevel:", "language_level"},
};

// The inks a header names; read for the colour, not shown by itself.
constexpr const char kProcessColours[] = "%%DocumentProcessColors:";

// The value after comment at the start of line, trimmed; false for another
// comment or one deferred to the trailer.
bool CommentValue(const std::string& line, const char* comment, std::string* value) {
  if (line.rfind(comment, 0) != 0) return false;
  *value = line.substr(std::strlen(comment));
  value->erase(0, value->find_first_not_of(" \t"));
  value->erase(value->find_last_not_of(" \t") + 1);
  return *value != "(atend)";
}

// Reads the header comments of a file that starts as PostScript ("%!"), or
// of a DOS EPS file's PostScript section, up to %%EndComments or the first line that is not a comment, within its
// first 64 KiB.
void ReadHeaderComments(const std::string& path, FileReport* report) {
  auto& found = report->comments;
  if (path == "-") return;  // read once, by the kernel
  InputFile input;
  if (input.Open(path).code != SUCCESS) return;
  std::string head(64 * 1024, '\0');
  size_t got = 0;
  if (input.Read(reinterpret_cast<uint8_t*>(head.data()), head.size(), &got).code != SUCCESS) return;
  head.resize(got);
  // A DOS EPS file's PostScript section starts where its header's second
  // word says (read when it starts within the bytes read).
  if (head.size() >= 12 && head.compare(0, 4, "\xC5\xD0\xD3\xC6") == 0) {
    const auto byte = [&head](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
    const uint32_t start = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    head = start < head.size() ? head.substr(start) : std::string();
  }
  if (head.rfind("%!", 0) != 0) return;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find_first_of("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] != '%' || line.rfind("%%EndComments", 0) == 0) break;
    std::string value;
    if (report->processColours.empty() && CommentValue(line, kProcessColours, &value)) {
      report->processColours = value;
    }
    for (const auto& entry : kHeaderComments) {
      // Named, not bound: clang 14 cannot capture a structured binding.
      const char* comment = entry.first;
      const char* key = entry.second;
      if (!CommentValue(line, comment, &value)) continue;
      const bool seen = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == key; });
      if (!seen) found.emplace_back(key, value);
    }
  }
}

// Each FileInfo.Format by its name in kvtypes.h and by the kind people call it.
struct FormatNames {
  int32_t format;
  const char* name;
  const char* kind;
};
constexpr FormatNames kFormatNames[] = {
    {FORMAT_EPS, "FORMAT_EPS", "raster EPS"},
    {FORMAT_EPS_TIFF, "FORMAT_EPS_TIFF", "DOS EPS with TIFF"},
    {FORMAT_EPS_WMF, "FORMAT_EPS_WMF", "DOS EPS with WMF"},
    {FORMAT_EPS_EPSI, "FORMAT_EPS_EPSI", "EPS with EPSI"},
    {FORMAT_EPS_POSTSCRIPT, "FORMAT_EPS_POSTSCRIPT", "DOS EPS with PostScript"},
    {FORMAT_POSTSCRIPT, "FORMAT_POSTSCRIPT", "PostScript"},
    {FORMAT_PDF, "FORMAT_PDF", "PDF"},
    {FORMAT_TIFF, "FORMAT_TIFF", "TIFF"},
    {FORMAT_WMF, "FORMAT_WMF", "WMF"},
};
constexpr FormatNames kUnknownFormat = {0, "FORMAT_UNKNOWN", "unknown"};

const FormatNames& NamesOf(int32_t format) {
  for (const FormatNames& names : kFormatNames) {
    if (names.format == format) return names;
  }
  return kUnknownFormat;
}

const char* FormatName(int32_t format) {
  return NamesOf(format).name;
}

const char* KindName(int32_t format) {
  return NamesOf(format).kind;
}

// "grey", "rgb" or "cmyk" where the file says, else null. A raster EPS
// file's image statement settles it (one component of up to 8 bits, or
// colorimage with 3 or 4); otherwise the inks the header names. A preview's
// colours are the preview's, not the document's.
const char* Colour(const FileReport& r) {
  if (r.info.Format == FORMAT_EPS) {
    if (r.info.BitsPerPixel <= 8) return "grey";
    if (r.info.BitsPerPixel == 24) return "rgb";
    if (r.info.BitsPerPixel == 32) return "cmyk";
    return nullptr;
  }
  std::string inks = " " + r.processColours + " ";
  for (char& c : inks) c = c == '\t' ? ' ' : c;
  const auto names = [&inks](const char* ink) { return inks.find(std::string(" ") + ink + " ") != std::string::npos; };
  if (names("Cyan") || names("Magenta") || names("Yellow")) return "cmyk";
  if (names("Black")) return "grey";
  return nullptr;
}

// Every preview the file carries, whichever route described it.
std::vector<std::string> Previews(const KvFileInfo& info) {
  std::vector<std::string> names;
  if ((info.Previews & KV_PREVIEW_TIFF) != 0 || info.PreviewFlag != 0) names.push_back("TIFF");
  if ((info.Previews & KV_PREVIEW_WMF) != 0) names.push_back("WMF");
  if ((info.Previews & KV_PREVIEW_EPSI) != 0) names.push_back("EPSI");
  return names;
}

std::string PreviewList(const KvFileInfo& info, const char* separator) {
  std::string text;
  for (const std::string& name : Previews(info)) text += (text.empty() ? "" : separator) + name;
  return text.empty() ? "none" : text;
}

// Length in bytes of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8Sequence(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned c = byte(i);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// A JSON string. Bytes that are not UTF-8 become the lone surrogates
// \udc80..\udcff, the usual lossless way to carry raw bytes of file names.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8Sequence(text, i);
    if (n == 0) {
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

size_t DisplayWidth(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string ResultText(KV_RESULT r) {
  return std::string(KernelResultName(r)) + " (" + std::to_string(r) + ")";
}

FileReport Describe(const std::string& file, const KvHostOptions& options) {
  FileReport report;
  report.file = file;
  report.info.StructSize = sizeof report.info;
  KernelPath name;
  Failure named = name.Set(file);
  if (named.code != SUCCESS) {
    report.result = named.code;
    report.detail = named.detail;
    return report;
  }
  char filter[32] = "";
  report.result = KvHostInfo(name.get(), &options, &report.info, filter, sizeof filter);
  if (report.result == ERROR_NOT_SUPPORTED && (options.LoadOptionFlags & LOAD_FLAG_TIGHT) != 0) {
    // A PDF's page is not cut to what it draws: it is described as it is,
    // its drawn boxes beside it.
    KvHostOptions whole = options;
    whole.LoadOptionFlags &= ~LOAD_FLAG_TIGHT;
    KvFileInfo info = report.info;
    if (KvHostInfo(name.get(), &whole, &info, filter, sizeof filter) == SUCCESS && info.Format == FORMAT_PDF) {
      report.result = SUCCESS;
      report.info = info;
    }
  }
  report.filter = filter;
  report.detail = WithInputReason(file, Failure{report.result, ""}).detail;
  KV_WCHAR compression[21] = {};
  std::copy(report.info.Compression, report.info.Compression + 20, compression);
  char text[64] = "";
  if (KernelWideToUtf8(compression, text, sizeof text) >= 0) report.compression = text;
  if (report.result == SUCCESS) ReadHeaderComments(file, &report);
  report.tight = (options.LoadOptionFlags & LOAD_FLAG_TIGHT) != 0;
  // A TIFF or WMF file has no PostScript to measure: described as it is.
  const bool hasPostScript = report.info.Format != FORMAT_TIFF && report.info.Format != FORMAT_WMF;
  if (report.tight && report.result == SUCCESS && hasPostScript) {
    report.drawn = MeasureDrawn(name.get(), options);
    if (report.drawn.result != SUCCESS) report.result = report.drawn.result;
  }
  return report;
}

void PrintJson(const FileReport& r) {
  const KvFileInfo& i = r.info;
  std::string line =
      "{\"file\":" + JsonString(r.file) +
      ",\"filter\":" + (r.filter.empty() ? "null" : JsonString(r.filter)) +
      ",\"result\":" + std::to_string(r.result) +
      ",\"result_name\":" + JsonString(KernelResultName(r.result)) +
      ",\"format\":" + std::to_string(i.Format) + ",\"format_name\":" + JsonString(FormatName(i.Format)) +
      ",\"width\":" + std::to_string(i.Width) + ",\"height\":" + std::to_string(i.Height) +
      ",\"bits_per_pixel\":" + std::to_string(i.BitsPerPixel) +
      ",\"image_size\":" + std::to_string(i.ImageSize) + ",\"compression\":" + JsonString(r.compression) +
      ",\"view_perspective\":" + std::to_string(i.ViewPerspective) +
      ",\"preview_flag\":" + std::to_string(i.PreviewFlag) + ",\"previews\":[";
  bool first = true;
  for (const std::string& name : Previews(i)) {
    line += (first ? "" : ",") + JsonString(name);
    first = false;
  }
  line += "],\"page_count\":" + (i.PageCount > 0 ? std::to_string(i.PageCount) : "null");
  for (const auto& entry : kHeaderComments) {
    const char* key = entry.second;
    const auto it = std::find_if(r.comments.begin(), r.comments.end(), [&](const auto& c) { return c.first == key; });
    line += std::string(",\"") + key + "\":" + (it == r.comments.end() ? "null" : JsonString(it->second));
  }
  const char* colour = r.result == SUCCESS ? Colour(r) : nullptr;
  line += std::string(",\"colour\":") + (colour == nullptr ? "null" : JsonString(colour));
  if (r.tight) {
    const bool declared = r.drawn.result == SUCCESS && r.drawn.declared.Drawn != 0;
    line += ",\"declared_box\":" + (declared ? "[" + BoxText(r.drawn.declared, ",") + "]" : std::string("null"));
    line += ",\"drawn_boxes\":";
    if (r.drawn.result != SUCCESS) {
      line += "null";
    } else {
      for (size_t k = 0; k < r.drawn.boxes.size(); ++k) {
        const KvDrawnBox& b = r.drawn.boxes[k];
        line += (k == 0 ? "[" : ",") + (b.Drawn != 0 ? "[" + BoxText(b, ",") + "]" : std::string("null"));
      }
      line += r.drawn.boxes.empty() ? "[]" : "]";
    }
  }
  line += "}\n";
  std::fputs(line.c_str(), stdout);
}

void PrintFields(const FileReport& r) {
  const KvFileInfo& i = r.info;
  std::printf("File:            %s\n", Printable(r.file).c_str());
  std::printf("Filter:          %s\n", r.filter.empty() ? "none" : r.filter.c_str());
  std::printf("Result:          %s\n", ResultText(r.result).c_str());
  if (r.result != SUCCESS) return;
  std::printf("Format:          %d (%s, %s)\n", i.Format, FormatName(i.Format), KindName(i.Format));
  std::printf("Width:           %d\n", i.Width);
  std::printf("Height:          %d\n", i.Height);
  std::printf("BitsPerPixel:    %d\n", i.BitsPerPixel);
  std::printf("ImageSize:       %llu\n", static_cast<unsigned long long>(i.ImageSize));
  std::printf("Compression:     %s\n", Printable(r.compression).c_str());
  std::printf("ViewPerspective: %d\n", i.ViewPerspective);
  std::printf("PreviewFlag:     %d\n", i.PreviewFlag);
  std::printf("Previews:        %s\n", PreviewList(i, ", ").c_str());
  if (const char* colour = Colour(r)) std::printf("Colour:          %s\n", colour);
  if (i.PageCount > 0) std::printf("Pages:           %d\n", i.PageCount);
  for (const auto& [key, value] : r.comments) {
    for (const auto& [comment, name] : kHeaderComments) {
      if (key == name) std::printf("%-17s%s\n", comment, Printable(value).c_str());
    }
  }
  if (r.tight && r.drawn.result == SUCCESS) {
    std::printf("DeclaredBox:     %s\n", r.drawn.declared.Drawn != 0 ? BoxText(r.drawn.declared, " ").c_str() : "none");
  }
  for (size_t k = 0; k < r.drawn.boxes.size(); ++k) {
    const std::string label = k == 0 ? "DrawnBox:" : "DrawnBox " + std::to_string(k + 1) + ":";
    std::printf("%-17s%s\n", label.c_str(), BoxText(r.drawn.boxes[k], " ").c_str());
  }
}

// The declared box as the renderer takes it, commas between its numbers;
// "-" without one.
std::string DeclaredBox(const FileReport& r) {
  return r.drawn.declared.Drawn != 0 ? BoxText(r.drawn.declared, ",") : "-";
}

void PrintTable(const std::vector<FileReport>& reports) {
  std::vector<std::vector<std::string>> rows;
  const bool tight = !reports.empty() && reports[0].tight;
  rows.push_back({"FILE", "KIND", "SIZE", "BITS", "PREVIEWS", "FILTER", "RESULT"});
  if (tight) rows[0].insert(rows[0].begin() + 3, {"BOX", "DRAWN"});
  for (const auto& r : reports) {
    const bool ok = r.result == SUCCESS;
    const KvFileInfo& i = r.info;
    rows.push_back({Printable(r.file), ok ? KindName(i.Format) : "-",
                    ok ? std::to_string(i.Width) + "x" + std::to_string(i.Height) : "-",
                    ok ? std::to_string(i.BitsPerPixel) : "-", ok ? PreviewList(i, "+") : "-",
                    r.filter.empty() ? "-" : r.filter, ResultText(r.result)});
    if (tight) {
      const bool drawn = ok && !r.drawn.boxes.empty();
      rows.back().insert(rows.back().begin() + 3, {ok ? DeclaredBox(r) : "-", drawn ? BoxText(r.drawn.boxes[0], ",") : "-"});
    }
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Numbers would read better right-aligned, but one rule keeps the table
      // easy to cut with awk; the last column needs no padding.
      if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]) + 2, ' ');
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
  }
}

std::vector<OptionSpec> InfoOptions() {
  std::vector<OptionSpec> options = {{"json", false}, {"long", false}};
  // A description draws nothing that the pixel limit would refuse.
  for (const OptionSpec& option : kRenderOptions) {
    if (std::string(option.name) != "max-pixels") options.push_back(option);
  }
  return options;
}

}  // namespace

int InfoCommand(int argc, char** argv) {
  Args args;
  if (int done = StartCommand(argc, argv, "info", InfoOptions(), InfoHelp(), &args); done != kGoOn) return done;
  if (args.positional.empty()) return UsageError("info", "no file given");
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  if (int usage = ApplyRenderOptions(args, "info", &options); usage != kExitOk) return usage;
  if (std::count(args.positional.begin(), args.positional.end(), "-") > 1) {
    return UsageError("info", "standard input can be read only once");
  }
  const bool json = HasOption(args, "json");
  std::vector<FileReport> reports;
  bool allOk = true;
  for (const auto& file : args.positional) {
    FileReport r = Describe(file, options);
    if (r.result != SUCCESS) {
      allOk = false;
      PrintFailure(file, Failure{r.result, r.detail});
    } else {
      PrintNote(file, PreviewNote(r.info, "taken"));
    }
    if (json)
      PrintJson(r);
    else
      reports.push_back(std::move(r));
  }
  if (!json) {
    // A script gets one layout whatever the number of files: fields a line
    // for one file only where a person reads them.
    const bool fields = HasOption(args, "long") || (reports.size() == 1 && ::isatty(STDOUT_FILENO) == 1);
    if (!fields) {
      PrintTable(reports);
    } else {
      for (size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) std::fputs("\n", stdout);
        PrintFields(reports[i]);
      }
    }
  }
  return allOk ? kExitOk : kExitFailed;  // main flushes standard output and checks it
}

}  // namespace epsx
