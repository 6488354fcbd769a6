// Several threads rendering at once: each Ghostscript child is fed, read,
// timed and reaped by its own thread, and each thread's poppler and librsvg
// objects are its own. Every thread must get the picture a lone call gets.
#include <thread>

#include "render_support.h"

namespace {

using rt::Corpus;
using rt::Image;
using rt::Wide;

class RenderThreads : public rt::RenderTest {};

TEST_F(RenderThreads, ConcurrentLoadsAndDrawingsAgree) {
  auto toSvg = reinterpret_cast<KvPdfToSvgDocument>(rt::PdfCodec().Get("K_PdfToSvgDocument"));
  auto draw = reinterpret_cast<KvSvgDrawDocument>(rt::SvgCodec().Get("K_SvgDrawDocument"));
  auto release = reinterpret_cast<KvSvgFreeNode>(rt::SvgCodec().Get("K_SvgFreeNode"));
  // Entry points are looked up on the main thread before any worker starts, so the workers share
  // only finished pointers; a null one ends the test here rather than being called.
  ASSERT_TRUE(rt::Pdfx().ok() && toSvg && draw && release);
  const std::string eps = Corpus("repo_mdx_mathematica.eps");
  const std::u16string pdf = Wide(Corpus("repo_mdx_GitHub-Mark.ai"));
  const Image ref = rt::GsReference(eps, 72);

  constexpr int kThreads = 6, kRounds = 3;
  // One slot per thread, written by that thread alone and read after the joins, so the counters
  // need no lock.
  struct Result {
    int loaded = 0, drawn = 0, mismatched = 0;
    Image firstDrawing;
  } results[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      Result& r = results[t];
      for (int round = 0; round < kRounds; ++round) {
        KvLoadOptions options = rt::Options();
        KvFileInfo info;
        KvBitmapDesc bitmap;
        if (rt::LoadOf(Wide(eps), &options, &bitmap, &info) == SUCCESS) {
          ++r.loaded;
          if (rt::CountDifferent(rt::FromBitmap(bitmap), ref, 0) != 0) ++r.mismatched;
        }
        // Reached after a failed load too; LoadOf zeroes the bitmap first, so its fields are not
        // left indeterminate.
        KernelFreeBitmap(&bitmap);
        KvSvgDocument* document = nullptr;
        // A failed conversion skips the drawing, which leaves drawn below kRounds and so fails the
        // check after the joins.
        if (toSvg(reinterpret_cast<const KV_WCHAR*>(pdf.c_str()), &document) != SUCCESS) continue;
        KvBitmapDesc canvas{};
        canvas.StructSize = sizeof(canvas);
        if (draw(reinterpret_cast<uint64_t>(&canvas), document, 0) == SUCCESS) {
          ++r.drawn;
          Image drawing = rt::FromBitmap(canvas);
          // Round 0 sets the thread's own baseline, and rounds 1 and 2 must match it exactly.
          if (round == 0) r.firstDrawing = drawing;
          else if (rt::CountDifferent(drawing, r.firstDrawing, 0) != 0) ++r.mismatched;
        }
        KernelFreeBitmap(&canvas);
        release(document);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t].loaded, kRounds) << t;
    EXPECT_EQ(results[t].drawn, kRounds) << t;
    EXPECT_EQ(results[t].mismatched, 0) << t;
    // Ties the baselines together across threads, since mismatched compares drawings only within
    // one thread.
    EXPECT_EQ(rt::CountDifferent(results[t].firstDrawing, results[0].firstDrawing, 0), 0) << t;
  }
}

}  // namespace
