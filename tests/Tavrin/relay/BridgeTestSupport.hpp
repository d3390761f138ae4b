// What the phone bridge's relay tests share: phones speaking the real protocol through their
// own links to the TLS test relay, and a fixture with a bridge, a session manager and the
// secret store on the private keyring daemon. Every frame the bridge's outbox takes is kept in
// order.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/PairingQR.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Tavrin/relay/PhoneChat.hpp"
#include "Tavrin/relay/PhoneTerminals.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tavrin::bridgetest {

using tavrin::testing::pathsIn;

using namespace ossel;
using pellmoor::test::TestRelay;
using Kind = MessageKind;

constexpr auto wait = pellmoor::testing::patience;

// A phone: its own relay link, its end of the secure channel, and what it received.
class TestPhone {
public:
  TestPhone(TestRelay& relay, const std::string& pairId, const std::string& name)
      : _device(relay.addDevice(pairId, name)) {
    RelayConnectionOptions options;
    options.tls = *TlsClientContext::make({relay.authorityPem()});
    _link = std::make_unique<RelayConnection>(relay.baseUrl(), _device.deviceToken,
                                              Backoff{0.05, 0.2, 0}, options);
    _link->start();
  }

  const std::string& id() const { return _device.deviceId; }
  PrivateKey key = PrivateKey::generate();
  std::optional<DeviceSession> session;
  std::string desktopPeer;
  bool ready = false;
  std::vector<Envelope> inbox;
  std::vector<std::size_t> frameSizes; // every message frame, sealed

  void scan(const std::string& qrText) {
    auto qr = PairingQR::decode(qrText);
    ASSERT_TRUE(qr.ok());
    session.emplace(key, qr->desktopKey(), qr->pairId(), qr->secret());
  }
  void pump() {
    while (auto event = _link->events().tryPop()) {
      const RelayInbound* frame = event->frame();
      if (!frame) continue;
      if (const auto* welcome = frame->get<RelayInbound::Welcome>()) {
        for (const auto& peer : welcome->peers)
          if (peer.role == RelayRole::desktop) desktopPeer = peer.id;
      } else if (const auto* presence = frame->get<RelayInbound::Presence>()) {
        if (presence->peer.role == RelayRole::desktop) desktopPeer = presence->peer.id;
      } else if (const auto* msg = frame->get<RelayInbound::Msg>()) {
        frameSizes.push_back(msg->payload.size());
        if (!session) continue;
        auto received = session->receive(std::string_view(
            reinterpret_cast<const char*>(msg->payload.data()), msg->payload.size()));
        ASSERT_TRUE(received.ok()) << describe(received.error());
        if (std::holds_alternative<DeviceSession::Ready>(*received))
          ready = true;
        else
          inbox.push_back(std::get<Envelope>(*received));
      }
    }
  }
  void handshake() {
    ready = false;
    post(session->start());
  }
  void say(const Message& message, std::optional<Uuid> sessionId = std::nullopt) {
    sayEnvelope(Envelope(Uuid::random(), sessionId, message));
  }
  void sayEnvelope(const Envelope& envelope) {
    auto frame = session->send(envelope);
    ASSERT_TRUE(frame.ok());
    post(*frame);
  }
  void post(const std::string& payload) {
    _link->send(RelayOutbound::Msg{desktopPeer, Bytes(payload.begin(), payload.end())});
  }
  // Ends the phone's link; the relay tells the computer it went offline.
  void leave() { _link.reset(); }
  std::vector<MessageKind> kinds() const {
    std::vector<MessageKind> out;
    for (const auto& e : inbox) out.push_back(e.message().kind());
    return out;
  }
  // The messages of one kind received so far.
  template <MessageKind K> std::vector<const Envelope*> received() const {
    std::vector<const Envelope*> out;
    for (const auto& e : inbox)
      if (e.message().kind() == K) out.push_back(&e);
    return out;
  }

private:
  pellmoor::test::TestRelayDevice _device;
  std::unique_ptr<RelayConnection> _link;
};

inline AgentSession record(const Uuid& id, std::string title,
                           AgentStatus status = AgentStatus::idle,
                           std::optional<std::string> lastMessage = std::nullopt,
                           AgentKind kind = AgentKind::claude) {
  return AgentSession(id, std::move(title), "/tmp", kind, status, std::move(lastMessage),
                      std::nullopt, 80, 24, std::chrono::system_clock::time_point(), std::nullopt,
                      std::nullopt, std::nullopt);
}

