// epsx_bench: throughput of the hex raster codec and the prolog analysis.
// Every benchmark reports bytes per second of the text it reads or writes:
// for decoding the hex text consumed, for encoding the hex text produced, for
// the statement reader and fltInfo the file's size, for fltSave and fltLoad
// the EPS file's size. Files go to $KV_BENCH_DIR (default: a fresh directory
// under /tmp), removed at exit.
//
// Counters: filter_bytes is the most the filter held in kernel blocks at
// once beyond the bitmap (its own buffers), measured in the row callbacks.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eps_internal.h"
#include "eps_writer.h"
#include "hex_reference.h"
#include "inputs.h"
#include "kvdebug.h"
#include "kvhost.h"
#include "kvkrnx.h"
#include "prolog_scan.h"
#include "statement_reader.h"

namespace {

// ---------------------------------------------------------------------------
// Scratch files

// Never destroyed: the exit handler that removes the directory needs it.
const std::string& BenchDir() {
  static const std::string& dir = *new std::string([] {
    const char* env = std::getenv("KV_BENCH_DIR");
    std::string d;
    if (env != nullptr && env[0] != 0) {
      d = env;
      ::mkdir(d.c_str(), 0700);
    } else {
      char templ[] = "/tmp/epsx_bench.XXXXXX";
      if (::mkdtemp(templ) == nullptr) std::abort();
      d = templ;
      // Our own directory: remove what we made in it at exit.
      std::atexit([] {
        const std::string cmd = "rm -rf -- '" + BenchDir() + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "epsx_bench: could not remove %s\n", BenchDir().c_str());
      });
    }
    return d;
  }());
  return dir;
}

