// The tray as the desktop sees it over D-Bus: a StatusNotifierWatcher peer with a host is
// started before the application object (Qt picks its tray kind then), the item registers,
// its properties carry our icon and count, and its menu (com.canonical.dbusmenu) lists the
// rows with their enabled states; a click on a row marks the item read and focuses its pane.
// Started with PELLMOOR_TEST_NO_WATCHER=1 there is no tray, and the rest still works.
#include "Tavrin/app/TrayIcon.hpp"
#include "tests/support/QtWait.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests the tray with real D-Bus calls, made from a second connection as a desktop would. main
// starts the watcher process, waits for its first output, and only then creates the QApplication
// and runs the tests. The watcher's record file, whose path is shared through recordFile, tells
// the fixture under which bus name the item registered. A test then changes the feed, lets the
// event loop run, and reads the outcome from the bus or from the menu itself. One environment
// variable decides which of the two tests runs and which skips itself.
extern char** environ;

namespace tavrin::app {
namespace {

using pellmoor::testing::runEventsUntil;

using ossel::AgentStatus;

// Set by main before any test runs. It returns a reference so that main can assign the path and
// also pass the string's own buffer to the watcher.
std::string& recordFile() {
  static std::string path;
  return path;
}

// One node of the menu tree; the id is what a click event has to name.
struct LayoutItem {
  int id = 0;
  QVariantMap properties;
  std::vector<LayoutItem> children;
};

// Reads one node and calls itself for its children. The order must follow the wire format: id,
// properties, then an array whose elements are variants, each wrapping another node. A node with
// an empty array ends the recursion.
LayoutItem readLayout(const QDBusArgument& argument) {
  LayoutItem item;
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    item.children.push_back(readLayout(child.variant().value<QDBusArgument>()));
  }
  argument.endArray();
  argument.endStructure();
  return item;
}

ossel::AgentSession makeSession(AgentStatus status) {
  return ossel::AgentSession(ossel::Uuid::random(), "api", "/src/api", ossel::AgentKind::claude,
                             status, std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                             std::nullopt, std::nullopt);
}

// The feed is declared before the tray, so it outlives it. The fixture is built inside
// RUN_ALL_TESTS, when the application object already exists.
class TrayTest : public ::testing::Test {
protected:
  TrayTest() {
    TrayIcon::Actions actions;
    actions.showMainWindow = [this] { ++shown; };
    actions.focusSession = [this](const ossel::Uuid& id) { focused.push_back(id); };
    actions.quit = [] {};
    bar.emplace(feed, std::move(actions));
  }

  // The registered item's bus name, from the watcher's record.
  QString itemService() {
    QFile file(QString::fromStdString(recordFile()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Read afresh on each call, since the watcher writes while the test runs. An empty or
    // half-written line does not parse, becomes an empty object and matches nothing.
    for (const auto& line : file.readAll().split('\n')) {
      auto object = QJsonDocument::fromJson(line).object();
      if (object["call"].toString() == "RegisterStatusNotifierItem")
        return object["sender"].toString();
    }
    // Empty means not registered yet, which the test polls for.
    return {};
  }

  QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& args) {
    auto message = QDBusMessage::createMethodCall(itemService(), path, interface, method);
    message.setArguments(args);
    // Our own connection serves the call: ask from another one, as the desktop would.
    auto desktop = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "desktop");
    // The call must be asynchronous: this same thread has to turn the event loop to serve it, and
    // a blocking call would wait for itself. If the wait runs out, the reply is an invalid
    // message, which callers detect by its type.
    auto pending = desktop.asyncCall(message);
    runEventsUntil([&] { return pending.isFinished(); });
    return pending.reply();
  }

  LayoutItem layout() {
    // Asks from the root (0) to any depth (-1); the empty list requests all properties. The reply
    // holds a revision number first and the tree second, hence arguments()[1].
    auto reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    return readLayout(reply.arguments()[1].value<QDBusArgument>());
  }

