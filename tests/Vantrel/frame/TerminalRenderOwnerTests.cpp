// The render owner: feeding through it, the watchdog hand-off, sessions, renderers and frame
// preparation, on the manual clock.
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/frame/TerminalRenderOwner.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Feeds text and escape sequences through a render owner into a real terminal and checks the
// frames, replies, mailbox entries and watchdog counts that result. The fixture attaches a 10 by 5
// terminal with a selection; feedText parses the bytes and keeps the watchdog informed, and
// prepareFrame turns changed rows into a region and effects for the view. No frame comes out while
// a synchronized update is open, unless the request also resizes. The watchdog's time moves only
// when a test advances the manual loop. Binding or unbinding a renderer must happen without the
// terminal lock.
class ReplyDelegate : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t> data) override {
    replies.append(data.begin(), data.end());
  }
  std::string replies;
};

// With frameStuck set, the wait for the frame in flight fails at once instead of using up its
// timeout, so a stuck renderer costs the tests no time.
class TestRenderer : public FrameRenderer {
public:
  bool waitForFrameInFlight(std::chrono::nanoseconds) override { return !frameStuck; }
  void draw() override { draws += 1; }
  bool frameStuck = false;
  int draws = 0;
};

class TestSelection : public SelectionService {};

// The loop is declared before the owner that is built on it, so it is constructed first and
// destroyed last.
class TerminalRenderOwnerTests : public ::testing::Test {
protected:
  void SetUp() override {
    TerminalOptions options;
    options.cols = 10;
    options.rows = 5;
    terminal = owner.makeTerminal(delegate, options);
    terminal->terminalLock().with(
        [&] { TerminalTestAccess(*terminal).core().registerSelection(*selection); });
    owner.attach(terminal, selection, nullptr);
    view.viewBounds = FrameRect{0, 0, 80, 80};
    view.viewFrameHeight = 80;
    // Five rows of 16 fill the 80-high view exactly, so row r starts at y = 16 * r. The region
    // checks rest on this.
    view.cellHeight = 16;
    view.notifyUpdateChanges = true;
  }
  // Undoes the registration from SetUp while the fixture still holds both objects; its selection
  // pointer is released before its terminal pointer.
  void TearDown() override {
    terminal->terminalLock().with(
        [&] { TerminalTestAccess(*terminal).core().unregisterSelection(*selection); });
  }

