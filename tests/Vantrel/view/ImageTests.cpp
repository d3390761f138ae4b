// Sixel and inline-file images cut into row slices at the cursor, and Kitty images drawn in
// their layers and through placeholder cells.
#include "GoldenImage.hpp"
#include "Vantrel/frame/RasterImages.hpp"
#include "Vantrel/surface/ImagePlacement.hpp"
#include "Vantrel/view/InlineImages.hpp"
#include "ViewTestSupport.hpp"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

// A one-colour sixel image of the given pixel size.
std::string sixel(int width, int height) {
  // The raster attributes announce the pixel size up front. Colour register 1 is then defined in
  // percent of red, green and blue, the unit that mode 2 of a sixel colour uses.
  std::string out =
      "\x1bPq\"1;1;" + std::to_string(width) + ";" + std::to_string(height) + "#1;2;100;50;0";
  // A band is six pixel rows: "~" sets all six, "!" repeats it across the width and "-" steps down
  // to the next band. A height of 48 gives 8 bands. Heights should be multiples of 6, because the
  // last band is always drawn in full.
  for (int band = 0; band * 6 < height; ++band) out += "#1!" + std::to_string(width) + "~-";
  return out + "\x1b\\";
}

std::string base64(const QByteArray& bytes) {
  return bytes.toBase64().toStdString();
}

std::string inlineFile(const QByteArray& bytes, const std::string& arguments = "") {
  return "\x1b]1337;File=inline=1" + arguments + ":" + base64(bytes) + "\x07";
}

// Encodes in memory. PNG is lossless and keeps alpha, so sizes and half-transparent pixels reach
// the decoder unchanged. The buffer must be open for writing before the image is saved into it.
QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

struct Slices {
  std::int64_t rows = 0; // lines carrying a slice
  double width = 0;      // of the first slice
  std::int64_t cursorX = 0, cursorY = 0, yBase = 0;
};

// Copies plain numbers out while holding the terminal lock, so no pointer into the buffer outlives
// it. The walk covers every line of the buffer, scrollback included, so slices that have scrolled
// off the screen still count.
Slices slicesOf(TerminalView& view) {
  Slices out;
  auto& terminal = *view.terminal();
  terminal.terminalLock().with([&] {
    Buffer& buffer = terminal.buffer();
    for (std::int64_t row = 0; row < buffer.lines().count(); ++row) {
      const auto* images = buffer.lines()[row].images();
      if (!images || images->empty()) continue;
      // Only the first image of a line is looked at, and a line whose first image is of another
      // kind is not counted.
      const auto* slice = dynamic_cast<const RasterLineImage*>(images->front().get());
      if (!slice) continue;
      // Must run before the increment: a count of zero is what marks the first slice.
      if (out.rows == 0) out.width = slice->width;
      ++out.rows;
    }
    out.cursorX = buffer.x();
    out.cursorY = buffer.y();
    out.yBase = buffer.yBase();
  });
  return out;
}

// In the first case 320 × 24 is halved to 160 × 12, which fits one 16-pixel row. In the third, 48
// / 16 gives three slices, so the cursor goes from row 1 to row 4 and stays in column 2. In the
// last, the cursor starts on the bottom row and cannot go lower, so three slices raise yBase by 3.
TEST(Images, SixelsAreSizedCutIntoRowsAndMoveTheCursor) {
  struct Case {
    const char* before;
    int width, height;
    std::int64_t rows;
    double sliceWidth; // device pixels
    std::int64_t cursorX, cursorY, yBase;
  };
  // 20 × 6 cells of 8 × 16 pixels: 160 pixels wide.
  const Case cases[] = {
      {"", 320, 24, 1, 160, 0, 1, 0},      // wider than the terminal: full width, aspect kept
      {"", 8, 6, 1, 8, 0, 1, 0},           // under one cell: one row
      {"\x1b[2;3H", 8, 48, 3, 8, 2, 4, 0}, // three cells: three rows, column kept
      {"\x1b[6;1H", 8, 48, 3, 8, 0, 5, 3}, // on the last row: one scroll per slice
  };
  // Each case gets its own view, since cursor, scrollback and slices would otherwise carry over
  // into the next.
  for (const Case& c : cases) {
    ViewFixture fx = makeView(20, 6);
    if (fx.view->devicePixelRatioF() != 1) GTEST_SKIP() << "pixel sizes at scale 1";
    fx.view->feed(std::string_view(c.before));
    fx.view->feed(sixel(c.width, c.height));
    settle(*fx.view);
    const Slices s = slicesOf(*fx.view);
    EXPECT_EQ(s.rows, c.rows) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(s.width, c.sliceWidth) << c.width << "x" << c.height;
    EXPECT_EQ(s.cursorX, c.cursorX);
    EXPECT_EQ(s.cursorY, c.cursorY);
    EXPECT_EQ(s.yBase, c.yBase);
  }
}

