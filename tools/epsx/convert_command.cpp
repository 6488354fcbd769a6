// epsx convert: load files through the kernel and write them as pictures,
// one named output, or a batch named after the inputs.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "epsx.h"

namespace epsx {

Failure LoadBitmap(const std::string& path, const KvHostOptions& options, KvBitmapDesc* bitmap) {
  char filter[32];
  KvFileInfo info{};
  info.StructSize = sizeof info;
  if (path == "-") {
    std::vector<uint8_t> bytes;
    Failure read = ReadWholeFile("-", &bytes);
    if (read.code != SUCCESS) return read;
    KV_RESULT r = KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), &options, bitmap, &info,
                                   filter, sizeof filter);
    return Failure{r, ""};
  }
  KernelPath name;
  Failure named = name.Set(path);
  if (named.code != SUCCESS) return named;
  return Failure{KvHostLoad(name.get(), &options, bitmap, &info, filter, sizeof filter), ""};
}

Failure ConvertOne(const std::string& in, const std::string& out, PictureFormat format,
                   const KvHostOptions& options, bool replace) {
  // The output says what went wrong with it by its own name.
  auto onOutput = [&out](Failure f) {
    if (f.code != SUCCESS)
      f.detail = (out == "-" ? "standard output" : out) + (f.detail.empty() ? "" : ": " + f.detail);
    return f;
  };
  try {
    // An output that may not be replaced fails before any work is spent on it
    // (and again at the move into place, should it appear meanwhile).
    struct stat st;
    if (!replace && out != "-" && ::lstat(out.c_str(), &st) == 0) {
      return onOutput(Failure{ERROR_FILE_CREATE, "exists already; --force replaces it"});
    }
    // Grey and RGB rows go out straight from the bitmap; only other layouts
    // are reshaped into a picture first, and then the bitmap goes at once.
    BitmapGuard bitmap;
    Failure loaded = LoadBitmap(in, options, &bitmap.bitmap);
    if (loaded.code != SUCCESS) return loaded;
    Picture picture;
    PictureRows rows;
    Failure shaped = RowsFromBitmap(bitmap.bitmap, &picture, &rows);
    if (shaped.code != SUCCESS) return shaped;
    if (!picture.Pixels.empty()) KernelFreeBitmap(&bitmap.bitmap);
    OutputFile output;
    Failure opened = output.Open(out);
    if (opened.code != SUCCESS) return onOutput(opened);
    Failure written = WriteRows(output.stream(), rows, format);
    if (written.code != SUCCESS) return onOutput(written);
    return onOutput(output.Commit(replace));
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
}

namespace {

const std::vector<OptionSpec> kConvertOptions = {
    {"mode", true}, {"skip-postscript", false}, {"read-buffer", true}, {"filter", true}, {"dpi", true},
    {"jobs", true}, {"outdir", true},           {"format", true},      {"force", false},
};

// The output of a batch input: its file name with the format's extension in
// place of its own, in outdir or beside the input.
std::string BatchOutputName(const std::string& input, const std::string* outdir, PictureFormat format) {
  size_t slash = input.rfind('/');
  std::string dir = slash == std::string::npos ? "" : input.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  if (outdir != nullptr) dir = *outdir + (outdir->empty() || outdir->back() == '/' ? "" : "/");
  return dir + base + "." + FormatExtension(format);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int ConvertCommand(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, 2, kConvertOptions, &args, &error)) return UsageError("convert", error);
  if (args.help) {
    std::fputs(kConvertHelp, stdout);
    return kExitOk;
  }
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  std::string filterName;
  int64_t v;
  if (const std::string* s = OptionValue(args, "mode")) {
    if (!ParseInt(*s, 0, 3, &v) || v == 1) return UsageError("convert", "--mode must be 0, 2 or 3");
    options.LoadMode = static_cast<int32_t>(v);
  }
  if (HasOption(args, "skip-postscript")) options.LoadOptionFlags |= LOAD_FLAG_SKIP_POSTSCRIPT;
  if (const std::string* s = OptionValue(args, "read-buffer")) {
    if (!ParseInt(*s, 1, INT32_MAX, &v))
      return UsageError("convert", "--read-buffer must be a byte count from 1");
    options.ReadBufferSize = static_cast<int32_t>(v);
  }
  if (const std::string* s = OptionValue(args, "filter")) {
    if (!ValidFilterName(*s)) return UsageError("convert", "--filter must be eps, pdf, tiff or wmf");
    filterName = *s;
    options.FilterName = filterName.c_str();
  }
  if (const std::string* s = OptionValue(args, "dpi")) {
    // The renderers draw at 1 to 2400 dpi; the tool takes what they take.
    if (!ParseInt(*s, 1, 2400, &v)) return UsageError("convert", "--dpi must be from 1 to 2400");
    options.Resolution = static_cast<int32_t>(v);
  }
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const std::string* s = OptionValue(args, "jobs")) {
    if (!ParseInt(*s, 1, 1024, &v)) return UsageError("convert", "--jobs must be from 1 to 1024");
    jobs = static_cast<int>(v);
  }
  PictureFormat format = PictureFormat::Png;
  const std::string* formatWord = OptionValue(args, "format");
  if (formatWord != nullptr && !FormatFromWord(*formatWord, &format)) {
    return UsageError("convert", "--format must be png, pgm, ppm or tiff");
  }
  const std::string* outdir = OptionValue(args, "outdir");
  const bool force = HasOption(args, "force");
  const auto& files = args.positional;
  if (files.empty()) return UsageError("convert", "no input given");

  // IN OUT: two arguments and nothing that makes every argument an input;
  // "--format F IN -" still names standard output.
  const bool single = files.size() == 2 && outdir == nullptr && (formatWord == nullptr || files[1] == "-");
  if (single) {
    const std::string& in = files[0];
    const std::string& out = files[1];
    if (out != "-" && !FormatFromName(out, &format)) {
      return UsageError("convert",
                        "'" + out + "': the output's extension must be .png, .pgm, .ppm, .tif or .tiff");
    }
    if (out != "-" && in != "-" && SameFile(in, out)) return UsageError("convert", "the output is the input");
    Failure f = ConvertOne(in, out, format, options, true);
    if (f.code != SUCCESS) {
      PrintFailure(in, f);
      return kExitFailed;
    }
    return kExitOk;
  }
  if (files.size() < 2 && outdir == nullptr && formatWord == nullptr) {
    return UsageError("convert", "an output is needed: IN OUT, or --outdir/--format for IN...");
  }
  if (outdir != nullptr) {
    struct stat st;
    if (::stat(outdir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return UsageError("convert", "--outdir '" + *outdir + "' is not a directory");
    }
  }
  std::vector<BatchJob> work;
  std::set<std::string> names;
  for (const auto& in : files) {
    if (in == "-") return UsageError("convert", "'-' is only an input in the form IN OUT");
    BatchJob job{in, BatchOutputName(in, outdir, format), {}};
    if (!names.insert(job.output).second) {
      job.early = Failure{ERROR_FILE_CREATE, "'" + job.output + "' is the output of an earlier input too"};
    } else if (SameFile(in, job.output)) {
      job.early = Failure{ERROR_FILE_CREATE, "the output would be the input"};
    }
    work.push_back(std::move(job));
  }
  const int64_t failed = RunBatch(work, format, options, force, jobs);
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace epsx
