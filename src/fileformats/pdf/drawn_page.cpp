// Drawn boxes of a document's pages, through the renderer.
#include "drawn_page.h"

#include <cstring>
#include <string>

#include "gs_input.h"
#include "internal/kvclasses_.h"

namespace kvpdf {

KV_RESULT MeasurePages(const KV_WCHAR* name, KV_HANDLE h, const Document& doc, const kv::LoadSettings& s,
                       int32_t onlyPage, std::vector<kvgs::DrawnBox>* boxes) {
  if (doc.sniff.kind == DocumentKind::kNone) return ERROR_INVALID_FORMAT;
  kvgs::RunOptions run;
  if (onlyPage > 0) {
    run.arguments.push_back("-dFirstPage=" + std::to_string(onlyPage));
    run.arguments.push_back("-dLastPage=" + std::to_string(onlyPage));
  }
  double shiftX = 0, shiftY = 0;
  if (doc.sniff.kind == DocumentKind::kPostScript) {
    // The middle of the declared box (of a Letter sheet without one) in the
    // middle of the sheet: the device does not measure below its origin.
    PageBox declared;
    const bool boxed = CropBox(doc.dsc, doc.trailer, false, &declared);
    const double middleX = boxed ? (declared.llx + declared.urx) / 2 : 306;
    const double middleY = boxed ? (declared.lly + declared.ury) / 2 : 396;
    shiftX = kv::kMaxPagePoints / 2 - middleX;
    shiftY = kv::kMaxPagePoints / 2 - middleY;
    run.arguments.push_back("-c");
    run.arguments.push_back(PinnedPage(kv::kMaxPagePoints, kv::kMaxPagePoints, shiftX, shiftY));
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
  kvgs::DocumentFile file;
  KV_RESULT r = file.Open(name, h, doc.sniff.skip, doc.size >= 0 ? doc.size - doc.sniff.skip : -1);
  if (r != SUCCESS) return r;
  run.document = file.descriptor();
  run.timeLimitSeconds = s.timeLimitSeconds;
  run.reuse = true;
  run.addressSpaceLimit = s.MemoryLimitOr(kv::kDefaultRendererAddressSpace);
  run.writeLimit = s.writeLimit;
  // The page asked for alone: the run ends once it is measured.
  r = kvgs::MeasureDrawnBoxes(run, onlyPage > 0 ? 1 : 0, boxes);
  if (r != SUCCESS) return r;
  for (kvgs::DrawnBox& b : *boxes) {
    if (!b.drawn) continue;
    b.llx -= shiftX;
    b.urx -= shiftX;
    b.lly -= shiftY;
    b.ury -= shiftY;
  }
  return SUCCESS;
}

KV_RESULT TightenPage(const KV_WCHAR* name, KV_HANDLE h, Document* doc, const kv::LoadSettings& s) {
  if (!s.Has(LOAD_FLAG_TIGHT)) return SUCCESS;
  if (doc->sniff.kind != DocumentKind::kPostScript) return ERROR_NOT_SUPPORTED;
  std::vector<kvgs::DrawnBox> boxes;
  const KV_RESULT r = MeasurePages(name, h, *doc, s, s.page, &boxes);
  if (r != SUCCESS) return r;
  if (boxes.empty()) return ERROR_NO_SUCH_PAGE;
  const kvgs::DrawnBox& b = boxes.front();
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
