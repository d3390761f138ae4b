// An agent end to end without a window: the test double of the agent runs in a real pane with
// its generated hook settings; its hooks run the real skerrit, which talks to the real hook
// server; the session manager and its broker decide. The question hold and the pauses between
// picker keystrokes run on the manual clock; everything else is real.
#include "Common/ProcessInfo.hpp"
#include "Tavrin/agent/HookSettings.hpp"
#include "Tavrin/sessions/SidebarRules.hpp"
#include "tests/Tavrin/sessions/AgentPaneFixture.hpp"
#include "tests/support/HookPeer.hpp"
#include "tests/support/RunProgram.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sstream>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentStatus;
using ::testing::ElementsAre;
using testing::jsonLines;

class StatusRecorder final {
public:
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous) {
    if (previous && previous->status() != session.status()) {
      statuses.emplace_back(ossel::wireName(session.status()));
      if (session.status() == AgentStatus::done) finished.push_back(session.id());
    }
  }
  bool hasFinished(const ossel::Uuid& id) const {
    return std::find(finished.begin(), finished.end(), id) != finished.end();
  }
  std::vector<std::string> statuses;
  std::vector<ossel::Uuid> finished; // panes whose status became done, in order
};

class SessionManagerHookFlowTests : public testing::AgentPaneFixture {
protected:
  // Keys the user types into the pane.
  void type(const ossel::Uuid& id, const std::string& text) {
    manager->pty(id)->sendUserInput(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Runs the transcript checks until the condition holds.
  bool checkTranscriptsUntil(const std::function<bool()>& condition) {
    return waitFor([&] {
      loop.advance(SessionManager::interruptionCheck);
      return condition();
    });
  }
  // Looks at agents asking in their own prompt until the condition holds.
  bool checkPromptAnswersUntil(const std::function<bool()>& condition) {
    return waitFor([&] {
      loop.advance(SessionManager::promptAnswerCheck);
      return condition();
    });
  }

  void SetUp() override {
    environment["FAKE_CLAUDE_HOOK_OUTPUT"] = hookLog.string();
    environment["FAKE_CLAUDE_INPUT_LOG"] = inputLog.string();
    makeManager(SKERRIT_PATH);
    manager->sessionUpdated.connect(
        [recorder = recorder](const ossel::AgentSession& session,
                              const std::optional<ossel::AgentSession>& previous) {
          recorder->sessionDidUpdate(session, previous);
        });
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

  std::optional<bool> delivered;
  ASSERT_TRUE(manager->permissions().respond(pending.id, ossel::PermissionDecision::allow,
                                             [&](bool outcome) { delivered = outcome; }));
  EXPECT_FALSE(manager->permissions().respond(pending.id, ossel::PermissionDecision::deny))
      << "a second answer is stale, also while the first is on its way";
  ASSERT_TRUE(waitFor([&] { return delivered.has_value(); }));
  EXPECT_TRUE(*delivered);
  EXPECT_NE(manager->session(id)->status(), AgentStatus::waitingPermission)
      << "once delivered, not at the next hook";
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

// A permission hook that ends without a decision (its time ran out while the user was away) is
// no answer: the agent still asks in its own prompt. The pane keeps waiting for the user and is
// counted as waiting, not working; Allow and Deny no longer reach the agent. An answer typed in
// the agent's prompt moves the pane on as soon as the agent's next hook shows it went on.
TEST_F(SessionManagerHookFlowTests, AHookThatEndsUnansweredLeavesThePaneWaitingForThePrompt) {
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PermissionRequest,answer,PostToolUse,Stop,pause:600";
  environment["FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest"] = "1";
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  const auto request = *manager->permissions().findPending(id);
  ASSERT_TRUE(waitFor([&] { return !hookRuns("PermissionRequest").empty(); }));
  EXPECT_TRUE(hookRuns("PermissionRequest").at(0)["timedOut"].get<bool>());
  ASSERT_TRUE(waitFor([&] {
    const auto request = manager->permissions().findPending(id);
    return !request || request->inTerminal;
  }));
  ASSERT_TRUE(manager->permissions().findPending(id)) << "the agent still asks";
  for (int check = 0; check < 3; ++check) {
    loop.advance(SessionManager::interruptionCheck);
    loop.runUntilIdle();
  }
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{0, 1}));
  EXPECT_EQ(countWorkingAgents(manager->allSessions()), 1) << "the status the footer counts";
  EXPECT_FALSE(manager->permissions().respond(request.id, ossel::PermissionDecision::allow));
  EXPECT_FALSE(manager->permissions().respond(request.id, ossel::PermissionDecision::deny));
  EXPECT_TRUE(manager->permissions().findPending(id));

  type(id, "1\r");
  ASSERT_TRUE(
      waitFor([&] { return manager->session(id)->status() != AgentStatus::waitingPermission; }));
  EXPECT_FALSE(manager->permissions().findPending(id));
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "waitingPermission", "running", "done"));
  EXPECT_EQ(jsonLines(inputLog).at(0)["input"], "1");
}

// While the request is held in its hook, the agent is at work.
TEST_F(SessionManagerHookFlowTests, AnAgentHeldInItsHookCountsAsWorking) {
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,PermissionRequest,Stop";
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{1, 0}));
  ASSERT_TRUE(manager->permissions().respond(manager->permissions().findPending(id)->id,
                                             ossel::PermissionDecision::allow));
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{0, 0}));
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
  // The agent stays after its turn, as a real one waits for its next prompt.
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop,pause:600";
  environment["FAKE_CLAUDE_RAW_PAYLOAD_Stop"] = payload.string();
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "done"));
  const auto message = manager->session(id)->lastMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("Cut \uFFFD\uFFFD\uFFFD(xxx")) << *message;
}