std::string BenchPath(const std::string& name) { return BenchDir() + "/" + name; }

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<KV_WCHAR> Wide(const std::string& path) {
  std::vector<KV_WCHAR> w(path.size() + 1);
  if (KernelUtf8ToWide(path.c_str(), w.data(), static_cast<int32_t>(w.size())) < 0) std::abort();
  return w;
}

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    b = static_cast<uint8_t>((s * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hex rows laid out as the writer lays them out: 120 digits a line, CR LF,
// and every row ending its last line.

struct HexText {
  std::vector<uint8_t> text;
  int64_t rows = 0;
};

HexText MakeHexText(int64_t width, size_t targetBytes) {
  HexText h;
  h.rows = std::max<int64_t>(1, static_cast<int64_t>(targetBytes) / (2 * width + 4));
  const std::vector<uint8_t> pixels = RandomBytes(static_cast<size_t>(width * h.rows), 7);
  char line[eps::kLineBufferSize];
  for (int64_t r = 0; r < h.rows; ++r) {
    const uint8_t* row = pixels.data() + r * width;
    int64_t done = 0;
    for (;;) {
      const int64_t n = std::min<int64_t>(60, width - done);
      eps::hex::EncodeRow(row + done, static_cast<size_t>(n), line);
      h.text.insert(h.text.end(), line, line + 2 * n);
      h.text.push_back('\r');
      h.text.push_back('\n');
      done += n;
      if (n < 60) break;
    }
  }
  return h;
}

using DecodeFn = size_t (*)(eps::hex::RowDecoder&, const uint8_t*, size_t) noexcept;

void HexDecode(benchmark::State& state, DecodeFn decode) {
  const int64_t width = state.range(0);
  const HexText hex = MakeHexText(width, 4 << 20);
  std::vector<uint8_t> row(static_cast<size_t>(width) + 16);
  for (auto _ : state) {
    const uint8_t* p = hex.text.data();
    size_t left = hex.text.size();
    for (int64_t r = 0; r < hex.rows; ++r) {
      eps::hex::RowDecoder d{row.data(), 2 * width, 0};
      const size_t used = decode(d, p, left);
      p += used;
      left -= used;
      benchmark::DoNotOptimize(row.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(hex.text.size()));
}

void BM_HexDecodeReference(benchmark::State& state) { HexDecode(state, &eps::hex::DecodeReference); }
void BM_HexDecodeFast(benchmark::State& state) { HexDecode(state, &eps::hex::DecodeFast); }
void BM_HexDecodeTable(benchmark::State& state) { HexDecode(state, &eps::hex::DecodeTable); }
BENCHMARK(BM_HexDecodeReference)->RangeMultiplier(8)->Range(1, 64 << 10);
BENCHMARK(BM_HexDecodeTable)->RangeMultiplier(8)->Range(1, 64 << 10);
BENCHMARK(BM_HexDecodeFast)->RangeMultiplier(8)->Range(1, 64 << 10);

using EncodeFn = void (*)(const uint8_t*, size_t, char*) noexcept;

// Encodes rows in the writer's pieces of 60 bytes (one line each).
void HexEncode(benchmark::State& state, EncodeFn encode) {
  const int64_t width = state.range(0);
  const int64_t rows = std::max<int64_t>(1, (2 << 20) / width);
  const std::vector<uint8_t> pixels = RandomBytes(static_cast<size_t>(width * rows), 9);
  char line[eps::kLineBufferSize];
  for (auto _ : state) {
    for (int64_t r = 0; r < rows; ++r) {
      const uint8_t* row = pixels.data() + r * width;
      for (int64_t done = 0; done < width; done += 60) {
        encode(row + done, static_cast<size_t>(std::min<int64_t>(60, width - done)), line);
        benchmark::DoNotOptimize(line);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * width * rows);
}

void BM_HexEncodeReference(benchmark::State& state) { HexEncode(state, &eps::hex::EncodeReference); }
void BM_HexEncodeRow(benchmark::State& state) { HexEncode(state, &eps::hex::EncodeRow); }
BENCHMARK(BM_HexEncodeReference)->RangeMultiplier(8)->Range(1, 64 << 10);
BENCHMARK(BM_HexEncodeRow)->RangeMultiplier(8)->Range(1, 64 << 10);

// ---------------------------------------------------------------------------
// The kernel's one-byte read, the statement reader's only way to the file.

const std::string& LargePrologFile() {
  static const std::string path = [] {
    const std::string p = BenchPath("prolog.ps");
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fputs("%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: 0 0 612 792\r\n", f);
    long written = 0;
    for (int i = 0; written < (16l << 20); ++i) {
      int n = 0;
      switch (i % 5) {
        case 0: n = std::fprintf(f, "/proc%d {\r\n  %d %d moveto\r\n  %d %d lineto stroke\r\n} bind def\r\n", i, i % 612, i % 792, i % 97, i % 89); break;
        case 1: n = std::fprintf(f, "%% comment line %d of the prolog, with some words in it\r\n", i); break;
        case 2: n = std::fprintf(f, "/value%d %d def\r\n", i, i * 7); break;
        case 3: n = std::fprintf(f, "/text%d (a string %d) def /other%d [1 2 3] def\r\n", i, i, i); break;
        default: n = std::fprintf(f, "gsave %d.5 %d.25 translate 0.5 setgray grestore\r\n", i % 612, i % 792); break;
      }
      written += n;
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_KernelReadOneByte(benchmark::State& state) {
  const std::string& path = LargePrologFile();
  const std::vector<KV_WCHAR> name = Wide(path);
  const int64_t bytes = 1 << 20;
  for (auto _ : state) {
    KV_HANDLE h = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    uint8_t b = 0;
    for (int64_t i = 0; i < bytes; ++i) benchmark::DoNotOptimize(KernelRead(h, &b, 1));
    KernelClose(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_KernelReadOneByte);

// The writer's unit of output: one hex line of 120 digits and CR LF.
void BM_KernelWriteLine(benchmark::State& state) {
  const std::vector<KV_WCHAR> name = Wide(BenchPath("lines.txt"));
  char line[123];
  std::memset(line, 'A', 120);
  std::memcpy(line + 120, "\r\n", 3);
  const int64_t lines = 100000;
  for (auto _ : state) {
    KV_HANDLE h = KernelOpen(name.data(), KV_ACCESS_CREATE_READWRITE, KV_MODE_WRITE);
    for (int64_t i = 0; i < lines; ++i) benchmark::DoNotOptimize(KernelWrite(h, line, 122));
    KernelClose(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * lines * 122);
  state.counters["ns_per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_KernelWriteLine)->Unit(benchmark::kMillisecond);

// Every statement of the large prolog; readAll reads them from a fresh
// handle and answers how many it read.
template <typename ReadAll>
void ReadStatements(benchmark::State& state, ReadAll readAll) {
  const std::string& path = LargePrologFile();
  const std::vector<KV_WCHAR> name = Wide(path);
  std::vector<char> statement(eps::kStatementBufferSize);
  int64_t statements = 0;
  for (auto _ : state) {
    KV_HANDLE h = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    statements += readAll(h, statement.data());
    KernelClose(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
  state.counters["statements"] = benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kAvgIterations);
}

void BM_StatementReader(benchmark::State& state) {
  ReadStatements(state, [](KV_HANDLE h, char* statement) {
    int64_t n = 0;
    while (eps::ReadStatement(h, statement, "bd") == eps::StatementRead::kStatement) ++n;
    return n;
  });
}
BENCHMARK(BM_StatementReader)->Unit(benchmark::kMillisecond);

// The same statements through one StatementStream, as the prolog scan reads.
void BM_StatementStream(benchmark::State& state) {
  ReadStatements(state, [](KV_HANDLE h, char* statement) {
    int64_t n = 0;
    eps::StatementStream stream(h);
    while (eps::ReadStatement(stream, statement, "bd") == eps::StatementRead::kStatement) ++n;
    return n;
  });
}
BENCHMARK(BM_StatementStream)->Unit(benchmark::kMillisecond);

void BM_StatementReaderByteByByte(benchmark::State& state) {
  ReadStatements(state, [](KV_HANDLE h, char* statement) {
    int64_t n = 0;
    while (eps::ReadStatementByteByByte(h, statement, "bd") == eps::StatementRead::kStatement) ++n;
    return n;
  });
}
BENCHMARK(BM_StatementReaderByteByByte)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// fltSave, fltLoad and fltInfo through the filter's entry points, with host
// functions of our own: what the filter itself costs.

constexpr int32_t kImageWidth = 4000;
constexpr int32_t kImageHeight = 3000;

struct GreyImage {
  std::vector<uint8_t> pixels;
  KvBitmapDesc source{};
  KvBitmapDesc rowSource{};
  std::vector<uint8_t> row;
  uint64_t baselineBytes = 0;  // kernel blocks live before the call
  uint64_t peakFilterBytes = 0;
};

GreyImage& Image() {
  static GreyImage img = [] {
    GreyImage g;
    g.pixels = RandomBytes(static_cast<size_t>(kImageWidth) * kImageHeight, 3);
    g.source.StructSize = sizeof(KvBitmapDesc);
    g.source.Width = kImageWidth;
    g.source.Height = kImageHeight;
    g.source.BitsPerPixel = 8;
    g.source.BytesPerLine = kImageWidth;
    g.source.Pixels = g.pixels.data();
    g.source.PixelBytes = g.pixels.size();
    g.rowSource = g.source;
    g.row.resize(kImageWidth);
    return g;
  }();
  return img;
}

void NotePeak(GreyImage& g) {
  const uint64_t live = KernelDebugLiveBytes();
  g.peakFilterBytes = std::max(g.peakFilterBytes, live > g.baselineBytes ? live - g.baselineBytes : 0);
}

KV_RESULT Setup(KvBitmapDesc*, KvBitmapDesc** rowSource, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t, uint64_t data1,
                uint64_t, uint64_t* state) {
  auto* g = reinterpret_cast<GreyImage*>(data1);
  *rowSource = &g->rowSource;
  *rowBuffer = g->row.data();
  *state = data1;
  return SUCCESS;
}

KV_RESULT Cleanup(KvBitmapDesc*, KvBitmapDesc**, uint32_t*, uint8_t**, uint64_t*) { return SUCCESS; }

KV_RESULT GetRow(KvBitmapDesc*, KvBitmapDesc*, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t, uint64_t,
                 uint64_t, uint64_t state) {
  auto* g = reinterpret_cast<GreyImage*>(state);
  std::memcpy(rowBuffer, g->pixels.data() + static_cast<size_t>(rowIndex) * kImageWidth, kImageWidth);
  NotePeak(*g);
  return SUCCESS;
}

const std::string& SavedEps() {
  static const std::string path = [] {
    const std::string p = BenchPath("grey_4000x3000.eps");
    const std::vector<KV_WCHAR> name = Wide(p);
    GreyImage& g = Image();
    KvSaveRequest req{};
    req.FileName = name.data();
    req.Bitmap = &g.source;
    req.BitsPerPixel = 8;
    req.SaveData1 = reinterpret_cast<uint64_t>(&g);
    req.SaveSetup = &Setup;
    req.SaveCleanup = &Cleanup;
    req.SaveGetRow = &GetRow;
    if (fltSave(&req) != SUCCESS) std::abort();
    return p;
  }();
  return path;
}

void BM_FltSave(benchmark::State& state) {
  GreyImage& g = Image();
  const std::string path = BenchPath("save_4000x3000.eps");
  const std::vector<KV_WCHAR> name = Wide(path);
  g.peakFilterBytes = 0;
  for (auto _ : state) {
    g.baselineBytes = KernelDebugLiveBytes();
    KvSaveRequest req{};
    req.FileName = name.data();
    req.Bitmap = &g.source;
    req.BitsPerPixel = 8;
    req.SaveData1 = reinterpret_cast<uint64_t>(&g);
    req.SaveSetup = &Setup;
    req.SaveCleanup = &Cleanup;
    req.SaveGetRow = &GetRow;
    if (fltSave(&req) != SUCCESS) state.SkipWithError("fltSave failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
  state.counters["filter_bytes"] = static_cast<double>(g.peakFilterBytes);
}
BENCHMARK(BM_FltSave)->Unit(benchmark::kMillisecond);

struct LoadTarget {
  uint64_t baselineBytes = 0;
  uint64_t peakFilterBytes = 0;
};

KV_RESULT CopyRow(KvFileInfo*, KvBitmapDesc* bitmap, uint8_t* row, uint32_t, int32_t index, int32_t, uint64_t data) {
  std::memcpy(bitmap->Pixels + static_cast<int64_t>(index) * bitmap->BytesPerLine, row,
              static_cast<size_t>(bitmap->Width));
  // The kernel's bitmap pixels come from calloc, outside the block
  // accounting: what is live beyond the baseline is the filter's own.
  auto* t = reinterpret_cast<LoadTarget*>(data);
  const uint64_t live = KernelDebugLiveBytes();
  t->peakFilterBytes = std::max(t->peakFilterBytes, live > t->baselineBytes ? live - t->baselineBytes : 0);
  return SUCCESS;
}

void BM_FltLoad(benchmark::State& state) {
  const std::string& path = SavedEps();
  const std::vector<KV_WCHAR> name = Wide(path);
  LoadTarget target;
  for (auto _ : state) {
    target.baselineBytes = KernelDebugLiveBytes();
    KvFileInfo info{};
    info.StructSize = sizeof info;
    KV_HANDLE h = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    KvInfoRequest ireq{};
    ireq.FileHandle = h;
    ireq.FileInfo = &info;
    const KV_RESULT recognised = fltInfo(&ireq);
    KernelClose(h);
    if (recognised != SUCCESS) {
      state.SkipWithError("fltInfo failed");
      break;
    }
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    KvLoadRequest req{};
    req.FileName = name.data();
    req.Bitmap = &bitmap;
    req.RowCallback = &CopyRow;
    req.RowCallbackData = reinterpret_cast<uint64_t>(&target);
    req.ReadBufferSize = static_cast<int32_t>(state.range(0));
    req.FileInfo = &info;
    if (fltLoad(&req) != SUCCESS) state.SkipWithError("fltLoad failed");
    KernelFreeBitmap(&bitmap);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
  state.counters["filter_bytes"] = static_cast<double>(target.peakFilterBytes);
}
BENCHMARK(BM_FltLoad)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// fltInfo on a file, or with work given, the prolog scan behind it (on the
// first 30 bytes, as fltInfo reads them) telling its cost.
KV_RESULT InfoOn(const std::vector<KV_WCHAR>& name, eps::ScanWork* work) {
  KvFileInfo info{};
  info.StructSize = sizeof info;
  KV_HANDLE h = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
  KvInfoRequest req{};
  req.FileHandle = h;
  req.FileInfo = &info;
  KV_RESULT answer = 0;
  if (work == nullptr) {
    answer = fltInfo(&req);
  } else {
    char* statement = static_cast<char*>(KernelAlloc(eps::kStatementBufferSize, 1, __LINE__, __FILE__));
    std::memset(statement, 0, eps::kStatementBufferSize);
    KernelRead(h, statement, 30);
    answer = eps::ScanProlog(&req, statement, *work);  // the scan frees the buffer
  }
  KernelClose(h);
  return answer;
}

// fltInfo over vector PostScript without an image operator: the scan reads
// the whole file, statement by statement. Argument: size in MiB.
void BM_FltInfoLongProlog(benchmark::State& state) {
  const std::string path = BenchPath("vector_" + std::to_string(state.range(0)) + ".ps");
  if (FileSize(path) < 0 && kvb_write_postscript(static_cast<long>(state.range(0)), path.c_str()) != 0) std::abort();
  const std::vector<KV_WCHAR> name = Wide(path);
  for (auto _ : state) benchmark::DoNotOptimize(InfoOn(name, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
}
BENCHMARK(BM_FltInfoLongProlog)->Arg(100)->Unit(benchmark::kMillisecond);

// fltInfo on prologs of 2.4 MB: ordinary vector PostScript (argument 0), and
// the chained shape: 500 definitions whose values lead on to the next name
// after 2400 words that name nothing, then 2000 lines calling the first (1;
// each call walked the whole chain again, 1.2 million steps), or a call after
// every definition (2; the names change before every call, the budget ends
// the scan with FAILURE). Counter "units": the scan's work (ScanWork).
void BM_PrologScanShapes(benchmark::State& state) {
  const int64_t shape = state.range(0);
  const std::string path = BenchPath("prolog_shape_" + std::to_string(shape) + ".ps");
  if (FileSize(path) < 0) {
    const int r = shape == 0 ? kvb_write_postscript(2, path.c_str())
                             : kvb_write_chained_prolog(500, 2400, shape == 1 ? 2000 : 0, shape == 2, path.c_str());
    if (r != 0) std::abort();
  }
  const std::vector<KV_WCHAR> name = Wide(path);
  eps::ScanWork work;
  KV_RESULT answer = 0;
  for (auto _ : state) answer = InfoOn(name, &work);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
  state.counters["answer"] = answer;
  state.counters["units"] = static_cast<double>(work.spent);
  state.counters["units_per_byte"] = static_cast<double>(work.spent) / static_cast<double>(FileSize(path));
}
BENCHMARK(BM_PrologScanShapes)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The prolog scan's statement loop (comment, definition, image search) as
// ScanProlog runs it, with the filter's reader or the byte-by-byte reader it
// replaced, on the same 100 MiB.
using ReaderFn = eps::StatementRead (*)(KV_HANDLE, char*, const char*) noexcept;
using SearchFn = bool (*)(const eps::DefinitionTable&, char*, char*, eps::ScanFindings&) noexcept;

// A reader for PrologLoop: per-call functions on the handle, or (read null)
// one StatementStream for the whole file, as ScanProlog reads.
struct LoopReader {
  ReaderFn read;
  eps::StatementStream* stream;
  eps::StatementRead operator()(KV_HANDLE h, char* statement, const char* alias) const noexcept {
    return read != nullptr ? read(h, statement, alias) : eps::ReadStatement(*stream, statement, alias);
  }
};

void PrologLoop(benchmark::State& state, ReaderFn readFn, SearchFn search) {
  const std::string path = BenchPath("vector_" + std::to_string(state.range(0)) + ".ps");
  if (FileSize(path) < 0 && kvb_write_postscript(static_cast<long>(state.range(0)), path.c_str()) != 0) std::abort();
  const std::vector<KV_WCHAR> name = Wide(path);
  std::vector<char> statement(eps::kStatementBufferSize), word(eps::kStatementBufferSize);
  for (auto _ : state) {
    KV_HANDLE h = KernelOpen(name.data(), KV_ACCESS_READ, KV_MODE_READ);
    eps::StatementStream stream(h);
    const LoopReader read{readFn, &stream};
    eps::DefinitionTable table{};
    char alias[eps::kWordSize] = {};
    eps::ScanFindings findings{0, false, false};
    word[0] = 0;
    read(h, statement.data(), alias);
    while (read(h, statement.data(), alias) == eps::StatementRead::kStatement) {
      if (statement[0] == '%') continue;
      if (eps::IsDefinition(statement.data())) {
        eps::AddDefinition(table, statement.data(), alias, findings);
      } else if (search(table, statement.data(), word.data(), findings)) {
        break;
      }
    }
    eps::FreeDefinitions(table);
    stream.window.GiveBack();
    KernelClose(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
}

void BM_PrologLoopFilter(benchmark::State& state) { PrologLoop(state, nullptr, &eps::SearchImage); }
void BM_PrologLoopByteReader(benchmark::State& state) {
  PrologLoop(state, &eps::ReadStatementByteByByte, &eps::SearchImage);
}
BENCHMARK(BM_PrologLoopFilter)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrologLoopByteReader)->Arg(100)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The same through the kernel's host API, as the epsx tool runs it: the
// filter loaded as a plug-in, the kernel's own row functions, and for saving
// a temporary file made durable (fsync) before it replaces the target.

void BM_HostSave(benchmark::State& state) {
  GreyImage& g = Image();
  const std::string path = BenchPath("host_4000x3000.eps");
  for (auto _ : state) {
    if (KvHostSave(path.c_str(), &g.source, "eps") != SUCCESS) state.SkipWithError("KvHostSave failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
}
BENCHMARK(BM_HostSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostLoad(benchmark::State& state) {
  const std::string& path = SavedEps();
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.FilterName = "eps";
  for (auto _ : state) {
    KvBitmapDesc bitmap{};
    bitmap.StructSize = sizeof bitmap;
    KvFileInfo info{};
    info.StructSize = sizeof info;
    char filter[16];
    if (KvHostLoad(path.c_str(), &options, &bitmap, &info, filter, sizeof filter) != SUCCESS) {
      state.SkipWithError("KvHostLoad failed");
    }
    KernelFreeBitmap(&bitmap);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
}
BENCHMARK(BM_HostLoad)->Unit(benchmark::kMillisecond);

void BM_HostInfoLongProlog(benchmark::State& state) {
  const std::string path = BenchPath("vector_" + std::to_string(state.range(0)) + ".ps");
  if (FileSize(path) < 0 && kvb_write_postscript(static_cast<long>(state.range(0)), path.c_str()) != 0) std::abort();
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  options.FilterName = "eps";
  for (auto _ : state) {
    KvFileInfo info{};
    info.StructSize = sizeof info;
    char filter[16];
    benchmark::DoNotOptimize(KvHostInfo(path.c_str(), &options, &info, filter, sizeof filter));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
}
BENCHMARK(BM_HostInfoLongProlog)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
