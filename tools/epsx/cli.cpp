// Argument parsing, messages and the help texts.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "epsx.h"
#include "internal/kvlimits_.h"
#include "service_wire.h"
#include "internal/kvvector_.h"

namespace epsx {

namespace {

// Help texts are at most this wide, as a terminal of 80 columns shows them.
constexpr size_t kHelpWidth = 80;

// Spaces Wrapped never breaks a line at (Unbroken puts them in), shown as
// spaces.
constexpr char kNoBreak = '\x1f';

// Swaps each space for kNoBreak, one byte for one byte, so Wrapped sees a single word and still
// counts its width rightly. Wrapped puts the spaces back at its end, so a result of this method
// has to pass through Wrapped before it is printed: anything else would send the control bytes to
// the terminal.
std::string Unbroken(std::string text) {
  std::replace(text.begin(), text.end(), ' ', kNoBreak);
  return text;
}

// text filled into lines of at most kHelpWidth columns: the first after
// lead, padded to column indent (or two spaces past a lead that reaches
// it), the others at indent. Used where a list or a number is put into a
// text, so that a longer list is still laid out well.
std::string Wrapped(const std::string& lead, size_t indent, const std::string& text) {
  // Greedy filling: words are taken from text one by one and a line is broken when the next word
  // would pass kHelpWidth. Widths are counted in bytes, so the columns come out right for ASCII
  // text.
  std::string out = lead;
  // "  save" is 6 wide, so an indent of 11 adds 5 spaces. "  --time-limit SECONDS" is 22 wide,
  // which passes an indent of 21, so it gets two spaces and its text starts at column 24. The test
  // for an empty lead keeps a paragraph at indent 0 from starting with those two spaces.
  out.append(lead.size() < indent || lead.empty() ? indent - lead.size() : 2, ' ');
  size_t column = out.size();
  bool lineEmpty = true;
  size_t at = 0;
  while (at < text.size()) {
    // After the last space find gives npos, which min turns into the length of the text; the last
    // word then ends there, and at moves past the end and stops the loop.
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    // Leading, trailing and doubled spaces give empty words. Dropping them lets callers join
    // pieces without care for spaces: a text that ends in a space because the list after it is
    // empty gains nothing.
    if (word.empty()) continue;
    // The 1 is the space before the word. At column 74 a word of 5 just fits (74 + 1 + 5 = 80),
    // one of 6 starts the next line. A word too long for a whole line is written anyway, since
    // lineEmpty holds it on the line it begins; the first word likewise stays beside lead.
    if (!lineEmpty && column + 1 + word.size() > kHelpWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    // The space is written before a word rather than after it, so no line ends in a blank.
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  // This has to wait until the lines are filled: spaces restored earlier would be places to break
  // at.
  std::replace(out.begin(), out.end(), kNoBreak, ' ');
  // The result ends its own last line. A caller that wants a blank line after a paragraph adds one
  // more newline.
  return out + '\n';
}

// How colour becomes grey (Luma), as the help texts give it.
const std::string kLuma = Unbroken("(299 R + 587 G + 114 B + 500) / 1000");

// Asks the kernel for names from index 0 up until it answers null. ApplyRenderOptions walks the
// same list to check --filter, so the help and the error message name just the filters that are
// accepted.
std::string FilterNames(const char* last) {
  std::vector<std::string> names;
  for (int32_t i = 0; KvHostFilterName(i) != nullptr; ++i) names.push_back(KvHostFilterName(i));
  return JoinList(names, last);
}

// A byte count as the help texts say it: "2 GiB", "64 MiB", else bytes.
std::string Bytes(uint64_t bytes) {
  // A unit is used when the count is a whole number of it: 1.5 GiB is no whole number of GiB and
  // becomes "1536 MiB", and 1048577 stays "1048577 bytes". The lower bound matters for 0, which is
  // divisible by everything and would otherwise read "0 GiB".
  if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The picks FormatList takes.
bool Any(const OutputFormat&) { return true; }
// A format counts as readable when its table entry has a Read that is not null, so the save help
// follows the table.
bool Read(const OutputFormat& f) { return f.Read != nullptr; }
bool Alpha(const OutputFormat& f) { return f.Alpha; }
bool RecordsDpi(const OutputFormat& f) { return f.RecordsDpi; }
// Together with GreyOnly this picks by channel count, for the sentence on how colour and grey are
// turned into each other. A format with another count belongs to neither list.
bool ColourOnly(const OutputFormat& f) { return f.Channels == 3; }
bool GreyOnly(const OutputFormat& f) { return f.Channels == 1; }

// pick is a plain function pointer, so the picks above can be handed over by name; a lambda works
// as well, provided it captures nothing.
std::string Titles(bool (*pick)(const OutputFormat&), const char* last = " or ") {
  return FormatList(FormatNaming::Title, last, pick);
}

// What --quality does, format by format.
std::string QualityHelp() {
  // One phrase for each format whose Quality is Lossy or LossyOrLossless, in table order. A format
  // with another use of quality adds nothing, so a new table entry shows up here without a change
  // to the text.
  std::vector<std::string> uses;
  for (const OutputFormat& f : OutputFormats()) {
    // Copied into a std::string so that the + below joins strings; two C strings cannot be added.
    const std::string title = f.Title;
    if (f.Quality == QualityUse::Lossy)
      uses.push_back(title + " quality (default " + std::to_string(f.DefaultQuality) + ")");
    if (f.Quality == QualityUse::LossyOrLossless)
      uses.push_back("for " + title + ", lossy at that quality (" + title + " is lossless without it)");
  }
  // The phrases hold commas of their own, hence the semicolon between them.
  return "1 to 100: " + JoinList(uses, "; ");
}

// What --png-level does, for the formats that take it.
std::string LevelHelp() {
  // The upper bound and the format names come from kMaxPngLevel and from TakesLevel in the format
  // table; the remark on the default setting is fixed text and has to be kept in step by hand.
  return "0 to " + std::to_string(kMaxPngLevel) + ": the zlib level of " +
         FormatList(FormatNaming::Title, " and ", [](const OutputFormat& f) { return f.TakesLevel; }) +
         " outputs, " + std::to_string(kMaxPngLevel) +
         " the slowest and mostly the smallest (default: a fast setting, near level 6's size on "
         "photographs and charts)";
}

// The largest sides of the formats that have one: "WebP pictures are at
// most 16383 pixels a side, JPEG 65500".
std::string SidesHelp() {
  // The first format with a limit carries the whole phrase and the later ones just title and
  // number, which is why the test below looks at sides and not at the loop's position: the first
  // table entry may have no limit.
  std::vector<std::string> sides;
  for (const OutputFormat& f : OutputFormats()) {
    // Zero stands for no limit of the format's own.
    if (f.MaxSide == 0) continue;
    sides.push_back(sides.empty() ? std::string(f.Title) + " pictures are at most " + std::to_string(f.MaxSide) +
                                        " pixels a side"
                                  : std::string(f.Title) + " " + std::to_string(f.MaxSide));
  }
  // With no limited format the result is empty, without the full stop, and the sentence drops out
  // of the convert help.
  return sides.empty() ? "" : JoinList(sides, ", ") + ".";
}

// Reads the format out of a default-constructed OutputSettings, so the help names whatever default
// that type holds.
const char* DefaultTitle() {
  return FormatOf(OutputSettings().Format).Title;
}

// Text that is fixed is broken into lines by hand; text that holds a list goes through Wrapped, so
// it may grow with the format table. The indent of 11 is the column at which the hand-set command
// descriptions start, and the two have to change together.
std::string BuildMainHelp() {
  // The first piece is made a std::string because the pieces that follow are joined with +, which
  // needs a string on one side.
  return std::string(
             "Usage: epsx COMMAND [OPTIONS] ARGS...\n"
             "\n"
             "Converts EPS files into pictures and pictures into EPS files, through the\n"
             "KvKrnx imaging kernel and its filters.\n"
             "\n"
             "Commands:\n"
             "  info     describe files: the filter that recognised each, its format and size\n") +
         Wrapped("  convert", 11,
                 "load EPS, PostScript, PDF, TIFF or WMF files and write " + Titles(Any) + " pictures") +
         Wrapped("  save", 11, "write a " + Titles(Read) + " picture as an EPS file") +
         "  preview  take an EPS file's preview out, strip it, or add one\n" +
         Wrapped("  service", 11,
                 "start, stop or ask after this user's renderer service, which keeps renderers warm between "
                 "commands") +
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
}

// Options are described from column 21 here, in the hand-set lines and in the Wrapped calls alike.
// The filter names and the default time limit are put in from the kernel's list and constant; the
// JSON keys and column names are plain text, so a change to what info prints needs a change here
// too.
std::string BuildInfoHelp() {
  return std::string(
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
             "  --long             one field a line for every file, a blank line between\n") +
         Wrapped("  --filter NAME", 21, "ask only this filter: " + FilterNames(" or ")) +
         "  --skip-postscript  for a DOS EPS file, pass over its PostScript section and\n"
         "                     describe its preview; for an EPS file with an EPSI\n"
         "                     preview in its comments, describe that preview\n"
         "  --full-page        describe PostScript on its whole sheet, not at its\n"
         "                     bounding box\n"
         "  --tight            describe PostScript's or PDF's page as the box its marks\n"
         "                     cover, and give that drawn box of every page beside the\n"
         "                     declared one: BOX and DRAWN columns (llx,lly,urx,ury\n"
         "                     in points, the first page's; 'none' where nothing is\n"
         "                     drawn), DeclaredBox: and DrawnBox: lines, or\n"
         "                     declared_box and drawn_boxes (an array of\n"
         "                     [llx,lly,urx,ury] a page, null where nothing is\n"
         "                     drawn) in --json\n"
         "  --grey             describe PostScript and PDF as rendered in 8-bit grey\n"
         "  --dpi N            describe the page as drawn at N dpi, a raster EPS file at\n"
         "                     its bounding box, as convert --dpi draws it\n"
         "  --width W, --height H  describe PostScript and PDF as drawn W pixels wide\n"
         "                     or H high\n"
         "  --fit WxH          describe PostScript and PDF as drawn as large as fits\n"
         "                     within W x H pixels, the proportions kept (not with\n"
         "                     --width, --height or --dpi)\n"
         "  --page N           describe this page of a multi-page PostScript or PDF\n"
         "                     document (default 1)\n" +
         Wrapped("  --time-limit SECONDS", 21,
                 "stop a renderer measuring a page after SECONDS (default " + std::to_string(kv::kDefaultTimeLimitSeconds) + ")") +
         "  --help             show this text\n"
         "\n"
         "Exit status: 0 every file was recognised, 1 some file was not, 2 usage error.\n"
         "\n"
         "Examples:\n"
         "  epsx info picture.eps\n"
         "  epsx info --json *.eps\n";
}

// Paragraphs are wrapped at indent 0 and options at 23, the column the hand-set option lines use.
// Formats, defaults and limits are taken from the same tables and constants as the code uses,
// while the rules in prose, such as which options exclude each other, are repeated by hand from
// checks like those in ApplyRenderOptions.
std::string BuildConvertHelp() {
  // Kept in one place because the text names it twice: for standard output and for outputs named
  // after their inputs.
  const std::string defaultTitle = DefaultTitle();
  return std::string(
             "Usage: epsx convert [OPTIONS] IN OUT\n"
             "       epsx convert [OPTIONS] [--outdir DIR] [--format FORMAT] IN...\n"
             "\n") +
         Wrapped("", 0,
                 "Loads IN through the kernel's filters (EPS, DOS EPS, PostScript, PDF, TIFF, WMF) and writes OUT "
                 "as a " +
                     Titles(Any) + " picture, chosen by OUT's extension (" +
                     FormatList(FormatNaming::Extensions, ", ") +
                     "; any case). '-' as IN reads standard input; '-' as OUT writes standard output, as " +
                     defaultTitle + " unless --format names another format.") +
         "\n" +
         Wrapped("", 0,
                 "With --outdir or --format, or with more than two arguments, every argument is an input: each is "
                 "written next to itself, or into DIR, under its own name with the format's extension (" +
                     defaultTitle +
                     " unless --format says otherwise), several files at a time. Progress goes to standard "
                     "error: a bar on a terminal, otherwise a line for each file. A file that fails is reported "
                     "and skipped.") +
         "\n" +
         Wrapped("", 0,
                 "PDF, SVG and EPS keep the vectors: they are made from the document itself (EPS, DOS EPS, "
                 "PostScript or PDF), never from pixels, by the same sandboxed renderer under the same limits. "
                 "PDF: the bounding box is the page (MediaBox, its origin at the box's lower-left corner), "
                 "fonts are embedded as subsets, raster images are kept lossless and JPEG data is passed "
                 "through, every page of a document is written (--page N: that page alone), a PDF input is "
                 "copied as it is (cut with --tight); PDF " + PdfVersionText(kDefaultPdfVersion) + " unless --pdf-version. SVG: "
                 "one page, sized in points at the box, glyphs as paths. EPS: one page, its %%BoundingBox and "
                 "%%HiResBoundingBox the page's, no setpagedevice. The options that draw pixels (--dpi, "
                 "--width, --height, --scale, --fit, --grey, --background, --no-antialias) are not for them.") +
         "\n"
         "Options:\n" +
         Wrapped("  --format FORMAT", 23, FormatList(FormatNaming::Name, " or ")) +
         Wrapped("  --quality Q", 23, QualityHelp()) +
         Wrapped("  --png-level N", 23, LevelHelp()) +
         Wrapped("  --pdf-version V", 23,
                 "the PDF version written, " + PdfVersionText(kMinPdfVersion) + " to " + PdfVersionText(kMaxPdfVersion) +
                     " (default " + PdfVersionText(kDefaultPdfVersion) + ")") +
         "  --outdir DIR         write the outputs into DIR (it must exist)\n" +
         Wrapped("  --jobs N", 23,
                 "convert N files at a time (default: the number of cores, fewer where the memory does not hold " +
                     Bytes(kv::kDefaultRendererAddressSpace) +
                     " for each; never more than the limit of open files holds " +
                     std::to_string(kDescriptorsPerJob) + " descriptors for)") +
         "  --force              replace outputs that exist already\n" +
         Wrapped("  --filter NAME", 23, "load only through this filter: " + FilterNames(" or ")) +
         "  --mode N             0: decode rasters, render PostScript by the PostScript\n"
         "                       filter (default); 2: render through a PDF; 3: render\n"
         "                       through an SVG drawing\n"
         "  --skip-postscript    load a DOS EPS file's preview, or an EPS file's EPSI\n"
         "                       preview, not its PostScript\n"
         "  --full-page          draw PostScript on its whole sheet, not cropped to its\n"
         "                       bounding box\n" +
         Wrapped("  --tight", 23,
                 "the page is the box the marks cover, not the box PostScript's comments or a PDF's "
                 "MediaBox declare, for every output (a page that draws nothing is ERROR_NOTHING_DRAWN); "
                 "a PDF output of a whole document has every page on the box that holds all their marks; "
                 "PostScript to EPS is the file with its box comments set to that box, all else kept (a "
                 "DOS EPS file's previews too), PDF (or --page N past 1) to EPS a new EPS on it") +
         Wrapped("  --read-buffer BYTES", 23,
                 "bytes read at a time while decoding (default " + std::to_string(kv::kDefaultReadBuffer) + ")") +
         Wrapped("  --dpi N", 23,
                 "the resolution to draw the page at (default " + std::to_string(kv::kDefaultDpi) +
                     "); previews are resized by N / 72") +
         "  --no-antialias       draw PostScript and PDF with the renderer's plain,\n"
         "                       aliased pixels (by default text and graphics edges\n"
         "                       are anti-aliased with 4 bits of coverage)\n" +
         Wrapped("  --background B", 23,
                 "what shows where rendered PostScript and PDF draw nothing: white (default), transparent (RGBA " +
                     Titles(Alpha) + " only) or a colour #RRGGBB") +
         "  --width W            draw the page W pixels wide: the resolution is chosen\n"
         "                       for it (the page is drawn at that size, not\n"
         "                       resampled); with --height alone the proportions are\n"
         "                       kept\n"
         "  --height H           draw the page H pixels high, likewise\n"
         "  --scale F            draw the page F times its size at --dpi\n"
         "  --fit WxH            draw the page as large as fits within W x H pixels,\n"
         "                       the proportions kept (a page of 450 x 300 in 128x128\n"
         "                       is 128 x 85); not with --width, --height, --scale or\n"
         "                       --dpi\n"
         "  --grey               render PostScript and PDF as 8-bit grey, not RGB\n"
         "  --page N             the page of a multi-page PostScript or PDF document to\n"
         "                       draw (default 1); past the last page the file fails\n"
         "                       with ERROR_NO_SUCH_PAGE\n" +
         Wrapped("  --time-limit SECONDS", 23,
                 "stop a PostScript or PDF renderer after SECONDS (default " + std::to_string(kv::kDefaultTimeLimitSeconds) +
                     "; the file fails with ERROR_TIME_LIMIT)") +
         Wrapped("  --max-pixels N", 23,
                 "refuse pictures of more than N pixels (default " + std::to_string(kv::kDefaultPixelLimit) +
                     "; the file fails with ERROR_IMAGE_TOO_LARGE)") +
         "  --no-service         render with this command's own renderers, not the\n"
         "                       user's renderer service (epsx service)\n"
         "  --help               show this text\n"
         "\n" +
         Wrapped("", 0,
                 "Renderer service. When this user's renderer service runs (epsx service start), PostScript and "
                 "PDF are rendered by its warm renderers, each job a fresh copy of one, under this command's "
                 "limits; when it does not run, refuses or fails during a job, by the command's own. "
                 "--no-service, or " +
                     std::string(kvgs::service::kServiceVariable) + "=off in the environment, leaves it out.") +
         "\n"
         "Sizes (--dpi, --width, --height, --scale, --fit). When a size or resolution\n"
         "is asked for, every route draws the page at it: a raster EPS file is drawn at\n"
         "its bounding box like any PostScript; without these options a raster EPS\n"
         "file gives its own pixels, and TIFF/WMF previews are resized (with cairo's\n"
         "good filter).\n"
         "\n" +
         Wrapped("", 0,
                 Titles(RecordsDpi, " and ") +
                     " outputs record the resolution the picture was drawn at (rendered PostScript, PDF and "
                     "placeable WMF). " +
                     SidesHelp()) +
         "Rows are written top to bottom. Palette images become grey when every\n"
         "palette entry is grey, RGB otherwise. CMYK becomes RGB as\n"
         "R = 255 - min(255, C + K), G = 255 - min(255, M + K), B = 255 - min(255, Y + K).\n" +
         Wrapped("", 0,
                 Titles(GreyOnly, " and ") +
                     " output of a colour image takes the luma " + kLuma + "; " +
                     Titles(ColourOnly, " and ") + " output of a grey image repeats the grey.") +
         "\n"
         "An output named on the command line is replaced; an output named after its\n"
         "input is not, unless --force is given (an existing one fails that file).\n"
         "Inputs whose outputs are one file (one name, or two names of one file\n"
         "through a link) write it once: the later inputs fail.\n"
         "A conversion that fails leaves no output behind.\n"
         "\n"
         "Exit status: 0 every file was converted, 1 some file failed, 2 usage error.\n"
         "\n"
         "Examples:\n"
         "  epsx convert picture.eps picture.png\n"
         "  epsx convert --jobs 8 --outdir out --format ppm *.eps\n"
         "  cat picture.eps | epsx convert - - > picture.png\n";
}

// The option column is 16 here, as the option names are short. The first usage line is set by hand
// and lists the options again, so a new option has to be added both there and in the list below.
// kLuma may stand in this text because the paragraph around it goes through Wrapped.
std::string BuildSaveHelp() {
  return std::string("Usage: epsx save [--colour C] [--compress M] [--dpi N] [--force] [--preview P] IN OUT\n"
                     "\n") +
         Wrapped("", 0,
                 "Reads the picture IN (a " + Titles(Read) +
                     " file, or PBM, recognised by its contents; PBM, PGM and PPM binary or plain; of a TIFF, its "
                     "first image) and writes OUT as an EPS file: samples of more than 8 bits are scaled to 8, "
                     "transparency is laid on white. '-' as IN reads standard input, '-' as OUT writes standard "
                     "output. OUT must end in .eps, .epsf or .ps (any case) and must not be IN. A failed save leaves "
                     "OUT as it was.") +
         "\n" +
         Wrapped("", 0,
                 "--colour auto keeps colour pictures RGB and grey ones grey, and writes a picture of black and "
                 "white alone at 1 bit; grey writes 8-bit grey, colour becoming " +
                     kLuma +
                     ". --compress none writes hexadecimal rows any PostScript reads; rle and flate write "
                     "RunLength or Flate data (rows predicted as PNG's are) under ASCII85, for PostScript Level 2 "
                     "and 3. Every layout is read back by epsx exactly, without a renderer. The box is the "
                     "picture's size at --dpi N: 72 gives a point a pixel, what most readers assume; grey "
                     "hexadecimal rows at 96 dpi are the layout of earlier versions byte for byte.") +
         "\n"
         "Options:\n" +
         Wrapped("  --colour C", 16, "auto (default), grey, rgb or cmyk") +
         Wrapped("  --compress M", 16, "none (default), rle or flate") +
         Wrapped("  --dpi N", 16,
                 "1 to " + std::to_string(kv::kMaxDpi) + ": the resolution the box is computed at (default " +
                     std::to_string(kv::kDefaultSaveDpi) + ")") +
         "  --force       write OUT whatever its extension\n" +
         Wrapped("  --preview P", 16,
                 "tiff: a DOS EPS file with a TIFF preview of the picture (grey or colour as it is); epsi: EPSI "
                 "preview lines (1 bit when the picture is black and white, else 8); either at its own pixels") +
         "  --help        show this text\n"
         "\n"
         "Exit status: 0 saved, 1 IN could not be read or OUT not written, 2 usage error.\n"
         "\n"
         "Examples:\n"
         "  epsx save picture.png picture.eps\n"
         "  epsx save --compress flate --dpi 72 photo.png photo.eps\n"
         "  epsx save - picture.eps < picture.pgm\n";
}

}  // namespace

// Makes Wrapped, which is local to this file, available to the rest of the program, so help texts
// built elsewhere get the same width and indent rules.
std::string HelpWrapped(const std::string& lead, size_t indent, const std::string& text) {
  return Wrapped(lead, indent, text);
}

// Built once, on first use: the lists and numbers in them come from the
// format table, the kernel's filters and the limits.
const std::string& MainHelp() {
  // A function's static is initialised once even when several threads call at the same time, and
  // the reference stays good until the program ends. Building at the first call instead of at
  // start-up also means that kLuma, itself initialised at start-up, exists by the time main asks
  // for a help text.
  static const std::string text = BuildMainHelp();
  return text;
}
const std::string& InfoHelp() {
  static const std::string text = BuildInfoHelp();
  return text;
}
const std::string& ConvertHelp() {
  static const std::string text = BuildConvertHelp();
  return text;
}
const std::string& SaveHelp() {
  static const std::string text = BuildSaveHelp();
  return text;
}

// Replaces control bytes by a visible escape, so a file name with a newline cannot split a message
// and one with an escape sequence cannot steer the terminal: a newline between a and b comes out
// as a\x0ab. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. A backslash is
// not escaped, so the result is for reading and cannot be turned back into the name.
std::string Printable(const std::string& text) {
  std::string out;
  // Room for the four characters of an escape and the final zero.
  char esc[8];
  // unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the test
  // for less than 0x20 and be escaped.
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

// Gives "epsx: FILE: NAME (CODE): TEXT", with the detail in brackets after it when there is one.
// No newline is added: PrintFailure appends its own, and the batch reporter puts the line into its
// own output. File name and detail may hold foreign bytes and go through Printable; the name and
// text of the code come from the kernel.
std::string FailureLine(const std::string& file, const Failure& failure) {
  std::string line = "epsx: " + Printable(file) + ": " + KernelResultName(failure.code) + " (" +
                     std::to_string(failure.code) + "): " + KernelResultText(failure.code);
  if (!failure.detail.empty()) line += " (" + Printable(failure.detail) + ")";
  return line;
}

// The newline is joined on first so that the message goes out in one call, and output from another
// thread does not land between the line and its end.
void PrintFailure(const std::string& file, const Failure& failure) {
  std::string line = FailureLine(file, failure) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Says that a preview stood in for PostScript that could not be drawn, and with which result. verb
// ends the sentence: "converted" gives "the TIFF preview was converted". An empty string means
// nothing to report, and both PrintNote and the batch reporter test for it.
std::string PreviewNote(const KvFileInfo& info, const char* verb) {
  if ((info.InfoFlags & INFO_FLAG_POSTSCRIPT_NOT_DRAWN) == 0) return "";
  // Formats other than FORMAT_EPS_WMF are all called TIFF here, so a further kind of preview would
  // need a case of its own.
  const char* preview = info.Format == FORMAT_EPS_WMF ? "WMF" : "TIFF";
  return std::string("the PostScript section could not be drawn (") + KernelResultName(info.PostScriptResult) +
         "); the " + preview + " preview was " + verb;
}

// Takes the empty note too and then prints nothing, so a caller can pass on the result of
// PreviewNote without looking at it.
void PrintNote(const std::string& file, const std::string& note) {
  if (note.empty()) return;
  const std::string line = "epsx: " + Printable(file) + ": " + note + "\n";
  std::fputs(line.c_str(), stderr);
}

// A null command points to the general help ("Try 'epsx --help'"), a name to that command's ("Try
// 'epsx save --help'"). The message often quotes what the user typed, hence Printable. The exit
// code is returned so that a caller can report and leave in one statement.
int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "epsx: %s\nTry 'epsx%s%s --help'.\n", Printable(message).c_str(), command ? " " : "",
               command ? command : "");
  return kExitUsage;
}

// Sorts argv from index first on into positional arguments and options, which may be mixed in any
// order. It checks that an option is in specs and has a value exactly when it takes one; what the
// value says is left to the caller. The first mistake ends the parse with false and a message in
// *error, and out then holds what was read up to there.
bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& specs, Args* out,
               std::string* error) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is too short to be an option and stays positional, which is how standard input
    // and output are named. This test comes before the one for "--", so a second "--" is an
    // ordinary argument, as is everything after the first.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Handled before the look-up, so specs need not list it. The parse goes on afterwards: a wrong
    // option later in the line is still an error, even with --help given.
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      continue;
    }
    // -h is the one short option; others with a single dash are refused here, a negative number
    // among them unless it was taken as the value of the option before it.
    if (arg.compare(0, 2, "--") != 0) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    std::string name = arg.substr(2), value;
    bool inlineValue = false;
    // Split at the first '=', so a value may contain more of them. "--fit=" counts as given with
    // an empty value, which inlineValue records because value alone could not tell it from no
    // value at all.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* known = nullptr;
    // Names have to match in full; a shortened option is unknown.
    for (const auto& s : specs) {
      if (name == s.name) known = &s;
    }
    if (known == nullptr) {
      *error = "unknown option '--" + name + "'";
      return false;
    }
    // The next argument is taken as the value whatever it looks like: "--dpi --grey" gives dpi the
    // value "--grey", which the later range check refuses. At the end of the line there is nothing
    // to take, so that is tested first.
    if (known->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = "option '--" + name + "' needs a value";
        return false;
      }
      // Moves i past the value, so the loop does not read it again as an argument.
      value = argv[++i];
    } else if (!known->takesValue && inlineValue) {
      *error = "option '--" + name + "' takes no value";
      return false;
    }
    // Repeats are kept in the order given, and a flag is stored with an empty value; OptionValue
    // decides which one counts.
    out->options.emplace_back(name, value);
  }
  return true;
}

