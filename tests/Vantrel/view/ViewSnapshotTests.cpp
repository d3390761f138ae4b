// What a host reads and switches on a view's terminal: screen text and state snapshots,
// prompt navigation, resets, options, OSC observation, and the hops the calls count.
#include "Vantrel/core/sync/Profiling.hpp"
#include "ViewTestSupport.hpp"

#include <QLabel>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace vantrel {
namespace {

using namespace testing;

// 20 × 24, lines "row 0" … "row 39": the screen shows rows 16 to 39.
ViewFixture fortyRows() {
  ViewFixture fx = makeView(20, 24);
  std::string output;
  // The line break goes before each row but the first, so no blank row follows "row 39" and the
  // screen starts at 40 - 24 = row 16.
  for (int i = 0; i < 40; ++i) output += (i ? "\r\nrow " : "row ") + std::to_string(i);
  fx.view->feed(output);
  settle(*fx.view);
  return fx;
}

TEST(ViewSnapshots, VisibleRowsAreClampedToTheScreen) {
  ViewFixture fx = fortyRows();
  struct Case {
    std::int64_t start, end;
    std::vector<std::string> expected;
  };
  // Expected text for screen rows `from` up to but not including `to`; screen row 0 holds "row
  // 16".
  auto rows = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("row " + std::to_string(16 + i));
    return out;
  };
  // The range is half open and cut to 0 to 24: -5 to 3 gives rows 16 to 18, and 10 to 100 gives
  // rows 26 to 39. Ranges wholly outside the screen, or with the end before the start, give an
  // empty list.
  const Case cases[] = {
      {-5, 3, rows(0, 3)}, {10, 100, rows(10, 24)}, {30, 40, {}}, {5, 2, {}}, {-9, -1, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fx.view->visibleRowsText(c.start, c.end), c.expected) << c.start << "..<" << c.end;
}

TEST(ViewSnapshots, StateFollowsTheViewportAndTheTerminal) {
  ViewFixture fx = fortyRows();
  // One more line makes 41 rows, so the live screen starts at row 17 and scrolling up by five
  // leaves row 12 on top.
  fx.view->feed(std::string_view("\x1b[?2004h\r\n界x"));
  settle(*fx.view);
  fx.view->scrollUp(5);
  settle(*fx.view);
  const TerminalViewStateSnapshot state = fx.view->terminalStateSnapshot();
  EXPECT_EQ(state.dimensions, (TerminalDimensions{20, 24}));
  EXPECT_EQ(state.viewportRow, 12);
  // The wide character takes two cells and "x" one, so the cursor is at column 3. Its row counts
  // from the top of the live screen and stays 23 although the viewport has moved.
  EXPECT_EQ(state.cursor, (Position{3, 23}));
  EXPECT_TRUE(state.bracketedPasteMode);
  ASSERT_EQ(state.visibleRows.size(), 24u);
  // Row numbers in the snapshot count from the top of the viewport, not from the start of the
  // buffer.
  EXPECT_EQ(state.visibleRows.front().row, 0);
  EXPECT_EQ(state.visibleRows.front().text, "row 12");
  EXPECT_FALSE(state.visibleRows.front().isWrapped);
  // One width per column of the grid, including the blank cells after the six characters of text.
  EXPECT_EQ(state.visibleRows.front().cellWidths.size(), 20u);

  fx.view->scrollDown(5);
  const TerminalViewStateSnapshot bottom = fx.view->terminalStateSnapshot();
  const TerminalVisibleRowSnapshot& last = bottom.visibleRows.back();
  EXPECT_EQ(last.text, "界x");
  // The wide character reports 2 and the cell it covers 0, then "x" and a blank cell 1 each, so
  // the widths still add up to columns.
  EXPECT_EQ((std::vector<int>(last.cellWidths.begin(), last.cellWidths.begin() + 4)),
            (std::vector<int>{2, 0, 1, 1}));

  const auto input = fx.view->terminalInputStateSnapshot();
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->bracketedPasteMode);
  EXPECT_FALSE(input->isAlternateBuffer);
  const auto content = fx.view->terminalContentSnapshot(TerminalContentRegion::viewport());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->rows.size(), 24u);
  // Covers the scrollback as well as the screen, and ends each line with a newline; the first 12
  // bytes are therefore two lines of six.
  const std::vector<std::uint8_t> data =
      fx.view->getBufferAsData(Terminal::BufferKind::normal, TextEncoding::utf8);
  const std::string text(data.begin(), data.end());
  EXPECT_EQ(text.substr(0, 12), "row 0\nrow 1\n");
  EXPECT_NE(text.find("row 39\n界x\n"), std::string::npos);
}

