/*
 * Pins down the updater's pure parsing and decision code, with no server or files involved. Text
 * goes in as versions, version files, addresses and manifests, and the tests compare the values
 * that come out or expect a refusal. The policy tests chain two steps: validate turns a manifest
 * into a release or a rejection, and decide takes that result with the installed app, the time and
 * a skipped version. Time is passed in as a value, so no outcome depends on the real clock. Most
 * tests loop over a table, and a trace in the loop tells which row failed.
 */
#include "Tavrin/update/UpdateManifest.hpp"

#include <array>
#include <gtest/gtest.h>

namespace tavrin::update {
namespace {

using namespace std::chrono_literals;

// A piece is digits alone and must fit a signed 64-bit integer: 9223372036854775807 parses, while
// one more is refused instead of wrapping round.
TEST(AppVersionTests, ParsesOnlyThreeDecimalPieces) {
  struct Case {
    const char* text;
    std::optional<AppVersion> expected;
  };
  // The array deduces its element type and length from its rows, so each row has to be spelled
  // Case{...}.
  const std::array cases{
      Case{"1.2.3", AppVersion{1, 2, 3}},
      Case{"1.02.3", AppVersion{1, 2, 3}},
      Case{"0.0.0", AppVersion{0, 0, 0}},
      Case{"9223372036854775807.0.1", AppVersion{INT64_MAX, 0, 1}},
      Case{"9223372036854775808.0.1", std::nullopt},
      Case{"1..2", std::nullopt},
      Case{"1.2", std::nullopt},
      Case{"1.2.3.4", std::nullopt},
      Case{"1.2.3-beta", std::nullopt},
      Case{"1.2.x", std::nullopt},
      Case{"v1.2.3", std::nullopt},
      Case{"+1.2.3", std::nullopt},
      Case{" 1.2.3", std::nullopt},
      Case{"1.2.3.", std::nullopt},
      Case{"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AppVersion::parse(c.text), c.expected);
  }
  // The description is written from the numbers, not from the text that was read, so the leading
  // zero of "02" is gone.
  EXPECT_EQ(AppVersion::parse("1.02.3")->description(), "1.2.3");
  // Pieces compare as numbers. As text, "10.0.0" would sort before "9.9.9" and "1.10.0" before
  // "1.9.3".
  EXPECT_LT(*AppVersion::parse("9.9.9"), *AppVersion::parse("10.0.0"));
  EXPECT_LT(*AppVersion::parse("1.9.3"), *AppVersion::parse("1.10.0"));
}

// The lenient reader replaces a bad field by zero and keeps the other one: version "2.0" with
// build "3" gives 0.0.0 (3). The strict reader returns nothing as soon as either field is bad.
TEST(InstalledAppTests, VersionFileFallsBackForTheRunningAppButNotForACandidate) {
  struct Case {
    const char* json;
    InstalledApp lenient;
    std::optional<InstalledApp> strict;
  };
  // The build has to be a JSON string, so a bare 52 counts as bad. A leading plus is accepted
  // here, although a version piece refuses it.
  const std::array cases{
      Case{R"({"version":"1.4.0","build":"52"})", {{1, 4, 0}, 52}, InstalledApp{{1, 4, 0}, 52}},
      Case{R"({"version":"1.4.0","build":"+7"})", {{1, 4, 0}, 7}, InstalledApp{{1, 4, 0}, 7}},
      Case{R"({"version":"2.0","build":"3"})", {{0, 0, 0}, 3}, std::nullopt},
      Case{R"({"version":"1.4.0","build":52})", {{1, 4, 0}, 0}, std::nullopt},
      Case{R"({"version":"1.4.0","build":"5x"})", {{1, 4, 0}, 0}, std::nullopt},
      Case{R"({"version":"1.4.0"})", {{1, 4, 0}, 0}, std::nullopt},
      Case{R"(["1.4.0"])", {}, std::nullopt},
      Case{"not json", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(InstalledApp::fromVersionJson(c.json), c.lenient);
    EXPECT_EQ(InstalledApp::parseVersionJson(c.json), c.strict);
  }
}

TEST(WebAddressTests, SplitsTheForms) {
  auto full = WebAddress::parse("https://updates.example.com:8443/a/b.tar.zst?x=1#frag");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->host, "updates.example.com");
  EXPECT_EQ(full->port, 8443);
  // The target is what a request asks for: path and query, with the fragment dropped.
  EXPECT_EQ(full->target(), "/a/b.tar.zst?x=1");
  EXPECT_EQ(WebAddress::parse("https://[::1]/m.json")->host, "[::1]");
  EXPECT_EQ(WebAddress::parse("https://h")->path, "/");
  // An empty host still parses, so code that needs a host has to check for one itself.
  EXPECT_EQ(WebAddress::parse("https:///m.json")->host, "");
  // Refused in turn: user information, port 0, a port above 65535, a missing scheme, a space in
  // the path and an empty scheme.
  for (const char* bad :
       {"https://user@h/x", "https://h:0/x", "https://h:70000/", "h/x", "https://h/a b", "://h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(WebAddress::parse(bad));
  }
}

// A SHA-256 digest in hex is 64 digits long, so this one has a valid form.
const std::string digest(64, 'a');

// Checks nothing, so that tests can build bad manifests too. The optional fields stay unset, and a
// test that is about one of them sets it afterwards.
UpdateManifest manifestWith(std::string version, std::string build, std::string url,
                            std::string sha = digest) {
  UpdateManifest m;
  m.version = std::move(version);
  m.build = std::move(build);
  m.url = std::move(url);
  m.sha256 = std::move(sha);
  m.size = 1000;
  return m;
}

TEST(UpdateManifestTests, DecodesTheFormatAndRefusesWrongTypes) {
  // Decoding judges types, not meaning: the two-digit "sha256" passes here and would only fail in
  // validate. The unknown key "extra" is ignored.
  auto decoded = UpdateManifest::decode(R"({
    "version": "1.4.0", "build": "52", "url": "https://h/p.tar.zst", "sha256": "ab",
    "size": 123, "notes": "n", "minimumVersion": "1.3.0",
    "minimumEffectiveAt": "2025-03-01T12:00:00Z", "minimumSystemVersion": "12",
    "signature": "c2ln", "extra": [1, 2]})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->build, "52");
  EXPECT_EQ(decoded->size, 123);
  EXPECT_EQ(decoded->signature, "c2ln");
  ASSERT_TRUE(decoded->minimumEffectiveAt);
  // Noon UTC on 1 March 2025, in seconds since 1970.
  EXPECT_EQ(decoded->minimumEffectiveAt->time_since_epoch(), 1740830400s);
  auto again = UpdateManifest::decode(decoded->encode());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *decoded);

