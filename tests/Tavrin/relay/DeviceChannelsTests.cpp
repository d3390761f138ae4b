// DeviceChannels: the handshake rules in their order, the state machine of one device id, and
// the counters of sealing and opening, against the phone's own end of the channel.
#include "Ossel/transport/DeviceSession.hpp"
#include "Tavrin/relay/DeviceChannels.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace ossel;
using Clock = std::chrono::system_clock;

// A fixed instant handed to accept in place of the real clock, so the windows that end at t0 plus
// 600 seconds open and close the same way on every run.
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The phone's end of the channel, built from the desktop's public key, the pair id and the shared
// secret. The key must stay declared before the session, because members are built in that order
// and the session is made from the key.
struct Phone {
  PrivateKey key = PrivateKey::generate();
  DeviceSession session;

  Phone(const DeviceChannels& channels, const SecretBytes& secret)
      : session(key, channels.desktopKey().publicKey(), channels.pairId(), secret) {}

  // Each call starts the session again. Keep the returned frame if it is needed later, since a
  // second call makes a newer handshake with another nonce.
  Handshake handshake() {
    auto frame = SealedFrame::decode(session.start());
    return *frame->handshake();
  }
};

class DeviceChannelsTest : public ::testing::Test {
protected:
  // Declared before the channels, whose first pairing window is built from it.
  SecretBytes secret = PairingSecret::generate();
  DeviceChannels channels{PrivateKey::generate(),
                          "pair-1",
                          PairingWindow{secret, t0 + std::chrono::seconds(600)},
                          {},
                          {}};

  // Runs accept where it must fail and hands back the error. If accept succeeds, the test is
  // marked failed and noChannel is returned, which no caller of this helper expects, so error() is
  // not read from a success.
  DeviceChannelFailure refusal(const Handshake& h, const std::string& id,
                               Clock::time_point at = t0) {
    auto result = channels.accept(h, id, at);
    EXPECT_FALSE(result.ok());
    return result.ok() ? DeviceChannelFailure(DeviceChannelError::noChannel) : result.error();
  }

  // A phone approved and holding its channel.
  Phone pinnedPhone(const std::string& id) {
    // This goes through the real pairing, so a window must be open when it is called.
    Phone phone(channels, secret);
    EXPECT_TRUE(isError(refusal(phone.handshake(), id), DeviceChannelError::needsApproval));
    auto approved = channels.approve(id);
    EXPECT_TRUE(approved.ok());
    // The acknowledgement opens the phone's side; without it the session could not send or receive
    // boxes.
    EXPECT_TRUE(phone.session.receive(approved->ack).ok());
    // The handshake used up the window, so a new one is set for the next phone a test brings.
    channels.setPairingWindow(PairingWindow{secret, t0 + std::chrono::seconds(600)});
    return phone;
  }
};

