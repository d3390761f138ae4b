// Sealed frames: the three kinds both ways, the reading rules of the JSON form, and the handshake
// tag.
#include "Ossel/transport/SealedFrame.hpp"
#include "TransportTestSupport.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace ossel {
namespace {

using namespace ossel::testing;

// Sends frames through encoding and decoding, and handshakes through tagging and verifying, then
// holds the results against fixed texts, the input itself or a second implementation. The tables
// build their JSON from two shared base64 strings, so a row differs from its neighbours mainly in
// the rule it is about. Decoding has two roads, a strict compact scanner and a general reader, and
// the tests require them to agree wherever the first one answers. Rows that fail on purpose run
// with a silent wire log sink.
const std::string b32 = base64Encode(range(1, 32));
// Valid base64 of half the length of b32: it serves as a box's ciphertext and as a nonce of
// unusual length.
const std::string b16 = base64Encode(range(1, 16));

void quiet(std::string_view) {}

class SealedFrameTest : public ::testing::Test {
protected:
  void SetUp() override { setWireLogSink(quiet); }
  // Runs even when an ASSERT ends the test body early, so the silent sink does not leak into later
  // tests of the same binary.
  void TearDown() override { setWireLogSink(nullptr); }
};

TEST_F(SealedFrameTest, EveryKindRoundTrips) {
  // The last frame pairs the greatest counter with an empty ciphertext: the number must survive
  // JSON without rounding, and empty bytes must come back as an empty field, not as a missing one.
  const SealedFrame frames[] = {
      SealedFrame(Handshake{range(0, 32), range(32, 32), range(64, 32)}),
      SealedFrame(HandshakeAck{range(9, 32)}),
      SealedFrame(SealedBox{7, range(0, 40)}),
      SealedFrame(SealedBox{SecureChannel::maxCounter, {}}),
  };
  for (const auto& frame : frames) {
    auto json = frame.encode();
    SCOPED_TRACE(json);
    auto back = SealedFrame::decode(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, frame);
  }
  EXPECT_EQ(SealedFrame(HandshakeAck{{1, 2, 3}}).encode(), R"({"k":"ack","nonce":"AQID"})");
  // Pins three habits of the writer at once: keys in alphabetical order, padding kept, and the
  // slash escaped. The bytes fb ff split into the six-bit groups 62, 63 and 60, which are "+", "/"
  // and "8".
  EXPECT_EQ(SealedFrame(SealedBox{3, {0xfb, 0xff}}).encode(), R"({"c":"+\/8=","k":"box","n":3})");
}

TEST_F(SealedFrameTest, DecodingFollowsTheKindAndItsFields) {
  // badFrame stands for well-formed JSON whose kind is unknown or lacks a field it needs;
  // wireError stands for JSON that cannot be read or a value that does not fit its field.
  enum class Want { handshake, ack, box, badFrame, wireError };
  struct Case {
    std::string json;
    Want want;
    // Left empty where only the error's type is pinned, as for the counter one above the 64-bit
    // range.
    std::optional<WireErrorCode> code = std::nullopt;
  };
  // The kind is matched by exact case and decides which fields must be there. Valid fields of
  // another kind, unknown keys and a null "pub" do not disturb a box, while a null "k" counts as
  // missing. The counter's upper edge is 18446744073709551615, which decodes; one more is a wire
  // error.
  const Case cases[] = {
      {R"({"k":"ack","nonce":")" + b32 + R"("})", Want::ack},
      {R"({"k":"ack"})", Want::badFrame},
      {R"({"k":"hs","pub":")" + b32 + R"(","tag":")" + b32 + R"("})", Want::badFrame},
      {R"({"k":"hs","pub":")" + b32 + R"(","tag":")" + b32 + R"(","nonce":")" + b32 + R"("})",
       Want::handshake},
      {R"({"k":"box","c":")" + b32 + R"("})", Want::badFrame},
      {R"({"k":"box","n":3})", Want::badFrame},
      {R"({"k":"HS","pub":")" + b32 + R"(","tag":")" + b32 + R"(","nonce":")" + b32 + R"("})",
       Want::badFrame},
      {R"({"k":"hello"})", Want::badFrame},
      {R"({"k":"ack","nonce":")" + b32 + R"(","n":5,"c":")" + b16 + R"("})", Want::ack},
      {R"({"k":"box","n":7,"c":")" + b16 + R"(","nonce":")" + b32 + R"("})", Want::box},
      {R"({"k":"box","n":7,"c":")" + b16 + R"(","pub":null,"extra":[1]})", Want::box},
      {R"({"k":"box","n":18446744073709551615,"c":")" + b16 + R"("})", Want::box},
      // Lengths are for the channel to judge.
      {R"({"k":"ack","nonce":")" + b16 + R"("})", Want::ack},
      {R"({"nonce":")" + b32 + R"("})", Want::wireError, WireErrorCode::missingKey},
      {R"({"k":null,"nonce":")" + b32 + R"("})", Want::wireError, WireErrorCode::missingKey},
      {R"({"k":1})", Want::wireError, WireErrorCode::wrongType},
      {R"({"k":"ack","nonce":"not base64!"})", Want::wireError, WireErrorCode::invalidValue},
      {R"({"k":"box","n":-1,"c":")" + b16 + R"("})", Want::wireError, WireErrorCode::outOfRange},
      {R"({"k":"box","n":18446744073709551616,"c":")" + b16 + R"("})", Want::wireError},
      {R"({"k":"box","n":1.5,"c":")" + b16 + R"("})", Want::wireError, WireErrorCode::wrongType},
      {R"({"k":"box")", Want::wireError, WireErrorCode::malformedJson},
      {R"(["k","box"])", Want::wireError, WireErrorCode::wrongType},
      {"", Want::wireError, WireErrorCode::malformedJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SealedFrame::decode(c.json);
    switch (c.want) {
    case Want::handshake:
      ASSERT_TRUE(r && r->handshake());
      break;
    case Want::ack:
      ASSERT_TRUE(r && r->ack());
      break;
    case Want::box:
      ASSERT_TRUE(r && r->box());
      break;
    case Want::badFrame:
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::holds_alternative<BadSealedFrame>(r.error()));
      EXPECT_EQ(describe(r.error()), "bad sealed frame");
      break;
    case Want::wireError:
      ASSERT_FALSE(r);
      ASSERT_TRUE(std::holds_alternative<WireError>(r.error()));
      if (c.code) {
        EXPECT_EQ(std::get<WireError>(r.error()).code, *c.code);
      }
      break;
    }
  }
  // The table checks only the kind, so this decodes a box with a surplus nonce again to check the
  // values it carries.
  auto box =
      SealedFrame::decode(R"({"k":"box","n":7,"c":")" + b16 + R"(","nonce":")" + b32 + "\"}");
  EXPECT_EQ(box->box()->counter, 7u);
  EXPECT_EQ(box->box()->ciphertext, range(1, 16));
}

