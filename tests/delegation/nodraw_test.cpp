// An SVG codec that lacks its drawing entry: the route answers
// ERROR_SVG_MISSING and still has the codec free the document.
#include "support.h"

KV_DELEGATION_TEST_SETUP(KV_BINARY_DIR "/fakes/nodraw:" KV_BINARY_DIR "/fakes")

namespace {

using namespace dt;

TEST(NoDraw, TheDocumentIsFreedEvenWithoutADrawing) {
  Env();
  fake::CodecState* svg = Codec("libKcSvgx.so", true, "nodraw/");
  ASSERT_NE(svg, nullptr);
  Load l(Put("all.eps", DosEps(S(PostScriptText()), {}, {})), FORMAT_EPS_POSTSCRIPT, 3);
  l.request.LoadFunction = &LoadEmptySvgDocument;
  EXPECT_EQ(fltLoad(&l.request), ERROR_SVG_MISSING);
  EXPECT_EQ(svg->freeCalls, 1);
  ExpectNothingLive();
}

}  // namespace
