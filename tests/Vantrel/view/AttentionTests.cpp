// What draws the eye: caret styles, focus and blinking, text blink, the bell and its limiter,
// and the progress bar, each through a live view with a fake clock where time matters.
#include "Vantrel/view/CaretWidget.hpp"
#include "Vantrel/view/ProgressBarWidget.hpp"
#include "Vantrel/view/VisualBellFlash.hpp"
#include "tests/Vantrel/view/ViewTestSupport.hpp"

#include <QElapsedTimer>
#include <QImage>
#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// The time sits behind a shared pointer that the view's clock closure copies, so advance() on the
// fixture is seen by the view and the closure stays valid even if the view outlives this struct.
// Advancing only changes the number: it runs no events and fires no timers, so a test must then
// pump events or call the timed check itself.
struct FakeClock {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000'000'000);
  void install(TerminalView& view) {
    view.setMonotonicClock([now = now] { return *now; });
  }
  void advance(std::chrono::nanoseconds by) { *now += static_cast<std::uint64_t>(by.count()); }
};

// The ASSERT returns from this helper only. If focus never arrives the test is marked failed, but
// the caller carries on with its next line.
void focus(TerminalView& view) {
  QApplication::setActiveWindow(&view);
  view.setFocus();
  ASSERT_TRUE(runEventsUntil([&] { return view.terminalHasFocus(); }));
}

// The cast is unchecked: it relies on caretWidget() returning a CaretWidget.
view::CaretWidget& caret(TerminalView& view) {
  return *static_cast<view::CaretWidget*>(view.caretWidget());
}

TEST(Bell, RingsOnceABurstAndDropsBellsWithinATenthOfASecond) {
  auto [view, host] = makeView(20, 5);
  FakeClock clock;
  clock.install(*view);
  // The fake clock stands still during the feed, so all ten bells fall at the same instant and
  // only the first may reach the host.
  view->feed(std::string_view("\a\a\a\a\a\a\a\a\a\a"));
  ASSERT_TRUE(
      runEventsUntil([&, &host = host] { return !host->callsStartingWith("bell").empty(); }));
  settle(*view);
  EXPECT_EQ(host->callsStartingWith("bell").size(), 1u);
  // Taken as a baseline, so the check below depends on one more dropped bell and not on how the
  // burst was counted.
  const std::int64_t suppressed = view->bellSuppressedCount();

  // 50 ms after the bell that rang is inside the tenth of a second, so this one must be dropped
  // and counted.
  clock.advance(50ms);
  view->feed(std::string_view("\a"));
  settle(*view);
  settle(*view);
  EXPECT_EQ(host->callsStartingWith("bell").size(), 1u);
  EXPECT_EQ(view->bellSuppressedCount(), suppressed + 1);

  // Now 150 ms after the bell that rang and 100 ms after the dropped one, so the next bell is due.
  clock.advance(100ms);
  view->feed(std::string_view("\a"));
  ASSERT_TRUE(
      runEventsUntil([&, &host = host] { return host->callsStartingWith("bell").size() == 2; }));
}

TEST(Bell, StylesChooseSoundFlashOrNothing) {
  auto [view, host] = makeView(20, 5);
  FakeClock clock;
  clock.install(*view);
  // Counts live flashes among the view's children, so it falls back to 0 only when a flash object
  // is really gone, not merely faded. The init capture gives the structured binding an ordinary
  // reference, as some compilers refuse to capture a binding directly.
  auto flashes = [&, &view = view] { return view->findChildren<view::VisualBellFlash*>().size(); };

  view->setBellStyle(view::BellStyle::visual);
  view->feed(std::string_view("\a"));
  ASSERT_TRUE(runEventsUntil([&] { return flashes() == 1; }));
  EXPECT_TRUE(host->callsStartingWith("bell").empty());
  // The flash fades and goes away by itself.
  ASSERT_TRUE(runEventsUntil([&] { return flashes() == 0; }));

  // A new style lets the very next bell ring.
  view->setBellStyle(view::BellStyle::soundAndVisual);
  // The clock has not moved since the visual bell, so this one rings only because the style change
  // cleared the limiter.
  view->feed(std::string_view("\a"));
  ASSERT_TRUE(
      runEventsUntil([&, &host = host] { return !host->callsStartingWith("bell").empty(); }));
  EXPECT_EQ(flashes(), 1u);

  view->setBellStyle(view::BellStyle::none);
  const std::int64_t suppressed = view->bellSuppressedCount();
  // A second is far beyond the limiter's window, so the rise in the suppressed count comes from
  // the style and not from the limiter.
  clock.advance(1s);
  view->feed(std::string_view("\a"));
  ASSERT_TRUE(
      runEventsUntil([&, &view = view] { return view->bellSuppressedCount() == suppressed + 1; }));
  EXPECT_EQ(host->callsStartingWith("bell").size(), 1u);
}

