// The application model's phone bridge end to end: the TLS test relay, the secret store on a
// private keyring daemon, and a phone on its own relay link. The phone pairs through the
// approval the window would show, then follows a pane the model opens and closes.
#include "AppTestSupport.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/PairingQR.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

using namespace ossel;
using namespace tavrin::app::testing;
using Kind = MessageKind;

// The flow runs in a fixed order: pairing code, device registration, phone link, handshake,
// approval, then pane traffic. Work queued on the application's loop and frames waiting on the
// phone's link are both handled inside until(), so each step ends with a wait for its effect on
// the other side. The values pump() collects (desktopPeer, ready, inbox) are what those waits
// test.
TEST(AppModelRelayTest, APhonePairsAndFollowsThePanes) {
  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  pellmoor::test::TestRelay relay;
  auto defaults = std::make_shared<MemorySettings>();
  // The address goes into the settings before the model is built from them, so the bridge can find
  // the test relay from the start.
  defaults->setString(RelayBridge::relayURLKey, relay.baseUrl());
  int raised = 0;

  AppModel::Launch launch;
  launch.mainThread = &loop;
  launch.paths = PreparedPaths{pathsIn(folder.path()), std::nullopt, false};
  launch.defaults = defaults;
  launch.isApplicationActive = [] { return true; };
  launch.isTesting = true;
  launch.relay.tls = *TlsClientContext::make({relay.authorityPem()});
  launch.relay.backoff = Backoff{0.05, 0.2, 0};
  (void)RemoteIdentityStore::standard(true).remove();
  auto model = std::make_unique<AppModel>(std::move(launch));
  model->raiseMainWindow = [&] { return ++raised > 0; };
  RelayBridge& bridge = model->bridge();

  // The phone's side: its relay link and its end of the channel.
  RelayConnectionOptions options;
  options.tls = *TlsClientContext::make({relay.authorityPem()});
  std::unique_ptr<RelayConnection> link;
  std::optional<DeviceSession> phone;
  std::string desktopPeer;
  bool ready = false;
  std::vector<Envelope> inbox;
  // Drains every event queued on the link without blocking. The first waits run before the phone
  // has a link, hence the early return.
  auto pump = [&] {
    if (!link) return;
    while (auto event = link->events().tryPop()) {
      const auto* frame = event->frame();
      if (!frame) continue;
      // Either kind of frame can supply the desktop's peer id, which the handshake needs as its
      // address. The last desktop peer named wins.
      if (const auto* welcome = frame->get<RelayInbound::Welcome>()) {
        for (const auto& peer : welcome->peers)
          if (peer.role == RelayRole::desktop) desktopPeer = peer.id;
      } else if (const auto* presence = frame->get<RelayInbound::Presence>()) {
        if (presence->peer.role == RelayRole::desktop) desktopPeer = presence->peer.id;
      } else if (const auto* msg = frame->get<RelayInbound::Msg>()) {
        // The phone session must exist by the time a message is handled. The link starts just
        // before the session is emplaced, but pump() next runs in the wait after both.
        auto got = phone->receive(std::string_view(
            reinterpret_cast<const char*>(msg->payload.data()), msg->payload.size()));
        ASSERT_TRUE(got.ok());
        if (std::holds_alternative<DeviceSession::Ready>(*got))
          ready = true;
        else
          inbox.push_back(std::get<Envelope>(*got));
      }
    }
  };
  auto until = [&](const std::function<bool()>& done) {
    return waitUntil(done, std::chrono::seconds(20), [&] {
      loop.runUntilIdle();
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  };

  bridge.pairing().beginPairing();
  ASSERT_TRUE(until(
      [&] { return bridge.pairingQR() && bridge.status() == RelayBridge::Status::connected; }));
  auto qr = PairingQR::decode(*bridge.pairingQR());
  ASSERT_TRUE(qr.ok());
  auto device = relay.addDevice(qr->pairId(), "Phone");
  link = std::make_unique<RelayConnection>(relay.baseUrl(), device.deviceToken,
                                           Backoff{0.05, 0.2, 0}, options);
  link->start();
  // The phone's key is new; the desktop's key, the pair id and the secret all come from the
  // decoded pairing code.
  phone.emplace(PrivateKey::generate(), qr->desktopKey(), qr->pairId(), qr->secret());
  ASSERT_TRUE(until([&] { return !desktopPeer.empty(); }));
  const std::string hs = phone->start();
  link->send(RelayOutbound::Msg{desktopPeer, Bytes(hs.begin(), hs.end())});
  // The handshake alone only makes the device pending. The channel becomes ready after
  // allowDevice().
  ASSERT_TRUE(until([&] { return !bridge.pendingDevices().empty(); }));
  EXPECT_GE(raised, 1); // the window comes forward for the approval
  bridge.pairing().allowDevice(device.deviceId);
  ASSERT_TRUE(until([&] { return ready; }));
  EXPECT_TRUE(until([&] { return model->manager().hasPairedPhone(); }));

  model->openFolder(folder.path().string(), AgentKind::shell);
  // The inbox keeps every envelope since the channel opened, so lists of another size are passed
  // over until one holds exactly the opened workspace.
  ASSERT_TRUE(until([&] {
    for (const auto& e : inbox)
      if (e.message().kind() == Kind::workspaceList &&
          e.message().get<Kind::workspaceList>()->size() == 1)
        return true;
    return false;
  }));
  ASSERT_TRUE(until([&] {
    for (const auto& e : inbox)
      if (e.message().kind() == Kind::sessionUpdated) return true;
    return false;
  }));
  // The id is read while the pane is still in the layout, because closeSession() takes it away and
  // the last wait compares against it.
  const Uuid pane = *model->manager().workspaces().front().layout.leafIds().begin();
  inbox.clear();
  model->manager().closeSession(pane);
  ASSERT_TRUE(until([&] {
    for (const auto& e : inbox)
      if (e.message().kind() == Kind::sessionRemoved && e.sessionId() == pane) return true;
    return false;
  }));

  // The process groups are collected while the panes are still open. After shutdown() they are
  // ended with no grace period, and the loop must keep running for the model to count the panes
  // down to zero.
  const auto leaders = model->paneProcessGroups();
  model->shutdown();
  endProcessGroups(leaders, std::chrono::milliseconds(0));
  EXPECT_TRUE(
      loop.runUntil([&] { return model->panesStillRunning() == 0; }, std::chrono::seconds(10)));
  (void)RemoteIdentityStore::standard(true).remove();
}

} // namespace
} // namespace tavrin::app
