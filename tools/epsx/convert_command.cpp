// epsx convert: load files through the kernel and write them as pictures,
// one named output, or a batch named after the inputs.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <thread>

#include "epsx.h"
#include "internal/kvlimits_.h"
#include "internal/kvvector_.h"

namespace epsx {

uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t OpenDescriptors() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(fds);
  return n > 0 ? n - 1 : 0;  // less the one that lists them
}

uint64_t UsableMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  uint64_t bytes = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  // The group's limit: cgroup v2 names it "0::/path" (memory.max, "max" or
  // bytes), v1 "N:memory:/path" (memory.limit_in_bytes); a container may see
  // its own group at the root of the mount.
  auto lower = [&bytes](const std::string& file) {
    std::ifstream limit(file);
    uint64_t max = 0;
    if (limit >> max && max > 0 && (bytes == 0 || max < bytes)) bytes = max;
  };
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) {
      lower("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    } else if (const size_t at = line.find(":memory:"); at != std::string::npos) {
      lower("/sys/fs/cgroup/memory" + line.substr(at + 8) + "/memory.limit_in_bytes");
      lower("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    }
  }
  return bytes;
}

Failure LoadBitmap(const std::string& path, const KvHostOptions& options, KvBitmapDesc* bitmap,
                   std::string* note, int32_t* dpi, bool* rendered) {
  char filter[32];
  KvFileInfo info{};
  info.StructSize = sizeof info;
  note->clear();
  KV_RESULT r;
  if (path == "-") {
    std::vector<uint8_t> bytes;
    Failure read = ReadWholeFile("-", &bytes);
    if (read.code != SUCCESS) return read;
    r = KvHostLoadMemory(bytes.data(), static_cast<int64_t>(bytes.size()), &options, bitmap, &info, filter,
                         sizeof filter);
  } else {
    KernelPath name;
    Failure named = name.Set(path);
    if (named.code != SUCCESS) return named;
    r = KvHostLoad(name.get(), &options, bitmap, &info, filter, sizeof filter);
  }
  if (rendered != nullptr) *rendered = (info.InfoFlags & INFO_FLAG_RENDERED) != 0;
  if (r == SUCCESS) *note = PreviewNote(info, "loaded");
  if (dpi != nullptr) *dpi = info.XResolution > 0 ? info.XResolution : 0;
  return WithInputReason(path, Failure{r, ""});
}

Failure ConvertOne(const std::string& in, const std::string& out, const OutputSettings& settings,
                   const KvHostOptions& options, bool replace, std::string* note) {
  // The output says what went wrong with it by its own name.
  auto onOutput = [&out](Failure f) {
    if (f.code != SUCCESS)
      f.detail = (out == "-" ? "standard output" : out) + (f.detail.empty() ? "" : ": " + f.detail);
    return f;
  };
  if (FormatIsVector(settings.Format)) {
    note->clear();
    // The PostScript kept, only its box comments corrected.
    if (settings.Format == PictureFormat::Eps && (options.LoadOptionFlags & LOAD_FLAG_TIGHT) != 0 &&
        KeepsPostScript(in, options)) {
      return ConvertTightEps(in, out, options, replace);
    }
    return ConvertVector(in, out, settings, options, replace);
  }
  try {
    // An output that may not be replaced fails before any work is spent on it
    // (and again at the move into place, should it appear meanwhile).
    struct stat st;
    if (!replace && out != "-" && ::lstat(out.c_str(), &st) == 0) {
      return onOutput(Failure{ERROR_FILE_CREATE, "exists already; --force replaces it"});
    }
    // Grey and RGB rows go out straight from the bitmap; only other layouts
    // become the kernel's rows first, and then the bitmap goes at once.
    BitmapGuard bitmap;
    OutputSettings drawn = settings;
    bool rendered = false;
    Failure loaded = LoadBitmap(in, options, &bitmap.bitmap, note, &drawn.Dpi, &rendered);
    if (loaded.code != SUCCESS) return loaded;
    if (rendered && settings.Scale > 0 && options.Width == 0 && options.Height == 0) {
      // Scale times the page as drawn at its resolution: drawn again at that width.
      // Standard input is read once: its page cannot be drawn again.
      if (in == "-") return Failure{ERROR_NOT_SUPPORTED, "--scale of rendered standard input; use --width"};
      KvHostOptions sized = options;
      sized.Width = std::max(1, static_cast<int32_t>(bitmap.bitmap.Width * settings.Scale + 0.5));
      KernelFreeBitmap(&bitmap.bitmap);
      loaded = LoadBitmap(in, sized, &bitmap.bitmap, note, &drawn.Dpi, &rendered);
      if (loaded.code != SUCCESS) return loaded;
    }
    Picture picture;
    HostRowsGuard owned;
    PictureRows rows;
    Failure shaped = RowsFromBitmap(bitmap.bitmap, settings.Paint, &owned, &rows);
    if (shaped.code != SUCCESS) return shaped;
    if (owned.rows.Pixels != nullptr) KernelFreeBitmap(&bitmap.bitmap);
    if (!rendered) {
      int32_t w = 0, h = 0;
      RasterTarget(rows.Width, rows.Height, settings, options, &w, &h);
      if (w != rows.Width || h != rows.Height) {
        Picture resized;
        Failure r = Resample(rows, w, h, &resized);
        if (r.code != SUCCESS) return r;
        KernelFreeBitmap(&bitmap.bitmap);
        KvHostFreeRows(&owned.rows);
        picture = std::move(resized);
        rows = RowsOf(picture);
        drawn.Dpi = 0;  // a resized raster has no resolution it was drawn at
      }
    }
    OutputFile output;
    Failure opened = output.Open(out);
    if (opened.code != SUCCESS) return onOutput(opened);
    Failure written = WriteRows(output.stream(), rows, drawn);
    if (written.code != SUCCESS) return onOutput(written);
    return onOutput(output.Commit(replace));
  } catch (const std::bad_alloc&) {
    return Failure{ERROR_NO_MEMORY, ""};
  }
}

namespace {

std::vector<OptionSpec> ConvertOptions() {
  std::vector<OptionSpec> specs = {
      {"mode", true},   {"read-buffer", true}, {"scale", true},
      {"jobs", true},   {"outdir", true},      {"format", true},        {"force", false},
      {"quality", true}, {"png-level", true}, {"no-antialias", false}, {"background", true},
      {"no-service", false},
      {"pdf-version", true},
  };
  specs.insert(specs.end(), kRenderOptions.begin(), kRenderOptions.end());
  return specs;
}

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

// What a write to output lands on, so that two names of one file (a hard
// link, a symbolic link to another output) are told apart from two files:
// the file where it exists, else the name in its folder, after links.
// False when that cannot be told (the write then fails by itself).
bool OutputIdentity(const std::string& output, std::tuple<dev_t, ino_t, std::string>* identity) {
  std::string target;
  if (!kv::ResolveLinks(output, &target)) return false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    *identity = {st.st_dev, st.st_ino, ""};
    return true;
  }
  if (::stat(kv::DirectoryOf(target).c_str(), &st) != 0) return false;
  *identity = {st.st_dev, st.st_ino, target.substr(target.rfind('/') + 1)};
  return true;
}

}  // namespace

