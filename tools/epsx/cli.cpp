// Argument parsing, messages and the help texts.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "epsx.h"
#include "internal/kvlimits_.h"

namespace epsx {

// The exit statuses for a stop follow the shell's custom of 128 plus the signal number: SIGINT is
// 2, giving 130, and SIGTERM is 15, giving 143.
const char kMainHelp[] =
    "Usage: epsx COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Converts EPS files into pictures and pictures into EPS files, through the\n"
    "KvKrnx imaging kernel and its filters.\n"
    "\n"
    "Commands:\n"
    "  info     describe files: the filter that recognised each, its format and size\n"
    "  convert  load EPS, PostScript, PDF, TIFF or WMF files and write PNG, PGM, PPM,\n"
    "           TIFF, JPEG or WebP pictures\n"
    "  save     write a PNG, TIFF, JPEG, PGM or PPM picture as an 8-bit grey EPS file\n"
    "\n"
    "Run 'epsx COMMAND --help' for the options of a command.\n"
    "\n"
    "Options:\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read, loaded or written,\n"
    "2 the command line was wrong, 130 or 143 stopped by SIGINT (Ctrl-C) or\n"
    "SIGTERM: no further file is started, renderers still running are ended\n"
    "and nothing they or unfinished outputs made is left behind.\n";

// The doubled per cent sign in %%DocumentProcessColors is how PostScript header comments begin,
// not an escape. The text has to be written as it stands, for instance with fputs; as a printf
// format it would lose one of the two signs.
const char kInfoHelp[] =
    "Usage: epsx info [OPTIONS] FILE...\n"
    "\n"
    "Describes each FILE as the kernel's filters recognise it: the filter that\n"
    "answered, the result, and Format, Width, Height, BitsPerPixel, ImageSize,\n"
    "Compression, ViewPerspective and PreviewFlag, and every preview the file\n"
    "carries (TIFF, WMF, EPSI), whichever filter describes it, and the pages of\n"
    "PostScript or PDF as the document counts them: as a table with one row each\n"
    "(file, kind, size in pixels, bits per pixel, previews, result), or one field\n"
    "a line with --long, and for a single file on a terminal. '-' reads standard\n"
    "input.\n"
    "\n"
    "Options:\n"
    "  --json             one JSON object a line for each file, with the keys file,\n"
    "                     filter, result, result_name, format, format_name, width,\n"
    "                     height, bits_per_pixel, image_size, compression,\n"
    "                     view_perspective, preview_flag, previews, page_count\n"
    "                     (null when the document does not say), and from a\n"
    "                     PostScript header's comments bounding_box,\n"
    "                     hires_bounding_box, title, creator, creation_date,\n"
    "                     dsc_pages, language_level (null when absent), and\n"
    "                     colour: grey, rgb or cmyk where a raster EPS file's\n"
    "                     image or the header's %%DocumentProcessColors says,\n"
    "                     else null (Colour: with --long)\n"
    "  --long             one field a line for every file, a blank line between\n"
    "  --filter NAME      ask only this filter: eps, pdf, tiff or wmf\n"
    "  --skip-postscript  for a DOS EPS file, pass over its PostScript section and\n"
    "                     describe its preview; for an EPS file with an EPSI\n"
    "                     preview in its comments, describe that preview\n"
    "  --full-page        describe PostScript on its whole sheet, not at its\n"
    "                     bounding box\n"
    "  --grey             describe PostScript and PDF as rendered in 8-bit grey\n"
    "  --width W, --height H  describe PostScript and PDF as drawn W pixels wide\n"
    "                     or H high\n"
    "  --page N           describe this page of a multi-page PostScript or PDF\n"
    "                     document (default 1)\n"
    "  --time-limit SECONDS  stop a renderer measuring a page after SECONDS\n"
    "                     (default 30)\n"
    "  --help             show this text\n"
    "\n"
    "Exit status: 0 every file was recognised, 1 some file was not, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  epsx info picture.eps\n"
    "  epsx info --json *.eps\n";

// Defaults and limits are typed into the text and nothing ties them to the code, so a change to
// one needs a change here too. Worked through the formulas: C = 50 with K = 20 gives R = 255 - 70
// = 185, and C = 200 with K = 100 is capped at 255 and gives R = 0. Pure red has the luma (299 *
// 255 + 500) / 1000 = 76, and white stays 255 because the three weights add up to 1000.
const char kConvertHelp[] =
    "Usage: epsx convert [OPTIONS] IN OUT\n"
    "       epsx convert [OPTIONS] [--outdir DIR] [--format FORMAT] IN...\n"
    "\n"
    "Loads IN through the kernel's filters (EPS, DOS EPS, PostScript, PDF, TIFF,\n"
    "WMF) and writes OUT as a PNG, PGM, PPM, TIFF, JPEG or WebP picture, chosen by\n"
    "OUT's extension (.png, .pgm, .ppm, .tif, .tiff, .jpg, .jpeg, .webp; any case).\n"
    "'-' as IN reads standard input; '-' as OUT writes standard output, as PNG\n"
    "unless --format names another format.\n"
    "\n"
    "With --outdir or --format, or with more than two arguments, every argument\n"
    "is an input: each is written next to itself, or into DIR, under its own name\n"
    "with the format's extension (PNG unless --format says otherwise), several\n"
    "files at a time. Progress goes to standard error: a bar on a terminal,\n"
    "otherwise a line for each file. A file that fails is reported and skipped.\n"
    "\n"
    "Options:\n"
    "  --format FORMAT      png, pgm, ppm, tiff, jpeg or webp\n"
    "  --quality Q          1 to 100: JPEG quality (default 90); for WebP, lossy at\n"
    "                       that quality (WebP is lossless without it)\n"
    "  --outdir DIR         write the outputs into DIR (it must exist)\n"
    "  --jobs N             convert N files at a time (default: the number of cores,\n"
    "                       fewer where the memory does not hold 2 GiB for each)\n"
    "  --force              replace outputs that exist already\n"
    "  --filter NAME        load only through this filter: eps, pdf, tiff or wmf\n"
    "  --mode N             0: decode rasters, render PostScript by the PostScript\n"
    "                       filter (default); 2: render through a PDF; 3: render\n"
    "                       through an SVG drawing\n"
    "  --skip-postscript    load a DOS EPS file's preview, or an EPS file's EPSI\n"
    "                       preview, not its PostScript\n"
    "  --full-page          draw PostScript on its whole sheet, not cropped to its\n"
    "                       bounding box\n"
    "  --read-buffer BYTES  bytes read at a time while decoding (default 65536)\n"
    "  --dpi N              resolution of rendered PostScript and PDF (default 72);\n"
    "                       rasters and previews are resized by N / 72 (72: their\n"
    "                       own pixels)\n"
    "  --no-antialias       draw PostScript and PDF with the renderer's plain,\n"
    "                       aliased pixels (by default text and graphics edges\n"
    "                       are anti-aliased with 4 bits of coverage)\n"
    "  --background B       what shows where rendered PostScript and PDF draw\n"
    "                       nothing: white (default), transparent (RGBA PNG or\n"
    "                       TIFF only) or a colour #RRGGBB\n"
    "  --width W            draw PostScript and PDF W pixels wide: the resolution\n"
    "                       is chosen for it (the page is drawn at that size, not\n"
    "                       resampled); with --height alone the proportions are\n"
    "                       kept. Rasters and previews are resized to it\n"
    "                       (cairo's good filter)\n"
    "  --height H           draw PostScript and PDF H pixels high, likewise\n"
    "  --scale F            draw PostScript and PDF F times their size at --dpi;\n"
    "                       resize rasters and previews by F\n"
    "  --grey               render PostScript and PDF as 8-bit grey, not RGB\n"
    "  --page N             the page of a multi-page PostScript or PDF document to\n"
    "                       draw (default 1); past the last page the file fails\n"
    "                       with ERROR_NO_SUCH_PAGE\n"
    "  --time-limit SECONDS stop a PostScript or PDF renderer after SECONDS\n"
    "                       (default 30; the file fails with ERROR_TIME_LIMIT)\n"
    "  --max-pixels N       refuse pictures of more than N pixels (default\n"
    "                       268435456; the file fails with ERROR_IMAGE_TOO_LARGE)\n"
    "  --help               show this text\n"
    "\n"
    "PNG, TIFF and JPEG outputs record the resolution the picture was drawn at\n"
    "(rendered PostScript, PDF and placeable WMF). Grey stays grey except in WebP,\n"
    "which has only colour pictures (at most 16383 pixels a side).\n"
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

// The grey formula is the one the convert help gives for PGM output, so the two texts have to stay
// in step. The 500 makes the whole-number division round to the nearest value: pure green gives
// 150185 / 1000 = 150.
const char kSaveHelp[] =
    "Usage: epsx save [--force] IN OUT\n"
    "\n"
    "Reads the picture IN (PNG, TIFF, JPEG, PGM or PPM, binary or plain,\n"
    "recognised by its contents; of a TIFF, its first image) and writes OUT as an\n"
    "8-bit grey EPS file. Colour becomes grey as (299 R + 587 G + 114 B + 500) /\n"
    "1000, samples of more than 8 bits are scaled to 8, transparency is laid on\n"
    "white. '-' as IN reads standard input, '-' as OUT writes standard output.\n"
    "OUT must end in .eps, .epsf or .ps (any case) and must not be IN. A failed\n"
    "save leaves OUT as it was.\n"
    "\n"
    "Options:\n"
    "  --force  write OUT whatever its extension\n"
    "  --help   show this text\n"
    "\n"
    "Exit status: 0 saved, 1 IN could not be read or OUT not written, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  epsx save picture.png picture.eps\n"
    "  epsx save - picture.eps < picture.pgm\n";

// Makes file names and messages fit for one line of a terminal: a newline in a name comes out as
// \x0a and an escape character as \x1b, so neither can break the line nor move the cursor. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string Printable(const std::string& text) {
  std::string out;
  char esc[8];
  // The byte has to be unsigned: where char is signed, the bytes of a UTF-8 letter would be
  // negative, fall below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      // An escape is four characters and the closing null, which fits the eight bytes of esc.
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Builds "epsx: FILE: NAME (CODE): TEXT", with the detail in brackets at the end when there is
// one. It adds no newline: the batch reporter places the line around its progress bar, and
// PrintFailure ends it for direct output.
std::string FailureLine(const std::string& file, const Failure& failure) {
  std::string line = "epsx: " + Printable(file) + ": " + KernelResultName(failure.code) + " (" +
                     std::to_string(failure.code) + "): " + KernelResultText(failure.code);
  // The detail may quote text from outside, such as a file name, so it is escaped like the name;
  // an empty one leaves out its brackets.
  if (!failure.detail.empty()) line += " (" + Printable(failure.detail) + ")";
  return line;
}

void PrintFailure(const std::string& file, const Failure& failure) {
  // The newline is joined on first so that the whole line goes out in one call.
  std::string line = FailureLine(file, failure) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Builds the note for a file whose preview stood in for PostScript that could not be drawn. An
// empty result means there is nothing to tell, which is what PrintNote and the batch reporter test
// for. The verb ends the sentence, so it has to read on from "the TIFF preview was".
std::string PreviewNote(const KvFileInfo& info, const char* verb) {
  if ((info.InfoFlags & INFO_FLAG_POSTSCRIPT_NOT_DRAWN) == 0) return "";
  const char* preview = info.Format == FORMAT_EPS_WMF ? "WMF" : "TIFF";
  return std::string("the PostScript section could not be drawn (") + KernelResultName(info.PostScriptResult) +
         "); the " + preview + " preview was " + verb;
}

void PrintNote(const std::string& file, const std::string& note) {
  // Lets callers hand over the result of PreviewNote without testing it first.
  if (note.empty()) return;
  const std::string line = "epsx: " + Printable(file) + ": " + note + "\n";
  std::fputs(line.c_str(), stderr);
}

// Returns the exit status as well as printing, so a caller can write "return UsageError(...)". A
// null command points to the main help, "epsx --help"; "convert" points to "epsx convert --help".
// The message is escaped because it may quote the user's own argument.
int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "epsx: %s\nTry 'epsx%s%s --help'.\n", Printable(message).c_str(), command ? " " : "",
               command ? command : "");
  return kExitUsage;
}

