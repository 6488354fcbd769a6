// The writer's layouts with choices (KV_SAVE_... bits): grey, RGB, CMYK or
// 1-bit samples; hexadecimal rows in the procedure shape of the default
// layout, or the dictionary form of image reading RunLength or Flate data
// under ASCII85. Every layout here is one the filter's own decoder reads back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "eps_layouts.h"
#include "eps_writer.h"
#include "flate_pieces.h"
#include "hex_codec.h"
#include "internal/kvclasses_.h"
#include "postscript_out.h"
#include "raster_codecs.h"

namespace eps {

SaveChoices ReadSaveChoices(uint32_t flags) noexcept {
  SaveChoices c;
  switch (flags & KV_SAVE_COLOUR_MASK) {
    case KV_SAVE_COLOUR_AUTO: c.colour = SaveColour::kAuto; break;
    case KV_SAVE_COLOUR_RGB: c.colour = SaveColour::kRgb; break;
    case KV_SAVE_COLOUR_CMYK: c.colour = SaveColour::kCmyk; break;
    default: c.colour = SaveColour::kGrey; break;
  }
  switch (flags & KV_SAVE_COMPRESS_MASK) {
    case KV_SAVE_COMPRESS_RLE: c.compress = SaveCompress::kRunLength; break;
    case KV_SAVE_COMPRESS_FLATE: c.compress = SaveCompress::kFlate; break;
    default: c.compress = SaveCompress::kNone; break;
  }
  const uint32_t dpi = flags >> KV_SAVE_DPI_SHIFT;
  c.dpi = dpi == 0 ? kDefaultSaveDpi : static_cast<int32_t>(dpi);
  c.valid = (flags & KV_SAVE_COMPRESS_MASK) != KV_SAVE_COMPRESS_MASK;
  return c;
}

bool IsDefaultLayout(const SaveChoices& c) noexcept {
  return c.colour == SaveColour::kGrey && c.compress == SaveCompress::kNone && c.dpi == kDefaultSaveDpi;
}

int32_t ComponentsOf(SampleKind kind) noexcept {
  switch (kind) {
    case SampleKind::kRgb: return 3;
    case SampleKind::kCmyk: return 4;
    default: return 1;
  }
}

int64_t SampleRowBytes(SampleKind kind, int32_t width) noexcept {
  const int64_t w = std::max(width, 0);
  return kind == SampleKind::kGrey1 ? (w + 7) / 8 : w * ComponentsOf(kind);
}

void MakeSampleRow(SampleKind kind, const uint8_t* in, int32_t inChannels, int32_t width, uint8_t* out) noexcept {
  const int64_t w = std::max(width, 0);
  switch (kind) {
    case SampleKind::kGrey1: {
      std::memset(out, 0, static_cast<size_t>((w + 7) / 8));
      // 1 is white, as image draws a 1-bit sample.
      for (int64_t x = 0; x < w; ++x) {
        if (in[x * inChannels] >= 128) out[x >> 3] = static_cast<uint8_t>(out[x >> 3] | (0x80u >> (x & 7)));
      }
      break;
    }
    case SampleKind::kGrey8:
      if (inChannels == 1) {
        std::memcpy(out, in, static_cast<size_t>(w));
      } else {
        for (int64_t x = 0; x < w; ++x) out[x] = in[3 * x];  // grey rows of RGB: R, G and B are equal
      }
      break;
    case SampleKind::kRgb: std::memcpy(out, in, static_cast<size_t>(3 * w)); break;
    case SampleKind::kCmyk:
      // Black takes what all three lights lack; each ink the rest of its
      // own: 255 - min(255, ink + black) gives the light back exactly.
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
        const uint8_t most = std::max({r, g, b});
        out[4 * x] = static_cast<uint8_t>(most - r);
        out[4 * x + 1] = static_cast<uint8_t>(most - g);
        out[4 * x + 2] = static_cast<uint8_t>(most - b);
        out[4 * x + 3] = static_cast<uint8_t>(255 - most);
      }
      break;
  }
}

BoxSize BoxFor(int32_t pixels, int32_t dpi) noexcept {
  const int64_t scaled = static_cast<int64_t>(std::max(pixels, 0)) * 72;
  BoxSize b;
  b.whole = static_cast<int32_t>((scaled + dpi - 1) / dpi);
  b.exact = static_cast<double>(scaled) / dpi;
  b.integral = scaled % dpi == 0;
  return b;
}

