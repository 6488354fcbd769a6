// epsx preview: the previews of EPS files taken out, stripped and added
// (the previews themselves are made in preview_wrap.cpp).
#include <cstring>
#include <new>
#include <string_view>

#include "epsx.h"
#include "formats/formats.h"
#include "preview_writer.h"

namespace epsx {

namespace {

// The view borrows the vector's bytes, so it holds only while that vector lives and is not
// resized. PreviewCommand keeps file unchanged until the output is written for this reason.
std::string_view View(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What ReadEpsLayout found wrong, in words.
Failure LayoutFailure(KV_RESULT code, const eps::EpsLayout& layout) {
  // The layout is consulted although reading it failed: ERROR_DAMAGED_FILE covers both a bad DOS
  // EPS header and bad EPSI lines, and layout.dos tells them apart. The DOS test must therefore
  // come before the general one below. Any other code passes on without a detail.
  if (code == ERROR_INVALID_FORMAT)
    return Failure{code, "not an EPS file (neither a DOS EPS header nor %!PS)"};
  if (code == ERROR_DAMAGED_FILE && layout.dos) {
    return Failure{code,
                   "its DOS EPS header is cut short, names no PostScript section, or places a section "
                   "outside the file"};
  }
  if (code == ERROR_DAMAGED_FILE) {
    return Failure{code,
                   "its EPSI preview is damaged: its %%BeginPreview line, or lines other than '%' "
                   "lines before %%EndPreview"};
  }
  return Failure{code, ""};
}

Failure NoPreview() {
  return Failure{ERROR_EPS_NO_SECTION, "the file carries no preview"};
}

// Call it only when layout.HasPreview() holds. For a DOS EPS file it tests the TIFF section alone
// (offset 0 means none) and takes WMF as the remaining case.
const char* PreviewName(const eps::EpsLayout& layout) {
  if (!layout.dos) return "an EPSI";
  return layout.header.Section(eps::kSlotTiff).offset != 0 ? "a TIFF" : "a WMF";
}

// An EPSI preview as the filter loads it (8-bit grey, exactly its levels),
// written as PBM when it has one bit a sample, else as PGM.
Failure ExtractEpsi(const std::vector<uint8_t>& file, const eps::EpsLayout& layout, std::string* out) {
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.LoadOptionFlags |= LOAD_FLAG_SKIP_POSTSCRIPT;
  BitmapGuard bitmap;
  KvFileInfo info{};
  info.StructSize = sizeof info;
  char filter[32];
  const KV_RESULT r = KvHostLoadMemory(file.data(), static_cast<int64_t>(file.size()), &options,
                                       &bitmap.bitmap, &info, filter, sizeof filter);
  if (r != SUCCESS) return Failure{r, ""};
  // A successful load does not by itself prove that the pixels are the EPSI preview's, so the
  // reported format is checked before they are written out.
  if (info.Format != FORMAT_EPS_EPSI) return Failure{ERROR_EPS_NO_SECTION, "the EPSI preview was not loaded"};
  // The rows may point straight into bitmap or into memory held by owned, depending on the path
  // RowsFromBitmap takes, so both guards must outlive the loop below.
  HostRowsGuard owned;
  PictureRows rows;
  Failure f = RowsFromBitmap(bitmap.bitmap, Background{}, &owned, &rows);
  if (f.code != SUCCESS) return f;
  ShapedRows grey(rows, 1);
  // The depth comes from the parsed layout because the loaded rows are 8-bit grey and no longer
  // tell. It picks both the header and the row packing, which have to agree; only P5 carries a
  // maximum level, 255.
  const bool bits = layout.epsi.depth == 1;
  *out = std::string(bits ? "P4" : "P5") + "\n" + std::to_string(rows.Width) + " " +
         std::to_string(rows.Height) + "\n" + (bits ? "" : "255\n");
  // PBM rows start on a byte boundary, so the width is rounded up: 10 pixels give (10 + 7) / 8 = 2
  // bytes, the last 6 bits staying 0.
  std::vector<uint8_t> packed(static_cast<size_t>(rows.Width + 7) / 8);
  for (int32_t y = 0; y < rows.Height; ++y) {
    const uint8_t* g = grey.Row(y);
    if (!bits) {
      out->append(reinterpret_cast<const char*>(g), static_cast<size_t>(rows.Width));
      continue;
    }
    // PBM's 1 is black.
    std::fill(packed.begin(), packed.end(), 0);
    // The leftmost pixel takes the highest bit. For x = 10 that is byte 1 and mask 0x80 >> 2 =
    // 0x20. Bits are only ever set here, which is why packed is cleared before each row.
    for (int32_t x = 0; x < rows.Width; ++x) {
      if (g[x] < 128) packed[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out->append(reinterpret_cast<const char*>(packed.data()), packed.size());
  }
  return {};
}

// The PostScript drawn by the renderer at 72 dpi, as the preview's rows.
Failure Render(std::string_view postScript, BitmapGuard* bitmap, HostRowsGuard* owned, PictureRows* rows) {
  // The caller supplies both guards because rows may point into either one; they have to live
  // until the preview has been built from the rows.
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  // At 72 dpi one pixel covers one PostScript point, so the preview's size in pixels follows the
  // page's size in points.
  options.Resolution = 72;
  // Drawn at the resolution whatever it holds: a raster EPS too.
  options.LoadOptionFlags |= LOAD_FLAG_AT_RESOLUTION;
  KvFileInfo info{};
  info.StructSize = sizeof info;
  char filter[32];
  const KV_RESULT r = KvHostLoadMemory(postScript.data(), static_cast<int64_t>(postScript.size()), &options,
                                       &bitmap->bitmap, &info, filter, sizeof filter);
  if (r != SUCCESS) return Failure{r, "the PostScript could not be drawn"};
  // A default Background is white, so a page with alpha is laid on white here and its rows come
  // back as RGB.
  return RowsFromBitmap(bitmap->bitmap, Background{}, owned, rows);
}

int Fail(const std::string& file, const Failure& f) {
  PrintFailure(file, f);
  return kExitFailed;
}

}  // namespace

int PreviewCommand(int argc, char** argv) {
  Args args;
  if (int done = StartCommand(argc, argv, "preview", {{"type", true}}, PreviewHelp(), &args); done != kGoOn) {
    return done;
  }
  if (args.positional.empty())
    return UsageError("preview", "preview takes extract, strip or add, then IN and OUT");
  const std::string action = args.positional[0];
  // The action is checked before the number of arguments, so a misspelt action is named as such
  // even when IN and OUT are missing.
  if (action != "extract" && action != "strip" && action != "add") {
    return UsageError("preview", "unknown action '" + Printable(action) + "': extract, strip or add");
  }
  if (args.positional.size() != 3) return UsageError("preview", "preview " + action + " takes IN and OUT");
  PreviewType type = PreviewType::None;
  // From here on, add has a type read from --type, while extract and strip refuse the option and
  // go on with None.
  if (const std::string* word = OptionValue(args, "type")) {
    if (action != "add") return UsageError("preview", "--type is for 'preview add' only");
    if (!PreviewTypeFromWord(*word, &type)) return UsageError("preview", "--type takes tiff or epsi");
  } else if (action == "add") {
    return UsageError("preview", "preview add needs --type tiff or --type epsi");
  }
  const std::string& in = args.positional[1];
  const std::string& out = args.positional[2];
  // "-" names a standard stream rather than a path, so the comparison is skipped when either side
  // is one.
  if (out != "-" && in != "-" && SameFile(in, out)) return UsageError("preview", "the output is the input");

  std::vector<uint8_t> file;
  Failure f = ReadWholeFile(in, &file);
  if (f.code != SUCCESS) return Fail(in, f);
  eps::EpsLayout layout;
  const KV_RESULT read = eps::ReadEpsLayout(View(file), &layout);
  if (read != SUCCESS) return Fail(in, LayoutFailure(read, layout));

  // What goes to OUT: a section of IN as it is, or bytes made here.
  std::string_view section;
  // section only borrows, from file or from made. It is set once made is complete, since a later
  // change to made could move the bytes under it.
  std::string made;
  if (action == "extract") {
    if (!layout.HasPreview()) return Fail(in, NoPreview());
    if (layout.dos) {
      // The TIFF section wins when both are there. The HasPreview test above is what makes falling
      // back to WMF sound.
      const eps::DosEpsSection& s = layout.header.Section(
          layout.header.Section(eps::kSlotTiff).offset != 0 ? eps::kSlotTiff : eps::kSlotWmf);
      section = View(file).substr(s.offset, s.length);
    } else {
      f = ExtractEpsi(file, layout, &made);
      if (f.code != SUCCESS) return Fail(in, f);
      section = made;
    }
  } else if (action == "strip") {
    if (layout.dos) {
      section = layout.PostScript(View(file));
    } else {
      if (!layout.hasEpsi) return Fail(in, NoPreview());
      // Drops the bytes from epsiBegin up to, not including, epsiEnd. With 200 and 500 in a
      // 1000-byte file, bytes 0 to 199 and 500 to 999 remain, 700 in all.
      made.assign(View(file).substr(0, layout.epsiBegin)).append(View(file).substr(layout.epsiEnd));
      section = made;
    }
  } else {
    if (layout.HasPreview()) {
      return Fail(in, Failure{ERROR_NOT_SUPPORTED, std::string("it already carries ") + PreviewName(layout) +
                                                       " preview ('epsx preview strip' takes it out first)"});
    }
    BitmapGuard bitmap;
    HostRowsGuard owned;
    PictureRows rows;
    // The same PostScript bytes are drawn here and wrapped below, so the preview shows what the
    // output holds.
    f = Render(layout.PostScript(View(file)), &bitmap, &owned, &rows);
    if (f.code != SUCCESS) return Fail(in, f);
    f = WithPreview(layout.PostScript(View(file)), rows, type, &made);
    if (f.code != SUCCESS) return Fail(in, f);
    section = made;
  }

  // OUT is opened only now, when all its bytes are ready, so a failure in reading, drawing or
  // wrapping never touches it.
  OutputFile output;
  f = output.Open(out);
  if (f.code == SUCCESS &&
      std::fwrite(section.data(), 1, section.size(), output.stream()) != section.size()) {
    f = Failure{ERROR_FILE_WRITE, ""};
  }
  // Runs only after a full write. fwrite may have left bytes in the stream's buffer, so a full
  // count does not settle the matter and Commit's answer counts too.
  if (f.code == SUCCESS) f = output.Commit(true);
  if (f.code != SUCCESS) {
    // The system's reason is added only for create and write errors that have no detail yet, so a
    // more precise one is kept.
    if ((f.code == ERROR_FILE_CREATE || f.code == ERROR_FILE_WRITE) && f.detail.empty())
      f.detail = OutputReason(out);
    return Fail(out, f);
  }
  return kExitOk;
}

}  // namespace epsx

namespace epsx {

// Built on the first call and kept until the process ends, so the reference stays valid. The text
// states the 72 dpi of Render and the rules PreviewCommand enforces: change them together.
const std::string& PreviewHelp() {
  static const std::string text =
      "Usage: epsx preview extract IN OUT\n"
      "       epsx preview strip IN OUT\n"
      "       epsx preview add --type tiff|epsi IN OUT\n"
      "\n"
      "Takes the preview of an EPS file out, strips it, or adds one. A DOS EPS file\n"
      "holds its PostScript and a TIFF or WMF preview in sections its header\n"
      "places; an EPSI file is plain PostScript with its preview in the header\n"
      "comments, as '%' lines between %%BeginPreview and %%EndPreview.\n"
      "\n"
      "Actions:\n"
      "  extract  OUT is the preview: a DOS EPS file's TIFF section (else its WMF\n"
      "           section) byte for byte; an EPSI preview as PBM when it has 1 bit\n"
      "           a sample, else as 8-bit PGM, as the filter loads it\n"
      "  strip    OUT is the PostScript alone: a DOS EPS file's PostScript section\n"
      "           byte for byte; an EPSI file without its preview lines\n"
      "  add      OUT is IN's PostScript drawn by the renderer at 72 dpi and added\n"
      "           as its preview: with --type tiff a DOS EPS file with a TIFF\n"
      "           section (uncompressed, grey when the page is, else RGB), with\n"
      "           --type epsi EPSI lines after the header comments (1 bit when the\n"
      "           page is black and white, else 8)\n"
      "\n"
      "A file that is not an EPS file, a DOS EPS header that places a section\n"
      "outside the file, damaged EPSI lines, a file without a preview to extract\n"
      "or strip, and one that already carries a preview to add (strip it first)\n"
      "all fail, and OUT is left as it was. '-' as IN reads standard input, '-' as\n"
      "OUT writes standard output; OUT must not be IN.\n"
      "\n"
      "Options:\n"
      "  --type T  tiff or epsi: the preview 'add' makes\n"
      "  --help    show this text\n"
      "\n"
      "Exit status: 0 done, 1 IN could not be read or used or OUT not written,\n"
      "2 usage error.\n"
      "\n"
      "Examples:\n"
      "  epsx preview extract picture.eps preview.tif\n"
      "  epsx preview strip picture.eps plain.eps\n"
      "  epsx preview add --type epsi plain.eps picture.eps\n";
  return text;
}

}  // namespace epsx
