// Mouse reports, wheel routing and the left button's selection, driven through real Qt events.
#include "Vantrel/view/LocalProcessTerminalView.hpp"
#include "ViewTestSupport.hpp"

#include <QStyleHints>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

// Gives the centre of a zero-based cell in view coordinates. The half-cell offset keeps the
// truncated point inside the intended cell, and cellDimension must already hold a value.
QPoint cellPoint(TerminalView& view, int col, int row) {
  const auto cell = *view.cellDimension();
  return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                static_cast<int>(cell.height * row + cell.height / 2));
}

// What the host received after the queued replies were delivered, one entry per send.
std::vector<std::string> sentAfter(ViewFixture& fx, std::size_t atLeast = 1) {
  // The wait ends as soon as atLeast entries are there, so with 0 only the settle below runs. The
  // result is everything recorded so far; a caller that wants only new reports clears sent first.
  runEventsUntil([&] { return fx.host->sent.size() >= atLeast; }, std::chrono::milliseconds(1000));
  settle(*fx.view);
  return fx.host->sent;
}

// A notched wheel passes only angleDelta, where 120 is one notch; a touchpad-like device passes
// pixelDelta. Positive y scrolls up.
void wheel(TerminalView& view, QPoint at, QPoint pixelDelta, QPoint angleDelta,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWheelEvent event(QPointF(at), QPointF(view.mapToGlobal(at)), pixelDelta, angleDelta,
                    Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &event);
}

// The pointer is on column 4, row 9, which the reports give one-based as 5 and 10. The older
// encoding adds 32 to each value, so they become 0x25 and 0x2a, and a release is button 3, sent as
// 0x23. Shift adds 4 and Ctrl 16, hence 20 for the left button with both.
TEST(Pointer, ButtonReportsInEachEncoding) {
  struct Case {
    const char* modes;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
    bool release;
    std::string expected;
  };
  const Case cases[] = {
      {"\x1b[?1000h\x1b[?1006h", Qt::RightButton, {}, false, "\x1b[<2;5;10M"},
      {"\x1b[?1000h\x1b[?1006h", Qt::RightButton, {}, true, "\x1b[<2;5;10m"},
      {"\x1b[?1000h\x1b[?1006h", Qt::MiddleButton, {}, false, "\x1b[<1;5;10M"},
      // Shift is the program's once it asked for it
      {"\x1b[?1000h\x1b[?1006h\x1b[>1s", Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier,
       false, "\x1b[<20;5;10M"},
      {"\x1b[?1000h\x1b[?1006h", Qt::LeftButton, Qt::AltModifier, false, ""}, // local block
      {"\x1b[?1000h", Qt::RightButton, {}, true, std::string("\x1b[M\x23\x25\x2a")},
      {"\x1b[?1000h", Qt::LeftButton, {}, false, std::string("\x1b[M\x20\x25\x2a")},
      {"\x1b[?1000h\x1b[?1015h", Qt::LeftButton, {}, false, "\x1b[32;5;10M"},
      {"\x1b[?9h", Qt::RightButton, {}, true, ""}, // x10 mode reports no release
  };
  for (const Case& c : cases) {
    ViewFixture fx = makeView(20, 12);
    fx.view->feed(std::string_view(c.modes));
    settle(*fx.view);
    const QPoint at = cellPoint(*fx.view, 4, 9);
    // A release needs a press before it; the press is settled and its report cleared, so that only
    // the release's report is compared.
    if (c.release) {
      QTest::mousePress(fx.view.get(), c.button, c.modifiers, at);
      settle(*fx.view);
      fx.host->sent.clear();
      QTest::mouseRelease(fx.view.get(), c.button, c.modifiers, at);
    } else {
      QTest::mousePress(fx.view.get(), c.button, c.modifiers, at);
    }
    // A case that expects nothing passes 0 and does not wait for a report that should not come.
    const auto sent = sentAfter(fx, c.expected.empty() ? 0 : 1);
    EXPECT_EQ(sent.empty() ? std::string() : sent.front(), c.expected) << c.modes;
    // The reports were copied above, so this release cannot change the result; it ends the press
    // of the cases that only press.
    QTest::mouseRelease(fx.view.get(), c.button, c.modifiers, at);
  }
}

