// epsx: the command-line tool over the kernel's host side. Declarations
// shared by its subsystems; every file name in here is a plain byte string as
// the user gave it.
#ifndef EPSX_EPSX_H
#define EPSX_EPSX_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kvcommit_.h"
#include "kvhost.h"
#include "kvkrnx.h"

namespace epsx {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What went wrong with one file: a kernel result code, and optionally what
// the tool itself found out (a libpng message, an errno text).
struct Failure {
  KV_RESULT code = SUCCESS;
  std::string detail;
};

// For messages: control bytes of a file name shown as \xNN, so that a
// name cannot move the terminal's cursor or forge a line.
std::string Printable(const std::string& text);
// "epsx: FILE: NAME (code): text[ (detail)]"
std::string FailureLine(const std::string& file, const Failure& failure);
void PrintFailure(const std::string& file, const Failure& failure);
// "the PostScript section could not be drawn (CODE); the TIFF preview was
// VERB" when a DOS EPS file's preview stands in for its PostScript, else "".
std::string PreviewNote(const KvFileInfo& info, const char* verb);
// "epsx: FILE: note" on standard error, when there is a note.
void PrintNote(const std::string& file, const std::string& note);
// A usage error: the message, then a pointer to the command's help. Answers kExitUsage.
int UsageError(const char* command, const std::string& message);

// ---- command line (cli.cpp)
struct Args {
  std::vector<std::string> positional;
  // Options seen, in order, as name (without the leading dashes) and value.
  std::vector<std::pair<std::string, std::string>> options;
  bool help = false;
};
struct OptionSpec {
  const char* name;
  bool takesValue;
};
// Parses argv[first..]: "--name value", "--name=value", "--" ends options,
// "-" is an argument. Answers false with *error set on an unknown option or a
// missing value.
bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionSpec>& specs, Args* out,
               std::string* error);
const std::string* OptionValue(const Args& args, const char* name);  // the last one given
bool HasOption(const Args& args, const char* name);
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out);
// What every command does first: parses its arguments by specs and answers
// --help with help. Answers kGoOn, or the exit status when the command is
// done (the help shown, or a usage error).
constexpr int kGoOn = -1;
int StartCommand(int argc, char** argv, const char* command, const std::vector<OptionSpec>& specs,
                 const std::string& help, Args* args);

// What convert and info both take: the filter (one the kernel names with
// KvHostFilterName), the part of a file and its page, the renderer's and
// the kernel's limits, the colour and size asked of renderers. Sets
// *options (and the kernel's pixel limit) and answers kExitOk, or prints the
// usage error and answers kExitUsage.
extern const std::vector<OptionSpec> kRenderOptions;
int ApplyRenderOptions(const Args& args, const char* command, KvHostOptions* options);

const std::string& MainHelp();
const std::string& InfoHelp();
const std::string& ConvertHelp();
const std::string& SaveHelp();
const std::string& ServiceHelp();
// A help text's lead and text filled into 80 columns, as the commands' helps are.
std::string HelpWrapped(const std::string& lead, size_t indent, const std::string& text);

int InfoCommand(int argc, char** argv);
int ConvertCommand(int argc, char** argv);
int SaveCommand(int argc, char** argv);
// epsx service start|stop|status (service_command.cpp).
int ServiceCommand(int argc, char** argv);
// What --no-service does: this process and its children render on their own.
void TurnServiceOff();

// ---- previews (preview_command.cpp; the previews made in preview_wrap.cpp)
enum class PreviewType { None, Tiff, Epsi };
// "tiff" or "epsi".
bool PreviewTypeFromWord(const std::string& word, PreviewType* type);
struct PictureRows;
// The PostScript text with the preview of rows added: a DOS EPS file with a
// TIFF section (grey or colour as the picture), or EPSI lines (1 bit when
// the picture is black and white, else 8).
Failure WithPreview(std::string_view postScript, const PictureRows& rows, PreviewType type, std::string* out);
// The EPS text the filter saved with a preview of the bitmap it was saved
// from, into *out.
Failure AddPreviewToSaved(const KvBitmapDesc& bitmap, PreviewType type, std::string_view saved, std::string* out);
const std::string& PreviewHelp();
int PreviewCommand(int argc, char** argv);

// ---- pictures (pictures.cpp; the formats in formats/)
// Pdf, Svg and Eps are vector outputs (vector_output.cpp): written from the
// document itself, never from a bitmap.
enum class PictureFormat { Png, Pgm, Ppm, Tiff, Jpeg, WebP, Pdf, Svg, Eps };