TEST_F(DeviceChannelsTest, RulesApplyInTheirOrder) {
  Phone pinned = pinnedPhone("A");
  Phone stranger(channels, secret);
  Handshake good = pinned.handshake();

  struct Case {
    const char* name;
    Handshake handshake;
    std::string id;
    Clock::time_point at;
    DeviceChannelError expected;
  };
  // Both altered nonces come with the pinned key, which would otherwise be accepted, so badNonce
  // shows that the length is checked for known devices too.
  Handshake shortNonce = good;
  shortNonce.nonce.resize(31);
  Handshake longNonce = good;
  longNonce.nonce.push_back(0);
  Handshake otherKey = stranger.handshake();
  Handshake badTag = otherKey;
  // Flipping one bit is certain to change the tag, while key and nonce stay as they were.
  badTag.tag[0] ^= 1;
  // The last case arrives exactly at the window's end, 600 seconds after t0, and is already too
  // late: the end instant does not belong to the window.
  const std::vector<Case> cases{
      {"short nonce from a pinned device", shortNonce, "A", t0, DeviceChannelError::badNonce},
      {"long nonce", longNonce, "A", t0, DeviceChannelError::badNonce},
      {"pinned id, another key", otherKey, "A", t0, DeviceChannelError::keyMismatch},
      {"new phone, wrong tag", badTag, "B", t0, DeviceChannelError::badPairingTag},
      {"new phone at the expiry", otherKey, "B", t0 + std::chrono::seconds(600),
       DeviceChannelError::pairingClosed},
  };
  for (const auto& c : cases) {
    // A refusal must leave no trace, or the cases would affect each other: had the wrong tag used
    // up the window, the expiry case would see pairingClosed for the wrong reason.
    const auto before = channels.pending().size();
    EXPECT_TRUE(isError(refusal(c.handshake, c.id, c.at), c.expected)) << c.name;
    EXPECT_EQ(channels.pending().size(), before) << c.name;
    EXPECT_TRUE(channels.pairingWindow().has_value()) << c.name;
    EXPECT_EQ(channels.pinned().at("A"), pinned.key.publicKey()) << c.name;
  }

  // A revoked key is refused before anything else looks at the frame, under any id.
  channels.revoke("A");
  Handshake revokedShort = pinned.handshake();
  // This length alone would give badNonce, so getting revoked proves which check runs first.
  revokedShort.nonce.resize(31);
  EXPECT_TRUE(isError(refusal(revokedShort, "A"), DeviceChannelError::revoked));
  EXPECT_TRUE(isError(refusal(pinned.handshake(), "Z"), DeviceChannelError::revoked));
}

TEST_F(DeviceChannelsTest, OneNewPhonePerWindowThenApproval) {
  Phone first(channels, secret), second(channels, secret);
  const Handshake older = first.handshake();
  EXPECT_TRUE(isError(refusal(older, "A"), DeviceChannelError::needsApproval));
  EXPECT_FALSE(channels.pairingWindow().has_value());
  // Both phones hold the right secret and the time is still t0, so only the first phone's use of
  // the window can explain this refusal.
  EXPECT_TRUE(isError(refusal(second.handshake(), "B"), DeviceChannelError::pairingClosed));
  // The same phone again: still waiting, its newer nonce kept; another key under its id: refused.
  const Handshake newer = first.handshake();
  EXPECT_TRUE(isError(refusal(newer, "A"), DeviceChannelError::needsApproval));
  EXPECT_EQ(channels.pending().at("A").nonce, newer.nonce);
  EXPECT_TRUE(isError(refusal(second.handshake(), "A"), DeviceChannelError::keyMismatch));
  // Had the refused handshake replaced the nonce, approval would build a channel that the first
  // phone cannot open.
  EXPECT_EQ(channels.pending().at("A").nonce, newer.nonce);

  EXPECT_TRUE(isError(channels.approve("B").error(), DeviceChannelError::noPendingApproval));
  auto approved = channels.approve("A");
  ASSERT_TRUE(approved.ok());
  EXPECT_EQ(approved->pinnedKey, first.key.publicKey());
  // The channel comes from the newer nonce: the phone's session (which holds that nonce) opens.
  ASSERT_TRUE(first.session.receive(approved->ack).ok());
  EXPECT_TRUE(channels.hasChannel("A"));

  // A pinned phone comes back without a window and with any tag; its channel starts afresh.
  Handshake again = first.handshake();
  again.tag.assign(32, 0);
  auto accepted = channels.accept(again, "A", t0 + std::chrono::hours(24));
  ASSERT_TRUE(accepted.ok());
  // A pinned key is reported only when approval adds one; a returning phone brings nothing new to
  // store.
  EXPECT_FALSE(accepted->pinnedKey.has_value());
  EXPECT_EQ(channels.channels().at("A").sendCounter(), 0u);
  EXPECT_EQ(channels.channels().at("A").lastReceived(), 0u);
}