// The last of several equal options wins, so "--dpi 72 --dpi 300" means 300. Null means the option
// was not given, while a flag gives a pointer to an empty string. The pointer leads into args and
// is good as long as args.options is left unchanged.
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

// Reads a decimal number with an optional sign, and nothing else: blanks, fractions and trailing
// letters are refused. *out is written on success alone, so a caller's old value survives a false.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
    // A sign with no digits would skip the loop below and pass as 0.
    if (text.size() == 1) return false;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');  // at most 18 digits: no overflow
  }
  if (negative) v = -v;
  // Both ends belong to the range.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// The common start of a command: parse, then answer --help. A wrong command line comes first, so
// it gives the usage error even when --help is there too. Help goes to standard output, being what
// was asked for, errors to standard error. kGoOn is the one result that leaves the command still
// to be run; the others are its exit code.
int StartCommand(int argc, char** argv, const char* command, const std::vector<OptionSpec>& specs,
                 const std::string& help, Args* args) {
  std::string error;
  // The command's own arguments start at 2, after the program and the command name.
  if (!ParseArgs(argc, argv, 2, specs, args, &error)) return UsageError(command, error);
  if (args->help) {
    std::fputs(help.c_str(), stdout);
    return kExitOk;
  }
  return kGoOn;
}

// The second member tells ParseArgs whether the option takes a value. The names are repeated in
// ApplyRenderOptions: one missing from a command's specs is refused as unknown, and one added here
// without code there is accepted and then changes nothing in that method.
const std::vector<OptionSpec> kRenderOptions = {
    {"filter", true},      {"skip-postscript", false}, {"full-page", false}, {"time-limit", true},
    {"max-pixels", true},  {"grey", false},            {"page", true},       {"width", true},
    {"height", true},      {"fit", true},              {"dpi", true},        {"tight", false}};

