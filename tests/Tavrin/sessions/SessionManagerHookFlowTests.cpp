// An agent end to end without a window: the test double of the agent runs in a real pane with
// its generated hook settings; its hooks run the real skerrit, which talks to the real hook
// server; the session manager and its broker decide. The question hold and the pauses between
// picker keystrokes run on the manual clock; everything else is real.
#include "tests/Tavrin/sessions/AgentPaneFixture.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentStatus;
using ::testing::ElementsAre;
using testing::jsonLines;

class StatusRecorder final : public SessionObserver {
public:
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous) override {
    if (previous && previous->status() != session.status())
      statuses.emplace_back(ossel::wireName(session.status()));
  }
  void sessionDidClose(const ossel::Uuid&) override {}
  std::vector<std::string> statuses;
};

class SessionManagerHookFlowTests : public testing::AgentPaneFixture {
protected:
  void SetUp() override {
    environment["FAKE_CLAUDE_HOOK_OUTPUT"] = hookLog.string();
    environment["FAKE_CLAUDE_INPUT_LOG"] = inputLog.string();
    makeManager(SKERRIT_PATH);
    manager->addObserver(recorder);
    manager->refreshGitBranch = [this](const ossel::Uuid& id) { launcher->refreshGitBranch(id); };
    startHookServer();
  }

  fs::path inputLog = root / "input.jsonl";
  std::shared_ptr<StatusRecorder> recorder = std::make_shared<StatusRecorder>();
};

TEST_F(SessionManagerHookFlowTests, PermissionRequestIsDecidedByTheModelAndPrintedForTheAgent) {
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,PermissionRequest,Stop";
  environment["FAKE_CLAUDE_TOOL_INPUT"] = R"({"command":"rm -rf build"})";
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  const auto pending = *manager->permissions().findPending(id);
  EXPECT_EQ(pending.tool, "Bash");
  EXPECT_EQ(pending.summary, "Bash: rm -rf build");
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  EXPECT_TRUE(manager->transcriptPath(id).has_value());
  EXPECT_EQ(manager->claudeSessionId(id), "5c1e7f00-0000-4000-8000-00000000c1a0");

  ASSERT_TRUE(manager->permissions().respond(pending.id, ossel::PermissionDecision::allow));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running)
      << "at once, not at the next hook";
  EXPECT_FALSE(manager->permissions().respond(pending.id, ossel::PermissionDecision::deny))
      << "a second answer is stale";
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));

  auto runs = hookRuns("PermissionRequest");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["stdout"], R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},)"
                               R"("hookEventName":"PermissionRequest"}})"
                               "\n");
  EXPECT_EQ(runs[0]["status"], 0);
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "waitingPermission", "running", "done"));
  EXPECT_TRUE(manager->permissions().pending().empty());
}

// The user answers in the agent's own prompt: the agent stops waiting for its hook, the hook
// tool goes, and with it the request; the pane runs again without waiting for another hook.
TEST_F(SessionManagerHookFlowTests, ARequestTheAgentStopsWaitingForLeavesAndThePaneRunsAgain) {
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,PermissionRequest,Stop";
  environment["FAKE_CLAUDE_HOOK_TIMEOUT"] = "1";
  environment["FAKE_CLAUDE_WAIT"] = "1"; // no Stop until the test types
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  ASSERT_TRUE(waitFor([&] { return !manager->permissions().findPending(id).has_value(); }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "waitingPermission", "running"));
  EXPECT_TRUE(hookRuns("PermissionRequest").at(0)["timedOut"].get<bool>());
}

TEST_F(SessionManagerHookFlowTests, UnansweredQuestionGoesToTheTerminalAndIsTypedIntoThePicker) {
  manager->hasPairedPhone = [] { return true; };
  environment["FAKE_CLAUDE_EVENTS"] = "PreToolUse,Stop";
  environment["FAKE_CLAUDE_WAIT"] = "1";
  environment["FAKE_CLAUDE_TOOL"] = "AskUserQuestion";
  environment["FAKE_CLAUDE_TOOL_INPUT"] =
      R"({"questions":[{"header":"Colour","multiSelect":false,"options":[{"label":"Red"},)"
      R"({"label":"Blue"}],"question":"Which colour?"}]})";
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  const auto question = *manager->permissions().findPending(id);
  ASSERT_TRUE(question.hasQuestions());

  // Nobody answers for the hold time: "ask" goes back and the agent asks in its terminal.
  loop.advance(PermissionBroker::defaultQuestionHold - 1s);
  EXPECT_FALSE(manager->permissions().findPending(id)->inTerminal);
  loop.advance(1s);
  EXPECT_TRUE(manager->permissions().findPending(id)->inTerminal);
  ASSERT_TRUE(waitFor([&] { return hookRuns("PreToolUse").size() == 1; }));
  EXPECT_EQ(hookRuns("PreToolUse")[0]["stdout"], "") << "an ask prints nothing";

  // An answer that arrives later is typed as picker keys: "3", the text, return, 200 ms apart.
  ASSERT_TRUE(manager->permissions().answerQuestions(question.id, {"Green"}));
  loop.runUntilIdle();
  loop.advance(SessionManager::pickerKeyPause);
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_FALSE(fs::exists(inputLog)) << "no return key before 400 ms";
  loop.advance(SessionManager::pickerKeyPause);
  ASSERT_TRUE(waitFor([&] { return !jsonLines(inputLog).empty(); }));
  EXPECT_EQ(jsonLines(inputLog)[0]["input"], "3Green");
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_TRUE(manager->permissions().pending().empty());
}

TEST_F(SessionManagerHookFlowTests, StopWithTextCutInsideACharacterStillEndsTheTurn) {
  // What an agent writes when it cuts a long reply inside an emoji: a lone surrogate escape,
  // bytes that are not UTF-8, and a mebibyte of text after them.
  const fs::path payload = root / "stop.json";
  std::ofstream(payload, std::ios::binary)
      << R"({"hook_event_name":"Stop","session_id":"5c1e7f00-0000-4000-8000-00000000c1a0",)"
      << R"("stop_hook_active":false,"last_assistant_message":"Cut \ud83d)"
      << "\xff\xc3(" << std::string(1024 * 1024, 'x') << R"("})";
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop";
  environment["FAKE_CLAUDE_RAW_PAYLOAD_Stop"] = payload.string();
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "done"));
  const auto message = manager->session(id)->lastMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("Cut \uFFFD\uFFFD\uFFFD(xxx")) << *message;
}

} // namespace
} // namespace tavrin
