// Vector outputs of epsx convert: PDF, SVG and EPS made from the document
// itself by the PDF codec (K_PdfToolsWriteVector), in the renderer's
// sandbox and under the load's limits, never from a bitmap.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "epsx.h"
#include "internal/kvvector_.h"

namespace epsx {
namespace {

// The vector codec, loaded once for the process's life, as the kernel loads codecs.
KvPdfToolsWriteVector Codec() {
  static std::once_flag once;
  static KvPdfToolsWriteVector entry = nullptr;
  std::call_once(once, [] {
    static K_DllLoader loader;
    if (loader.LoadLib(KV_LIBID_CODEC, 1, u"Korvana.Codecs.Pdf.VectorCodec") == 0) return;
    loader.AddFunction("K_PdfToolsWriteVector");
    entry = reinterpret_cast<KvPdfToolsWriteVector>(loader.GetFunction("K_PdfToolsWriteVector"));
  });
  return entry;
}

KV_RESULT WriteToStream(void* data, const uint8_t* bytes, uint64_t count) {
  auto* file = static_cast<std::FILE*>(data);
  return std::fwrite(bytes, 1, count, file) == count ? SUCCESS : ERROR_FILE_WRITE;
}

int32_t VectorFormat(PictureFormat format) {
  switch (format) {
    case PictureFormat::Pdf: return KV_VECTOR_PDF;
    case PictureFormat::Svg: return KV_VECTOR_SVG;
    default: return KV_VECTOR_EPS;
  }
}

}  // namespace

std::string PdfVersionText(int32_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

Failure ConvertVector(const std::string& in, const std::string& out, const OutputSettings& settings,
                      const KvHostOptions& options, bool replace) {
  auto onOutput = [&out](Failure f) {
    if (f.code != SUCCESS)
      f.detail = (out == "-" ? "standard output" : out) + (f.detail.empty() ? "" : ": " + f.detail);
    return f;
  };
  struct stat st;
  if (!replace && out != "-" && ::lstat(out.c_str(), &st) == 0) {
    return onOutput(Failure{ERROR_FILE_CREATE, "exists already; --force replaces it"});
  }
  // The renderer reads a file: standard input is no document it can be given.
  if (in == "-") return Failure{ERROR_NOT_SUPPORTED, "a vector output of standard input; name the file"};
  const KvPdfToolsWriteVector codec = Codec();
  if (codec == nullptr) return Failure{ERROR_PDF_MISSING, ""};
  KernelPath name;
  Failure named = name.Set(in);
  if (named.code != SUCCESS) return named;
  KV_WCHAR wide[KV_MAX_PATH];
  if (KernelUtf8ToWide(name.get(), wide, KV_MAX_PATH) <= 0) return Failure{ERROR_INVALID_PARAMETER, "name too long"};

  KvLoadOptions load{};
  load.StructSize = sizeof load;
  load.Flags = options.LoadOptionFlags;
  load.TimeLimitSeconds = options.TimeLimitSeconds;
  load.MemoryLimit = options.MemoryLimit;
  load.RenderWriteLimit = options.RenderWriteLimit;
  KvVectorRequest request{};
  request.StructSize = sizeof request;
  request.Format = VectorFormat(settings.Format);
  request.Page = options.Page;
  request.PdfVersion = settings.PdfVersion;
  request.HasBox = settings.HasBox ? 1 : 0;
  std::memcpy(request.Box, settings.Box, sizeof request.Box);
  OutputFile output;
  Failure opened = output.Open(out);
  if (opened.code != SUCCESS) return onOutput(opened);
  request.Write = WriteToStream;
  request.WriteData = output.stream();
  const KV_RESULT r = codec(wide, &request, &load);
  if (r == ERROR_FILE_WRITE) return onOutput(Failure{r, std::strerror(errno)});
  if (r != SUCCESS) return WithInputReason(in, Failure{r, ""});
  return onOutput(output.Commit(replace));
}

}  // namespace epsx