  ActivityFeed feed{{}, std::nullopt};
  std::optional<TrayIcon> bar;
  std::vector<ossel::Uuid> focused;
  int shown = 0;
};

TEST_F(TrayTest, TheItemAndItsMenuOverDBus) {
  if (std::getenv("PELLMOOR_TEST_NO_WATCHER")) GTEST_SKIP() << "no watcher in this run";
  ASSERT_TRUE(runEventsUntil([&] { return !itemService().isEmpty(); }));
  EXPECT_TRUE(bar->isShown());

  auto a = makeSession(AgentStatus::done);
  feed.sessionDidUpdate(a, std::nullopt);
  feed.sessionDidUpdate(makeSession(AgentStatus::error), std::nullopt);
  // The condition is never true, so events run for the full 200 ms and the changes can reach the
  // menu and icon.
  runEventsUntil([] { return false; }, std::chrono::milliseconds(200));

  auto tooltip = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      {"org.kde.StatusNotifierItem", "ToolTip"});
  ASSERT_EQ(tooltip.type(), QDBusMessage::ReplyMessage) << tooltip.errorMessage().toStdString();
  auto pixmap = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     {"org.kde.StatusNotifierItem", "IconPixmap"});
  ASSERT_EQ(pixmap.type(), QDBusMessage::ReplyMessage) << pixmap.errorMessage().toStdString();

  auto menu = layout();
  std::vector<std::pair<QString, bool>> rows;
  int rowOfA = -1;
  for (const auto& child : menu.children) {
    const QString label = child.properties.value("label").toString();
    // The menu protocol leaves out properties that have their default value, and a row is enabled
    // by default, so a missing "enabled" counts as true.
    const bool enabled = child.properties.value("enabled", true).toBool();
    if (child.properties.value("type").toString() == "separator") continue;
    rows.emplace_back(label, enabled);
    if (label.contains("Claude finished")) rowOfA = child.id;
  }
  // Two items and seven commands make 9; the separators were skipped above.
  ASSERT_GE(rows.size(), 9u);
  // The error was fed last and the newest item comes first.
  EXPECT_TRUE(rows[0].first.contains("Agent hit an error"));
  EXPECT_TRUE(rows[1].first.contains("Claude finished"));
  // An absent row gives an empty optional, which equals neither true nor false, so a missing
  // command fails both kinds of check below.
  auto find = [&](const QString& prefix) {
    for (auto& row : rows)
      if (row.first.startsWith(prefix)) return std::optional<bool>(row.second);
    return std::optional<bool>();
  };
  EXPECT_EQ(find("Mark All Read"), true);
  EXPECT_EQ(find("Clear All"), true);
  EXPECT_EQ(find("Show Pellmoor"), true);
  EXPECT_EQ(find("Check for Updates"), false);
  EXPECT_EQ(find("Settings"), false);

  // A click on a row, as the desktop sends it.
  ASSERT_GT(rowOfA, 0);
  // The argument types must match the method's signature: the data goes in a QDBusVariant and the
  // time is made unsigned, because a plain number would be sent as another type.
  auto clicked = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                      {rowOfA, QString("clicked"), QVariant::fromValue(QDBusVariant(0)),
                       uint(QDateTime::currentSecsSinceEpoch())});
  // Waits for the callback itself, not merely for the reply to the event.
  ASSERT_TRUE(runEventsUntil([&] { return !focused.empty(); }));
  EXPECT_EQ(focused.front(), a.id());
  // Of two unread items one was clicked, which leaves 1; the older one is at index 1.
  EXPECT_EQ(feed.unreadCount(), 1u);
  EXPECT_TRUE(feed.items()[1].isRead);

  // A left click on the icon shows the main window.
  call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0});
  EXPECT_TRUE(runEventsUntil([&] { return shown == 1; }));
}

TEST_F(TrayTest, WithoutAWatcherThereIsNoTray) {
  if (!std::getenv("PELLMOOR_TEST_NO_WATCHER")) GTEST_SKIP() << "a watcher runs in this run";
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(bar->isShown());
  // The menu is still built and works.
  feed.sessionDidUpdate(makeSession(AgentStatus::done), std::nullopt);
  runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  bool found = false;
  for (auto* action : bar->menu().actions())
    if (action->text().contains("Claude finished")) found = true;
  EXPECT_TRUE(found);
}

} // namespace
} // namespace tavrin::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Stays -1 when no watcher is started. The check before the kill at the end depends on it, since
  // kill(-1) would signal every process this user may signal.
  pid_t watcher = -1;
  pellmoor::testing::TemporaryFolder folder;
  tavrin::app::recordFile() = (folder / "watcher.jsonl").string();
  if (!std::getenv("PELLMOOR_TEST_NO_WATCHER")) {
    // The watcher first, and ready, before the application object exists.
    int out[2];
    if (::pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The watcher's standard output becomes the pipe's write end, through which it reports that it
    // is ready.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = PELLMOOR_WATCHER_PEER;
    std::string flag = "--record";
    char* args[] = {program.data(), flag.data(), tavrin::app::recordFile().data(), nullptr};
    const int spawned = posix_spawn(&watcher, program.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 1;
    ::close(out[1]);
    char ready[16] = {};
    // Blocks until the watcher writes something. The parent's copy of the write end is already
    // closed, so a watcher that dies early gives end of file, and main returns 1 instead of
    // hanging.
    if (::read(out[0], ready, sizeof ready - 1) <= 0) return 1;
    ::close(out[0]);
  }
  int status = 0;
  {
    // The inner scope destroys the application before the watcher is stopped, so the watcher is
    // there for as long as Qt may talk to it.
    QApplication application(argc, argv);
    status = RUN_ALL_TESTS();
  }
  if (watcher > 0) {
    ::kill(watcher, SIGTERM);
    ::waitpid(watcher, nullptr, 0);
  }
  return status;
}
