// Every load option on every route in every LoadMode: one table of options
// against the files that take each route (a PostScript document, an EPS
// figure, a DOS EPS file's PostScript section, the filter's own hex raster,
// a PDF) and LoadModes 0, 2 and 3. A route that drops an option, or applies
// it twice, gives another size, page or answer than the table says.
#include <cmath>
#include <string>
#include <vector>

#include "integration_support.h"

namespace it {
namespace {

// A shape per page, each in its own half of the 200 x 100 point box, so that
// the page drawn shows by where the ink is.
constexpr char kTwoPages[] =
    "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 200 100\n%%Pages: 2\n%%EndComments\n"
    "%%Page: 1 1\n0 setgray 10 10 80 80 rectfill showpage\n"
    "%%Page: 2 2\n0 setgray 110 10 80 80 rectfill showpage\n%%EOF\n";
// A figure of 450 x 300 points whose left half is ink.
constexpr char kFigure[] =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 450 300\n%%Pages: 1\n%%EndComments\n"
    "%%Page: 1 1\n0 setgray 0 0 225 300 rectfill\n%%EOF\n";
constexpr char kEndless[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EndComments\n{ 1 pop } loop\n";

struct Route {
  const char* name;
  std::string path;
  double widthPoints, heightPoints;
  int32_t pages;
};

class OptionsByMode : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    WriteBytes(Work("pages.ps"), kTwoPages);
    WriteBytes(Work("figure.eps"), kFigure);
    WriteBytes(Work("endless.eps"), kEndless);
    ASSERT_TRUE(Epstool({"--add-tiff4-preview", Work("figure.eps"), Work("dos.eps")}));
    ASSERT_FALSE(SaveGreyBlocks(Work("raster.eps"), 40, 24).empty());  // a 30 x 18 point box
    ASSERT_EQ(RunProgram({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dEPSCrop",
                          "-sOutputFile=" + Work("figure.pdf"), Work("figure.eps")}),
              0);
    routes_ = {{"PostScript document", Work("pages.ps"), 200, 100, 2},
               {"EPS figure", Work("figure.eps"), 450, 300, 1},
               {"DOS EPS section", Work("dos.eps"), 450, 300, 1},
               {"hex raster", Work("raster.eps"), 30, 18, 1},
               {"PDF", Work("figure.pdf"), 450, 300, 1}};
  }
  std::vector<Route> routes_;
};

int32_t Pixels(double points, double dpi) { return static_cast<int32_t>(std::floor(points * dpi / 72.0 + 0.5)); }

// Share of dark pixels in the left and right halves of the page.
double Ink(const Image& image, bool left) {
  const std::vector<uint8_t> grey = Grey(image);
  size_t dark = 0, all = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = left ? 0 : image.width / 2; x < (left ? image.width / 2 : image.width); ++x) {
      dark += grey[static_cast<size_t>(y) * image.width + x] < 128;
      ++all;
    }
  }
  return all == 0 ? 0 : static_cast<double>(dark) / all;
}

// The size options: each gives the same size on every route and in every
// mode, computed from the route's box.
TEST_F(OptionsByMode, SizesAreTheSameEverywhere) {
  struct Option {
    const char* name;
    LoadSettings settings;
    bool fit;
  };
  std::vector<Option> options(5);
  options[0] = {"--dpi 144", {}, false};
  options[0].settings.dpi = 144;
  options[0].settings.flags = LOAD_FLAG_AT_RESOLUTION;
  options[1] = {"--width 90", {}, false};
  options[1].settings.width = 90;
  options[2] = {"--height 60", {}, false};
  options[2].settings.height = 60;
  options[3] = {"--fit 100x100", {}, true};
  options[3].settings.width = options[3].settings.height = 100;
  options[3].settings.flags = LOAD_FLAG_FIT;
  options[4] = {"--width 90 --height 20", {}, false};
  options[4].settings.width = 90;
  options[4].settings.height = 20;
  for (const Route& route : routes_) {
    for (const Option& option : options) {
      double xDpi = option.settings.dpi, yDpi = option.settings.dpi;
      const double across = option.settings.width * 72.0 / route.widthPoints;
      const double down = option.settings.height * 72.0 / route.heightPoints;
      if (option.fit) {
        xDpi = yDpi = std::min(across, down);
      } else if (option.settings.width > 0 || option.settings.height > 0) {
        xDpi = option.settings.width > 0 ? across : down;
        yDpi = option.settings.height > 0 ? down : across;
      }
      const int32_t width = Pixels(route.widthPoints, xDpi), height = Pixels(route.heightPoints, yDpi);
      for (int32_t mode : {0, 2, 3}) {
        SCOPED_TRACE(std::string(route.name) + ", " + option.name + ", LoadMode " + std::to_string(mode));
        LoadSettings settings = option.settings;
        settings.mode = mode;
        const HostLoad load = Load(route.path, settings);
        ASSERT_EQ(load.result, SUCCESS);
        EXPECT_EQ(load.image.width, width);
        EXPECT_EQ(load.image.height, height);
        EXPECT_NE(load.info.InfoFlags & INFO_FLAG_RENDERED, 0u);
      }
    }
  }
}