// What shows where a rendered page draws nothing (--background).
struct Background {
  bool Transparent = false;
  uint8_t Rgb[3] = {255, 255, 255};
  bool White() const { return !Transparent && Rgb[0] == 255 && Rgb[1] == 255 && Rgb[2] == 255; }
};
// "transparent", "white" or "#RRGGBB".
bool BackgroundFromWord(const std::string& word, Background* background);

// zlib's levels, which --png-level takes: 0 stores, 9 packs smallest.
constexpr int32_t kMaxPngLevel = 9;

// How a picture is written: its format, the quality of the lossy ones, and
// the resolution it was drawn at, recorded where the format has a field for
// it (PNG pHYs, TIFF XResolution/YResolution, JPEG's JFIF density).
struct OutputSettings {
  PictureFormat Format = PictureFormat::Png;
  Background Paint;
  int32_t Quality = 0;  // 1 to 100; 0: the format's own choice (OutputFormat.Quality)
  int32_t Level = -1;   // --png-level, 0 to kMaxPngLevel; -1: the writer's fast default
  int32_t Dpi = 0;      // 0: not known, nothing recorded
  bool Alone = false;   // the only conversion running: a writer may use the idle cores
  // The size asked for: rendered pages are drawn at it (the load options'
  // Width/Height, or Scale times the page at its resolution); rasters and
  // previews are resized to it, and by RasterDpi / 72 (72: their own pixels).
  double Scale = 0;        // --scale; 0: none
  int32_t RasterDpi = 0;   // --dpi; 0: none
  // Vector outputs: the PDF version in tenths (--pdf-version; 0: the
  // default), and the page's box when it is not the one the comments say
  // (llx lly urx ury in points; HasBox false: the comments' box).
  int32_t PdfVersion = 0;
  bool HasBox = false;
  double Box[4] = {0, 0, 0, 0};
};

// Rows top to bottom, packed: Channels is 1 (grey) or 3 (RGB).
struct Picture {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Channels = 1;
  std::vector<uint8_t> Pixels;
};

// Rows of packed samples where they lie, top to bottom: row y starts at
// Top + y * Stride (Stride is negative for rows stored bottom up).
struct PictureRows {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Channels = 1;
  const uint8_t* Top = nullptr;
  int64_t Stride = 0;
  const uint8_t* Row(int64_t y) const { return Top + y * Stride; }
};
PictureRows RowsOf(const Picture& picture);

// Rows as a writer takes them: Channels samples a pixel, made from the
// source's rows where they differ (colour becomes its luma, grey is
// repeated into RGB).
class ShapedRows {
 public:
  ShapedRows(const PictureRows& source, int32_t channels);
  const PictureRows& source() const { return source_; }
  int32_t channels() const { return channels_; }
  // Row y, valid until the next call.
  const uint8_t* Row(int64_t y);

 private:
  const PictureRows& source_;
  int32_t channels_;
  std::vector<uint8_t> scratch_;
};

// What --quality does for a format.
enum class QualityUse {
  None,
  Lossy,            // the encoder's quality; DefaultQuality without --quality
  LossyOrLossless,  // lossy at that quality; lossless without --quality
};

// The output formats, one row each. Everything the tool says or does about
// a format (its names, what it keeps, how it is written and read) comes
// from its row: the usage messages and the help texts are made from the
// table, so a format added here is named everywhere.
struct OutputFormat {
  PictureFormat Format;
  const char* Name;           // the word --format takes
  const char* Title;          // as messages and help texts name it
  const char* Extensions[3];  // any case; batch outputs get the first; null past the last
  int32_t Channels;           // what it writes: 1 grey, 3 colour, 0 grey or colour as the picture is
  bool Alpha;                 // keeps RGBA (--background transparent)
  bool RecordsDpi;            // records the resolution the picture was drawn at
  int32_t MaxSide;            // pixels a side at most; 0: only the pixel limit bounds it
  QualityUse Quality;
  int32_t DefaultQuality;     // for QualityUse::Lossy
  bool TakesLevel;            // takes --png-level (zlib's level, 0 to kMaxPngLevel)
  Failure (*Write)(std::FILE* file, ShapedRows& rows, const OutputSettings& settings);
  // epsx save's reader, and whether bytes start as this format; null: not read.
  bool (*Recognise)(const std::vector<uint8_t>& bytes);
  Failure (*Read)(const std::vector<uint8_t>& bytes, Picture* picture);
};
// The table, in the order lists name the formats.
const std::vector<OutputFormat>& OutputFormats();
const OutputFormat& FormatOf(PictureFormat format);

