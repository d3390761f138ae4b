// Relay frames both ways and the back-off policy.
#include "Ossel/transport/Backoff.hpp"
#include "Ossel/transport/RelayFrames.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ossel {
namespace {

using Json = nlohmann::json;

// The desktop role travels as "mac". Matching is case-sensitive, and unknown or empty text gives
// nullopt, not a default.
TEST(RelayRoleTest, RawStrings) {
  EXPECT_EQ(relayRoleFromString("mac"), RelayRole::desktop);
  EXPECT_EQ(relayRoleFromString("device"), RelayRole::device);
  EXPECT_EQ(relayRoleFromString("Device"), std::nullopt);
  EXPECT_EQ(relayRoleFromString(""), std::nullopt);
  EXPECT_EQ(toString(RelayRole::device), "device");
  EXPECT_EQ(notifyKindFromString("input"), NotifyKind::input);
  EXPECT_EQ(notifyKindFromString("waiting"), std::nullopt);
  EXPECT_EQ(toString(NotifyKind::permission), "permission");
}

TEST(RelayOutboundTest, EncodesEachFrame) {
  // Parsed from upper case on purpose: the expected "sid" below is lower case, so the encoder must
  // write the canonical form whatever the input looked like.
  auto sid = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  struct Case {
    const char* name;
    RelayOutbound frame;
    Json expected;
  };
  // Activity counts are clamped to 0..999 (-5 becomes 0, 1500 becomes 999), but a badge passes
  // through unchanged, even -3. An absent sid and an empty "e" map leave their keys out
  // altogether, while an empty payload still writes "d" as "".
  const Case cases[] = {
      {"msg",
       RelayOutbound::Msg{"dev-1", Bytes{0, 1, 2, 0xff}},
       {{"t", "msg"}, {"to", "dev-1"}, {"d", "AAEC/w=="}}},
      {"msg with empty payload",
       RelayOutbound::Msg{"dev-1", {}},
       {{"t", "msg"}, {"to", "dev-1"}, {"d", ""}}},
      {"activity clamped",
       RelayOutbound::Activity{-5, 1500},
       {{"t", "activity"}, {"waiting", 0}, {"working", 999}}},
      {"activity in range",
       RelayOutbound::Activity{3, 999},
       {{"t", "activity"}, {"waiting", 3}, {"working", 999}}},
      {"notify bare",
       RelayOutbound::Notify{NotifyKind::done, 4, std::nullopt, {}},
       {{"t", "notify"}, {"kind", "done"}, {"badge", 4}}},
      {"notify badge unclamped",
       RelayOutbound::Notify{NotifyKind::error, -3, std::nullopt, {}},
       {{"t", "notify"}, {"kind", "error"}, {"badge", -3}}},
      {"notify full",
       RelayOutbound::Notify{NotifyKind::permission, 2, sid, {{"dev-1", "c2VhbGVk"}}},
       {{"t", "notify"},
        {"kind", "permission"},
        {"badge", 2},
        {"sid", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        {"e", {{"dev-1", "c2VhbGVk"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.frame.encode();
    // None of the cases holds a space or newline in its values, so finding one would mean the JSON
    // was written with padding.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    // Comparing parsed values ignores key order. The byte-for-byte test further down is the one
    // that pins the order for msg frames.
    EXPECT_EQ(Json::parse(text), c.expected);
  }
}

// By default nlohmann's dump throws on invalid UTF-8. Here the stray 0xff must come out as U+FFFD,
// the bytes EF BF BD, so encoding such an address still gives valid JSON.
TEST(RelayOutboundTest, TextThatIsNotUtf8IsReplaced) {
  std::string text = RelayOutbound(RelayOutbound::Msg{"a\xff", {}}).encode();
  EXPECT_EQ(Json::parse(text)["to"], "a\xef\xbf\xbd");
}

TEST(RelayInboundTest, DecodesEachFrame) {
  struct Case {
    const char* name;
    const char* json;
    RelayInbound expected;
  };
  // Missing and null peers both decode to an empty list, unknown keys are ignored and key order
  // doesn't matter. An error frame without fields gets the code "unknown" and an empty message.
  const Case cases[] = {
      {"welcome",
       R"({"t":"welcome","role":"mac","selfId":"m1","peers":[{"id":"d1","role":"device","online":true}]})",
       RelayInbound::Welcome{RelayRole::desktop, "m1", {{"d1", RelayRole::device, true}}}},
      {"welcome without peers", R"({"t":"welcome","role":"device","selfId":"d1"})",
       RelayInbound::Welcome{RelayRole::device, "d1", {}}},
      {"welcome with null peers", R"({"t":"welcome","role":"device","selfId":"d1","peers":null})",
       RelayInbound::Welcome{RelayRole::device, "d1", {}}},
      {"msg", R"({"t":"msg","from":"d1","d":"AAEC/w==","extra":[1,2]})",
       RelayInbound::Msg{"d1", Bytes{0, 1, 2, 0xff}}},
      {"presence", R"({"online":false,"id":"d2","role":"device","t":"presence"})",
       RelayInbound::Presence{{"d2", RelayRole::device, false}}},
      {"error", R"({"t":"error","code":"peer_offline","message":"gone"})",
       RelayInbound::Error{"peer_offline", "gone"}},
      {"error without fields", R"({"t":"error"})", RelayInbound::Error{"unknown", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = RelayInbound::decode(std::string_view(c.json));
    ASSERT_TRUE(decoded) << decoded.error().description;
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(RelayInboundTest, RefusesBadFrames) {
  using K = RelayFrameErrorKind;
  struct Case {
    const char* json;
    K kind;
    const char* description; // checked for badFrame only
  };
  // A frame lacking a field its kind needs, holding bad base64 or having an unknown "t" is a
  // badFrame, named by its "t" value. A missing "t", or a gap inside a peer entry, is a
  // missingKey. Types are checked even on fields the kind doesn't use, so "online":"yes" spoils an
  // error frame. Valid JSON whose top level is not an object, such as [1,2], counts as
  // malformedJson.
  const Case cases[] = {
      {R"({"t":"welcome","role":"mac"})", K::badFrame, "bad relay frame: welcome"},
      {R"({"t":"presence","id":"d1","online":true})", K::badFrame, "bad relay frame: presence"},
      {R"({"t":"msg","from":"d1","d":"AAE"})", K::badFrame, "bad relay frame: msg"},
      {R"({"t":"msg","from":"d1","d":"AA EC"})", K::badFrame, "bad relay frame: msg"},
      {R"({"t":"msg","d":"AAEC"})", K::badFrame, "bad relay frame: msg"},
      {R"({"t":"Welcome","role":"mac","selfId":"m"})", K::badFrame, "bad relay frame: Welcome"},
      {R"({"t":"ping"})", K::badFrame, "bad relay frame: ping"},
      {R"({"role":"mac","selfId":"m"})", K::missingKey, ""},
      {R"({"t":1})", K::wrongType, ""},
      {R"({"t":"welcome","role":"mac","selfId":"m","peers":[{"id":"d","role":"device"}]})",
       K::missingKey, ""},
      {R"({"t":"welcome","role":"admin","selfId":"m"})", K::wrongType, ""},
      {R"({"t":"error","code":"x","online":"yes"})", K::wrongType, ""},
      {R"({"t":"error","code":5})", K::wrongType, ""},
      {R"({"t":"welcome","role":"mac","selfId":"m","peers":{}})", K::wrongType, ""},
      {"not json", K::malformedJson, ""},
      {"[1,2]", K::malformedJson, ""},
      {"", K::malformedJson, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = RelayInbound::decode(std::string_view(c.json));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    if (c.kind == K::badFrame) {
      EXPECT_EQ(decoded.error().description, c.description);
    }
  }
}

// Msg frames take a compact road both ways; it must give exactly what the general JSON road gives.
TEST(RelayFramesCompactTest, MsgEncodingIsByteForByteTheGeneralOne) {
  struct Case {
    const char* name;
    RelayOutbound::Msg msg;
  };
  Bytes large(65'536);
  // Since 7 is odd, i * 7 cut to eight bits runs through all 256 byte values before repeating. The
  // size is 3 * 21845 + 1, so the long encoding also ends in padding.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  // Payloads of zero to three bytes cover every base64 remainder. The bytes fb ff encode to
  // "+/8=", which uses both non-alphanumeric characters of the alphabet. The addresses cover
  // escaping and the replacement of invalid UTF-8.
  const Case cases[] = {
      {"empty payload", {"dev-1", {}}},       {"one byte", {"dev-1", {0xff}}},
      {"two bytes", {"dev-1", {0xfb, 0xff}}}, {"three bytes", {"dev-1", {1, 2, 3}}},
      {"64 KiB", {"mac-pair-1", large}},      {"address needing escapes", {"a\"b\\c\n\x01/é", {9}}},
      {"address not UTF-8", {"a\xff", {9}}},  {"empty address", {"", {9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayOutbound frame(c.msg);
    // Compared as raw text, so key order, escapes and padding must match too, not just the parsed
    // meaning.
    EXPECT_EQ(frame.encode(), relay_frames_detail::encodeGeneral(frame));
  }
}

TEST(RelayFramesCompactTest, MsgDecodingAgreesWithTheGeneralReader) {
  struct Case {
    std::string json;
    // False doesn't mean the frame is bad. A space or an extra key only sends it to the general
    // reader, which may still accept it.
    bool compact; // whether the compact reader takes it
  };
  const std::string large = base64Encode(Bytes(65'536, 0x5a));
  // The compact reader takes the three keys in any order, without whitespace, and allows "\/" in
  // the payload because some JSON writers escape the slash. Other escapes, repeated or extra keys,
  // non-ASCII text and bad base64 make it step aside.
  const Case cases[] = {
      {R"({"d":"AAEC/w==","from":"d1","t":"msg"})", true},
      {R"({"t":"msg","from":"d1","d":"AAEC/w=="})", true},
      {R"({"t":"msg","from":"d1","d":""})", true},
      {R"({"t":"msg","from":"","d":"AAEC"})", true},
      {R"({"t":"msg","from":"d1","d":"AAEC\/w=="})", true},
      {R"({"from":"mac-1","d":")" + large + R"(","t":"msg"})", true},
      // Left to the general reader, which decides.
      {R"({ "t":"msg","from":"d1","d":"AAEC"})", false},
      {R"({"t":"msg","from":"d1","d":"AAEC"} )", false},
      {R"({"t":"msg","from":"d\u0031","d":"AAEC"})", false},
      {R"({"t":"msg","from":"dé","d":"AAEC"})", false},
      {R"({"t":"msg","from":"d1","d":"AAEC","x":1})", false},
      {R"({"t":"msg","from":"d1","from":"d2","d":"AAEC"})", false},
      {R"({"t":"msg","from":"d1","d":"AAEC\u002f"})", false},
      {R"({"t":"msg","from":"d1","d":"AAE"})", false},
      {R"({"t":"msg","from":"d1","d":"AA\nC"})", false},
      {R"({"t":"msg","d":"AAEC"})", false},
      {R"({"t":"msx","from":"d1","d":"AAEC"})", false},
      {R"({"t":"msg","from":1,"d":"AAEC"})", false},
      {"{\"t\":\"msg\",\"from\":\"d\xff\",\"d\":\"AAEC\"}", false},
      {"{\"t\":\"msg\",\"from\":\"d1\",\"d\":\"AA\x01"
       "C\"}",
       false},
      {R"({"t":"msg","from":"d1","d":"AAEC")", false},
      {R"({"t":"msg","from":"d1","d":"AAEC"}})", false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that a failure doesn't print the whole 64 KiB payload.
    SCOPED_TRACE(c.json.substr(0, 80));
    EXPECT_EQ(relay_frames_detail::scanCompact(c.json).has_value(), c.compact);
    auto decoded = RelayInbound::decode(std::string_view(c.json));
    auto general = relay_frames_detail::decodeGeneral(c.json);
    // Whichever reader took the text, the outcome must be the general reader's: the same frame on
    // success and an equal error on refusal. A change to the compact reader that accepts more must
    // keep this true.
    ASSERT_EQ(decoded.ok(), general.ok());
    if (decoded)
      EXPECT_EQ(*decoded, *general);
    else
      EXPECT_EQ(decoded.error(), general.error());
  }
}

// The nesting sits under the unknown key "x", which would otherwise be ignored, so the refusal has
// to come while the text is being parsed. A reader recursing once per bracket could run out of
// stack at 100000 levels.
TEST(RelayInboundTest, DeepNestingIsRefusedNotRecursed) {
  std::string deep =
      R"({"t":"error","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto decoded = RelayInbound::decode(std::string_view(deep));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, RelayFrameErrorKind::malformedJson);
}

TEST(BackoffTest, DelaysWithoutJitter) {
  const Backoff b{0.5, 30, 0};
  struct Case {
    std::int64_t attempt;
    double seconds;
  };
  // The delay is the base times two to the attempt, capped: attempt 5 gives 0.5 * 32 = 16, and
  // attempt 6 would give 32 but is cut to 30. Negative attempts keep halving, so -1 gives 0.25.
  // The extreme attempts must end at the cap and at zero without integer overflow.
  const Case cases[] = {{0, 0.5},
                        {1, 1},
                        {2, 2},
                        {5, 16},
                        {6, 30},
                        {100, 30},
                        {-1, 0.25},
                        {std::numeric_limits<std::int64_t>::max(), 30},
                        {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_DOUBLE_EQ(b.delay(c.attempt), c.seconds);
  }
  // A negative, NaN or infinite jitter acts as none, leaving the plain 0.5 * 4 = 2.
  EXPECT_DOUBLE_EQ((Backoff{0.5, 30, -1}).delay(2), 2);
  EXPECT_DOUBLE_EQ((Backoff{0.5, 30, std::nan("")}).delay(2), 2);
  EXPECT_DOUBLE_EQ((Backoff{0.5, 30, INFINITY}).delay(2), 2);
}

TEST(BackoffTest, JitterStaysInItsRangeAndSpreads) {
  const Backoff b{0.5, 30, 0.2};
  struct Case {
    std::int64_t attempt;
    double low, high;
  };
  // Jitter is applied after the cap: attempt 6 is first cut to 30 and then spread by 20 percent,
  // giving 24 to 36. A jittered delay can therefore exceed the cap, and callers must not treat 30
  // as a hard limit.
  const Case cases[] = {{0, 0.4, 0.6}, {1, 0.8, 1.2},   {2, 1.6, 2.4}, {3, 3.2, 4.8},
                        {4, 6.4, 9.6}, {5, 12.8, 19.2}, {6, 24, 36},   {40, 24, 36}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // Each extreme starts at the opposite end of the range, so the draws have to pull it across.
    double lowest = c.high, highest = c.low;
    for (int i = 0; i < 2000; ++i) {
      double d = b.delay(c.attempt);
      ASSERT_GE(d, c.low);
      ASSERT_LE(d, c.high);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    // Uniform over the range: 2000 draws reach both outer tenths.
    EXPECT_LT(lowest, c.low + (c.high - c.low) * 0.1);
    // For the range 24 to 36 the lowest draw must fall below 25.2 and the highest must exceed
    // 34.8. With uniform draws the chance that all 2000 miss one of these tenths is 0.9 to the
    // power 2000, so a failure points to the spread and not to bad luck.
    EXPECT_GT(highest, c.high - (c.high - c.low) * 0.1);
  }
}

} // namespace
} // namespace ossel
