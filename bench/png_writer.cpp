// png_writer: epsx's PNG writer alone on binary PGM/PPM pictures, written
// to /dev/null: the default packing on one thread (as in a batch of
// several jobs) and on the threads a conversion running alone takes, and
// any --png-level values named; the median wall and CPU time of RUNS writes
// and the size.
//   png_writer [-r RUNS] [-l "6 9"] FILE.pgm|FILE.ppm...
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "epsx.h"

namespace {

// Times epsx::WriteRows on whole pictures held in memory, once for each way of packing. main
// builds the list of ways, loads a picture, describes its samples in a PictureRows and writes it
// several times per way, reading a wall clock and a CPU clock around each write through Ms. The
// output goes to a temporary file whose final position gives the size. The first unreadable
// picture or failed write ends the program with 1.
double Ms(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, first = 1;
  std::string levels;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    if (std::strcmp(argv[first], "-r") == 0) runs = std::atoi(argv[first + 1]);
    else if (std::strcmp(argv[first], "-l") == 0) levels = argv[first + 1];
    else break;
  }
  if (runs < 1 || runs > 99 || first >= argc) {
    std::fprintf(stderr, "usage: png_writer [-r RUNS] [-l LEVELS] FILE.pgm|FILE.ppm...\n");
    return 2;
  }
  struct Way {
    std::string name;
    int32_t level;
    bool alone;
  };
  std::vector<Way> ways = {{"default, one thread", -1, false}, {"default, alone", -1, true}};
  std::istringstream ls(levels);
  // Reading stops at the first word that is not a number: "6 9" adds two ways, "6 x 9" only level
  // 6.
  for (int l; ls >> l;) ways.push_back({"level " + std::to_string(l), l, false});
  for (int a = first; a < argc; ++a) {
    std::FILE* f = std::fopen(argv[a], "rb");
    char magic[3] = "";
    int w = 0, h = 0, maxval = 0;
    if (f == nullptr || std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) != 4 || std::fgetc(f) == EOF ||
        maxval != 255 || (std::strcmp(magic, "P5") != 0 && std::strcmp(magic, "P6") != 0) || w <= 0 || h <= 0) {
      std::fprintf(stderr, "%s: not a binary 8-bit PGM/PPM\n", argv[a]);
      return 1;
    }
    const int channels = magic[1] == '5' ? 1 : 3;
    // The cast comes first so that the whole product is computed in size_t and not in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
    if (std::fread(pixels.data(), 1, pixels.size(), f) != pixels.size()) return 1;
    std::fclose(f);
    epsx::PictureRows rows;
    rows.Width = w;
    rows.Height = h;
    rows.Channels = channels;
    // This points into pixels, which must stay alive and unresized until the last write below.
    rows.Top = pixels.data();
    rows.Stride = static_cast<int64_t>(w) * channels;
    std::printf("%s: %d x %d, %s\n  %-22s %9s %9s %12s\n", argv[a], w, h, channels == 1 ? "grey" : "RGB", "way",
                "wall ms", "cpu ms", "bytes");
    for (const Way& way : ways) {
      epsx::OutputSettings settings;
      settings.Format = epsx::PictureFormat::Png;
      settings.Level = way.level;
      settings.Alone = way.alone;
      std::vector<double> wall, cpu;
      long size = 0;
      for (int r = 0; r < runs; ++r) {
        // A new file for each run starts at position 0, so ftell later gives the size of this
        // picture alone; it vanishes when closed.
        std::FILE* out = std::tmpfile();
        if (out == nullptr) return 1;
        const double w0 = Ms(CLOCK_MONOTONIC), c0 = Ms(CLOCK_PROCESS_CPUTIME_ID);
        const epsx::Failure failure = epsx::WriteRows(out, rows, settings);
        // Flushing before the clocks are read charges bytes still in the stdio buffer to this run.
        std::fflush(out);
        wall.push_back(Ms(CLOCK_MONOTONIC) - w0);
        // The process clock adds up the time of all threads, so with several at work it can exceed
        // the wall time.
        cpu.push_back(Ms(CLOCK_PROCESS_CPUTIME_ID) - c0);
        size = std::ftell(out);
        std::fclose(out);
        if (failure.code != SUCCESS) {
          std::fprintf(stderr, "%s: %s\n", argv[a], failure.detail.c_str());
          return 1;
        }
      }
      // The two lists are sorted separately, so the wall and CPU medians printed together may come
      // from different runs.
      std::sort(wall.begin(), wall.end());
      std::sort(cpu.begin(), cpu.end());
      std::printf("  %-22s %9.1f %9.1f %12ld\n", way.name.c_str(), wall[wall.size() / 2], cpu[cpu.size() / 2], size);
    }
  }
  return 0;
}