TEST(Images, InlineFilesAreDecodedWithinLimits) {
  // A header that claims 30,000 × 30,000 is refused before any pixel is allocated.
  const QByteArray huge = QByteArray::fromRawData(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x75\x30\x00\x00"
      "\x75\x30\x08\x06\x00\x00\x00\x66\x27\xf8\xba",
      33);
  // The array was given its length of 33 explicitly because the bytes contain zeros, where a plain
  // C string would end.
  EXPECT_TRUE(view::decodeInlineImage(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()),
                                                static_cast<std::size_t>(huge.size())),
                                      1000, 1000)
                  .isNull());
  // The limits are 160 × 384. Width is the tighter one: 160 / 400 = 0.4, so the height becomes 100
  // × 0.4 = 40.
  QImage wide(400, 100, QImage::Format_RGBA8888);
  wide.fill(Qt::red);
  const QByteArray widePng = png(wide);
  const QImage scaled =
      view::decodeInlineImage(std::span(reinterpret_cast<const std::uint8_t*>(widePng.data()),
                                        static_cast<std::size_t>(widePng.size())),
                              160, 384);
  EXPECT_EQ(scaled.size(), QSize(160, 40));
  const char garbage[] = "not an image at all";
  EXPECT_TRUE(
      view::decodeInlineImage(
          std::span(reinterpret_cast<const std::uint8_t*>(garbage), sizeof garbage), 100, 100)
          .isNull());

  ViewFixture fx = makeView(20, 6);
  if (fx.view->devicePixelRatioF() != 1) GTEST_SKIP() << "pixel sizes at scale 1";
  // Refused files must leave no slice and must not move the cursor. The valid file below is fed to
  // the same view, so anything left behind would also spoil its counts.
  fx.view->feed(inlineFile(huge));
  fx.view->feed(inlineFile(QByteArray("garbage")));
  settle(*fx.view);
  EXPECT_EQ(slicesOf(*fx.view).rows, 0);
  EXPECT_EQ(slicesOf(*fx.view).cursorY, 0);
  fx.view->feed(inlineFile(widePng, ";width=10"));
  settle(*fx.view);
  const Slices s = slicesOf(*fx.view);
  // 10 cells × 8 pixels = 80, and 100 × 80 / 400 = 20 pixels of height, which spills from the
  // first 16-pixel row into a second.
  EXPECT_EQ(s.rows, 2); // 10 cells wide keeps the aspect: 80 × 20 pixels
  EXPECT_DOUBLE_EQ(s.width, 80);
}