// Hook input longer than a request may be: the tool's whole output and a last message that
// text repair triples both arrive cut, and the turn ends.
TEST_F(SessionManagerHookFlowTests, HookInputOverTheLimitArrivesCutAndEndsTheTurn) {
  const std::string ids = R"("session_id":"5c1e7f00-0000-4000-8000-00000000c1a0",)";
  const fs::path post = root / "post.json";
  std::ofstream(post, std::ios::binary)
      << R"({"hook_event_name":"PostToolUse",)" << ids
      << R"("tool_name":"Bash","tool_input":{"command":"cat big"},"tool_response":{"stdout":")"
      << std::string(6 * 1024 * 1024, 'o') << R"("}})";
  const fs::path stop = root / "stop.json";
  std::ofstream(stop, std::ios::binary)
      << R"({"hook_event_name":"Stop",)" << ids
      << R"("stop_hook_active":false,"last_assistant_message":"All done )"
      << std::string(3584 * 1024, '\xFF') << R"("})";
  // The agent stays after its turn, as a real one waits for its next prompt: on a loaded
  // machine the sanitized server may take this Stop after the hook tool stopped waiting for it
  // (and the agent's end would overtake it).
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PreToolUse,PostToolUse,Stop,pause:600";
  environment["FAKE_CLAUDE_RAW_PAYLOAD_PostToolUse"] = post.string();
  environment["FAKE_CLAUDE_RAW_PAYLOAD_Stop"] = stop.string();
  // The sanitizers slow the hook tool down past the agent's ten seconds for these events.
  environment["FAKE_CLAUDE_HOOK_TIMEOUT"] = "120";
  const auto id = startAgent();

  ASSERT_TRUE(pellmoor::testing::runUntil(
      loop, [&] { return manager->session(id)->status() == AgentStatus::done; }, 240s))
      << hookRuns("Stop").size();
  EXPECT_THAT(hookEvents,
              ElementsAre(std::pair{id, "SessionStart"}, std::pair{id, "UserPromptSubmit"},
                          std::pair{id, "PreToolUse"}, std::pair{id, "PostToolUse"},
                          std::pair{id, "Stop"}));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "done"));
  EXPECT_TRUE(manager->session(id)->lastMessage()->starts_with("All done \uFFFD"));
}

// The hook tool gives up before the application takes its event: here its agent times the hook
// out while the application is busy (every place to read a connection taken, so new ones wait
// to be accepted; or its main thread held), as skerrit stops waiting after its own seconds on a
// desktop stalled longer. The event still belongs to the agent that sent it, and the agent's
// events are handled in the order it sent them.
TEST_F(SessionManagerHookFlowTests, AnEventTakenAfterItsHookToolGaveUpStillMovesItsAgentsPane) {
  enum class Stall { accepting, mainThread };
  struct Case {
    const char* event;
    Stall stall;
    AgentKind pane;
    // "answer" holds the agent at its prompt until the stall is in place.
    std::vector<std::string> events;
    AgentStatus status;
  };
  const Case cases[] = {
      {"SessionStart",
       Stall::accepting,
       AgentKind::claude,
       {"answer", "SessionStart", "UserPromptSubmit"},
       AgentStatus::running},
      {"UserPromptSubmit",
       Stall::accepting,
       AgentKind::claude,
       {"SessionStart", "answer", "UserPromptSubmit"},
       AgentStatus::running},
      {"Stop",
       Stall::accepting,
       AgentKind::claude,
       {"SessionStart", "UserPromptSubmit", "answer", "Stop"},
       AgentStatus::done},
      {"Stop",
       Stall::accepting,
       AgentKind::shell,
       {"SessionStart", "UserPromptSubmit", "answer", "Stop"},
       AgentStatus::done},
      {"Stop",
       Stall::mainThread,
       AgentKind::claude,
       {"SessionStart", "UserPromptSubmit", "answer", "Stop"},
       AgentStatus::done},
  };
  const fs::path settings = root / "claude-settings.json";
  std::ofstream(settings) << *buildClaudeHookSettings(SKERRIT_PATH, std::nullopt);
  const fs::path agentLog = root / "agent.jsonl";
  environment["FAKE_CLAUDE_LOG"] = agentLog.string();
  environment["FAKE_CLAUDE_SESSION_ID"] = "@pane";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.event) +
                 (c.stall == Stall::accepting ? " accepted late" : " handled late") +
                 (c.pane == AgentKind::shell ? " in a shell pane" : ""));
    // Each pane's own: an earlier pane's last hook may still be logging.
    const fs::path hooks = root / ("hooks-" + std::to_string(i) + ".jsonl");
    environment["FAKE_CLAUDE_HOOK_OUTPUT"] = hooks.string();
    std::string events;
    std::vector<std::string> sent;
    for (const auto& event : c.events) {
      events += event + ",";
      if (event != "answer") sent.push_back(event);
    }
    environment["FAKE_CLAUDE_EVENTS"] = events + "pause:600";
    const std::string hookTimeout = std::string("FAKE_CLAUDE_HOOK_TIMEOUT_") + c.event;
    environment[hookTimeout] = "1";
    const auto id =
        launcher->createPane({"pane", project.string(), c.pane, std::nullopt, std::nullopt});
    if (c.pane == AgentKind::shell) type(id, "claude --settings '" + settings.string() + "'\n");
    environment.erase(hookTimeout);
    auto eventsOf = [&] {
      std::vector<std::string> names;
      for (const auto& [pane, name] : hookEvents)
        if (pane == id) names.push_back(name);
      return names;
    };
    // The agent runs and what it sent before its prompt has been handled.
    const auto atPrompt = static_cast<std::size_t>(
        std::find(c.events.begin(), c.events.end(), "answer") - c.events.begin());
    ASSERT_TRUE(waitFor(
        [&] { return jsonLines(agentLog).size() == i + 1 && eventsOf().size() == atPrompt; }));

    std::vector<std::unique_ptr<pellmoor::testing::HookClient>> silent;
    if (c.stall == Stall::accepting)
      for (int client = 0; client < agent::HookServer::kMaxReadingClients; ++client)
        silent.push_back(std::make_unique<pellmoor::testing::HookClient>(
            manager->paths().hookSocketPath().string()));
    type(id, "\r");
    // The loop is not run meanwhile either: nothing of the event is handled before its hook
    // tool is gone.
    const auto runs = [&] { return testing::hookRuns(hooks, c.event); };
    ASSERT_TRUE(pellmoor::testing::waitUntil([&] { return !runs().empty(); }));
    EXPECT_TRUE(runs().at(0)["timedOut"].get<bool>()) << "its tool still waited";
    silent.clear();

    ASSERT_TRUE(waitFor([&] {
      return manager->session(id)->status() == c.status && eventsOf().size() == sent.size();
    })) << ossel::wireName(manager->session(id)->status());
    EXPECT_EQ(eventsOf(), sent);
    if (c.pane == AgentKind::claude)
      EXPECT_EQ(manager->claudeSessionId(id), "conv-" + id.toString());
  }
}