// Column 300 is sent as 301 plus 32, which is 333. One byte cannot hold that, so the plain
// encoding stops at 0xff, while mode 1005 writes 333 as the UTF-8 pair c5 8d. The decimal
// encodings carry 301 unchanged. Mode 1015 has no separate release form, so the release of button
// 1 becomes 32 + 3 = 35.
TEST(Pointer, SynthesisedReportsKeepEachEncodingsCoordinateLimits) {
  struct Case {
    const char* modes;
    int button;
    bool release;
    std::int64_t col, row;
    std::string expected;
  };
  const Case cases[] = {
      {"\x1b[?1000h", 0, false, 300, 0, std::string("\x1b[M\x20\xff\x21")},
      {"\x1b[?1000h\x1b[?1005h", 0, false, 300, 0, std::string("\x1b[M\x20\xc5\x8d\x21")},
      {"\x1b[?1000h\x1b[?1006h", 2, true, 300, 1000, "\x1b[<2;301;1001m"},
      {"\x1b[?1000h\x1b[?1015h", 1, true, 300, 1000, "\x1b[35;301;1001M"},
      {"\x1b[?1002h\x1b[?1006h", 0, false, 1, 1, "\x1b[<0;2;2M"},
      {"\x1b[?1000h\x1b[?1006h", 3, false, 1, 1, ""}, // not a button
      {"\x1b[?1000h\x1b[?1006h", 0, false, -1, 1, ""},
  };
  for (const Case& c : cases) {
    ViewFixture fx = makeView(20, 12);
    fx.view->feed(std::string_view(c.modes));
    settle(*fx.view);
    // Called directly because a view of 20 columns has no cell 300 for a real pointer event to
    // hit.
    fx.view->sendMouseEvent(c.button, c.release, false, false, false, false, c.col, c.row);
    // sent at once, without a main-queue turn
    EXPECT_EQ(fx.host->sent.empty() ? std::string() : fx.host->sent.front(), c.expected)
        << c.modes << " col " << c.col;
  }
}

TEST(Pointer, MotionIsReportedOnlyInTheTrackingModesThatAskForIt) {
  ViewFixture fx = makeView(20, 12);
  fx.view->feed(std::string_view("\x1b[?1003h\x1b[?1006h"));
  settle(*fx.view);
  EXPECT_TRUE(fx.view->hasMouseTracking());
  // Motion with no button held is 32 for motion plus 3 for no button, so 35; cell 3, 2 becomes
  // 4;3.
  QTest::mouseMove(fx.view.get(), cellPoint(*fx.view, 3, 2));
  EXPECT_EQ(sentAfter(fx), std::vector<std::string>{"\x1b[<35;4;3M"});

  // Mode 1000 asks for presses and releases only, so the widget must stop tracking, and Qt then
  // delivers moves only while a button is held.
  fx.view->feed(std::string_view("\x1b[?1003l\x1b[?1000h"));
  settle(*fx.view);
  EXPECT_FALSE(fx.view->hasMouseTracking());
}