TEST(Bell, StyleTags) {
  EXPECT_EQ(view::bellStyleFromTag("soundAndVisual"), view::BellStyle::soundAndVisual);
  EXPECT_EQ(view::bellStyleFromTag("Sound"), std::nullopt);
  EXPECT_EQ(view::bellStyleFromTag(""), std::nullopt);
  // A round trip: whatever tag a style is written as must read back as that same style.
  for (auto style : {view::BellStyle::none, view::BellStyle::sound, view::BellStyle::visual,
                     view::BellStyle::soundAndVisual})
    EXPECT_EQ(view::bellStyleFromTag(view::bellStyleTag(style)), style);
  EXPECT_EQ(view::bellStyleDisplayName(view::BellStyle::soundAndVisual), "Sound and Visual");
}

TEST(ProgressBar, ShowsReportsAlongTheTopEdgeAndHides) {
  auto [view, host] = makeView(40, 5);
  FakeClock clock;
  clock.install(*view);
  view::ProgressBarWidget& bar = *view->progressBar();
  EXPECT_TRUE(bar.isHidden());

  view->feed(std::string_view("\x1b]9;4;1;50\a"));
  ASSERT_TRUE(runEventsUntil([&] { return bar.isVisible(); }));
  EXPECT_EQ(bar.geometry(), QRect(0, 0, view->width(), 3));
  // Fifty percent of the view's width, measured on the filled part and not on the widget, which
  // spans the whole edge.
  EXPECT_DOUBLE_EQ(bar.barRect().width(), view->width() / 2.0);
  EXPECT_EQ(bar.barColor(), view->palette().color(QPalette::Highlight));
  EXPECT_FALSE(bar.trackVisible());

  // A paused bar without a percentage is full and orange; the width moves there in 0.2 s.
  view->feed(std::string_view("\x1b]9;4;4\a"));
  // The fake clock is not advanced here, so the width animation runs on real time; the 1 s limit
  // leaves ample room for its 0.2 s.
  ASSERT_TRUE(
      runEventsUntil([&, &view = view] { return bar.barRect().width() == view->width(); }, 1s));
  EXPECT_EQ(bar.barColor(), QColor(255, 149, 0));

  // Silence for the time-out hides it; a report re-arms the time-out.
  clock.advance(14s);
  view->feed(std::string_view("\x1b]9;4;2;30\a"));
  // Wait until the report has been applied before moving the clock again, or the time-out would be
  // armed from a later time than the test counts from.
  ASSERT_TRUE(runEventsUntil([&] { return bar.state() == ProgressReportState::error; }));
  EXPECT_EQ(bar.barColor(), QColor(255, 59, 48));
  // 14.9 s after the error report, but 28.9 s after the paused one: the bar is still visible only
  // because the second report re-armed the time-out. The next 100 ms reach 15 s exactly, which
  // already counts as expired.
  clock.advance(14900ms);
  view->checkProgressReportTimeout();
  EXPECT_TRUE(bar.isVisible());
  clock.advance(100ms);
  view->checkProgressReportTimeout();
  EXPECT_TRUE(bar.isHidden());

  view->feed(std::string_view("\x1b]9;4;3\a"));
  ASSERT_TRUE(runEventsUntil([&] { return bar.isVisible(); }));
  EXPECT_TRUE(bar.trackVisible());
  EXPECT_TRUE(bar.sliding());
  // With no percentage to show, a segment a quarter of the view wide slides along a visible track.
  EXPECT_DOUBLE_EQ(bar.barRect().width(), view->width() * 0.25);
  view->feed(std::string_view("\x1b]9;4;0\a"));
  ASSERT_TRUE(runEventsUntil([&] { return bar.isHidden(); }));
  EXPECT_FALSE(bar.sliding());

  // Without a time-out the bar stays.
  view->setProgressReportTimeout(std::nullopt);
  view->feed(std::string_view("\x1b]9;4;1;10\a"));
  ASSERT_TRUE(runEventsUntil([&] { return bar.isVisible(); }));
  clock.advance(1h);
  view->checkProgressReportTimeout();
  EXPECT_TRUE(bar.isVisible());
  // The bar lies over the top of the text, so mouse events have to pass through it to the
  // terminal.
  EXPECT_TRUE(bar.testAttribute(Qt::WA_TransparentForMouseEvents));
}

