// Sealed push texts: the record's clean-up, the key both ends derive, and what opening refuses.
#include "Ossel/transport/PushSeal.hpp"
#include "TransportTestSupport.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;
using namespace std::chrono;

// Follows a push text from its record, through the key both ends derive, to sealing and opening.
// The first tests need no key and look at how the record clips texts, rounds times and drops a bad
// request id. The others share a fixture with a new desktop key, phone key and derived push key
// for each test. Refusals are compared by error value, so a text that fails authentication is told
// apart from one that opens but has bad contents. The empty sink keeps expected log lines out of
// the output.
void quiet(std::string_view) {}

const Uuid session = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const system_clock::time_point when = system_clock::time_point(seconds(1765540000));

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class PushSealTest : public ::testing::Test {
protected:
  void SetUp() override { setWireLogSink(quiet); }
  // Runs even when a test body ends early on a failed ASSERT, so the quiet sink does not reach
  // later tests.
  void TearDown() override { setWireLogSink(nullptr); }

  PrivateKey desktopKey = PrivateKey::generate();
  PrivateKey phoneKey = PrivateKey::generate();
  // Must stay below the two private keys: members are initialised in the order of declaration, and
  // this one reads both.
  SecretBytes pushKey = PushKey::derive(desktopKey, phoneKey.publicKey(), "pair-1").value();
};

