#include "GoldenImage.hpp"
#include "GoldenScenes.hpp"
#include "Vantrel/glyphs/BoxDrawingGeometry.hpp"
#include "Vantrel/glyphs/PowerlineGeometry.hpp"
#include "Vantrel/view/WindowTickSource.hpp"
#include "ViewTestSupport.hpp"

#include <QPainter>
#include <gtest/gtest.h>
#include <set>

namespace vantrel::testing {
namespace {

// Renders the view as the screen would show it; translucent views onto a transparent image.
QImage renderView(TerminalView& view) {
  settle(view);
  if (view.nativeBackgroundColor().alphaF() >= 1) return view.grab().toImage();
  const qreal dpr = view.devicePixelRatioF();
  QImage image((QSizeF(view.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

std::string scaleSuffix(const TerminalView& view) {
  return view.devicePixelRatioF() >= 2 ? "@2x" : "";
}

class Golden : public ::testing::TestWithParam<Scene> {};

TEST_P(Golden, MatchesTheCommittedImage) {
  const Scene& scene = GetParam();
  auto [view, host] = makeView(scene.cols, scene.rows);
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view(scene.bytes));
  const auto result =
      compareWithGolden(renderView(*view), std::string(scene.name) + scaleSuffix(*view));
  EXPECT_TRUE(result.passed) << result.message;
}

INSTANTIATE_TEST_SUITE_P(Scenes, Golden, ::testing::ValuesIn(goldenScenes),
                         [](const auto& info) { return sceneTestName(info.param); });

TEST(GoldenViews, SelectionFill) {
  auto [view, host] = makeView(16, 3);
  showSelectionScene(*view);
  const auto result = compareWithGolden(renderView(*view), "selection" + scaleSuffix(*view));
  EXPECT_TRUE(result.passed) << result.message;
}

TEST(GoldenViews, TranslucentBackgroundKeepsCellColoursExact) {
  auto [view, host] = makeView(16, 3);
  showTranslucentScene(*view);
  const QImage image = renderView(*view);
  const auto result = compareWithGolden(image, "translucent" + scaleSuffix(*view));
  EXPECT_TRUE(result.passed) << result.message;
  // The cell colour replaces the translucent fill instead of compositing over it (which would
  // leave alpha 0.75).
  const qreal dpr = view->devicePixelRatioF();
  const QColor blueCell = image.pixelColor(QPoint(1, 17) * dpr);
  EXPECT_NEAR(blueCell.alpha(), 128, 2);
  EXPECT_GT(blueCell.blue(), 3 * blueCell.red());
  const QColor clear = image.pixelColor(QPoint(100, 40) * dpr);
  EXPECT_NEAR(clear.alpha(), 128, 2);
}

// Without font smoothing glyphs are drawn aliased: the text shows only its own colours, where
// smoothed text blends each glyph's edge into the background.
TEST(GoldenViews, FontSmoothingOffDrawsAliasedGlyphs) {
  const auto draw = [](bool smoothing) {
    auto [view, host] = makeView(16, 2);
    view->setNativeBackgroundColor(QColor(16, 16, 24));
    view->setNativeForegroundColor(QColor(220, 220, 210));
    view->setFontSmoothing(smoothing);
    view->feed(std::string_view("\x1b[?25lsmooth Wg@ \x1b[1mbold\x1b[0m\r\n\x1b[3mitalic\x1b[0m "
                                "\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81"));
    return renderView(*view);
  };
  const auto colours = [](const QImage& image) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
    return seen.size();
  };
  const QImage off = draw(false);
  const auto result = compareWithGolden(
      off, "font-smoothing-off" + std::string(off.devicePixelRatio() >= 2 ? "@2x" : ""));
  EXPECT_TRUE(result.passed) << result.message;
  EXPECT_LE(colours(off), 3u) << "background, text and bold text";
  EXPECT_GT(colours(draw(true)), 20u);
}

// A cluster is drawn from its first cell whatever its width: the heart that U+FE0F widens
// stays in its own two cells, and the two marks stay over their base.
TEST(Drawing, AnEmojiWidenedByItsSelectorStaysInItsTwoCells) {
  const auto draw = [](std::string_view line) {
    auto [view, host] = makeView(8, 1);
    view->setNativeBackgroundColor(QColor(0, 0, 0));
    view->setNativeForegroundColor(QColor(220, 220, 210));
    view->feed(line);
    return std::make_pair(renderView(*view), view->cellDimension()->width);
  };
  const auto [with, cellWidth] = draw(heartLine);
  const auto [without, unused] = draw(heartlessLine);
  expectHeartInColumnsTwoAndThree(with, without, cellWidth * with.devicePixelRatio());
}

// Without U+FE0F the heart keeps text presentation: the text font draws it in the text colour,
// within its one cell, where the emoji font would draw a red heart two cells wide.
TEST(Drawing, AHeartInTextPresentationStaysInItsCellInTheTextColour) {
  auto [view, host] = makeView(6, 1);
  view->setNativeBackgroundColor(QColor(0, 0, 0));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed("\x1b[?25la\xe2\x9d\xa4");
  const QImage image = renderView(*view);
  const double cell = view->cellDimension()->width * image.devicePixelRatio();
  int inCell = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = static_cast<int>(cell); x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if ((p & 0xffffff) == 0) continue;
      EXPECT_LT(x, static_cast<int>(2 * cell)) << "drawn past its cell at " << x << "," << y;
      EXPECT_LE(qRed(p), qGreen(p) + 12) << "not in the text colour at " << x << "," << y;
      ++inCell;
      if (x >= 2 * cell || qRed(p) > qGreen(p) + 12) return;
    }
  EXPECT_GT(inCell, 10);
}

// A cluster of several glyphs in a wide cell is fitted as one: the mark keeps its place over
// the kana that the wide cell centres.
TEST(Drawing, AMarkOverAWideCharacterKeepsItsPlaceFromIt) {
  const auto draw = [](std::string_view line) {
    auto [view, host] = makeView(4, 1, markedWidePixelSize);
    view->setNativeBackgroundColor(QColor(0, 0, 0));
    view->setNativeForegroundColor(QColor(220, 220, 210));
    view->feed(line);
    return renderView(*view);
  };
  const QImage with = draw(markedWideLine);
  expectMarkWhereTheShaperPutsIt(with, draw(bareWideLine), with.devicePixelRatio());
}

// Text goes straight into raster images; it must land where Qt would put it wherever the view
// sits in its window, and match Qt's own drawing into an image format that Qt draws itself.
TEST(Drawing, TextMatchesQtsOwnAtAnOffsetAndInAnotherFormat) {
  viewTestApplication();
  QWidget window;
  window.resize(220, 90);
  auto* view = new TerminalView(&window, testFont());
  view->setGeometry(13, 7, 20 * 8, 3 * 16);
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  window.show();
  view->feed(
      std::string_view("\x1b[?25lHello \x1b[1;32mworld\x1b[0m\r\n\x1b[3;4mgrab\x1b[0m ~#@{}"));
  settle(*view);
  const qreal dpr = view->devicePixelRatioF();
  const QImage alone = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect placedRect((QPointF(view->pos()) * dpr).toPoint(), alone.size());
  const QImage placed =
      window.grab().toImage().convertToFormat(QImage::Format_RGB32).copy(placedRect);
  QImage qtDrawn(alone.size(), QImage::Format_RGB888);
  qtDrawn.setDevicePixelRatio(dpr);
  view->render(&qtDrawn);
  const auto sameAsAlone = [&](const QImage& image) {
    int differing = 0;
    for (int y = 0; y < alone.height(); ++y) {
      for (int x = 0; x < alone.width(); ++x) {
        const QRgb a = alone.pixel(x, y);
        const QRgb b = image.pixel(x, y);
        if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 ||
            std::abs(qBlue(a) - qBlue(b)) > 2)
          ++differing;
      }
    }
    return differing;
  };
  EXPECT_EQ(sameAsAlone(placed), 0);
  EXPECT_EQ(sameAsAlone(qtDrawn.convertToFormat(QImage::Format_RGB32)), 0);
}

// A wide glyph's box decides its fit, and asking a colour font for it decodes the emoji's
// bitmap: each glyph's box is asked once and each emoji drawn once, however often the rows
// are painted again, here or on a row of their own.
TEST(Drawing, EmojiAndWideGlyphsAreMeasuredAndDrawnOncePerGlyph) {
  auto [view, host] = makeView(24, 4);
  view->feed(
      std::string_view("\x1b[?25l\xf0\x9f\x98\x80\xf0\x9f\x9a\x80\xe6\xbc\xa2 ab"
                       "\xf0\x9f\x98\x80\xe6\xbc\xa2\r\n"
                       "\x1b[38;2;200;90;40;48;2;20;30;90m\xf0\x9f\x9a\x80\xe6\xbc\xa2\x1b[m"));
  renderView(*view);
  const TerminalView::Diagnostics first = view->diagnostics();
  // Three distinct wide glyphs: two emoji, one ideograph.
  EXPECT_EQ(first.glyphBoundsQueries, 3u);
  EXPECT_EQ(first.colorGlyphsDrawn, 2u);
  for (int i = 0; i < 3; ++i) renderView(*view);
  view->feed(std::string_view("\r\n\xf0\x9f\x98\x80\xf0\x9f\x9a\x80"));
  renderView(*view);
  const TerminalView::Diagnostics later = view->diagnostics();
  EXPECT_EQ(later.glyphBoundsQueries, first.glyphBoundsQueries);
  EXPECT_EQ(later.colorGlyphsDrawn, first.colorGlyphsDrawn);
}

TEST(Drawing, OnlyTheChangedRowsAreRedrawn) {
  auto [view, host] = makeView(20, 5);
  view->feed(std::string_view("one\r\ntwo\r\nthree"));
  settle(*view);
  QCoreApplication::processEvents();
  const auto before = view->diagnostics().renders;
  view->feed(std::string_view("\x1b[2;1Hx"));
  settle(*view);
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return view->diagnostics().renders > before; }));
}

