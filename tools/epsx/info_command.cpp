// epsx info: what the kernel's filters make of each file, as fields, a table
// or JSON lines.
#include <algorithm>

#include "epsx.h"

namespace epsx {
namespace {

struct FileReport {
  std::string file;
  std::string filter;  // empty: no filter answered
  KV_RESULT result = FAILURE;
  KvFileInfo info{};
  std::string compression;
};

const char* FormatName(int32_t format) {
  switch (format) {
    case FORMAT_EPS:
      return "FORMAT_EPS";
    case FORMAT_EPS_TIFF:
      return "FORMAT_EPS_TIFF";
    case FORMAT_EPS_WMF:
      return "FORMAT_EPS_WMF";
    case FORMAT_PDF:
      return "FORMAT_PDF";
    case FORMAT_EPS_POSTSCRIPT:
      return "FORMAT_EPS_POSTSCRIPT";
    case FORMAT_TIFF:
      return "FORMAT_TIFF";
    case FORMAT_WMF:
      return "FORMAT_WMF";
    case FORMAT_POSTSCRIPT:
      return "FORMAT_POSTSCRIPT";
    default:
      return "FORMAT_UNKNOWN";
  }
}

const char* KindName(int32_t format) {
  switch (format) {
    case FORMAT_EPS:
      return "raster EPS";
    case FORMAT_EPS_TIFF:
      return "DOS EPS with TIFF";
    case FORMAT_EPS_WMF:
      return "DOS EPS with WMF";
    case FORMAT_EPS_POSTSCRIPT:
      return "DOS EPS with PostScript";
    case FORMAT_POSTSCRIPT:
      return "PostScript";
    case FORMAT_PDF:
      return "PDF";
    case FORMAT_TIFF:
      return "TIFF";
    case FORMAT_WMF:
      return "WMF";
    default:
      return "unknown";
  }
}

// Which preview the file's answer came from, if any.
const char* PreviewName(const KvFileInfo& info) {
  if (info.Format == FORMAT_EPS_TIFF) return "TIFF";
  if (info.Format == FORMAT_EPS_WMF) return "WMF";
  return info.PreviewFlag != 0 ? "TIFF" : "none";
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
    return report;
  }
  char filter[32] = "";
  report.result = KvHostInfo(name.get(), &options, &report.info, filter, sizeof filter);
  report.filter = filter;
  KV_WCHAR compression[21] = {};
  std::copy(report.info.Compression, report.info.Compression + 20, compression);
  char text[64] = "";
  if (KernelWideToUtf8(compression, text, sizeof text) >= 0) report.compression = text;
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
      ",\"preview_flag\":" + std::to_string(i.PreviewFlag) + "}\n";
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
}

void PrintTable(const std::vector<FileReport>& reports) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"FILE", "KIND", "SIZE", "BITS", "PREVIEW", "FILTER", "RESULT"});
  for (const auto& r : reports) {
    const bool ok = r.result == SUCCESS;
    const KvFileInfo& i = r.info;
    rows.push_back({Printable(r.file), ok ? KindName(i.Format) : "-",
                    ok ? std::to_string(i.Width) + "x" + std::to_string(i.Height) : "-",
                    ok ? std::to_string(i.BitsPerPixel) : "-", ok ? PreviewName(i) : "-",
                    r.filter.empty() ? "-" : r.filter, ResultText(r.result)});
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

const std::vector<OptionSpec> kInfoOptions = {{"json", false}, {"filter", true}, {"skip-postscript", false}};

}  // namespace

int InfoCommand(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, 2, kInfoOptions, &args, &error)) return UsageError("info", error);
  if (args.help) {
    std::fputs(kInfoHelp, stdout);
    return kExitOk;
  }
  if (args.positional.empty()) return UsageError("info", "no file given");
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  std::string filterName;
  if (const std::string* s = OptionValue(args, "filter")) {
    if (!ValidFilterName(*s)) return UsageError("info", "--filter must be eps, pdf, tiff or wmf");
    filterName = *s;
    options.FilterName = filterName.c_str();
  }
  if (HasOption(args, "skip-postscript")) options.LoadOptionFlags |= LOAD_FLAG_SKIP_POSTSCRIPT;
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
      PrintFailure(file, Failure{r.result, ""});
    }
    if (json)
      PrintJson(r);
    else
      reports.push_back(std::move(r));
  }
  if (!json) {
    if (reports.size() == 1)
      PrintFields(reports[0]);
    else
      PrintTable(reports);
  }
  std::fflush(stdout);
  return allOk ? kExitOk : kExitFailed;
}

}  // namespace epsx
