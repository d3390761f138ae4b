// Hook events in the session manager: held requests turned into pending ones by kind, later
// events (a sub-agent's included) withdrawing them, the ids a hook reports, the status and
// message changes, answers typed into the picker, and a shell pane's markers. Held
// connections are real: a HookReply over a socket pair whose other end reads what the hook
// tool would.
#include "SessionManagerFixture.hpp"
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/sessions/HeadlessPaneTerminal.hpp"
#include "tests/support/HookPeer.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::fixedId;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

const std::string kAskLine = "{\"decision\":\"ask\"}\n";
const std::string kQuestionInput =
    R"({"questions":[{"header":"Colour","multiSelect":false,"options":[{"label":"Red"},)"
    R"({"label":"Blue"}],"question":"Which colour?"}]})";

using Peer = pellmoor::testing::HookPeer;

agent::HookMessage hook(const Uuid& session, const std::string& payload) {
  auto event = agent::ClaudeHookEvent::parse(payload);
  EXPECT_TRUE(event.ok()) << payload;
  return agent::HookMessage{session, *event};
}

std::string permissionPayload(const std::string& tool = "Bash") {
  return R"({"hook_event_name":"PermissionRequest","tool_name":")" + tool +
         R"(","tool_input":{"command":"rm -rf build"}})";
}

class SessionManagerHooksTests : public testing::SessionManagerFixture {
protected:
  // A held permission request of the pane, pending in the broker.
  std::unique_ptr<Peer> holdPermission(const Uuid& pane) {
    auto peer = std::make_unique<Peer>();
    manager.handleHook(hook(pane, permissionPayload()), peer->reply);
    peer->reply.reset();
    return peer;
  }

  std::vector<std::string> pendingTools() const {
    std::vector<std::string> tools;
    for (const auto& p : const_cast<SessionManager&>(manager).permissions().pending())
      tools.push_back(p.tool);
    return tools;
  }
};

TEST_F(SessionManagerHooksTests, HeldRequestsBecomePendingRequestsByKind) {
  struct Case {
    const char* name;
    std::string payload;
    bool phone;
    std::optional<std::string> tool; // none: answered "ask" at once, nothing pending
    std::string summary;
  };
  const std::string plan = R"({"hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode",)"
                           R"("tool_input":{"plan":"# Ship it\nsteps"}})";
  const std::string question =
      R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":)" +
      kQuestionInput + "}";
  const Case cases[] = {
      {"permission", permissionPayload("Bash"), false, "Bash", "Bash: rm -rf build"},
      {"permission without a tool", R"({"hook_event_name":"PermissionRequest"})", false, "tool",
       ""},
      {"plan", plan, false, "ExitPlanMode", "Plan ready: Ship it"},
      {"question with a phone", question, true, "AskUserQuestion", "Which colour?"},
      {"question without a phone", question, false, std::nullopt, ""},
      {"question tool without questions",
       R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{}})", true,
       std::nullopt, ""},
  };
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid pane = fixedId(next++);
    addPane(pane, AgentKind::claude, AgentStatus::running);
    manager.hasPairedPhone = [phone = c.phone] { return phone; };
    journal->clear();
    observe("o");
    Peer peer;
    manager.handleHook(hook(pane, c.payload), std::move(peer.reply));

    auto pending = manager.permissions().findPending(pane);
    if (!c.tool) {
      EXPECT_EQ(peer.received(), kAskLine);
      EXPECT_FALSE(pending);
      continue;
    }
    EXPECT_EQ(peer.received(), "") << "the connection stays held";
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->tool, *c.tool);
    EXPECT_EQ(pending->summary, c.summary);
    EXPECT_EQ(pending->sessionId, pane);
    EXPECT_FALSE(pending->inTerminal);
    EXPECT_TRUE(Uuid::parse(pending->id)) << pending->id;
    EXPECT_EQ(pending->id, Uuid::parse(pending->id)->toString()) << "upper-case";
    EXPECT_EQ(pending->hasQuestions(), *c.tool == "AskUserQuestion");
    EXPECT_EQ(pending->plan.has_value(), *c.tool == "ExitPlanMode");
    EXPECT_EQ(pending->toolInput.has_value(), *c.tool == "AskUserQuestion" || pending->plan);
    // The request exists before the status change that announces it.
    EXPECT_EQ(journal->front(), "o permission " + *c.tool);
  }
  EXPECT_EQ(manager.session(fixedId(1))->status(), AgentStatus::waitingPermission);
}

