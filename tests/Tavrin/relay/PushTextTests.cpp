// What a push says: its kind over every status change, its body, and its sealing for one phone;
// and the cleaning of text a phone sends for the agent.
#include "Ossel/transport/PushSeal.hpp"
#include "Tavrin/relay/PhoneText.hpp"
#include "Tavrin/relay/PushText.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace ossel;

// Every session built here shares one id, because the static is set on the first call only. A
// previous and a new record therefore look like the same session, and they differ in nothing but
// status and last message.
AgentSession withStatus(AgentStatus status, std::optional<std::string> lastMessage = {}) {
  static const Uuid id = Uuid::random();
  return AgentSession(id, "agent", "/tmp", AgentKind::claude, status, std::move(lastMessage),
                      std::nullopt, 80, 24, std::chrono::system_clock::time_point(), std::nullopt,
                      std::nullopt, std::nullopt);
}

TEST(PushText, KindOverEveryStatusChange) {
  // Rows: the new status; columns: no previous record, then the previous status in order
  // idle, running, waitingPermission, waitingInput, done, error. p permission, i input, d done,
  // e error, - none.
  const std::pair<AgentStatus, const char*> table[] = {
      {AgentStatus::idle, "-------"},
      {AgentStatus::running, "-------"},
      {AgentStatus::waitingPermission, "ppp-ppp"},
      {AgentStatus::waitingInput, "iiii--i"},
      {AgentStatus::done, "ddddd-d"},
      {AgentStatus::error, "eeeeee-"},
  };
  // Indexed by the numeric value of NotifyKind, so the letters must stay in the order of its
  // enumerators: 0 gives p, 1 d, 2 e and 3 i. Reordering the enum without this string makes
  // correct kinds fail.
  const char* letters = "pdei";
  for (const auto& [status, row] : table) {
    for (std::size_t column = 0; column < 7; ++column) {
      std::optional<AgentSession> previous;
      // Column 0 leaves the previous record empty; column n stands for status n - 1, so this
      // relies on AgentStatus counting from 0 in the order listed above. In the waitingInput row,
      // column 4 is waitingInput itself and column 5 is done, and neither gives a push.
      if (column > 0) previous = withStatus(static_cast<AgentStatus>(column - 1));
      const auto kind = pushKind(withStatus(status), previous);
      const char got = kind ? letters[static_cast<int>(*kind)] : '-';
      EXPECT_EQ(got, row[column]) << wireName(status) << " after column " << column;
    }
  }
}

TEST(PushText, Body) {
  struct Case {
    const char* name;
    NotifyKind kind;
    std::optional<std::string> last;
    std::optional<std::string> tool;
    std::optional<std::string> summary;
    std::string body;
  };
  const Case cases[] = {
      {"tool and summary differ", NotifyKind::permission, "ignored", "Bash", " ls -la \n",
       "Needs permission: Bash \u00B7 ls -la"},
      {"summary equals the tool",
       NotifyKind::permission,
       {},
       "Bash",
       "Bash",
       "Needs permission: Bash"},
      {"blank summary", NotifyKind::permission, {}, "Bash", " \n\t", "Needs permission: Bash"},
      {"no summary", NotifyKind::permission, {}, "Bash", {}, "Needs permission: Bash"},
      {"a plan: the last message",
       NotifyKind::permission,
       "\n Plan ready \n",
       {},
       {},
       "Plan ready"},
      {"a plan without a last message",
       NotifyKind::permission,
       " ",
       {},
       {},
       "Needs your permission"},
      {"done", NotifyKind::done, "All tests pass", {}, {}, "All tests pass"},
      {"done, blank last message", NotifyKind::done, "  \n ", {}, {}, "Finished"},
      {"error, none", NotifyKind::error, {}, {}, {}, "Stopped with an error"},
      {"input, none", NotifyKind::input, {}, {}, {}, "Waiting for your input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status stays waitingPermission even for the done, error and input cases, so the expected
    // bodies hold only if pushBody goes by the kind it is passed and not by the session's status.
    const auto session = withStatus(AgentStatus::waitingPermission, c.last);
    EXPECT_EQ(pushBody(session, c.kind, c.tool, c.summary), c.body);
  }
}

TEST(PushText, SealedForOnePhoneOnly) {
  const auto desktop = PrivateKey::generate();
  const auto phone = PrivateKey::generate();
  const PushContent content(Uuid::random(), NotifyKind::done, "agent", "Finished",
                            std::chrono::system_clock::now(), std::nullopt);
  const auto sealed = sealPush(phone.publicKey(), desktop, "pair-1", content);
  ASSERT_TRUE(sealed);
  // The two ends derive the same key from opposite halves: sealing takes the phone's public key
  // and the desktop's private one, opening the phone's private key and the desktop's public one.
  // The pairing id must match as well.
  auto opened = PushSeal::open(*sealed, *PushKey::derive(phone, desktop.publicKey(), "pair-1"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, content);
  // A phone key of the wrong length, here 31 bytes, gives an empty result, so callers must test it
  // before use.
  EXPECT_FALSE(sealPush(Bytes(31, 1), desktop, "pair-1", content));
}

TEST(PhoneText, ControlsRemovedAndCut) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Only the control bytes go, not the sequence they start: ESC is dropped but its "[2J" stays as
  // plain text. The NUL is appended on its own because one inside the literal would end the string
  // there. U+0085 and U+009B are C1 controls, while U+00A0 lies just past that range and is kept.
  const Case cases[] = {
      {"tab and line feed become spaces", "a\tb\nc", "a b c"},
      {"other C0 and DEL removed", std::string("a\x1b[2J\r\x07\x7f") + '\0' + "b", "a[2Jb"},
      {"C1 removed, other characters kept", "x\xc2\x85\xc2\x9b\xc2\xa0y\xc3\xa9",
       "x\xc2\xa0y\xc3\xa9"},
      {"invalid UTF-8 repaired", "a\xff", "a\xef\xbf\xbd"},
      {"cut to 2000 characters", std::string(2001, 'q'), std::string(2000, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phoneText::clean(c.in), c.out);
  }
  // One answer per question shown, never more than four.
  const std::vector<std::string> six{"1", "2", "3", "4", "5", "6"};
  // The number kept is the smallest of the answers given, the questions shown and four: 6 answers
  // for 2 questions give 2, and 6 for 9 give 4. A short list is not padded, and each answer is
  // cleaned like other text.
  EXPECT_EQ(phoneText::answers(six, 2), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(phoneText::answers(six, 9).size(), 4u);
  EXPECT_EQ(phoneText::answers({"a\tb"}, 3), (std::vector<std::string>{"a b"}));
}

} // namespace
} // namespace tavrin
