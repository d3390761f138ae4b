// Dragging a selection past the edges of the view scrolls it, faster the further the pointer
// is, and the selection follows the lines that come into view.
#include "Vantrel/view/PointerInput.hpp"
#include "ViewTestSupport.hpp"

#include <QTest>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

TEST(SelectionDrag, AutoScrollSpeedGrowsWithTheDistancePastTheEdge) {
  struct Case {
    std::int64_t distance, rows, lines;
  };
  const Case cases[] = {{0, 24, 1},  {1, 24, 1},  {2, 24, 3},  {5, 24, 3},
                        {6, 24, 10}, {9, 24, 10}, {10, 5, 20}, {40, 50, 50}};
  for (const Case& c : cases)
    EXPECT_EQ(view::selectionAutoScrollSpeed(c.distance, c.rows), c.lines)
        << c.distance << " rows past a view of " << c.rows;
}

std::int64_t viewportTop(TerminalView& view) {
  return view.terminal()->terminalLock().with([&] { return view.terminal()->buffer().yDisp(); });
}

TEST(SelectionDrag, DraggingBelowTheViewScrollsUntilRelease) {
  ViewFixture fx = makeView(20, 5);
  std::string output;
  for (int i = 0; i < 60; ++i) output += "line " + std::to_string(i) + "\r\n";
  fx.view->feed(output);
  settle(*fx.view);
  fx.view->scrollTo(0);
  settle(*fx.view);
  const auto cell = *fx.view->cellDimension();
  const auto at = [&](double col, double row) {
    return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                  static_cast<int>(cell.height * row + cell.height / 2));
  };
  QTest::mousePress(fx.view.get(), Qt::LeftButton, {}, at(1, 1));
  QTest::mouseMove(fx.view.get(), at(4, 2));
  ASSERT_TRUE(fx.view->selectionActive());
  EXPECT_EQ(viewportTop(*fx.view), 0);
  // Three rows below the last row: three lines a tick.
  QTest::mouseMove(fx.view.get(), at(4, 5 + 3));
  ASSERT_TRUE(runEventsUntil([&] { return viewportTop(*fx.view) >= 6; }));
  EXPECT_EQ(viewportTop(*fx.view) % 3, 0);
  // The selection reaches the row now under the pointer.
  const std::int64_t top = viewportTop(*fx.view);
  const auto end =
      fx.view->terminal()->terminalLock().with([&] { return fx.view->selection()->end; });
  EXPECT_GE(end.row, top + 5);

  QTest::mouseRelease(fx.view.get(), Qt::LeftButton, {}, at(4, 5 + 3));
  const std::int64_t stopped = viewportTop(*fx.view);
  // Four laps of the scrolling's own 50 ms step: a step still running would have come first.
  ASSERT_TRUE(runEventsForLaps(50, 4));
  EXPECT_EQ(viewportTop(*fx.view), stopped);
  EXPECT_TRUE(fx.view->selectionActive());
  EXPECT_NE(fx.view->selectedText().find("line 1"), std::string::npos);
}

} // namespace
} // namespace vantrel
