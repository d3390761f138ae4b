/*
 * Drives a terminal view with a recording host attached and checks what each step changes on
 * either side. Bytes go in through feed, or a call is made on the view; then the view's state is
 * compared with the host's `calls` and `sent`. Work handed to the main thread shows after
 * runEventsUntil or settle has run the event loop, so an assertion placed straight after a call
 * claims that the effect is immediate. Exact matches on the host's lists rely on clearing them
 * just before the step under test. The usual cell is 8 by 16 pixels, so 80x24 is 640 by 384.
 */
#include "ViewTestSupport.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QScrollBar>
#include <QWheelEvent>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace vantrel::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(TerminalView, MeasuresTheCellAndSizesTheGridFromTheWidget) {
  auto [view, host] = makeView(80, 24);
  ASSERT_TRUE(view->cellDimension());
  EXPECT_EQ(view->cellDimension()->width, 8);
  EXPECT_EQ(view->cellDimension()->height, 16);
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{80, 24}));
  EXPECT_EQ(view->optimalFrameSize(), QRectF(0, 0, 640, 384));

  // 400 / 8 gives 50 columns and 160 / 16 gives 10 rows. The exact match on `calls` also shows
  // that building the view left no size call behind.
  view->resize(400, 160);
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{50, 10}));
  EXPECT_THAT(host->calls, ElementsAre("size 50x10"));
}

TEST(TerminalView, TheSameGridChangesNothingAndTellsNobody) {
  auto [view, host] = makeView(80, 24);
  // 645 / 8 is 80.6 and 390 / 16 is 24.4; the parts of a cell are dropped, so the grid is still
  // 80x24 and the call returns false.
  EXPECT_FALSE(view->processSizeChange(QSizeF(645, 390)));
  // A size with neither width nor height is ignored rather than raised to the least grid, unlike
  // the zero width with a real height below.
  EXPECT_FALSE(view->processSizeChange(QSizeF(0, 0)));
  EXPECT_TRUE(host->calls.empty());
  // A width below one cell still leaves the terminal its least grid, and the host hears the
  // grid the terminal really has.
  EXPECT_TRUE(view->processSizeChange(QSizeF(0, 100)));
  // 100 / 16 gives 6 rows, while the zero width is raised to 2 columns.
  EXPECT_THAT(host->calls, ElementsAre("size 2x6"));
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{2, 6}));
}

TEST(TerminalView, AnswersPixelSizeReports) {
  auto [view, host] = makeView(80, 24);
  view->feed(std::string_view("\x1b[14t\x1b[16t"));
  // The init-capture is there because `host` is a structured binding, which a lambda could not
  // capture by name before C++20. The same form recurs wherever `view` or `host` is used inside a
  // lambda.
  ASSERT_TRUE(runEventsUntil([&, &host = host] { return host->sent.size() == 2; }));
  // Both replies give height before width: 24 rows of 16 are 384 and 80 columns of 8 are 640, then
  // the single cell as 16 and 8.
  EXPECT_EQ(host->sent[0], "\x1b[4;384;640t");
  EXPECT_EQ(host->sent[1], "\x1b[6;16;8t");
}

TEST(TerminalView, LogsResizeRequestsAndChangesNothing) {
  auto [view, host] = makeView(80, 24);
  pellmoor::testing::LogRecorder recorder;
  view->feed(std::string_view("\x1b[4;300;400t"));
  // Read before any event runs, so the message must be written while feed is still working. The
  // sequence carries height first, 300 then 400, and the log turns them into width by height.
  EXPECT_EQ(recorder.messages("terminal"),
            std::vector<std::string>{"Request to resize to 400x300"});
  settle(*view);
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{80, 24}));
  EXPECT_TRUE(host->calls.empty());
}

// What the terminal tells the view waits together for one turn of the main thread: the host
// hears the newest title and folder once, and every reply.
TEST(TerminalView, RepliesTitlesAndDirectoriesReachTheHostCoalesced) {
  auto [view, host] = makeView(80, 24);
  view->feed(std::string_view("\x1b]2;first\x07\x1b]2;second\x07"
                              "\x1b[5n"
                              "\x1b]7;file://localhost/tmp/work\x07"
                              "\x1b]2;third\x07\x1b[5n"));
  ASSERT_TRUE(runEventsUntil([&, &host = host] { return host->calls.size() >= 4; }));
  // The wait above ends at the fourth call. Running the loop further lets a surplus title or reply
  // arrive, which the exact match below would then reject.
  settle(*view);
  EXPECT_THAT(host->calls, UnorderedElementsAre("title third", "send ESC[0n", "send ESC[0n",
                                                "dir file://localhost/tmp/work"));
}

