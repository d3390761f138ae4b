// The pairing payload (name clean-up, JSON both ways, the phone's checks in order, the secure-relay
// rule), the address splitting behind it, key fingerprints and display-safe device names.
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/transport/PairingFingerprint.hpp"
#include "Ossel/transport/PairingQR.hpp"
#include "Ossel/transport/SealedFrame.hpp"
#include "Ossel/transport/Url.hpp"
#include "TransportTestSupport.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;
using Kind = PairingError::Kind;

// Checks the pairing payload from building to decoding, then the helpers for addresses,
// fingerprints and device names. Tables of labelled cases drive most tests, and SCOPED_TRACE puts
// the label of the failing row in the report. Payloads come either from sample, which makes new
// keys, or from a copy of one valid JSON object that a row edits before it is dumped and decoded.
// The empty log sink below is installed around the decode table and is taken out again at its end,
// because it is set outside any object and would outlast the test.
void quiet(std::string_view) {}

// The key and the secret are generated anew on each call, so two samples differ even with the same
// name. A test that compares payloads has to keep the one it encoded.
PairingQR sample(std::optional<std::string_view> name = "Studio") {
  return PairingQR(*Url::parse("https://relay.example.com/base"), "pair-1", "123456",
                   PrivateKey::generate().publicKey(), PairingSecret::generate(), name);
}

TEST(PairingQRTest, NameIsCleanedWhenBuilt) {
  // Three emoji joined by two zero-width joiners: 18 bytes and five code points, but one character
  // to the reader. It tells a limit counted in clusters from one counted in bytes or code points.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::optional<std::string> expected;
  };
  // The limit is 64 clusters: 63 letters plus the family make 64, so only the final "b" is cut and
  // the family stays whole. A carriage return and line feed pair yields one space. Some literals
  // are split because a hex escape would otherwise take the following letter as another digit.
  const Case cases[] = {
      {"lines joined", "  Studio\n\nMac  ", "Studio Mac"},
      {"every line break",
       "a\r\nb\x0B"
       "c\x0C"
       "d\xC2\x85"
       "e\xE2\x80\xA8"
       "f\xE2\x80\xA9g",
       "a b c d e f g"},
      {"spaces inside a line stay", "\tOffice   Desk\t", "Office   Desk"},
      {"only breaks and spaces", "\n\n  \n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"70 letters", std::string(70, 'n'), std::string(64, 'n')},
      {"cluster counts once", std::string(63, 'a') + family + "b", std::string(63, 'a') + family},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PairingQR qr = sample(c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
    EXPECT_EQ(qr.name(), c.expected);
    // A name that cleans up to nothing must leave the key out of the JSON altogether, not write an
    // empty string.
    EXPECT_EQ(qr.encoded().find("\"name\"") != std::string::npos, c.expected.has_value());
  }
}

TEST(PairingQRTest, EncodedTextDecodesToAnEqualPayload) {
  for (auto name : {std::optional<std::string_view>("Studio"), std::optional<std::string_view>()}) {
    PairingQR qr = sample(name);
    EXPECT_EQ(qr.v(), 1);
    auto back = PairingQR::decode(qr.encoded());
    ASSERT_TRUE(back) << back.error().describe();
    // Equality covers the random key and secret too, so a field lost or altered in the text would
    // show here.
    EXPECT_EQ(*back, qr);
  }
}

TEST(PairingQRTest, DecodeReportsTheFirstBrokenRule) {
  setWireLogSink(quiet);
  const Json valid = {{"v", 1},
                      {"relay", "https://relay.example.com"},
                      {"pairId", "pair-1"},
                      {"code", "123456"},
                      {"macKey", base64Encode(range(1, 32))},
                      {"secret", base64Encode(range(2, 32))},
                      {"name", "Studio"}};
  using Edit = std::function<void(Json&)>;
  // The lambda returned captures the key pointer and the value by copy, since it runs long after
  // set has returned. The pointers refer to string literals, which live as long as the program.
  auto set = [](const char* k, Json v) { return Edit([=](Json& j) { j[k] = v; }); };
  struct Case {
    const char* label;
    Edit edit;
    std::optional<PairingError> expected; // none: accepted
  };
  const PairingError malformed = PairingError::of(Kind::malformed);
  const PairingError insecure = PairingError::of(Kind::insecureRelay);
  const Case cases[] = {
      {"valid", [](Json&) {}, std::nullopt},
      {"extra key", set("extra", 5), std::nullopt},
      {"null name", set("name", nullptr), std::nullopt},
      {"version 2", set("v", 2), PairingError::unsupported(2)},
      {"version 2 before the relay",
       [](Json& j) {
         j["v"] = 2;
         j["relay"] = "http://192.168.1.20";
       },
       PairingError::unsupported(2)},
      {"http localhost", set("relay", "http://localhost"), std::nullopt},
      {"http localhost with port", set("relay", "http://localhost:8080/relay"), std::nullopt},
      {"http 127.0.0.1", set("relay", "http://127.0.0.1:9000"), std::nullopt},
      {"capital HTTPS", set("relay", "HTTPS://relay.example.com"), std::nullopt},
      {"http private address", set("relay", "http://192.168.1.20"), insecure},
      {"http IPv6 loopback", set("relay", "http://[::1]:8080"), insecure},
      {"http host case is exact", set("relay", "http://LOCALHOST"), insecure},
      {"ftp", set("relay", "ftp://relay.example.com"), insecure},
      {"https without host", set("relay", "https:relay.example.com"), insecure},
      {"https with empty host", set("relay", "https:///v1"), insecure},
      {"no scheme", set("relay", "relay.example.com"), insecure},
      {"unreadable address", set("relay", "https://relay example.com"), malformed},
      {"31-byte key", set("macKey", base64Encode(range(1, 31))),
       PairingError::of(Kind::invalidKey)},
      {"33-byte secret", set("secret", base64Encode(range(1, 33))),
       PairingError::of(Kind::invalidSecret)},
      {"empty code", set("code", ""), malformed},
      {"empty pair id", set("pairId", ""), malformed},
      {"missing key", [](Json& j) { j.erase("macKey"); }, malformed},
      {"mistyped code", set("code", 123456), malformed},
      {"bad base64", set("secret", "@@@@"), malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row edits its own copy, so no change carries over to the next one.
    Json j = valid;
    c.edit(j);
    auto r = PairingQR::decode(wire::dump(j));
    if (!c.expected) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected) << r.error().describe();
    }
  }
  EXPECT_EQ(PairingQR::decode("not json").error(), malformed);
  EXPECT_EQ(PairingError::unsupported(2).describe(), "unsupportedVersion(2)");
  setWireLogSink(nullptr);
}

