// AgentSession: launch normalisation, three-state updates, golden JSON and decoding failures.
#include "Ossel/protocol/AgentSession.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace ossel {
namespace {

// Builds sessions from two helpers, one with the optional members absent and one with them set,
// and pins how they compare, change and travel as JSON. Expected values come from fixed ids and a
// fixed time, so the golden texts never depend on the clock. The constructor, the decoder and
// updating() are tested against each other because they differ on purpose: the constructor and
// updating() drop an empty launch, while the decoder keeps one. The decoding tests start from the
// encoded minimal session and change one key, so a failure points at that key alone.
const Uuid kId = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const Uuid kAccount = *Uuid::parse("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
const WireDate kTime = WireDate(std::chrono::seconds(1740821400)); // 2025-03-01T09:30:00Z

// Only launch can be varied, because the tests use this helper to see what the constructor does
// with an empty one. The other optionals stay absent, which lets the golden text prove that absent
// members are left out.
AgentSession minimal(std::optional<ClaudeLaunchOptions> launch = std::nullopt) {
  return AgentSession(kId, "Build", "/home/u/src", AgentKind::claude, AgentStatus::idle,
                      std::nullopt, std::nullopt, 80, 24, kTime, std::nullopt, std::move(launch),
                      std::nullopt);
}

// Sets each optional member, with quotes in the title and slashes in the paths to exercise
// escaping. The extra 900 ms on the date is deliberate: it is the one part of this session that
// JSON cannot carry.
AgentSession full() {
  return AgentSession(
      kId, "Fix \"tests\"", "/home/u/src", AgentKind::claude, AgentStatus::waitingPermission,
      "Edit a/b.cpp?", "feature/x", 120, 40, kTime + std::chrono::milliseconds(900), kAccount,
      ClaudeLaunchOptions("opus", ClaudePermissionMode::plan), ClaudePermissionMode::acceptEdits);
}

TEST(AgentSessionTest, WritesGoldenJson) {
  // Keys come out in alphabetical order, slashes are written as \/ and ids in upper case, although
  // kId was parsed from lower case. Absent optionals have no key at all rather than a null.
  EXPECT_EQ(*wire::encode(minimal()), "{\"agent\":\"claude\",\"cols\":80,\"cwd\":\"\\/home\\/u\\/"
                                      "src\",\"id\":\"6BA7B810-9DAD-11D1-80B4-"
                                      "00C04FD430C8\",\"rows\":24,\"status\":\"idle\",\"title\":"
                                      "\"Build\",\"updatedAt\":\"2025-03-01T09:30:"
                                      "00Z\"}");
  // The date is 09:30:00.900 in memory and is written as 09:30:00Z, so the fraction is cut off and
  // not rounded up to the next second.
  EXPECT_EQ(
      *wire::encode(full()),
      "{\"accountId\":\"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11\",\"agent\":\"claude\",\"cols\":120,"
      "\"cwd\":\"\\/home\\/u\\/src\",\"gitBranch\":\"feature\\/"
      "x\",\"id\":\"6BA7B810-9DAD-11D1-80B4-"
      "00C04FD430C8\",\"lastMessage\":\"Edit a\\/b.cpp?\",\"launch\":{\"model\":\"opus\","
      "\"permissionMode\":\"plan\"},\"permissionMode\":\"acceptEdits\",\"rows\":40,\"status\":"
      "\"waitingPermission\",\"title\":\"Fix "
      "\\\"tests\\\"\",\"updatedAt\":\"2025-03-01T09:30:00Z\"}");
}

TEST(AgentSessionTest, RoundTripsExceptTheFractionOfASecond) {
  auto back = wire::decode<AgentSession>(*wire::encode(full()));
  ASSERT_TRUE(back.ok());
  EXPECT_NE(*back, full()); // dates compare exactly
  // An empty update changes nothing but the date, so this equality proves that the 900 ms is the
  // only thing the round trip loses.
  EXPECT_EQ(*back, full().updating({}, kTime));
}

TEST(AgentSessionTest, EmptyLaunchIsStoredAsAbsent) {
  // An empty model string with no mode leaves nothing to launch with, so the constructor stores no
  // launch. The default-constructed options on the next line must end the same way.
  EXPECT_FALSE(minimal(ClaudeLaunchOptions("", std::nullopt)).launch());
  EXPECT_EQ(wire::encode(minimal(ClaudeLaunchOptions())).value().find("launch"), std::string::npos);

  auto modelOnly = minimal(ClaudeLaunchOptions("sonnet", std::nullopt));
  EXPECT_NE(wire::encode(modelOnly)->find("\"launch\":{\"model\":\"sonnet\"}"), std::string::npos);

  // Decoding keeps a present, empty launch; updating normalises it away.
  auto text = *wire::encode(minimal());
  // The encoded text ends with the object's closing brace, so inserting at size() - 1 adds the key
  // as the last member and keeps the JSON valid.
  text.insert(text.size() - 1, ",\"launch\":{}");
  auto decoded = wire::decode<AgentSession>(text);
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded->launch());
  EXPECT_TRUE(decoded->launch()->isEmpty());
  EXPECT_NE(wire::encode(*decoded)->find("\"launch\":{}"), std::string::npos);
  EXPECT_FALSE(decoded->updating({}, kTime).launch());
}

TEST(AgentSessionTest, UpdatingKeepsClearsOrReplaces) {
  auto s = full();
  auto later = kTime + std::chrono::seconds(5);

  // A default-constructed update means keep for each field; only the date passed beside it
  // replaces the old one.
  auto kept = s.updating({}, later);
  EXPECT_EQ(kept.lastMessage(), "Edit a/b.cpp?");
  EXPECT_EQ(kept.updatedAt(), later);
  EXPECT_EQ(kept.id(), s.id());
  EXPECT_EQ(kept.agent(), s.agent());
  EXPECT_EQ(kept.accountId(), s.accountId());

  // Clearing has to be asked for by name, since leaving a field out already means keep. A cleared
  // member then disappears from the JSON instead of being written as null.
  auto cleared = s.updating({.lastMessage = FieldUpdate<std::string>::clear(),
                             .gitBranch = FieldUpdate<std::string>::clear()},
                            later);
  EXPECT_FALSE(cleared.lastMessage());
  EXPECT_FALSE(cleared.gitBranch());
  EXPECT_EQ(wire::encode(cleared)->find("lastMessage"), std::string::npos);

  // Members that cannot be absent take a plain value, while lastMessage needs set() to tell a new
  // value from a clear. gitBranch is left out here and must survive as "feature/x".
  auto replaced = s.updating({.title = "New",
                              .status = AgentStatus::running,
                              .lastMessage = FieldUpdate<std::string>::set("done"),
                              .cols = 100,
                              .rows = 30,
                              .cwd = "/tmp",
                              .permissionMode = ClaudePermissionMode::plan},
                             later);
  EXPECT_EQ(replaced.title(), "New");
  EXPECT_EQ(replaced.status(), AgentStatus::running);
  EXPECT_EQ(replaced.lastMessage(), "done");
  EXPECT_EQ(replaced.gitBranch(), "feature/x");
  EXPECT_EQ(replaced.cols(), 100);
  EXPECT_EQ(replaced.rows(), 30);
  EXPECT_EQ(replaced.cwd(), "/tmp");
  EXPECT_EQ(replaced.permissionMode(), ClaudePermissionMode::plan);
  // The current permission mode and the launch options are separate state: changing the first
  // leaves the recorded launch as it was.
  EXPECT_EQ(replaced.launch(), s.launch());

  // Three insertions give two elements: s equals itself, and kept differs from s only by its date,
  // five seconds after kTime. This needs the hash to agree with operator==.
  std::unordered_set<AgentSession> set{s, kept, s};
  EXPECT_EQ(set.size(), 2u);
}

TEST(AgentSessionTest, RepairsInvalidUtf8FromTheSystem) {
  // Each text ends in one byte that is not valid UTF-8 where it stands, and each such byte becomes
  // one U+FFFD, the bytes EF BF BD.
  auto s = AgentSession(kId, "t\xFF", "/home/\xC3", AgentKind::shell, AgentStatus::idle, "m\x80",
                        "b\xFE", 80, 24, kTime, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s.title(), "t\xEF\xBF\xBD");
  EXPECT_EQ(s.cwd(), "/home/\xEF\xBF\xBD");
  EXPECT_EQ(s.lastMessage(), "m\xEF\xBF\xBD");
  EXPECT_EQ(s.gitBranch(), "b\xEF\xBF\xBD");
  // The repaired session is sent in a list with a normal one, to show that odd system text does
  // not cost the reader the whole list.
  auto listed = wire::decode<std::vector<AgentSession>>(
      *wire::encode(std::vector<AgentSession>{s, minimal()}));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
}

TEST(AgentSessionTest, DecodingRules) {
  struct Case {
    const char* key;
    const char* value; // nullptr removes the key
    bool ok;
  };
  // Each row replaces or removes one key of a valid session. A required key fails on null or
  // absence, an optional one reads null as absent, and an extra key is ignored.
  const Case cases[] = {
      {"status", "\"Idle\"", false},
      {"status", "\"paused\"", false},
      {"agent", "\"bash\"", false},
      {"id", nullptr, false},
      {"title", "null", false},
      {"cols", "\"80\"", false},
      {"rows", "24.5", false},
      {"updatedAt", "\"2025-03-01T09:30:00.250Z\"", false},
      {"accountId", "\"not-a-uuid\"", false},
      {"launch", "{\"model\":1}", false},
      {"launch", "[]", false},
      {"permissionMode", "2", false},
      {"permissionMode", "\"manual\"", true},
      {"lastMessage", "null", true},
      {"accountId", "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\"", true},
      {"extra", "{\"x\":1}", true},
  };
  for (const auto& c : cases) {
    Json j = *wire::parse(*wire::encode(minimal()));
    // A null pointer removes the key, whereas the text "null" stores a JSON null; the two are
    // different inputs to the decoder.
    if (c.value)
      j[c.key] = Json::parse(c.value);
    else
      j.erase(c.key);
    auto r = wire::decode<AgentSession>(j.dump());
    EXPECT_EQ(r.ok(), c.ok) << c.key << "=" << (c.value ? c.value : "(removed)");
  }
  Json j = *wire::parse(*wire::encode(minimal()));
  // The loop above checks only that "manual" reads; this checks what it reads as, namely the
  // default mode.
  j["permissionMode"] = "manual";
  EXPECT_EQ(wire::decode<AgentSession>(j.dump())->permissionMode(),
            ClaudePermissionMode::defaultMode);
}

TEST(AgentSessionTest, EnumerationsMatchExactly) {
  EXPECT_EQ(wireEnumFromName<AgentStatus>("idle"), AgentStatus::idle);
  EXPECT_EQ(wireEnumFromName<AgentStatus>("Idle"), std::nullopt);
  EXPECT_EQ(wireEnumFromName<AgentKind>("shell"), AgentKind::shell);
  EXPECT_EQ(wireName(AgentStatus::waitingInput), "waitingInput");
}

} // namespace
} // namespace ossel
