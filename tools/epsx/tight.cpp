// --tight in the tool: the drawn boxes info shows beside the declared box,
// and `convert --tight IN OUT.eps` of PostScript, the EPS file with its box
// comments set to what its page draws.
#include <sys/stat.h>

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

bool KeepsPostScript(const std::string& in, const KvHostOptions& options) {
  // A later page of a document is no file of its own to keep: it is made.
  if (options.Page > 1) return false;
  if (in == "-") return true;  // read once: only the box comments can be set
  std::FILE* file = std::fopen(in.c_str(), "rb");
  if (file == nullptr) return true;  // the rewrite says why it cannot be read
  unsigned char head[4] = {};
  const size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  const bool program = n >= 2 && head[0] == '%' && head[1] == '!';
  const bool dos = n == 4 && head[0] == 0xC5 && head[1] == 0xD0 && head[2] == 0xD3 && head[3] == 0xC6;
  return program || dos;
}

Failure ConvertTightEps(const std::string& in, const std::string& out, const KvHostOptions& options, bool replace) {
  auto onOutput = [&out](Failure f) {
    if (f.code != SUCCESS)
      f.detail = (out == "-" ? "standard output" : out) + (f.detail.empty() ? "" : ": " + f.detail);
    return f;
  };
  struct stat st;
  if (!replace && out != "-" && ::lstat(out.c_str(), &st) == 0) {
    return onOutput(Failure{ERROR_FILE_CREATE, "exists already; --force replaces it"});
  }
  KernelPath name;
  Failure f = name.Set(in);
  if (f.code != SUCCESS) return f;
  // The first page's box: an EPS file shows one.
  const DrawnReport drawn = MeasureDrawn(name.get(), options);
  f.code = drawn.result;
  if (f.code == SUCCESS && (drawn.boxes.empty() || drawn.boxes[0].Drawn == 0)) f.code = ERROR_NOTHING_DRAWN;
  if (f.code != SUCCESS) return WithInputReason(in, f);
  KvDrawnBox box = drawn.boxes[0];
  KvHostBytes bytes{};
  bytes.StructSize = sizeof bytes;
  f.code = KvHostRewriteEpsBox(name.get(), &box, &bytes);
  if (f.code != SUCCESS) {
    KvHostFreeBytes(&bytes);
    return WithInputReason(in, f);
  }
  OutputFile file;
  f = file.Open(out);
  if (f.code == SUCCESS &&
      std::fwrite(bytes.Data, 1, static_cast<size_t>(bytes.Length), file.stream()) != static_cast<size_t>(bytes.Length)) {
    f = Failure{ERROR_FILE_WRITE, ""};
  }
  KvHostFreeBytes(&bytes);
  if (f.code == SUCCESS) f = file.Commit(replace);
  return onOutput(f);
}

}  // namespace epsx