// Turns whose hook events come after quiet spells longer than the hook server's read timeout,
// in two agent panes; in the second the user then starts the next agent by hand. After a
// restart each pane resumes the last conversation its own agent ran.
TEST_F(SessionManagerHookFlowTests, SlowTurnsArriveWholeAndEachPaneResumesItsOwnConversation) {
  const fs::path agentLog = root / "agent.jsonl";
  environment["FAKE_CLAUDE_LOG"] = agentLog.string();
  environment["FAKE_CLAUDE_SESSION_ID"] = "@pane";
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,pause:8,UserPromptSubmit,PreToolUse,"
                                      "PermissionRequest,PostToolUse,pause:8,Stop";
  const auto one = startAgent("one");
  const auto two = startAgent("two");
  for (const auto& id : {one, two}) {
    ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
    ASSERT_TRUE(manager->permissions().respond(manager->permissions().findPending(id)->id,
                                               ossel::PermissionDecision::allow));
  }
  // Each agent exits after its turn and its pane goes idle, maybe before the other's turn ends.
  ASSERT_TRUE(waitFor([&] { return recorder->hasFinished(one) && recorder->hasFinished(two); }));
  auto eventsOf = [&](const ossel::Uuid& id) {
    std::vector<std::string> names;
    for (const auto& [pane, name] : hookEvents)
      if (pane == id) names.push_back(name);
    return names;
  };
  for (const auto& id : {one, two}) {
    EXPECT_THAT(eventsOf(id), ElementsAre("SessionStart", "UserPromptSubmit", "PreToolUse",
                                          "PermissionRequest", "PostToolUse", "Stop"));
    EXPECT_EQ(manager->claudeSessionId(id), "conv-" + id.toString());
  }

  // The pane's agent has ended and its shell took over; the user starts the next agent there
  // by hand, whose conversation is then the pane's.
  const std::string typed = "FAKE_CLAUDE_SESSION_ID=by-hand FAKE_CLAUDE_EVENTS=SessionStart,Stop "
                            "claude --settings '" +
                            (support / "claude-settings.json").string() + "'\n";
  manager->pty(two)->send(
      std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  ASSERT_TRUE(waitFor([&] { return hookRuns("Stop").size() == 3; }));
  EXPECT_EQ(eventsOf(two).size(), 8u);
  EXPECT_EQ(manager->claudeSessionId(two), "by-hand");
  EXPECT_THAT(*manager->transcriptPath(two), ::testing::HasSubstr("by-hand"));

  manager->save();
  destroyManager();
  fs::remove(agentLog);
  environment["FAKE_CLAUDE_EVENTS"] = "";
  makeManager(SKERRIT_PATH);
  manager->restore();
  for (int turn = 0; turn < 10 && manager->panesWaitingToStart() > 0; ++turn)
    loop.advance(SessionManager::waitingStartPause);
  ASSERT_TRUE(waitFor([&] { return jsonLines(agentLog).size() == 2; }));
  for (const auto& run : jsonLines(agentLog)) {
    const std::string pane = run["env"].value("TERMINAL_SESSION_ID", "");
    const auto argv = run["argv"].get<std::vector<std::string>>();
    auto resume = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(resume, argv.end()) << pane;
    ASSERT_NE(resume + 1, argv.end());
    EXPECT_EQ(*(resume + 1), pane == two.toString() ? "by-hand" : "conv-" + pane);
  }
}

// The hook tools still running for a pane (the agent's, or orphaned once the agent is gone).
std::vector<pid_t> hookToolsOf(const ossel::Uuid& pane) {
  std::vector<pid_t> found;
  const std::string marker = "TERMINAL_SESSION_ID=" + pane.toString();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto arguments = pellmoor::processArguments(pid);
    if (!arguments || arguments->size() < 2 || (*arguments)[1] != "hook" ||
        !(*arguments)[0].ends_with("skerrit"))
      continue;
    std::istringstream environment(pellmoor::processFile(pid, "environ").value_or(""));
    std::string variable;
    while (std::getline(environment, variable, '\0'))
      if (variable == marker) found.push_back(pid);
  }
  return found;
}

// An agent killed while it waits for permission (a crash, the out-of-memory killer): its exit
// status, which the pane's command line reports, ends the turn and withdraws the request, and
// the hook tool it left waiting ends with it. Killed in its first seconds it has exited all
// the same: it had started.
TEST_F(SessionManagerHookFlowTests, AKilledAgentEndsItsTurnAndLeavesNoRequestBehind) {
  const fs::path agentLog = root / "agent.jsonl";
  environment["FAKE_CLAUDE_LOG"] = agentLog.string();
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,PermissionRequest,Stop";
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "killed long after its start" : "killed in its first seconds");
    fs::remove(agentLog);
    const auto id = startAgent();
    ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
    ASSERT_EQ(hookToolsOf(id).size(), 1u);
    if (late) loop.advance(SessionManager::agentStartWindow);

    ASSERT_EQ(::kill(jsonLines(agentLog).at(0)["pid"].get<pid_t>(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return manager->exited().contains(id); }));
    const auto session = *manager->session(id);
    EXPECT_EQ(session.status(), AgentStatus::error);
    EXPECT_EQ(session.lastMessage(), std::optional<std::string>("Claude exited (137)"));
    EXPECT_FALSE(manager->permissions().findPending(id));
    EXPECT_EQ(countWorkingAgents(manager->allSessions()), 0);
    EXPECT_TRUE(pellmoor::testing::waitUntil([&] { return hookToolsOf(id).empty(); }));
    EXPECT_TRUE(manager->pty(id)->hasProcess()) << "the login shell stays";
    manager->closeSession(id);
  }
}