  std::optional<PreparedFrame> prepare(std::optional<FrameTerminalSize> size = std::nullopt) {
    return owner.prepareFrame(FrameRequest{view, size, true, true});
  }
  // Takes the terminal lock itself, so call it without holding the lock. A row that has no line
  // gives an empty string.
  std::string screenRow(std::int64_t r) {
    return terminal->terminalLock().with([&] {
      std::string text;
      BufferLine* line = TerminalTestAccess(*terminal).core().getLine(LineOffset{r});
      for (std::int64_t c = 0; line && c < line->count(); ++c) {
        std::string t = TerminalTestAccess(*terminal).core().cellArena().text(line->packedCell(c));
        // A cell without text, or with a single NUL, reads as a space, so gaps keep their column
        // and only trailing blanks are cut.
        text += t.empty() || t == std::string(1, '\0') ? " " : t;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    });
  }

  ManualRunLoop timers;
  TerminalRenderOwner owner{timers};
  std::shared_ptr<ReplyDelegate> delegate = std::make_shared<ReplyDelegate>();
  std::shared_ptr<ViewTerminal> terminal;
  std::shared_ptr<TestSelection> selection = std::make_shared<TestSelection>();
  FrameViewState view;
};

TEST(TerminalRenderOwnerSessionTests, FeedBeforeAttachParsesNothing) {
  ManualRunLoop timers;
  TerminalRenderOwner owner(timers);
  // feedText has three answers: nullopt when no terminal is attached, true when a synchronized
  // update is open after the feed, and false when none is.
  EXPECT_EQ(owner.feedText("hello"), std::nullopt);
  EXPECT_EQ(owner.prepareFrame(FrameRequest{}), std::nullopt);
  EXPECT_EQ(owner.terminalSize(), (FrameTerminalSize{0, 0}));
  EXPECT_TRUE(owner.screenRowTexts(0, 5).empty());
  const TerminalViewStateSnapshot empty = owner.contentSnapshot();
  EXPECT_EQ(empty, TerminalViewStateSnapshot{});
  EXPECT_TRUE(empty.currentBidiState.autodetectDirection);
  EXPECT_EQ(empty.cursorStyle, CursorStyle::blinkBlock);
  EXPECT_EQ(empty.ansi256PaletteStrategy, Ansi256PaletteStrategy::base16Lab);
}

TEST_F(TerminalRenderOwnerTests, StuckSynchronizedUpdateShowsAfterTheTimeout) {
  prepare();
  EXPECT_EQ(owner.feedText("\x1b[?2026h"), true);
  EXPECT_EQ(owner.feedText("hello"), true);
  EXPECT_EQ(prepare(), std::nullopt); // no frame while the update is open
  timers.advance(1s);
  // The second feed belongs to the update that is already armed, so armed stays at 1 and nothing
  // is re-armed.
  EXPECT_EQ(owner.synchronizedOutputWatchdog().counters(),
            (SynchronizedOutputWatchdogCounts{.armed = 1, .fired = 1}));
  auto frame = prepare();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(screenRow(0), "hello");
}

// A terminal busy on another thread (one sequence of millions of fields, say) does not hold the
// frame: it comes back empty, and the resize and the whole-screen redraw it was asked for wait
// for the next one; a bound renderer redraws the snapshot it has, and the grid's size is the one
// last known.
TEST_F(TerminalRenderOwnerTests, AFrameDoesNotWaitForABusyTerminal) {
  auto renderer = std::make_shared<TestRenderer>();
  owner.bindRenderer(renderer, true);
  prepare();
  std::mutex gate;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  bool timedOut = false;
  // If a call on the main thread did wait for the terminal lock, the wait below would give up
  // after 30 s, set timedOut and let the lock go, so the test would fail rather than hang.
  std::thread busy([&] {
    terminal->terminalLock().with([&] {
      // The wait gives up only the gate mutex. The terminal lock around it stays held until
      // release is set or the time runs out.
      std::unique_lock guard(gate);
      held = true;
      changed.notify_all();
      // Long enough that a frame which waited would be seen to.
      timedOut = !changed.wait_for(guard, 30s, [&] { return release; });
    });
  });
  {
    // Goes on only once the other thread holds the terminal lock; without this the frame request
    // could get the lock first and succeed.
    std::unique_lock guard(gate);
    changed.wait(guard, [&] { return held; });
  }
  const auto frame =
      owner.prepareFrame(FrameRequest{view, FrameTerminalSize{8, 4}, true, true, true});
  // Read before the release, so these values show what the refused frame left behind for a later
  // one.
  const auto [waiting, whole] = owner.mailbox().with([](auto& box) {
    return std::pair{box.pendingSize, box.wholeScreen};
  });
  owner.discardPreparedFrame();
  const bool redrawn = owner.refreshSnapshot(view);
  const FrameTerminalSize size = owner.terminalSize();
  {
    std::lock_guard guard(gate);
    release = true;
  }
  changed.notify_all();
  // Checks that can return early must stay after the join: leaving the test with a joinable
  // std::thread would terminate the process. The join also makes it sound to read timedOut here
  // without the gate.
  busy.join();
  EXPECT_FALSE(timedOut) << "the main thread waited for the busy terminal";
  EXPECT_EQ(frame, std::nullopt);
  EXPECT_EQ(waiting, (FrameTerminalSize{8, 4}));
  EXPECT_TRUE(whole);
  EXPECT_TRUE(redrawn);
  EXPECT_EQ(size, (FrameTerminalSize{10, 5})); // the last size known

  // The test passes the waiting size back in the new request, and the frame carries out the resize
  // from 10 by 5 to 8 by 4.
  const auto next = prepare(waiting);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->mainEffects.resizedTo, (FrameTerminalSize{8, 4}));
  EXPECT_EQ(owner.terminalSize(), (FrameTerminalSize{8, 4}));
  // With nothing changed, a whole-screen request still redraws every row.
  ASSERT_TRUE(prepare().has_value());
  const auto again = owner.prepareFrame(FrameRequest{view, std::nullopt, true, false, true});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->region, view.viewBounds);
}

TEST_F(TerminalRenderOwnerTests, ClosingInTheNextFeedCancels) {
  EXPECT_EQ(owner.feedText("\x1b[?2026h"), true);
  EXPECT_TRUE(owner.synchronizedOutputWatchdog().isArmed());
  EXPECT_EQ(owner.feedText("\x1b[?2026l"), false);
  EXPECT_EQ(owner.synchronizedOutputWatchdog().counters(),
            (SynchronizedOutputWatchdogCounts{.armed = 1, .cancelled = 1}));
}

