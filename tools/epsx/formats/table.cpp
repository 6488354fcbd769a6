// The table of output formats, and what is done through it: finding a format
// by name, the lists that messages and help texts give, writing rows in the
// channels a format takes, and recognising a picture epsx save reads.
#include <algorithm>
#include <new>

#include "formats/formats.h"

namespace epsx {
namespace {

// The format whose extension is word, or (byName) whose --format word it is.
bool Find(const std::string& word, bool byName, PictureFormat* format) {
  // Only the word is lowered, so names and extensions in the table have to be lower case to be
  // found.
  const std::string w = AsciiLower(word);
  for (const OutputFormat& f : OutputFormats()) {
    bool found = byName && w == f.Name;
    // Extensions are tried even with byName, so "jpg" and "tif" work as format words too. Unused
    // slots are null.
    for (const char* e : f.Extensions) found = found || (e != nullptr && w == e);
    if (found) {
      *format = f.Format;
      return true;
    }
  }
  return false;
}

}  // namespace

// Each row names its fields: the table is read far more often than written.
const std::vector<OutputFormat>& OutputFormats() {
  // Built on the first call and kept for the whole run, so references to rows stay valid. Row
  // order matters: lists in messages follow it, and ReadPicture tries the recognisers in it.
  // Channels 0 keeps the channels of the source, MaxSide 0 sets no limit, and a null Write marks a
  // vector format.
  static const std::vector<OutputFormat> kFormats = {
      {.Format = PictureFormat::Png, .Name = "png", .Title = "PNG", .Extensions = {"png"},
       .Channels = 0, .Alpha = true, .RecordsDpi = true, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = true,
       .Write = WritePng, .Recognise = IsPng, .Read = ReadPng},
      {.Format = PictureFormat::Pgm, .Name = "pgm", .Title = "PGM", .Extensions = {"pgm"},
       .Channels = 1, .Alpha = false, .RecordsDpi = false, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = false,
       .Write = WritePnm, .Recognise = IsPgm, .Read = ReadPnm},
      {.Format = PictureFormat::Ppm, .Name = "ppm", .Title = "PPM", .Extensions = {"ppm"},
       .Channels = 3, .Alpha = false, .RecordsDpi = false, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = false,
       .Write = WritePnm, .Recognise = IsPpm, .Read = ReadPnm},
      {.Format = PictureFormat::Tiff, .Name = "tiff", .Title = "TIFF", .Extensions = {"tiff", "tif"},
       .Channels = 0, .Alpha = true, .RecordsDpi = true, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = false,
       .Write = WriteTiff, .Recognise = IsTiff, .Read = ReadTiff},
      {.Format = PictureFormat::Jpeg, .Name = "jpeg", .Title = "JPEG", .Extensions = {"jpg", "jpeg"},
       .Channels = 0, .Alpha = false, .RecordsDpi = true, .MaxSide = kMaxJpegSide,
       .Quality = QualityUse::Lossy, .DefaultQuality = 90, .TakesLevel = false,
       .Write = WriteJpeg, .Recognise = IsJpeg, .Read = ReadJpeg},
      // No grey pictures in WebP: grey is repeated into RGB.
      {.Format = PictureFormat::WebP, .Name = "webp", .Title = "WebP", .Extensions = {"webp"},
       .Channels = 3, .Alpha = false, .RecordsDpi = false, .MaxSide = kMaxWebPSide,
       .Quality = QualityUse::LossyOrLossless, .DefaultQuality = 0, .TakesLevel = false,
       .Write = WriteWebP, .Recognise = nullptr, .Read = nullptr},
      // Vector outputs: written from the document, not from rows (no Write).
      {.Format = PictureFormat::Pdf, .Name = "pdf", .Title = "PDF", .Extensions = {"pdf"},
       .Channels = 0, .Alpha = false, .RecordsDpi = false, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = false,
       .Write = nullptr, .Recognise = nullptr, .Read = nullptr},
      {.Format = PictureFormat::Svg, .Name = "svg", .Title = "SVG", .Extensions = {"svg"},
       .Channels = 0, .Alpha = false, .RecordsDpi = false, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = false,
       .Write = nullptr, .Recognise = nullptr, .Read = nullptr},
      {.Format = PictureFormat::Eps, .Name = "eps", .Title = "EPS", .Extensions = {"eps"},
       .Channels = 0, .Alpha = false, .RecordsDpi = false, .MaxSide = 0,
       .Quality = QualityUse::None, .DefaultQuality = 0, .TakesLevel = false,
       .Write = nullptr, .Recognise = nullptr, .Read = nullptr},
  };
  return kFormats;
}

// The reference points into the static table, so callers may keep it.
const OutputFormat& FormatOf(PictureFormat format) {
  for (const OutputFormat& f : OutputFormats()) {
    if (f.Format == format) return f;
  }
  return OutputFormats().front();  // every PictureFormat has its row
}

// Puts last before the final item and a comma before the others: a, b, c with " or " gives "a, b
// or c". A single item stands alone, and no items give an empty text. last must bring its own
// spaces.
std::string JoinList(const std::vector<std::string>& items, const char* last) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? last : ", ";
    text += items[i];
  }
  return text;
}

// Lists the rows that pick accepts, or every row when pick is null, in table order.
std::string FormatList(FormatNaming naming, const char* last, bool (*pick)(const OutputFormat&)) {
  std::vector<std::string> items;
  for (const OutputFormat& f : OutputFormats()) {
    if (pick != nullptr && !pick(f)) continue;
    if (naming == FormatNaming::Name) items.push_back(f.Name);
    if (naming == FormatNaming::Title) items.push_back(f.Title);
    if (naming == FormatNaming::Extensions) {
      for (const char* e : f.Extensions) {
        // A format with two extensions adds two items, such as .tiff and .tif.
        if (e != nullptr) items.push_back(std::string(".") + e);
      }
    }
  }
  return JoinList(items, last);
}