// With mouse reporting on, the wheel is sent as a button. Without it, the alternate screen turns a
// notch into an arrow key, in the form the cursor key mode selects, unless mode 1007 is off. Alt
// keeps the wheel from the program.
TEST(Pointer, WheelRoutes) {
  struct Case {
    const char* modes;
    QPoint pixelDelta, angleDelta;
    Qt::KeyboardModifiers modifiers;
    std::vector<std::string> expected;
  };
  // Wheel up is button 64, and 64 + 32 is the backquote; cell 0, 0 becomes 1 + 32, an exclamation
  // mark, twice. Wheel down is 65, and with Ctrl 65 + 16 = 81.
  const std::string up = "\x1b[M`!!";
  const Case cases[] = {
      {"\x1b[?1000h", {}, {0, 120}, {}, {up}},
      {"\x1b[?1000h", {}, {0, 720}, {}, {up}}, // one report per line-based event
      {"\x1b[?1000h\x1b[?1006h", {}, {0, -120}, Qt::ControlModifier, {"\x1b[<81;1;1M"}},
      {"\x1b[?1000h", {0, 320}, {}, {}, std::vector<std::string>(6, up)}, // a 20-line flick
      {"\x1b[?1049h", {}, {0, 120}, {}, {"\x1b[A"}},
      {"\x1b[?1049h\x1b[?1h", {}, {0, 120}, {}, {"\x1bOA"}},
      {"\x1b[?1049h", {}, {0, -120}, {}, {"\x1b[B"}},
      {"\x1b[?1049h\x1b[?1007l", {}, {0, 120}, {}, {}},
      {"\x1b[?1049h\x1b[?1000h", {}, {0, 120}, Qt::AltModifier, {}},
  };
  for (const Case& c : cases) {
    ViewFixture fx = makeView(20, 12);
    fx.view->feed(std::string_view(c.modes));
    settle(*fx.view);
    wheel(*fx.view, cellPoint(*fx.view, 0, 0), c.pixelDelta, c.angleDelta, c.modifiers);
    EXPECT_EQ(sentAfter(fx, c.expected.size()), c.expected) << c.modes;
  }
}

TEST(Pointer, PreciseWheelAccumulatesAndAFlickIsRateLimited) {
  ViewFixture fx = makeView(20, 12);
  fx.view->feed(std::string_view("\x1b[?1000h"));
  settle(*fx.view);
  const int cell = static_cast<int>(fx.view->cellDimension()->height);
  const QPoint at = cellPoint(*fx.view, 0, 0);
  // With a cell 16 px high each of these two deltas is 7, together 14 and still short of a line.
  // The 3 px that follow make 17 and complete one report.
  wheel(*fx.view, at, {0, cell / 2 - 1}, {});
  wheel(*fx.view, at, {0, cell / 2 - 1}, {});
  // Asking for one report although none is expected leaves a wrongly sent one time to arrive.
  EXPECT_TRUE(sentAfter(fx, 1).empty());
  wheel(*fx.view, at, {0, 3}, {});
  EXPECT_EQ(sentAfter(fx, 1).size(), 1u);
  fx.host->sent.clear();
  wheel(*fx.view, at, {0, cell * 20}, {});
  wheel(*fx.view, at, {0, cell * 20}, {});
  // the budget holds 6; the second flick gets what refilled in the meantime
  EXPECT_LE(sentAfter(fx, 6).size(), 8u);
}

// A notch moves the desktop's wheel-scroll lines.
TEST(Pointer, WheelScrollsTheScrollbackOnTheNormalScreen) {
  // Thirty lines in five rows leave enough scrollback for the 12 lines scrolled up below.
  ViewFixture fx = makeView(20, 5);
  for (int i = 0; i < 30; ++i) fx.view->feed(std::string_view("line\r\n"));
  settle(*fx.view);
  // The buffer is read under the terminal lock here and in the checks below. yDisp falls as the
  // view scrolls up.
  const auto bottom = fx.view->terminal()->terminalLock().with(
      [&] { return fx.view->terminal()->buffer().yDisp(); });
  // The setting belongs to the whole application, so the old value is kept and put back for the
  // tests that follow.
  const int desktopLines = QApplication::wheelScrollLines();
  QApplication::setWheelScrollLines(4);
  wheel(*fx.view, cellPoint(*fx.view, 0, 0), {}, {0, 120});
  settle(*fx.view);
  EXPECT_EQ(fx.view->terminal()->terminalLock().with(
                [&] { return fx.view->terminal()->buffer().yDisp(); }),
            bottom - 4);
  // Two notches at 4 lines each add 8 to the 4 already scrolled, hence 12.
  wheel(*fx.view, cellPoint(*fx.view, 0, 0), {}, {0, 240});
  settle(*fx.view);
  EXPECT_EQ(fx.view->terminal()->terminalLock().with(
                [&] { return fx.view->terminal()->buffer().yDisp(); }),
            bottom - 12);
  QApplication::setWheelScrollLines(desktopLines);
  // Ten notches down, 30 lines at Qt's default of 3 per notch, go past the 12 to recover; the view
  // has to stop at the bottom.
  wheel(*fx.view, cellPoint(*fx.view, 0, 0), {}, {0, -1200});
  settle(*fx.view);
  EXPECT_EQ(fx.view->terminal()->terminalLock().with(
                [&] { return fx.view->terminal()->buffer().yDisp(); }),
            bottom);
}