TEST(TerminalView, AReplyDoesNotScrollTheViewport) {
  auto [view, host] = makeView(20, 5);
  for (int i = 0; i < 30; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  settle(*view);
  view->scrollUp(10);
  const double before = view->scrollPosition();
  // At position 1 the view would already be at the bottom, and a reply that scrolled there would
  // go unnoticed.
  ASSERT_LT(before, 1);
  host->calls.clear();
  view->feed(std::string_view("\x1b[6n"));
  ASSERT_TRUE(runEventsUntil([&, &host = host] { return !host->sent.empty(); }));
  settle(*view);
  EXPECT_EQ(view->scrollPosition(), before);
  // Equal positions alone would miss a jump to the bottom and back; the host's record would show
  // it.
  EXPECT_TRUE(host->callsStartingWith("scrolled").empty());
}

TEST(TerminalView, TypedInputScrollsBackToTheLiveScreenBeforeTheHostSeesIt) {
  auto [view, host] = makeView(20, 5);
  for (int i = 0; i < 30; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  settle(*view);
  view->scrollUp(10);
  host->calls.clear();
  // Sent on the main thread, so both the scroll and the delivery happen inside this call and no
  // event loop is run before the checks.
  view->send(std::string_view("x"));
  // Delivered before send returned, after the caret was brought into view.
  ASSERT_EQ(host->calls.size(), 2u);
  EXPECT_EQ(host->calls[0], "scrolled 1");
  EXPECT_EQ(host->calls[1], "send x");
}

TEST(TerminalView, InputFromOtherThreadsArrivesInOrderOnTheMainThread) {
  auto [view, host] = makeView(20, 5);
  std::thread writer([&, &view = view] {
    for (int i = 0; i < 50; ++i) view->send(std::to_string(i));
  });
  // Joining before events are run means that send must queue and return. If it waited for the main
  // thread, which is blocked here, neither thread could go on.
  writer.join();
  ASSERT_TRUE(runEventsUntil([&, &host = host] { return host->sent.size() == 50; }));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(host->sent[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(TerminalView, CountsFedBytesAndBatches) {
  auto [view, host] = makeView(20, 5);
  // Counts are compared as differences, so anything the view was fed while it was being built does
  // not matter.
  const auto before = view->diagnostics();
  view->feed(std::string(100, 'a'));
  view->feed(std::string(50, 'b'));
  // An empty feed adds no bytes but still counts as a batch, which is why three batches are
  // expected below.
  view->feed(std::string_view());
  const auto after = view->diagnostics();
  EXPECT_EQ(after.bytesFed - before.bytesFed, 150u);
  EXPECT_EQ(after.batches - before.batches, 3u);
  // Filled by hand so that the mean covers just the three feeds above: 150 bytes / 3 batches = 50.
  TerminalView::Diagnostics delta;
  delta.bytesFed = after.bytesFed - before.bytesFed;
  delta.batches = after.batches - before.batches;
  EXPECT_DOUBLE_EQ(delta.meanBatchBytes(), 50);
  view->feed(std::string_view("\xf0\x9f\x98\x80")); // one character, four bytes
  EXPECT_EQ(view->diagnostics().bytesFed - after.bytesFed, 4u);
  // A frame has to be counted first, or the zero after the reset would prove nothing. No events
  // run between the reset and the reading, so a new frame has no turn in which to be counted.
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return view->diagnostics().frames > 0; }));
  view->resetDiagnostics();
  const auto reset = view->diagnostics();
  EXPECT_EQ(reset.bytesFed, 0u);
  EXPECT_EQ(reset.batches, 0u);
  EXPECT_EQ(reset.frames, 0);
}

TEST(TerminalView, AFontChangeKeepsTheProgramsModes) {
  auto [view, host] = makeView(80, 24);
  // Turns on application cursor keys and sets the scroll region to rows 3 to 10, which the buffer
  // stores from zero as 2 and 9. A reset on the way would lose them.
  view->feed(std::string_view("\x1b[?1h\x1b[3;10r"));
  auto& terminal = *view->terminal();
  // A font of the same cell keeps the grid: no resize, no reset.
  view->setTerminalFont(testFont(13));
  view->setLineSpacing(1.0);
  EXPECT_TRUE(host->calls.empty());
  terminal.terminalLock().with([&] {
    EXPECT_TRUE(TerminalTestAccess(terminal).core().modes.applicationCursor);
    EXPECT_EQ(terminal.buffer().scrollTop(), 2);
    EXPECT_EQ(terminal.buffer().scrollBottom(), 9);
  });
  // A zoom resizes like a window resize does, without the soft reset.
  view->setTerminalFont(testFont(26));
  // Twice the font size makes the cell twice as wide and high, so the unchanged 640 by 384 widget
  // holds 640 / 16 = 40 columns and 384 / 32 = 12 rows.
  EXPECT_EQ(view->cellDimension()->width, 16);
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{40, 12}));
  EXPECT_THAT(host->calls, ElementsAre("size 40x12"));
  terminal.terminalLock().with(
      [&] { EXPECT_TRUE(TerminalTestAccess(terminal).core().modes.applicationCursor); });
}