// "a, b, c or d" (last is the words before the last item: " or ", " and ",
// or ", " for a plain list).
std::string JoinList(const std::vector<std::string>& items, const char* last);
// How FormatList names each format: its --format word, its title, or every
// one of its extensions with its dot.
enum class FormatNaming { Name, Title, Extensions };
// The formats of the table that pick takes (every one without it), named
// as naming says, joined as JoinList joins them.
std::string FormatList(FormatNaming naming, const char* last, bool (*pick)(const OutputFormat&) = nullptr);

// The format an output name asks for by its extension, case-insensitively.
bool FormatFromName(const std::string& name, PictureFormat* format);
// The format a word names: its Name or any of its extensions, any case.
bool FormatFromWord(const std::string& word, PictureFormat* format);
const char* FormatExtension(PictureFormat format);
bool FormatTakesAlpha(PictureFormat format);
bool FormatTakesQuality(PictureFormat format);
bool FormatTakesLevel(PictureFormat format);

// Rows the kernel made of a bitmap (KvHostRowsFromBitmap), released with it.
struct HostRowsGuard {
  KvHostRows rows{};
  HostRowsGuard() { rows.StructSize = sizeof(KvHostRows); }
  ~HostRowsGuard() { KvHostFreeRows(&rows); }
  HostRowsGuard(const HostRowsGuard&) = delete;
  HostRowsGuard& operator=(const HostRowsGuard&) = delete;
};
// A loaded kernel bitmap as rows, top to bottom: straight from the bitmap's
// pixels when they already are 8-bit grey or RGB samples (no copy, the
// bitmap must outlive *rows), else the kernel's rows of it in *owned
// (palettes expanded, CMYK made RGB). A bitmap with alpha gives RGBA rows
// when the background is transparent, else RGB on the background.
Failure RowsFromBitmap(const KvBitmapDesc& bitmap, const Background& background, HostRowsGuard* owned,
                       PictureRows* rows);
// Writes the picture as settings say, in the channels its format writes.
Failure WritePicture(std::FILE* file, const Picture& picture, const OutputSettings& settings);
Failure WriteRows(std::FILE* file, const PictureRows& rows, const OutputSettings& settings);
// Reads a picture of any format the table reads, held in memory, recognised
// by its first bytes. Transparency is laid on white; a TIFF gives its first
// image.
Failure ReadPicture(const std::vector<uint8_t>& bytes, Picture* picture);

// A binary PGM (P5) or PPM (P6) header and where its samples start.
struct PnmHeader {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Channels = 1;
  uint64_t MaxVal = 255;
  size_t DataOffset = 0;
  size_t RowBytes() const {
    return static_cast<size_t>(Width) * static_cast<size_t>(Channels) * (MaxVal > 255 ? 2 : 1);
  }
};
// Whether bytes start with a whole, valid binary PNM header that ReadPicture
// would take; otherwise ReadPicture on the whole file says what is wrong.
bool ParseBinaryPnmHeader(const uint8_t* bytes, size_t size, PnmHeader* header);
// One row of binary samples (header.RowBytes()) as 8-bit levels, as ReadPicture scales them.
void PnmRowToLevels(const PnmHeader& header, const uint8_t* in, uint8_t* out);

uint8_t Luma(unsigned r, unsigned g, unsigned b);
// text with A to Z made lower case, nothing else changed.
std::string AsciiLower(const std::string& text);

// ---- vector outputs (vector_output.cpp)
// Whether the format is written from the document (PDF, SVG, EPS), not from
// a bitmap: its row has no Write.
bool FormatIsVector(PictureFormat format);
// A PDF version in tenths as --pdf-version takes it: 15 is "1.5".
std::string PdfVersionText(int32_t tenths);
// in written to out as settings.Format says, through the PDF codec in the
// renderer's sandbox, under options' limits; its page is options.Page (0:
// every page of a PDF output, the first of the others). Committed on
// success; nothing is left behind otherwise.
Failure ConvertVector(const std::string& in, const std::string& out, const OutputSettings& settings,
                      const KvHostOptions& options, bool replace);

// ---- resizing (resample.cpp)
// The size a raster of width x height is resized to, as settings (Scale,
// RasterDpi) and options (Width, Height, LOAD_FLAG_FIT) ask; its own size
// when nothing is asked. Fitted into Width x Height, both sides are scaled
// by the smaller of the two ratios.
void RasterTarget(int32_t width, int32_t height, const OutputSettings& settings, const KvHostOptions& options,
                  int32_t* w, int32_t* h);
