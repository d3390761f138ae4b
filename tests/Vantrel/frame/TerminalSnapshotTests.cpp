// The terminal snapshot: which rows a refresh copies, revisions, style, cursor and colours.
#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "tests/Vantrel/frame/FrameTestSupport.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::RecordingTerminal;

// Refreshes a snapshot from a terminal step by step and checks what each refresh touched. A
// refresh needs the terminal lock; it copies rows that show new content and raises the revision of
// rows whose content or look changed. The snapshot lives on between refreshes, so each check
// depends on the state the previous refresh left, and many tests refresh once at the start to get
// past the first full copy. While a synchronized update is open, refresh returns true and keeps
// the old picture.
class TerminalSnapshotTests : public ::testing::Test {
protected:
  bool refresh(const SnapshotSelectionState& selection = {}) {
    return terminal.terminalLock().with(
        [&] { return snapshot.refresh(terminal, view, selection, false); });
  }
  std::vector<std::uint64_t> revisions() const {
    std::vector<std::uint64_t> out;
    for (const auto& row : snapshot.rows) out.push_back(row->revision);
    return out;
  }
  std::string rowText(std::size_t index) const {
    const auto& row = *snapshot.rows[index];
    std::string text;
    for (std::int64_t c = 0; c < row.line->count(); ++c) {
      const PackedCell cell = row.line->packedCell(c);
      if (cell.widthCode() == 2) continue;
      text += snapshot.cellText(c, cell, row);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  RecordingTerminal terminal{10, 5};
  TerminalSnapshot snapshot;
  FrameViewState view;
};

TEST_F(TerminalSnapshotTests, FirstRefreshCopiesEveryRowThenOnlyEditedOnes) {
  terminal.feedLocked("ab\r\ncd\r\nef");
  EXPECT_FALSE(refresh());
  EXPECT_TRUE(snapshot.appearanceChanged);
  EXPECT_EQ(snapshot.lastCopiedRows, 5);
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>(5, 1));
  EXPECT_EQ(rowText(1), "cd");

  refresh();
  EXPECT_FALSE(snapshot.appearanceChanged);
  EXPECT_EQ(snapshot.lastCopiedRows, 0);
  // Revisions count changes to a row, not refreshes, so they stay at 1 when nothing was edited.
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>(5, 1));

  terminal.feedLocked("\x1b[2;1HX"); // edits one cell of row 1
  refresh();
  EXPECT_EQ(snapshot.lastCopiedRows, 1);
  // The edit of one cell copies its whole row and raises only that row's revision from 1 to 2.
  EXPECT_EQ(revisions(), (std::vector<std::uint64_t>{1, 2, 1, 1, 1}));
  EXPECT_EQ(rowText(1), "Xd");
}

TEST_F(TerminalSnapshotTests, StyleOrPaletteChangesBumpEveryRowWithoutCopying) {
  refresh();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"selection",
       [&] {
         // The later cases refresh with the default selection, so the blink case also drops this
         // one. Two changes in one refresh still raise each revision by just 1.
         refresh(SnapshotSelectionState{true, {0, 0}, {3, 1}, false});
       }},
      {"blink phase",
       [&] {
         view.textBlinkVisible = !view.textBlinkVisible;
         refresh();
       }},
      {"palette",
       [&] {
         terminal.feedLocked("\x1b]4;1;rgb:12/34/56\x1b\\");
         refresh();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = revisions();
    c.change();
    EXPECT_TRUE(snapshot.appearanceChanged);
    EXPECT_EQ(snapshot.lastCopiedRows, 0);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(revisions()[i], before[i] + 1);
  }
}

TEST_F(TerminalSnapshotTests, SynchronizedOutputLeavesEverythingAsItWas) {
  terminal.feedLocked("one");
  refresh();
  // The first refresh sets appearanceChanged and the second clears it, so the flag is already
  // false before the update opens.
  refresh();
  terminal.feedLocked("\x1b[?2026h\r\ntwo");
  view.textBlinkVisible = false;
  EXPECT_TRUE(refresh());
  EXPECT_FALSE(snapshot.appearanceChanged);
  EXPECT_EQ(rowText(1), "");
  // The view's blink phase changed as well, but the style keeps its old value: view changes are
  // held back along with the terminal's rows.
  EXPECT_TRUE(snapshot.style.textBlinkVisible);
}