TEST(Drawing, TheWindowTickSourceDrivesFramesWithoutHelp) {
  auto [view, host] = makeView(20, 5);
  view->setNotifyUpdateChanges(true);
  host->calls.clear();
  view->feed(std::string_view("\x1b[4;1Hticked"));
  ASSERT_TRUE(
      runEventsUntil([&, &host = host] { return !host->callsStartingWith("range").empty(); }));
  // Paced by the window's update requests, not by the fallback timer.
  EXPECT_NE(dynamic_cast<view::WindowTickSource*>(view->frameDriver()->tickSource().get()),
            nullptr);
  EXPECT_GT(view->frameDriver()->counters().ticks, 0);
}

// The window's update requests only pace the ticks: a change is drawn as its own band, and the
// refreshes before and after it, idle ones included, repaint nothing of the window.
TEST(Drawing, WindowTicksRedrawOnlyTheChangedRows) {
  auto [view, host] = makeView(20, 10);
  // Feeds, then lets the window's ticks draw it and run idle until the driver pauses.
  const auto feedAndWait = [&view = view](std::string_view bytes) {
    const auto frames = view->frameDriver()->counters().frames;
    view->feed(bytes);
    return runEventsUntil([&] { return view->frameDriver()->counters().frames > frames; }) &&
           runEventsUntil([&] { return !view->frameDriver()->running(); });
  };
  // A steady caret, so that no blink paints under it.
  ASSERT_TRUE(feedAndWait("\x1b[2 qone\r\ntwo\r\nthree"));
  const auto before = view->diagnostics();
  ASSERT_TRUE(feedAndWait("\x1b[2;1Hx"));
  const auto after = view->diagnostics();
  EXPECT_GT(after.renders, before.renders);
  EXPECT_GT(after.idleTicks, before.idleTicks);
  // The changed row and the one below it, and the caret's old and new cells: far less than the
  // whole screen of ten rows.
  EXPECT_LE(after.rowsDrawn - before.rowsDrawn, 4u);
}