TEST_F(TerminalRenderOwnerTests, FeedKeepsOrClearsTheSelection) {
  struct Case {
    const char* name;
    const char* output;
    bool stays;
  };
  // Both outputs move the cursor first, counting from 1. The first writes on row index 2, away
  // from the selection; the second writes XY over columns 1 and 2 of row 0, inside the selected
  // stretch from column 1 to 4.
  const Case cases[] = {{"other row", "\x1b[3;1Hzz", true}, {"overwritten", "\x1b[1;2HXY", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner.feedText("\x1b[2J\x1b[Habcdef");
    terminal->terminalLock().with([&] {
      selection->start = {1, 0};
      selection->end = {4, 0};
      TerminalTestAccess(*terminal).core().setSelectionActive(*selection, true);
    });
    owner.feedText(c.output);
    EXPECT_EQ(selection->isActive(), c.stays);
    // The first case leaves the selection active, so it is switched off here and the next case
    // starts from the same state.
    terminal->terminalLock().with(
        [&] { TerminalTestAccess(*terminal).core().setSelectionActive(*selection, false); });
  }
}

TEST_F(TerminalRenderOwnerTests, VisibilityPublishedBeforeASessionIsAppliedOnAttach) {
  TerminalRenderOwner fresh(timers);
  fresh.setVisibility(TerminalVisibility::notVisible);
  // Reports are switched on in the core directly, before the attach, so the attach itself has to
  // send the stored visibility. The replies then hold exactly that one report.
  terminal->terminalLock().with(
      [&] { TerminalTestAccess(*terminal).core().reports.visibilityReportsEnabled = true; });
  fresh.attach(terminal, nullptr, nullptr);
  EXPECT_EQ(delegate->replies, "\x1b[?999;2n");
  EXPECT_EQ(TerminalTestAccess(*terminal).core().reports.reportedVisibility,
            TerminalVisibility::notVisible);
}

TEST_F(TerminalRenderOwnerTests, AttachingAnotherTerminalDropsThePendingUpdate) {
  // Writes an update straight into the owner's slot without giving it to the watchdog, so the test
  // can see whether an attach keeps or clears it.
  auto record = [&] {
    owner.pendingWatchdogUpdate()->with([](auto& p) {
      p = PendingSynchronizedOutputWatchdogUpdate{true, 7};
    });
  };
  auto pending = [&] {
    return owner.pendingWatchdogUpdate()->with([](auto& p) { return p.has_value(); });
  };
  record();
  // Attaching the same terminal again keeps the slot. A different terminal must clear it, because
  // the recorded generation was counted by the old one.
  owner.attach(terminal, selection, nullptr);
  EXPECT_TRUE(pending());
  owner.attach(owner.makeTerminal({}, {}), nullptr, nullptr);
  EXPECT_FALSE(pending());
}

TEST_F(TerminalRenderOwnerTests, MaximumBidiParagraphRows) {
  // The stored value has a lower limit of 1: 0 becomes 1, while 1, 2 and 500 are kept as given.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {500, 500}};
  for (auto [given, stored] : cases) {
    owner.setMaximumBidiParagraphRows(given);
    EXPECT_EQ(TerminalTestAccess(*terminal).core().options().maximumBidiParagraphRows, stored);
  }
}

TEST_F(TerminalRenderOwnerTests, ColourSchemeReportsOnlyWhenAskedAndEnabled) {
  owner.setColorScheme(TerminalColorScheme::light, true);
  EXPECT_EQ(delegate->replies, ""); // the program did not ask for updates
  owner.feedText("\x1b[?2031h");
  // The program has asked for updates by now, but the second argument is false, so the change to
  // dark goes through without a reply.
  owner.setColorScheme(TerminalColorScheme::dark, false);
  EXPECT_EQ(delegate->replies, "");
  owner.setColorScheme(TerminalColorScheme::light, true);
  EXPECT_EQ(delegate->replies, "\x1b[?997;2n");
  delegate->replies.clear();
  // An explicit request sends the current scheme again although nothing has changed since the last
  // report.
  owner.sendColorSchemeReport();
  EXPECT_EQ(delegate->replies, "\x1b[?997;2n");
}

TEST_F(TerminalRenderOwnerTests, PaletteStrategyMarksEveryRow) {
  prepare();
  // Sets the strategy already in use. Even so the next frame covers the whole view, so the call
  // marks rows without comparing old and new values.
  owner.setAnsi256PaletteStrategy(
      TerminalTestAccess(*terminal).core().options().ansi256PaletteStrategy);
  const auto frame = prepare();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->region, view.viewBounds);
}