TEST_F(DeviceChannelsTest, RejectAndRevokeRefuseTheKeyForGood) {
  Phone phone(channels, secret);
  const Handshake h = phone.handshake();
  EXPECT_TRUE(isError(refusal(h, "A"), DeviceChannelError::needsApproval));
  channels.rejectPending("A");
  EXPECT_TRUE(channels.pending().empty());
  EXPECT_TRUE(channels.revoked().contains(phone.key.publicKey()));
  // With a window open again, the next refusal can only come from the rejected key, even though it
  // arrives under a new id.
  channels.setPairingWindow(PairingWindow{secret, t0 + std::chrono::seconds(600)});
  EXPECT_TRUE(isError(refusal(h, "B"), DeviceChannelError::revoked));

  // Revoking an id that is neither pinned nor pending changes nothing.
  const DeviceChannels before = channels;
  channels.revoke("nobody");
  // Compared with the copy taken before the call.
  EXPECT_EQ(channels.revoked(), before.revoked());
  EXPECT_EQ(channels.pinned(), before.pinned());

  // The window set above is still open here, because refusing the revoked key did not use it up.
  Phone pinned = pinnedPhone("C");
  channels.revoke("C");
  EXPECT_FALSE(channels.hasChannel("C"));
  EXPECT_FALSE(channels.pinned().contains("C"));
  EXPECT_TRUE(channels.revoked().contains(pinned.key.publicKey()));
}

TEST_F(DeviceChannelsTest, SealAndOpenCountOneByOne) {
  const Envelope hello(Uuid::random(), std::nullopt,
                       Message::make<MessageKind::hello>(Hello{"Phone", "1.0"}));
  EXPECT_TRUE(isError(channels.seal(hello, "A").error(), DeviceChannelError::noChannel));
  Phone phone = pinnedPhone("A");

  // The first box carries 1, not 0, which matches a fresh channel whose counters stand at 0.
  for (std::uint64_t counter : {1u, 2u}) {
    auto frame = channels.seal(hello, "A");
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(SealedFrame::decode(*frame)->box()->counter, counter);
    EXPECT_TRUE(phone.session.receive(*frame).ok());
  }

  auto box = phone.session.send(hello);
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(channels.open(*box, "A")->message(), hello.message());
  // The same box twice is a replay; a box for another id has no channel.
  EXPECT_TRUE(std::holds_alternative<SecureChannelError>(channels.open(*box, "A").error()));
  EXPECT_TRUE(isError(channels.open(*box, "B").error(), DeviceChannelError::noChannel));
  // A handshake or acknowledgement is no box.
  EXPECT_TRUE(isError(channels.open(phone.session.start(), "A").error(),
                      DeviceChannelError::unexpectedFrame));
}

TEST_F(DeviceChannelsTest, ABoxWithoutAnEnvelopeStillMovesTheCounter) {
  Phone phone = pinnedPhone("A");
  // A copy of the phone's channel seals raw bytes directly, since the session's own send takes an
  // envelope.
  SecureChannel sender = *phone.session.channel();
  auto junk = sender.seal(asBytes("not an envelope"));
  const std::string frame = SealedFrame(*junk).encode();
  // The box opens correctly and only its content fails to decode, hence a WireError and not a
  // channel error.
  EXPECT_TRUE(std::holds_alternative<WireError>(channels.open(frame, "A").error()));
  EXPECT_EQ(channels.channels().at("A").lastReceived(), 1u);
  // The counter already moved to 1, so the same frame now fails as a replay before its content is
  // looked at.
  EXPECT_TRUE(std::holds_alternative<SecureChannelError>(channels.open(frame, "A").error()));
}

TEST(PairingWindowTest, EqualOnlyWithTheSameSecretAndInstant) {
  SecretBytes secret = PairingSecret::generate();
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((PairingWindow{secret, t0}), (PairingWindow{secret, t0}));
  EXPECT_NE((PairingWindow{secret, t0}), (PairingWindow{secret, t0 + std::chrono::seconds(1)}));
  EXPECT_NE((PairingWindow{secret, t0}), (PairingWindow{PairingSecret::generate(), t0}));
}

} // namespace
} // namespace tavrin
