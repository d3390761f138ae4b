// The debug view over a live terminal: its status line, the ring listed by storage slot and in
// logical order once scrollback has wrapped the ring, and the row prefixes it draws.
#include "Vantrel/view/TerminalDebugView.hpp"
#include "ViewTestSupport.hpp"

#include <QLabel>
#include <algorithm>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;
using view::TerminalDebugView;

TEST(DebugView, WaitsForTheFirstFrameThenShowsTheBuffer) {
  ViewFixture fx = makeView(10, 3);
  TerminalDebugView debug(*fx.view);
  EXPECT_EQ(fx.view->debugView(), &debug);
  EXPECT_EQ(debug.statusLabel()->text(), "WAITING");
  EXPECT_EQ(debug.debugFont().pointSizeF(), 8);

  fx.view->feed(std::string_view("abc\r\n\r\nxy"));
  settle(*fx.view);
  ASSERT_TRUE(debug.latestSnapshot());
  const std::int64_t slotCount = fx.view->terminal()->terminalLock().with(
      [&] { return fx.view->terminal()->buffer().lines().capacity(); });
  EXPECT_EQ(debug.statusLabel()->text().toStdString(),
            "x: 2 y: 2 yDisp: 0 yBase: 0 clc: " + std::to_string(slotCount) + " startIndex: 0");
  const auto& rows = debug.latestSnapshot()->rows;
  ASSERT_EQ(rows.size(), 3u);
  // Every stored cell up to the column count, blanks as spaces.
  EXPECT_EQ(rows[0], (TerminalDebugView::DebugRow{0, 0, true, true, "abc       ", "abc       "}));
  EXPECT_EQ(rows[2].logicalText, "xy        ");
}

TEST(DebugView, AWrappedRingListsSlotsInStorageOrder) {
  ViewFixture fx = makeView(10, 3);
  fx.view->changeScrollback(4);
  settle(*fx.view);
  // Erasing the scrollback moves the ring's start; the lines after it wrap around the storage.
  std::string output;
  for (int i = 0; i < 20; ++i) output += "L" + std::to_string(i) + "\r\n";
  fx.view->feed(output + "\x1b[3J" + "M0\r\nM1\r\nM2\r\nM3\r\n");
  TerminalDebugView debug(*fx.view);
  settle(*fx.view);
  ASSERT_TRUE(debug.latestSnapshot());
  const auto& rows = debug.latestSnapshot()->rows;
  const auto [start, slotCount] = fx.view->terminal()->terminalLock().with([&] {
    const auto& ring = fx.view->terminal()->buffer().lines();
    return std::pair{ring.startIndex(), ring.capacity()};
  });
  ASSERT_NE(start, 0);
  for (const auto& row : rows) {
    EXPECT_EQ(row.cyclicIndex, (row.logicalIndex + start) % slotCount) << row.logicalIndex;
    // Slot i holds the logical line stored there.
    const std::int64_t logicalOfSlot =
        (row.logicalIndex - start % slotCount + slotCount) % slotCount;
    if (logicalOfSlot < static_cast<std::int64_t>(rows.size())) {
      EXPECT_EQ(row.physicalText, rows[static_cast<std::size_t>(logicalOfSlot)].logicalText);
    }
  }
  EXPECT_EQ(rows.back().logicalText, std::string(10, ' '));
  EXPECT_EQ(rows[rows.size() - 2].logicalText, "M3        ");
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const auto& row) { return row.physicalText != row.logicalText; }));
  const std::string status = debug.statusLabel()->text().toStdString();
  EXPECT_NE(status.find(" startIndex: " + std::to_string(start)), std::string::npos) << status;
  EXPECT_TRUE(rows[4].isDisplayRow && rows[4].isBaseRow);
}

TEST(DebugView, RowPrefixesCarryIndexesAndMarks) {
  struct Case {
    TerminalDebugView::DebugRow row;
    const char* withSlot;
    const char* logical;
  };
  const Case cases[] = {
      {{3, 3, false, false, "", ""}, "[003:003]  ", "[003]  "},
      {{12, 1, true, false, "", ""}, "[012:001]D ", "[012]D "},
      {{1000, 7, true, true, "", ""}, "[1000:007]DB", "[1000]DB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalDebugView::rowPrefix(c.row, true), c.withSlot);
    EXPECT_EQ(TerminalDebugView::rowPrefix(c.row, false), c.logical);
  }
}

TEST(DebugView, PaintsBlackTextOnWhite) {
  ViewFixture fx = makeView(10, 3);
  fx.view->feed(std::string_view("abc"));
  TerminalDebugView debug(*fx.view);
  debug.resize(400, 120);
  const QImage image = debug.grab().toImage();
  EXPECT_EQ(image.pixelColor(399, 119), QColor(Qt::white));
  bool ink = false;
  for (int y = 0; y < image.height() && !ink; ++y)
    for (int x = 0; x < image.width() && !ink; ++x) ink = image.pixelColor(x, y).lightness() < 80;
  EXPECT_TRUE(ink);
  // Painting before any frame took its own snapshot.
  EXPECT_TRUE(debug.latestSnapshot());
}

} // namespace
} // namespace vantrel
