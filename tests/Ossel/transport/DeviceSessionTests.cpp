// The phone's session against this computer's end: the handshake, envelopes both ways, the state
// table, and the frames the phone must refuse.
#include "DesktopEnd.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "TransportTestSupport.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;
using K = MessageKind;

// Swallows what the wire code would log about frames refused on purpose. SetUp installs it and
// TearDown passes nullptr, so the setting does not outlive a test.
void quiet(std::string_view) {}

Envelope hello() {
  return Envelope(Uuid::random(), std::nullopt, Message::make<K::hello>(Hello{"phone", "1.0"}));
}
Envelope output(std::uint8_t byte) {
  return Envelope(Uuid::random(), Uuid::random(), Message::make<K::termData>(Bytes{byte, 'x'}));
}

// EXPECT_FALSE records an unexpected success without stopping the test, so a value must still be
// returned. The notReady used then cannot hide the mistake, as the expectation has already failed.
DeviceSessionFailure failureOf(const Result<DeviceSession::Event, DeviceSessionFailure>& r) {
  EXPECT_FALSE(r);
  return r ? DeviceSessionFailure(DeviceSessionError::notReady) : r.error();
}

// One failure type carries errors of the session, the channel and the crypto layer, so comparing
// whole values also checks which layer refused.
const DeviceSessionFailure notReady{DeviceSessionError::notReady};
const DeviceSessionFailure unexpected{DeviceSessionError::unexpectedFrame};
const DeviceSessionFailure replay{SecureChannelError::replay};
const DeviceSessionFailure badNonce{SecureChannelError::invalidNonce};
const DeviceSessionFailure authentication{CryptoError::authenticationFailure};

class DeviceSessionTest : public ::testing::Test {
protected:
  void SetUp() override { setWireLogSink(quiet); }
  void TearDown() override { setWireLogSink(nullptr); }

  // Each call makes a new phone key but uses the fixture's computer key, pair id and secret, so
  // `desktop` can answer any session made here.
  DeviceSession makeSession() {
    return DeviceSession(PrivateKey::generate(), desktop.desktopKey.publicKey(), desktop.pairId,
                         desktop.secret);
  }
  // start, acknowledgement, ready.
  DeviceSession readySession() {
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a session. Accepting also replaces `desktop.channel`, so the
    // computer's end talks only to the session it accepted last.
    DeviceSession s = makeSession();
    auto ack = desktop.accept(s.start());
    EXPECT_TRUE(ack);
    auto event = s.receive(*ack);
    EXPECT_TRUE(event && std::holds_alternative<DeviceSession::Ready>(*event));
    return s;
  }

  DesktopEnd desktop;
};

TEST_F(DeviceSessionTest, EnvelopesTravelBothWaysAfterTheHandshake) {
  DeviceSession session = readySession();
  for (int i = 0; i < 3; ++i) {
    const Envelope up = hello();
    auto frame = session.send(up);
    ASSERT_TRUE(frame);
    EXPECT_EQ(desktop.receive(*frame), up);

    const Envelope down = output(static_cast<std::uint8_t>(i));
    auto event = session.receive(desktop.send(down));
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<Envelope>(*event), down);
  }
  // Three boxes went each way and both counts are 3, not 6: each direction is numbered on its own.
  EXPECT_EQ(session.channel()->sendCounter(), 3u);
  EXPECT_EQ(session.channel()->lastReceived(), 3u);
}