TEST(ViewSnapshots, PromptNavigationLooksAroundTheViewportTop) {
  ViewFixture fx = makeView(20, 5);
  std::string output;
  for (int i = 0; i < 30; ++i)
    output += (i % 10 == 0 ? "\x1b]133;A\x07$ cmd" : "out") + std::string("\r\n");
  fx.view->feed(output);
  settle(*fx.view);
  // Prompts on rows 0, 10 and 20; 31 lines, the screen shows 26 to 30.
  EXPECT_EQ(fx.view->previousSemanticPromptRow(), 20);
  // The live screen starts at row 26, past the last prompt, so there is nothing further down to
  // find.
  EXPECT_EQ(fx.view->nextSemanticPromptRow(), std::nullopt);
  // Row 10 is itself a prompt. The search leaves out the row at the top in both directions, so
  // repeated steps move on instead of finding the same prompt again.
  fx.view->scrollTo(10);
  EXPECT_EQ(fx.view->previousSemanticPromptRow(), 0);
  EXPECT_EQ(fx.view->nextSemanticPromptRow(), 20);
  fx.view->scrollTo(0);
  EXPECT_EQ(fx.view->previousSemanticPromptRow(), std::nullopt);
  EXPECT_EQ(fx.view->nextSemanticPromptRow(), 10);
  // The prompts belong to the normal buffer; while the alternate screen is shown neither direction
  // finds them.
  fx.view->feed(std::string_view("\x1b[?1049h"));
  settle(*fx.view);
  EXPECT_EQ(fx.view->nextSemanticPromptRow(), std::nullopt);
  EXPECT_EQ(fx.view->previousSemanticPromptRow(), std::nullopt);
}

TEST(ViewSnapshots, ResetsGoThroughTheFeedPath) {
  ViewFixture fx = makeView(20, 5);
  fx.view->feed(std::string_view("\x1b[?1hkept"));
  settle(*fx.view);
  ASSERT_TRUE(fx.view->terminalInputStateSnapshot()->applicationCursor);
  // A soft reset turns the mode off but leaves the text, while the full reset further down clears
  // the text too. Each is settled before the state is read because it passes through the same path
  // as output.
  fx.view->softReset();
  settle(*fx.view);
  EXPECT_FALSE(fx.view->terminalInputStateSnapshot()->applicationCursor);
  EXPECT_EQ(fx.view->visibleRowsText(0, 1), std::vector<std::string>{"kept"});
  fx.view->resetToInitialState();
  settle(*fx.view);
  // A cleared row comes back as one empty string, not as a missing row.
  EXPECT_EQ(fx.view->visibleRowsText(0, 1), std::vector<std::string>{""});
}

TEST(ViewSnapshots, OptionsAreStoredAndRedrawn) {
  ViewFixture fx = makeView(20, 5);
  // Zero and negative limits are both raised to 1, so a paragraph always covers at least one row.
  for (std::int64_t rows : {0, -3}) {
    fx.view->setMaximumBidiParagraphRows(rows);
    EXPECT_EQ(fx.view->maximumBidiParagraphRows(), 1);
  }
  fx.view->setMaximumBidiParagraphRows(40);
  EXPECT_EQ(fx.view->maximumBidiParagraphRows(), 40);

  fx.view->setAnsi256PaletteStrategy(Ansi256PaletteStrategy::xterm);
  EXPECT_EQ(fx.view->ansi256PaletteStrategy(), Ansi256PaletteStrategy::xterm);
  EXPECT_EQ(fx.view->terminalStateSnapshot().ansi256PaletteStrategy, Ansi256PaletteStrategy::xterm);

  fx.view->setCursorStyle(CursorStyle::steadyBar);
  EXPECT_EQ(fx.view->terminalStateSnapshot().cursorStyle, CursorStyle::steadyBar);

  // Kitty keyboard flags of the screen shown.
  fx.view->feed(std::string_view("\x1b[>5u"));
  settle(*fx.view);
  EXPECT_EQ(fx.view->keyboardEnhancementFlags(), 5u);
  fx.view->feed(std::string_view("\x1b[?1049h"));
  settle(*fx.view);
  // Each screen keeps its own flags: the 5 was set on the normal screen, and the alternate screen
  // starts from 0.
  EXPECT_EQ(fx.view->keyboardEnhancementFlags(), 0u);
}