TEST(Images, PlacementLayersRectanglesAndPlaceholderChoice) {
  using surface::ImageRect;
  struct LayerCase {
    std::int32_t z;
    int layer;
  };
  // Pins both sides of each boundary. Half the lowest 32-bit value, -1073741824, still belongs to
  // layer 1 and one less falls to layer 0; -1 is the last value of layer 1 and 0 the first of
  // layer 2.
  for (const LayerCase& c : std::initializer_list<LayerCase>{
           {-1'073'741'825, 0}, {-1'073'741'824, 1}, {-1, 1}, {0, 2}, {5, 2}})
    EXPECT_EQ(surface::kittyLayer(c.z), c.layer) << c.z;

  // Pixel offsets are device pixels and the grid has scale 2, so they count half. x = 2 × 8 + 4 /
  // 2 = 18. The placement's own row 1 lies one row above the given top, so y = 32 - 16 + 2 / 2 =
  // 17. The offset also comes off the size: 3 × 8 - 2 = 22 and 2 × 16 - 1 = 31.
  KittyGraphicsRenderPlacement direct;
  direct.geometry = {2, 1, 3, 2};
  direct.pixelOffsetX = 4;
  direct.pixelOffsetY = 2;
  const surface::ImageGrid grid{8, 16, 2};
  // Seen from its second row (screen row 2, top 32): the same rectangle as from the first.
  const surface::ImageRect rect = surface::kittyPlacementRect(direct, 2, 32, grid);
  EXPECT_DOUBLE_EQ(rect.x, 18);
  EXPECT_DOUBLE_EQ(rect.y, 17);
  EXPECT_DOUBLE_EQ(rect.width, 22);
  EXPECT_DOUBLE_EQ(rect.height, 31);

  // Two virtual placements share image 7. The cell asks for row 1, column 3 and names no
  // placement, so the 1 × 1 grid is passed over and the 4 × 2 grid is chosen. Results are compared
  // by address, so the vector must not change in between.
  KittyGraphicsRenderSnapshot kitty;
  KittyGraphicsRenderPlacement small, large;
  small.isVirtual = large.isVirtual = true;
  small.imageId = large.imageId = 7;
  small.placementId = 1;
  small.geometry = {0, 0, 1, 1};
  large.placementId = 2;
  large.geometry = {0, 0, 4, 2};
  kitty.placements = {direct, small, large};
  ImagePlaceholderCell cell{0, 5, 7, 0, 1, 3, std::nullopt};
  EXPECT_EQ(surface::selectPlaceholderPlacement(kitty, cell), &kitty.placements[2]);
  // A named placement is binding: the cell gets nothing rather than falling back to the larger
  // grid, until its row and column fit the 1 × 1 one.
  cell.placementId = 1;
  EXPECT_EQ(surface::selectPlaceholderPlacement(kitty, cell), nullptr); // outside its grid
  cell.placeholderRow = cell.placeholderCol = 0;
  EXPECT_EQ(surface::selectPlaceholderPlacement(kitty, cell), &kitty.placements[1]);

  // Width limits the scale to 100 / 200 = 0.5, giving 100 × 50, and the 50 pixels left over are
  // split above and below.
  const surface::ImageRect fitted = surface::fitKeepingAspect({0, 0, 100, 100}, 200, 100);
  EXPECT_DOUBLE_EQ(fitted.y, 25);
  EXPECT_DOUBLE_EQ(fitted.width, 100);
  EXPECT_DOUBLE_EQ(fitted.height, 50);
}

// Sends raw RGBA in a single command, so the vector must hold width × height × 4 bytes: 16 for a 2
// × 2 image. The q=2 key suppresses replies.
std::string kittyImage(int id, int width, int height, const std::vector<std::uint8_t>& rgba) {
  return "\x1b_Ga=t,q=2,f=32,i=" + std::to_string(id) + ",s=" + std::to_string(width) +
         ",v=" + std::to_string(height) + ";" +
         base64(QByteArray(reinterpret_cast<const char*>(rgba.data()),
                           static_cast<qsizetype>(rgba.size()))) +
         "\x1b\\";
}

// C=1 keeps the cursor where it is, so callers position it themselves. Any extra keys are appended
// as they are and must begin with a comma.
std::string kittyPlace(int id, int cols, int rows, int z, const std::string& extra = "") {
  return "\x1b_Ga=p,q=2,C=1,i=" + std::to_string(id) + ",c=" + std::to_string(cols) +
         ",r=" + std::to_string(rows) + ",z=" + std::to_string(z) + extra + "\x1b\\";
}