// Grabs the caret widget alone, so pixel positions count from the caret's own top left corner and
// not from the view's.
QImage caretImage(TerminalView& view) {
  return caret(view).grab().toImage();
}

TEST(Caret, DrawsEachStyleAndAHollowFrameWithoutFocus) {
  struct Case {
    const char* name;
    const char* select; // DECSCUSR
    CursorStyle style;
    QPoint on;  // a pixel the shape covers
    QPoint off; // a pixel it leaves clear
  } cases[] = {
      {"block", "\x1b[2 q", CursorStyle::steadyBlock, {4, 8}, {-1, -1}},
      {"underline", "\x1b[4 q", CursorStyle::steadyUnderline, {4, 15}, {4, 4}},
      {"bar", "\x1b[6 q", CursorStyle::steadyBar, {0, 8}, {5, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [view, host] = makeView(20, 5);
    view->setCaretColor(QColor(255, 0, 255));
    focus(*view);
    view->feed(std::string_view(c.select));
    ASSERT_TRUE(
        runEventsUntil([&, &view = view] { return caret(*view).cursorStyle() == c.style; }));
    QImage image = caretImage(*view);
    EXPECT_EQ(image.pixelColor(c.on), QColor(255, 0, 255));
    // The block covers its whole cell and has no clear pixel to test; its (-1, -1) skips this
    // check.
    if (c.off.x() >= 0) {
      EXPECT_NE(image.pixelColor(c.off), QColor(255, 0, 255));
    }

    // Without focus each style turns into the same frame: the corner is painted and the middle is
    // clear, even for the block, which filled (4, 8) a moment ago.
    view->clearFocus();
    settle(*view);
    EXPECT_FALSE(caret(*view).blinking());
    image = caretImage(*view);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 255)) << "frame";
    EXPECT_NE(image.pixelColor(4, 8), QColor(255, 0, 255)) << "hollow";

    // With focus tracking off, the caret goes back to its own shape although the view is still
    // unfocused.
    view->setCaretViewTracksFocus(false);
    image = caretImage(*view);
    EXPECT_EQ(image.pixelColor(c.on), QColor(255, 0, 255));
  }
}

TEST(Caret, ABlockCaretShowsTheCharacterUnderIt) {
  auto [view, host] = makeView(20, 5);
  focus(*view);
  // Printing W moves the caret one column on; the cursor-left sequence puts it back on the W.
  view->feed(std::string_view("W\x1b[D"));
  settle(*view);
  EXPECT_EQ(caret(*view).character(), "W");
  // The caret is on the W, so the invisible Z (SGR 8) replaces it before the caret steps back onto
  // that cell.
  view->feed(std::string_view("\x1b[8mZ\x1b[D"));
  settle(*view);
  EXPECT_EQ(caret(*view).character(), " ") << "invisible text stays hidden";
}

TEST(Caret, StaysSolidAfterInputThenBlinks) {
  auto [view, host] = makeView(20, 5);
  focus(*view);
  ASSERT_EQ(caret(*view).cursorStyle(), CursorStyle::blinkBlock);
  // Wait until the caret has begun to fade, so that the return to full opacity after the input is
  // a real change.
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return caret(*view).opacity() < 1; }));
  view->send(std::string_view("x"));
  QElapsedTimer elapsed;
  elapsed.start();
  // No events run between send() and this check, so the input itself must restore the opacity, not
  // a later timer.
  EXPECT_EQ(caret(*view).opacity(), 1);
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return caret(*view).opacity() < 1; }));
  // The stopwatch starts slightly after the input did, hence the 50 ms of slack.
  EXPECT_GE(elapsed.elapsed(), view::CaretWidget::blinkHalfPeriodMs - 50);

  // A steady style stops blinking at full strength.
  view->feed(std::string_view("\x1b[2 q"));
  ASSERT_TRUE(runEventsUntil(
      [&, &view = view] { return caret(*view).cursorStyle() == CursorStyle::steadyBlock; }));
  EXPECT_FALSE(caret(*view).blinking());
  EXPECT_EQ(caret(*view).opacity(), 1);
}

