#include "GoldenImage.hpp"
#include "GoldenScenes.hpp"
#include "Vantrel/view/BoxDrawingGeometry.hpp"
#include "Vantrel/view/PowerlineGeometry.hpp"
#include "Vantrel/view/WindowTickSource.hpp"
#include "ViewTestSupport.hpp"

#include <QPainter>
#include <gtest/gtest.h>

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
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view("\x1b[?25lselect me please\r\nsecond line"));
  auto& terminal = *view->terminal();
  terminal.terminalLock().with([&] {
    auto& selection = *view->selection();
    selection.start = Position{7, 0};
    selection.end = Position{6, 1};
    terminal.setSelectionActive(selection, true);
    terminal.updateRange(0);
    terminal.updateRange(1);
  });
  view->requestRedraw();
  const auto result = compareWithGolden(renderView(*view), "selection" + scaleSuffix(*view));
  EXPECT_TRUE(result.passed) << result.message;
}

TEST(GoldenViews, TranslucentBackgroundKeepsCellColoursExact) {
  auto [view, host] = makeView(16, 3);
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->setTranslucentCellBackgrounds(true);
  view->setBackgroundOpacity(0.5);
  view->feed(std::string_view("\x1b[?25lclear \x1b[41mred\x1b[0m\r\n\x1b[44m  blue  \x1b[0m"));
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

TEST(Drawing, OnlyTheChangedRowsAreRedrawn) {
  auto [view, host] = makeView(20, 5);
  view->feed(std::string_view("one\r\ntwo\r\nthree"));
  settle(*view);
  QCoreApplication::processEvents();
  const auto before = view->diagnostics().renders;
  view->feed(std::string_view("\x1b[2;1Hx"));
  settle(*view);
  ASSERT_TRUE(runUntil([&] { return view->diagnostics().renders > before; }));
}

TEST(Drawing, TheWindowTickSourceDrivesFramesWithoutHelp) {
  auto [view, host] = makeView(20, 5);
  view->setNotifyUpdateChanges(true);
  host->calls.clear();
  view->feed(std::string_view("\x1b[4;1Hticked"));
  ASSERT_TRUE(runUntil([&] { return !host->callsStartingWith("range").empty(); }));
  // Paced by the window's update requests, not by the fallback timer.
  EXPECT_NE(dynamic_cast<view::WindowTickSource*>(view->frameDriver()->tickSource().get()),
            nullptr);
  EXPECT_GT(view->frameDriver()->counters().ticks, 0);
}

TEST(BoxDrawing, ArmsMeetAtTheCellEdgesAndTheCentre) {
  using view::PixelRect;
  // A light cross in an 8 × 16 cell with 1-pixel lines.
  const auto cross = view::boxDrawingShape(0x253C, 8, 16, 1, 1);
  ASSERT_FALSE(cross.rects.empty());
  auto covers = [&](const view::BoxDrawingShape& shape, std::int64_t x, std::int64_t y) {
    for (const PixelRect& r : shape.rects)
      if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
  };
  EXPECT_TRUE(covers(cross, 0, 7));  // left edge, on the horizontal line
  EXPECT_TRUE(covers(cross, 7, 7));  // right edge
  EXPECT_TRUE(covers(cross, 3, 0));  // top edge, on the vertical line
  EXPECT_TRUE(covers(cross, 3, 15)); // bottom edge
  EXPECT_FALSE(covers(cross, 0, 0));
  // The double cross leaves its centre empty; a heavy line is twice as thick.
  const auto doubled = view::boxDrawingShape(0x256C, 8, 16, 1, 1);
  EXPECT_FALSE(covers(doubled, 3, 7));
  const auto heavy = view::boxDrawingShape(0x2501, 8, 16, 1, 1);
  ASSERT_EQ(heavy.rects.size(), 2u);
  EXPECT_EQ(heavy.rects[0].y1 - heavy.rects[0].y0, 2);
  EXPECT_TRUE(view::boxDrawingShape(0x2580, 8, 16, 1, 1).rects.empty());
  EXPECT_TRUE(view::boxDrawingShape(0x256D, 8, 16, 1, 1).corner.has_value());
  EXPECT_TRUE(view::boxDrawingShape(0x2573, 8, 16, 1, 1).diagonals->rising);
  // Three dashes across a cell.
  EXPECT_EQ(view::boxDrawingShape(0x2504, 12, 16, 1, 1).rects.size(), 3u);
}

TEST(Powerline, ShapesPointTheirWayAndSnapToPixels) {
  const auto right = view::powerlinePath(0xE0B0, {8.4, 0, 8, 16}, 1, 1);
  ASSERT_FALSE(right.commands.empty());
  EXPECT_EQ(right.bounds.x0, 8);
  EXPECT_EQ(right.bounds.x1, 17);
  EXPECT_EQ(right.commands[1].x, 17); // the tip on the right edge
  const auto left = view::powerlinePath(0xE0B2, {8, 0, 8, 16}, 1, 1);
  EXPECT_EQ(left.commands[1].x, 8);
  EXPECT_TRUE(view::powerlinePath(0xE0B1, {0, 0, 8, 16}, 1, 1).stroked);
  EXPECT_TRUE(view::powerlinePath(0xE0D8, {0, 0, 8, 16}, 1, 1).commands.empty());
  EXPECT_TRUE(view::powerlinePath(0xE0C4, {0, 0, 8, 16}, 1, 1).commands.empty());
}

} // namespace
} // namespace vantrel::testing