TEST(ViewSnapshots, SwitchingHyperlinksAlwaysDropsTheHighlightAndPreview) {
  ViewFixture fx = makeView(40, 5);
  fx.view->feed(std::string_view("\x1b]8;;https://example.com\x07link\x1b]8;;\x07"));
  settle(*fx.view);
  // Setting true first repeats the current value, which shows that the clearing does not depend on
  // a change.
  for (bool value : {true, false}) {
    fx.view->setEnableOsc8Hyperlinks(true);
    // The part before the semicolon holds the OSC 8 link parameters, empty here.
    fx.view->previewUrl(";https://example.com");
    ASSERT_NE(fx.view->urlPreview(), nullptr);
    EXPECT_EQ(fx.view->urlPreview()->font(), TerminalView::urlPreviewFont());
    EXPECT_EQ(fx.view->urlPreview()->font().pointSizeF(), 12);
    fx.view->setEnableOsc8Hyperlinks(value); // the same value the first time
    EXPECT_EQ(fx.view->urlPreview(), nullptr);
    EXPECT_FALSE(fx.view->linkHighlightRange());
    EXPECT_EQ(fx.view->enableOsc8Hyperlinks(), value);
  }
}

TEST(ViewSnapshots, OscObserversSeeEverySequenceUntilCancelled) {
  ViewFixture fx = makeView(20, 5);
  // Guards `seen` on both sides, so the test holds whichever thread the observer is called on.
  std::mutex lock;
  std::vector<TerminalOscEvent> seen;
  auto observation = fx.view->observeOscEvents([&](const TerminalOscEvent& event) {
    std::lock_guard guard(lock);
    seen.push_back(event);
  });
  fx.view->feed(std::string_view("ab\x1b]2;title\x07"));
  settle(*fx.view);
  ASSERT_TRUE(runEventsUntil([&] {
    std::lock_guard guard(lock);
    return !seen.empty();
  }));
  {
    std::lock_guard guard(lock);
    // The event carries the code 2, the bytes after its semicolon and the cursor at that moment,
    // column 2 after "ab".
    EXPECT_EQ(seen.front(), (TerminalOscEvent{2, {'t', 'i', 't', 'l', 'e'}, Position{2, 0}}));
  }
  // From here the second title must leave the count at one.
  observation->cancel();
  fx.view->feed(std::string_view("\x1b]2;again\x07"));
  settle(*fx.view);
  std::lock_guard guard(lock);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ViewSnapshots, SearchAndSelectionCallsCountTheirHopsWhenAsked) {
  ViewFixture fx = fortyRows();
  TerminalProfiling::overrideSwitches({true, true});
  TerminalProfiling::reset();
  // With no selection the search starts at the top and finds row 3, which lies above the screen.
  // The view then has to scroll to it, and that is what makes the reveal appear in the report.
  fx.view->findNext("row 3", {}, true);
  fx.view->selectionActive();
  fx.view->enableOsc8Hyperlinks();
  const std::string report = TerminalProfiling::hopReport();
  // The switches are shared by the whole process, so they go off before the checks. The report has
  // already been copied by then.
  TerminalProfiling::overrideSwitches({false, false});
  for (const char* name : {"findNext(_:options:scrollToResult:)", "scrollToReveal(row:)",
                           "selectionActive", "enableOsc8Hyperlinks"})
    EXPECT_NE(report.find(name), std::string::npos) << name << " in\n" << report;
  TerminalProfiling::reset();
  // The same find with counting off has to leave the report empty; the reset above removed what
  // the first part had collected.
  fx.view->findNext("row 3", {}, true);
  EXPECT_EQ(TerminalProfiling::hopReport(), "");
}

} // namespace
} // namespace vantrel