TEST_F(SessionManagerHooksTests, EventsWithoutAReplyWithdrawThePanesPendingRequests) {
  struct Case {
    const char* name;
    std::string payload;
    bool withdraws;
    AgentStatus status;
  };
  const Case cases[] = {
      {"Stop", R"({"hook_event_name":"Stop"})", true, AgentStatus::done},
      {"PostToolUse", R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", true,
       AgentStatus::running},
      // An idle notice never hides a permission wait in the status, even one withdrawn.
      {"PellmoorNotify", R"({"hook_event_name":"PellmoorNotify","message":"Look"})", true,
       AgentStatus::waitingPermission},
      {"UserPromptSubmit", R"({"hook_event_name":"UserPromptSubmit","prompt":"go"})", true,
       AgentStatus::running},
      {"Notification", R"({"hook_event_name":"Notification","message":"Claude needs you"})", false,
       AgentStatus::waitingPermission},
      {"unmapped event", R"({"hook_event_name":"SubagentStop"})", false,
       AgentStatus::waitingPermission},
  };
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid pane = fixedId(next++), other = fixedId(next++);
    addPane(pane, AgentKind::claude, AgentStatus::running);
    addPane(other, AgentKind::claude, AgentStatus::running);
    auto held = holdPermission(pane);
    auto elsewhere = holdPermission(other);
    // The list's receivers (a notification, a banner) hear of the change once the status moved.
    std::vector<AgentStatus> toldAt;
    ScopedConnection told = manager.permissions().pendingChanged.connect(
        [&] { toldAt.push_back(manager.session(pane)->status()); });

    manager.handleHook(hook(pane, c.payload), nullptr);
    EXPECT_EQ(toldAt, c.withdraws ? std::vector{c.status} : std::vector<AgentStatus>{});
    EXPECT_EQ(held->received(), c.withdraws ? kAskLine : "");
    EXPECT_EQ(manager.permissions().findPending(pane).has_value(), !c.withdraws);
    EXPECT_EQ(manager.session(pane)->status(), c.status);
    EXPECT_EQ(elsewhere->received(), "") << "another pane's request stays";
    EXPECT_TRUE(manager.permissions().findPending(other));
  }
}

TEST_F(SessionManagerHooksTests, ASubagentsLaterToolEventWithdrawsTheRequestItsPaneWaitsFor) {
  // Sub-agents report their hooks with the pane's own id: the main agent's question waits,
  // then a sub-agent starts a tool. The agent went on, so the question goes back ("ask").
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude, AgentStatus::running);
  manager.hasPairedPhone = [] { return true; };
  Peer question;
  manager.handleHook(hook(pane, R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion",)"
                                R"("tool_input":)" +
                                    kQuestionInput + "}"),
                     std::move(question.reply));
  Peer permission;
  manager.handleHook(hook(pane, permissionPayload("Edit")), std::move(permission.reply));
  EXPECT_THAT(pendingTools(), ElementsAre("AskUserQuestion", "Edit")) << "held requests add up";

  manager.handleHook(hook(pane, R"({"hook_event_name":"PreToolUse","tool_name":"Grep",)"
                                R"("agent_id":"sub-1","tool_input":{"pattern":"x"}})"),
                     nullptr);
  EXPECT_EQ(question.received(), kAskLine);
  EXPECT_EQ(permission.received(), kAskLine);
  EXPECT_TRUE(manager.permissions().pending().empty());
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::running);

  // The question's hold no longer runs: nothing is handed to the terminal later.
  loop.advance(manager.permissions().questionHold());
  EXPECT_TRUE(manager.permissions().pending().empty());
}

