// epsx: the command-line tool over the kernel's host side. Declarations
// shared by its subsystems; every file name in here is a plain byte string as
// the user gave it.
#ifndef EPSX_EPSX_H
#define EPSX_EPSX_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
bool ValidFilterName(const std::string& name);

extern const char kMainHelp[];
extern const char kInfoHelp[];
extern const char kConvertHelp[];
extern const char kSaveHelp[];

int InfoCommand(int argc, char** argv);
int ConvertCommand(int argc, char** argv);
int SaveCommand(int argc, char** argv);

// ---- pictures (image_io.cpp)
enum class PictureFormat { Png, Pgm, Ppm, Tiff };

// Rows top to bottom, packed: Channels is 1 (grey) or 3 (RGB).
struct Picture {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Channels = 1;
  std::vector<uint8_t> Pixels;
};

// The format an output name asks for by its extension, case-insensitively.
bool FormatFromName(const std::string& name, PictureFormat* format);
bool FormatFromWord(const std::string& word, PictureFormat* format);
const char* FormatExtension(PictureFormat format);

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

// A loaded kernel bitmap as a picture: rows put top to bottom, palettes
// expanded, CMYK made RGB.
Failure PictureFromBitmap(const KvBitmapDesc& bitmap, Picture* picture);
// The same picture as rows: straight from the bitmap's pixels when they
// already are 8-bit grey or RGB samples (no copy, the bitmap must outlive
// *rows), else through PictureFromBitmap into *picture.
Failure RowsFromBitmap(const KvBitmapDesc& bitmap, Picture* picture, PictureRows* rows);
// Writes the picture as format; PGM of colour takes the luma, PPM of grey repeats it.
Failure WritePicture(std::FILE* file, const Picture& picture, PictureFormat format);
Failure WriteRows(std::FILE* file, const PictureRows& rows, PictureFormat format);
// Reads a PNG, PGM or PPM held in memory, recognised by its first bytes.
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

// ---- files (files.cpp)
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
  std::string temp_;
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

// Holds a kernel bitmap and frees its pixels when the scope ends.
struct BitmapGuard {
  KvBitmapDesc bitmap{};
  BitmapGuard() { bitmap.StructSize = sizeof(KvBitmapDesc); }
  ~BitmapGuard() { KernelFreeBitmap(&bitmap); }
  BitmapGuard(const BitmapGuard&) = delete;
  BitmapGuard& operator=(const BitmapGuard&) = delete;
};

// Loads path ("-": standard input, through a memory stream) into *bitmap.
Failure LoadBitmap(const std::string& path, const KvHostOptions& options, KvBitmapDesc* bitmap);
// Loads path and writes it to out as format, committing out on success.
Failure ConvertOne(const std::string& in, const std::string& out, PictureFormat format,
                   const KvHostOptions& options, bool replace);

// ---- batch (batch.cpp)
struct BatchJob {
  std::string input;
  std::string output;
  Failure early;  // set when the job failed before it ran (name clash, ...)
};
// Converts every job on `jobs` threads and reports on standard error. Answers
// the number of jobs that failed.
int64_t RunBatch(std::vector<BatchJob>& work, PictureFormat format, const KvHostOptions& options,
                 bool replace, int jobs);

}  // namespace epsx

#endif
