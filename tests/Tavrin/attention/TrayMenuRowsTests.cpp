// The tray's rows, their enabled states, and the status icon.
#include "Tavrin/attention/TrayMenuRows.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace tavrin::tray {
namespace {

// Checks the tray menu as a list of row values and the status icon as a value, without showing
// either. A test makes feed items, wraps them with inputs(), passes that to menuRows and then
// looks rows up by position or by title. The icon is checked apart from the rows, from an unread
// count and a flag for a connected viewer.
std::vector<ActivityFeed::Item> makeItems(int count, int unread) {
  std::vector<ActivityFeed::Item> items;
  // The last field marks an item as read, so the first `unread` items are the unread ones: with 12
  // and 3, items 0 to 2.
  for (int i = 0; i < count; ++i)
    items.push_back({ossel::Uuid::random(),
                     ossel::Uuid::random(),
                     "Claude finished",
                     "w" + std::to_string(i),
                     "detail",
                     {},
                     i >= unread});
  return items;
}

std::vector<std::string> titles(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  // Activity rows have two lines and only the first is kept. A title without a line break is kept
  // whole, since substr then runs to the end.
  for (const auto& row : rows)
    out.push_back(row.kind == Row::Kind::divider ? "---"
                                                 : row.title.substr(0, row.title.find('\n')));
  return out;
}

// Compares the whole title and returns a reference into the caller's vector, which must outlive
// it. A missing row throws, which fails the test.
const Row& find(const std::vector<Row>& rows, std::string_view title) {
  for (const auto& row : rows)
    if (row.title == title) return row;
  throw std::runtime_error("no row " + std::string(title));
}

Inputs inputs(const std::vector<ActivityFeed::Item>& items) {
  Inputs in;
  // Only a pointer is stored, so the items must live until menuRows has run; a temporary vector
  // would not.
  in.items = &items;
  // A fixed time keeps the expected titles free of clock and time zone.
  in.formatTime = [](ossel::WireDate) { return std::string("09:41"); };
  return in;
}

TEST(TrayMenuRowsTest, EmptyFeed) {
  std::vector<ActivityFeed::Item> items;
  auto rows = menuRows(inputs(items));
  EXPECT_EQ(titles(rows), (std::vector<std::string>{"No notifications", "---", "Show Pellmoor",
                                                    "Jump to Latest Unread", "Mark All Read",
                                                    "Clear All", "---", "Check for Updates\u2026",
                                                    "Settings\u2026", "---", "Quit Pellmoor"}));
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_FALSE(find(rows, "Jump to Latest Unread").enabled);
  EXPECT_FALSE(find(rows, "Mark All Read").enabled);
  EXPECT_FALSE(find(rows, "Clear All").enabled);
  EXPECT_TRUE(find(rows, "Show Pellmoor").enabled);
  EXPECT_EQ(find(rows, "Show Pellmoor").keyEquivalent, "Ctrl+Shift+I");
  EXPECT_EQ(find(rows, "Quit Pellmoor").keyEquivalent, "Ctrl+Shift+Q");
  // No receivers yet for these two.
  EXPECT_FALSE(find(rows, "Check for Updates\u2026").enabled);
  EXPECT_FALSE(find(rows, "Settings\u2026").enabled);
  EXPECT_EQ(iconState(0, false), (IconState{"chevron.right.square", false, std::nullopt}));
}

TEST(TrayMenuRowsTest, TwelveItemsThreeUnread) {
  auto items = makeItems(12, 3);
  auto rows = menuRows(inputs(items));
  int activity = 0;
  for (const auto& row : rows)
    if (row.action == Action::openItem) ++activity;
  // Twelve items give only eight rows, at 0 to 7, which is why the divider is found at row 8.
  EXPECT_EQ(activity, 8);
  EXPECT_EQ(rows[0].title, "\u25CF Claude finished  09:41\nw0");
  // Item 3 is the first read one, so its title has no dot.
  EXPECT_EQ(rows[3].title, "Claude finished  09:41\nw3");
  EXPECT_EQ(rows[7].itemId, items[7].id);
  EXPECT_EQ(rows[8].kind, Row::Kind::divider);
  EXPECT_TRUE(find(rows, "Jump to Latest Unread").enabled);
  EXPECT_TRUE(find(rows, "Mark All Read").enabled);
  EXPECT_TRUE(find(rows, "Clear All").enabled);
  EXPECT_EQ(iconState(3, false), (IconState{"chevron.right.square.fill", false, "3"}));
}

TEST(TrayMenuRowsTest, AllReadAndViewer) {
  auto items = makeItems(2, 0);
  auto in = inputs(items);
  auto rows = menuRows(in);
  // With nothing unread a heading row comes first, but Clear All stays enabled because there are
  // still items.
  EXPECT_EQ(rows[0].title, "No unread notifications");
  EXPECT_FALSE(find(rows, "Jump to Latest Unread").enabled);
  EXPECT_FALSE(find(rows, "Mark All Read").enabled);
  EXPECT_TRUE(find(rows, "Clear All").enabled);

  in.viewerName = "Ana's phone";
  rows = menuRows(in);
  EXPECT_EQ(titles(rows)[0], "\u25CF Ana's phone is using Unity Remote");
  // The row after the viewer's name ends the viewing, and a divider closes the group.
  EXPECT_EQ(rows[1].action, Action::stopUnityRemote);
  EXPECT_EQ(rows[2].kind, Row::Kind::divider);
  // The viewer changes the icon but not the count, which is passed in here and does not come from
  // the items above.
  EXPECT_EQ(iconState(2, true), (IconState{"record.circle.fill", true, "2"}));
}

} // namespace
} // namespace tavrin::tray