// However a request leaves (answered here, handed to the agent's prompt), the pane runs again
// as soon as none of its requests waits, without waiting for the agent's next hook.
TEST_F(SessionManagerHooksTests, APaneRunsAgainOnceNoneOfItsRequestsWaits) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude, AgentStatus::running);
  auto first = holdPermission(pane);
  auto second = holdPermission(pane);
  const auto requests = manager.permissions().pending();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::waitingPermission);

  ASSERT_TRUE(manager.permissions().respond(requests[0].id, ossel::PermissionDecision::deny));
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::waitingPermission) << "one still waits";
  manager.permissions().handToTerminal(requests[1].id);
  EXPECT_EQ(second->received(), kAskLine);
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::running);

  // A question answered from a phone.
  manager.hasPairedPhone = [] { return true; };
  Peer question;
  manager.handleHook(hook(pane, R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion",)"
                                R"("tool_input":)" +
                                    kQuestionInput + "}"),
                     question.reply);
  question.reply.reset();
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::waitingInput);
  ASSERT_TRUE(
      manager.permissions().answerQuestions(manager.permissions().pending()[0].id, {"Red"}));
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::running);

  // A pane that ended meanwhile keeps the status its end gave it.
  auto third = holdPermission(pane);
  manager.handleHook(hook(pane, R"({"hook_event_name":"Stop"})"), nullptr);
  EXPECT_EQ(third->received(), kAskLine);
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::done);
}

TEST_F(SessionManagerHooksTests, HookForAnUnknownPaneIsAnsweredAskAndChangesNothing) {
  observe("o");
  Peer peer;
  manager.handleHook(hook(fixedId(9), permissionPayload()), std::move(peer.reply));
  EXPECT_EQ(peer.received(), kAskLine);
  EXPECT_TRUE(manager.permissions().pending().empty());
  EXPECT_TRUE(journal->empty());
  EXPECT_THAT(log.messages("sessions"), Not(Contains(StartsWith("hook"))));
}

TEST_F(SessionManagerHooksTests, StopFinishesWithTheSummaryAndRefreshesTheBranch) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude, AgentStatus::running);
  std::vector<Uuid> refreshed;
  manager.refreshGitBranch = [&](const Uuid& id) { refreshed.push_back(id); };

  manager.handleHook(hook(pane, R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})"),
                     nullptr);
  EXPECT_TRUE(refreshed.empty());
  const auto before = manager.session(pane)->lastMessage();
  manager.handleHook(hook(pane, R"({"hook_event_name":"Stop"})"), nullptr);
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::done);
  EXPECT_EQ(manager.session(pane)->lastMessage(), before) << "no summary: message kept";
  EXPECT_THAT(refreshed, ElementsAre(pane));
  // One line per event, with the event, the pane and what the request carried.
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (const auto& entry : log.entries()) {
    if (entry.message.find("hook") == std::string::npos) continue;
    std::vector<std::string> fields;
    for (const auto& field : entry.fields) fields.push_back(field.name + "=" + field.value);
    lines.emplace_back(entry.message, fields);
  }
  const std::string id = pane.toString();
  EXPECT_THAT(lines,
              ElementsAre(Pair("hook request received: PostToolUse for " + id,
                               ElementsAre("session=" + id, "event=PostToolUse", "tool=Bash")),
                          Pair("hook request received: Stop for " + id,
                               ElementsAre("session=" + id, "event=Stop"))));
}

TEST_F(SessionManagerHooksTests, NotifyWhileWaitingForInputIsANewEntryIntoWaitingForInput) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude, AgentStatus::waitingInput);
  observe("o");
  manager.handleHook(hook(pane, R"({"hook_event_name":"PellmoorNotify","message":"Tests pass"})"),
                     nullptr);
  EXPECT_THAT(*journal,
              ElementsAre("o update idle from waitingInput", "o update waitingInput from idle"));
  EXPECT_EQ(manager.session(pane)->lastMessage(), "Tests pass");
}