int ConvertCommand(int argc, char** argv) {
  Args args;
  if (int done = StartCommand(argc, argv, "convert", ConvertOptions(), ConvertHelp(), &args); done != kGoOn) {
    return done;
  }
  if (HasOption(args, "no-service")) TurnServiceOff();
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  int64_t v;
  if (const std::string* s = OptionValue(args, "mode")) {
    if (!ParseInt(*s, 0, 3, &v) || v == 1) return UsageError("convert", "--mode must be 0, 2 or 3");
    options.LoadMode = static_cast<int32_t>(v);
  }
  if (!HasOption(args, "no-antialias")) options.LoadOptionFlags |= LOAD_FLAG_ANTIALIAS;
  if (const std::string* s = OptionValue(args, "read-buffer")) {
    if (!ParseInt(*s, 1, INT32_MAX, &v))
      return UsageError("convert", "--read-buffer must be a byte count from 1");
    options.ReadBufferSize = static_cast<int32_t>(v);
  }
  // A fitted size is its own resolution.
  if (HasOption(args, "fit") && HasOption(args, "scale")) {
    return UsageError("convert", "--fit cannot be given with --scale or --dpi");
  }
  if (int usage = ApplyRenderOptions(args, "convert", &options); usage != kExitOk) return usage;
  double scale = 0;
  if (const std::string* s = OptionValue(args, "scale")) {
    char* end = nullptr;
    errno = 0;
    scale = std::strtod(s->c_str(), &end);
    if (s->empty() || end != s->c_str() + s->size() || errno != 0 || !(scale >= 0.001 && scale <= 1000)) {
      return UsageError("convert", "--scale must be a number from 0.001 to 1000");
    }
    if (options.Width > 0 || options.Height > 0) {
      return UsageError("convert", "--scale and --width/--height cannot be given together");
    }
    options.LoadOptionFlags |= LOAD_FLAG_AT_RESOLUTION;  // the page drawn, then drawn again at scale
  }
  int jobs = JobsThatFit(std::thread::hardware_concurrency(), UsableMemory(), kv::kDefaultRendererAddressSpace);
  if (const std::string* s = OptionValue(args, "jobs")) {
    if (!ParseInt(*s, 1, 1024, &v)) return UsageError("convert", "--jobs must be from 1 to 1024");
    jobs = static_cast<int>(v);
  }
  OutputSettings settings;
  settings.Scale = scale;
  if (OptionValue(args, "dpi") != nullptr) settings.RasterDpi = options.Resolution;
  PictureFormat& format = settings.Format;
  const std::string* formatWord = OptionValue(args, "format");
  if (formatWord != nullptr && !FormatFromWord(*formatWord, &format)) {
    return UsageError("convert", "--format must be " + FormatList(FormatNaming::Name, " or "));
  }
  const std::string* quality = OptionValue(args, "quality");
  if (quality != nullptr) {
    if (!ParseInt(*quality, 1, 100, &v)) return UsageError("convert", "--quality must be from 1 to 100");
    settings.Quality = static_cast<int32_t>(v);
  }
  const std::string* level = OptionValue(args, "png-level");
  if (level != nullptr) {
    if (!ParseInt(*level, 0, kMaxPngLevel, &v)) {
      return UsageError("convert", "--png-level must be from 0 to " + std::to_string(kMaxPngLevel));
    }
    settings.Level = static_cast<int32_t>(v);
  }
  if (const std::string* s = OptionValue(args, "background")) {
    if (!BackgroundFromWord(*s, &settings.Paint)) {
      return UsageError("convert", "--background must be transparent, white or #RRGGBB");
    }
    // The renderer keeps the page's background out; the colour goes under
    // its alpha here.
    if (!settings.Paint.White()) options.LoadOptionFlags |= LOAD_FLAG_TRANSPARENT;
  }
  const std::string alphaFormats =
      "--background transparent needs a " +
      FormatList(FormatNaming::Title, " or ", [](const OutputFormat& f) { return f.Alpha; }) + " output";
  const std::string qualityFormats =
      "--quality is for " +
      FormatList(FormatNaming::Title, " and ", [](const OutputFormat& f) { return f.Quality != QualityUse::None; }) +
      " outputs";
  const std::string levelFormats =
      "--png-level is for " +
      FormatList(FormatNaming::Title, " and ", [](const OutputFormat& f) { return f.TakesLevel; }) + " outputs";
  const std::string* pdfVersion = OptionValue(args, "pdf-version");
  if (pdfVersion != nullptr) {
    const std::string& t = *pdfVersion;
    if (t.size() != 3 || t[0] != '1' || t[1] != '.' || t[2] < '0' + kMinPdfVersion % 10 ||
        t[2] > '0' + kMaxPdfVersion % 10) {
      return UsageError("convert", "--pdf-version must be from " + PdfVersionText(kMinPdfVersion) + " to " +
                                       PdfVersionText(kMaxPdfVersion));
    }
    settings.PdfVersion = 10 + (t[2] - '0');
  }
  // The vector outputs are made from the document, not drawn as pixels.
  const auto pixelsOnly = [&args]() -> const char* {
    for (const char* o : {"dpi", "width", "height", "scale", "fit", "grey", "background", "no-antialias"}) {
      if (HasOption(args, o)) return o;
    }
    return nullptr;
  };
  const auto vectorUsage = [&](PictureFormat f) -> int {
    if (!FormatIsVector(f)) {
      return pdfVersion != nullptr && f != PictureFormat::Pdf ? UsageError("convert", "--pdf-version is for PDF outputs")
                                                               : kGoOn;
    }
    if (pdfVersion != nullptr && f != PictureFormat::Pdf) return UsageError("convert", "--pdf-version is for PDF outputs");
    if (const char* o = pixelsOnly()) {
      return UsageError("convert", std::string("--") + o + " draws pixels: PDF, SVG and EPS outputs keep the vectors");
    }
    return kGoOn;
  };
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
      return UsageError("convert", "'" + out + "': the output's extension must be " +
                                       FormatList(FormatNaming::Extensions, " or "));
    }
    if (quality != nullptr && !FormatTakesQuality(format)) {
      return UsageError("convert", qualityFormats);
    }
    if (level != nullptr && !FormatTakesLevel(format)) return UsageError("convert", levelFormats);
    if (settings.Paint.Transparent && !FormatTakesAlpha(format)) return UsageError("convert", alphaFormats);
    if (int usage = vectorUsage(format); usage != kGoOn) return usage;
    if (out != "-" && in != "-" && SameFile(in, out)) return UsageError("convert", "the output is the input");
    std::string note;
    settings.Alone = true;
    Failure f = ConvertOne(in, out, settings, options, true, &note);
    ExitIfInterrupted();
    if (f.code != SUCCESS) {
      PrintFailure(in, f);
      return kExitFailed;
    }
    PrintNote(in, note);
    return kExitOk;
  }
  if (quality != nullptr && !FormatTakesQuality(format)) {
    return UsageError("convert", qualityFormats);
  }
  if (level != nullptr && !FormatTakesLevel(format)) return UsageError("convert", levelFormats);
  if (settings.Paint.Transparent && !FormatTakesAlpha(format)) return UsageError("convert", alphaFormats);
  if (int usage = vectorUsage(format); usage != kGoOn) return usage;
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
  std::map<std::tuple<dev_t, ino_t, std::string>, std::string> identities;  // the output that has each
  for (const auto& in : files) {
    if (in == "-") return UsageError("convert", "'-' is only an input in the form IN OUT");
    BatchJob job{in, BatchOutputName(in, outdir, format), {}};
    std::tuple<dev_t, ino_t, std::string> identity;
    const bool known = OutputIdentity(job.output, &identity);
    if (!names.insert(job.output).second) {
      job.early = Failure{ERROR_FILE_CREATE, "'" + job.output + "' is the output of an earlier input too"};
    } else if (const auto earlier = known ? identities.find(identity) : identities.end();
               earlier != identities.end()) {
      job.early = Failure{ERROR_FILE_CREATE, "'" + job.output + "' is the same file as '" + earlier->second +
                                                 "', the output of an earlier input"};
    } else if (SameFile(in, job.output)) {
      job.early = Failure{ERROR_FILE_CREATE, "the output would be the input"};
    }
    if (known && job.early.code == SUCCESS) identities.emplace(identity, job.output);
    work.push_back(std::move(job));
  }
  // However many were asked for: past the limit of open files, conversions
  // would fail for want of a descriptor.
  const int allowed = JobsTheDescriptorsAllow(jobs, DescriptorLimit(), OpenDescriptors());
  if (allowed < jobs && OptionValue(args, "jobs") != nullptr) {
    std::fprintf(stderr, "epsx: %d conversions at once, not %d: the limit of open files (%llu) holds no more\n",
                 allowed, jobs, static_cast<unsigned long long>(DescriptorLimit()));
  }
  jobs = std::min(jobs, allowed);
  const int64_t failed = RunBatch(work, settings, options, force, jobs);
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace epsx