bool FormatFromWord(const std::string& word, PictureFormat* format) {
  return Find(word, true, format);
}

// Goes by the text after the last dot, whatever its case: "page.old.PNG" is PNG.
bool FormatFromName(const std::string& name, PictureFormat* format) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "out.d/page" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return Find(name.substr(dot + 1), false, format);
}

const char* FormatExtension(PictureFormat format) {
  // The first extension in a row is the preferred one: jpg for JPEG, tiff for TIFF. Each row must
  // therefore have at least one.
  return FormatOf(format).Extensions[0];
}

bool FormatTakesAlpha(PictureFormat format) {
  return FormatOf(format).Alpha;
}

bool FormatTakesQuality(PictureFormat format) {
  // True for WebP as well, where a quality is optional.
  return FormatOf(format).Quality != QualityUse::None;
}

bool FormatTakesLevel(PictureFormat format) {
  return FormatOf(format).TakesLevel;
}

// ---------------------------------------------------------------- writing

Failure WritePicture(std::FILE* file, const Picture& picture, const OutputSettings& settings) {
  // Whole pictures take the same path as streamed rows, so the checks in WriteRows cover both.
  return WriteRows(file, RowsOf(picture), settings);
}

// Every check on format, alpha and size comes before the writer is called, so a refused picture
// leaves the file untouched.
Failure WriteRows(std::FILE* file, const PictureRows& rows, const OutputSettings& settings) {
  const OutputFormat& format = FormatOf(settings.Format);
  if (format.Write == nullptr) {
    return Failure{ERROR_NOT_SUPPORTED, std::string(format.Title) + " is written from the document, not from pixels"};
  }
  // Four channels mean RGBA. The formats named in the message come from the table's Alpha fields,
  // at present "PNG or TIFF".
  if (rows.Channels == 4 && !format.Alpha) {
    return Failure{ERROR_NOT_SUPPORTED, std::string("a transparent background needs a ") +
                                            FormatList(FormatNaming::Title, " or ",
                                                       [](const OutputFormat& f) { return f.Alpha; }) +
                                            " output"};
  }
  // A side of exactly MaxSide passes.
  if (format.MaxSide > 0 && (rows.Width > format.MaxSide || rows.Height > format.MaxSide)) {
    return Failure{ERROR_IMAGE_TOO_LARGE, std::string(format.Title) + " pictures are at most " +
                                              std::to_string(format.MaxSide) + " pixels a side"};
  }
  OutputSettings as = settings;
  // Quality 0 means none was asked for. JPEG then gets its default of 90, while WebP keeps the 0,
  // which WriteWebP takes as lossless.
  if (as.Quality == 0 && format.Quality == QualityUse::Lossy) as.Quality = format.DefaultQuality;
  // Covers both the row shaping and the writer's own buffers, so writers such as WriteWebP can
  // allocate without catching. The file may already hold part of the output by then.
  try {
    // A grey source is shaped to 3 channels for PPM or WebP, but stays at 1 for PNG, TIFF and
    // JPEG.
    ShapedRows shaped(rows, format.Channels != 0 ? format.Channels : rows.Channels);
    return format.Write(file, shaped, as);
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
}

// ---------------------------------------------------------------- reading

bool FitsPixelLimit(uint64_t width, uint64_t height) {
  // The sides are bounded before they are multiplied: two values up to INT32_MAX give a product
  // below 2^62, which can't wrap. Readers also rely on this bound when they cast the sides to
  // int32_t.
  return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
         width * height <= KernelGetPixelLimit();
}

// Blends pixels over white and drops the alpha. colour counts the samples without alpha, and out
// gets that many bytes a pixel. Without alpha the samples come through unchanged.
void OnWhite(const uint8_t* in, size_t pixels, int colour, bool alpha, uint8_t* out, bool premultiplied) {
  const int step = colour + (alpha ? 1 : 0);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = in + i * static_cast<size_t>(step);
    const unsigned a = alpha ? p[colour] : 255;
    for (int c = 0; c < colour; ++c) {
      // For alpha 128, a premultiplied 50 gives 50 + 127 = 177, and a straight 100 gives (12800 +
      // 32385 + 127) / 255 = 177 as well. The min keeps a premultiplied sample larger than its
      // alpha from wrapping past 255.
      out[i * colour + c] = premultiplied ? static_cast<uint8_t>(std::min(255u, p[c] + 255 - a))
                                          : static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
}

// Chooses the reader by content, never by file name.
Failure ReadPicture(const std::vector<uint8_t>& bytes, Picture* picture) {
  try {
    // PBM is only read, so it has no row in the table and is tested on its own.
    if (IsPbm(bytes)) return ReadPbm(bytes, picture);
    for (const OutputFormat& f : OutputFormats()) {
      // The first recogniser to match decides, and a failure in its reader is final. Read is
      // called without a null test, so a row that sets Recognise must set Read too.
      if (f.Recognise != nullptr && f.Recognise(bytes)) return f.Read(bytes, picture);
    }
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
  // Reached when nothing matched. The list comes from the rows with a reader, so a new one shows
  // up here by itself.
  return Failure{ERROR_INVALID_FORMAT, "not a " +
                                           FormatList(FormatNaming::Title, " or ",
                                                      [](const OutputFormat& f) { return f.Read != nullptr; }) +
                                           " picture"};
}

}  // namespace epsx

namespace epsx {

// Uses the same null Write test by which WriteRows refuses a format, so the two can't disagree. A
// pixel format added without a writer would count as vector.
bool FormatIsVector(PictureFormat format) {
  return FormatOf(format).Write == nullptr;
}

}  // namespace epsx