TEST_F(SessionManagerHooksTests, TranscriptConversationIdAndModeAreRecorded) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude, AgentStatus::idle);
  observe("o");
  const std::string start =
      R"({"hook_event_name":"SessionStart","session_id":"abc-1","permission_mode":"plan",)"
      R"("transcript_path":"/home/me/.claude/projects/p/abc-1.jsonl"})";

  manager.handleHook(hook(pane, start), nullptr);
  EXPECT_EQ(manager.transcriptPath(pane), "/home/me/.claude/projects/p/abc-1.jsonl");
  EXPECT_EQ(manager.claudeSessionId(pane), "abc-1");
  EXPECT_EQ(manager.session(pane)->permissionMode(), ossel::ClaudePermissionMode::plan);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "o workspaces 0"), 1) << "saved once";

  // The same id again saves nothing; another event naming another id changes nothing; a new
  // conversation of the pane's agent is stored and saved.
  journal->clear();
  manager.handleHook(hook(pane, start), nullptr);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "o workspaces 0"), 0);
  manager.handleHook(hook(pane, R"({"hook_event_name":"Stop","session_id":"x"})"), nullptr);
  manager.handleHook(hook(pane, R"({"hook_event_name":"UserPromptSubmit","session_id":"x"})"),
                     nullptr);
  EXPECT_EQ(manager.claudeSessionId(pane), "abc-1");
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "o workspaces 0"), 0);
  manager.handleHook(
      hook(pane, R"({"hook_event_name":"SessionStart","source":"clear","session_id":"abc-2"})"),
      nullptr);
  EXPECT_EQ(manager.claudeSessionId(pane), "abc-2");
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "o workspaces 0"), 1);
  EXPECT_EQ(manager.session(pane)->permissionMode(), ossel::ClaudePermissionMode::plan)
      << "an event without a mode keeps it";

  // A hook tool that names the agent it ran for is believed only for the agent the pane
  // launched (this pane launched none); one that names none is taken at its word, as above.
  auto stray = hook(pane, R"({"hook_event_name":"SessionStart","session_id":"stray",)"
                          R"("transcript_path":"/elsewhere/stray.jsonl"})");
  stray.agentPid = ::getpid();
  manager.handleHook(stray, nullptr);
  EXPECT_EQ(manager.claudeSessionId(pane), "abc-2");
  EXPECT_EQ(manager.transcriptPath(pane), "/home/me/.claude/projects/p/abc-1.jsonl");
}

// The agent records the result of a tool use the user settled in its own prompt: the request
// for that use leaves with "ask" and the others stay. A request names its use, or has the
// same tool and input; one whose input the transcript writes differently is the use only while
// no other use of its tool waits. A use recorded before the watch began is found behind it.
TEST_F(SessionManagerHooksTests, AToolResultInTheTranscriptSettlesTheRequestForItsUse) {
  const auto use = [](const std::string& id, const std::string& command) {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use",)"
           R"("id":")" +
           id + R"(","name":"Bash","input":{"command":")" + command + R"("}}]}})" + "\n";
  };
  const auto result = [](const std::string& id) {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
           R"("tool_use_id":")" +
           id + R"(","content":"The user doesn't want to proceed","is_error":true}]}})" + "\n";
  };
  const auto request = [](const std::string& extra, const std::string& input) {
    return R"({"hook_event_name":"PermissionRequest","tool_name":"Bash",)" + extra +
           R"("tool_input":)" + input + "}";
  };
  struct Case {
    const char* name;
    std::string before;      // in the transcript before the turn's prompt
    std::string turn;        // appended after the prompt, before the request
    std::string payload;     // the held request
    std::string firstResult; // appended while the request waits: leaves it waiting
    std::string settling;    // then: settles it
  };
  const std::string rm = R"({"command":"rm -rf build"})";
  const Case cases[] = {
      {"named by its id", "", use("A", "ls") + use("B", "rm -rf build"),
       request(R"("tool_use_id":"B",)", rm), result("A"), result("B")},
      {"the same tool and input", "", use("A", "ls") + use("B", "rm -rf build"), request("", rm),
       result("A"), result("B")},
      {"input written differently, the only use waiting", "", use("B", "rm -rf build"),
       request("", R"({"command":"rm -rf build","timeout":1})"), result("X"), result("B")},
      {"recorded before the watch began", use("B", "rm -rf build"), "", request("", rm),
       result("X"), result("B")},
  };
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid pane = fixedId(next++);
    const auto transcript = folder.path() / (pane.toString() + ".jsonl");
    std::ofstream(transcript) << c.before;
    addPane(pane, AgentKind::claude, AgentStatus::idle);
    manager.handleHook(hook(pane, R"({"hook_event_name":"UserPromptSubmit","transcript_path":")" +
                                      transcript.string() + R"("})"),
                       nullptr);
    std::ofstream(transcript, std::ios::app) << c.turn;
    Peer peer;
    manager.handleHook(hook(pane, c.payload), peer.reply);
    peer.reply.reset();
    Peer other;
    manager.handleHook(hook(pane, permissionPayload("Write")), other.reply);
    other.reply.reset();
    ASSERT_EQ(manager.permissions().pending().size(), 2u);

    std::ofstream(transcript, std::ios::app) << c.firstResult;
    loop.advance(SessionManager::interruptionCheck);
    EXPECT_EQ(manager.permissions().pending().size(), 2u);
    EXPECT_EQ(peer.received(), "");

    std::ofstream(transcript, std::ios::app) << c.settling;
    loop.advance(SessionManager::interruptionCheck);
    EXPECT_THAT(pendingTools(), ElementsAre("Write"));
    EXPECT_EQ(peer.received(), kAskLine);
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(manager.session(pane)->status(), AgentStatus::waitingPermission) << "one waits";
    manager.permissions().cancelSession(pane);
  }
}