// An agent ending soon after its launch failed to start only when it never got going: one that
// sent its SessionStart, or that a signal ended, has exited.
TEST_F(SessionManagerHookFlowTests, OnlyAnAgentThatNeverStartedFailedToStart) {
  struct Case {
    const char* name;
    const char* events;
    const char* exit;
    std::string message;
  };
  const Case cases[] = {
      {"started, then failed", "SessionStart,UserPromptSubmit,Stop", "1", "Claude exited (1)"},
      {"ended by a signal before any hook", "", "137", "Claude exited (137)"},
      {"failed before any hook", "", "1", "fake-claude: bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment["FAKE_CLAUDE_EVENTS"] = c.events;
    environment["FAKE_CLAUDE_EXIT"] = c.exit;
    const auto id = startAgent();
    ASSERT_TRUE(waitFor([&] { return manager->exited().contains(id); }));
    EXPECT_EQ(manager->session(id)->status(), AgentStatus::error);
    EXPECT_EQ(manager->session(id)->lastMessage(), std::optional<std::string>(c.message));
    manager->closeSession(id);
  }
}

// The user starts the next agent by hand once the pane's own has ended, and the pane takes it
// as its own. Nothing reports the end of that one: killed while it waits for permission, its
// process is seen to end all the same. The request goes with the hook tool left waiting, the
// quit check counts no working agent, and the pane's shell is the user's again: idle, not an
// ended pane to relaunch.
TEST_F(SessionManagerHookFlowTests, AnAgentStartedByHandIsFollowedToItsEnd) {
  const fs::path agentLog = root / "agent.jsonl";
  environment["FAKE_CLAUDE_LOG"] = agentLog.string();
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop";
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] {
    return recorder->hasFinished(id) && manager->session(id)->status() == AgentStatus::idle;
  })) << "the launched agent's end";

  type(id, "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop claude "
           "--settings '" +
               (support / "claude-settings.json").string() + "'\n");
  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  EXPECT_EQ(countWorkingAgents(manager->allSessions()), 1);
  ASSERT_EQ(hookToolsOf(id).size(), 1u);
  ASSERT_EQ(jsonLines(agentLog).size(), 2u);

  ASSERT_EQ(::kill(jsonLines(agentLog).at(1)["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !manager->permissions().findPending(id).has_value(); }))
      << "the request of the killed agent";
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::idle);
  EXPECT_EQ(manager->session(id)->lastMessage(), std::nullopt) << "what the ended agent asked";
  EXPECT_EQ(countWorkingAgents(manager->allSessions()), 0);
  EXPECT_FALSE(manager->exited().contains(id));
  EXPECT_TRUE(pellmoor::testing::waitUntil([&] { return hookToolsOf(id).empty(); }))
      << "the orphaned hook tool";
  EXPECT_TRUE(manager->pty(id)->hasProcess()) << "the login shell stays";
}

// The same in a shell pane: an agent the user starts there by hand shows its requests, and is
// followed to its end like one in an agent pane. Killed while it asks, its banner goes, the hook
// tool it left waiting ends, and the pane is the shell's again.
TEST_F(SessionManagerHookFlowTests, AnAgentInAShellPaneIsFollowedToItsEnd) {
  const fs::path settings = root / "claude-settings.json";
  std::ofstream(settings) << *buildClaudeHookSettings(SKERRIT_PATH, std::nullopt);
  const fs::path agentLog = root / "agent.jsonl";
  environment["FAKE_CLAUDE_LOG"] = agentLog.string();
  const auto id = launcher->createPane(
      {"shell", project.string(), AgentKind::shell, std::nullopt, std::nullopt});

  type(id, "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop claude "
           "--settings '" +
               settings.string() + "'\n");
  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  ASSERT_TRUE(waitFor([&] { return hookToolsOf(id).size() == 1; }));

  ASSERT_EQ(::kill(jsonLines(agentLog).at(0)["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !manager->permissions().findPending(id).has_value(); }))
      << "the request of the killed agent";
  EXPECT_TRUE(pellmoor::testing::waitUntil([&] { return hookToolsOf(id).empty(); }))
      << "the orphaned hook tool";
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::idle; }));
  EXPECT_NE(manager->session(id)->lastMessage(), std::optional<std::string>("Bash: ls"));
  EXPECT_FALSE(manager->exited().contains(id));
}

// "No" with a word for the agent in its own prompt: the agent records the rejection in its
// transcript at once and works on, with no hook to say so and its hook tool still waiting. The
// request leaves and its hook tool gets "ask"; an answer from a banner still showing it is
// stale.
TEST_F(SessionManagerHookFlowTests, ARequestRejectedInTheAgentsPromptLeavesAtOnce) {
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PreToolUse,PermissionRequest&,reject,Stop";
  environment["FAKE_CLAUDE_WAIT"] = "1";
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  const auto pending = *manager->permissions().findPending(id);
  ASSERT_EQ(hookToolsOf(id).size(), 1u);

  type(id, "use the tests folder instead\n");
  ASSERT_TRUE(checkTranscriptsUntil([&] { return !manager->permissions().findPending(id); }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
  EXPECT_FALSE(manager->permissions().respond(pending.id, ossel::PermissionDecision::allow));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
  ASSERT_TRUE(waitFor([&] { return hookRuns("PermissionRequest").size() == 1; }));
  const auto run = hookRuns("PermissionRequest").at(0);
  EXPECT_EQ(run["stdout"], "") << "an ask prints nothing";
  EXPECT_EQ(run["status"], 0);
  EXPECT_FALSE(run["timedOut"].get<bool>());

  type(id, "\n");
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "waitingPermission", "running", "done"));
}

// A transcript put back by another program (a restore, a sync) while the agent works, ending
// in an older turn's interruption: only what the agent appends afterwards counts.
TEST_F(SessionManagerHookFlowTests, AReplacedTranscriptIsReadFromItsNewEnd) {
  const std::string interruption =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text",)"
      R"("text":"[Request interrupted by user for tool use]"}]}})"
      "\n";
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop";
  environment["FAKE_CLAUDE_WAIT"] = "1";
  environment["FAKE_CLAUDE_PROMPT"] = std::string(2000, 'p');
  for (bool shorter : {true, false}) {
    SCOPED_TRACE(shorter ? "a shorter copy" : "a longer copy");
    const auto id = startAgent();
    ASSERT_TRUE(waitFor([&] {
      return manager->session(id)->status() == AgentStatus::running &&
             manager->transcriptPath(id).has_value();
    }));
    const fs::path transcript = *manager->transcriptPath(id);
    const fs::path copy = root / "copy.jsonl";
    std::ofstream(copy) << (shorter ? "" : std::string(4000, ' ') + "\n") << interruption;
    ASSERT_EQ(fs::file_size(copy) < fs::file_size(transcript), shorter);
    fs::rename(copy, transcript);
    for (int check = 0; check < 3; ++check) {
      loop.advance(SessionManager::interruptionCheck);
      loop.runUntilIdle();
    }
    EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);

    std::ofstream(transcript, std::ios::app) << interruption;
    EXPECT_TRUE(checkTranscriptsUntil([&] {
      return manager->session(id)->status() == AgentStatus::waitingInput;
    })) << "an interruption appended to the new file";
    manager->closeSession(id);
  }
}

