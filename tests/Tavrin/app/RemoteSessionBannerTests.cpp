// The Unity Remote banner on a virtual X display and the notification server peer on a private
// session bus: the floating capsule at the top centre, reused and re-centred, a real pointer
// click on Stop that does not activate the application; and the notification that stands in for
// it where windows cannot float.
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "Tavrin/app/RemoteSessionBanner.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/notifications/NotificationPeerProcess.hpp"

#include <QApplication>
#include <QJsonArray>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

using pellmoor::testing::NotificationPeerProcess;
using pellmoor::testing::runEventsUntil;

// QApplication keeps references to argc and argv, so both are static and outlive this call. The
// instance is created once and shared by the tests in the process, and it is never deleted here.
void application() {
  static int argc = 1;
  static char name[] = "tavrin_app_banner_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

// Each test gets its own notification peer, whose log of calls is the evidence for what was sent.
// Stop, whether clicked in the window or chosen in the notification, arrives through the banner's
// stopRequested signal and is counted in stops. The folder is declared before the peer because the
// peer's log path is built from it.
class RemoteSessionBannerTest : public ::testing::Test {
protected:
  RemoteSessionBannerTest()
      : peer(PELLMOOR_NOTIFICATION_PEER,
             QString::fromStdString((folder.path() / "calls.jsonl").string())) {
    application();
    EXPECT_TRUE(peer.start());
    notifier = std::make_shared<AgentNotifier>(QDBusConnection::sessionBus());
    notifier->setUp();
    // The notifier must have found the server and learned its capabilities before a test posts
    // anything, and both arrive through the event loop.
    EXPECT_TRUE(runEventsUntil([this] {
      return !notifier->server()->owner().isEmpty() && notifier->server()->hasCapability("body");
    }));
  }

  std::shared_ptr<RemoteSessionBanner> makeBanner(RemoteSessionBanner::Mode mode) {
    auto banner = std::make_shared<RemoteSessionBanner>(notifier, mode);
    banner->stopRequested.connect([this] { ++stops; });
    // The notifier holds this connection, so the lambda keeps only a weak reference; a strong one
    // would keep the banner alive for as long as the connection exists.
    notifier->ownActionChosen.connect(
        [weak = std::weak_ptr(banner)](const std::string& id, const std::string& key) {
          if (auto banner = weak.lock()) banner->notificationAction(id, key);
        });
    return banner;
  }

  // The result of the wait is not reported: after a timeout the calls seen so far are returned, so
  // callers check the size before indexing.
  std::vector<QJsonObject> waitForCalls(const QString& name, std::size_t count) {
    runEventsUntil([&] { return peer.calls(name).size() >= count; });
    return peer.calls(name);
  }

  pellmoor::testing::TemporaryFolder folder;
  NotificationPeerProcess peer;
  std::shared_ptr<AgentNotifier> notifier;
  int stops = 0;
};

TEST_F(RemoteSessionBannerTest, TheModeFollowsThePlatform) {
  EXPECT_EQ(RemoteSessionBanner::modeFor("xcb"), RemoteSessionBanner::Mode::floating);
  EXPECT_EQ(RemoteSessionBanner::modeFor("wayland"), RemoteSessionBanner::Mode::notification);
  EXPECT_EQ(RemoteSessionBanner::modeFor("wayland-egl"), RemoteSessionBanner::Mode::notification);
}

TEST_F(RemoteSessionBannerTest, FloatsAtTheTopCentreAndAClickOnStopLeavesTheAppInactive) {
  auto banner = makeBanner(RemoteSessionBanner::Mode::floating);
  banner->hide(); // before any show: nothing to do
  EXPECT_EQ(banner->window(), nullptr);

  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  auto placedTopCentre = [&](QWidget* window) {
    const QRect frame = window->geometry();
    // Centres are whole pixels, so one pixel of difference is allowed. In an area 1000 wide
    // starting at 0, whose centre is 499, a window 201 wide has its centre at 499 or 500 depending
    // on whether its left edge is 399 or 400.
    return frame.top() == available.top() + 8 &&
           std::abs(frame.center().x() - available.center().x()) <= 1;
  };

  banner->show("Ann");
  banner->postStartNotification("Ann");
  QWidget* window = banner->window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runEventsUntil([&] { return window->isVisible(); }));
  EXPECT_TRUE(placedTopCentre(window));
  const int narrow = window->width();

  banner->show("Ann's second phone"); // a takeover: the same window, wider, centred again
  EXPECT_EQ(banner->window(), window);
  EXPECT_GT(window->width(), narrow);
  EXPECT_TRUE(placedTopCentre(window));

  // The banner was shown twice, yet one notification is expected: it comes from
  // postStartNotification(), not from show().
  const auto notes = waitForCalls("Notify", 1);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0]["summary"].toString(), "Ann is using Unity Remote");
  EXPECT_EQ(notes[0]["body"].toString(), "Stop it any time from the red banner or the tray menu.");
  EXPECT_TRUE(notes[0]["actions"].toArray().isEmpty());

  // A real pointer click through the X server.
  ASSERT_TRUE(runEventsUntil(
      [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
  QApplication::processEvents();
  // The button's rectangle is in screen coordinates, which is what xdotool moves the pointer to.
  // The sync option makes it wait for the move before it clicks.
  const auto stop = banner->stopButtonOnScreen();
  ASSERT_TRUE(stop);
  const auto centre = stop->center();
  const int status =
      QProcess::execute("/usr/bin/xdotool", {"mousemove", "--sync", QString::number(centre.x()),
                                             QString::number(centre.y()), "click", "1"});
  ASSERT_EQ(status, 0);
  // The external click tool blocks this thread while it runs, so the click is handled only once
  // events are processed here.
  ASSERT_TRUE(runEventsUntil([&] { return stops == 1; }));
  EXPECT_EQ(QApplication::activeWindow(), nullptr);
  EXPECT_NE(QGuiApplication::applicationState(), Qt::ApplicationActive);

  // The second call checks that hiding twice is harmless. The window is hidden and not destroyed,
  // as the pointer is used again right after.
  banner->hide();
  banner->hide();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(peer.calls("CloseNotification").empty()); // the start notice is left alone
}

TEST_F(RemoteSessionBannerTest, WithoutFloatingWindowsTheNotificationStaysWithAStopAction) {
  auto banner = makeBanner(RemoteSessionBanner::Mode::notification);
  banner->show("Ann");
  banner->postStartNotification("Ann");
  EXPECT_EQ(banner->window(), nullptr);
  const auto notes = waitForCalls("Notify", 1);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0]["summary"].toString(), "Ann is using Unity Remote");
  EXPECT_EQ(notes[0]["body"].toString(),
            "Stop it any time from this notification or the tray menu.");
  // Actions are a flat list of key and label pairs; the key, "stop", is what comes back when the
  // user chooses it.
  EXPECT_EQ(notes[0]["actions"].toArray(), (QJsonArray{"stop", "Stop"}));
  EXPECT_TRUE(notes[0]["hints"].toObject()["resident"].toBool());

  const uint id = static_cast<uint>(notes[0]["id"].toInt());
  // The peer can log the call before the notifier has recorded the id from the reply. Closing
  // needs that id, so the test waits for it before hide().
  ASSERT_TRUE(runEventsUntil([&] { return notifier->serverId("unity-remote") == id; }));

  // The session ends: the notification goes with it.
  banner->hide();
  const auto closes = waitForCalls("CloseNotification", 1);
  ASSERT_EQ(closes.size(), 1U);
  EXPECT_EQ(closes[0]["id"].toInt(), notes[0]["id"].toInt());

  // The next session's Stop action ends it (the server closes the notification itself).
  banner->postStartNotification("Bo");
  // The peer's log still holds the first session's call, so the new one is the second entry.
  const auto next = waitForCalls("Notify", 2);
  ASSERT_EQ(next.size(), 2U);
  // Zero asks for a new notification, so the id of the closed one must have been forgotten.
  EXPECT_EQ(next[1]["replaces_id"].toInt(), 0);
  const uint nextId = static_cast<uint>(next[1]["id"].toInt());
  // The action arrives with the server's id only, so the notifier has to know that id before the
  // peer invokes it.
  ASSERT_TRUE(runEventsUntil([&] { return notifier->serverId("unity-remote") == nextId; }));
  // The choice travels from the peer to the notifier's ownActionChosen, through the connection
  // made in makeBanner() to the banner, and out again as stopRequested.
  peer.invokeAction(nextId, "stop");
  ASSERT_TRUE(runEventsUntil([&] { return stops == 1; }));
}

} // namespace
} // namespace tavrin::app