// Sorts the arguments from index first on into positional ones, options and the help flag,
// checking names against specs but leaving the values to the caller. Options and files may come in
// any order. On failure it sets error and returns false, and out keeps what was read up to then.
bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& specs, Args* out,
               std::string* error) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is shorter than two characters and so counts as a file, which is how standard
    // input and output are named. An empty argument is taken as positional too.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after "--" is positional, so a file called "--grey" can still be named.
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after the help flag, so a wrong option later on the line still makes the
      // call fail.
      out->help = true;
      continue;
    }
    // Apart from -h there are no short options: "-q" is refused here, and so is a negative number
    // standing on its own.
    if (arg.compare(0, 2, "--") != 0) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    std::string name = arg.substr(2), value;
    bool inlineValue = false;
    // Splits at the first equals sign, so "--outdir=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      // The value has to be copied out before name is cut, since the cut drops it.
      value = name.substr(eq + 1);
      name.resize(eq);
      // A flag of its own, because "--format=" has an empty value that still counts as given and
      // must not make the parser take the next argument.
      inlineValue = true;
    }
    const OptionSpec* known = nullptr;
    for (const auto& s : specs) {
      // Names have to match in full; a shortened "--qual" is not accepted for "quality".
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
      // The next argument is taken whatever it looks like, so "--quality -5" passes "-5" on to the
      // range check, and "--outdir --force" makes "--force" the directory. Stepping i keeps the
      // value from being read again as an argument.
      value = argv[++i];
    } else if (!known->takesValue && inlineValue) {
      *error = "option '--" + name + "' takes no value";
      return false;
    }
    // Repeats are kept in the order given, which OptionValue relies on; an option that takes no
    // value is stored with an empty one.
    out->options.emplace_back(name, value);
  }
  return true;
}

