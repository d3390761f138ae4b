// Notification rules: when a change raises a notification and what it says, the badge, and
// how agent text is made plain.
#include "Tavrin/attention/NotificationRules.hpp"
#include "tests/Tavrin/attention/AttentionTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrin::notification {
namespace {

using ossel::AgentStatus;
using testing::makeSession;
using testing::withStatus;

// Checks the notification rules as plain functions from session values to text, with no broker or
// window. The tests build a session, derive its earlier or later state with withStatus, and
// compare the title, body, sound, identifiers and badge that result. Agent text and action keys
// are checked the same way, by exact output.
TEST(NotificationRulesTest, TitleByChangeAndVisibility) {
  struct Case {
    std::optional<AgentStatus> previous;
    AgentStatus status;
    bool visible;
    std::optional<std::string> title;
  };
  // A title needs a change into a state worth telling while the pane is out of view. The same
  // status twice gives none, nor does a move to running or idle. With no previous session, error
  // still gives a title and running does not.
  const Case cases[] = {
      {AgentStatus::running, AgentStatus::waitingPermission, false, "api needs your approval"},
      {AgentStatus::running, AgentStatus::waitingPermission, true, std::nullopt},
      {AgentStatus::running, AgentStatus::waitingInput, false, "api is waiting for you"},
      {AgentStatus::running, AgentStatus::done, false, "api finished"},
      {AgentStatus::running, AgentStatus::error, false, "api hit an error"},
      {AgentStatus::waitingInput, AgentStatus::waitingInput, false, std::nullopt},
      {AgentStatus::done, AgentStatus::running, false, std::nullopt},
      {AgentStatus::running, AgentStatus::idle, false, std::nullopt},
      {std::nullopt, AgentStatus::error, false, "api hit an error"},
      {std::nullopt, AgentStatus::running, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto session = makeSession(c.status);
    std::optional<ossel::AgentSession> previous;
    // Derived from the same session, so the two differ in status alone.
    if (c.previous) previous = withStatus(session, *c.previous);
    EXPECT_EQ(notificationTitle(session, previous, c.visible), c.title)
        << ossel::wireName(c.status) << " visible " << c.visible;
  }
}

TEST(NotificationRulesTest, TitleIsOneLineWithoutReordering) {
  // The title opens with a right-to-left override, which could make the file name read backwards,
  // and holds a line break. The override is dropped and the break becomes a space.
  const auto session = makeSession(AgentStatus::done, ossel::AgentKind::claude, std::nullopt,
                                   ossel::Uuid::random(), "\u202Eexe.txt evil\nnext");
  EXPECT_EQ(notificationTitle(session, withStatus(session, AgentStatus::running), false),
            "exe.txt evil next finished");
}

TEST(NotificationRulesTest, ContentSoundIdentifierAndActions) {
  auto running = makeSession(AgentStatus::running, ossel::AgentKind::claude, "Edit main.cpp?");
  auto waiting = withStatus(running, AgentStatus::waitingPermission);
  auto content = notificationContent(waiting, running, false, std::string("req-1"));
  ASSERT_TRUE(content);
  // The identifier is the session id plus the status name, which lets allIdentifiers list a
  // session's identifiers from its id alone.
  EXPECT_EQ(content->identifier, running.id().toString() + "-waitingPermission");
  EXPECT_EQ(content->body, "Edit main.cpp?");
  EXPECT_TRUE(content->sound);
  EXPECT_EQ(content->sessionId, running.id().toString());
  EXPECT_EQ(content->requestId, "req-1");

  // Without a pending request, no actions; another status never carries them.
  EXPECT_FALSE(notificationContent(waiting, running, false, std::nullopt)->requestId);
  auto input = withStatus(running, AgentStatus::waitingInput);
  EXPECT_FALSE(notificationContent(input, running, false, std::string("req-1"))->requestId);

  auto done = notificationContent(withStatus(running, AgentStatus::done), running, false, {});
  // Finishing is announced without sound, unlike the wait for permission above.
  EXPECT_FALSE(done->sound);
  auto silent = makeSession(AgentStatus::error, ossel::AgentKind::shell);
  // A session without a last message gives an empty body, not a missing notification.
  EXPECT_EQ(notificationContent(silent, std::nullopt, false, {})->body, "");

  auto ids = allIdentifiers(running.id());
  EXPECT_EQ(ids.front(), running.id().toString() + "-idle");
  EXPECT_EQ(ids.back(), running.id().toString() + "-error");
}

TEST(NotificationRulesTest, BadgeCountsSessionsThatWait) {
  std::vector<ossel::AgentSession> none = {makeSession(AgentStatus::running),
                                           makeSession(AgentStatus::done),
                                           makeSession(AgentStatus::idle)};
  // A count of zero gives empty text, not "0".
  EXPECT_EQ(badgeText(none), "");
  std::vector<ossel::AgentSession> three = {
      makeSession(AgentStatus::waitingPermission), makeSession(AgentStatus::waitingInput),
      makeSession(AgentStatus::error), makeSession(AgentStatus::running)};
  // Both kinds of waiting and the error count; the running session does not, so four sessions give
  // 3.
  EXPECT_EQ(badgeText(three), "3");
  EXPECT_EQ(badgeCount(three), 3);
}

TEST(NotificationRulesTest, PlainText) {
  struct Case {
    std::string in;
    bool markup;
    std::string out;
  };
  // Markup only decides whether &, < and > are escaped. Control characters go either way: without
  // its escape byte "[31m" stays as ordinary text, a line feed is kept but a carriage return is
  // not, and the two bytes c2 9b are one control character. A byte that is not valid UTF-8 becomes
  // U+FFFD, written here as EF BF BD.
  const Case cases[] = {
      {"a < b && c > d", true, "a &lt; b &amp;&amp; c &gt; d"},
      {"a < b && c > d", false, "a < b && c > d"},
      {"<b>bold</b>", true, "&lt;b&gt;bold&lt;/b&gt;"},
      {"bell\a esc\x1b[31m red\x7f", false, "bell esc[31m red"},
      {"two\nlines\r\n", false, "two\nlines\n"},
      {"c1 \xc2\x9b here", false, "c1  here"},
      {"bad \xff byte", false, "bad \xEF\xBF\xBD byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93", true, "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.in, c.markup), c.out) << c.in;

  // At most 1,000 characters, counted as characters, not bytes.
  std::string long_;
  for (int i = 0; i < 1500; ++i) long_ += "\xc3\xa9";
  auto cut = plainText(long_, false);
  // Each é takes two bytes, so 1,000 of the 1,500 characters make 2,000 bytes.
  EXPECT_EQ(cut.size(), 2000u);
  EXPECT_EQ(plainText(std::string(1001, 'x'), false).size(), 1000u);
}

TEST(NotificationRulesTest, DecisionForAction) {
  EXPECT_EQ(decisionForAction("pellmoor.permission.allow"), ossel::PermissionDecision::allow);
  EXPECT_EQ(decisionForAction("pellmoor.permission.deny"), ossel::PermissionDecision::deny);
  EXPECT_FALSE(decisionForAction("default"));
  // Keys are matched with their case, so this one is no decision, just like a plain click.
  EXPECT_FALSE(decisionForAction("pellmoor.permission.Allow"));
}

} // namespace
} // namespace tavrin::notification