TEST_F(DeviceSessionTest, StatesFollowStartAndAcknowledgement) {
  DeviceSession s = makeSession();
  EXPECT_FALSE(s.isReady());
  EXPECT_FALSE(s.pendingNonce());
  auto handshake = s.start();
  EXPECT_FALSE(s.isReady());
  ASSERT_TRUE(s.pendingNonce());
  auto frame = SealedFrame::decode(handshake);
  ASSERT_TRUE(frame && frame->handshake());
  EXPECT_EQ(frame->handshake()->nonce, *s.pendingNonce());
  EXPECT_TRUE(frame->handshake()->verify(desktop.secret.view()));
  ASSERT_TRUE(s.receive(*desktop.accept(handshake)));
  EXPECT_TRUE(s.isReady());
  EXPECT_FALSE(s.pendingNonce());
  // Starting again gives up the established channel. The computer's end still holds its old one
  // and can seal a box, but the session answers notReady until a new acknowledgement comes.
  s.start();
  EXPECT_FALSE(s.isReady());
  EXPECT_EQ(failureOf(s.receive(desktop.send(hello()))), notReady);
}

TEST_F(DeviceSessionTest, FramesRefusedInEachState) {
  // All three frames decode properly, so the refusals in the table come from the session's state
  // and not from the decoder. The handshake comes from a separate session, leaving those under
  // test untouched.
  const std::string handshakeFrame = makeSession().start();
  const std::string strayAck = SealedFrame(HandshakeAck{SecureChannel::makeNonce()}).encode();
  const std::string box = SealedFrame(SealedBox{1, Bytes(40, 0)}).encode();

  DeviceSession fresh = makeSession();
  DeviceSession awaiting = makeSession();
  awaiting.start();
  DeviceSession ready = readySession();
  struct Case {
    const char* name;
    DeviceSession* session;
    const std::string& frame;
    DeviceSessionFailure expected;
  };
  // The awaiting state has no acknowledgement row because that is the frame it accepts. A box is
  // notReady before there is a channel, while a frame of the wrong kind is unexpected.
  const Case cases[] = {
      {"new: handshake", &fresh, handshakeFrame, unexpected},
      {"new: acknowledgement", &fresh, strayAck, unexpected},
      {"new: box", &fresh, box, notReady},
      {"awaiting: handshake", &awaiting, handshakeFrame, unexpected},
      {"awaiting: box", &awaiting, box, notReady},
      {"ready: handshake", &ready, handshakeFrame, unexpected},
      {"ready: acknowledgement", &ready, strayAck, unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal must not move the state. The rows share three sessions, so a change caused by one
    // row would also spoil the rows after it.
    const bool wasReady = c.session->isReady();
    const auto pending = c.session->pendingNonce();
    EXPECT_EQ(failureOf(c.session->receive(c.frame)), c.expected);
    EXPECT_EQ(c.session->isReady(), wasReady);
    EXPECT_EQ(c.session->pendingNonce(), pending);
  }
  EXPECT_EQ(fresh.send(hello()).error(), notReady);
  EXPECT_EQ(awaiting.send(hello()).error(), notReady);
  // Frames that do not decode pass the decoder's error through.
  EXPECT_TRUE(std::holds_alternative<BadSealedFrame>(failureOf(ready.receive(R"({"k":"ack"})"))));
  // A lone brace is not JSON and gives a WireError, while the acknowledgement above parses but has
  // no nonce and gives BadSealedFrame.
  EXPECT_TRUE(std::holds_alternative<WireError>(failureOf(ready.receive("{"))));
}

TEST_F(DeviceSessionTest, FailedAcknowledgementKeepsWaiting) {
  DeviceSession s = makeSession();
  auto handshake = s.start();
  // A 16-byte nonce gets through the frame decoder and is refused by the channel. The pending
  // nonce must survive, or the proper acknowledgement further down could not complete this
  // handshake.
  auto shortNonce = SealedFrame(HandshakeAck{Bytes(16, 1)}).encode();
  EXPECT_EQ(failureOf(s.receive(shortNonce)), badNonce);
  EXPECT_TRUE(s.pendingNonce());

  // A session holding a bad computer key refuses the acknowledgement and keeps waiting too.
  DeviceSession badKey(PrivateKey::generate(), Bytes(32, 0), desktop.pairId, desktop.secret);
  auto other = badKey.start();
  EXPECT_EQ(failureOf(badKey.receive(*desktop.accept(other))),
            DeviceSessionFailure(SecureChannelError::invalidPeerKey));
  EXPECT_TRUE(badKey.pendingNonce());

  // This has to follow the exchange with `badKey`: each accept overwrites the computer's single
  // channel, and the later frames need the one derived for `s`.
  auto ack = desktop.accept(handshake);
  ASSERT_TRUE(s.receive(*ack));
  EXPECT_TRUE(s.isReady());
  // The same acknowledgement again is unexpected and leaves the channel as it was.
  auto frame = s.send(hello());
  EXPECT_EQ(failureOf(s.receive(*ack)), unexpected);
  EXPECT_EQ(s.channel()->sendCounter(), 1u);
  EXPECT_EQ(desktop.receive(*frame)->message().kind(), K::hello);
}

TEST_F(DeviceSessionTest, OnlyTheLastHandshakeIsPendingAndTheFirstAckWins) {
  DeviceSession s = makeSession();
  auto first = s.start();
  auto second = s.start();
  auto firstNonce = SealedFrame::decode(first)->handshake()->nonce;
  auto secondNonce = SealedFrame::decode(second)->handshake()->nonce;
  EXPECT_NE(firstNonce, secondNonce);
  EXPECT_EQ(*s.pendingNonce(), secondNonce);

  // The computer answers the first handshake, and that acknowledgement arrives first.
  auto ackOfFirst = desktop.accept(first);
  // An acknowledgement carries only the computer's nonce, so the session cannot tell which
  // handshake it answers. It derives with its second nonce while the computer used the first; the
  // transcripts differ, and boxes fail to authenticate in both directions.
  ASSERT_TRUE(s.receive(*ackOfFirst));
  EXPECT_TRUE(s.isReady());
  EXPECT_EQ(failureOf(s.receive(desktop.send(hello()))), authentication);
  EXPECT_FALSE(desktop.receive(*s.send(hello())));
  // This acknowledgement would match the second handshake, but the session is already ready and
  // refuses it.
  EXPECT_EQ(failureOf(s.receive(*desktop.accept(second))), unexpected);
}

TEST_F(DeviceSessionTest, BoxesCountOnceEvenWhenTheirEnvelopeIsBad) {
  DeviceSession s = makeSession();
  auto ack = desktop.accept(s.start());
  // Sealed as box 1 before the phone has a channel. The early refusal does not use up its number,
  // so the same frame opens once after the acknowledgement and is a replay only the second time.
  const std::string early = desktop.send(hello());
  EXPECT_EQ(failureOf(s.receive(early)), notReady);
  ASSERT_TRUE(s.receive(*ack));
  ASSERT_TRUE(s.receive(early));
  EXPECT_EQ(failureOf(s.receive(early)), replay);

  // A genuine box 2 whose content is a JSON array and not an envelope. It opens, so lastReceived
  // moves to 2 before the envelope is refused; sending it again is a replay, and box 3 still gets
  // through.
  const std::string notEnvelope =
      SealedFrame(desktop.channel->seal(text("[1,2]")).value()).encode();
  EXPECT_TRUE(std::holds_alternative<WireError>(failureOf(s.receive(notEnvelope))));
  EXPECT_EQ(s.channel()->lastReceived(), 2u);
  EXPECT_EQ(failureOf(s.receive(notEnvelope)), replay);
  EXPECT_TRUE(s.receive(desktop.send(hello())));
}

TEST_F(DeviceSessionTest, SentBoxesAreNumberedFromOne) {
  DeviceSession s = readySession();
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    // The number is read from the encoded frame, so this checks what the other end receives and
    // not just the session's own count.
    auto frame = SealedFrame::decode(s.send(hello()).value());
    ASSERT_TRUE(frame && frame->box());
    EXPECT_EQ(frame->box()->counter, expected);
  }
}

} // namespace
} // namespace ossel
