// The pages of PostScript and PDF documents, through the real filter and
// Ghostscript: boxes as pages, on every page, whatever the document asks of
// the page device; sizes asked for in pixels; page counts. Each load is made
// by a one-shot renderer and by a warm one.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gs_process.h"
#include "processes.h"
#include "render_support.h"

namespace {

using rt::Image;
using rt::Wide;

std::string Fixture(const std::string& name) { return std::string(KV_TEST_DATA) + "/page/" + name; }

// A rectangle of ink in pixels, from the top-left corner: [x0, x1) x [y0, y1).
struct Ink {
  int x0, y0, x1, y1;
};

// A white picture with black where the rectangles are.
Image Expected(int32_t width, int32_t height, const std::vector<Ink>& inks) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height * 3, 255);
  for (const Ink& ink : inks) {
    for (int y = std::max(ink.y0, 0); y < std::min(ink.y1, height); ++y) {
      for (int x = std::max(ink.x0, 0); x < std::min(ink.x1, width); ++x) {
        for (int k = 0; k < 3; ++k) image.pixels[(static_cast<size_t>(y) * width + x) * 3 + k] = 0;
      }
    }
  }
  return image;
}

class PageSetup : public rt::RenderTest {
 protected:
  void SetUp() override {
    rt::RenderTest::SetUp();
    ASSERT_TRUE(rt::Pdfx().ok()) << "libKvPdfx.so not found next to the kernel";
    gs_ = kvgs::FindGhostscript();
    ASSERT_FALSE(gs_.empty());
  }

  // Runs check once on a one-shot renderer and twice on the warm path (the
  // first run with a set of switches in a process is one-shot; the second
  // runs on a warm renderer, which must then be there, one for each set).
  void OnBothRenderers(const std::function<void()>& check) {
    {
      SCOPED_TRACE("one-shot");
      rt::ScopedEnv program("KV_GS_PROGRAM", gs_.c_str());
      check();
    }
    SCOPED_TRACE("warm");
    rt::ScopedEnv program("KV_GS_PROGRAM", nullptr);
    check();
    check();
    int renderers = 0;
    for (int child : kvtest::ChildrenOf(getpid())) renderers += kvtest::ProgramOf(child) == "kvpdf-renderer";
    EXPECT_GE(renderers, 1) << "the second run was a warm renderer's";
  }

  std::string gs_;
};

// fltInfo, then fltLoad: the load's picture, and the size fltInfo gave.
struct Loaded {
  KV_RESULT info = FAILURE, load = FAILURE;
  KvFileInfo described{}, loaded{};
  Image image;
};

Loaded Load(const std::string& path, KvLoadOptions options) {
  Loaded l;
  l.info = rt::InfoOf(Wide(path), &options, &l.described);
  KvBitmapDesc bitmap;
  l.load = rt::LoadOf(Wide(path), &options, &bitmap, &l.loaded);
  l.image = rt::FromBitmap(bitmap);
  KernelFreeBitmap(&bitmap);
  return l;
}

void ExpectPicture(const Loaded& l, const Image& want) {
  ASSERT_EQ(l.info, SUCCESS);
  ASSERT_EQ(l.load, SUCCESS);
  EXPECT_EQ(l.described.Width, want.width) << "described";
  EXPECT_EQ(l.described.Height, want.height) << "described";
  ASSERT_EQ(l.image.width, want.width) << "loaded";
  ASSERT_EQ(l.image.height, want.height) << "loaded";
  EXPECT_EQ(rt::CountDifferent(l.image, want, 0), 0);
}

// Each page of a document whose box does not start at the origin is drawn
// in that box: page 2 as well as page 1 (showpage resets the graphics state
// the box's origin was set in).
TEST_F(PageSetup, EveryPageIsDrawnInItsBox) {
  const std::string path = Fixture("two_pages_in_a_box.ps");  // box 100 100 300 200
  struct Case {
    int page, dpi;
    Ink ink;
  } const cases[] = {
      {1, 72, {10, 50, 50, 90}},    // 110 110 40 40 rectfill
      {2, 72, {100, 10, 190, 30}},  // 200 170 90 20 rectfill
      {2, 144, {200, 20, 380, 60}},
  };
  OnBothRenderers([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE("page " + std::to_string(c.page) + " at " + std::to_string(c.dpi));
      KvLoadOptions options = rt::Options(c.dpi);
      options.Page = c.page;
      const int scale = c.dpi / 72;
      ExpectPicture(Load(path, options), Expected(200 * scale, 100 * scale, {c.ink}));
    }
  });
}

