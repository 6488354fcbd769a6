// An SVG codec that lacks its drawing entry: the route answers
// ERROR_SVG_MISSING and still has the codec free the document.
#include "support.h"

namespace dt {
Setup& Env() {
  static Setup s(KV_BINARY_DIR "/fakes/nodraw:" KV_BINARY_DIR "/fakes");
  return s;
}
// Before any test, and before any library is loaded.
[[maybe_unused]] const bool g_ready = (Env(), true);
}  // namespace dt

namespace {

using namespace dt;

KV_RESULT HostLoad(const KV_WCHAR*, uint64_t target, KvLoadOptions*, KvFileInfo*) {
  auto* doc = static_cast<KvSvgDocument*>(KV_ALLOC(sizeof(KvSvgDocument)));
  if (doc == nullptr) return ERROR_NO_MEMORY;
  *doc = KvSvgDocument{};
  reinterpret_cast<KvSvgTarget*>(target)->Document = reinterpret_cast<uint64_t>(doc);
  return SUCCESS;
}

TEST(NoDraw, TheDocumentIsFreedEvenWithoutADrawing) {
  Env();
  fake::CodecState* svg = Codec("libKcSvgx.so", true, "nodraw/");
  ASSERT_NE(svg, nullptr);
  Load l(Put("all.eps", DosEps(S(PostScriptText()), {}, {})), FORMAT_EPS_POSTSCRIPT, 3);
  l.request.LoadFunction = &HostLoad;
  EXPECT_EQ(fltLoad(&l.request), ERROR_SVG_MISSING);
  EXPECT_EQ(svg->freeCalls, 1);
  ExpectNothingLive();
}

}  // namespace