// rows resized to width x height with cairo's good filter, into *out with
// the same channels.
Failure Resample(const PictureRows& rows, int32_t width, int32_t height, Picture* out);

// ---- files (files.cpp)
// The system's reason ("No such file or directory", "Is a directory",
// "Permission denied") why path cannot be read, or why an output cannot be
// created at path; "" when nothing stands in the way. The kernel answers a
// result code only: these ask the system again for the message.
std::string InputReason(const std::string& path);
std::string OutputReason(const std::string& path);
// A kernel failure to open or read the input path, with the system's reason
// in its detail when it has none yet.
Failure WithInputReason(const std::string& path, Failure failure);
// Reads a whole file ("-": standard input) into memory.
Failure ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes);

// An input read a piece at a time ("-": standard input, left open).
class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  Failure Open(const std::string& path);
  // Up to count bytes; *got < count only at the end of the file.
  Failure Read(uint8_t* out, size_t count, size_t* got);
  // Appends everything not read yet, within ReadWholeFile's limit.
  Failure ReadRest(std::vector<uint8_t>* bytes);

 private:
  void Close();
  int fd_ = -1;
  bool own_ = false;
  uint64_t size_ = 0;  // of a regular file, for reserving
  std::string what_;   // names the input in messages; empty for a named file
};

// An output written under a private name beside its target and moved into
// place only by Commit, so a failure never leaves part of a file behind.
// "-" collects the output in an unnamed temporary file and copies it to
// standard output on Commit.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  Failure Open(const std::string& target);
  std::FILE* stream() const { return file_; }
  // replace: an existing target is replaced; otherwise it is an error and
  // the target stays as it was.
  Failure Commit(bool replace);

 private:
  void Discard();
  void Buffer();
  std::string target_;
  kv::PendingFile pending_;
  std::string temp_;  // the pending file's name while it has one
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

// Whether the kernel's host side takes path as it is (UTF-8, not too long).
bool KernelTakesName(const std::string& path);

// A name the kernel can open for path: path itself when it is valid UTF-8,
// else a symbolic link with a plain name in a private temporary directory,
// removed again by the destructor.
class KernelPath {
 public:
  KernelPath() = default;
  ~KernelPath();
  KernelPath(const KernelPath&) = delete;
  KernelPath& operator=(const KernelPath&) = delete;
  Failure Set(const std::string& path);
  const char* get() const { return name_.c_str(); }

 private:
  std::string name_;
  std::string dir_;
};

// SIGINT and SIGTERM (interrupt.cpp): installed first thing in main. Once
// one came, InterruptSignal() is it (0 before); jobs not yet started are not
// started, and ExitIfInterrupted() ends the tool with 128 + the signal.
// Temporaries are registered while they exist, so that a forced end removes
// them too.
void InstallInterruptHandling();
int InterruptSignal();
void ExitIfInterrupted();
void RegisterTemporary(const std::string& path, bool folder);
void ForgetTemporary(const std::string& path);

// Holds a kernel bitmap and frees its pixels when the scope ends.
struct BitmapGuard {
  KvBitmapDesc bitmap{};
  BitmapGuard() { bitmap.StructSize = sizeof(KvBitmapDesc); }
  ~BitmapGuard() { KernelFreeBitmap(&bitmap); }
  BitmapGuard(const BitmapGuard&) = delete;
  BitmapGuard& operator=(const BitmapGuard&) = delete;
};

// Whether a and b name the same file (both exist, one device and inode).
bool SameFile(const std::string& a, const std::string& b);

// Loads path ("-": standard input, through a memory stream) into *bitmap;
// *note is what the user should know of how it loaded (PreviewNote); *dpi
// (when not null) gets the resolution it was drawn at, 0 when unknown.
// *rendered (when not null) says whether a renderer drew it at the
// resolution or size asked for (INFO_FLAG_RENDERED), on whichever route,
// rather than it being a raster or preview at its own pixels.
Failure LoadBitmap(const std::string& path, const KvHostOptions& options, KvBitmapDesc* bitmap,
                   std::string* note, int32_t* dpi = nullptr, bool* rendered = nullptr);
// Loads path and writes it to out as settings say (with the resolution the
// load reports), committing out on success; *note as for LoadBitmap.
Failure ConvertOne(const std::string& in, const std::string& out, const OutputSettings& settings,
                   const KvHostOptions& options, bool replace, std::string* note);