// Pixels across or down a rendered page may be asked for: the pixel limit
// bounds the area, this each side.
constexpr int64_t kMaxSide = 1 << 20;

// Carries the parsed options over into options and returns kExitOk, or reports the first bad one
// and returns the usage exit code. Fields whose option is absent keep what the caller put there,
// and flags are added to those already set. After an error options may be half filled, so it
// should not be used.
int ApplyRenderOptions(const Args& args, const char* command, KvHostOptions* options) {
  // Shared by the number checks below. It holds a value only after a ParseInt that succeeded, so
  // each use comes after its check.
  int64_t v;
  if (const std::string* s = OptionValue(args, "filter")) {
    // The kernel's own string: it outlives the options.
    options->FilterName = nullptr;
    // The comparison is exact, upper and lower case included.
    for (int32_t i = 0; KvHostFilterName(i) != nullptr; ++i) {
      if (*s == KvHostFilterName(i)) options->FilterName = KvHostFilterName(i);
    }
    // Cleared before the loop, so null here means that no name matched, whatever the caller had
    // set.
    if (options->FilterName == nullptr) return UsageError(command, "--filter must be " + FilterNames(" or "));
  }
  if (HasOption(args, "skip-postscript")) options->LoadOptionFlags |= LOAD_FLAG_SKIP_POSTSCRIPT;
  if (HasOption(args, "full-page")) options->LoadOptionFlags |= LOAD_FLAG_FULL_PAGE;
  if (HasOption(args, "tight")) {
    // One asks for the whole sheet and the other for the box of the marks. The test looks for the
    // option itself, so the order on the command line makes no difference.
    if (HasOption(args, "full-page")) return UsageError(command, "--tight cannot be given with --full-page");
    options->LoadOptionFlags |= LOAD_FLAG_TIGHT;
  }
  if (const std::string* s = OptionValue(args, "time-limit")) {
    if (!ParseInt(*s, 1, kv::kMaxTimeLimitSeconds, &v)) {
      return UsageError(command, "--time-limit must be from 1 to " + std::to_string(kv::kMaxTimeLimitSeconds) +
                                     " seconds");
    }
    // The check above bounds the value, which is what makes the narrowing to 32 bits harmless; the
    // same holds for the casts further down.
    options->TimeLimitSeconds = static_cast<int32_t>(v);
  }
  if (const std::string* s = OptionValue(args, "max-pixels")) {
    // Up to 2^40: a bitmap's size must still fit the kernel's arithmetic.
    constexpr int64_t kMaxPixels = int64_t{1} << 40;
    if (!ParseInt(*s, 1, kMaxPixels, &v)) {
      return UsageError(command, "--max-pixels must be from 1 to " + std::to_string(kMaxPixels));
    }
    // Unlike the other settings this one is handed to the kernel by a call and not kept in
    // options, and a usage error found later in this method does not take it back.
    KernelSetPixelLimit(static_cast<uint64_t>(v));
  }
  if (HasOption(args, "grey")) options->WantGrey = 1;
  // A fitted size is its own resolution.
  if (HasOption(args, "fit") && HasOption(args, "dpi")) return UsageError(command, "--fit cannot be given with --dpi");
  if (const std::string* s = OptionValue(args, "dpi")) {
    // The tool takes the resolutions the renderers take.
    if (!ParseInt(*s, 1, kv::kMaxDpi, &v)) {
      return UsageError(command, "--dpi must be from 1 to " + std::to_string(kv::kMaxDpi));
    }
    // Naming the default resolution is not the same as leaving --dpi out: the number is equal, but
    // the flag below is then set, and a raster EPS file is drawn as a page instead of giving its
    // own pixels.
    options->Resolution = static_cast<int32_t>(v);
    // Asked for, the resolution draws every route's page, a raster EPS too.
    options->LoadOptionFlags |= LOAD_FLAG_AT_RESOLUTION;
  }
  // Pages count from 1. Whether the document has that many is not known here, so this checks the
  // general bound alone.
  if (const std::string* s = OptionValue(args, "page")) {
    if (!ParseInt(*s, 1, kv::kMaxPages, &v)) {
      return UsageError(command, "--page must be a page number from 1 to " + std::to_string(kv::kMaxPages));
    }
    options->Page = static_cast<int32_t>(v);
  }
  // Both sides share one range and one message. This has to come before --fit, which looks at the
  // two fields for a conflict and then fills them itself.
  for (const char* side : {"width", "height"}) {
    if (const std::string* s = OptionValue(args, side)) {
      if (!ParseInt(*s, 1, kMaxSide, &v)) {
        return UsageError(command, std::string("--") + side + " must be from 1 to " + std::to_string(kMaxSide));
      }
      (std::string(side) == "width" ? options->Width : options->Height) = static_cast<int32_t>(v);
    }
  }
  if (const std::string* s = OptionValue(args, "fit")) {
    // Relies on both being 0 unless --width or --height was given, so options must come in without
    // a size.
    if (options->Width > 0 || options->Height > 0) {
      return UsageError(command, "--fit cannot be given with --width or --height");
    }
    // W and H in digits alone: ParseInt would take a sign too.
    const size_t x = s->find_first_of("xX");
    const auto digits = [](const std::string& t) {
      return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    int64_t width = 0, height = 0;
    // The missing x has to be tested first: npos + 1 wraps to 0, so "450" would otherwise be read
    // whole on both sides and pass as 450 x 450. In "128x" the second part starts at the end of
    // the string, which substr allows, and comes out empty, which digits refuses.
    if (x == std::string::npos || !digits(s->substr(0, x)) || !digits(s->substr(x + 1)) ||
        !ParseInt(s->substr(0, x), 1, kMaxSide, &width) || !ParseInt(s->substr(x + 1), 1, kMaxSide, &height)) {
      return UsageError(command, "--fit must be WxH, each from 1 to " + std::to_string(kMaxSide));
    }
    // The fields are the same as for --width and --height; LOAD_FLAG_FIT is what makes them a box
    // to fit into and not the exact size. A page of 450 x 300 in 128x128 is scaled by 128 / 450
    // and becomes 128 x 85, where the two sizes without the flag would ask for 128 x 128.
    options->Width = static_cast<int32_t>(width);
    options->Height = static_cast<int32_t>(height);
    options->LoadOptionFlags |= LOAD_FLAG_FIT;
  }
  // Here kExitOk means that the options were accepted, not that the command is done.
  return kExitOk;
}

}  // namespace epsx
