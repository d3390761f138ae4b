// This computer's end and a phone's `DeviceSession`, each on its own relay connection, pair over
// the REST interface, complete the handshake through the TLS test relay and exchange sealed
// envelopes in order both ways; revoking and deleting over REST end the peers' links for good.
#include "DesktopEnd.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "RelayTestSupport.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;
using pellmoor::test::TestRelay;
using State = RelayConnectionState;
using K = MessageKind;

// The first payload byte is i cut to eight bits, so it repeats every 256 envelopes (0, 256 and 512
// all give 0). The fresh random ids are what tell such envelopes apart.
Envelope output(int i) {
  return Envelope(Uuid::random(), Uuid::random(),
                  Message::make<K::termData>(Bytes{static_cast<std::uint8_t>(i), 'x'}));
}

std::string textOf(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The next msg frame, skipping presence news.
std::optional<RelayInbound::Msg> nextMsg(RelayConnection& c) {
  // Presence news may arrive between msg frames at any point, so it must not count as an answer.
  // Any other event, a state change included, ends the search as a failure.
  for (auto e = nextEvent(c); e; e = nextEvent(c)) {
    if (e->frame() && e->frame()->get<RelayInbound::Presence>()) continue;
    if (e->frame())
      if (const auto* msg = e->frame()->get<RelayInbound::Msg>()) return *msg;
    // ADD_FAILURE records the failure without leaving the function, since gtest's ASSERT macros
    // can't be used where a value is returned. The caller's ASSERT_TRUE on the empty result then
    // stops the test.
    ADD_FAILURE() << "unexpected " << describe(e);
    return std::nullopt;
  }
  ADD_FAILURE() << "no msg frame";
  return std::nullopt;
}

TEST(RelayEndToEndTest, HandshakeAndAThousandEnvelopesEachWay) {
  TestRelay relay;
  RelayAPIOptions apiOptions;
  apiOptions.tls = trusting(relay);
  RelayAPI api{relay.baseUrl(), apiOptions};
  auto pair = await<CreatedPair>([&](auto done) { api.createPair("Desk", done); });
  ASSERT_TRUE(pair);
  // The claim needs the pair id and pairing code from createPair, so the two calls can't be
  // swapped. It yields the device token that the phone's connection logs in with.
  auto device = await<ClaimedDevice>(
      [&](auto done) { api.claim(pair->pairId, pair->pairingCode, "Phone", done); });
  ASSERT_TRUE(device);

  DesktopEnd desk;
  desk.pairId = pair->pairId;
  // Both ends must hold the same pair id and secret, so desk.pairId is set first and the phone
  // takes the secret and public key straight from desk.
  DeviceSession phone(PrivateKey::generate(), desk.desktopKey.publicKey(), pair->pairId,
                      desk.secret);

  RelayConnectionOptions options;
  options.tls = trusting(relay);
  const Backoff backoff{0.05, 1, 0};
  RelayConnection desktop(relay.baseUrl(), pair->desktopToken, backoff, options);
  RelayConnection phoneLink(relay.baseUrl(), device->deviceToken, backoff, options);

  // The desktop must be connected and welcomed before the phone starts. Only then does the phone's
  // welcome list it as an online peer, which the exact comparison of peers below relies on.
  desktop.start();
  ASSERT_TRUE(nextIs(desktop, State::connecting));
  ASSERT_TRUE(nextIs(desktop, State::connected));
  auto desktopWelcome = nextFrame<RelayInbound::Welcome>(desktop);
  ASSERT_TRUE(desktopWelcome);
  phoneLink.start();
  ASSERT_TRUE(nextIs(phoneLink, State::connecting));
  ASSERT_TRUE(nextIs(phoneLink, State::connected));
  auto phoneWelcome = nextFrame<RelayInbound::Welcome>(phoneLink);
  ASSERT_TRUE(phoneWelcome);
  EXPECT_EQ(phoneWelcome->role, RelayRole::device);
  EXPECT_EQ(phoneWelcome->peers,
            (std::vector<RelayPeer>{{desktopWelcome->selfId, RelayRole::desktop, true}}));

  // The handshake.
  ASSERT_FALSE(
      sendAndWait(phoneLink, RelayOutbound::Msg{desktopWelcome->selfId, bytesOf(phone.start())}));
  auto hello = nextMsg(desktop);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->from, phoneWelcome->selfId);
  auto ack = desk.accept(textOf(hello->payload));
  ASSERT_TRUE(ack);
  // The reply goes to the sender id the relay put on the hello. A send reports success as an empty
  // error, hence ASSERT_FALSE.
  ASSERT_FALSE(sendAndWait(desktop, RelayOutbound::Msg{hello->from, bytesOf(*ack)}));
  auto ackFrame = nextMsg(phoneLink);
  ASSERT_TRUE(ackFrame);
  auto ready = phone.receive(textOf(ackFrame->payload));
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<DeviceSession::Ready>(*ready));

  constexpr int count = 1000;
  // Atomic because send completions may run on a thread other than the test's.
  std::atomic<int> failedSends = 0;
  auto counted = [&](std::error_code e) {
    if (e) ++failedSends;
  };

  // Up: the phone seals, this computer opens them in order (the channel refuses any reordering).
  std::vector<Envelope> up;
  // The whole batch is queued before the desktop reads anything, so the link has to hold a
  // backlog. Sealing and sending share one iteration to keep the order of sealing and the order on
  // the wire the same.
  for (int i = 0; i < count; ++i) {
    up.push_back(output(i));
    auto frame = phone.send(up.back());
    ASSERT_TRUE(frame);
    phoneLink.send(RelayOutbound::Msg{desktopWelcome->selfId, bytesOf(*frame)}, counted);
  }
  for (int i = 0; i < count; ++i) {
    auto msg = nextMsg(desktop);
    ASSERT_TRUE(msg) << i;
    auto envelope = desk.receive(textOf(msg->payload));
    ASSERT_TRUE(envelope) << i;
    ASSERT_EQ(*envelope, up[i]);
  }

  // Down.
  std::vector<Envelope> down;
  for (int i = 0; i < count; ++i) {
    down.push_back(output(i));
    desktop.send(RelayOutbound::Msg{phoneWelcome->selfId, bytesOf(desk.send(down.back()))},
                 counted);
  }
  for (int i = 0; i < count; ++i) {
    auto msg = nextMsg(phoneLink);
    ASSERT_TRUE(msg) << i;
    auto event = phone.receive(textOf(msg->payload));
    ASSERT_TRUE(event) << i;
    // receive yields either Ready or an Envelope. After the handshake only envelopes are expected,
    // and std::get throws on anything else.
    ASSERT_EQ(std::get<Envelope>(*event), down[i]);
  }
  EXPECT_EQ(failedSends.load(), 0);
  // A dropped event could be a lost frame or state change, so both queues must have kept
  // everything.
  EXPECT_EQ(desktop.events().dropped() + phoneLink.events().dropped(), 0u);
}