// The phase of a blink from its start: whole steps, each with the opacity of the fade's eased
// curve at its start, and the time to the next step that changes it.
TEST(Caret, BlinkPhasesStepAtTheHalfPeriodsAndNameTheNextChange) {
  using Caret = view::CaretWidget;
  constexpr std::int64_t ms = 1'000'000;
  constexpr std::int64_t step = Caret::blinkHalfPeriodMs * ms / Caret::blinkStepsPerFade;
  // Built from the step, so the cases below fall exactly on step boundaries.
  constexpr std::int64_t cycle = 2 * Caret::blinkStepsPerFade * step;
  // The second half of the cycle mirrors the first. With n = 4, step 2 gives t = 0.5 and opacity
  // 0.75, and step 6 folds back to 2 and gives the same.
  const auto eased = [](int k) {
    const int n = Caret::blinkStepsPerFade;
    const double t = static_cast<double>(k <= n ? k : 2 * n - k) / n;
    return 1 - t * t;
  };
  struct Case {
    std::int64_t elapsed;
    double opacity;
    // Counts to the next change of opacity, not merely the next step: 300 ms before the start it
    // is 300 ms plus a step, because the first step is still fully shown.
    std::int64_t untilChange;
  } cases[] = {
      {-300 * ms, 1, 300 * ms + step}, // not started: shown, and through the first step
      {0, 1, step},
      {step - 1, 1, 1},
      {step, eased(1), step},
      {step + 5, eased(1), step - 5},
      {Caret::blinkHalfPeriodMs * ms, 0, step}, // out at the half period
      {cycle - step, eased(2 * Caret::blinkStepsPerFade - 1), step},
      {cycle, 1, step}, // a whole cycle
      {1000 * cycle + step, eased(1), step},
  };
  for (const Case& c : cases) {
    const Caret::BlinkPhase phase = Caret::blinkPhase(c.elapsed);
    EXPECT_NEAR(phase.opacity, c.opacity, 1e-9) << c.elapsed;
    EXPECT_EQ(phase.untilChange, c.untilChange) << c.elapsed;
  }
}

TEST(Caret, BlinkStepsFollowTheClockAndInputRestartsThem) {
  auto [view, host] = makeView(20, 5);
  FakeClock clock;
  clock.install(*view);
  focus(*view);
  view::CaretWidget& c = caret(*view);
  c.startBlinkAnimation(true); // from the fake clock's now
  // Calls blinkStep() directly after moving the clock, so the opacity depends on the fake time and
  // not on when a real timer fires.
  const auto stepTo = [&](std::chrono::nanoseconds by) {
    clock.advance(by);
    c.blinkStep();
    return c.opacity();
  };
  EXPECT_EQ(c.opacity(), 1);
  EXPECT_EQ(stepTo(699ms), 1);
  EXPECT_EQ(stepTo(1ms), 0) << "out at the half period";
  EXPECT_EQ(stepTo(700ms), 1) << "back at the end of the cycle";
  EXPECT_EQ(stepTo(700ms), 0);

  // Input: shown at once and for a half period, then out again.
  view->send(std::string_view("x"));
  // The caret was out just before the input, so a value of 1 shows that the input restarted the
  // cycle.
  EXPECT_EQ(c.opacity(), 1);
  EXPECT_EQ(stepTo(699ms), 1);
  EXPECT_EQ(stepTo(1ms), 0);

  // A steady style: no blinking, full strength whatever the clock says.
  view->feed(std::string_view("\x1b[2 q"));
  ASSERT_TRUE(runEventsUntil([&] { return c.cursorStyle() == CursorStyle::steadyBlock; }));
  EXPECT_FALSE(c.blinking());
  EXPECT_EQ(stepTo(700ms), 1);
}

// A host that sets no colours (the local-process view) still gets a caret that shows on the
// terminal's own background: it takes the terminal's foreground until the host or the program
// names a caret colour.
TEST(Caret, WithoutAHostColourTheCaretTakesTheForeground) {
  auto [view, host] = makeView(20, 5);
  focus(*view);
  view->feed(std::string_view("\x1b[2 q"));
  ASSERT_TRUE(runEventsUntil(
      [&, &view = view] { return caret(*view).cursorStyle() == CursorStyle::steadyBlock; }));
  settle(*view);
  const QPoint inside(4, 2);
  const QRgb foreground = view->nativeForegroundColor().rgb();
  // Guards for the pixel checks: a foreground equal to the background, or to plain black, could
  // match without the caret having taken it.
  EXPECT_NE(foreground, view->nativeBackgroundColor().rgb());
  EXPECT_NE(foreground, qRgb(0, 0, 0));
  EXPECT_EQ(caretImage(*view).pixel(inside), foreground);

  view->feed(std::string_view("\x1b]10;rgb:ff/80/00\x1b\\"));
  EXPECT_TRUE(runEventsUntil([&, &view = view] {
    settle(*view);
    return caretImage(*view).pixelColor(inside) == QColor(255, 128, 0);
  }));
  // OSC 12 names a caret colour, which wins over the foreground. OSC 112 below withdraws it, and
  // the caret returns to the foreground set by OSC 10, not to the one the view started with.
  view->feed(std::string_view("\x1b]12;rgb:00/ff/00\x1b\\"));
  EXPECT_TRUE(runEventsUntil([&, &view = view] {
    settle(*view);
    return caretImage(*view).pixelColor(inside) == QColor(0, 255, 0);
  }));
  view->feed(std::string_view("\x1b]112\x1b\\"));
  EXPECT_TRUE(runEventsUntil([&, &view = view] {
    settle(*view);
    return caretImage(*view).pixelColor(inside) == QColor(255, 128, 0);
  }));
}