// ---- batch (batch.cpp)
struct BatchJob {
  std::string input;
  std::string output;
  Failure early;  // set when the job failed before it ran (name clash, ...)
};
// The default of --jobs: one conversion a core, but no more at once than the
// memory holds their renderers, each of which may take its whole address
// space (kv::kDefaultRendererAddressSpace); one at least. A memory of 0 is
// unknown and bounds nothing.
inline int JobsThatFit(unsigned cores, uint64_t memoryBytes, uint64_t bytesPerJob) {
  const uint64_t fit = bytesPerJob > 0 && memoryBytes > 0 ? memoryBytes / bytesPerJob : cores;
  const uint64_t jobs = std::min<uint64_t>(cores, fit);
  return jobs < 1 ? 1 : static_cast<int>(std::min<uint64_t>(jobs, 1024));
}
// Bytes of memory the conversions may use: the machine's, or what the
// control group of the process allows when that is less.
uint64_t UsableMemory();
// The descriptors one conversion may hold at once: its input, the kernel's
// handle on it and the copy the renderer reads, the ten pipe ends of a
// renderer's start (a warm renderer's control socket and two pipes), the
// renderer's pidfd, the output and its temporary, and the libraries' own.
inline constexpr uint64_t kDescriptorsPerJob = 16;
// Kept for the process itself beside the conversions: the libraries the
// kernel loads, the pool's first renderer, the tool's own files.
inline constexpr uint64_t kDescriptorsForTheProcess = 8;
// No more conversions at once than the descriptors left (the limit of open
// files less those open) hold kDescriptorsPerJob for, beside
// kDescriptorsForTheProcess; one at least. A limit of 0 is unknown and
// bounds nothing.
inline int JobsTheDescriptorsAllow(int jobs, uint64_t descriptorLimit, uint64_t open) {
  if (descriptorLimit == 0) return jobs;
  const uint64_t taken = open + kDescriptorsForTheProcess;
  const uint64_t fit = descriptorLimit > taken ? (descriptorLimit - taken) / kDescriptorsPerJob : 0;
  return fit < 1 ? 1 : static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(jobs), fit));
}
// The process's limit of open files (its soft limit; 0 when unlimited or
// unknown) and how many it has open now.
uint64_t DescriptorLimit();
uint64_t OpenDescriptors();

// Converts every job on `jobs` threads and reports on standard error. Answers
// the number of jobs that failed.
int64_t RunBatch(std::vector<BatchJob>& work, const OutputSettings& settings, const KvHostOptions& options,
                 bool replace, int jobs);

// ---- --tight (tight.cpp)
// The drawn box of every page of the file the kernel names kernelName
// (KvHostDrawnBoxes).
struct DrawnReport {
  KV_RESULT result = FAILURE;
  std::vector<KvDrawnBox> boxes;
  KvDrawnBox declared{};  // Drawn 0: none
};
DrawnReport MeasureDrawn(const char* kernelName, const KvHostOptions& options);
// "llx<separator>lly<separator>urx<separator>ury" in points, "none" when nothing is drawn.
std::string BoxText(const KvDrawnBox& box, const char* separator);
// Whether an EPS output of IN with --tight is IN itself with its box made
// the drawn one (PostScript, DOS EPS too, and standard input, its first
// page): anything else (a PDF, --page N past 1) is made on its drawn box by
// the vector route.
bool KeepsPostScript(const std::string& in, const KvHostOptions& options);
Failure ConvertTightEps(const std::string& in, const std::string& out, const KvHostOptions& options, bool replace);

// ---- EPS saves (eps_save.cpp; kfepsx.save compiles it too)
// The EPS writer's choices in the words epsx save takes: colour auto, grey
// (gray), rgb or cmyk; compress none, rle or flate; dpi a whole number in
// text, "" for the writer's default. Answers the KV_SAVE_... bits, or false
// with *error naming the choice ("colour takes ...") that a word does not fit.
struct SaveWords {
  std::string colour = "auto";
  std::string compress = "none";
  std::string dpi;
};
bool SaveFlagsFor(const SaveWords& words, uint32_t* flags, std::string* error);
// The whole file of bitmap as the filter's writer ("eps", the one that
// takes saveFlags and previews) lays it by saveFlags, with the preview
// asked for, in memory: nothing is named on the way.
Failure SavedEps(KvBitmapDesc* bitmap, const char* filter, uint32_t saveFlags, PreviewType preview,
                 std::string* out);
// The same file written to out ("-": standard output) all or nothing,
// replacing what is there: straight from the kernel's save where the kernel
// takes the name and nothing is added, else from memory.
Failure SaveEps(KvBitmapDesc* bitmap, const char* filter, const std::string& out, uint32_t saveFlags,
                PreviewType preview);

}  // namespace epsx

#endif
