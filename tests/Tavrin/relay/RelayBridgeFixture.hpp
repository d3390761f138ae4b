// The phone bridge's end-to-end fixture: the TLS test relay, the secret store on a private
// keyring daemon, a session manager, and phones speaking the real protocol through their own
// relay links.
#pragma once

#include "Log/Log.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/PairingFingerprint.hpp"
#include "Ossel/transport/PairingQR.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tavrin::bridgetest {

using namespace ossel;
using pellmoor::test::TestRelay;
using Kind = MessageKind;

// Default limit for until(). A wait that succeeds returns at once, so the full twenty seconds pass
// only when a test is failing.
constexpr auto wait = std::chrono::seconds(20);

// Collects formatted log records while it lives. The sink holds a pointer to this object, so the
// destructor clears it, and the mutex lets a record arrive on one thread while another counts.
class LogLines {
public:
  LogLines() {
    pellmoor::log::setSink([this](const pellmoor::log::Record& record) {
      std::lock_guard lock(_mutex);
      _lines.push_back(pellmoor::log::formatLine(record));
    });
  }
  ~LogLines() { pellmoor::log::setSink(nullptr); }
  std::size_t count(const std::string& text) const {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    // Adds a bool, so a line holding the text twice still counts once.
    for (const auto& line : _lines) n += line.find(text) != std::string::npos;
    return n;
  }

private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

// A phone: its own relay link, its end of the secure channel, and what it received.
class TestPhone {
public:
  // The device is registered first because the link needs its token, and the TLS options accept
  // the test relay's own authority. Events then queue on the link until pump() takes them.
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
  // Empty until the relay names a peer with the mac role. post() addresses this peer, so wait for
  // it before sending anything.
  std::string macPeer;
  bool ready = false;
  std::vector<Envelope> inbox;
  // Payload sizes as they came off the relay, before the session opens them, including those that
  // arrive before scan().
  std::vector<std::size_t> frameSizes;

  // Builds a new session around the phone's lasting key, so a second scan starts afresh with the
  // same identity. A code that fails to decode leaves the session as it was.
  void scan(const std::string& qrText) {
    auto qr = PairingQR::decode(qrText);
    ASSERT_TRUE(qr.ok());
    session.emplace(key, qr->macKey(), qr->pairId(), qr->secret());
  }
  // Takes what is queued without blocking, so it has to be called repeatedly, as until() does. A
  // payload the session refuses fails the test and ends this call, leaving later events queued.
  void pump() {
    while (auto event = _link->events().tryPop()) {
      const RelayInbound* frame = event->frame();
      if (!frame) continue;
      if (const auto* welcome = frame->get<RelayInbound::Welcome>()) {
        for (const auto& peer : welcome->peers)
          if (peer.role == RelayRole::mac) macPeer = peer.id;
      } else if (const auto* presence = frame->get<RelayInbound::Presence>()) {
        if (presence->peer.role == RelayRole::mac) macPeer = presence->peer.id;
      } else if (const auto* msg = frame->get<RelayInbound::Msg>()) {
        frameSizes.push_back(msg->payload.size());
        if (!session) continue;
        auto received = session->receive(std::string_view(
            reinterpret_cast<const char*>(msg->payload.data()), msg->payload.size()));
        ASSERT_TRUE(received.ok()) << describe(received.error());
        // The end of the handshake only sets the flag; anything else must be an envelope, since
        // std::get throws on another alternative.
        if (std::holds_alternative<DeviceSession::Ready>(*received))
          ready = true;
        else
          inbox.push_back(std::get<Envelope>(*received));
      }
    }
  }
  // Needs scan() and a known macPeer first. Clearing the flag keeps a repeated handshake from
  // being taken as finished because of the earlier one.
  void handshake() {
    ready = false;
    post(session->start());
  }
  // Gives each message a fresh random id; to repeat or choose an id, use sayEnvelope().
  void say(const Message& message, std::optional<Uuid> sessionId = std::nullopt) {
    sayEnvelope(Envelope(Uuid::random(), sessionId, message));
  }
  void sayEnvelope(const Envelope& envelope) {
    auto frame = session->send(envelope);
    ASSERT_TRUE(frame.ok());
    post(*frame);
  }
  // Sends the bytes as they are, without passing them through the session, so a test can also post
  // a frame it prepared itself.
  void post(const std::string& payload) {
    _link->send(RelayOutbound::Msg{macPeer, Bytes(payload.begin(), payload.end())});
  }
  std::vector<MessageKind> kinds() const {
    std::vector<MessageKind> out;
    for (const auto& e : inbox) out.push_back(e.message().kind());
    return out;
  }

private:
  pellmoor::test::TestRelayDevice _device;
  std::unique_ptr<RelayConnection> _link;
};

inline AgentSession record(const Uuid& id, std::string title) {
  return AgentSession(id, std::move(title), "/tmp", AgentKind::shell, AgentStatus::idle,
                      std::nullopt, std::nullopt, 80, 24, std::chrono::system_clock::time_point(),
                      std::nullopt, std::nullopt, std::nullopt);
}

// Keeps everything the manager writes to these locations under the one folder given, and fixes the
// shell so the user's own does not matter.
inline AppPaths pathsIn(const std::filesystem::path& folder) {
  AppPaths::Locations locations;
  locations.supportDirectory = folder;
  locations.cachesDirectory = folder / "caches";
  locations.uploadsDirectory = folder / "uploads";
  locations.worktreesDirectory = folder / "worktrees";
  locations.loginShell = "/bin/sh";
  return AppPaths(locations);
}

class RelayBridgeTest : public ::testing::Test {
protected:
  RelayBridgeTest() : manager(loop, pathsIn(folder.path())) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The entry carries the running test's name, so a test called Foo uses "remote-identity.Foo".
    // Removing it at once clears what an interrupted earlier run left behind.
    store = RemoteIdentityStore{KeychainStore(std::string(RemoteIdentityStore::testService)),
                                std::string("remote-identity.") + info->name()};
    (void)store.remove();
    defaults.setString(RelayBridge::relayURLKey, relay.baseUrl());
  }
  // Disconnects while the loop, relay and manager still exist, since members are destroyed only
  // after this body.
  ~RelayBridgeTest() override {
    if (bridge) bridge->disconnect();
    (void)store.remove();
  }