TEST_F(TerminalRenderOwnerTests, BindingWaitsForTheFrameInFlight) {
  auto first = std::make_shared<TestRenderer>();
  auto second = std::make_shared<TestRenderer>();
  EXPECT_TRUE(owner.bindRenderer(first, true));
  first->frameStuck = true;
  // Both binding and unbinding first need the current renderer's wait to succeed. When it fails
  // they return false and change nothing, so a caller has to try again later.
  EXPECT_FALSE(owner.bindRenderer(second, true)); // the old binding stays
  EXPECT_FALSE(owner.unbindRenderer());
  first->frameStuck = false;
  EXPECT_TRUE(owner.unbindRenderer());
  EXPECT_FALSE(owner.refreshSnapshot(view)); // nothing bound
}

TEST_F(TerminalRenderOwnerTests, RenderPassDrawsTheBoundRenderer) {
  EXPECT_EQ(owner.renderPendingFrame(), std::nullopt); // nothing published
  auto renderer = std::make_shared<TestRenderer>();
  owner.bindRenderer(renderer, true);
  // The render pass takes its view from the mailbox, so until a view state is published there it
  // has nothing to draw, as the first check shows.
  owner.mailbox().with([&](auto& box) {
    box.latestViewState = view;
    box.suppressAccessibility = true;
  });
  owner.feedText("x");
  auto effects = owner.renderPendingFrame();
  ASSERT_TRUE(effects.has_value());
  EXPECT_FALSE(effects->notifyAccessibility); // suppressed for this frame only
  EXPECT_EQ(renderer->draws, 1);
  EXPECT_TRUE(owner.rendererHasPreparedFrame());
  owner.feedText("y");
  // The first pass used up suppressAccessibility, so this one notifies again without the test
  // resetting the flag.
  EXPECT_TRUE(owner.renderPendingFrame()->notifyAccessibility);
  // Drops only the prepared frame. The renderer stays bound, so refreshSnapshot can prepare one
  // again with no new output.
  owner.discardPreparedFrame();
  EXPECT_FALSE(owner.rendererHasPreparedFrame());
  EXPECT_TRUE(owner.refreshSnapshot(view));
  EXPECT_TRUE(owner.rendererHasPreparedFrame());
}

TEST_F(TerminalRenderOwnerTests, RegionsOfDirtyRows) {
  struct Case {
    const char* name;
    const char* position; // the cursor moves first, in a frame of its own
    const char* output;
    bool scrolledBack;
    FrameRect region;
  };
  // A region runs from the first dirty row to one row below the last, cut at the view's edge. Rows
  // 1 and 2 dirty give y = 16 and height 3 * 16 = 48; row 4 has nothing below it, so it gives y =
  // 64 and height 16. Scrolled back, the whole view is redrawn.
  const Case cases[] = {
      {"last row reaches the lower edge", "\x1b[5;1H", "x", false, {0, 64, 80, 16}},
      {"earlier row adds one row below", "\x1b[2;1H", "x", false, {0, 16, 80, 32}},
      {"two rows", "\x1b[2;1H", "x\r\ny", false, {0, 16, 80, 48}},
      {"scrolled back", "\x1b[2;1H", "x", true, {0, 0, 80, 80}},
  };
  // Seven lines on a five-row screen leave yBase at 2, so the last case has an older line to
  // scroll back to.
  owner.feedText("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7");
  prepare();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal->terminalLock().with([&] {
      terminal->buffer().setYDisp(terminal->buffer().yBase() - (c.scrolledBack ? 1 : 0));
    });
    owner.feedText(c.position);
    prepare(); // the scroll and the cursor move
    owner.feedText(c.output);
    auto frame = prepare();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->region, c.region);
  }
}

TEST_F(TerminalRenderOwnerTests, ChangedRangeFollowsNotifyUpdateChanges) {
  owner.feedText("\x1b[2;1H");
  prepare();
  owner.feedText("x");
  // Rows count from 0 here and from 1 in the escape sequence, so row 2 there is row 1 in the
  // range, which names the first and last changed row.
  EXPECT_EQ(prepare()->mainEffects.rangeChanged, (FrameChangedRange{1, 1}));
  view.notifyUpdateChanges = false;
  owner.feedText("\r\nx");
  auto frame = prepare();
  EXPECT_EQ(frame->mainEffects.rangeChanged, std::nullopt);
  EXPECT_EQ(prepare()->mainEffects.rangeChanged, std::nullopt); // nothing dirty
}

