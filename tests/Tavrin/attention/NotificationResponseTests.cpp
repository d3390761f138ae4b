// What a click, Allow or Deny does, against a broker holding real connections.
#include "Tavrin/attention/NotificationResponse.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/HookPeer.hpp"

#include <gtest/gtest.h>

namespace tavrin::notification {
namespace {

using pellmoor::testing::HookPeer;

using Pending = PermissionBroker::Pending;

// Runs notification responses through answer() against a real broker and checks two outcomes: what
// the waiting hook receives and which pane is brought forward. Each test adds a request for this
// one session, feeds a response made of session id, request id and action key to the fixture, then
// looks at the hook, the broker's pending list and the recorded focus calls. A response either
// answers the request, focuses the pane or does nothing.
const ossel::Uuid kSession = *ossel::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

Pending request(std::string id, bool question = false) {
  Pending p;
  p.id = std::move(id);
  p.sessionId = kSession;
  if (question) {
    p.tool = "AskUserQuestion";
    p.summary = "Which colour?";
    p.questions = std::vector{
        ossel::AskQuestion("Which colour?", "Colour", {{"Red", ""}, {"Blue", ""}}, false)};
    // The same question as in p.questions, written as the tool's raw JSON; the two have to be kept
    // in step.
    p.toolInput = R"({"questions":[{"header":"Colour","multiSelect":false,)"
                  R"("options":[{"label":"Red"},{"label":"Blue"}],"question":"Which colour?"}]})";
  } else {
    p.tool = "Bash";
    p.summary = "Bash: ls";
  }
  return p;
}

struct Fixture {
  vantrel::ManualRunLoop loop;
  PermissionBroker broker{loop};
  std::vector<ossel::Uuid> focused;
  void respond(Response response) {
    answer(broker, response, [this](const ossel::Uuid& id) { focused.push_back(id); });
  }
};

TEST(NotificationResponseTest, AllowAndDenyAnswerTheRequest) {
  for (auto [key, word] : {std::pair{"pellmoor.permission.allow", "allow"},
                           std::pair{"pellmoor.permission.deny", "deny"}}) {
    Fixture f;
    HookPeer hook;
    f.broker.add(request("R"), hook.reply);
    // The test gives up its own hold on the reply once the broker has it, so an answer can now
    // come only through the broker.
    hook.reply.reset();
    f.respond({kSession.toString(), "R", key});
    EXPECT_NE(hook.received().find(word), std::string::npos) << key;
    EXPECT_TRUE(f.broker.pending().empty()) << key;
    EXPECT_TRUE(f.focused.empty()) << key;

    // Again: the request is gone, so nothing happens and nothing comes forward.
    f.respond({kSession.toString(), "R", key});
    EXPECT_TRUE(f.focused.empty()) << key;
  }
}

TEST(NotificationResponseTest, ClicksAndOddResponses) {
  struct Case {
    const char* name;
    Response response;
    bool focuses;
  };
  // "default" is the key of a plain click. The lower-case id parses to the same Uuid as kSession,
  // so it focuses. The short id does not parse, and then even Allow for the held request R neither
  // answers nor focuses.
  const Case cases[] = {
      {"click on a permission notification", {kSession.toString(), "R", "default"}, true},
      {"Allow without a request",
       {kSession.toString(), std::nullopt, "pellmoor.permission.allow"},
       true},
      {"lower-case session id",
       {"6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt, "default"},
       true},
      {"session id not a UUID", {"6F9619FF", "R", "pellmoor.permission.allow"}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    HookPeer hook;
    f.broker.add(request("R"), hook.reply);
    hook.reply.reset();
    f.respond(c.response);
    EXPECT_EQ(f.focused.size(), c.focuses ? 1u : 0u) << c.name;
    if (c.focuses) {
      EXPECT_EQ(f.focused.front(), kSession) << c.name;
    }
    // None of these answers the request.
    EXPECT_EQ(f.broker.pending().size(), 1u) << c.name;
    EXPECT_EQ(hook.received(), "") << c.name;
  }
}

TEST(NotificationResponseTest, AllowOnAQuestionInTheTerminalFocusesThePane) {
  Fixture f;
  HookPeer hook;
  f.broker.add(request("Q", true), hook.reply);
  hook.reply.reset();
  f.broker.handToTerminal("Q");
  // Handing the question to the terminal leaves it in the pending list, so the Allow below does
  // find a request by that id.
  ASSERT_EQ(f.broker.pending().size(), 1u);
  f.respond({kSession.toString(), "Q", "pellmoor.permission.allow"});
  EXPECT_EQ(f.focused, std::vector<ossel::Uuid>{kSession});
  // Allow carries no choice between Red and Blue, so the question stays pending and the user is
  // taken to the pane.
  EXPECT_EQ(f.broker.pending().size(), 1u);
}

} // namespace
} // namespace tavrin::notification
