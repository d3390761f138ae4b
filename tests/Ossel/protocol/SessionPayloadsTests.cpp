// Session, account and terminal payloads: golden JSON, required keys, clamping, empty payload.
#include "Ossel/protocol/SessionPayloads.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

// Pins the JSON form of the session, account and terminal payloads by encoding values to exact
// text, decoding them back, and feeding in text that must be refused. Decoding checks presence and
// type but leaves sizes as sent; limiting a terminal size is a separate call on the decoded value.
// This id is written in lower case, and the expected texts show it in upper case.
const Uuid kAccount = *Uuid::parse("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");

TEST(SessionPayloadsTest, WritesGoldenJson) {
  EXPECT_EQ(*wire::encode(Hello{"Ana's phone", "2.1"}),
            "{\"appVersion\":\"2.1\",\"deviceName\":\"Ana's phone\"}");
  // Unset optionals leave no key behind, and keys come out in alphabetical order whatever the
  // order of the fields.
  EXPECT_EQ(*wire::encode(SessionCreate{"/home/u", AgentKind::claude, std::nullopt, std::nullopt,
                                        std::nullopt}),
            "{\"agent\":\"claude\",\"cwd\":\"\\/home\\/u\"}");
  // A launch value that is present but has nothing set is written as {}, which keeps it distinct
  // from no launch at all.
  EXPECT_EQ(
      *wire::encode(SessionCreate{"/w", AgentKind::shell, "t", kAccount, ClaudeLaunchOptions()}),
      "{\"accountId\":\"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11\",\"agent\":\"shell\",\"cwd\":\"\\/"
      "w\","
      "\"launch\":{},\"title\":\"t\"}");
  EXPECT_EQ(*wire::encode(ClaudeAccountSummary(kAccount, "Work", std::nullopt)),
            "{\"id\":\"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11\",\"name\":\"Work\"}");
  // 1B 5B 41 splits into the six-bit values 6, 53, 45 and 1, which Base64 spells G1tB.
  EXPECT_EQ(*wire::encode(DataPayload{{0x1B, 0x5B, 0x41}}), "{\"data\":\"G1tB\"}");
  EXPECT_EQ(*wire::encode(TermSnapshot{80, 24, {}}), "{\"cols\":80,\"data\":\"\",\"rows\":24}");
  EXPECT_EQ(*wire::encode(SessionsPayload{}), "{\"sessions\":[]}");
  EXPECT_EQ(*wire::encode(AccountsPayload{}), "{\"accounts\":[]}");
  EXPECT_EQ(*wire::encode(SessionSplit{AgentKind::claude}), "{\"agent\":\"claude\"}");
  EXPECT_EQ(*wire::encode(EmptyPayload{}), "{}");
}

TEST(SessionPayloadsTest, RoundTrips) {
  SessionCreate create{"/w", AgentKind::claude, "x", kAccount,
                       ClaudeLaunchOptions("opus", std::nullopt)};
  EXPECT_EQ(*wire::decode<SessionCreate>(*wire::encode(create)), create);
  // Five bytes leave a padded last group, and 0x00 and 0xFF show that the data is not handled as
  // text.
  DataPayload data{{0x1B, 0x5B, 0x41, 0x00, 0xFF}};
  EXPECT_EQ(*wire::decode<DataPayload>(*wire::encode(data)), data);
  AgentSession s(kAccount, "t", "/", AgentKind::shell, AgentStatus::done, std::nullopt,
                 std::nullopt, 1, 2, WireDate(std::chrono::seconds(0)), std::nullopt, std::nullopt,
                 std::nullopt);
  EXPECT_EQ(wire::decode<SessionPayload>(*wire::encode(SessionPayload{s}))->session, s);
  // The decoder must not shorten a long title, so whoever applies a limit has to do it after
  // decoding.
  SessionRename rename{std::string(100, 'r')};
  EXPECT_EQ(wire::decode<SessionRename>(*wire::encode(rename))->title.size(), 100u);
}

TEST(SessionPayloadsTest, DecodingRules) {
  // An explicit null title reads the same as the accountId and launch keys that are absent.
  auto minimal =
      wire::decode<SessionCreate>("{\"cwd\":\"\\/w\",\"agent\":\"shell\",\"title\":null}");
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->title);
  EXPECT_FALSE(minimal->accountId);
  EXPECT_FALSE(minimal->launch);

  // Being optional excuses a missing key but not a bad value: a malformed accountId or launch
  // fails the whole record.
  const char* failures[] = {
      "{\"cwd\":\"\\/w\"}",
      "{\"cwd\":\"\\/w\",\"agent\":\"zsh\"}",
      "{\"cwd\":\"\\/w\",\"agent\":\"shell\",\"accountId\":\"x\"}",
      "{\"cwd\":\"\\/w\",\"agent\":\"shell\",\"launch\":{\"model\":[]}}",
  };
  for (const char* f : failures) EXPECT_FALSE(wire::decode<SessionCreate>(f).ok()) << f;

  EXPECT_FALSE(wire::decode<Hello>("{\"deviceName\":\"p\"}").ok());
  EXPECT_FALSE(wire::decode<TermSize>("{\"cols\":\"80\",\"rows\":24}").ok());
  EXPECT_FALSE(wire::decode<TermSize>("{\"cols\":80.5,\"rows\":24}").ok());
  // Three characters are not a full Base64 group of four.
  EXPECT_FALSE(wire::decode<TermSnapshot>("{\"cols\":80,\"rows\":24,\"data\":\"G1t\"}").ok());
  EXPECT_FALSE(wire::decode<DataPayload>("{}").ok());
  EXPECT_FALSE(wire::decode<SessionsPayload>("{\"sessions\":[{}]}").ok());
  EXPECT_FALSE(wire::decode<ClaudeAccountSummary>("{\"id\":\"A0EEBC99\",\"name\":\"n\"}").ok());
}

TEST(SessionPayloadsTest, EmptyPayloadReadsAnyValue) {
  for (const char* text : {"{}", "{\"a\":1}", "[]", "null", "\"x\"", "3"})
    EXPECT_TRUE(wire::decode<EmptyPayload>(text).ok()) << text;
}

TEST(TermSizeTest, DecodesUnclampedAndClampsOnRequest) {
  struct Case {
    TermSize in;
    TermSize out;
  };
  // Columns are held to 20..400 and rows to 6..200, separately: {10, 300} becomes {20, 200}, while
  // {400, 6} sits on both limits and stays.
  const Case cases[] = {
      {{10, 300}, {20, 200}},   {{400, 6}, {400, 6}}, {{0, -5}, {20, 6}},
      {{401, 201}, {400, 200}}, {{80, 24}, {80, 24}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.clamped(), c.out);
  // Decoding keeps 10 by 300, so code that needs a usable size must call clamped() itself.
  auto read = wire::decode<TermSize>("{\"cols\":10,\"rows\":300}");
  EXPECT_EQ(*read, (TermSize{10, 300}));
}

} // namespace
} // namespace ossel