// An agent that makes and checks out a branch during its turn: the pane shows it after Stop.
TEST_F(SessionManagerHookFlowTests, StopLooksThePanesBranchUpAgain) {
  const auto git = [&](std::vector<std::string> args) {
    return git::runGit({}, args, project.string()).ok();
  };
  ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
  ASSERT_TRUE(git({"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-q",
                   "--allow-empty", "-m", "first"}));
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop";
  environment["FAKE_CLAUDE_WAIT"] = "1";
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] {
    return manager->session(id)->status() == AgentStatus::running &&
           manager->session(id)->gitBranch() == "main";
  }));

  ASSERT_TRUE(git({"checkout", "-q", "-b", "feature"})); // the agent's own tool
  type(id, "\n");
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->gitBranch() == "feature"; }));
  EXPECT_TRUE(recorder->hasFinished(id));
}

// Esc or "No" in the agent's own prompt: the agent stops waiting for its hook and records the
// interrupted request in its transcript, with no hook of its own; the pane leaves "Needs
// approval" for the user's next word.
TEST_F(SessionManagerHookFlowTests, ATurnInterruptedInTheAgentsPromptWaitsForInput) {
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PermissionRequest,interrupt,Stop";
  environment["FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest"] = "1";
  environment["FAKE_CLAUDE_WAIT"] = "1"; // alive, at its prompt, until the test types
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
  ASSERT_TRUE(waitFor([&] {
    const auto request = manager->permissions().findPending(id);
    return !request || request->inTerminal;
  }));
  ASSERT_TRUE(manager->permissions().findPending(id)) << "the agent still asks";
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  ASSERT_TRUE(checkTranscriptsUntil(
      [&] { return manager->session(id)->status() == AgentStatus::waitingInput; }));
  EXPECT_FALSE(manager->permissions().findPending(id));
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{0, 0}));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "waitingPermission", "waitingInput"));
}

// The agent creates its transcript only once its turn has begun, and records an interruption in
// it before the pane first looks: the new file is read from its start.
TEST_F(SessionManagerHookFlowTests, ATranscriptThatAppearsLateIsReadFromItsStart) {
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,answer,interrupt,pause:600";
  environment["FAKE_CLAUDE_LATE_TRANSCRIPT"] = "1";
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] {
    return manager->session(id)->status() == AgentStatus::running &&
           manager->transcriptPath(id).has_value();
  }));
  const fs::path transcript = *manager->transcriptPath(id);
  loop.advance(SessionManager::interruptionCheck);
  loop.runUntilIdle();
  ASSERT_FALSE(fs::exists(transcript)) << "absent when the pane first looks";

  type(id, "\r"); // the agent writes its prompt and the interruption at once
  ASSERT_TRUE(pellmoor::testing::waitUntil([&] {
    std::ifstream in(transcript);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("[Request interrupted by user") != std::string::npos &&
           text.str().ends_with("\n");
  }));
  ASSERT_TRUE(checkTranscriptsUntil(
      [&] { return manager->session(id)->status() == AgentStatus::waitingInput; }));
}

// The agent behind a launcher that runs it as a child (npx, a version manager's shim, a wrapper
// script) is the pane's own; an agent the pane's agent starts itself (`claude -p` from its
// shell tool) is not, and leaves the pane's status and conversation alone.
TEST_F(SessionManagerHookFlowTests, ThePanesAgentIsKnownBehindALauncherAndANestedOneIsIgnored) {
  fs::remove(bin / "claude");
  std::ofstream(bin / "claude") << "#!/bin/sh\n'" << PELLMOOR_FAKE_CLAUDE << "' \"$@\"\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  environment["FAKE_CLAUDE_SESSION_ID"] = "@pane";
  environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,run,Stop,SessionEnd";
  environment["FAKE_CLAUDE_RUN"] =
      "FAKE_CLAUDE_SESSION_ID=nested FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,Stop,"
      "SessionEnd claude -p --settings '" +
      (support / "claude-settings.json").string() + "'";
  const auto id = startAgent();

  ASSERT_TRUE(waitFor([&] { return hookRuns("SessionEnd").size() == 2; }));
  ASSERT_TRUE(waitFor([&] { return hookEvents.size() == 8; }));
  EXPECT_EQ(manager->claudeSessionId(id), "conv-" + id.toString());
  EXPECT_THAT(*manager->transcriptPath(id), ::testing::HasSubstr("conv-" + id.toString()));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "done", "idle"));
}

// Agents started by hand in one shell pane, each through the real hook tool.
class PaneAgentsTests : public SessionManagerHookFlowTests {
protected:
  void SetUp() override {
    SessionManagerHookFlowTests::SetUp();
    std::ofstream(settings) << *buildClaudeHookSettings(SKERRIT_PATH, std::nullopt);
    environment["FAKE_CLAUDE_LOG"] = agentLog.string();
  }
  ossel::Uuid startShell() {
    return launcher->createPane(
        {"shell", project.string(), AgentKind::shell, std::nullopt, std::nullopt});
  }
  // The agent's command line with its settings, after the given variables.
  std::string agent(const std::string& variables) const {
    return variables + " claude --settings '" + settings.string() + "'";
  }
  // The process ids of the agents started so far, in order.
  std::vector<pid_t> agentPids() const {
    std::vector<pid_t> pids;
    for (const auto& run : jsonLines(agentLog)) pids.push_back(run["pid"].get<pid_t>());
    return pids;
  }
  bool requestInPrompt(const ossel::Uuid& id) {
    const auto shown = manager->permissions().shownRequest(id);
    return shown && shown->request.inTerminal;
  }
  // The pane shows `asked`, still answerable, and needs approval; Allow reaches the asking
  // agent, whose hook prints it as its `run`-th permission request (counted from 0).
  void expectAllowReachesTheAskingAgent(const ossel::Uuid& id, const std::string& asked,
                                        std::size_t run) {
    const auto shown = manager->permissions().shownRequest(id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->request.id, asked);
    EXPECT_TRUE(shown->answerable);
    EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
    EXPECT_TRUE(manager->permissions().respond(asked, ossel::PermissionDecision::allow));
    ASSERT_TRUE(waitFor([&] { return hookRuns("PermissionRequest").size() == run + 1; }));
    EXPECT_EQ(hookRuns("PermissionRequest").at(run)["stdout"], allowed);
  }