// Frames take a compact path both ways; it must agree byte for byte and frame for frame with the
// general JSON reader and writer, and hand everything else to the general reader.
TEST_F(SealedFrameTest, CompactPathAgreesWithTheGeneralReaderAndWriter) {
  using namespace sealed_frame_detail;
  // Sizes 0 to 3 go through each base64 padding case (none, two, one, none), 31 to 33 surround the
  // usual 32 bytes, and 300 gives a long text.
  for (std::size_t size : {0, 1, 2, 3, 31, 32, 33, 300}) {
    const SealedFrame frames[] = {
        SealedFrame(Handshake{crypto::randomBytes(size), crypto::randomBytes(32),
                              crypto::randomBytes(size)}),
        SealedFrame(HandshakeAck{crypto::randomBytes(size)}),
        SealedFrame(SealedBox{size * 977, crypto::randomBytes(size)}),
    };
    for (const auto& frame : frames) {
      EXPECT_EQ(encodeCompact(frame), encodeGeneral(frame));
      // A scan that gives up yields an empty result, which is unequal to the frame, so this also
      // proves that the compact reader takes what the compact writer produces.
      EXPECT_EQ(scanCompact(encodeCompact(frame)), frame);
    }
    // The reused-memory road of the boxes: the same text, and the same box read back into a
    // buffer that held a longer one before.
    const SealedBox& box = *frames[2].box();
    EXPECT_EQ(SealedFrame::encodeBox(box.counter, box.ciphertext), encodeGeneral(frames[2]));
    // Longer than the largest box of 300 bytes, so the scan has to shrink the buffer as well as
    // overwrite it; a leftover 0xee would show in the comparison below.
    Bytes into(400, 0xee);
    EXPECT_EQ(SealedFrame::scanBox(SealedFrame::encodeBox(box.counter, box.ciphertext), into),
              box.counter);
    EXPECT_EQ(into, box.ciphertext);
  }
  const std::string c = base64Encode(Bytes{0xfb, 0xff, 0x01}); // "+/8B"
  struct Case {
    std::string json;
    bool compact; // taken by the compact reader
  };
  const Case cases[] = {
      {R"({"k":"box","n":1,"c":"+\/8B"})", true},
      {R"({"c":"+\/8B","k":"box","n":1})", true},
      {R"({"c":"+\/8B","k":"box","n":01})", false},
      {R"({"c":"+\/8B","k":"box","n":})", false},
      {R"({"c":"+\u002f8B","k":"box","n":1})", false},
      {R"({"c":"+\/8","k":"box","n":1})", false},
      {R"({"n":1,"c":"+/8B","k":"box"})", true},
      {R"({"k":"box","n":0,"c":"+\/8B","nonce":"AA=="})", true},
      {R"({ "k":"box","n":1,"c":"+\/8B"})", false},
      {R"({"k":"box","n":1,"c":"+\u002f8B"})", false},
      {R"({"k":"b\u006fx","n":1,"c":"+\/8B"})", false},
      {R"({"k":"box","n":1,"n":2,"c":"+\/8B"})", false},
      {R"({"k":"box","n":01,"c":"+\/8B"})", false},
      {R"({"k":"box","n":1e2,"c":"+\/8B"})", false},
      {R"({"k":"box","n":18446744073709551616,"c":"+\/8B"})", false},
      {R"({"k":"box","n":1,"c":"+\/8B","x":1})", false},
      {R"({"k":"box","n":1,"c":null})", false},
      {R"({"k":"box","n":1,"c":"+\/8"})", false},
      {R"({"k":"box","n":1,"c":"+\/8B"} )", false},
      {R"({"k":"hello"})", false},
      {R"({})", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.json);
    auto fast = scanCompact(t.json);
    auto general = decodeGeneral(t.json);
    EXPECT_EQ(fast.has_value(), t.compact);
    if (fast) {
      ASSERT_TRUE(general);
      EXPECT_EQ(*fast, *general);
    }
    Bytes into;
    // Only an accepted box is compared; a refusal here demands nothing, since the general reader
    // may still take the text.
    if (auto counter = SealedFrame::scanBox(t.json, into)) {
      ASSERT_TRUE(general && general->box());
      EXPECT_EQ((SealedBox{*counter, into}), *general->box());
    }
    auto decoded = SealedFrame::decode(t.json);
    // Whichever road decode takes inside, its callers must see the general reader's verdict.
    EXPECT_EQ(decoded.ok(), general.ok());
    if (decoded && general) {
      EXPECT_EQ(*decoded, *general);
    }
  }
}