class BridgeFixture : public ::testing::Test {
protected:
  BridgeFixture() : manager(loop, pathsIn(folder.path())) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    store = RemoteIdentityStore{SecretStore(std::string(RemoteIdentityStore::testService)),
                                std::string("remote-identity.") + info->name()};
    (void)store.remove();
    defaults.setString(RelayBridge::relayURLKey, relay.baseUrl());
  }
  ~BridgeFixture() override {
    if (bridge) bridge->disconnect();
    (void)store.remove();
  }

  std::shared_ptr<RelayBridge> makeBridge() {
    RelayBridge::Options options;
    options.tls = *TlsClientContext::make({relay.authorityPem()});
    options.backoff = Backoff{0.05, 0.2, 0};
    options.outboxObserver = [this](const RelayOutbound& frame) { frames.push_back(frame); };
    options.homeFolder = home;
    options.envelopeId = [this] { return envelopeId.value_or(Uuid::random()); };
#ifdef PELLMOOR_MEDIA_HELPER
    options.mediaHelper = PELLMOOR_MEDIA_HELPER;
#endif
    auto made = std::make_shared<RelayBridge>(manager, store, defaults, loop, options);
    made->raiseMainWindow = [this] { ++raised; };
    made->postNotification = [this](const std::string&, const std::string& body) {
      notifications.push_back(body);
    };
    return made;
  }

  // Runs the main thread and the phones until the condition holds.
  template <class Predicate>
  bool until(Predicate done, std::vector<TestPhone*> phones = {},
             std::chrono::milliseconds timeout = wait) {
    auto last = std::chrono::steady_clock::now();
    const auto turn = [&] {
      if (clockFollowsRealTime) {
        const auto now = std::chrono::steady_clock::now();
        loop.advance(now - last);
        last = now;
      }
      loop.runUntilIdle();
      for (auto* phone : phones) phone->pump();
    };
    turn();
    return pellmoor::testing::waitUntil(done, timeout, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      turn();
    });
  }
  // Lets whatever is on its way arrive.
  void settle(std::vector<TestPhone*> phones = {}) {
    until([] { return false; }, phones, std::chrono::milliseconds(300));
  }

  void beginPairing() {
    bridge->pairing().beginPairing();
    ASSERT_TRUE(until(
        [&] { return bridge->pairingQR() && bridge->status() == RelayBridge::Status::connected; }));
  }
  // A phone that scanned the code shown (or the one given) and sees the computer.
  std::unique_ptr<TestPhone> phoneOnQR(const std::string& name = "Phone",
                                       std::optional<std::string> qr = std::nullopt) {
    auto phone = std::make_unique<TestPhone>(relay, bridge->identity()->pairId, name);
    phone->scan(qr ? *qr : *bridge->pairingQR());
    EXPECT_TRUE(until([&] { return !phone->desktopPeer.empty(); }, {phone.get()}));
    return phone;
  }
  // A phone through the whole first pairing.
  std::unique_ptr<TestPhone> pairedPhone(const std::string& name = "Phone") {
    beginPairing();
    auto phone = phoneOnQR(name);
    phone->handshake();
    EXPECT_TRUE(until([&] { return !bridge->pendingDevices().empty(); }, {phone.get()}));
    bridge->pairing().allowDevice(phone->id());
    EXPECT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
    return phone;
  }

  vantrel::ManualRunLoop loop;
  TestRelay relay;
  pellmoor::testing::TemporaryFolder folder;
  SessionManager manager;
  MemorySettings defaults;
  RemoteIdentityStore store{SecretStore(""), ""};
  std::vector<RelayOutbound> frames;
  std::shared_ptr<RelayBridge> bridge;
  // The id of the bridge's next envelope (absent: a random one).
  std::optional<Uuid> envelopeId;
  int raised = 0;                         // times the bridge raised the main window
  std::vector<std::string> notifications; // bodies the bridge posted
  // The home folder phones' paths start from (absent: the user's).
  std::optional<std::string> home;
  // The manual clock moves with real time while until() runs (timers of streaming tests).
  bool clockFollowsRealTime = false;
};

} // namespace tavrin::bridgetest
