// Argument parsing, messages and the help texts.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "epsx.h"

namespace epsx {

const char kMainHelp[] =
    "Usage: epsx COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Converts EPS files into pictures and pictures into EPS files, through the\n"
    "KvKrnx imaging kernel and its filters.\n"
    "\n"
    "Commands:\n"
    "  info     describe files: the filter that recognised each, its format and size\n"
    "  convert  load EPS, PostScript, PDF, TIFF or WMF files and write PNG, PGM, PPM\n"
    "           or TIFF pictures\n"
    "  save     write a PNG, PGM or PPM picture as an 8-bit grey EPS file\n"
    "\n"
    "Run 'epsx COMMAND --help' for the options of a command.\n"
    "\n"
    "Options:\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read, loaded or written,\n"
    "2 the command line was wrong.\n";

const char kInfoHelp[] =
    "Usage: epsx info [OPTIONS] FILE...\n"
    "\n"
    "Describes each FILE as the kernel's filters recognise it: the filter that\n"
    "answered, the result, and Format, Width, Height, BitsPerPixel, ImageSize,\n"
    "Compression, ViewPerspective and PreviewFlag. One file is shown one field a\n"
    "line; several files as a table with one row each (file, kind, size in\n"
    "pixels, bits per pixel, preview, result). '-' reads standard input.\n"
    "\n"
    "Options:\n"
    "  --json             one JSON object a line for each file, with the keys file,\n"
    "                     filter, result, result_name, format, format_name, width,\n"
    "                     height, bits_per_pixel, image_size, compression,\n"
    "                     view_perspective, preview_flag\n"
    "  --filter NAME      ask only this filter: eps, pdf, tiff or wmf\n"
    "  --skip-postscript  for a DOS EPS file, pass over its PostScript section and\n"
    "                     describe its preview\n"
    "  --help             show this text\n"
    "\n"
    "Exit status: 0 every file was recognised, 1 some file was not, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  epsx info picture.eps\n"
    "  epsx info --json *.eps\n";

const char kConvertHelp[] =
    "Usage: epsx convert [OPTIONS] IN OUT\n"
    "       epsx convert [OPTIONS] [--outdir DIR] [--format FORMAT] IN...\n"
    "\n"
    "Loads IN through the kernel's filters (EPS, DOS EPS, PostScript, PDF, TIFF,\n"
    "WMF) and writes OUT as a PNG, PGM, PPM or TIFF picture, chosen by OUT's\n"
    "extension (.png, .pgm, .ppm, .tif, .tiff; any case). '-' as IN reads\n"
    "standard input; '-' as OUT writes standard output, as PNG unless --format\n"
    "names another format.\n"
    "\n"
    "With --outdir or --format, or with more than two arguments, every argument\n"
    "is an input: each is written next to itself, or into DIR, under its own name\n"
    "with the format's extension (PNG unless --format says otherwise), several\n"
    "files at a time. Progress goes to standard error: a bar on a terminal,\n"
    "otherwise a line for each file. A file that fails is reported and skipped.\n"
    "\n"
    "Options:\n"
    "  --format FORMAT      png, pgm, ppm or tiff\n"
    "  --outdir DIR         write the outputs into DIR (it must exist)\n"
    "  --jobs N             convert N files at a time (default: number of cores)\n"
    "  --force              replace outputs that exist already\n"
    "  --filter NAME        load only through this filter: eps, pdf, tiff or wmf\n"
    "  --mode N             0: decode rasters, render PostScript by the PostScript\n"
    "                       filter (default); 2: render through a PDF; 3: render\n"
    "                       through an SVG drawing\n"
    "  --skip-postscript    load a DOS EPS file's preview, not its PostScript\n"
    "  --read-buffer BYTES  bytes read at a time while decoding (default 65536)\n"
    "  --dpi N              resolution of rendered PostScript and PDF (default 72)\n"
    "  --help               show this text\n"
    "\n"
    "Rows are written top to bottom. Palette images become grey when every\n"
    "palette entry is grey, RGB otherwise. CMYK becomes RGB as\n"
    "R = 255 - min(255, C + K), G = 255 - min(255, M + K), B = 255 - min(255, Y + K).\n"
    "PGM output of a colour image takes the luma (299 R + 587 G + 114 B + 500) / 1000;\n"
    "PPM output of a grey image repeats the grey.\n"
    "\n"
    "An output named on the command line is replaced; an output named after its\n"
    "input is not, unless --force is given (an existing one fails that file).\n"
    "A conversion that fails leaves no output behind.\n"
    "\n"
    "Exit status: 0 every file was converted, 1 some file failed, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  epsx convert picture.eps picture.png\n"
    "  epsx convert --jobs 8 --outdir out --format ppm *.eps\n"
    "  cat picture.eps | epsx convert - - > picture.png\n";

const char kSaveHelp[] =
    "Usage: epsx save IN OUT\n"
    "\n"
    "Reads the picture IN (PNG, PGM or PPM, binary or plain, recognised by its\n"
    "contents) and writes OUT as an 8-bit grey EPS file. Colour becomes grey as\n"
    "(299 R + 587 G + 114 B + 500) / 1000, samples of more than 8 bits are scaled\n"
    "to 8, transparency is laid on white. '-' as IN reads standard input, '-' as\n"
    "OUT writes standard output. A failed save leaves OUT as it was.\n"
    "\n"
    "Options:\n"
    "  --help  show this text\n"
    "\n"
    "Exit status: 0 saved, 1 IN could not be read or OUT not written, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  epsx save picture.png picture.eps\n"
    "  epsx save - picture.eps < picture.pgm\n";

std::string Printable(const std::string& text) {
  std::string out;
  char esc[8];
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FailureLine(const std::string& file, const Failure& failure) {
  std::string line = "epsx: " + Printable(file) + ": " + KernelResultName(failure.code) + " (" +
                     std::to_string(failure.code) + "): " + KernelResultText(failure.code);
  if (!failure.detail.empty()) line += " (" + Printable(failure.detail) + ")";
  return line;
}

void PrintFailure(const std::string& file, const Failure& failure) {
  std::string line = FailureLine(file, failure) + "\n";
  std::fputs(line.c_str(), stderr);
}

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "epsx: %s\nTry 'epsx%s%s --help'.\n", Printable(message).c_str(), command ? " " : "",
               command ? command : "");
  return kExitUsage;
}

bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& specs, Args* out,
               std::string* error) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      continue;
    }
    if (arg.compare(0, 2, "--") != 0) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    std::string name = arg.substr(2), value;
    bool inlineValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* known = nullptr;
    for (const auto& s : specs) {
      if (name == s.name) known = &s;
    }
    if (known == nullptr) {
      *error = "unknown option '--" + name + "'";
      return false;
    }
    if (known->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = "option '--" + name + "' needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!known->takesValue && inlineValue) {
      *error = "option '--" + name + "' takes no value";
      return false;
    }
    out->options.emplace_back(name, value);
  }
  return true;
}

const std::string* OptionValue(const Args& args, const char* name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : args.options) {
    if (n == name) found = &v;
  }
  return found;
}

bool HasOption(const Args& args, const char* name) {
  return OptionValue(args, name) != nullptr;
}

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return false;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');  // at most 18 digits: no overflow
  }
  if (negative) v = -v;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool ValidFilterName(const std::string& name) {
  return name == "eps" || name == "pdf" || name == "tiff" || name == "wmf";
}

}  // namespace epsx
