// The tray's widgets: the menu follows the feed, a row marks its item read and focuses its
// pane, key equivalents are shown only, and the icon changes with the unread count.
#include "Tavrin/app/TrayIcon.hpp"
#include "tests/Tavrin/app/AppTestSupport.hpp"

#include <QAction>
#include <QImage>
#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

using ossel::AgentStatus;

// The random id keeps two sessions apart although title, folder and agent are the same; the test
// compares focused panes by it.
ossel::AgentSession makeSession(AgentStatus status) {
  return ossel::AgentSession(ossel::Uuid::random(), "api", "/src/api", ossel::AgentKind::claude,
                             status, std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                             std::nullopt, std::nullopt);
}

// Handling one event can post another, hence several passes. A pass ends early when nothing is
// pending, so this is no fixed 50 ms wait.
void pumpEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The callbacks hold this, so the fixture must stay where it was built. The tray is an optional
// because it can be made only after the application object exists, and it is declared after the
// feed so that it is destroyed first.
struct TrayFixture {
  TrayFixture() {
    testing::offscreenApplication();
    TrayIcon::Actions actions;
    actions.showMainWindow = [this] { ++shown; };
    actions.focusSession = [this](const ossel::Uuid& id) { focused.push_back(id); };
    actions.quit = [this] { ++quits; };
    bar.emplace(feed, std::move(actions));
  }
  QList<QAction*> actions() { return bar->menu().actions(); }
  // Returns the first match in menu order, or null. A prefix is enough because a key may follow
  // the text after a tab, as in "Show Pellmoor\tCtrl+Shift+I".
  QAction* action(const QString& prefix) {
    for (auto* a : actions())
      if (a->text().startsWith(prefix)) return a;
    return nullptr;
  }

  ActivityFeed feed{{}, std::nullopt};
  std::optional<TrayIcon> bar;
  int shown = 0;
  int quits = 0;
  std::vector<ossel::Uuid> focused;
};

TEST(TrayIconTest, MenuFollowsTheFeed) {
  TrayFixture f;
  ASSERT_NE(f.action("No notifications"), nullptr);
  EXPECT_FALSE(f.action("No notifications")->isEnabled());
  EXPECT_EQ(f.action("Show Pellmoor")->text(), "Show Pellmoor\tCtrl+Shift+I");
  EXPECT_TRUE(f.action("Show Pellmoor")->shortcut().isEmpty()) << "shown, not bound";
  EXPECT_FALSE(f.action("Clear All")->isEnabled());
  EXPECT_EQ(f.actions().size(), 11); // the empty-feed text, 3 dividers and 7 commands
  // Kept from the empty feed, to show later that unread items change the drawing.
  const QImage quiet = f.bar->icon().icon().pixmap(22, 22).toImage();

  auto a = makeSession(AgentStatus::done);
  auto b = makeSession(AgentStatus::error);
  f.feed.sessionDidUpdate(a, std::nullopt);
  // The newest item comes first, so feeding b second puts a at items()[1].
  f.feed.sessionDidUpdate(b, std::nullopt);
  pumpEvents();
  EXPECT_EQ(f.action("No notifications"), nullptr);
  EXPECT_TRUE(f.action("Mark All Read")->isEnabled());
  EXPECT_EQ(f.bar->icon().toolTip(), "2");
  EXPECT_NE(f.bar->icon().icon().pixmap(22, 22).toImage(), quiet);

  // The older item's row: read, and its pane comes forward; only that item changes.
  QAction* row = f.action("\u25CF Claude finished");
  ASSERT_NE(row, nullptr);
  row->trigger();
  pumpEvents();
  EXPECT_EQ(f.focused, std::vector<ossel::Uuid>{a.id()});
  EXPECT_EQ(f.feed.unreadCount(), 1u);
  EXPECT_TRUE(f.feed.items()[1].isRead);
  // The search is by prefix, so this finds the row only once the leading dot of an unread item is
  // gone.
  EXPECT_NE(f.action("Claude finished"), nullptr);

  // Only b is still unread, so the jump must go there and bring the count to 0.
  f.action("Jump to Latest Unread")->trigger();
  pumpEvents();
  EXPECT_EQ(f.focused.back(), b.id());
  EXPECT_EQ(f.action("No unread notifications")->isEnabled(), false);
  EXPECT_EQ(f.bar->icon().toolTip(), "Pellmoor");

  f.action("Clear All")->trigger();
  pumpEvents();
  EXPECT_TRUE(f.feed.items().empty());
  f.action("Show Pellmoor")->trigger();
  f.action("Quit Pellmoor")->trigger();
  EXPECT_EQ(f.shown, 1);
  EXPECT_EQ(f.quits, 1);
  // Without receivers these stay disabled.
  EXPECT_FALSE(f.action("Check for Updates")->isEnabled());
  EXPECT_FALSE(f.action("Settings")->isEnabled());
}

} // namespace
} // namespace tavrin::app