// Returns null when the option is absent, so an absent option differs from one given an empty
// value. The pointer leads into args and holds only while args lives and its options are not
// changed.
const std::string* OptionValue(const Args& args, const char* name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : args.options) {
    // The search does not stop at the first match, so the last one wins: "--page 2 --page 5" gives
    // 5.
    if (n == name) found = &v;
  }
  return found;
}

bool HasOption(const Args& args, const char* name) {
  return OptionValue(args, name) != nullptr;
}

// Accepts an optional sign and decimal digits and nothing else: "12x", " 12" and "0x10" all fail.
// Both min and max are allowed values. out is written only on success, so a default stored there
// survives a bad value.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
    // A sign alone has no digits and would otherwise pass as zero.
    if (text.size() == 1) return false;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');  // at most 18 digits: no overflow
  }
  if (negative) v = -v;
  // Tested after the sign is applied, so "-5" with a minimum of 1 is read as a number and then
  // refused here.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// The names are matched exactly, in lower case. They are also listed in the help for --filter, so
// a new one has to be added in both places.
bool ValidFilterName(const std::string& name) {
  return name == "eps" || name == "pdf" || name == "tiff" || name == "wmf";
}

// The options ApplyRenderOptions reads, in the form ParseArgs checks them against; true marks
// those that need a value. The names have to agree with the strings looked up below: one missing
// here would be refused as unknown before it could be applied.
const std::vector<OptionSpec> kRenderOptions = {
    {"time-limit", true}, {"max-pixels", true}, {"grey", false}, {"page", true}, {"width", true}, {"height", true}};