// A document with a box that asks the page device for a page of its own
// (its own size, a printer driver's features, paper by name, a BeginPage of
// its own) is drawn on its box all the same: described and loaded at the
// box's size, its drawing where it lies in the box.
TEST_F(PageSetup, TheBoxStaysThePageWhateverTheDocumentAsks) {
  struct Case {
    const char* file;
    int page;
    int32_t width, height;  // the box, in points
    std::vector<Ink> inks;
  } const cases[] = {
      {"box_asks_for_a4.eps", 1, 567, 816, {{10, 756, 110, 806}}},
      // Loaded at the page it asks for, it would be far past the limit below.
      {"tiny_box_asks_for_a_huge_page.eps", 1, 10, 10, {{2, 4, 6, 8}}},
      {"box_with_driver_features.ps", 1, 200, 100, {{10, 80, 30, 90}}},
      {"box_with_paper_names.eps", 1, 100, 50, {{10, 20, 20, 40}}},
      {"box_with_its_own_begin_page.ps", 1, 40, 20, {{2, 14, 6, 18}, {20, 5, 30, 10}}},
      {"box_with_its_own_begin_page.ps", 2, 40, 20, {{2, 14, 6, 18}, {10, 5, 20, 10}}},
  };
  KernelSetPixelLimit(1 << 20);
  OnBothRenderers([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page));
      KvLoadOptions options = rt::Options();
      options.Page = c.page;
      ExpectPicture(Load(Fixture(c.file), options), Expected(c.width, c.height, c.inks));
    }
  });
  KernelSetPixelLimit(0);
}

// PostScript of one page that is not EPS is drawn on its box wherever the
// box lies: past a sheet's sides, below the origin, or given in the
// trailer. On the whole sheet (LOAD_FLAG_FULL_PAGE) it is what Ghostscript
// draws of the file itself.
TEST_F(PageSetup, TheBoxIsThePageOfOnePageWhateverTheSheet) {
  struct Case {
    const char* file;
    int32_t width, height;  // the box, in points
    std::vector<Ink> inks;
  } const cases[] = {
      {"wider_than_a4.ps", 801, 601, {{686, 15, 786, 115}}},
      {"tall_strip.ps", 10, 2400, {{2, 10, 8, 100}}},
      {"negative_corner.ps", 102, 42, {{0, 38, 4, 42}, {91, 0, 102, 11}}},
      {"box_at_end.ps", 100, 50, {{10, 20, 30, 30}}},
      // The trailer's %%HiResBoundingBox before its %%BoundingBox (0 0 11 11).
      {"hires_box_at_end.ps", 10, 10, {{2, 4, 6, 8}}},
  };
  OnBothRenderers([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      ExpectPicture(Load(Fixture(c.file), rt::Options()), Expected(c.width, c.height, c.inks));
      KvLoadOptions sheet = rt::Options();
      sheet.Flags = LOAD_FLAG_FULL_PAGE;
      const Image gs = rt::GsReference(Fixture(c.file), 72, "-dNOEPS");
      ExpectPicture(Load(Fixture(c.file), sheet), gs);
    }
  });
}

// A size asked for in pixels is drawn at the resolution that gives it, not
// resampled: one side alone keeps the proportions, both stretch the page to
// them, and with LOAD_FLAG_FIT the page is as large as fits within both.
// Both the description and the load record that resolution, rounded.
struct SizeCase {
  int32_t width, height;
  uint32_t flags;
  int32_t wantWidth, wantHeight;
  const char* resolution;  // Ghostscript's -r for the same picture
  int32_t xDpi, yDpi;      // as recorded
};
const SizeCase kSizes[] = {
    {128, 128, LOAD_FLAG_FIT, 128, 85, "20.48", 20, 20},
    {128, 300, LOAD_FLAG_FIT, 128, 85, "20.48", 20, 20},
    {1000, 100, LOAD_FLAG_FIT, 150, 100, "24", 24, 24},
    {128, 128, 0, 128, 128, "20.48x30.72", 20, 31},
    {900, 0, 0, 900, 600, "144", 144, 144},
    {0, 150, 0, 225, 150, "36", 36, 36},
};

void ExpectResolution(const Loaded& l, const SizeCase& c) {
  EXPECT_EQ(l.described.XResolution, c.xDpi) << "described";
  EXPECT_EQ(l.described.YResolution, c.yDpi) << "described";
  EXPECT_EQ(l.loaded.XResolution, c.xDpi) << "loaded";
  EXPECT_EQ(l.loaded.YResolution, c.yDpi) << "loaded";
}