namespace {

struct Rows : HostRowSource {
  // Row n of the picture top first, whichever way the bitmap is stored.
  KV_RESULT Get(int32_t n) noexcept {
    KvBitmapDesc* source = request->Bitmap;
    const int32_t index = source->ViewPerspective == KV_VIEW_BOTTOM_LEFT ? source->Height - 1 - n : n;
    return request->SaveGetRow(source, rowSource, rowBuffer, index, 1, request->SaveFlags, request->SaveData1,
                               request->SaveData2, state);
  }
};

// The number as the box and the scale state it: whole when it is, else to
// four places.
void PrintSize(char* out, size_t size, const BoxSize& b) noexcept {
  if (b.integral) {
    std::snprintf(out, size, "%d", static_cast<int>(b.exact));
  } else {
    std::snprintf(out, size, "%.4f", b.exact);
  }
}

// The hex layouts are the default layout's program with other samples: its
// box too, whole points cut down, so grey rows at 96 dpi come out byte for
// byte as the default layout.
int32_t HexPoints(int32_t pixels, int32_t dpi) noexcept {
  return static_cast<int32_t>(static_cast<double>(static_cast<float>(pixels)) * 72.0 / dpi);
}

void WriteHexProlog(PostScriptOut& out, SampleKind kind, int32_t width, int32_t height, int32_t dpi) {
  char line[200];
  const int32_t pw = HexPoints(width, dpi), ph = HexPoints(height, dpi);
  out.Text("%!PS-Adobe-3.0 EPSF-3.0\r\n");
  std::snprintf(line, sizeof line, "%%%%TemplateBox:0 0 %u %u\r\n", static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  out.Text(line);
  std::snprintf(line, sizeof line, "%%%%BoundingBox: 0 0 %d %d\r\n", pw, ph);
  out.Text(line);
  out.Text("%%PageOrigin:0 0\r\n");
  std::snprintf(line, sizeof line, "/width %u def\r\n/height %u def\r\n/pixwidth %u def\r\n/pixheight %u def\r\n",
                static_cast<unsigned>(width), static_cast<unsigned>(height), static_cast<unsigned>(pw),
                static_cast<unsigned>(ph));
  out.Text(line);
  switch (kind) {
    case SampleKind::kGrey1: out.Text("/picstr width 7 add 8 idiv string def\r\n"); break;
    case SampleKind::kRgb: out.Text("/picstr width 3 mul string def\r\n"); break;
    case SampleKind::kCmyk: out.Text("/picstr width 4 mul string def\r\n"); break;
    default: out.Text("/picstr width string def\r\n"); break;
  }
  out.Text("/dopic {\r\ngsave\r\n");
  out.Text(kind == SampleKind::kGrey1 ? "width height 1\r\n" : "width height 8\r\n");
  out.Text("[width 0 0 height neg 0 height]\r\n{currentfile picstr readhexstring pop}\r\n");
  switch (kind) {
    case SampleKind::kRgb: out.Text("false 3 colorimage\r\n"); break;
    case SampleKind::kCmyk: out.Text("false 4 colorimage\r\n"); break;
    default: out.Text("image\r\n"); break;
  }
  out.Text("grestore\r\n} def\r\npixwidth pixheight scale\r\ndopic\r\n");
}

void WriteFilteredProlog(PostScriptOut& out, SampleKind kind, SaveCompress compress, bool predicted, int32_t width,
                         int32_t height, const BoxSize& bw, const BoxSize& bh) {
  char line[400], sw[32], sh[32];
  PrintSize(sw, sizeof sw, bw);
  PrintSize(sh, sizeof sh, bh);
  out.Text("%!PS-Adobe-3.0 EPSF-3.0\r\n");
  std::snprintf(line, sizeof line, "%%%%BoundingBox: 0 0 %d %d\r\n", bw.whole, bh.whole);
  out.Text(line);
  if (!bw.integral || !bh.integral) {
    std::snprintf(line, sizeof line, "%%%%HiResBoundingBox: 0 0 %s %s\r\n", sw, sh);
    out.Text(line);
  }
  out.Text(compress == SaveCompress::kFlate ? "%%LanguageLevel: 3\r\n" : "%%LanguageLevel: 2\r\n");
  out.Text("%%Pages: 1\r\n%%EndComments\r\n%%Page: 1 1\r\ngsave\r\n");
  std::snprintf(line, sizeof line, "%s %s scale\r\n", sw, sh);
  out.Text(line);
  const int32_t components = ComponentsOf(kind);
  const int32_t bits = kind == SampleKind::kGrey1 ? 1 : 8;
  out.Text(components == 3 ? "/DeviceRGB setcolorspace\r\n"
           : components == 4 ? "/DeviceCMYK setcolorspace\r\n"
                             : "/DeviceGray setcolorspace\r\n");
  std::snprintf(line, sizeof line,
                "<<\r\n/ImageType 1\r\n/Width %d\r\n/Height %d\r\n/BitsPerComponent %d\r\n/Decode [%s]\r\n"
                "/ImageMatrix [%d 0 0 %d 0 %d]\r\n",
                width, height, bits,
                components == 3   ? "0 1 0 1 0 1"
                : components == 4 ? "0 1 0 1 0 1 0 1"
                                  : "0 1",
                width, -height, height);
  out.Text(line);
  if (compress == SaveCompress::kRunLength) {
    out.Text("/DataSource currentfile /ASCII85Decode filter /RunLengthDecode filter\r\n");
  } else if (predicted) {
    std::snprintf(line, sizeof line,
                  "/DataSource currentfile /ASCII85Decode filter\r\n"
                  "<< /Predictor 15 /Colors %d /BitsPerComponent %d /Columns %d >> /FlateDecode filter\r\n",
                  components, bits, width);
    out.Text(line);
  } else {
    out.Text("/DataSource currentfile /ASCII85Decode filter /FlateDecode filter\r\n");
  }
  out.Text(">>\r\nimage\r\n");
}

// The hex rows of one sample row, lines of kDigitsPerLine digits, as the
// default layout writes them.
void WriteHexRow(PostScriptOut& out, const uint8_t* row, int64_t bytes) {
  int64_t done = 0;
  do {
    const int64_t take = std::min<int64_t>(bytes - done, kDigitsPerLine / 2);
    char* at = reinterpret_cast<char*>(out.Room(2 * take + 2));
    hex::EncodeRow(row + done, static_cast<size_t>(take), at);
    at[2 * take] = '\r';
    at[2 * take + 1] = '\n';
    out.Commit(2 * take + 2);
    done += take;
  } while (done < bytes);
}

// Bytes handed to the ASCII85 encoder at a time.
constexpr size_t kAscii85Chunk = 32 * 1024;

void WriteAscii85(PostScriptOut& out, codec::Ascii85Encoder& a85, const uint8_t* bytes, size_t count) {
  for (size_t done = 0; done < count;) {
    const size_t take = std::min(count - done, kAscii85Chunk);
    char* at = reinterpret_cast<char*>(out.Room(static_cast<int64_t>(codec::Ascii85Encoder::Room(take))));
    out.Commit(static_cast<int64_t>(a85.Put(bytes + done, take, at)));
    done += take;
  }
}

// Which picture the rows make, asked only for KV_SAVE_COLOUR_AUTO: every
// pixel's R, G and B equal makes it grey, and grey of black and white alone
// makes it 1-bit.
KV_RESULT ClassifyRows(Rows& rows, int32_t width, int32_t height, SampleKind* kind) noexcept {
  bool grey = true, twoLevel = true;
  for (int32_t y = 0; y < height && grey; ++y) {
    const KV_RESULT r = rows.Get(y);
    if (r != SUCCESS) return r;
    const uint8_t* p = rows.rowBuffer;
    for (int32_t x = 0; x < width; ++x, p += 3) {
      if (p[0] != p[1] || p[1] != p[2]) {
        grey = false;
        break;
      }
      twoLevel = twoLevel && (p[0] == 0 || p[0] == 255);
    }
  }
  *kind = !grey ? SampleKind::kRgb : twoLevel ? SampleKind::kGrey1 : SampleKind::kGrey8;
  return SUCCESS;
}

// The Flate stream's bytes as ASCII85 text.
struct Ascii85Sink {
  PostScriptOut* out;
  codec::Ascii85Encoder* a85;
  static void Put(void* self, const uint8_t* bytes, size_t count) noexcept {
    auto* s = static_cast<Ascii85Sink*>(self);
    WriteAscii85(*s->out, *s->a85, bytes, count);
  }
};

}  // namespace

KV_RESULT WriteChosenEps(KvSaveRequest* request, const SaveChoices& choices) noexcept {
  if (!choices.valid || choices.dpi <= 0) return ERROR_INVALID_PARAMETER;
  KvBitmapDesc* source = request->Bitmap;
  Rows rows{request};
  const bool wantsColour = choices.colour != SaveColour::kGrey;
  rows.flags = request->SaveFlags | 0x800u;
  rows.prepared = true;
  const KV_RESULT setup = request->SaveSetup(source, &rows.rowSource, wantsColour ? 24 : 8, &rows.flags,
                                             &rows.rowBuffer, 1, request->SaveData1, request->SaveData2, &rows.state);
  request->SaveFlags = rows.flags;
  if (setup < 1) return setup;
  if (rows.rowSource == nullptr || rows.rowBuffer == nullptr) return ERROR_INVALID_PARAMETER;
  const int32_t inChannels = wantsColour ? 3 : 1;
  const int32_t width = rows.rowSource->Width;
  const int32_t height = source->Height;

  SampleKind kind = SampleKind::kGrey8;
  if (choices.colour == SaveColour::kRgb) kind = SampleKind::kRgb;
  if (choices.colour == SaveColour::kCmyk) kind = SampleKind::kCmyk;
  if (choices.colour == SaveColour::kAuto) {
    const KV_RESULT r = ClassifyRows(rows, width, height, &kind);
    if (r != SUCCESS) return r;
  }
  const int64_t rowBytes = SampleRowBytes(kind, width);
  // Every row is predicted: photographs gain most, and 1-bit line art still
  // a fifth (bench/README.md).
  const bool predicted = choices.compress == SaveCompress::kFlate;

  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE));
  if (!file.valid()) return ERROR_FILE_CREATE;
  kv::BlockGuard block(KV_ALLOC(static_cast<uint64_t>(PostScriptOut::kBlock)));
  // A sample row and its encoded form.
  kv::BlockGuard sampleBlock(KV_ALLOC(static_cast<uint64_t>(rowBytes + codec::RunLengthRoom(rowBytes) + 16)));
  if (block.get() == nullptr || sampleBlock.get() == nullptr) return ERROR_NO_MEMORY;
  uint8_t* sample = sampleBlock.as<uint8_t>();
  uint8_t* encoded = sample + rowBytes;
  // Flate rows are predicted and packed there, the pieces of a picture
  // packed at once while this is the only save under way.
  FlateTurn turn;
  FlateRows flate(rowBytes, height, std::max(1, ComponentsOf(kind)), turn.Threads());
  if (predicted) {
    const KV_RESULT r = flate.Start();
    if (r != SUCCESS) return r;
  }

  PostScriptOut out(file.get(), block.as<uint8_t>());
  const BoxSize bw = BoxFor(width, choices.dpi), bh = BoxFor(height, choices.dpi);
  if (choices.compress == SaveCompress::kNone) {
    WriteHexProlog(out, kind, width, height, choices.dpi);
  } else {
    WriteFilteredProlog(out, kind, choices.compress, predicted, width, height, bw, bh);
  }

  codec::Ascii85Encoder a85;
  Ascii85Sink sinkState{&out, &a85};
  const FlateSink sink{Ascii85Sink::Put, &sinkState};
  for (int32_t y = 0; y < height; ++y) {
    const KV_RESULT r = rows.Get(y);
    if (r != SUCCESS) return r;
    MakeSampleRow(kind, rows.rowBuffer, inChannels, width, predicted ? flate.Row() : sample);
    switch (choices.compress) {
      case SaveCompress::kNone: WriteHexRow(out, sample, rowBytes); break;
      case SaveCompress::kRunLength:
        WriteAscii85(out, a85, encoded, codec::RunLengthEncode(sample, static_cast<size_t>(rowBytes), encoded));
        break;
      case SaveCompress::kFlate: {
        const KV_RESULT packed = flate.Commit(sink);
        if (packed != SUCCESS) return packed;
        break;
      }
    }
  }
  if (choices.compress == SaveCompress::kRunLength) {
    const uint8_t endMark = 128;
    WriteAscii85(out, a85, &endMark, 1);
  }
  if (predicted) {
    const KV_RESULT packed = flate.Finish(sink);
    if (packed != SUCCESS) return packed;
  }
  if (choices.compress != SaveCompress::kNone) {
    char* at = reinterpret_cast<char*>(out.Room(16));
    out.Commit(static_cast<int64_t>(a85.Finish(at)));
    out.Text("grestore\r\nshowpage\r\n%%Trailer\r\n%%EOF\r\n");
  } else {
    out.Text("%%Trailer\r\nshowpage\r\n");
  }
  bool failed = !out.Finish();
  block.reset();
  // The kernel buffers writes: data lost in the last flush shows only here,
  // and a file cut short must not be reported as saved.
  if (file.close() == ERROR_FILE_WRITE) failed = true;
  rows.cleanup();
  return failed ? ERROR_FILE_WRITE : SUCCESS;
}

}  // namespace eps