TEST(GoldenViews, KittyLayersPlaceholdersAndTranslucentPixels) {
  auto [view, host] = makeView(20, 6);
  // Fixed colours keep the golden picture independent of the view's defaults.
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  std::string feed = "\x1b[?25l";
  // Image 1: red, opaque. Image 5: a green pixel beside a half-transparent white one.
  std::vector<std::uint8_t> red;
  for (int i = 0; i < 4; ++i) red.insert(red.end(), {230, 30, 30, 255});
  feed += kittyImage(1, 2, 2, red);
  feed += kittyImage(5, 2, 1, {40, 200, 60, 255, 255, 255, 255, 128});
  // Four bands of text on blue, each with a placement in one layer.
  const int layers[] = {-1'073'741'825, -1'073'741'824, -1, 0};
  // Bands start at columns 1, 6, 11 and 16, four cells and a gap each. The cursor returns to the
  // band's start so that the image covers the text just written.
  for (int band = 0; band < 4; ++band) {
    const int col = band * 5 + 1;
    feed += "\x1b[1;" + std::to_string(col) + "H\x1b[44mXXXX\x1b[m";
    feed += "\x1b[1;" + std::to_string(col) + "H" + kittyPlace(1, 4, 1, layers[band]);
  }
  // The translucent image placed directly on row 3, and through placeholders on rows 5-6.
  feed += "\x1b[3;1H\x1b[44m    \x1b[m\x1b[3;1H" + kittyPlace(5, 4, 1, 0);
  // U=1 makes the placement virtual: it draws nothing by itself and appears only where placeholder
  // cells refer to it.
  feed += "\x1b_Ga=p,q=2,i=5,p=1,U=1,c=4,r=2\x1b\\";
  const std::string mark0 = "\xcc\x85", mark1 = "\xcc\x8d";
  const std::string cell = "\xf4\x8e\xbb\xae";
  // Colour index 5 in the foreground names image 5. The two marks on the first cell give its row
  // and column, and the unmarked cells after it continue along the same row.
  feed += "\x1b[5;3H\x1b[38;5;5m" + cell + mark0 + mark0 + cell + cell + cell + "\x1b[m";
  feed += "\x1b[6;3H\x1b[38;5;5m" + cell + mark1 + mark0 + cell + cell + cell + "\x1b[m";
  view->feed(feed);
  settle(*view);
  view->requestRedraw();
  QImage image = view->grab().toImage();
  // The two scales have separate golden pictures; a ratio below 2 uses the plain name.
  const std::string suffix = view->devicePixelRatioF() >= 2 ? "@2x" : "";
  const auto result = compareWithGolden(image, "kitty-layers" + suffix);
  EXPECT_TRUE(result.passed) << result.message;
}

TEST(GoldenViews, InlineImageSlices) {
  auto [view, host] = makeView(20, 4);
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  // The channels stay in range: 31 × 8 = 248 and 39 × 6 = 234. With the aspect ignored, 40 pixel
  // rows stretch to three cells, 48 pixels at scale 1, so the alpha step at row 20 lands at 24,
  // inside the second slice.
  QImage picture(32, 40, QImage::Format_RGBA8888);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 32; ++x)
      picture.setPixelColor(x, y, QColor(x * 8, y * 6, 128, y < 20 ? 255 : 128));
  view->feed(std::string_view("\x1b[?25l\x1b[1;3H"));
  view->feed(inlineFile(png(picture), ";width=4;height=3;preserveAspectRatio=0"));
  settle(*view);
  view->requestRedraw();
  const std::string suffix = view->devicePixelRatioF() >= 2 ? "@2x" : "";
  const auto result = compareWithGolden(view->grab().toImage(), "inline-image" + suffix);
  EXPECT_TRUE(result.passed) << result.message;
}

} // namespace
} // namespace vantrel