  fs::path settings = root / "claude-settings.json";
  fs::path agentLog = root / "agent.jsonl";
  const std::string allowed = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},)"
                              R"("hookEventName":"PermissionRequest"}})"
                              "\n";
};

// A second agent started in the pane while the first asks goes about its work; its events are
// its own: the first agent's request stays answerable, the pane keeps waiting for the user, and
// Allow reaches the first agent.
TEST_F(PaneAgentsTests, ASecondAgentLeavesTheFirstAgentsRequestAlone) {
  const auto id = startShell();
  type(id, agent("FAKE_CLAUDE_SESSION_ID=first "
                 "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop") +
               " >/dev/null 2>&1 &\n");
  ASSERT_TRUE(waitFor([&] { return manager->permissions().shownRequest(id).has_value(); }));
  const auto first = manager->permissions().shownRequest(id)->request;

  type(id, agent("FAKE_CLAUDE_SESSION_ID=second FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,"
                 "PreToolUse,PostToolUse,Stop,SessionEnd") +
               " >/dev/null 2>&1 &\n");
  ASSERT_TRUE(waitFor([&] { return hookRuns("SessionEnd").size() == 1; }))
      << "the second agent's whole turn";
  ASSERT_TRUE(waitFor([&] { return agentPids().size() == 2; }));
  const pid_t second = agentPids().at(1);
  ASSERT_TRUE(pellmoor::testing::waitUntil([&] { return ::kill(second, 0) != 0; }));
  for (int check = 0; check < 2; ++check) {
    loop.advance(SessionManager::interruptionCheck);
    loop.runUntilIdle();
  }
  expectAllowReachesTheAskingAgent(id, first.id, 0);
  ASSERT_TRUE(waitFor([&] { return hookRuns("Stop").size() == 2; }));
}

// Two agents of the pane ask at once and the older one's hook ends first (the agent killed its
// hook tool at its timeout): the pane offers the newer request, which its hook still holds, and
// Allow reaches that request's agent. The older one, left to its agent's prompt, goes when that
// agent ends.
TEST_F(PaneAgentsTests, ThePaneOffersTheRequestAnAnswerStillReaches) {
  const auto id = startShell();
  type(id, agent("FAKE_CLAUDE_SESSION_ID=older FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest=4 "
                 "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,pause:600") +
               " >/dev/null 2>&1 &\n");
  ASSERT_TRUE(waitFor([&] { return manager->permissions().shownRequest(id).has_value(); }));
  const auto older = manager->permissions().shownRequest(id)->request;
  type(id, agent("FAKE_CLAUDE_SESSION_ID=newer FAKE_CLAUDE_TOOL_INPUT='{\"command\":\"make\"}' "
                 "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop") +
               " >/dev/null 2>&1 &\n");
  ASSERT_TRUE(waitFor([&] { return manager->permissions().pending().size() == 2; }));
  ASSERT_TRUE(waitFor([&] { return manager->permissions().pending().at(0).inTerminal; }));
  EXPECT_EQ(manager->permissions().pending().at(0).id, older.id);

  const auto shown = manager->permissions().shownRequest(id);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->request.id, older.id);
  EXPECT_EQ(shown->request.summary, "Bash: make");
  EXPECT_TRUE(shown->answerable);
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{0, 0})) << "a shell pane is no agent pane";
  EXPECT_TRUE(manager->permissions().respond(shown->request.id, ossel::PermissionDecision::allow));
  ASSERT_TRUE(waitFor([&] { return hookRuns("Stop").size() == 1; }));
  auto runs = hookRuns("PermissionRequest");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0]["timedOut"].get<bool>()) << "the older agent's";
  EXPECT_EQ(runs[1]["stdout"], allowed);

  const auto stillShown = manager->permissions().shownRequest(id);
  ASSERT_TRUE(stillShown);
  EXPECT_EQ(stillShown->request.id, older.id);
  EXPECT_FALSE(stillShown->answerable);
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  ASSERT_EQ(::kill(agentPids().at(0), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !manager->permissions().shownRequest(id); }));
  EXPECT_NE(manager->session(id)->status(), AgentStatus::waitingPermission);
}