// Pixels across or down a rendered page may be asked for: the pixel limit
// bounds the area, this each side.
constexpr int64_t kMaxSide = 1 << 20;

// Checks and stores the options of kRenderOptions. Options not given leave their fields as they
// were, so defaults have to be set before the call. At the first bad value it prints the usage
// error and returns that status; options handled before it have already taken effect, so the
// caller should stop there.
int ApplyRenderOptions(const Args& args, const char* command, KvHostOptions* options) {
  int64_t v;
  if (const std::string* s = OptionValue(args, "time-limit")) {
    if (!ParseInt(*s, 1, kv::kMaxTimeLimitSeconds, &v)) {
      // The limit in the message comes from the same constant as the check, so the two cannot
      // drift apart.
      return UsageError(command, "--time-limit must be from 1 to " + std::to_string(kv::kMaxTimeLimitSeconds) +
                                     " seconds");
    }
    options->TimeLimitSeconds = static_cast<int32_t>(v);
  }
  if (const std::string* s = OptionValue(args, "max-pixels")) {
    // Up to 2^40: a bitmap's size must still fit the kernel's arithmetic.
    constexpr int64_t kMaxPixels = int64_t{1} << 40;
    if (!ParseInt(*s, 1, kMaxPixels, &v)) {
      return UsageError(command, "--max-pixels must be from 1 to " + std::to_string(kMaxPixels));
    }
    // Unlike the other settings, this one goes straight to the kernel and not into options, so it
    // is not tied to the options object passed in.
    KernelSetPixelLimit(static_cast<uint64_t>(v));
  }
  if (HasOption(args, "grey")) options->WantGrey = 1;
  if (const std::string* s = OptionValue(args, "page")) {
    // Pages count from 1, so 0 is refused; the upper bound is what the 32-bit field can hold.
    // Whether the document has such a page is not checked here.
    if (!ParseInt(*s, 1, INT32_MAX, &v)) return UsageError(command, "--page must be a page number from 1");
    options->Page = static_cast<int32_t>(v);
  }
  // Each side is checked on its own and either may be given without the other; a side not given
  // keeps its field as it was.
  for (const char* side : {"width", "height"}) {
    if (const std::string* s = OptionValue(args, side)) {
      // kMaxSide is 2^20 = 1048576, so the value fits the 32-bit field it is stored in.
      if (!ParseInt(*s, 1, kMaxSide, &v)) {
        return UsageError(command, std::string("--") + side + " must be from 1 to " + std::to_string(kMaxSide));
      }
      (std::string(side) == "width" ? options->Width : options->Height) = static_cast<int32_t>(v);
    }
  }
  return kExitOk;
}

}  // namespace epsx