TEST(Pointer, ClicksSelectWordsExpressionsAndLines) {
  // The view counts clicks on its own clock; the test moves it past the double-click interval.
  std::uint64_t now = 1'000'000'000;
  ViewFixture fx = makeView(40, 5);
  // The clock reads now by reference and counts nanoseconds, so now is declared before the fixture
  // and outlives the view. It stands still until the test advances it, so a slow machine cannot
  // break up the triple click.
  fx.view->setMonotonicClock([&now] { return now; });
  fx.view->feed(std::string_view("err src/main.c:12:5: bad\r\nnext line"));
  settle(*fx.view);
  // Column 9 lies inside the file name. The double click takes the path with its line and column
  // numbers but not the colon after them.
  QTest::mouseDClick(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 9, 0));
  EXPECT_EQ(fx.view->selectedText(), "src/main.c:12:5");
  // the third click of a triple click takes the line
  QTest::mousePress(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 9, 0));
  QTest::mouseRelease(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 9, 0));
  EXPECT_EQ(fx.view->selectedText(), "err src/main.c:12:5: bad");

  // a click elsewhere clears it; a drag selects from the press cell
  now +=
      static_cast<std::uint64_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50) *
      1'000'000;
  QTest::mouseClick(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 0, 1));
  EXPECT_FALSE(fx.view->selectionActive());
  QTest::mousePress(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 0, 1));
  QTest::mouseMove(fx.view.get(), cellPoint(*fx.view, 4, 1));
  QTest::mouseRelease(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 4, 1));
  EXPECT_EQ(fx.view->selectedText(), "next");
}

TEST(Pointer, ARealChildReadsTheReportOfAClick) {
  // The application object has to exist before any widget is constructed.
  viewTestApplication();
  LocalProcessTerminalView view(nullptr, testFont());
  const auto cell = *view.cellDimension();
  view.resize(static_cast<int>(cell.width * 40), static_cast<int>(cell.height * 6));
  view.show();
  // Raw mode hands the bytes over without waiting for a newline, and -echo keeps them off the
  // screen. One report in the plain encoding is exactly the 6 bytes head reads; the sleep keeps
  // the child alive while the screen is searched.
  view.startProcess("/bin/sh",
                    {"-c", "stty raw -echo; printf '\\033[?1000h'; head -c 6 | od -An -tx1; "
                           "sleep 5"});
  // The script enables the mouse mode after stty, so once the view sees the mode the terminal is
  // already raw and the click can be sent.
  ASSERT_TRUE(runEventsUntil([&] { return view.currentMouseMode() != MouseMode::off; }));
  QTest::mouseClick(&view, Qt::LeftButton, {}, cellPoint(view, 2, 3));
  // Cell 2, 3 is reported as 3 + 32 = 0x23 and 4 + 32 = 0x24, after 0x20 for the left button.
  const bool shown = runEventsUntil([&] {
    settle(view);
    for (const std::string& row : screenText(view))
      if (row.find("1b 5b 4d 20 23 24") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(shown) << screenText(view)[0];
  view.terminate();
}

} // namespace
} // namespace vantrel
