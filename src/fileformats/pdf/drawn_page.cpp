// Drawn boxes of a document's pages, through the renderer.
#include "drawn_page.h"

#include <cstring>
#include <string>
#include <utility>

#include "first_run.h"
#include "gs_input.h"
#include "gs_process.h"
#include "internal/kvclasses_.h"

namespace kvpdf {

namespace {

// The measuring run of doc (its document still to be set) and how far the
// program's origin was moved into the sheet.
struct MeasuringRun {
  kvgs::RunOptions run;
  double shiftX = 0, shiftY = 0;
};

MeasuringRun MeasuringRunOf(const Document& doc, const kv::LoadSettings& s, int32_t onlyPage) {
  MeasuringRun m;
  kvgs::RunOptions& run = m.run;
  run.arguments.push_back(kvgs::kBoxDeviceSwitch);
  if (onlyPage > 0) {
    run.arguments.push_back("-dFirstPage=" + std::to_string(onlyPage));
    run.arguments.push_back("-dLastPage=" + std::to_string(onlyPage));
  }
  if (doc.sniff.kind == DocumentKind::kPostScript) {
    // The middle of the declared box (of a Letter sheet without one) in the
    // middle of the sheet: the device does not measure below its origin.
    PageBox declared;
    const bool boxed = CropBox(doc.dsc, doc.trailer, false, &declared);
    const double middleX = boxed ? (declared.llx + declared.urx) / 2 : 306;
    const double middleY = boxed ? (declared.lly + declared.ury) / 2 : 396;
    m.shiftX = kv::kMaxPagePoints / 2 - middleX;
    m.shiftY = kv::kMaxPagePoints / 2 - middleY;
    run.arguments.push_back("-c");
    run.arguments.push_back(PinnedPage(kv::kMaxPagePoints, kv::kMaxPagePoints, m.shiftX, m.shiftY));
    // A program that shows no page is measured as the raster route draws
    // it: with the showpage the page arguments put after it (and, for the
    // whole sheet, nothing before it).
    Document sheet = doc;
    sheet.drawn = PageBox();
    std::vector<std::string> none;
    PostScriptPageArguments(sheet, true, &none, &run.argumentsAfterDocument);
    // Past the page asked for the program must show nothing of its own.
    if (onlyPage > 1) run.argumentsAfterDocument.clear();
  }
  run.timeLimitSeconds = s.timeLimitSeconds;
  run.reuse = true;
  run.addressSpaceLimit = s.MemoryLimitOr(kv::kDefaultRendererAddressSpace);
  run.writeLimit = s.writeLimit;
  return m;
}

// Runs m on the document on descriptor; the boxes in the program's own
// coordinates.
KV_RESULT Measure(MeasuringRun m, int document, int32_t onlyPage, std::vector<kvgs::DrawnBox>* boxes) {
  m.run.document = document;
  // The device switch is the measurement's own: it puts it first again.
  m.run.arguments.erase(m.run.arguments.begin());
  // The page asked for alone: the run ends once it is measured.
  const KV_RESULT r = kvgs::MeasureDrawnBoxes(m.run, onlyPage > 0 ? 1 : 0, boxes);
  if (r != SUCCESS) return r;
  for (kvgs::DrawnBox& b : *boxes) {
    if (!b.drawn) continue;
    b.llx -= m.shiftX;
    b.urx -= m.shiftX;
    b.lly -= m.shiftY;
    b.ury -= m.shiftY;
  }
  return SUCCESS;
}

}  // namespace

KV_RESULT MeasurePages(const KV_WCHAR* name, KV_HANDLE h, const Document& doc, const kv::LoadSettings& s,
                       int32_t onlyPage, std::vector<kvgs::DrawnBox>* boxes) {
  if (doc.sniff.kind == DocumentKind::kNone) return ERROR_INVALID_FORMAT;
  kvgs::DocumentFile file;
  const KV_RESULT r = file.Open(name, h, doc.sniff.skip, doc.size >= 0 ? doc.size - doc.sniff.skip : -1);
  if (r != SUCCESS) return r;
  return Measure(MeasuringRunOf(doc, s, onlyPage), file.descriptor(), onlyPage, boxes);
}

KV_RESULT TightenPage(const KV_WCHAR* name, KV_HANDLE h, Document* doc, const kv::LoadSettings& s) {
  if (!s.Has(LOAD_FLAG_TIGHT)) return SUCCESS;
  if (doc->sniff.kind == DocumentKind::kNone) return ERROR_INVALID_FORMAT;
  kvgs::DocumentFile file;
  KV_RESULT r = file.Open(name, h, doc->sniff.skip, doc->size >= 0 ? doc->size - doc->sniff.skip : -1);
  if (r != SUCCESS) return r;
  // What a description measured is kept for the load of the same bytes
  // (first_run.h): describing and loading a file measure it once.
  const MeasuringRun m = MeasuringRunOf(*doc, s, s.page);
  RunKey key{kvgs::FindGhostscript(), m.run.arguments};
  key.arguments.insert(key.arguments.end(), m.run.argumentsAfterDocument.begin(), m.run.argumentsAfterDocument.end());
  FirstRun kept;
  kvgs::DrawnBox b;
  if (TakeFirstRun(key, file.descriptor(), &kept) && kept.measuredBox) {
    b = kept.box;
  } else {
    std::vector<kvgs::DrawnBox> boxes;
    r = Measure(m, file.descriptor(), s.page, &boxes);
    if (r != SUCCESS) return r;
    if (boxes.empty()) return ERROR_NO_SUCH_PAGE;
    b = boxes.front();
    FirstRun measured;
    measured.measuredBox = true;
    measured.box = b;
    KeepFirstRun(key, file.descriptor(), std::move(measured));
  }
  if (!b.drawn) return ERROR_NOTHING_DRAWN;
  doc->drawn = PageBox{b.llx, b.lly, b.urx, b.ury, true};
  return SUCCESS;
}

KV_RESULT MeasureLoad(KvLoadRequest* request) {
  auto* target = reinterpret_cast<KvDrawnBoxes*>(request->LoadTarget);
  if (target == nullptr) return ERROR_INVALID_PARAMETER;
  kv::LoadSettings s;
  if (kv::ReadLoadOptions(request->LoadOptions, &s) != SUCCESS) return ERROR_INVALID_PARAMETER;
  kv::HandleGuard file(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  if (!file.valid()) return ERROR_FILE_OPEN;
  Document doc;
  KV_RESULT r = InspectDocument(file.get(), &doc);
  if (r != SUCCESS) return r;
  std::vector<kvgs::DrawnBox> boxes;
  r = MeasurePages(request->FileName, file.get(), doc, s, 0, &boxes);
  if (r != SUCCESS) return r;
  if (boxes.empty()) return ERROR_RENDER_FAILED;  // a page is always shown: the program failed to
  kv::BlockGuard block(KV_ALLOC(boxes.size() * sizeof(KvDrawnBox)));
  if (block.get() == nullptr) return ERROR_NO_MEMORY;
  auto* out = block.as<KvDrawnBox>();
  for (size_t i = 0; i < boxes.size(); ++i) {
    out[i] = KvDrawnBox{boxes[i].llx, boxes[i].lly, boxes[i].urx, boxes[i].ury, boxes[i].drawn ? 1 : 0, 0};
  }
  target->Declared = KvDrawnBox{};
  PageBox declared;
  if (doc.sniff.kind == DocumentKind::kPostScript && CropBox(doc.dsc, doc.trailer, false, &declared)) {
    target->Declared = KvDrawnBox{declared.llx, declared.lly, declared.urx, declared.ury, 1, 0};
  } else if (doc.sniff.kind == DocumentKind::kPdf && doc.pdfBox) {
    target->Declared = KvDrawnBox{0, 0, doc.box.Width(), doc.box.Height(), 1, 0};
  }
  target->Count = static_cast<int32_t>(boxes.size());
  target->Boxes = static_cast<KvDrawnBox*>(block.release());
  return SUCCESS;
}

}  // namespace kvpdf