// An agent that reports to the pane from outside its shell (in tmux, whose server inherited the
// pane's hook environment, or detached with setsid) is followed by the process its hook names.
// Once its permission hook ended unanswered, its end takes the request and the pane's wait
// along, and Esc in its prompt is seen in its transcript.
TEST_F(PaneAgentsTests, AnAgentOutsideThePanesShellIsFollowedToo) {
  const std::string tmuxSocket = (root / "tmux.sock").string();
  const auto inTmux = [&](const std::string& command) {
    return "tmux -S '" + tmuxSocket + "' -f /dev/null new-session -d \"" + command + "\"";
  };
  const auto detached = [](const std::string& command) {
    return "setsid -f sh -c \"" + command + "\" </dev/null >/dev/null 2>&1";
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> launch;
    bool killed; // else Esc in its prompt
  };
  const Case cases[] = {{"tmux, killed", inTmux, true},
                        {"setsid, killed", detached, true},
                        {"tmux, Esc", inTmux, false},
                        {"setsid, Esc", detached, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(agentLog);
    const auto id = startShell();
    const std::string events = c.killed
                                   ? "SessionStart,UserPromptSubmit,PermissionRequest,pause:600"
                                   : "SessionStart,UserPromptSubmit,PermissionRequest,"
                                     "pause:3,interrupt,pause:600";
    type(id, c.launch(agent("FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest=1 FAKE_CLAUDE_EVENTS=" +
                            events)) +
                 "\n");
    ASSERT_TRUE(waitFor([&] { return requestInPrompt(id); }));
    ASSERT_EQ(agentPids().size(), 1u);
    const pid_t agentPid = agentPids().at(0);
    const auto status = pellmoor::processStatus(agentPid);
    ASSERT_TRUE(status);
    EXPECT_NE(status->parent, manager->pty(id)->childProcessId()) << "not under the pane's shell";
    EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
    EXPECT_FALSE(manager->permissions().shownRequest(id)->answerable);

    if (c.killed) {
      ASSERT_EQ(::kill(agentPid, SIGKILL), 0);
      ASSERT_TRUE(waitFor([&] {
        return !manager->permissions().shownRequest(id) &&
               manager->session(id)->status() != AgentStatus::waitingPermission;
      }));
    } else {
      ASSERT_TRUE(checkTranscriptsUntil(
          [&] { return manager->session(id)->status() == AgentStatus::waitingInput; }));
      EXPECT_FALSE(manager->permissions().shownRequest(id));
      ::kill(agentPid, SIGKILL);
    }
    std::system(("tmux -S '" + tmuxSocket + "' kill-server 2>/dev/null").c_str());
    manager->closeSession(id);
  }
}

// Keys reach an agent's prompt only while it holds the pane's terminal. An agent in tmux whose
// hook ended unanswered asks in its own prompt; `ls` and Return at the pane's shell prompt, and
// in another tmux window, answer nothing: the pane still needs approval for the same request.
// Neither does the hook tool the agent runs meanwhile (it notifies that it asks). Typed into
// the agent's own window the keys reach it, which the pane cannot see, and the agent runs the
// allowed tool for 20 s: the pane works as soon as the tool starts, not at the agent's next hook.
TEST_F(PaneAgentsTests, KeysThatDoNotReachTheAskingAgentAnswerNothing) {
  const std::string tmux = "tmux -S '" + (root / "tmux.sock").string() + "' -f /dev/null";
  const auto id = startShell();
  type(id, tmux + " new-session -d \"" +
               agent("FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest=1 FAKE_CLAUDE_RUN='sleep 20' "
                     "FAKE_CLAUDE_EVENTS='SessionStart,UserPromptSubmit,"
                     "PermissionRequest,pause:3,Notification&,answer,run,PostToolUse,Stop,"
                     "pause:600'") +
               "\"\n");
  ASSERT_TRUE(waitFor([&] { return requestInPrompt(id); }));
  const auto asked = manager->permissions().shownRequest(id)->request;
  const pid_t agentPid = agentPids().at(0);
  const auto stillAsks = [&] {
    for (int check = 0; check < 2; ++check) {
      loop.advance(SessionManager::interruptionCheck);
      loop.runUntilIdle();
    }
    const auto shown = manager->permissions().shownRequest(id);
    return shown && shown->request.id == asked.id &&
           manager->session(id)->status() == AgentStatus::waitingPermission &&
           footerCounts(*manager).waitingPermission == 1;
  };

  // Whether the agent runs a program whose command line holds `text`.
  const auto agentRuns = [&](const std::string& text) {
    for (const pid_t child : pellmoor::childProcesses(agentPid).value_or(std::vector<pid_t>{})) {
      const auto arguments = pellmoor::processArguments(child).value_or(std::vector<std::string>{});
      if (std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
            return argument.find(text) != std::string::npos;
          }))
        return true;
    }
    return false;
  };
  // The notification's hook tool, waiting for the pane to take its event.
  ASSERT_TRUE(pellmoor::testing::waitUntil(
      [&] { return agentRuns(SKERRIT_PATH) || !hookRuns("Notification").empty(); }));
  EXPECT_TRUE(stillAsks()) << "while the agent runs its hook tool";
  ASSERT_TRUE(waitFor([&] { return hookRuns("Notification").size() == 1; }));

  type(id, "ls\r");
  EXPECT_TRUE(stillAsks()) << "at the shell's prompt";
  // A client of the same server, in a new window of its own.
  type(id, "TERM=xterm " + tmux + " new-window \\; attach-session\r");
  ASSERT_TRUE(waitFor([&] {
    const auto clients = pellmoor::test::runProgram("/bin/sh", {"-c", tmux + " list-clients"},
                                                    {"PATH=/usr/bin:/bin"}, "");
    return !clients.out.empty();
  }));
  type(id, "ls\r");
  EXPECT_TRUE(stillAsks()) << "in another tmux window";
  EXPECT_TRUE(hookRuns("PostToolUse").empty());

  // The agent's window in front (chosen by tmux's command, not its prefix key: the answers to
  // the queries tmux sends as it attaches may still arrive between the two keys); there the
  // keys answer its prompt.
  ASSERT_EQ(pellmoor::test::runProgram("/bin/sh", {"-c", tmux + " select-window -t :0"},
                                       {"PATH=/usr/bin:/bin"}, "")
                .exitStatus,
            0);
  type(id, "1\r");
  ASSERT_TRUE(checkPromptAnswersUntil([&] {
    return !manager->permissions().shownRequest(id) &&
           manager->session(id)->status() != AgentStatus::waitingPermission;
  }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
  EXPECT_EQ(footerCounts(*manager).waitingPermission, 0);
  EXPECT_TRUE(agentRuns("sleep")) << "while the tool runs";
  EXPECT_EQ(jsonLines(inputLog).at(0)["input"], "1");

  // The tool runs in a process group of its own, which outlives the agent.
  for (const pid_t tool : pellmoor::childProcesses(agentPid).value_or(std::vector<pid_t>{}))
    ::kill(-tool, SIGKILL);
  std::system((tmux + " kill-server 2>/dev/null").c_str());
}

// An agent in a pid namespace of its own (`unshare -p`) reports the id it has there; the pane
// follows the process that id names inside it. Killed once its hook ended unanswered, its
// request and the pane's wait go. Two such agents, both process 1 of their namespaces, are two:
// the second's start and end leave the first's request answerable, and Allow reaches it.
TEST_F(PaneAgentsTests, AnAgentInItsOwnPidNamespaceIsFollowedAsTheProcessItIs) {
  const auto id = startShell();
  // Starts the agent in a namespace of its own; its process as this test sees it.
  int started = 0;
  const auto inNamespace = [&](const std::string& variables) -> pid_t {
    const fs::path pidFile = root / ("unshare-" + std::to_string(++started));
    type(id, variables + " unshare -pf --mount-proc claude --settings '" + settings.string() +
                 "' >/dev/null 2>&1 & echo $! >'" + pidFile.string() + "'\n");
    pid_t agentPid = 0;
    EXPECT_TRUE(waitFor([&] {
      std::ifstream in(pidFile);
      pid_t unshare = 0;
      if (!(in >> unshare)) return false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        const auto status = pid > 0 ? pellmoor::processStatus(pid) : std::nullopt;
        if (status && status->parent == unshare) agentPid = pid;
      }
      return agentPid != 0;
    }));
    return agentPid;
  };

  const pid_t killed = inNamespace("FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest=1 "
                                   "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,"
                                   "PermissionRequest,pause:600");
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(waitFor([&] { return requestInPrompt(id); }));
  EXPECT_EQ(agentPids().at(0), 1) << "its own id in its namespace";
  // The agent logs its timed-out hook only after the tool is gone; killed before, the log
  // would miss the run the later count starts from.
  ASSERT_TRUE(waitFor([&] { return hookRuns("PermissionRequest").size() == 1; }));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] {
    return !manager->permissions().shownRequest(id) &&
           manager->session(id)->status() != AgentStatus::waitingPermission;
  }));

  ASSERT_GT(inNamespace("FAKE_CLAUDE_SESSION_ID=first "
                        "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop"),
            0);
  ASSERT_TRUE(waitFor([&] { return manager->permissions().shownRequest(id).has_value(); }));
  const auto first = manager->permissions().shownRequest(id)->request;
  ASSERT_GT(inNamespace("FAKE_CLAUDE_SESSION_ID=second FAKE_CLAUDE_EVENTS=SessionStart,"
                        "UserPromptSubmit,PreToolUse,PostToolUse,Stop,SessionEnd"),
            0);
  ASSERT_TRUE(waitFor([&] { return hookRuns("SessionEnd").size() == 1; }));
  expectAllowReachesTheAskingAgent(id, first.id, 1);
}