TEST_F(SessionManagerHooksTests, PickerAnswerForAPaneThatIsGoneStopsWithOneErrorLine) {
  // A question whose pane has no process object any more (closed meanwhile).
  const Uuid gone = fixedId(7);
  PermissionBroker::Pending pending;
  pending.id = "q1";
  pending.sessionId = gone;
  pending.tool = "AskUserQuestion";
  pending.questions = std::vector<ossel::AskQuestion>{
      ossel::AskQuestion("Which colour?", "Colour", {{"Red", ""}, {"Blue", ""}}, false)};
  manager.permissions().add(pending, nullptr);
  manager.permissions().handToTerminal("q1");

  ASSERT_TRUE(manager.permissions().answerQuestions("q1", {"Green"})) << "typed as 3, text, return";
  EXPECT_TRUE(manager.permissions().pending().empty()) << "resolved when handed over";
  loop.runUntilIdle();
  loop.advance(1s);
  EXPECT_THAT(log.messages("sessions"),
              Contains("picker answer stopped: session " + gone.toString() + " is gone").Times(1));
}

TEST_F(SessionManagerHooksTests, ShellMarkersMoveAShellPane) {
  using S = AgentStatus;
  const Uuid shell = fixedId(1), agent = fixedId(2);
  addPane(shell, AgentKind::shell, S::idle);
  addPane(agent, AgentKind::claude, S::idle);
  // The terminal reports its OSC sequences from its own queue through the main thread.
  auto print = [&](const Uuid& id, std::string_view bytes) {
    auto pane = manager.pty(id);
    pane->dataReceived(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    dynamic_cast<HeadlessPaneTerminal&>(pane->terminal()).drainOscEvents();
    loop.runUntilIdle();
  };
  observe("o");

  struct Step {
    const char* name;
    std::chrono::milliseconds after; // manual clock moved before the bytes arrive
    std::string bytes;
    AgentStatus status;
    std::optional<std::string> message;
  };
  const Step steps[] = {
      {"prompt changes nothing", 0ms, "\x1b]133;A\x07", S::idle, std::nullopt},
      {"finish without a start changes nothing", 0ms, "\x1b]133;D;1\x07", S::idle, std::nullopt},
      {"start", 0ms, "\x1b]133;C;make test\x1b\\", S::running, "$ make test"},
      {"finished after 19.9 s is not long-running", 19'900ms, "\x1b]133;D;2\x07", S::idle,
       "\u2717 exit 2 \u00b7 make test \u00b7 19s"},
      // Split across chunks: the terminal carries the start over.
      {"start split: nothing yet", 0ms, "\x1b]133;", S::idle,
       "\u2717 exit 2 \u00b7 make test \u00b7 19s"},
      {"start without a command clears the message", 0ms, "C\x07", S::running, std::nullopt},
      {"finished after exactly 20 s is long-running", 20'000ms, "\x1b]133;D;0\x07", S::done,
       "\u2713 command \u00b7 20s"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    loop.advance(step.after);
    print(shell, step.bytes);
    EXPECT_EQ(manager.session(shell)->status(), step.status);
    EXPECT_EQ(manager.session(shell)->lastMessage(), step.message);
  }

  // A new folder is stored and saved; the same folder again changes nothing.
  journal->clear();
  print(shell, "\x1b]7;file://host/tmp/My%20Dir\x07");
  EXPECT_EQ(manager.session(shell)->cwd(), "/tmp/My Dir");
  EXPECT_THAT(*journal, ElementsAre("o update done from done", "o workspaces 0"));
  print(shell, "\x1b]7;file://host/tmp/My%20Dir\x07");
  EXPECT_EQ(journal->size(), 2u);

  // A line still open when the next one starts ends first, without a status; the mark of a
  // line the shell edits inside the command changes nothing shown; an end without a status
  // shows the plain shell, and a status after it belongs to no line.
  journal->clear();
  print(shell, "\x1b]133;C;vi\x07");
  print(shell, "\x1b]133;C;ls\x07\x1b]7771\x07");
  EXPECT_EQ(manager.session(shell)->status(), S::running);
  EXPECT_EQ(manager.session(shell)->lastMessage(), "$ ls");
  loop.advance(3s);
  print(shell, "\x1b]133;D\x07");
  EXPECT_EQ(manager.session(shell)->status(), S::idle);
  EXPECT_EQ(manager.session(shell)->lastMessage(), std::nullopt);
  print(shell, "\x1b]133;D;1\x07");
  EXPECT_EQ(manager.session(shell)->lastMessage(), std::nullopt);
  EXPECT_THAT(*journal, ElementsAre("o update running from done", "o update idle from running",
                                    "o update running from idle", "o update idle from running"));

  // An agent pane's output is never read for shell markers.
  print(agent, "\x1b]133;C;ls\x07\x1b]7;file:///etc\x07");
  EXPECT_EQ(manager.session(agent)->status(), S::idle);
  EXPECT_EQ(manager.session(agent)->cwd(), "/tmp");

  // A command still running when the shell exits is forgotten with it.
  print(shell, "\x1b]133;C;sleep 9\x07");
  auto pty = manager.pty(shell);
  pty->exited.notify(*pty, 0);
  addPane(shell, AgentKind::shell, S::idle);
  print(shell, "\x1b]133;D;0\x07");
  EXPECT_EQ(manager.session(shell)->status(), S::idle);
  EXPECT_EQ(manager.session(shell)->lastMessage(), std::nullopt);

  // `exit` typed: its start mark, read before the shell ended, reaches the main thread after the
  // exit did. The pane stays ended.
  const Uuid ending = fixedId(3);
  addPane(ending, AgentKind::shell, S::idle);
  auto endingPty = manager.pty(ending);
  endingPty->dataReceived(std::vector<std::uint8_t>{'\x1b', ']', '1', '3', '3', ';', 'C', ';', 'e',
                                                    'x', 'i', 't', '\x07'});
  endingPty->exited.notify(*endingPty, 0);
  dynamic_cast<HeadlessPaneTerminal&>(endingPty->terminal()).drainOscEvents();
  loop.runUntilIdle();
  EXPECT_EQ(manager.session(ending)->status(), S::idle);
  EXPECT_EQ(manager.session(ending)->lastMessage(), "Shell exited");
}

// Real shells whose lines mark their start by hand and nothing else, as when the user's set-up
// took the integration's hooks away: the pane ends a line once its shell waits at its prompt
// again, shows the plain shell, and still shows a status the shell reports later.
TEST_F(SessionManagerHooksTests, AShellBackAtItsPromptEndsTheLineNoHookEnded) {
  using S = AgentStatus;
  struct Row {
    const char* name;
    std::string bash, zsh;              // the line typed, after its start mark
    std::string command;                // the start mark's text
    bool keepsWorking;                  // still Working a second after its start was shown
    bool endsUnreported;                // ends without a status while the shell waits
    std::optional<std::string> keys;    // typed afterwards, ending what the line waits for
    std::optional<std::string> summary; // the status the line ends with at last
  };
  const std::string end = "; printf '\\033]133;D;%s\\007' $?";
  const Row rows[] = {
      {"a line of builtins only, taking the shell to another folder", "cd /usr; x=1",
       "cd /usr; x=1", "cd /usr; x=1", false, true, std::nullopt, std::nullopt},
      {"a command in its own process group", "sleep 2", "sleep 2", "sleep 2", true, true,
       std::nullopt, std::nullopt},
      {"a line editor inside the line, its status reported late", "read -e v; (exit 3)" + end,
       "vared -c v; (exit 3)" + end, "edit", false, true, "abc\r", "\u2717 exit 3 \u00b7 edit"},
      {"a line editor the shell marks as inside the line",
       "printf '\\033]7771\\007'; read -e v; (exit 4)" + end,
       "printf '\\033]7771\\007'; vared -c v; (exit 4)" + end, "edit", true, false, "abc\r",
       "\u2717 exit 4 \u00b7 edit"},
      {"a status printed just before the prompt is never overtaken", "false" + end, "false" + end,
       "false", false, false, std::nullopt, "\u2717 exit 1 \u00b7 false"},
  };
  const auto home = folder.path() / "home";
  std::filesystem::create_directories(home);
  const std::string rc = "PS1='ready> '\n"
                         "line() { printf '\\033]133;C;%s\\007' \"$1\"; }\n";
  testing::writeFile(home / ".bash_profile", rc);
  testing::writeFile(home / ".zshrc", rc);

  auto output = observe("o");
  // Manual time moves with real time, so the looks come at their real pace.
  auto waitFor = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.runUntil(done, 20ms);
      loop.advance(20ms);
    }
    return true;
  };
  constexpr auto patience = 30s;

  struct Shell {
    const char* executable;
    std::vector<std::string> arguments;
  };
  for (const Shell& shell : {Shell{"/bin/bash", {}}, Shell{"/usr/bin/zsh", {"-d"}}}) {
    if (::access(shell.executable, X_OK) != 0) continue;
    const bool bash = std::string_view(shell.executable).ends_with("bash");
    SCOPED_TRACE(shell.executable);
    const Uuid id = Uuid::random();
    manager.startPane(
        record(id, AgentKind::shell, folder.path().string()),
        PaneCommand{shell.executable, shell.arguments,
                    std::vector<std::string>{"HOME=" + home.string(), "ZDOTDIR=" + home.string(),
                                             "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                             "TERM=xterm-256color"}});
    auto pane = manager.pty(id);
    ASSERT_TRUE(pane);
    auto type = [&](const std::string& text) {
      pane->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    std::vector<std::pair<S, std::optional<std::string>>> seen;
    output->onUpdate = [&](const AgentSession& session) {
      if (session.id() == id) seen.emplace_back(session.status(), session.lastMessage());
    };
    auto shown = [&](S status, std::optional<std::string> message) {
      return [&, status, message] {
        auto record = manager.session(id);
        return record && record->status() == status && record->lastMessage() == message;
      };
    };
    // A prompt drawn after what the pane had printed when the line was typed.
    std::size_t typedAt = 0;
    auto atPrompt = [&] { return output->output.find("ready> ", typedAt) != std::string::npos; };
    ASSERT_TRUE(waitFor(atPrompt, patience)) << output->output;

    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      seen.clear();
      typedAt = output->output.size();
      type("line '" + row.command + "'; " + (bash ? row.bash : row.zsh) + "\r");
      const std::pair<S, std::optional<std::string>> working{S::running, "$ " + row.command};
      ASSERT_TRUE(
          waitFor([&] { return std::count(seen.begin(), seen.end(), working) > 0; }, patience))
          << output->output;
      if (row.keepsWorking) {
        // Four looks at least.
        EXPECT_FALSE(waitFor([&] { return manager.session(id)->status() != S::running; }, 1s))
            << "Working while it " << row.name;
      }
      if (row.endsUnreported) {
        ASSERT_TRUE(waitFor(shown(S::idle, std::nullopt), patience)) << output->output;
        if (!row.keys) {
          // Nothing moves it back to Working at the idle prompt.
          EXPECT_FALSE(waitFor([&] { return manager.session(id)->status() != S::idle; }, 2s));
          EXPECT_EQ(manager.session(id)->lastMessage(), std::nullopt);
          // The folder no hook reported, as the shell's process shows it.
          EXPECT_EQ(manager.session(id)->cwd(), "/usr");
        }
      }
      if (row.keys) type(*row.keys);
      if (row.summary) {
        ASSERT_TRUE(waitFor(
            [&] {
              return manager.session(id)->lastMessage().value_or("").starts_with(*row.summary);
            },
            patience))
            << output->output;
        EXPECT_EQ(manager.session(id)->status(), S::idle);
        if (!row.endsUnreported)
          EXPECT_EQ(std::count(seen.begin(), seen.end(),
                               std::pair{S::idle, std::optional<std::string>()}),
                    0)
              << "never the plain shell before its status";
      }
      ASSERT_TRUE(waitFor(atPrompt, patience)) << output->output;
    }
    output->onUpdate = nullptr;
    manager.closeSession(id);
  }
}

} // namespace
} // namespace tavrin