TEST_F(TerminalRenderOwnerTests, PendingSizes) {
  // The requested size is the one the terminal already has, so the frame reports no resize.
  auto same = prepare(FrameTerminalSize{10, 5});
  EXPECT_EQ(same->mainEffects.resizedTo, std::nullopt);
  owner.feedText("\x1b[?2026h");
  EXPECT_EQ(prepare(), std::nullopt);
  auto resized = prepare(FrameTerminalSize{12, 6});
  ASSERT_TRUE(resized.has_value()); // a resize during an update still makes a frame
  EXPECT_EQ(resized->mainEffects.resizedTo, (FrameTerminalSize{12, 6}));
  EXPECT_EQ(owner.terminalSize(), (FrameTerminalSize{12, 6}));
}

TEST_F(TerminalRenderOwnerTests, AlternateBufferScrollerAndBlinkRows) {
  owner.feedText("\x1b[?1049h\x1b[3;1H\x1b[5mb\x1b[0m");
  auto frame = prepare();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->mainEffects.scrollPosition, 0);
  EXPECT_EQ(frame->mainEffects.scroller, (ScrollerState{false, 0, 0}));
  EXPECT_EQ(frame->mainEffects.blinkRows, std::vector<std::int64_t>{2});
  // The same list is also left in the mailbox, beside the copy in the frame's effects.
  EXPECT_EQ(owner.mailbox().with([](auto& box) { return box.blinkRows; }),
            std::vector<std::int64_t>{2});
}

TEST_F(TerminalRenderOwnerTests, LockHoldersMayNotBindOrRecordInput) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"bind", [&] { owner.bindRenderer(std::make_shared<TestRenderer>(), true); }},
      {"unbind", [&] { owner.unbindRenderer(); }},
      {"recordUserInput", [&] { terminal->recordUserInput(std::vector<std::uint8_t>{'\r'}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so the lock it takes is never held in this one and
    // the next case starts unlocked.
    EXPECT_DEATH(
        {
          terminal->terminalLock().lock();
          c.call();
        },
        "");
  }
}

TEST_F(TerminalRenderOwnerTests, ScreenRowTextsClampToTheScreen) {
  owner.feedText("a\r\nb\r\nc\r\nd\r\ne");
  using Rows = std::vector<std::pair<std::int64_t, std::string>>;
  struct Case {
    std::int64_t start, end;
    Rows expected;
  };
  // The range is half open and cut to rows 0 up to 5: -5 to 3 becomes 0 to 3, and 3 to 99 becomes
  // 3 to 5. A range that is reversed, empty or wholly outside the screen gives no rows.
  const Case cases[] = {
      {-5, 3, {{0, "a"}, {1, "b"}, {2, "c"}}},
      {2, 2, {}},
      {3, 99, {{3, "d"}, {4, "e"}}},
      {7, 9, {}},
      {2, -1, {}},
      {-3, -1, {}},
      {4, 2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner.screenRowTexts(c.start, c.end), c.expected) << c.start << " ..< " << c.end;
  }
}

TEST_F(TerminalRenderOwnerTests, ContentSnapshotReadsTheShownRows) {
  // A wide character, a soft wrap onto the second row, then the cursor on the third.
  owner.feedText("\x1b[?2004h\xe4\xb8\xadxyz  \x1b[7mmor\x1b[0mtext\r\n  x");
  const TerminalViewStateSnapshot snapshot = owner.contentSnapshot();
  EXPECT_EQ(snapshot.dimensions, (TerminalDimensions{10, 5}));
  EXPECT_EQ(snapshot.cursor, (Position{3, 2}));
  EXPECT_EQ(snapshot.viewportRow, 0);
  EXPECT_TRUE(snapshot.bracketedPasteMode);
  ASSERT_EQ(snapshot.visibleRows.size(), 5u);
  const TerminalVisibleRowSnapshot& first = snapshot.visibleRows[0];
  EXPECT_EQ(first.text, "\xe4\xb8\xadxyz  mor");
  EXPECT_FALSE(first.isWrapped);
  // One entry per column: the wide character has 2 at its first column and 0 at its second, then
  // eight single-width cells follow.
  EXPECT_EQ(first.cellWidths, (std::vector<int>{2, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(snapshot.visibleRows[1].text, "text");
  // The flag sits on the row that continues a line, not on the full row before it.
  EXPECT_TRUE(snapshot.visibleRows[1].isWrapped);
  EXPECT_EQ(snapshot.visibleRows[2].text, "  x");
  EXPECT_EQ(snapshot.visibleRows[4].row, 4);
  EXPECT_EQ(snapshot.visibleRows[4].text, "");
}
} // namespace
} // namespace vantrel