// The caret holds the terminal's pixels of its cell and blinks over them by itself: blinking
// draws no terminal rows, and the off phase still shows the character under it.
TEST(Caret, BlinkingLeavesTheTerminalAlone) {
  auto [view, host] = makeView(200, 60);
  focus(*view);
  // Read before any output, so the wait below needs a pause that comes after this point.
  const auto pauses = view->diagnostics().pauses;
  // 59 line feeds in 60 rows fill the screen without scrolling, so row 30 holds text and the caret
  // moved there stands on the 's' of "some".
  for (int row = 0; row < 59; ++row) view->feed(std::string_view("some text on the line\r\n"));
  view->feed(std::string_view("\x1b[30;1H"));
  settle(*view);
  // Let the output's own frames go by first: the frame clock pauses once nothing is left.
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return view->diagnostics().pauses > pauses; }));
  view::CaretWidget& c = caret(*view);
  ASSERT_TRUE(runEventsUntil([&] { return c.hasUnderlay(); }));
  // Reset only once the output's frames are done and the underlay is held, so any render counted
  // from here on would come from the blinking.
  view->resetDiagnostics();
  ASSERT_TRUE(runEventsUntil([&] { return c.opacity() == 0; }, 3s));
  const QImage off = caretImage(*view);
  ASSERT_TRUE(runEventsUntil([&] { return c.opacity() == 1; }, 3s));
  const QImage on = caretImage(*view);
  EXPECT_EQ(view->diagnostics().renders, 0u);
  EXPECT_NE(off, on);
  // The corner pixel stands for the background; one pixel of another colour is enough to prove
  // that a glyph is drawn.
  const QRgb background = off.pixel(0, 0);
  bool glyph = false;
  for (int y = 0; y < off.height() && !glyph; ++y)
    for (int x = 0; x < off.width() && !glyph; ++x) glyph = off.pixel(x, y) != background;
  EXPECT_TRUE(glyph) << "the 's' under the caret shows in the off phase";
}

TEST(TextBlink, BlinksOnlyWhileBlinkingTextIsOnScreen) {
  auto [view, host] = makeView(20, 5);
  focus(*view);
  EXPECT_FALSE(view->textBlinkRunning());
  view->feed(std::string_view("plain\r\n\x1b[5mblink\x1b[0m"));
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return view->textBlinkRunning(); }));
  EXPECT_TRUE(view->textBlinkVisible());
  // Reset while the text is visible, so the render expected below comes after the blinking began.
  // Unlike the caret, blinking text has to be redrawn by the terminal.
  view->resetDiagnostics();
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return !view->textBlinkVisible(); }, 2s));
  settle(*view);
  EXPECT_GE(view->diagnostics().renders, 1u);

  view->feed(std::string_view("\x1b[2J"));
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return !view->textBlinkRunning(); }));
  // The off phase was seen above, so stopping must also bring the phase back to visible.
  EXPECT_TRUE(view->textBlinkVisible());
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Reports with different ids make separate records. When the process exits, the one still working
// is dropped and the finished one stays until it is cleared.
TEST(ProgramStatus, TheViewKeepsTheLatestRecordsAndEndsThem) {
  auto [view, host] = makeView(20, 5);
  view->feed(std::string_view("\x1b]7501;state=working:id=a\a\x1b]7501;state=done:id=b\a"));
  ASSERT_TRUE(
      runEventsUntil([&, &view = view] { return view->programStatusRecords().size() == 2; }));
  view->programStatusProcessExited();
  ASSERT_TRUE(
      runEventsUntil([&, &view = view] { return view->programStatusRecords().size() == 1; }));
  EXPECT_EQ(view->programStatusRecords()[0].id, "b");
  view->clearProgramStatus("");
  ASSERT_TRUE(runEventsUntil([&, &view = view] { return view->programStatusRecords().empty(); }));
}

} // namespace
} // namespace vantrel::testing