// Revoking a phone and deleting the pair over REST end those peers' sockets with 4001: each
// connection stops for good as unauthorized, and the peer left online hears the other go.
TEST(RelayEndToEndTest, RevokeAndDeleteStopTheirPeersForGood) {
  TestRelay relay;
  RelayAPIOptions apiOptions;
  apiOptions.tls = trusting(relay);
  RelayAPI api{relay.baseUrl(), apiOptions};
  auto pair = await<CreatedPair>([&](auto done) { api.createPair("Desk", done); });
  ASSERT_TRUE(pair);
  auto device = await<ClaimedDevice>(
      [&](auto done) { api.claim(pair->pairId, pair->pairingCode, "Phone", done); });
  ASSERT_TRUE(device);

  RelayConnectionOptions options;
  options.tls = trusting(relay);
  const Backoff backoff{0.02, 0.1, 0};
  RelayConnection desktop(relay.baseUrl(), pair->desktopToken, backoff, options);
  RelayConnection phoneLink(relay.baseUrl(), device->deviceToken, backoff, options);
  // The desktop finishes its welcome before the phone starts, so it learns of the phone through a
  // presence frame and not through its own peer list.
  for (RelayConnection* c : {&desktop, &phoneLink}) {
    c->start();
    ASSERT_TRUE(nextIs(*c, State::connecting));
    ASSERT_TRUE(nextIs(*c, State::connected));
    ASSERT_TRUE(nextFrame<RelayInbound::Welcome>(*c));
  }
  auto online = nextFrame<RelayInbound::Presence>(desktop);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->peer, (RelayPeer{device->deviceId, RelayRole::device, true}));

  // The revocation is authorized with the desktop's token, while the connection it ends is the
  // phone's.
  ASSERT_TRUE(await<RelayAPIEmpty>(
      [&](auto done) { api.revoke(pair->pairId, device->deviceId, pair->desktopToken, done); }));
  EXPECT_TRUE(nextIs(phoneLink, State::unauthorized));
  auto offline = nextFrame<RelayInbound::Presence>(desktop);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->peer, (RelayPeer{device->deviceId, RelayRole::device, false}));

  ASSERT_TRUE(await<RelayAPIEmpty>(
      [&](auto done) { api.deletePair(pair->pairId, pair->desktopToken, done); }));
  EXPECT_TRUE(nextIs(desktop, State::unauthorized));
  // Several back-off periods later neither has tried again.
  EXPECT_EQ(desktop.events().waitPop(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(phoneLink.events().tryPop(), std::nullopt);
  // One upgrade per connection. This count is taken at the relay, so it would show a reconnect
  // even if the client had reported no event for it.
  EXPECT_EQ(relay.upgradeTimes().size(), 2u);
}

} // namespace
} // namespace ossel
