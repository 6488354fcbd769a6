// Recognition on arbitrary bytes: fltInfo on a memory stream, once with the
// PostScript section probed and once with it skipped. fltInfo answers only its
// own codes; a companion's answer, a missing companion included, never leaks.
// Nothing here is big enough to run out of memory, so ERROR_NO_MEMORY would
// be a fault as well (the load target injects allocation failures).
#include "eps_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (uint32_t flags : {0u, LOAD_FLAG_SKIP_POSTSCRIPT}) {
    const fuzz::Baseline baseline;
    KV_RESULT r;
    KvFileInfo info{};
    {
      fuzz::MemoryFile file(data, size);
      KvLoadOptions options{};
      options.StructSize = sizeof(options);
      options.Flags = flags;
      KvFilterData filterData{};
      KvInfoRequest request{file.handle, &info, &filterData, &options};
      r = fltInfo(&request);
      // A companion's data is released inside the delegation.
      fuzz::Expect(filterData.FilterData == nullptr, "filter data left behind", 0);
    }
    baseline.Check("fltInfo");
    // An EPSI preview is read only when the PostScript is passed over.
    const bool damagedPreview = flags != 0 && fuzz::OneOf(r, {ERROR_DAMAGED_FILE, ERROR_IMAGE_TOO_LARGE});
    fuzz::Expect(fuzz::OneOf(r, {SUCCESS, FAILURE, ERROR_EPS_NO_SECTION}) || damagedPreview, "fltInfo result", r);
    if (r == SUCCESS) {
      fuzz::Expect(fuzz::OneOf(info.Format, {FORMAT_EPS, FORMAT_EPS_TIFF, FORMAT_EPS_WMF, FORMAT_EPS_POSTSCRIPT,
                                             FORMAT_EPS_EPSI}),
                   "format code", info.Format);
      if (flags == 0) fuzz::Expect(info.Format != FORMAT_EPS_EPSI, "EPSI preview read although not asked for", 0);
      if (flags != 0) fuzz::Expect(info.Format != FORMAT_EPS_POSTSCRIPT, "PostScript probed although skipped", 0);
    }
    if (size < 30) fuzz::Expect(r == FAILURE, "short file recognised", r);
  }
  return 0;
}
