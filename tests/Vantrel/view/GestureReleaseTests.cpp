// What the release of the left button decides: an Alt click kept from a program tracking the
// mouse is reported then (or becomes a block selection when the pointer moved), and a drag
// whose only event is the release still selects.
#include "ViewTestSupport.hpp"

#include <QTest>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

QPoint cellPoint(TerminalView& view, int col, int row, QPoint offset = {}) {
  const auto cell = *view.cellDimension();
  return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                static_cast<int>(cell.height * row + cell.height / 2)) +
         offset;
}

std::vector<std::string> sentAfter(ViewFixture& fx) {
  runEventsUntil([&] { return false; }, std::chrono::milliseconds(50));
  settle(*fx.view);
  return fx.host->sent;
}

TEST(GestureRelease, AnAltClickIsReportedAtTheReleaseAndAnAltDragOnlySelects) {
  struct Case {
    const char* modes;
    QPoint releaseOffset; // from the press cell's middle; the press is at column 2, row 1
    int releaseCol;
    std::vector<std::string> sent;
    std::string selected;
  };
  const Case cases[] = {
      // Press and release reported together once the click proved to be one.
      {"\x1b[?1000h\x1b[?1006h", {}, 2, {"\x1b[<8;3;2M", "\x1b[<8;3;2m"}, ""},
      // A wobble under the threshold is still a click.
      {"\x1b[?1000h\x1b[?1006h", {2, 1}, 2, {"\x1b[<8;3;2M", "\x1b[<8;3;2m"}, ""},
      // X10 reports presses only.
      {"\x1b[?9h", {}, 2, {std::string("\x1b[M\x20\x23\x22")}, ""},
      // Released two cells on with no motion between: a block selection, nothing reported.
      {"\x1b[?1000h\x1b[?1006h", {}, 5, {}, "cde"},
      {"\x1b[?1002h\x1b[?1006h", {}, 5, {}, "cde"},
  };
  for (const Case& c : cases) {
    // Each case has a view of its own, so no press continues a click of the case before.
    ViewFixture fx = makeView(20, 6);
    fx.view->feed(std::string_view("0123456789\r\nabcdefghij\r\n"));
    fx.view->feed(std::string_view(c.modes));
    settle(*fx.view);
    QTest::mousePress(fx.view.get(), Qt::LeftButton, Qt::AltModifier, cellPoint(*fx.view, 2, 1));
    EXPECT_TRUE(sentAfter(fx).empty()) << c.modes;
    QTest::mouseRelease(fx.view.get(), Qt::LeftButton, Qt::AltModifier,
                        cellPoint(*fx.view, c.releaseCol, 1, c.releaseOffset));
    EXPECT_EQ(sentAfter(fx), c.sent) << c.modes << " to column " << c.releaseCol;
    EXPECT_EQ(fx.view->selectedText(), c.selected) << c.modes;
  }
}

TEST(GestureRelease, AnAltDragWithMotionSelectsABlockAndReportsNothing) {
  ViewFixture fx = makeView(20, 6);
  fx.view->feed(
      std::string_view("0123456789\r\nabcdefghij\r\nABCDEFGHIJ\r\n\x1b[?1002h\x1b[?1006h"));
  settle(*fx.view);
  QTest::mousePress(fx.view.get(), Qt::LeftButton, Qt::AltModifier, cellPoint(*fx.view, 1, 0));
  QMouseEvent move(QEvent::MouseMove, QPointF(cellPoint(*fx.view, 3, 2)),
                   QPointF(fx.view->mapToGlobal(cellPoint(*fx.view, 3, 2))), Qt::NoButton,
                   Qt::LeftButton, Qt::AltModifier);
  QApplication::sendEvent(fx.view.get(), &move);
  QTest::mouseRelease(fx.view.get(), Qt::LeftButton, Qt::AltModifier, cellPoint(*fx.view, 3, 2));
  EXPECT_TRUE(sentAfter(fx).empty());
  EXPECT_EQ(fx.view->selectedText(), "12\nbc\nBC");
}

TEST(GestureRelease, AQuickDragWithoutMotionEventsStillSelects) {
  ViewFixture fx = makeView(20, 6);
  fx.view->feed(std::string_view("hello world\r\nsecond line"));
  settle(*fx.view);
  QTest::mousePress(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 0, 0));
  QTest::mouseRelease(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 3, 1));
  EXPECT_EQ(fx.view->selectedText(), "hello world\nsec");
  // Within the cell and under the threshold it is a click: the selection goes.
  QTest::mousePress(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 6, 0));
  QTest::mouseRelease(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 6, 0, {1, 2}));
  EXPECT_FALSE(fx.view->selectionActive());
  EXPECT_TRUE(fx.host->sent.empty());
}

} // namespace
} // namespace vantrel
