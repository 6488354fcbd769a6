// Every kernel allocation of a whole load, through the real filter, companions
// and codecs, made to fail in turn: each such load answers a documented error
// code, or SUCCESS with exactly the picture of what it says it loaded, and
// leaves no block, handle, memory stream, process or temporary file behind.
// A failure may legitimately end in another route: when the PostScript/PDF
// filter runs out of memory while the EPS filter probes a DOS EPS file's
// PostScript section, the section counts as not accepted and the preview is
// taken (Format 63); when the EPS filter runs out of memory in recognition,
// the kernel asks the next filter, which renders the file. The answer names
// the route, so the picture is held against that route's own load.
#include <map>
#include <string>

#include "integration_support.h"

namespace it {
namespace {

struct FaultCase {
  const char* name;
  std::vector<std::string> epstool;  // empty: the saved raster itself
  LoadSettings settings;
};

LoadSettings With(int32_t mode, bool skip) {
  LoadSettings s;
  s.mode = mode;
  s.skipPostScript = skip;
  return s;
}

const FaultCase kFaults[] = {
    {"hex_raster", {}, With(0, false)},
    {"hex_raster_mode2", {}, With(2, false)},
    {"hex_raster_mode3", {}, With(3, false)},
    {"tiff_preview", {"--add-tiff6p-preview"}, With(0, true)},
    {"wmf_preview", {"--add-metafile-preview"}, With(0, true)},
    {"postscript_section", {"--add-tiff4-preview"}, With(0, false)},
    {"postscript_section_mode2", {"--add-tiff4-preview"}, With(2, false)},
    {"postscript_section_mode3", {"--add-tiff4-preview"}, With(3, false)},
};

class Faults : public IntegrationTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, EveryAllocationFailureIsReportedAndReleased) {
  const FaultCase& c = GetParam();
  ASSERT_FALSE(SaveGreyBlocks(Work("blocks.eps"), 40, 24).empty());
  std::string file = Work("blocks.eps");
  if (!c.epstool.empty()) {
    std::vector<std::string> args = c.epstool;
    args.push_back(file);
    args.push_back(Work("dos.eps"));
    ASSERT_TRUE(Epstool(args));
    file = Work("dos.eps");
  }
  const HostLoad reference = Load(file, c.settings);
  ASSERT_EQ(reference.result, SUCCESS);
  // The picture of the route a load took, loaded without faults.
  std::map<std::pair<std::string, int32_t>, Image> routes;
  routes[{reference.filter, reference.info.Format}] = reference.image;
  auto routePicture = [&](const HostLoad& load) -> const Image& {
    auto& picture = routes[{load.filter, load.info.Format}];
    if (picture.empty()) {
      LoadSettings route = c.settings;
      route.filter = load.filter.c_str();
      route.skipPostScript = load.info.Format == FORMAT_EPS_TIFF || load.info.Format == FORMAT_EPS_WMF;
      const HostLoad again = Load(file, route);
      EXPECT_EQ(again.result, SUCCESS);
      EXPECT_EQ(again.info.Format, load.info.Format);
      picture = again.image;
    }
    return picture;
  };

  int failures = 0;
  for (int64_t n = 1; n < 5000; ++n) {
    const int64_t before = KernelDebugAllocationCount();
    KernelDebugFailAllocation(n);
    const HostLoad load = Load(file, c.settings);
    KernelDebugFailAllocation(0);
    const int64_t made = KernelDebugAllocationCount() - before;
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made));
    EXPECT_EQ(KernelDebugLiveBlocks(), blocks_);
    EXPECT_EQ(KernelDebugLiveHandles(), handles_);
    EXPECT_EQ(KernelDebugLiveMemoryStreams(), streams_);
    EXPECT_TRUE(DirectoryEntries(tmp_).empty());
    EXPECT_TRUE(kvtest::LeftoverProcesses().empty());
    if (load.result == SUCCESS) {
      EXPECT_TRUE(SamePixels(load.image, routePicture(load)))
          << "through " << load.filter << ", Format " << load.info.Format;
      if (made < n) break;  // the failure came after the load's last allocation
      continue;
    }
    ++failures;
    EXPECT_LT(load.result, 0) << KernelResultName(load.result);
    EXPECT_TRUE(Documented(load.result)) << load.result;
    if (::testing::Test::HasFailure()) break;  // one precise report is enough
  }
  EXPECT_GT(failures, 0) << "no allocation of the load was made to fail";
}

INSTANTIATE_TEST_SUITE_P(Loads, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace it
