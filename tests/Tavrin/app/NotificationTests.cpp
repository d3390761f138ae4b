// The notifier against a notification server on a real session bus: what it sends, how Allow,
// Deny and clicks come back, replacement, closing, the dock count, and a server that lacks
// capabilities, restarts or is absent. Runs inside dbus-run-session.
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/notifications/NotificationPeerProcess.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonArray>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace tavrin::app {
namespace {

using ossel::AgentStatus;
using pellmoor::testing::NotificationPeerProcess;
using pellmoor::testing::runEventsUntil;

void application() {
  static int argc = 1;
  static char name[] = "tavrin_app_notification_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

ossel::AgentSession makeSession(AgentStatus status, std::optional<std::string> message = {},
                                ossel::Uuid id = ossel::Uuid::random()) {
  return ossel::AgentSession(id, "api", "/src/api", ossel::AgentKind::claude, status,
                             std::move(message), std::nullopt, 80, 24, {}, std::nullopt,
                             std::nullopt, std::nullopt);
}

ossel::AgentSession withStatus(const ossel::AgentSession& s, AgentStatus status) {
  ossel::AgentSession::Changes changes;
  changes.status = status;
  return s.updating(changes, {});
}

QStringList strings(const QJsonValue& value) {
  QStringList out;
  for (const auto& v : value.toArray()) out << v.toString();
  return out;
}

class NotificationTest : public ::testing::Test {
protected:
  NotificationTest()
      : peer(PELLMOOR_NOTIFICATION_PEER,
             QString::fromStdString((folder / "calls.jsonl").string())) {
    application();
  }

  // A notifier whose answers come from this fixture, set up against whatever server is there.
  void makeNotifier(bool waitForServer = true) {
    notifier = std::make_unique<AgentNotifier>(QDBusConnection::sessionBus());
    notifier->isVisible = [this](const ossel::AgentSession&) { return visible; };
    notifier->waitingCount = [this] { return notification::badgeCount(sessions); };
    notifier->allSessions = [this] { return sessions; };
    notifier->responded.connect(
        [this](const notification::Response& r) { responses.push_back(r); });
    notifier->setUp();
    if (waitForServer) {
      ASSERT_TRUE(runEventsUntil([this] {
        return !notifier->server()->owner().isEmpty() && notifier->server()->hasCapability("body");
      }));
    }
  }

  // Reports a change to the notifier as the session manager would, and a wait for permission
  // that begins or ends out of sight as the request record tells it.
  void report(const ossel::AgentSession& session,
              const std::optional<ossel::AgentSession>& previous) {
    sessions = {session};
    notifier->sessionDidUpdate(session, previous);
    const bool waits = session.status() == AgentStatus::waitingPermission;
    const bool waited = previous && previous->status() == AgentStatus::waitingPermission;
    if (waits && !waited && !visible) notifier->tellRequest(note(session));
    if (waited && !waits) notifier->closeRequest(session.id());
  }
  // The fixture's request as the record tells it: its summary is the pane's last message.
  RequestSurfaces::Note note(const ossel::AgentSession& session) const {
    RequestSurfaces::Note told{session, std::nullopt};
    if (requestId) {
      PermissionBroker::Pending request;
      request.id = *requestId;
      request.sessionId = session.id();
      request.tool = "Bash";
      request.summary = session.lastMessage().value_or("");
      told.request = request;
    }
    told.answerable = answerable;
    told.fresh = true;
    told.sound = true;
    return told;
  }

  std::vector<QJsonObject> waitForCalls(const QString& name, std::size_t count) {
    runEventsUntil([&] { return peer.calls(name).size() >= count; });
    return peer.calls(name);
  }

  // Lets signals and replies in flight arrive: a round trip to the server behind them.
  void settle() {
    auto ping =
        QDBusMessage::createMethodCall(DesktopNotifications::service, DesktopNotifications::path,
                                       DesktopNotifications::interface, "GetServerInformation");
    QDBusConnection::sessionBus().call(ping);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  pellmoor::testing::TemporaryFolder folder;
  NotificationPeerProcess peer;
  std::unique_ptr<AgentNotifier> notifier;
  bool visible = false;
  // The request the pane shows, and whether Allow and Deny reach it.
  std::optional<std::string> requestId = "req-1";
  bool answerable = true;
  std::vector<ossel::AgentSession> sessions;
  std::vector<notification::Response> responses;
};

TEST_F(NotificationTest, PermissionNotificationAndItsAnswers) {
  ASSERT_TRUE(peer.start());
  makeNotifier();
  auto running = makeSession(AgentStatus::running, "Run <make> && deploy\x1b[0m");
  report(withStatus(running, AgentStatus::waitingPermission), running);

  auto notes = waitForCalls("Notify", 1);
  ASSERT_EQ(notes.size(), 1u);
  const auto& note = notes[0];
  EXPECT_EQ(note["app_name"].toString(), "Pellmoor");
  EXPECT_EQ(note["replaces_id"].toInt(), 0);
  EXPECT_EQ(note["summary"].toString(), "api needs your approval");
  EXPECT_EQ(note["body"].toString(), "Run &lt;make&gt; &amp;&amp; deploy[0m");
  EXPECT_EQ(strings(note["actions"]), (QStringList{"default", "Show", "pellmoor.permission.allow",
                                                   "Allow", "pellmoor.permission.deny", "Deny"}));
  const auto hints = note["hints"].toObject();
  EXPECT_EQ(hints["desktop-entry"].toString(), "pellmoor");
  EXPECT_EQ(hints["sound-name"].toString(), "message-new-instant");
  // It waits with the request: no expiry, resident, and critical for a server without history.
  EXPECT_EQ(note["expire_timeout"].toInt(), 0);
  EXPECT_TRUE(hints["resident"].toBool());
  EXPECT_EQ(hints["urgency"].toInt(), 2);
  const uint id = static_cast<uint>(note["id"].toInt());

  // The dock count follows the waiting sessions.
  auto counts = waitForCalls("LauncherEntry.Update", 1);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back()["uri"].toString(), "application://pellmoor.desktop");
  EXPECT_EQ(counts.back()["properties"].toObject()["count"].toInt(), 1);
  EXPECT_TRUE(counts.back()["properties"].toObject()["count-visible"].toBool());

  // The same signal from another connection is not the server's word.
  auto other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "impostor");
  auto forged = QDBusMessage::createSignal(DesktopNotifications::path,
                                           DesktopNotifications::interface, "ActionInvoked");
  forged << id << QString("pellmoor.permission.allow");
  ASSERT_TRUE(other.send(forged));
  other.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId"));
  settle();
  EXPECT_TRUE(responses.empty());
  QDBusConnection::disconnectFromBus("impostor");

  // The server's own Allow comes back with the session and the request.
  peer.invokeAction(id, "pellmoor.permission.allow");
  ASSERT_TRUE(runEventsUntil([this] { return !responses.empty(); }));
  EXPECT_EQ(responses[0].sessionId, running.id().toString());
  EXPECT_EQ(responses[0].requestId, "req-1");
  EXPECT_EQ(responses[0].actionKey, "pellmoor.permission.allow");

  // The server closed it with the action: the id is ours no longer.
  settle();
  EXPECT_FALSE(notifier->serverId(
      notification::requestIdentifier(running.id(), AgentStatus::waitingPermission)));
  peer.invokeAction(id, "pellmoor.permission.deny");
  settle();
  EXPECT_EQ(responses.size(), 1u);
}

// A request that ends (answered anywhere, or withdrawn) takes its notification with it; other
// notifications expire as the server likes, and a server that keeps history is not asked for
// critical urgency.
TEST_F(NotificationTest, APermissionNotificationStaysUntilItsRequestEnds) {
  ASSERT_TRUE(peer.start({"actions", "body", "persistence"}));
  makeNotifier();
  auto running = makeSession(AgentStatus::running);
  auto waiting = withStatus(running, AgentStatus::waitingPermission);
  report(waiting, running);
  auto notes = waitForCalls("Notify", 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["expire_timeout"].toInt(), 0);
  EXPECT_TRUE(notes[0]["hints"].toObject()["resident"].toBool());
  EXPECT_FALSE(notes[0]["hints"].toObject().contains("urgency"));
  settle();

  report(running, waiting);
  auto closes = waitForCalls("CloseNotification", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["id"].toInt(), notes[0]["id"].toInt());
  EXPECT_FALSE(notifier->serverId(
      notification::requestIdentifier(running.id(), AgentStatus::waitingPermission)));

  report(withStatus(running, AgentStatus::done), running);
  notes = waitForCalls("Notify", 2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["expire_timeout"].toInt(), -1);
  EXPECT_FALSE(notes[1]["hints"].toObject().contains("resident"));
}

// An answer that overtakes the notification's id still reaches the session.
TEST_F(NotificationTest, AnAnswerBeforeTheIdArrivesIsKept) {
  ASSERT_TRUE(peer.start());
  makeNotifier();
  peer.answerNextNotify("pellmoor.permission.deny");
  auto running = makeSession(AgentStatus::running);
  report(withStatus(running, AgentStatus::waitingPermission), running);
  ASSERT_TRUE(runEventsUntil([this] { return !responses.empty(); }));
  EXPECT_EQ(responses[0].sessionId, running.id().toString());
  EXPECT_EQ(responses[0].actionKey, "pellmoor.permission.deny");
  settle();
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_FALSE(notifier->serverId(
      notification::requestIdentifier(running.id(), AgentStatus::waitingPermission)));
}

TEST_F(NotificationTest, ClickWithoutActionsAndMarkup) {
  ASSERT_TRUE(peer.start({"body"}));
  makeNotifier();
  auto running = makeSession(AgentStatus::running, "a <b> & c");
  report(withStatus(running, AgentStatus::waitingPermission), running);
  auto notes = waitForCalls("Notify", 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(strings(notes[0]["actions"]), (QStringList{"default", "Show"}));
  EXPECT_EQ(notes[0]["body"].toString(), "a <b> & c");

  peer.invokeAction(static_cast<uint>(notes[0]["id"].toInt()), "default");
  ASSERT_TRUE(runEventsUntil([this] { return !responses.empty(); }));
  EXPECT_EQ(responses[0].actionKey, "default");
}

TEST_F(NotificationTest, VisibleReplacementAndClose) {
  ASSERT_TRUE(peer.start());
  makeNotifier();
  auto running = makeSession(AgentStatus::running);

  // In view: no notification, but the count still counts it.
  visible = true;
  report(withStatus(running, AgentStatus::waitingPermission), running);
  auto counts = waitForCalls("LauncherEntry.Update", 1);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back()["properties"].toObject()["count"].toInt(), 1);
  settle();
  EXPECT_TRUE(peer.calls("Notify").empty());

  // Out of view: input, running, input again replaces the first.
  visible = false;
  auto input = withStatus(running, AgentStatus::waitingInput);
  report(input, running);
  ASSERT_EQ(waitForCalls("Notify", 1).size(), 1u);
  settle();
  report(running, input);
  report(input, running);
  auto notes = waitForCalls("Notify", 2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["replaces_id"].toInt(), notes[0]["id"].toInt());
  EXPECT_EQ(notes[0]["summary"].toString(), "api is waiting for you");

  // done: no sound.
  report(withStatus(running, AgentStatus::done), running);
  notes = waitForCalls("Notify", 3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_TRUE(notes[2]["hints"].toObject()["suppress-sound"].toBool());
  settle();

  // Closing the pane closes its notifications and clears the count.
  sessions.clear();
  notifier->sessionDidClose(running.id());
  auto closes = waitForCalls("CloseNotification", 2);
  ASSERT_EQ(closes.size(), 2u);
  std::set<int> closed = {closes[0]["id"].toInt(), closes[1]["id"].toInt()};
  EXPECT_EQ(closed, (std::set<int>{notes[1]["id"].toInt(), notes[2]["id"].toInt()}));
  counts = waitForCalls("LauncherEntry.Update", 3);
  EXPECT_EQ(counts.back()["properties"].toObject()["count"].toInt(), 0);
  EXPECT_FALSE(counts.back()["properties"].toObject()["count-visible"].toBool());
}

TEST_F(NotificationTest, ReplyAfterItsPaneClosedIsClosed) {
  ASSERT_TRUE(peer.start());
  makeNotifier();
  auto running = makeSession(AgentStatus::running);
  report(withStatus(running, AgentStatus::error), running);
  notifier->sessionDidClose(running.id()); // before the server's answer arrived
  auto closes = waitForCalls("CloseNotification", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["id"].toInt(), peer.calls("Notify").at(0)["id"].toInt());
}

TEST_F(NotificationTest, ServerRestartsOrIsAbsent) {
  // No server at first: the notifier goes on, and nothing breaks.
  makeNotifier(false);
  auto running = makeSession(AgentStatus::running);
  report(withStatus(running, AgentStatus::waitingInput), running);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  // A server arrives: capabilities are asked again and notifications reach it.
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(runEventsUntil([this] { return notifier->server()->hasCapability("actions"); }));
  auto input = withStatus(running, AgentStatus::waitingInput);
  report(withStatus(running, AgentStatus::done), input);
  ASSERT_EQ(waitForCalls("Notify", 1).size(), 1u);
  settle();
  ASSERT_TRUE(notifier->serverId(notification::requestIdentifier(running.id(), AgentStatus::done)));

  // It restarts: the old ids mean nothing to the new one.
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(runEventsUntil([this] { return notifier->server()->hasCapability("actions"); }));
  EXPECT_FALSE(
      notifier->serverId(notification::requestIdentifier(running.id(), AgentStatus::done)));
  report(withStatus(running, AgentStatus::running), withStatus(running, AgentStatus::done));
  report(withStatus(running, AgentStatus::done), withStatus(running, AgentStatus::running));
  auto notes = waitForCalls("Notify", 2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["replaces_id"].toInt(), 0);
  EXPECT_GE(peer.calls("GetCapabilities").size(), 2u);
}

} // namespace
} // namespace tavrin::app

namespace tavrin::app {
namespace {

// Debian's dunst as the server: the notification lands in its history, and its action on the
// newest notification comes back as a click. Needs an X display (scripts/with-display).
TEST_F(NotificationTest, InteropWithDunst) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "dunst needs an X display";
  // Everything expires after a second unless the sender says otherwise.
  const auto config = folder / "dunstrc";
  std::ofstream(config) << "[global]\ntimeout = 1\n[urgency_low]\ntimeout = 1\n"
                           "[urgency_normal]\ntimeout = 1\n[urgency_critical]\ntimeout = 1\n";
  QProcess dunst;
  dunst.start("dunst", {"-config", QString::fromStdString(config.string())});
  ASSERT_TRUE(dunst.waitForStarted());
  ASSERT_TRUE(runEventsUntil(pellmoor::testing::notificationServerPresent));
  makeNotifier();

  auto running = makeSession(AgentStatus::running, "Edit main.cpp?");
  report(withStatus(running, AgentStatus::waitingPermission), running);
  ASSERT_TRUE(runEventsUntil([this, &running] {
    return notifier
        ->serverId(notification::requestIdentifier(running.id(), AgentStatus::waitingPermission))
        .has_value();
  }));

  auto dunstctl = [](const QStringList& args) {
    QProcess process;
    process.start("dunstctl", args);
    process.waitForFinished();
    return QString::fromUtf8(process.readAllStandardOutput());
  };
  ASSERT_TRUE(runEventsUntil([&] { return dunstctl({"count", "displayed"}).trimmed() == "1"; }));
  // Well past dunst's timeout, the request still waits and so does its notification.
  // A bounded wait for an absence: nothing may withdraw it.
  runEventsUntil([] { return false; }, std::chrono::milliseconds(2500));
  EXPECT_EQ(dunstctl({"count", "displayed"}).trimmed(), "1");
  dunstctl({"action", "0"});
  ASSERT_TRUE(runEventsUntil([this] { return !responses.empty(); }));
  EXPECT_EQ(responses[0].sessionId, running.id().toString());
  EXPECT_EQ(responses[0].actionKey, "default");
  // The request ends: the notification is withdrawn, into dunst's history with our title.
  report(running, withStatus(running, AgentStatus::waitingPermission));
  EXPECT_TRUE(runEventsUntil([&] { return dunstctl({"count", "displayed"}).trimmed() == "0"; }));
  EXPECT_TRUE(
      runEventsUntil([&] { return dunstctl({"history"}).contains("api needs your approval"); }));

  dunst.kill();
  dunst.waitForFinished();
}

} // namespace
} // namespace tavrin::app