  // Holds neither braces nor build nor size. The rows that use it add those, so each is wrong in
  // one place only, such as a numeric build, a missing size or fractional seconds.
  const char* base = R"("version":"1.4.0","url":"https://h/p.tar.zst","sha256":"ab")";
  for (std::string bad :
       {std::string("{") + base + R"(,"build":52,"size":1})",
        std::string("{") + base + R"(,"build":"52"})",
        std::string("{") + base + R"(,"build":"52","size":1.5})",
        std::string("{") + base +
            R"(,"build":"52","size":1,"minimumEffectiveAt":"2025-03-01T12:00:00.5Z"})",
        std::string("{") + base + R"(,"build":"52","size":1,"notes":3})", std::string("[1]"),
        std::string("{\"version\":")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UpdateManifest::decode(bad));
  }
}

// The signed text tells every field apart whatever its value holds: a missing field from an
// empty one, and a value that imitates the next field's line from that field.
TEST(UpdateManifestTests, SignedTextKeepsEachFieldApart) {
  // Dereferences unchecked, so pass it only JSON that has a signed text.
  const auto text = [](const char* json) { return *manifestSignedText(json); };
  EXPECT_NE(text(R"({"notes":""})"), text("{}"));
  // A null field counts as missing. Unknown keys and the signature itself stay out of the text,
  // since a signature cannot cover itself.
  EXPECT_EQ(text(R"({"notes":null,"other":[1],"signature":"x"})"), text("{}"));
  EXPECT_NE(text(R"({"version":"1.1.0","build":"11"})"),
            text(R"({"version":"1.1.0\nbuild 2\n11"})"));
  EXPECT_NE(text(R"({"notes":"a"})"), text(R"({"minimumVersion":"a"})"));

  // Values come back whole, with line breaks and non-ASCII letters, and the numeric size comes
  // back as the text "12".
  const auto fields =
      signedManifestFields(text(R"({"version":"1.1.0\nbuild 2\n11","size":12,"notes":"ü\n"})"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::map<std::string, std::string>{
                         {"version", "1.1.0\nbuild 2\n11"}, {"size", "12"}, {"notes", "ü\n"}}));
  EXPECT_FALSE(manifestSignedText("[1]"));
  // The cut at 60 bytes has to fall inside the text: substr returns a shorter text whole, and that
  // would read back without error.
  for (std::string broken :
       {std::string(), text("{}") + "x", text(R"({"notes":"abc"})").substr(0, 60)})
    EXPECT_FALSE(signedManifestFields(broken)) << broken;
}

TEST(UpdatePolicyTests, ValidationRunsItsChecksInOrder) {
  struct Case {
    UpdateManifest manifest;
    const char* expectedHost;
    const char* rejection; // nullptr: valid
  };
  const std::string good = "https://h/p/pellmoor-1.4.0.tar.zst";
  // The build is text that must hold a non-negative 64-bit number, so "+42" passes and twenty
  // nines do not. The scheme must be lower-case https, while the .tar.zst ending may be in
  // capitals.
  const std::array cases{
      Case{manifestWith("1.4", "1", good), "h", "bad version"},
      Case{manifestWith("1.4.0", "-1", good), "h", "bad build"},
      Case{manifestWith("1.4.0", "", good), "h", "bad build"},
      Case{manifestWith("1.4.0", "99999999999999999999", good), "h", "bad build"},
      Case{manifestWith("1.4.0", "+42", good), "h", nullptr},
      Case{manifestWith("1.4.0", "1", "http://h/p.tar.zst"), "h", "untrusted download URL"},
      Case{manifestWith("1.4.0", "1", "HTTPS://h/p.tar.zst"), "h", "untrusted download URL"},
      Case{manifestWith("1.4.0", "1", "https://other/p.tar.zst"), "h", "untrusted download URL"},
      Case{manifestWith("1.4.0", "1", "https://h/p.zip"), "h", "untrusted download URL"},
      Case{manifestWith("1.4.0", "1", "https://h/p.tar.zst.zip"), "h", "untrusted download URL"},
      Case{manifestWith("1.4.0", "1", "https://h/P.TAR.ZST"), "h", nullptr},
      Case{manifestWith("1.4.0", "1", good), "", "untrusted download URL"},
      Case{manifestWith("1.4.0", "1", good, std::string(63, 'a')), "h", "bad checksum"},
      Case{manifestWith("1.4.0", "1", good, std::string(65, 'a')), "h", "bad checksum"},
      Case{manifestWith("1.4.0", "1", good, std::string(63, 'a') + "g"), "h", "bad checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.url + " " + c.manifest.build + " " + c.manifest.sha256);
    auto result = UpdatePolicy::validate(c.manifest, c.expectedHost);
    if (c.rejection == nullptr) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.rejection);
    }
  }
  // The release holds cleaned-up values: "+42" becomes the number 42, and a checksum in capitals
  // is stored in lower case.
  auto upper =
      UpdatePolicy::validate(manifestWith("1.4.0", "+42", good, std::string(64, 'F')), "h");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->sha256, std::string(64, 'f'));
  EXPECT_EQ(upper->build, 42);
}