TEST_F(PageSetup, ASizeInPixelsIsDrawnAtItsResolution) {
  const std::string path = Fixture("wide_drawing.eps");  // 450 x 300 points
  OnBothRenderers([&] {
    for (const SizeCase& c : kSizes) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (c.flags != 0 ? " fit" : ""));
      KvLoadOptions options = rt::Options();
      options.Width = c.width;
      options.Height = c.height;
      options.Flags = c.flags;
      const Image gs = rt::GsReference(path, 72, std::string("-r") + c.resolution);
      ASSERT_EQ(gs.width, c.wantWidth);
      ASSERT_EQ(gs.height, c.wantHeight);
      const Loaded l = Load(path, options);
      ExpectPicture(l, gs);
      ExpectResolution(l, c);
    }
  });
}

// The same sizes of a page only the renderer knows: PostScript without a
// box that sets its own page, page 2 of such a document whose pages differ
// in size, and the same page of a PDF (only a PDF's first page is read
// before drawing). Each is drawn exactly as Ghostscript draws it at the
// resolution that gives the size, and described as it loads.
TEST_F(PageSetup, ASizeInPixelsOfAPageOnlyTheRendererKnows) {
  const std::string pdf = inputDir_ + "/two_page_sizes.pdf";
  ASSERT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" +
                         Fixture("two_page_sizes.ps") + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  struct Document {
    std::string path;
    int page;
  } const documents[] = {
      {Fixture("own_page_size.ps"), 1},   // 450 x 300 points
      {Fixture("two_page_sizes.ps"), 2},  // 200 x 100, then 450 x 300 points
      {pdf, 2},
  };
  OnBothRenderers([&] {
    for (const Document& d : documents) {
      for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(d.path + " page " + std::to_string(d.page) + ": " + std::to_string(c.width) + " x " +
                     std::to_string(c.height) + (c.flags != 0 ? " fit" : ""));
        KvLoadOptions options = rt::Options();
        options.Width = c.width;
        options.Height = c.height;
        options.Flags = c.flags;
        options.Page = d.page;
        const std::string page =
            " -dFirstPage=" + std::to_string(d.page) + " -dLastPage=" + std::to_string(d.page);
        const Image gs = rt::GsReference(d.path, 72, std::string("-r") + c.resolution + page);
        ASSERT_EQ(gs.width, c.wantWidth);
        ASSERT_EQ(gs.height, c.wantHeight);
        const Loaded l = Load(d.path, options);
        ExpectPicture(l, gs);
        ExpectResolution(l, c);
        // A load without a description before it draws the page itself.
        KvFileInfo alone{};
        KvBitmapDesc bitmap;
        ASSERT_EQ(rt::LoadOf(Wide(d.path), &options, &bitmap, &alone), SUCCESS);
        EXPECT_EQ(rt::CountDifferent(rt::FromBitmap(bitmap), gs, 0), 0) << "alone";
        KernelFreeBitmap(&bitmap);
        EXPECT_EQ(alone.XResolution, c.xDpi) << "alone";
        EXPECT_EQ(alone.YResolution, c.yDpi) << "alone";
      }
    }
    // No page of its own: the sheet's size decides.
    const std::string sheet = Fixture("on_the_sheet.ps");
    const Image at72 = rt::GsReference(sheet, 72);
    KvLoadOptions options = rt::Options();
    options.Width = at72.width * 2;
    const Loaded l = Load(sheet, options);
    ExpectPicture(l, rt::GsReference(sheet, 144));
    EXPECT_EQ(l.loaded.XResolution, 144);
    EXPECT_EQ(l.described.YResolution, 144);
  });
}

// "%%Pages: (atend)" leaves the count to the trailer: fltInfo reports it,
// and a page past it is refused without drawing anything.
TEST_F(PageSetup, APageCountAtTheEndIsReadFromTheTrailer) {
  const std::string path = Fixture("pages_at_end.ps");  // three pages, counted in the trailer
  KvLoadOptions options = rt::Options();
  KvFileInfo info{};
  ASSERT_EQ(rt::InfoOf(Wide(path), &options, &info), SUCCESS);
  EXPECT_EQ(info.PageCount, 3);
  rt::ScopedEnv program("KV_GS_PROGRAM", "/nonexistent/gs");  // nothing may be drawn
  options.Page = 4;
  EXPECT_EQ(rt::InfoOf(Wide(path), &options, &info), ERROR_NO_SUCH_PAGE);
  KvBitmapDesc bitmap;
  EXPECT_EQ(rt::LoadOf(Wide(path), &options, &bitmap, &info), ERROR_NO_SUCH_PAGE);
  KernelFreeBitmap(&bitmap);
}

}  // namespace