TEST(HandshakeTest, TagProvesTheSecretAndCoversOnlyThePublicKey) {
  const SecretBytes secret = PairingSecret::generate();
  const Bytes publicKey = PrivateKey::generate().publicKey();
  const Handshake h = Handshake::make(publicKey, secret.view(), range(0, 32));
  EXPECT_EQ(h.tag, [&] {
    // Recomputes the tag independently: HMAC-SHA256 keyed with the secret, over the public key
    // alone.
    auto t = crypto::hmacSha256(secret.view(), publicKey);
    return Bytes(t.begin(), t.end());
  }());
  EXPECT_TRUE(h.verify(secret.view()));
  EXPECT_FALSE(h.verify(PairingSecret::generate().view()));
  EXPECT_FALSE(h.verify({}));

  struct Change {
    const char* name;
    std::function<void(Handshake&)> apply;
    bool stillVerifies;
  };
  // A tag must match in length as well as content, so a correct 16-byte prefix and a correct tag
  // with one byte added both fail. The nonce is outside the tag, so changing it goes unnoticed by
  // verify.
  const Change changes[] = {
      {"public key byte", [](Handshake& x) { x.publicKey[5] ^= 1; }, false},
      {"tag byte", [](Handshake& x) { x.tag[31] ^= 0x80; }, false},
      {"empty tag", [](Handshake& x) { x.tag.clear(); }, false},
      {"tag prefix", [](Handshake& x) { x.tag.resize(16); }, false},
      {"tag extended", [](Handshake& x) { x.tag.push_back(0); }, false},
      {"nonce", [](Handshake& x) { x.nonce[0] ^= 1; }, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Handshake changed = h;
    c.apply(changed);
    EXPECT_EQ(changed.verify(secret.view()), c.stillVerifies);
  }
}

TEST(HandshakeTest, OwnJsonCodingNeedsAllThreeKeys) {
  const Handshake h{range(0, 32), range(1, 32), range(2, 32)};
  auto json = wire::encode(h);
  ASSERT_TRUE(json);
  EXPECT_EQ(wire::decode<Handshake>(*json).value(), h);
  setWireLogSink(quiet);
  // The nonce is the missing key. This form spells out "publicKey", unlike the "pub" of a sealed
  // frame.
  EXPECT_FALSE(wire::decode<Handshake>(R"({"publicKey":")" + b32 + R"(","tag":")" + b32 + "\"}"));
  setWireLogSink(nullptr);
}

TEST(PairingSecretTest, IsFreshAnd32Bytes) {
  auto a = PairingSecret::generate();
  EXPECT_EQ(a.size(), PairingSecret::length);
  EXPECT_NE(a, PairingSecret::generate());
}

} // namespace
} // namespace ossel