TEST(PushContentTest, ClipCollapsesWhiteSpaceAndCutsByCharacters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Case {
    const char* label;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The ellipsis counts towards the limit: 70 letters with a limit of 64 become 63 letters and the
  // ellipsis, while exactly 64 stay untouched. Runs of any white space shown here, including
  // no-break and ideographic spaces, shrink to one plain space, and those at the ends vanish.
  const Case cases[] = {
      {"70 letters", std::string(70, 't'), 64, std::string(63, 't') + "\u2026"},
      {"exactly 64", std::string(64, 't'), 64, std::string(64, 't')},
      {"breaks and runs", "\n  Build\n\nfailed   on\tmain \r\n", 180, "Build failed on main"},
      {"other white space", "a\u00A0\u3000b\u2028c", 180, "a b c"},
      {"only white space", " \n\t ", 180, ""},
      {"clusters", repeat(family, 65), 64, repeat(family, 63) + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PushContent::clip(c.text, c.limit), c.expected);
  }
}

TEST(PushContentTest, RecordKeepsWholeSecondsAndAValidRequestId) {
  struct Case {
    const char* label;
    std::optional<std::string> requestId;
    bool kept;
  };
  // An id that is empty or too long is dropped without failing the record, which still encodes,
  // only without the key.
  const Case cases[] = {
      {"64 characters", std::string(64, 'r'), true},
      {"65 characters", std::string(65, 'r'), false},
      {"empty", std::string(), false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PushContent content(session, NotifyKind::permission, "t", "b", when, c.requestId);
    EXPECT_EQ(content.requestId.has_value(), c.kept);
    auto json = wire::encode(content).value();
    EXPECT_EQ(json.find("requestId") != std::string::npos, c.kept);
  }
  PushContent late(session, NotifyKind::done, "t", "b", when + milliseconds(999), std::nullopt);
  EXPECT_EQ(late.ts.time_since_epoch().count(), 1765540000);
  // Half a second before the epoch must give -1. Rounding towards zero would give 0, so this row
  // shows that times are rounded down, as 999 ms after a whole second also are.
  PushContent early(session, NotifyKind::done, "t", "b",
                    system_clock::time_point(-milliseconds(500)), std::nullopt);
  EXPECT_EQ(early.ts.time_since_epoch().count(), -1);
  // The exact text is compared, so the order of the keys and the absence of requestId are part of
  // the expectation.
  EXPECT_EQ(wire::encode(late).value(),
            R"({"body":"b","kind":"done","sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
            R"("title":"t","ts":1765540000,"v":1})");
}

// Both ends derive the key from their own private key and the other's public key; the layout
// (salt = pair id, info "terminal.v1.push") is pinned by a key computed with
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<RFC 7748 shared secret>
//     -kdfopt salt:pair-0001 -kdfopt info:terminal.v1.push HKDF
TEST_F(PushSealTest, BothEndsDeriveTheSameKey) {
  auto desktop = PushKey::derive(testing::key(alicePrivate), bobPublic, "pair-0001");
  auto phone = PushKey::derive(testing::key(bobPrivate), alicePublic, "pair-0001");
  ASSERT_TRUE(desktop && phone);
  // Agreement between the ends alone would not notice a changed salt or info string, since both
  // would change together. The fixed value does.
  EXPECT_EQ(toHex(desktop->view()),
            "224eb574fe18b3c41edd6957cf5ed6dd0b3f312abb0ee658b994d23071d6acf3");
  EXPECT_EQ(*desktop, *phone);
  EXPECT_EQ(PushKey::derive(desktopKey, Bytes(31, 1), "p").error(), PushSealError::invalidPeerKey);
  EXPECT_EQ(PushKey::derive(desktopKey, Bytes(32, 0), "p").error(), PushSealError::invalidPeerKey);
}

TEST_F(PushSealTest, SealedTextsOpenOnlyWithThatPhonesKey) {
  PushContent content(session, NotifyKind::input, "Needs input", "Which branch?",
                      when + milliseconds(300), "req-1");
  auto first = PushSeal::seal(content, pushKey);
  auto second = PushSeal::seal(content, pushKey);
  ASSERT_TRUE(first && second);
  // The same content under the same key must give different texts. ChaCha20-Poly1305 is
  // deterministic for a given nonce, so equal texts would mean that a nonce was used twice.
  EXPECT_NE(*first, *second);
  auto phoneSide = PushKey::derive(phoneKey, desktopKey.publicKey(), "pair-1").value();
  // The record dropped the 300 ms when it was built, so the opened copy can equal it although only
  // whole seconds travel.
  EXPECT_EQ(PushSeal::open(*first, phoneSide).value(), content);
  EXPECT_EQ(PushSeal::open(*second, phoneSide).value(), content);

  // Each key changes one input of the derivation: the phone's key, the pair id or the computer's
  // key.
  const SecretBytes wrongKeys[] = {
      PushKey::derive(desktopKey, PrivateKey::generate().publicKey(), "pair-1").value(), // phone
      PushKey::derive(desktopKey, phoneKey.publicKey(), "pair-2").value(),               // pair
      PushKey::derive(phoneKey, PrivateKey::generate().publicKey(), "pair-1").value(),   // computer
  };
  for (const auto& wrong : wrongKeys)
    EXPECT_EQ(PushSeal::open(*first, wrong).error(), PushSealError::authenticationFailed);
}

TEST_F(PushSealTest, OpenRefusesMalformedTexts) {
  // Seals any JSON with the right key and a 12-byte nonce, so authentication succeeds and a
  // refusal has to come from the check of the contents.
  auto sealInside = [&](std::string_view json) {
    return base64Encode(crypto::chachaSeal(pushKey, crypto::randomBytes(12), asBytes(json)));
  };
  const std::string good =
      PushSeal::seal(PushContent(session, NotifyKind::error, "t", "b", when, std::nullopt), pushKey)
          .value();
  std::string withBreak = good;
  // The text is otherwise valid, so the break is the only reason to refuse it. A base64 reader
  // that skips line breaks would let it through.
  withBreak.insert(8, "\n");
  struct Case {
    const char* label;
    std::string text;
  };
  // 27 bytes is one short of a 12-byte nonce and a 16-byte tag, the least a sealed text can hold.
  const Case cases[] = {
      {"2049 characters", std::string(2049, 'A')},
      {"line break inside", withBreak},
      {"not base64", "***"},
      {"27 bytes", base64Encode(Bytes(27, 1))},
      {"version 2",
       sealInside(R"({"v":2,"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"done",)"
                  R"("title":"t","body":"b","ts":1})")},
      {"missing title",
       sealInside(R"({"v":1,"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"done",)"
                  R"("body":"b","ts":1})")},
      {"unknown kind",
       sealInside(R"({"v":1,"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"later",)"
                  R"("title":"t","body":"b","ts":1})")},
      {"not JSON", sealInside("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PushSeal::open(c.text, pushKey).error(), PushSealError::malformed);
  }
}

TEST_F(PushSealTest, SealRefusesTextsOverTheLimit) {
  // Clipped title and body of many-byte characters still overflow the sealed size.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  PushContent heavy(session, NotifyKind::permission, repeat(family, 100), repeat(family, 200), when,
                    std::nullopt);
  // 63 clusters of 18 bytes and a three-byte ellipsis make 1137 bytes for the title alone.
  // Clipping by characters therefore does not bound the sealed size, and seal needs its own check.
  EXPECT_EQ(heavy.title.size(), 63 * family.size() + 3);
  EXPECT_EQ(PushSeal::seal(heavy, pushKey).error(), PushSealError::tooLarge);

  // With one-byte letters, texts past their clip limits and the longest request id still fit once
  // clipped.
  PushContent plain(session, NotifyKind::permission, std::string(200, 'a'), std::string(400, 'b'),
                    when, std::string(64, 'r'));
  auto sealed = PushSeal::seal(plain, pushKey);
  ASSERT_TRUE(sealed);
  EXPECT_LE(sealed->size(), PushSeal::maxSealedBytes);
}

} // namespace
} // namespace ossel