TEST(UrlTest, SplitsTheGenericSyntax) {
  auto u = Url::parse("wss://user@relay.example.com:8443/v1/ws?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "wss");
  EXPECT_EQ(u->host(), "relay.example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path(), "/v1/ws");
  EXPECT_EQ(u->text(), "wss://user@relay.example.com:8443/v1/ws?x=1#top");
  // The brackets stay part of an IPv6 host, and an address without an authority has no host at all
  // rather than an empty one.
  EXPECT_EQ(Url::parse("http://[::1]:80")->host(), "[::1]");
  EXPECT_FALSE(Url::parse("mailto:x")->host());
  // In turn: empty text, a space, a letter in the port, a scheme starting with a digit, an escape
  // that is not hexadecimal and an unclosed bracket.
  for (const char* bad :
       {"", "http://a b", "http://x:8o", "1http://x", "http://x/%zz", "http://[::1"})
    EXPECT_FALSE(Url::parse(bad)) << bad;
}

TEST(PairingFingerprintTest, CodeIsTheDigestPrefix) {
  // The SHA-256 digest of empty input starts with e3b0c442, so the code is its first four bytes in
  // capitals, split into two groups of four digits.
  EXPECT_EQ(PairingFingerprint::code({}), "E3B0-C442");
  EXPECT_EQ(PairingFingerprint::code(text("abc")), "BA78-16BF");
}

TEST(PairingFingerprintTest, DisplayNameDropsInvisibleCharacters) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> expected;
  };
  // Unlike the payload's name, a carriage return and a line feed become one space each, so
  // "a\r\nb" keeps two. A tab is dropped instead. Trimming comes after the invisible characters
  // are gone, which is why a zero width space and a line feed leave no name.
  const Case cases[] = {
      {"override and zero width", "Ann\xE2\x80\xAEs phone\xE2\x80\x8B", "Anns phone"},
      {"tab inside", "a\tb", "ab"},
      {"carriage return and line feed", "a\r\nb", "a  b"},
      {"bidirectional isolates, byte-order mark, soft hyphen",
       "\xE2\x81\xA6x\xE2\x81\xA9\xEF\xBB\xBFy\xC2\xAD", "xy"},
      {"zero width then line feed", "\xE2\x80\x8B\n", std::nullopt},
      {"trimmed", "  \tPixel \t", "Pixel"},
      {"50 characters", std::string(50, 'd'), std::string(40, 'd')},
      {"invalid UTF-8 repaired", "ok\xFF", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PairingFingerprint::displayName(c.name), c.expected);
  }
}

} // namespace
} // namespace ossel