TEST(TerminalView, ResizingToAGridSoftResets) {
  auto [view, host] = makeView(80, 24);
  view->feed(std::string_view("\x1b[?1h"));
  // Asks for the grid the view already has. Unlike processSizeChange, this call still tells the
  // host and still resets, so the application cursor mode is gone afterwards.
  view->resizeTerminal(80, 24);
  EXPECT_THAT(host->calls, ElementsAre("size 80x24"));
  auto& terminal = *view->terminal();
  terminal.terminalLock().with(
      [&] { EXPECT_FALSE(TerminalTestAccess(terminal).core().modes.applicationCursor); });
}

TEST(TerminalView, PageUpScrollsOrSendsTheKeyOnTheAlternateScreen) {
  auto [view, host] = makeView(20, 5);
  for (int i = 0; i < 30; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  settle(*view);
  EXPECT_TRUE(view->canScroll());
  view->pageUp();
  EXPECT_TRUE(host->sent.empty());
  EXPECT_LT(view->scrollPosition(), 1);
  EXPECT_TRUE(view->userScrolling());
  // Thirty lines, each with a line end, make 31 rows, so the live screen starts at row 26. A page
  // is the full five rows, and 26 - 5 = 21.
  EXPECT_EQ(screenText(*view)[0], "line 21");
  view->pageDown();
  EXPECT_EQ(view->scrollPosition(), 1);
  EXPECT_FALSE(view->userScrolling());

  // The alternate screen has no scrollback to page through, so from here the same two calls become
  // key sequences for the program.
  view->feed(std::string_view("\x1b[?1049h"));
  host->calls.clear();
  view->pageUp();
  view->pageDown();
  EXPECT_THAT(host->sent, ElementsAre("\x1b[5~", "\x1b[6~"));
  // Position 0 here does not mean the top of a history: with nothing to scroll, position and thumb
  // size are both 0, whereas the normal screen at its bottom reports 1.
  EXPECT_EQ(view->scrollPosition(), 0);
  EXPECT_EQ(view->scrollThumbsize(), 0);
  EXPECT_FALSE(view->canScroll());
}

TEST(TerminalView, ScrollingClampsAndReportsOnlyRealMoves) {
  auto [view, host] = makeView(20, 5);
  for (int i = 0; i < 30; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  settle(*view);
  // Far more than the 26 rows above the screen; the move stops at row 0.
  view->scrollUp(1000);
  EXPECT_EQ(view->scrollPosition(), 0);
  EXPECT_EQ(screenText(*view)[0], "line 0");
  host->calls.clear();
  // Already at the top, so nothing moves and the host must hear nothing.
  view->scrollUp(1);
  EXPECT_TRUE(host->calls.empty());
  view->scrollToPosition(1);
  EXPECT_THAT(host->callsStartingWith("scrolled"), ElementsAre("scrolled 1"));
  // The view is at the bottom after the previous step, so the count of reports stays at one.
  view->scrollDown(5);
  EXPECT_EQ(host->callsStartingWith("scrolled").size(), 1u);
  // NaN compares false with every number and would slip through a plain range check; the position
  // has to stay where it was.
  view->scrollToPosition(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(view->scrollPosition(), 1);
}

// The overlay scroller shows on a move and fades out 1.5 s after the last one; a move during
// the fade brings it back whole.
TEST(TerminalView, TheOverlayScrollerFadesAfterTheLastMove) {
  auto [view, host] = makeView(20, 5);
  for (int i = 0; i < 30; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  settle(*view);
  auto* scroller = view->findChild<QScrollBar*>();
  ASSERT_NE(scroller, nullptr);
  auto* opacity = qobject_cast<QGraphicsOpacityEffect*>(scroller->graphicsEffect());
  ASSERT_NE(opacity, nullptr);
  // The lines fed above scrolled the screen, yet the bar is still hidden: output alone does not
  // bring it up.
  EXPECT_TRUE(scroller->isHidden());
  QElapsedTimer since;
  view->scrollUp(3);
  // Started after the move, so the measured time can come out slightly shorter than the real
  // pause. The 1400 ms limit below leaves 100 ms under the 1.5 s for that and for timer tolerance.
  since.start();
  EXPECT_TRUE(scroller->isVisible());
  // Waiting for less than 0.9 makes sure the fade is well under way, so the next move really
  // interrupts it.
  ASSERT_TRUE(runEventsUntil([&] { return opacity->opacity() < 0.9; }, std::chrono::seconds(4)));
  EXPECT_GE(since.elapsed(), 1400);
  EXPECT_TRUE(scroller->isVisible());
  view->scrollUp(1);
  since.restart();
  // Checked without running events: the move itself must restore full opacity, not a later step of
  // the animation.
  EXPECT_EQ(opacity->opacity(), 1);
  // Whole again: the next fade starts its full pause after this move.
  ASSERT_TRUE(runEventsUntil([&] { return opacity->opacity() < 1; }, std::chrono::seconds(4)));
  EXPECT_GE(since.elapsed(), 1400);
  EXPECT_TRUE(scroller->isVisible());
  // The bar is still visible, though fainter, throughout the fade; it is hidden when the fade
  // ends.
  ASSERT_TRUE(runEventsUntil([&] { return scroller->isHidden(); }, std::chrono::seconds(4)));
}

// Wheel steps as the desktop sends them: the bar stays through the pause after the last one and
// is gone after the fade; a wheel that cannot move the viewport (at the top, or with nothing to
// scroll) shows no bar at all.
TEST(TerminalView, TheWheelKeepsTheOverlayScrollerUntilItsFade) {
  auto [view, host] = makeView(20, 5);
  auto* scroller = view->findChild<QScrollBar*>();
  ASSERT_NE(scroller, nullptr);
  const auto wheelUp = [&view = view] {
    // One notch of an ordinary wheel: an angle of 120, no pixel distance and no scroll phase, as
    // opposed to a touchpad gesture.
    QWheelEvent event(QPointF(10, 10), QPointF(view->mapToGlobal(QPoint(10, 10))), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Delivered directly rather than posted, so the view has handled the wheel before this
    // returns.
    QApplication::sendEvent(view.get(), &event);
  };
  wheelUp();
  settle(*view);
  EXPECT_TRUE(scroller->isHidden()) << "nothing to scroll";

  for (int i = 0; i < 30; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  settle(*view);
  for (int i = 0; i < 2; ++i) {
    wheelUp();
    // The condition is never true, so this simply runs events for 100 ms, well within the pause,
    // and the bar must last from one notch to the next.
    runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  wheelUp();
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(scroller->isVisible());
  // It stays through the pause: hidden only after it and the fade.
  ASSERT_TRUE(runEventsUntil([&] { return scroller->isHidden(); }, std::chrono::seconds(4)));
  // More than the 1.5 s pause alone, so a bar that vanished at the end of the pause without fading
  // would fail here.
  EXPECT_GE(since.elapsed(), 1700);

  // Going to the top shows the bar once more. It has to be hidden again before the next wheel, or
  // the last check could not tell an old bar from a new one.
  view->scrollUp(1000);
  ASSERT_TRUE(runEventsUntil([&] { return scroller->isHidden(); }, std::chrono::seconds(4)));
  wheelUp();
  settle(*view);
  EXPECT_TRUE(scroller->isHidden()) << "a wheel at the top moved nothing";
}

TEST(TerminalView, TheLegacyScrollerReservesItsWidth) {
  auto [view, host] = makeView(80, 24);
  view->setScrollerStyle(TerminalView::ScrollerStyle::legacy);
  const double reserved = view->reservedScrollerWidth();
  ASSERT_GT(reserved, 0);
  // The reserved width is taken from the view instead of being fixed here. With 16 pixels
  // reserved, for example, (640 - 16) / 8 would leave 78 columns.
  const auto cols = static_cast<std::int64_t>((640 - reserved) / 8);
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{cols, 24}));
  EXPECT_THAT(host->calls, ElementsAre("size " + std::to_string(cols) + "x24"));
  // The optimal frame holds the grid exactly.
  const QRectF optimal = view->optimalFrameSize();
  EXPECT_DOUBLE_EQ(optimal.width(), static_cast<double>(cols) * 8 + reserved);
  // Feeding the optimal size back in has to give the same grid, so a host that adopts it does not
  // set off another resize.
  EXPECT_FALSE(view->processSizeChange(optimal.size()));
  view->setScrollerStyle(TerminalView::ScrollerStyle::overlay);
  EXPECT_EQ(view->terminalDimensions(), (TerminalDimensions{80, 24}));
}

TEST(TerminalView, ThumbSizeHasAFloor) {
  TerminalOptions options;
  // Larger than the 10000 lines fed, so none are dropped. A short scrollback would keep the
  // thumb's share above the floor and leave the floor untested.
  options.scrollback = 20000;
  // Qt needs the application object before any widget is built, and this view is made directly
  // because makeView is not given options here.
  viewTestApplication();
  TerminalView view(nullptr, testFont(), options);
  view.resize(160, 24 * 16);
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "x\r\n";
  view.feed(lines);
  // 24 visible rows out of about 10000 would be a share of roughly 0.0024; the floor raises it to
  // 0.01.
  EXPECT_DOUBLE_EQ(view.scrollThumbsize(), 0.01);
}

TEST(TerminalView, FramesReportChangedRangesWhenAsked) {
  auto [view, host] = makeView(20, 5);
  view->setNotifyUpdateChanges(true);
  view->feed(std::string_view("\x1b[3;1Hhello"));
  settle(*view);
  // Output parsed between two frames reports the rest of its rows in the next one.
  const auto ranges = host->callsStartingWith("range");
  ASSERT_FALSE(ranges.empty());
  // The cursor leaves row 0 and the text lands on row 3, index 2, so the first range spans both.
  EXPECT_EQ(ranges.front(), "range 0-2");
  for (const auto& range : ranges) EXPECT_THAT(range, AnyOf("range 0-2", "range 2-2"));
}

TEST(TerminalView, BellsCoalesceIntoOneHostCall) {
  auto [view, host] = makeView(20, 5);
  view->feed(std::string_view("\a\a\a"));
  ASSERT_TRUE(
      runEventsUntil([&, &host = host] { return !host->callsStartingWith("bell").empty(); }));
  settle(*view);
  EXPECT_EQ(host->callsStartingWith("bell").size(), 1u);
}

TEST(TerminalView, TheCaretFollowsTheCursor) {
  auto [view, host] = makeView(20, 5);
  view->feed(std::string_view("\x1b[3;5H"));
  settle(*view);
  QWidget* caret = view->caretWidget();
  ASSERT_NE(caret, nullptr);
  EXPECT_TRUE(caret->isVisible());
  // Row 3 and column 5 are index 2 and 4: x is 4 * 8 = 32 and y is 2 * 16 = 32.
  EXPECT_EQ(caret->geometry(), QRect(32, 32, 8, 16));
  view->feed(std::string_view("\x1b#6")); // double width: twice as wide, x doubled
  settle(*view);
  EXPECT_EQ(caret->geometry(), QRect(64, 32, 16, 16));
  view->feed(std::string_view("\x1b[?25l"));
  settle(*view);
  EXPECT_FALSE(caret->isVisible());
}

TEST(TerminalView, ProgramColourChangesFollowTheNativeColours) {
  auto [view, host] = makeView(20, 5);
  view->setNativeBackgroundColor(QColor(10, 20, 30));
  view->setNativeForegroundColor(QColor(200, 210, 220));
  EXPECT_EQ(view->nativeBackgroundColor(), QColor(10, 20, 30));
  view->setBackgroundOpacity(0.8);
  view->feed(std::string_view("\x1b]11;rgb:ff/00/00\x1b\\"));
  ASSERT_TRUE(
      runEventsUntil([&, &view = view] { return view->nativeBackgroundColor().red() == 255; }));
  // The program replaces the colour but the host's opacity stays. The margin allows for rounding
  // in the stored alpha.
  EXPECT_NEAR(view->nativeBackgroundColor().alphaF(), 0.8, 0.01);
  view->setBackgroundOpacity(1.5);
  EXPECT_EQ(view->backgroundOpacity(), 1.0);
  view->setBackgroundOpacity(-0.2);
  EXPECT_EQ(view->backgroundOpacity(), 0.0);
}

// Another thread holding a terminal's lock, as its reader does while it applies one long
// sequence, until released or ten seconds have passed.
class BusyTerminal {
public:
  // Returns once the other thread has the lock, so code after it surely meets a busy terminal.
  // release must be called before destruction, because destroying a std::thread that has not been
  // joined ends the process.
  explicit BusyTerminal(TerminalLock& lock)
      : _thread([this, &lock] {
          lock.with([&] {
            _holding = true;
            // Without a limit, a main thread that waited for this lock would never reach release
            // and the test would hang. With it the wait ends and release returns false.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!_released && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            _gaveUp = !_released;
          });
        }) {
    while (!_holding) std::this_thread::yield();
  }
  // Whether the lock was held until released, not until the time ran out.
  bool release() {
    _released = true;
    _thread.join();
    return !_gaveUp;
  }

private:
  std::atomic<bool> _holding = false;
  std::atomic<bool> _released = false;
  std::atomic<bool> _gaveUp = false;
  // Declared last because members are initialised in order: the thread starts at once and uses the
  // three flags, which must exist by then.
  std::thread _thread;
};

// The main thread takes in the program's colours and changes the view's own while the terminal
// is busy, without waiting for it; a program's colour the host has since replaced stays replaced.
TEST(TerminalView, ColourChangesOnTheMainThreadDoNotWaitForABusyTerminal) {
  auto [view, host] = makeView(20, 5);
  // A plain reference, which the many lambdas below can capture with [&], unlike the structured
  // binding.
  TerminalView& v = *view;
  v.setNativeBackgroundColor(QColor(10, 20, 30));
  struct Change {
    const char* name;
    std::function<void()> before; // while the terminal is free
    // Runs while the other thread holds the lock and returns whether the expected result was seen.
    std::function<bool()> during;
  };
  const Change changes[] = {
      {"the program's background", [&] { v.feed(std::string_view("\x1b]11;rgb:ff/00/00\x1b\\")); },
       [&] { return runEventsUntil([&] { return v.nativeBackgroundColor().red() == 255; }); }},
      {"a program's foreground the host replaced",
       [&] {
         // The program's green is still waiting for the main thread when the host sets its own
         // colour on the next line, so the older change arrives last and must not win.
         v.feed(std::string_view("\x1b]10;rgb:00/ff/00\x1b\\"));
         v.setNativeForegroundColor(QColor(1, 2, 3));
       },
       [&] {
         QCoreApplication::processEvents();
         return v.nativeForegroundColor() == QColor(1, 2, 3);
       }},
      {"the minimum contrast", [] {},
       [&] {
         // Returning at all is the point here; whether the call waited is judged by release
         // afterwards.
         v.setMinimumContrastRatio(4.5);
         return true;
       }},
      {"the link colour", [] {},
       [&] {
         v.setLinkColor(QColor(0, 0, 255));
         return true;
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.before();
    // Taken after `before` has finished, since feeding needs the terminal free.
    BusyTerminal busy(v.terminal()->terminalLock());
    EXPECT_TRUE(change.during());
    EXPECT_TRUE(busy.release()) << "the main thread waited for the busy terminal";
  }
}

TEST(TerminalView, WithoutASurfaceProviderTheGpuIsUnavailable) {
  auto [view, host] = makeView(20, 5);
  EXPECT_EQ(view->setUseGpu(true), TerminalView::SurfaceError::deviceUnavailable);
  EXPECT_FALSE(view->isUsingGpuRenderer());
  EXPECT_EQ(view->setUseGpu(false), std::nullopt);
  EXPECT_EQ(TerminalView::compareGpuSurfaces(64, 32).unavailableReason,
            "no OpenGL 3.3 core context");
}

TEST(TerminalView, FeedingAfterTheHostIsGoneLosesNothingAndCallsNobody) {
  auto [view, host] = makeView(20, 5);
  // The output below holds a title and a status request, both meant for a host that no longer
  // exists; the text after them must still reach the screen.
  host.reset();
  view->feed(std::string_view("\x1b]2;x\x07\x1b[5nabc"));
  settle(*view);
  EXPECT_EQ(screenText(*view)[0], "abc");
}

using TerminalViewDeathTest = ::testing::Test;

TEST(TerminalViewDeathTest, CallingTheHostUnderTheTerminalLockStopsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The view is built inside the statement so that it lives in the child process. The threadsafe
  // style runs the test binary afresh for that child instead of continuing from a fork of a
  // process with threads.
  EXPECT_DEATH(
      {
        ViewFixture fixture = makeView(20, 5);
        fixture.view->terminal()->terminalLock().lock();
        fixture.view->send(std::string_view("x"));
      },
      "");
}

} // namespace
} // namespace vantrel::testing
