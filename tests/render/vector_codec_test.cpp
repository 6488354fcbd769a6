// The vector codec (K_PdfToolsWriteVector, libKcVecx) on what the tool
// cannot reach: the load's write limit, the box given in place of the
// comments', a writer that fails, and records it must refuse.
#include <cstring>
#include <string>

#include "internal/kvvector_.h"
#include "render_support.h"

namespace {

const char kSquare[] =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 500 500\n%%EndComments\n"
    "0 0 1 setrgbcolor 200 200 100 100 rectfill showpage\n";

struct Collected {
  std::string bytes;
  int calls = 0;
  KV_RESULT answer = SUCCESS;
};

KV_RESULT Collect(void* data, const uint8_t* bytes, uint64_t count) {
  auto* c = static_cast<Collected*>(data);
  ++c->calls;
  c->bytes.append(reinterpret_cast<const char*>(bytes), count);
  return c->answer;
}

class VectorCodec : public rt::RenderTest {
 protected:
  void SetUp() override {
    rt::RenderTest::SetUp();
    static const rt::Library codec(KV_LIBID_CODEC, 1, u"Korvana.Codecs.Pdf.VectorCodec", {"K_PdfToolsWriteVector"});
    write_ = reinterpret_cast<KvPdfToolsWriteVector>(codec.Get("K_PdfToolsWriteVector"));
    ASSERT_NE(write_, nullptr) << "the PDF codec has no vector output";
    in_ = rt::Wide(Input("square.eps", kSquare));
  }
  KvVectorRequest Request(int32_t format, Collected* out) {
    KvVectorRequest r{};
    r.StructSize = sizeof r;
    r.Format = format;
    r.Write = Collect;
    r.WriteData = out;
    return r;
  }
  KV_RESULT Run(const KvVectorRequest& request, const KvLoadOptions* load = nullptr) {
    return write_(reinterpret_cast<const KV_WCHAR*>(in_.c_str()), &request, load);
  }
  KvPdfToolsWriteVector write_ = nullptr;
  std::u16string in_;
};

// pdfwrite writes page dictionaries as text: the page's box is readable.
bool HasMediaBox(const std::string& pdf, const char* box) {
  return pdf.find(std::string("/MediaBox [") + box + "]") != std::string::npos;
}

TEST_F(VectorCodec, OutputIsHandedOnWholeOnce) {
  for (const int32_t format : {KV_VECTOR_PDF, KV_VECTOR_SVG, KV_VECTOR_EPS}) {
    Collected out;
    ASSERT_EQ(Run(Request(format, &out)), SUCCESS) << format;
    EXPECT_EQ(out.calls, 1) << format;
  }
  Collected pdf;
  ASSERT_EQ(Run(Request(KV_VECTOR_PDF, &pdf)), SUCCESS);
  EXPECT_TRUE(HasMediaBox(pdf.bytes, "0 0 500 500"));
}

// Past the load's write limit nothing is handed on: the answer is the
// renderer's code for it.
TEST_F(VectorCodec, TheWriteLimitHoldsForTheOutput) {
  KvLoadOptions load{};
  load.StructSize = sizeof load;
  load.RenderWriteLimit = 600;  // less than any PDF pdfwrite makes
  for (const int32_t format : {KV_VECTOR_PDF, KV_VECTOR_SVG, KV_VECTOR_EPS}) {
    Collected out;
    EXPECT_EQ(Run(Request(format, &out), &load), ERROR_WRITE_LIMIT) << format;
    EXPECT_EQ(out.calls, 0) << format;
  }
}

// The one place a box found otherwise (what is drawn) becomes the page.
TEST_F(VectorCodec, AGivenBoxIsThePage) {
  Collected out;
  KvVectorRequest r = Request(KV_VECTOR_PDF, &out);
  r.HasBox = 1;
  const double box[4] = {200, 200, 300, 300};
  std::memcpy(r.Box, box, sizeof box);
  ASSERT_EQ(Run(r), SUCCESS);
  EXPECT_TRUE(HasMediaBox(out.bytes, "0 0 100 100")) << out.bytes.substr(0, 2000);
  Collected eps;
  r = Request(KV_VECTOR_EPS, &eps);
  r.HasBox = 1;
  std::memcpy(r.Box, box, sizeof box);
  ASSERT_EQ(Run(r), SUCCESS);
  EXPECT_NE(eps.bytes.find("%%BoundingBox: 0 0 100 100\n"), std::string::npos);
}

TEST_F(VectorCodec, AWriterThatFailsEndsTheConversion) {
  Collected out;
  out.answer = ERROR_FILE_WRITE;
  EXPECT_EQ(Run(Request(KV_VECTOR_PDF, &out)), ERROR_FILE_WRITE);
}

TEST_F(VectorCodec, RecordsOutOfRangeAreRefused) {
  Collected out;
  struct Case {
    const char* what;
    void (*change)(KvVectorRequest*);
  };
  const Case cases[] = {
      {"no format", [](KvVectorRequest* r) { r->Format = 0; }},
      {"another record size", [](KvVectorRequest* r) { r->StructSize = 8; }},
      {"PDF 2.0", [](KvVectorRequest* r) { r->PdfVersion = 20; }},
      {"PDF 1.2", [](KvVectorRequest* r) { r->PdfVersion = 12; }},
      {"a negative page", [](KvVectorRequest* r) { r->Page = -1; }},
      {"a box without area", [](KvVectorRequest* r) { r->HasBox = 1; }},
      {"no writer", [](KvVectorRequest* r) { r->Write = nullptr; }},
  };
  for (const Case& c : cases) {
    KvVectorRequest r = Request(KV_VECTOR_PDF, &out);
    c.change(&r);
    EXPECT_EQ(Run(r), ERROR_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(out.calls, 0);
}

}  // namespace
