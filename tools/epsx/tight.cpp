// --tight in the tool: the drawn boxes info shows beside the declared box,
// and `convert --tight IN OUT.eps`, the EPS file with its box comments set
// to what its page draws.
#include <cctype>
#include <charconv>
#include <cstdio>

#include "epsx.h"

namespace epsx {
namespace {

std::string Number(double v) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 3);
  std::string s(text, r.ec == std::errc() ? r.ptr : text);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

}  // namespace

DrawnReport MeasureDrawn(const char* kernelName, const KvHostOptions& options) {
  DrawnReport report;
  KvDrawnBoxes boxes{};
  boxes.StructSize = sizeof boxes;
  report.result = KvHostDrawnBoxes(kernelName, &options, &boxes, nullptr);
  if (report.result == SUCCESS) {
    report.boxes.assign(boxes.Boxes, boxes.Boxes + boxes.Count);
    report.declared = boxes.Declared;
  }
  KvHostFreeDrawnBoxes(&boxes);
  return report;
}

std::string BoxText(const KvDrawnBox& box, const char* separator) {
  if (box.Drawn == 0) return "none";
  return Number(box.Llx) + separator + Number(box.Lly) + separator + Number(box.Urx) + separator + Number(box.Ury);
}

bool TightEpsOutput(const std::string& out, const KvHostOptions& options) {
  if ((options.LoadOptionFlags & LOAD_FLAG_TIGHT) == 0 || out.size() < 4) return false;
  std::string extension = out.substr(out.size() - 4);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".eps";
}

int ConvertTightEps(const std::string& in, const std::string& out, const KvHostOptions& options, bool force) {
  KernelPath name;
  Failure f = name.Set(in);
  KvDrawnBox box{};
  if (f.code == SUCCESS) {
    // The first page's box: an EPS file shows one.
    const DrawnReport drawn = MeasureDrawn(name.get(), options);
    f.code = drawn.result;
    if (f.code == SUCCESS && (drawn.boxes.empty() || drawn.boxes[0].Drawn == 0)) f.code = ERROR_NOTHING_DRAWN;
    if (f.code == SUCCESS) box = drawn.boxes[0];
  }
  KvHostBytes bytes{};
  bytes.StructSize = sizeof bytes;
  if (f.code == SUCCESS) f.code = KvHostRewriteEpsBox(name.get(), &box, &bytes);
  if (f.code == SUCCESS) {
    OutputFile file;
    f = file.Open(out);
    if (f.code == SUCCESS &&
        std::fwrite(bytes.Data, 1, static_cast<size_t>(bytes.Length), file.stream()) != static_cast<size_t>(bytes.Length)) {
      f = Failure{ERROR_FILE_WRITE, out};
    }
    if (f.code == SUCCESS) f = file.Commit(force);
    if (f.code != SUCCESS && f.detail.empty()) f.detail = out;
  } else {
    f = WithInputReason(in, f);
  }
  KvHostFreeBytes(&bytes);
  if (f.code != SUCCESS) {
    PrintFailure(in, f);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace epsx