TEST(UpdatePolicyTests, DecidesByVersionThenBuildThenMinimumThenSkip) {
  // A fixed time makes the edge exact: a minimum effective at now is in force, one at now + 24h is
  // not.
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  struct Case {
    const char* name;
    InstalledApp installed;
    const char* version;
    const char* build;
    // Kept as text so that a row can give a minimum that does not parse. "1.3" then counts as no
    // minimum.
    std::optional<std::string> minimum;
    std::optional<ManifestDate> effective;
    // Names a version without a build, so skipping 2.0.0 hides its build 7 as well.
    std::optional<std::string> skipped;
    UpdateDecision::Kind expected;
  };
  using K = UpdateDecision::Kind;
  // In "minimum later", 1.2.0 is below the minimum 1.3.0, but that starts a day later, so the skip
  // of 2.0.0 still applies and the answer is upToDate. In "fallback version", the unreadable "2.0"
  // becomes 0.0.0, which makes even 0.0.1 an update.
  const std::array cases{
      Case{"numeric order", {{9, 9, 9}, 1}, "10.0.0", "1", {}, {}, {}, K::available},
      Case{"minor numeric", {{1, 9, 3}, 1}, "1.10.0", "1", {}, {}, {}, K::available},
      Case{"higher build", {{1, 4, 0}, 41}, "1.4.0", "42", {}, {}, {}, K::available},
      Case{"same build", {{1, 4, 0}, 42}, "1.4.0", "42", {}, {}, {}, K::upToDate},
      Case{"lower build", {{1, 4, 0}, 43}, "1.4.0", "42", {}, {}, {}, K::upToDate},
      Case{"older, bigger build", {{1, 5, 0}, 1}, "1.4.0", "99", {}, {}, {}, K::upToDate},
      Case{"minimum in force", {{1, 2, 0}, 1}, "2.0.0", "1", "1.3.0", {}, {}, K::required},
      Case{"minimum later", {{1, 2, 0}, 1}, "2.0.0", "1", "1.3.0", now + 24h, "2.0.0", K::upToDate},
      Case{"minimum later, not skipped",
           {{1, 2, 0}, 1},
           "2.0.0",
           "1",
           "1.3.0",
           now + 24h,
           {},
           K::available},
      Case{"minimum exactly now", {{1, 2, 0}, 1}, "2.0.0", "1", "1.3.0", now, {}, K::required},
      Case{"minimum met", {{1, 3, 0}, 1}, "2.0.0", "1", "1.3.0", {}, {}, K::available},
      Case{"minimum unparsable", {{1, 2, 0}, 1}, "2.0.0", "1", "1.3", {}, {}, K::available},
      Case{"skipped any build", {{1, 0, 0}, 1}, "2.0.0", "7", {}, {}, "2.0.0", K::upToDate},
      Case{"skipped other version", {{1, 0, 0}, 1}, "2.0.1", "7", {}, {}, "2.0.0", K::available},
      Case{
          "required ignores skip", {{1, 0, 0}, 1}, "2.0.0", "7", "1.5.0", {}, "2.0.0", K::required},
      Case{"fallback version",
           InstalledApp::fromVersionJson(R"({"version":"2.0"})"),
           "0.0.1",
           "0",
           {},
           {},
           {},
           K::available},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = manifestWith(c.version, c.build, "https://h/p.tar.zst");
    manifest.minimumVersion = c.minimum;
    manifest.minimumEffectiveAt = c.effective;
    // The host matches the address in each row, so validation passes and the outcome rests on
    // decide.
    auto validation = UpdatePolicy::validate(manifest, "h");
    auto decision = UpdatePolicy::decide(c.installed, validation, manifest, now, c.skipped);
    EXPECT_EQ(decision.kind, c.expected);
    if (c.expected == K::available || c.expected == K::required) {
      EXPECT_EQ(decision.release, validation.value());
    }
  }
  // A failed validation settles the decision, and its message becomes the reason of the invalid
  // result.
  auto bad = manifestWith("1.4.0", "1", "https://h/p.tar.zst", "xyz");
  EXPECT_EQ(UpdatePolicy::decide({}, UpdatePolicy::validate(bad, "h"), bad, now, std::nullopt),
            UpdateDecision::invalid("bad checksum"));
}

} // namespace
} // namespace tavrin::update