TEST_F(TerminalSnapshotTests, ScrollingBackReusesRowObjects) {
  // Each line ends with a line break, so the cursor stands on a ninth, blank line and the screen
  // shows line4 to line7 above it. One step back therefore starts at line3.
  for (int i = 0; i < 8; ++i) terminal.feedLocked("line" + std::to_string(i) + "\r\n");
  refresh();
  std::vector<const TerminalSnapshot::Row*> objects;
  for (const auto& row : snapshot.rows) objects.push_back(row.get());
  terminal.terminalLock().with([&] { terminal.buffer().setYDisp(terminal.buffer().yDisp() - 1); });
  refresh();
  // Each position keeps its own row object and takes in another line, so a pointer to a row stays
  // valid across the scroll but its content does not stay the same.
  for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(snapshot.rows[i].get(), objects[i]);
  EXPECT_EQ(rowText(0), "line3");
  EXPECT_EQ(snapshot.lastCopiedRows, 5); // every row now shows another line
}

TEST_F(TerminalSnapshotTests, ClusterCellsKeepTheirTextForTheLeadColumnOnly) {
  terminal.feedLocked("a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"); // thumbs up with a skin tone
  refresh();
  const auto& row = *snapshot.rows[0];
  ASSERT_EQ(row.resolvedText.count(1), 1u);
  EXPECT_EQ(row.resolvedText.at(1), "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
  // The character covers columns 1 and 2, and its text is stored once, under column 1. A lookup at
  // the second column finds no entry.
  EXPECT_EQ(row.resolvedText.count(2), 0u);
  EXPECT_EQ(snapshot.cellText(1, row.line->packedCell(1), row), row.resolvedText.at(1));
}

TEST_F(TerminalSnapshotTests, CursorCases) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t logicalCol;
    std::int64_t columnWidth;
    std::int8_t caretWidth;
    std::string character;
    bool hidden;
  };
  // Columns count from 1 in the escape sequences and from 0 in the results. On the second half of
  // a wide character the cursor stays at column 1, with a caret width of 0 and a space as its
  // character. In the hidden case the x moves the cursor to column 1, which is blank.
  const Case cases[] = {
      {"plain", "ab\x1b[1;2H", 1, 1, 1, "b", false},
      {"wide lead", "\xE4\xB8\xAD\x1b[1;1H", 0, 2, 2, "\xE4\xB8\xAD", false},
      {"wide spacer", "\xE4\xB8\xAD\x1b[1;2H", 1, 1, 0, " ", false},
      {"blank", "\x1b[1;5H", 4, 1, 1, " ", false},
      {"hidden", "x\x1b[?25l", 1, 1, 1, " ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTerminal fresh{10, 5};
    TerminalSnapshot s;
    fresh.feedLocked(c.bytes);
    fresh.terminalLock().with([&] { s.refresh(fresh, view, {}, false); });
    ASSERT_TRUE(s.cursor.has_value());
    EXPECT_EQ(s.cursor->logicalCol, c.logicalCol);
    EXPECT_EQ(s.cursor->visualCol, c.logicalCol);
    EXPECT_EQ(s.cursor->columnWidth, c.columnWidth);
    EXPECT_EQ(s.cursor->renderData.width, c.caretWidth);
    EXPECT_EQ(s.cursor->renderData.character, c.character);
    EXPECT_EQ(s.cursor->hidden, c.hidden);
  }
}

TEST_F(TerminalSnapshotTests, NativeColoursAreCachedUntilThePaletteChanges) {
  refresh();
  const SnapshotNativeColors* first = &snapshot.resolveNativeColors(view.appearance);
  const auto red = first->ansiColors.at(1);
  // The same address shows that the second call returned the stored colours.
  EXPECT_EQ(&snapshot.resolveNativeColors(view.appearance), first);
  EXPECT_EQ(snapshot.resolveNativeColors(view.appearance).ansiColors.at(1), red);
  terminal.feedLocked("\x1b]4;1;rgb:ff/00/00\x1b\\");
  // A palette change in the terminal reaches the snapshot only through a refresh. The cached
  // colours and the render context must then both show the new red, where ff becomes 1.0.
  refresh();
  EXPECT_EQ(snapshot.resolveNativeColors(view.appearance).ansiColors.at(1),
            (SrgbColor{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(snapshot.renderContext->ansiColors.at(1), (SrgbColor{1.0f, 0.0f, 0.0f, 1.0f}));
}

TEST(TerminalSnapshotDeathTests, RefreshWithoutTheLockStopsTheProcess) {
  EXPECT_DEATH(
      {
        RecordingTerminal terminal;
        TerminalSnapshot snapshot;
        snapshot.refresh(terminal, FrameViewState{}, {}, false);
      },
      "");
}

} // namespace
} // namespace vantrel