// The page: the second page of the document is its own picture in every
// mode, and a page a file does not have fails on every route, never
// showing another picture (a DOS EPS file's preview) instead.
TEST_F(OptionsByMode, PagesAreTheSameEverywhere) {
  for (const Route& route : routes_) {
    for (int32_t mode : {0, 2, 3}) {
      SCOPED_TRACE(std::string(route.name) + ", LoadMode " + std::to_string(mode));
      LoadSettings settings;
      settings.mode = mode;
      settings.page = route.pages + 1;
      EXPECT_EQ(Load(route.path, settings).result, ERROR_NO_SUCH_PAGE);
      if (route.pages < 2) continue;
      for (int32_t page : {1, 2}) {
        settings.page = page;
        const HostLoad load = Load(route.path, settings);
        ASSERT_EQ(load.result, SUCCESS) << "page " << page;
        EXPECT_EQ(load.image.width, 200);
        EXPECT_GT(Ink(load.image, page == 1), 0.5) << "page " << page;
        EXPECT_LT(Ink(load.image, page != 1), 0.01) << "page " << page;
      }
    }
  }
}

// Grey, the whole sheet, the renderer's time and memory: each reaches every
// route that runs a renderer, in every mode.
TEST_F(OptionsByMode, RendererOptionsReachEveryRoute) {
  for (const Route& route : routes_) {
    for (int32_t mode : {0, 2, 3}) {
      SCOPED_TRACE(std::string(route.name) + ", LoadMode " + std::to_string(mode));
      LoadSettings settings;
      settings.mode = mode;
      settings.grey = true;
      settings.flags = LOAD_FLAG_AT_RESOLUTION;
      const HostLoad grey = Load(route.path, settings);
      ASSERT_EQ(grey.result, SUCCESS);
      EXPECT_EQ(grey.bitsPerPixel, 8);
      if (route.path.size() > 4 && route.path.compare(route.path.size() - 4, 4, ".pdf") != 0) {
        // PostScript only: a PDF's page is its own.
        settings = LoadSettings();
        settings.mode = mode;
        settings.flags = LOAD_FLAG_FULL_PAGE;
        const HostLoad sheet = Load(route.path, settings);
        ASSERT_EQ(sheet.result, SUCCESS);
        EXPECT_EQ(sheet.image.width, 595);
        EXPECT_EQ(sheet.image.height, 842);
      }
      // An address space no interpreter starts in.
      settings = LoadSettings();
      settings.mode = mode;
      settings.flags = LOAD_FLAG_AT_RESOLUTION;
      settings.memoryLimit = 4 << 20;
      EXPECT_NE(Load(route.path, settings).result, SUCCESS);
    }
  }
  for (int32_t mode : {0, 2, 3}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.mode = mode;
    settings.timeLimit = 1;
    EXPECT_EQ(Load(Work("endless.eps"), settings).result, ERROR_TIME_LIMIT);
  }
}

// A page keeps the orientation its program drew it in, in every mode: the
// distiller does not turn a tall page whose text runs up it.
TEST_F(OptionsByMode, PagesKeepTheirOrientation) {
  WriteBytes(Work("tall.eps"), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 54 200\n%%EndComments\n"
                               "/Helvetica findfont 24 scalefont setfont\n"
                               "40 10 moveto 90 rotate (Text running up) show\n%%EOF\n");
  for (int32_t mode : {0, 2, 3}) {
    SCOPED_TRACE("LoadMode " + std::to_string(mode));
    LoadSettings settings;
    settings.mode = mode;
    const HostLoad load = Load(Work("tall.eps"), settings);
    ASSERT_EQ(load.result, SUCCESS);
    EXPECT_EQ(load.image.width, 54);
    EXPECT_EQ(load.image.height, 200);
  }
}

}  // namespace
}  // namespace it