  // Only returns the bridge; the test must store it in the member that the pairing helpers use.
  // Its callbacks capture the fixture, so it must not be used after the fixture is gone.
  std::shared_ptr<RelayBridge> makeBridge() {
    RelayBridge::Options options;
    options.tls = *TlsClientContext::make({relay.authorityPem()});
    options.backoff = Backoff{0.05, 0.2, 0};
    // Read at every call, so a test can fix or release the id after the bridge is made, whereas
    // the home folder is copied here once.
    options.envelopeId = [this] { return envelopeId.value_or(Uuid::random()); };
    options.homeFolder = home;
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
    // The deadline follows real time even when the manual clock stands still, because the relay
    // traffic is real.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      if (clockFollowsRealTime) {
        const auto now = std::chrono::steady_clock::now();
        // Advances by the time since the previous pass only: passes at 0, 2 and 5 ms move the
        // clock by 2 and then 3.
        loop.advance(now - last);
        last = now;
      }
      loop.runUntilIdle();
      for (auto* phone : phones) phone->pump();
      // Checked before the deadline, so the condition is tested at least once however short the
      // timeout.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Lets whatever is on its way arrive.
  void settle(std::vector<TestPhone*> phones = {}) {
    // The condition never holds, so this always runs for the full 300 ms and the false result
    // means nothing.
    until([] { return false; }, phones, std::chrono::milliseconds(300));
  }

  void beginPairing() {
    bridge->beginPairing();
    ASSERT_TRUE(until(
        [&] { return bridge->pairingQR() && bridge->status() == RelayBridge::Status::connected; }));
  }
  // Needs beginPairing() first, for the identity and the code. Passing another code changes only
  // what is scanned; the phone still registers under the bridge's current pair. Returns once the
  // phone can address the desktop.
  std::unique_ptr<TestPhone> phoneOnQR(const std::string& name = "Phone",
                                       std::optional<std::string> qr = std::nullopt) {
    auto phone = std::make_unique<TestPhone>(relay, bridge->identity()->pairId, name);
    phone->scan(qr ? *qr : *bridge->pairingQR());
    EXPECT_TRUE(until([&] { return !phone->macPeer.empty(); }, {phone.get()}));
    return phone;
  }
  // A phone through the whole first pairing.
  std::unique_ptr<TestPhone> pairedPhone(const std::string& name = "Phone") {
    beginPairing();
    auto phone = phoneOnQR(name);
    phone->handshake();
    // The handshake leaves the phone pending, and it becomes ready only after allowDevice(), so
    // the two waits cannot be swapped.
    EXPECT_TRUE(until([&] { return !bridge->pendingDevices().empty(); }, {phone.get()}));
    bridge->allowDevice(phone->id());
    EXPECT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
    return phone;
  }

  // Declaration order matters: the manager is built from the loop and folder, so both must come
  // before it, and the bridge comes last so that it is released first.
  vantrel::ManualRunLoop loop;
  TestRelay relay;
  pellmoor::testing::TemporaryFolder folder;
  SessionManager manager;
  MemoryUserDefaults defaults;
  // A placeholder until the constructor's body assigns the store named after the test.
  RemoteIdentityStore store{KeychainStore(""), ""};
  std::optional<Uuid> envelopeId;
  std::optional<std::string> home;
  // The manual clock moves with real time while until() runs (timers of streaming tests).
  bool clockFollowsRealTime = false;
  int raised = 0;
  std::vector<std::string> notifications;
  std::shared_ptr<RelayBridge> bridge;
};

} // namespace tavrin::bridgetest