// Shade blocks are patterns of lit device pixels in the text colour that run on across cells:
// one in four for the light shade, a checkerboard for the medium, three in four for the dark.
TEST(Drawing, ShadeBlocksArePixelPatternsThatJoinAcrossCells) {
  const struct {
    const char* text;
    int litPerFour;
  } cases[] = {{"\xe2\x96\x91\xe2\x96\x91", 1},
               {"\xe2\x96\x92\xe2\x96\x92", 2},
               {"\xe2\x96\x93\xe2\x96\x93", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [view, host] = makeView(4, 1);
    view->setNativeBackgroundColor(QColor(0, 0, 0));
    view->setNativeForegroundColor(QColor(200, 200, 200));
    view->feed(std::string("\x1b[?25l") + c.text);
    const QImage image = renderView(*view);
    const int across =
        static_cast<int>(2 * view->cellDimension()->width * image.devicePixelRatio());
    // Every 2×2 tile over both cells holds the same count of lit pixels, each lit in full.
    for (int y = 0; y + 1 < image.height(); y += 2)
      for (int x = 0; x + 1 < across; x += 2) {
        int lit = 0;
        for (const QPoint p :
             {QPoint(x, y), QPoint(x + 1, y), QPoint(x, y + 1), QPoint(x + 1, y + 1)}) {
          const QRgb pixel = image.pixel(p);
          ASSERT_TRUE(qRed(pixel) == 0 || qRed(pixel) == 200) << p.x() << "," << p.y();
          lit += qRed(pixel) == 200;
        }
        ASSERT_EQ(lit, c.litPerFour) << x << "," << y;
      }
  }
}

TEST(BoxDrawing, ArmsMeetAtTheCellEdgesAndTheCentre) {
  using glyphs::PixelRect;
  // A light cross in an 8 × 16 cell with 1-pixel lines.
  const auto cross = glyphs::boxDrawingShape(0x253C, 8, 16, 1, 1);
  ASSERT_FALSE(cross.rects.empty());
  auto covers = [&](const glyphs::BoxDrawingShape& shape, std::int64_t x, std::int64_t y) {
    for (const glyphs::PixelRect& r : shape.rects)
      if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
  };
  EXPECT_TRUE(covers(cross, 0, 7));  // left edge, on the horizontal line
  EXPECT_TRUE(covers(cross, 7, 7));  // right edge
  EXPECT_TRUE(covers(cross, 3, 0));  // top edge, on the vertical line
  EXPECT_TRUE(covers(cross, 3, 15)); // bottom edge
  EXPECT_FALSE(covers(cross, 0, 0));
  // The double cross leaves its centre empty; a heavy line is twice as thick.
  const auto doubled = glyphs::boxDrawingShape(0x256C, 8, 16, 1, 1);
  EXPECT_FALSE(covers(doubled, 3, 7));
  const auto heavy = glyphs::boxDrawingShape(0x2501, 8, 16, 1, 1);
  ASSERT_EQ(heavy.rects.size(), 2u);
  EXPECT_EQ(heavy.rects[0].y1 - heavy.rects[0].y0, 2);
  EXPECT_TRUE(glyphs::boxDrawingShape(0x2580, 8, 16, 1, 1).rects.empty());
  EXPECT_TRUE(glyphs::boxDrawingShape(0x256D, 8, 16, 1, 1).corner.has_value());
  EXPECT_TRUE(glyphs::boxDrawingShape(0x2573, 8, 16, 1, 1).diagonals->rising);
  // Three dashes across a cell.
  EXPECT_EQ(glyphs::boxDrawingShape(0x2504, 12, 16, 1, 1).rects.size(), 3u);
}

TEST(Powerline, ShapesPointTheirWayAndSnapToPixels) {
  const auto right = glyphs::powerlinePath(0xE0B0, {8.4, 0, 8, 16}, 1, 1);
  ASSERT_FALSE(right.commands.empty());
  EXPECT_EQ(right.bounds.x0, 8);
  EXPECT_EQ(right.bounds.x1, 17);
  EXPECT_EQ(right.commands[1].x, 17); // the tip on the right edge
  const auto left = glyphs::powerlinePath(0xE0B2, {8, 0, 8, 16}, 1, 1);
  EXPECT_EQ(left.commands[1].x, 8);
  EXPECT_TRUE(glyphs::powerlinePath(0xE0B1, {0, 0, 8, 16}, 1, 1).stroked);
  EXPECT_TRUE(glyphs::powerlinePath(0xE0D8, {0, 0, 8, 16}, 1, 1).commands.empty());
  EXPECT_TRUE(glyphs::powerlinePath(0xE0C4, {0, 0, 8, 16}, 1, 1).commands.empty());
}

// A flame spans its cell from the flat edge to the tip and one pixel past the top and bottom
// (so rows join); the left-pointing one is its mirror image; the thin one is open.
TEST(Powerline, FlamesSpanTheCellAndMirror) {
  const auto filled = glyphs::powerlinePath(0xE0C0, {0, 0, 8, 16}, 1, 1);
  const auto mirrored = glyphs::powerlinePath(0xE0C2, {0, 0, 8, 16}, 1, 1);
  ASSERT_EQ(filled.commands.size(), 46u);
  EXPECT_EQ(filled.commands.back().kind, glyphs::PowerlineCommand::Kind::close);
  EXPECT_FALSE(filled.stroked);
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (const auto& c : filled.commands) {
    if (c.kind == glyphs::PowerlineCommand::Kind::close) continue;
    x0 = std::min(x0, c.x), x1 = std::max(x1, c.x), y0 = std::min(y0, c.y), y1 = std::max(y1, c.y);
  }
  EXPECT_NEAR(x0, 0, 0.01);
  EXPECT_NEAR(x1, 8, 1e-9);
  EXPECT_NEAR(y0, -1, 1e-9);
  EXPECT_NEAR(y1, 17, 1e-9);
  ASSERT_EQ(mirrored.commands.size(), filled.commands.size());
  for (std::size_t i = 0; i + 1 < filled.commands.size(); ++i) {
    EXPECT_NEAR(mirrored.commands[i].x, 8 - filled.commands[i].x, 1e-9);
    if (filled.commands[i].kind == glyphs::PowerlineCommand::Kind::cubic) {
      EXPECT_NEAR(mirrored.commands[i].c1x, 8 - filled.commands[i].c1x, 1e-9);
    }
    EXPECT_EQ(mirrored.commands[i].y, filled.commands[i].y);
  }
  const auto thin = glyphs::powerlinePath(0xE0C1, {0, 0, 8, 16}, 1, 1);
  EXPECT_TRUE(thin.stroked);
  ASSERT_EQ(thin.commands.size(), 43u);
  EXPECT_EQ(thin.commands.front().kind, glyphs::PowerlineCommand::Kind::move);
  EXPECT_NEAR(thin.commands.front().y, -1, 1e-9); // the flat edge's top end, left out
  EXPECT_NE(thin.commands.back().kind, glyphs::PowerlineCommand::Kind::close);
  EXPECT_NEAR(thin.commands.back().y, 17, 1e-9); // round to its bottom end
}

} // namespace
} // namespace vantrel::testing