// An agent in tmux reports to an agent pane, whose launched agent runs or has ended: the pane
// shows its request and needs approval, and Allow reaches it.
TEST_F(PaneAgentsTests, AnAgentInTmuxInAnAgentPaneIsFollowed) {
  const std::string tmux = "tmux -S '" + (root / "tmux.sock").string() + "' -f /dev/null";
  const std::string inTmux =
      tmux + " new-session -d \"" +
      agent("FAKE_CLAUDE_SESSION_ID=visiting "
            "FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop,pause:600") +
      "\"";
  struct Case {
    const char* name;
    bool launchedAgentRuns;
  };
  const Case cases[] = {{"the pane's agent runs", true}, {"the pane's agent ended", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hookLog);
    if (c.launchedAgentRuns) {
      environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,run,pause:600";
      environment["FAKE_CLAUDE_RUN"] = inTmux;
    } else {
      environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop";
      environment.erase("FAKE_CLAUDE_RUN");
    }
    const auto id = startAgent();
    if (!c.launchedAgentRuns) {
      ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::idle; }));
      type(id, inTmux + "\n");
    }
    ASSERT_TRUE(waitFor([&] { return manager->permissions().shownRequest(id).has_value(); }));
    EXPECT_EQ(manager->claudeSessionId(id), "5c1e7f00-0000-4000-8000-00000000c1a0")
        << "the conversation the pane resumes stays its own agent's";
    expectAllowReachesTheAskingAgent(id, manager->permissions().shownRequest(id)->request.id, 0);
    std::system((tmux + " kill-server 2>/dev/null").c_str());
    manager->closeSession(id);
  }
}

// A request from a hook tool that names no agent process (an older one) cannot be followed to
// the agent's end: when its hook ends unanswered it goes, rather than wait in the pane for
// good. One whose agent is followed stays, left to the agent's prompt.
TEST_F(PaneAgentsTests, ARequestOfAnAgentThatCannotBeFollowedGoesWithItsHook) {
  const auto id = startShell();
  ASSERT_TRUE(waitFor([&] { return manager->pty(id)->childProcessId() > 0; }));
  const std::string request =
      R"({"sessionId":")" + id.toString() +
      R"(","payload":{"hook_event_name":"PermissionRequest","tool_name":"Bash",)"
      R"("tool_input":{"command":"ls"}}})"
      "\n";
  pellmoor::testing::HookClient hook(manager->paths().hookSocketPath().string());
  ASSERT_TRUE(hook.write(request));
  ASSERT_TRUE(waitFor([&] { return manager->permissions().shownRequest(id).has_value(); }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
  hook.hangUp();
  ASSERT_TRUE(waitFor([&] { return !manager->permissions().shownRequest(id); }));
  EXPECT_NE(manager->session(id)->status(), AgentStatus::waitingPermission);
}

// "1" typed in the agent's prompt once its permission hook ended unanswered: the pane works at
// once, and stays working while the allowed tool runs, until the agent's next hooks.
TEST_F(SessionManagerHookFlowTests, AnAnswerTypedInThePromptWorksAtOnceWhileTheToolRuns) {
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PermissionRequest,answer,pause:4,PostToolUse,Stop,pause:600";
  environment["FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest"] = "1";
  const auto id = startAgent();
  ASSERT_TRUE(waitFor([&] {
    const auto shown = manager->permissions().shownRequest(id);
    return shown && !shown->answerable;
  }));
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{0, 1}));

  type(id, "1");
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running) << "at once";
  EXPECT_FALSE(manager->permissions().shownRequest(id));
  EXPECT_EQ(manager->agentsAtWork(), (AgentsAtWork{1, 0}));
  type(id, "\r");
  ASSERT_TRUE(waitFor([&] { return fs::exists(inputLog); }));
  // The tool runs for seconds with no hook: the pane stays working.
  for (int check = 0; check < 2; ++check) {
    loop.advance(SessionManager::interruptionCheck);
    loop.runUntil([] { return false; }, 500ms);
    EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
  }
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
  EXPECT_THAT(recorder->statuses, ElementsAre("running", "waitingPermission", "running", "done"));
  EXPECT_EQ(jsonLines(inputLog).at(0)["input"], "1");
}

} // namespace
} // namespace tavrin
