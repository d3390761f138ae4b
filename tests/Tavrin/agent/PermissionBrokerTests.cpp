// The permission broker against real held connections: a HookReply over a socket pair, whose
// other end reads exactly what the hook tool would.
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/HookPeer.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrin {
namespace {

using Peer = pellmoor::testing::HookPeer;
using pellmoor::testing::HookClient;

using namespace std::chrono_literals;
using ossel::ClaudePermissionMode;
using ossel::PermissionDecision;
using Pending = PermissionBroker::Pending;
using Steps = PermissionBroker::Steps;

// Drives the permission broker through the life of a request: added with a reply held open, listed
// as pending, then answered, handed to the terminal, withdrawn or cancelled with its session. What
// happened is judged from two sides, the bytes the peer reads and the signals the broker sends.
// Time comes from a ManualRunLoop, so a question's hold ends when a test advances the loop, and
// the tests with a real HookServer must run the loop until the expected state appears. The table
// of answers gives each row a fresh broker, and the last test checks how answers are merged into
// the tool's input.
const ossel::Uuid kSession = *ossel::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const ossel::Uuid kOtherSession = *ossel::Uuid::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

const std::string kQuestionInput =
    R"({"questions":[{"header":"Colour","multiSelect":false,"options":[{"label":"Red"},)"
    R"({"label":"Blue"}],"question":"Which colour?"}]})";
// In the raw string "\n" is a JSON escape of two characters; decoded, it is the real line break in
// the PlanProposal of planRequest.
const std::string kPlanInput = R"({"plan":"# Ship it\nsteps","planFilePath":"/tmp/plan.md"})";

// Has neither plan nor questions, which is why approvePlan and keepPlanning refuse it and why
// handing it to the terminal drops it from the list.
Pending permissionRequest(std::string id, ossel::Uuid session = kSession) {
  Pending p;
  p.id = std::move(id);
  p.sessionId = session;
  p.tool = "Bash";
  p.summary = "Bash: ls";
  p.detail = ossel::PermissionDetail(std::nullopt, "ls", {}, std::nullopt);
  return p;
}

// The tool input goes back to the hook tool as "updatedInput" when the plan is allowed, so it has
// to hold the same plan as the parsed proposal beside it.
Pending planRequest(std::string id) {
  Pending p;
  p.id = std::move(id);
  p.sessionId = kSession;
  p.tool = "ExitPlanMode";
  p.summary = "Plan ready: Ship it";
  p.toolInput = kPlanInput;
  p.plan = ossel::PlanProposal("# Ship it\nsteps", "/tmp/plan.md");
  return p;
}

// The parsed questions and the raw input must describe the same question: the first decides which
// keys are typed, the second is what the answers are added to for the wire. With two options, the
// digit for free text is 3.
Pending questionRequest(std::string id, ossel::Uuid session = kSession) {
  Pending p;
  p.id = std::move(id);
  p.sessionId = session;
  p.tool = "AskUserQuestion";
  p.summary = "Which colour?";
  p.questions = std::vector{
      ossel::AskQuestion("Which colour?", "Colour", {{"Red", ""}, {"Blue", ""}}, false)};
  p.toolInput = kQuestionInput;
  return p;
}

// Records everything the broker tells, so a test can compare whole histories. The loop is declared
// before the broker because members are built in that order and the broker takes the loop when it
// is built.
class PermissionBrokerTest : public ::testing::Test {
protected:
  PermissionBrokerTest() {
    broker.requested.connect([this](const Pending& p) { requested.push_back(p.id); });
    broker.resolved.connect([this](const Pending& p) { resolved.push_back(p); });
    broker.onTerminalAnswer = [this](const Pending& p, const Steps& steps) {
      typed.emplace_back(p.id, steps);
    };
    broker.pendingChanged.connect([this] { ++listChanges; });
  }

  // The peer keeps the reading end while its reply moves into the broker. Each peer is allocated
  // on its own, so the returned reference stays valid when later calls make the vector grow.
  Peer& add(Pending request) {
    peers.push_back(std::make_unique<Peer>());
    broker.add(std::move(request), peers.back()->takeReply());
    return *peers.back();
  }

  std::vector<std::string> listedIds() const {
    std::vector<std::string> ids;
    for (const auto& p : broker.pending()) ids.push_back(p.id);
    return ids;
  }

  vantrel::ManualRunLoop loop;
  PermissionBroker broker{loop};
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> requested;
  std::vector<Pending> resolved;
  // Keystrokes meant for the terminal, with the id of the request they answer; stays empty when an
  // answer went over the connection.
  std::vector<std::pair<std::string, Steps>> typed;
  int listChanges = 0;
};

// "answers" comes first here although inputWithAnswers appends it after the other members: the
// reply line is written with its object keys in alphabetical order.
const std::string kAnsweredQuestionInput =
    R"({"answers":{"Which colour?":"Blue"},"questions":[{"header":"Colour","multiSelect":false,)"
    R"("options":[{"label":"Red"},{"label":"Blue"}],"question":"Which colour?"}]})";
const std::string kPlanInputSorted = R"({"plan":"# Ship it\nsteps","planFilePath":"/tmp/plan.md"})";

enum class Kind { permission, plan, question, questionInTerminal };

struct AnswerCase {
  const char* name;
  Kind kind;
  std::function<bool(PermissionBroker&, const std::string&)> answer;
  // What the answering call must return. False means it was refused and the request must still be
  // waiting.
  bool applied;
  // Everything the hook tool reads by the end; absent while the connection stays open.
  std::optional<std::string> wire;
  // Absent means that nothing at all may be typed, not that the keys go unchecked.
  std::optional<Steps> keys;
  // Compared for applied answers; a refused one must leave no resolved request to compare with.
  std::optional<PermissionDecision> recorded;
};

const auto kAllow = [](PermissionBroker& b, const std::string& id) {
  return b.respond(id, PermissionDecision::allow);
};
const auto kDeny = [](PermissionBroker& b, const std::string& id) {
  return b.respond(id, PermissionDecision::deny);
};
// The blanks around the answer are trimmed, so the wire carries "Blue". In the terminal the same
// answer becomes the key "2", Blue being the second option.
const auto kBlue = [](PermissionBroker& b, const std::string& id) {
  return b.answerQuestions(id, {" Blue\n"});
};
// Tells the hook tool that no decision was made here, so that the agent asks in its own prompt. It
// is sent on handing over, on cancelling a session and when a held reply is dropped.
const std::string kAskLine = "{\"decision\":\"ask\"}\n";

const AnswerCase kAnswerCases[] = {
    {"permission allowed", Kind::permission, kAllow, true, "{\"decision\":\"allow\"}\n",
     std::nullopt, PermissionDecision::allow},
    {"permission denied", Kind::permission, kDeny, true, "{\"decision\":\"deny\"}\n", std::nullopt,
     PermissionDecision::deny},
    {"plan allowed passes the plan on", Kind::plan, kAllow, true,
     "{\"decision\":\"allow\",\"updatedInput\":" + kPlanInputSorted + "}\n", std::nullopt,
     PermissionDecision::allow},
    {"plan approved with a mode", Kind::plan,
     [](PermissionBroker& b, const std::string& id) {
       // The mode travels as an extra "updatedPermissions" entry that sets it for the session;
       // with no mode the line ends after "updatedInput", just as for a plain allow.
       return b.approvePlan(id, ClaudePermissionMode::acceptEdits);
     },
     true,
     "{\"decision\":\"allow\",\"updatedInput\":" + kPlanInputSorted +
         ",\"updatedPermissions\":[{\"destination\":\"session\",\"mode\":\"acceptEdits\","
         "\"type\":\"setMode\"}]}\n",
     std::nullopt, PermissionDecision::allow},
    {"plan approved without a mode", Kind::plan,
     [](PermissionBroker& b, const std::string& id) { return b.approvePlan(id, std::nullopt); },
     true, "{\"decision\":\"allow\",\"updatedInput\":" + kPlanInputSorted + "}\n", std::nullopt,
     PermissionDecision::allow},
    {"keep planning", Kind::plan,
     [](PermissionBroker& b, const std::string& id) { return b.keepPlanning(id, std::nullopt); },
     true, "{\"decision\":\"deny\",\"message\":\"Keep planning.\"}\n", std::nullopt,
     PermissionDecision::deny},
    {"keep planning with a message", Kind::plan,
     [](PermissionBroker& b, const std::string& id) {
       // The given text takes the place of the default "Keep planning." in the denial.
       return b.keepPlanning(id, "Split step two");
     },
     true, "{\"decision\":\"deny\",\"message\":\"Split step two\"}\n", std::nullopt,
     PermissionDecision::deny},
    {"plan operations refuse a permission", Kind::permission,
     [](PermissionBroker& b, const std::string& id) {
       // The row expects false, and the second call runs once the first has returned false, so
       // both operations have to refuse.
       return b.approvePlan(id, std::nullopt) || b.keepPlanning(id, std::nullopt);
     },
     false, std::nullopt, std::nullopt, std::nullopt},
    {"question allowed without answers is refused", Kind::question, kAllow, false, std::nullopt,
     std::nullopt, std::nullopt},
    {"question denied", Kind::question, kDeny, true, "{\"decision\":\"deny\"}\n", std::nullopt,
     PermissionDecision::deny},
    {"question answered", Kind::question, kBlue, true,
     "{\"decision\":\"allow\",\"updatedInput\":" + kAnsweredQuestionInput + "}\n", std::nullopt,
     PermissionDecision::allow},
    {"question answered with the wrong count", Kind::question,
     [](PermissionBroker& b, const std::string& id) {
       // One question with two answers is refused as a whole: nothing is sent and the connection
       // stays open, hence no wire text.
       return b.answerQuestions(id, {"Blue", "Red"});
     },
     false, std::nullopt, std::nullopt, std::nullopt},
    {"question in terminal answered by keys", Kind::questionInTerminal, kBlue, true, kAskLine,
     Steps{QuestionPickerKeys::Step::key("2")}, PermissionDecision::allow},
    {"question in terminal answered with free text", Kind::questionInTerminal,
     [](PermissionBroker& b, const std::string& id) { return b.answerQuestions(id, {"Green"}); },
     true, kAskLine,
     Steps{QuestionPickerKeys::Step::key("3"), QuestionPickerKeys::Step::text("Green"),
           QuestionPickerKeys::Step::key("\r")},
     PermissionDecision::allow},
    {"question in terminal with an untypeable answer", Kind::questionInTerminal,
     [](PermissionBroker& b, const std::string& id) { return b.answerQuestions(id, {"  "}); },
     false, kAskLine, std::nullopt, std::nullopt},
    {"question in terminal denied types ESC", Kind::questionInTerminal, kDeny, true, kAskLine,
     Steps{QuestionPickerKeys::Step::key("\x1b")}, PermissionDecision::deny},
    {"question in terminal allowed is refused", Kind::questionInTerminal, kAllow, false, kAskLine,
     std::nullopt, std::nullopt},
    {"unknown id", Kind::permission,
     [](PermissionBroker& b, const std::string&) {
       // Ignores the id it is handed, so the listed request must come through untouched by an
       // answer meant for another.
       return b.respond("nope", PermissionDecision::allow);
     },
     false, std::nullopt, std::nullopt, std::nullopt},
};

TEST(PermissionBrokerAnswerTest, EachAnswerSendsItsDecisionOnce) {
  vantrel::ManualRunLoop loop;
  for (const auto& c : kAnswerCases) {
    SCOPED_TRACE(c.name);
    // A new broker for each row, as the same id is used every time and nothing may carry over from
    // the row before.
    PermissionBroker broker{loop};
    std::vector<Pending> resolved;
    std::vector<std::pair<std::string, Steps>> typed;
    broker.resolved.connect([&](const Pending& p) { resolved.push_back(p); });
    broker.onTerminalAnswer = [&](const Pending& p, const Steps& s) {
      typed.emplace_back(p.id, s);
    };

    Peer peer;
    const std::string id = "REQ-1";
    switch (c.kind) {
    case Kind::permission:
      broker.add(permissionRequest(id), peer.takeReply());
      break;
    case Kind::plan:
      broker.add(planRequest(id), peer.takeReply());
      break;
    case Kind::question:
    case Kind::questionInTerminal:
      broker.add(questionRequest(id), peer.takeReply());
      break;
    }
    // Handing over sends the "ask" line and ends the held reply. That is why the terminal rows
    // expect this line even when the answer itself is refused.
    if (c.kind == Kind::questionInTerminal) broker.handToTerminal(id);

    EXPECT_EQ(c.answer(broker, id), c.applied);
    // Reads after the answer was given: absent means that the connection is still open with
    // nothing sent, which is different from an empty reply.
    EXPECT_EQ(peer.answer(), c.wire);
    if (c.keys) {
      ASSERT_EQ(typed.size(), 1u);
      EXPECT_EQ(typed[0].second, *c.keys);
    } else {
      EXPECT_TRUE(typed.empty());
    }
    if (c.applied) {
      ASSERT_EQ(resolved.size(), 1u);
      EXPECT_EQ(resolved[0].id, id);
      EXPECT_EQ(resolved[0].decision, c.recorded);
      EXPECT_TRUE(broker.pending().empty());
      // The first answer wins; every later one is stale and sends nothing.
      EXPECT_FALSE(broker.respond(id, PermissionDecision::deny));
      EXPECT_FALSE(broker.answerQuestions(id, {"Red"}));
      EXPECT_EQ(resolved.size(), 1u);
    } else {
      // A refused answer changes nothing: the request still waits and can be answered.
      EXPECT_TRUE(resolved.empty());
      ASSERT_EQ(broker.pending().size(), 1u);
      EXPECT_EQ(broker.pending()[0].inTerminal, c.kind == Kind::questionInTerminal);
      // A question in the terminal stays listed but has no reply left to send; its answers can
      // only become keystrokes.
      EXPECT_EQ(broker.holdsReply(id), c.kind != Kind::questionInTerminal);
      // Proves that the refusal did no harm. For a question in the terminal this denial works too,
      // by typing ESC instead of sending a line.
      EXPECT_TRUE(broker.respond(id, PermissionDecision::deny));
    }
  }
}

TEST_F(PermissionBrokerTest, AddListsTheRequestAndKeepsItsReply) {
  add(permissionRequest("A"));
  add(questionRequest("B", kOtherSession));
  add(planRequest("C"));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(requested, (std::vector<std::string>{"A", "B", "C"}));
  // One change told for each of the three requests added.
  EXPECT_EQ(listChanges, 3);
  for (const char* id : {"A", "B", "C"}) EXPECT_TRUE(broker.holdsReply(id));
  for (auto& peer : peers) EXPECT_EQ(peer->answer(), std::nullopt);

  // The oldest request of the session.
  EXPECT_EQ(broker.findPending(kSession)->id, "A");
  EXPECT_EQ(broker.findPending(kOtherSession)->id, "B");
  // A session with no request gives nothing, rather than falling back to some other session's
  // request.
  EXPECT_EQ(broker.findPending(ossel::Uuid()), std::nullopt);

  // Storing an equal list is not a change.
  broker.setPending(broker.pending());
  EXPECT_EQ(listChanges, 3);

  // Held back, the changes are told once, when the last hold goes; the list changes at once.
  {
    // While the outer hold lives, the end of the inner one must stay silent. Withdrawing A and
    // adding D are two changes, yet the count goes from 3 to 4 only, after the outer block.
    const auto outer = broker.holdChanges();
    {
      const auto inner = broker.holdChanges();
      EXPECT_TRUE(broker.withdraw("A"));
      add(permissionRequest("D"));
    }
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"B", "C", "D"}));
    EXPECT_EQ(listChanges, 3);
  }
  EXPECT_EQ(listChanges, 4);
  { const auto unchanged = broker.holdChanges(); }
  // A hold during which nothing changed tells nothing when it ends.
  EXPECT_EQ(listChanges, 4);
}

// Two sub-agents ask at once and the older one's hook ends first: the pane offers the one
// whose hook still holds, and only the prompt's request once none does.
TEST_F(PermissionBrokerTest, PaneShowsTheOldestRequestAnAnswerStillReaches) {
  // With nothing pending there is nothing to show, so callers must be ready for an empty result.
  EXPECT_EQ(broker.shownRequest(kSession), std::nullopt);
  add(permissionRequest("older"));
  add(permissionRequest("other", kOtherSession));
  add(permissionRequest("newer"));
  auto shown = broker.shownRequest(kSession);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->request.id, "older");
  EXPECT_TRUE(shown->answerable);

  // Its hook ended without a decision (the hook server's watcher tells this).
  auto list = broker.pending();
  // The list is copied, marked and stored as a whole. The older request stays listed, but is
  // passed over as long as another one of its session can be answered.
  list[0].inTerminal = true;
  broker.setPending(list);
  shown = broker.shownRequest(kSession);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->request.id, "newer");
  EXPECT_TRUE(shown->answerable);
  EXPECT_TRUE(broker.respond(shown->request.id, PermissionDecision::allow));
  // peers[2] belongs to "newer", the third request added, so the decision reached the connection
  // of the request that was shown.
  EXPECT_EQ(peers[2]->answer(), "{\"decision\":\"allow\"}\n");

  shown = broker.shownRequest(kSession);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->request.id, "older");
  // The older request is still shown, as the agent's prompt is asking it, but marked so that no
  // answer is offered that could not arrive.
  EXPECT_FALSE(shown->answerable);
  EXPECT_EQ(broker.shownRequest(kOtherSession)->request.id, "other");
}

// A permission has no keystroke form, so once handed over it is resolved and removed, with no
// decision recorded. A question handed over stays listed, because its answer can still be typed.
TEST_F(PermissionBrokerTest, HandingOverAPermissionDropsItWithoutADecision) {
  auto& peer = add(permissionRequest("A"));
  broker.handToTerminal("A");
  EXPECT_EQ(peer.answer(), kAskLine);
  EXPECT_TRUE(broker.pending().empty());
  EXPECT_FALSE(broker.holdsReply("A"));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].decision, std::nullopt);
  EXPECT_FALSE(broker.respond("A", PermissionDecision::allow));
}

TEST_F(PermissionBrokerTest, UnansweredQuestionGoesToTheTerminalAfterTheHold) {
  auto& question = add(questionRequest("Q"));
  auto& permission = add(permissionRequest("P"));
  // The default hold ends at 284 + 1 = 285 seconds. That is 15 seconds inside the 300-second
  // timeout the hook settings give these events, so "ask" is sent before the hook tool runs out of
  // time.
  loop.advance(284s);
  EXPECT_EQ(question.answer(), std::nullopt);
  EXPECT_FALSE(broker.pending()[0].inTerminal);

  loop.advance(1s);
  EXPECT_EQ(question.answer(), kAskLine);
  EXPECT_FALSE(broker.holdsReply("Q"));
  ASSERT_EQ(broker.pending().size(), 2u);
  EXPECT_TRUE(broker.pending()[0].inTerminal);
  // Moving to the terminal is not an outcome: the question is still open and no one is told that
  // it was resolved.
  EXPECT_TRUE(resolved.empty());
  // Permissions have no hold of their own.
  EXPECT_EQ(permission.answer(), std::nullopt);
  // Even an hour later, with the question's hold long over, the permission's connection is neither
  // answered nor closed.
  loop.advance(1h);
  EXPECT_EQ(permission.answer(), std::nullopt);

  // A phone's answer now becomes keystrokes; nothing more goes over the connection.
  EXPECT_TRUE(broker.answerQuestions("Q", {"Red"}));
  ASSERT_EQ(typed.size(), 1u);
  // Red is the first option, so the answer is the single key "1".
  EXPECT_EQ(typed[0].second, Steps{QuestionPickerKeys::Step::key("1")});
  EXPECT_EQ(question.answer(), kAskLine);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].decision, PermissionDecision::allow);
  EXPECT_EQ(listedIds(), std::vector<std::string>{"P"});
}

TEST_F(PermissionBrokerTest, HoldEndsQuietlyOnceTheQuestionIsSettled) {
  // Set before the questions are added, so that both start with the short hold.
  broker.setQuestionHold(10s);
  auto& answered = add(questionRequest("A"));
  auto& handed = add(questionRequest("B"));
  EXPECT_TRUE(broker.answerQuestions("A", {"Blue"}));
  broker.handToTerminal("B");
  EXPECT_EQ(handed.answer(), kAskLine);
  // Both holds would end now. A was answered and must not be resolved again; B is already in the
  // terminal and must simply stay there, so the number resolved remains 1.
  loop.advance(10s);
  EXPECT_EQ(listedIds(), std::vector<std::string>{"B"});
  EXPECT_TRUE(broker.pending()[0].inTerminal);
  EXPECT_EQ(resolved.size(), 1u);
  EXPECT_EQ(answered.answer(),
            "{\"decision\":\"allow\",\"updatedInput\":" + kAnsweredQuestionInput + "}\n");
}

TEST_F(PermissionBrokerTest, HoldDoesNothingOnceTheBrokerIsGone) {
  Peer peer;
  {
    // Takes the shared loop, which outlives it. The inner block destroys the broker while the hold
    // of its question is still running.
    PermissionBroker shortLived{loop};
    shortLived.add(questionRequest("Q"), peer.takeReply());
  }
  // The dropped reply answered "ask" by itself; the hold finds nothing to do.
  EXPECT_EQ(peer.answer(), kAskLine);
  loop.advance(PermissionBroker::defaultQuestionHold);
  // Advancing past the hold must leave no work behind that could reach into the destroyed broker.
  EXPECT_EQ(loop.runUntilIdle(), 0u);
}

// A sub-agent reports with its pane's session id, so its requests go with the session's.
TEST_F(PermissionBrokerTest, CancellingASessionAnswersAskInListOrder) {
  auto& main = add(permissionRequest("main"));
  auto& other = add(permissionRequest("other", kOtherSession));
  auto& subAgent = add(questionRequest("sub-agent"));
  auto& handed = add(questionRequest("handed"));
  // Handed over first, so the session has a request without a held reply; cancelling has to
  // resolve that one as well, though there is nothing left to send.
  broker.handToTerminal("handed");
  ASSERT_EQ(handed.answer(), kAskLine);

  broker.cancelSession(kSession);
  EXPECT_EQ(main.answer(), kAskLine);
  EXPECT_EQ(subAgent.answer(), kAskLine);
  // The other session's request keeps its open connection and its place in the list.
  EXPECT_EQ(other.answer(), std::nullopt);
  EXPECT_EQ(listedIds(), std::vector<std::string>{"other"});
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0].id, "main");
  EXPECT_EQ(resolved[1].id, "sub-agent");
  EXPECT_EQ(resolved[2].id, "handed");
  for (const auto& r : resolved) EXPECT_EQ(r.decision, std::nullopt);
  // Cancelling differs from denying: a denial types ESC into the terminal, while a cancelled
  // question is dropped without a keystroke.
  EXPECT_TRUE(typed.empty());
  // Their holds are gone with them.
  loop.advance(PermissionBroker::defaultQuestionHold);
  EXPECT_EQ(resolved.size(), 3u);
}

// An answer the hook tool never took is no answer: the agent asks in its own prompt, as after
// a hook that ended unanswered, and the request waits there (a question still takes its
// answers, typed in); the pane shows the request an answer still reaches.
TEST_F(PermissionBrokerTest, AnswerTheHookToolCannotReceiveIsNotReportedAsDelivered) {
  // Ids of requests that can now be settled only in the agent's own prompt.
  std::vector<std::string> left;
  broker.leftToPrompt.connect([&](const Pending& p) { left.push_back(p.id); });
  // The peer closes its end before any answer, so the broker finds out only when it tries to send
  // one.
  add(permissionRequest("A")).hangUp();
  add(questionRequest("Q")).hangUp();
  add(permissionRequest("B"));
  // Returning false keeps the caller from showing the request as allowed when the decision never
  // arrived.
  EXPECT_FALSE(broker.respond("A", PermissionDecision::allow));
  EXPECT_FALSE(broker.answerQuestions("Q", {"Red"}));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"A", "Q", "B"}));
  EXPECT_TRUE(broker.pending().at(0).inTerminal);
  EXPECT_TRUE(broker.pending().at(1).inTerminal);
  EXPECT_TRUE(resolved.empty());
  // Q is missing here on purpose: it moved to the terminal too, but can still be answered through
  // the broker by typing.
  EXPECT_EQ(left, std::vector<std::string>{"A"});
  const auto shown = broker.shownRequest(kSession);
  ASSERT_TRUE(shown);
  // A and Q are older, but both are in the terminal; B is the one whose connection still takes an
  // answer.
  EXPECT_EQ(shown->request.id, "B");
  EXPECT_TRUE(shown->answerable);

  // The second try fails as well, since a permission in the terminal has no way to be answered
  // from here. The same second try works for the question below, which is typed.
  EXPECT_FALSE(broker.respond("A", PermissionDecision::deny));
  EXPECT_TRUE(broker.answerQuestions("Q", {"Red"}));
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].first, "Q");
}

// An answer whose hook tool does not confirm it (the tool is stopped) is neither delivered nor
// refused until that is known, and the window's thread goes on meanwhile: the request stays
// listed, a second answer is refused, and only once the tool was given up on does the request
// go to the agent's prompt and the one who answered hear it was not delivered.
TEST_F(PermissionBrokerTest, AnAnswerIsToldDeliveredOrNotOnlyOnceTheHookToolSaidSo) {
  // A writable array, because mkdtemp replaces the X characters in place. A folder of its own
  // keeps the socket path unique to each run.
  char folder[] = "/tmp/pellmoor-broker-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/hooks.sock";
  agent::HookServer server(
      path, loop, [&](agent::HookMessage message, PermissionBroker::Reply reply) {
        if (reply) broker.add(permissionRequest("R", message.sessionId), std::move(reply));
      });
  // start() gives a value that tests false on success, so this asserts that the server is
  // listening.
  ASSERT_FALSE(server.start());
  std::vector<std::string> left;
  broker.leftToPrompt.connect([&](const PermissionBroker::Pending& p) { left.push_back(p.id); });
  HookClient stopped(path);
  // "awaitsConfirmation" announces a client that will confirm the decision. This one writes its
  // request and then never does, like a tool that was stopped.
  ASSERT_TRUE(stopped.write(
      R"({"sessionId":")" + kSession.toString() +
      R"(","acks":true,"awaitsConfirmation":true,"payload":{"hook_event_name":"PermissionRequest",)"
      R"("tool_name":"Bash","tool_input":{"command":"ls"}}})"
      "\n"));
  // The message arrives through the loop, so the loop has to run until the request is listed; ten
  // seconds is the limit before the test fails.
  ASSERT_TRUE(loop.runUntil([&] { return broker.pending().size() == 1; }, 10s));

  std::optional<bool> delivered;
  // True means here that the answer was accepted and is on its way, not that it arrived. The
  // callback tells the outcome later.
  EXPECT_TRUE(
      broker.respond("R", PermissionDecision::allow, [&](bool outcome) { delivered = outcome; }));
  bool otherWorkRan = false;
  // Work queued after the answer must get its turn while the confirmation is outstanding, which
  // shows that respond does not block the loop's thread.
  loop.async([&] { otherWorkRan = true; });
  ASSERT_TRUE(loop.runUntil([&] { return otherWorkRan; }, 10s));
  EXPECT_FALSE(delivered.has_value());
  EXPECT_EQ(listedIds(), std::vector<std::string>{"R"});
  EXPECT_FALSE(broker.pending().at(0).inTerminal);
  EXPECT_FALSE(broker.respond("R", PermissionDecision::deny)) << "already being answered";

  // No confirmation comes, so the broker gives up and the callback runs with false. Until then
  // neither "resolved" nor "leftToPrompt" may be told.
  ASSERT_TRUE(loop.runUntil([&] { return delivered.has_value(); }, 10s));
  EXPECT_FALSE(*delivered);
  EXPECT_TRUE(resolved.empty());
  EXPECT_EQ(left, std::vector<std::string>{"R"});
  EXPECT_TRUE(broker.pending().at(0).inTerminal);
  // The decision it never confirmed (with the hook's timeout the agent was given), then the
  // end: it prints nothing of it.
  EXPECT_EQ(stopped.readToEnd(),
            "{\"confirms\":true,\"decision\":\"allow\",\"timeoutMs\":300000}\n");

  // Stopped before its folder is removed, as the socket lies in it and the handler refers to this
  // test's local variables.
  server.stop();
  std::filesystem::remove_all(folder);
}

TEST_F(PermissionBrokerTest, HeldConnectionsOfTheHookServer) {
  char folder[] = "/tmp/pellmoor-broker-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/hooks.sock";
  int counter = 0;
  agent::HookServer server(
      path, loop, [&](agent::HookMessage message, PermissionBroker::Reply reply) {
        // A message that comes without a reply has no one waiting for a decision, so it makes no
        // request.
        if (!reply) return;
        // The counter gives the ids in order of arrival: "R1" for the first client, "R2" for the
        // one that hangs up.
        auto request = permissionRequest("R" + std::to_string(++counter), message.sessionId);
        request.tool = message.event.tool.value_or("tool");
        broker.add(std::move(request), std::move(reply));
      });
  ASSERT_FALSE(server.start());
  // Without "acks" and "awaitsConfirmation" the client gets the bare decision line, with no
  // "confirms" or "timeoutMs" in it.
  const std::string line =
      R"({"sessionId":")" + kSession.toString() +
      R"(","payload":{"hook_event_name":"PermissionRequest","tool_name":"Bash",)"
      R"("tool_input":{"command":"ls"}}})"
      "\n";

  HookClient answered(path);
  EXPECT_TRUE(answered.write(line));
  ASSERT_TRUE(loop.runUntil([&] { return broker.pending().size() == 1; }, 10s));
  EXPECT_TRUE(broker.respond("R1", PermissionDecision::allow));
  // Reading to the end also shows that the connection is closed after this one line.
  EXPECT_EQ(answered.readToEnd(), "{\"decision\":\"allow\"}\n");
  // Resolved once its delivery is known.
  ASSERT_TRUE(loop.runUntil([&] { return resolved.size() == 1; }, 10s));

  // A hook tool that gives up is no answer: the agent asks in its own prompt, so the request
  // stays, in the terminal, where neither Allow nor Deny reaches it. Its owner withdraws it.
  HookClient gone(path);
  EXPECT_TRUE(gone.write(line));
  // One pending request again: R1 was resolved above, so this can only be R2.
  ASSERT_TRUE(loop.runUntil([&] { return broker.pending().size() == 1; }, 10s));
  std::vector<std::string> left;
  // Connected before the client hangs up, or the signal might be missed while the loop runs.
  broker.leftToPrompt.connect([&](const PermissionBroker::Pending& p) { left.push_back(p.id); });
  gone.hangUp();
  ASSERT_TRUE(loop.runUntil([&] { return broker.pending().at(0).inTerminal; }, 10s));
  EXPECT_EQ(left, std::vector<std::string>{"R2"});
  // Still R1 alone: a hook tool that gave up has not resolved its request.
  EXPECT_EQ(resolved.size(), 1u);
  EXPECT_FALSE(broker.holdsReply("R2"));
  EXPECT_FALSE(broker.respond("R2", PermissionDecision::allow));
  EXPECT_FALSE(broker.respond("R2", PermissionDecision::deny));
  EXPECT_EQ(broker.pending().size(), 1u);
  // Withdrawing works without a held reply and resolves the request with no decision, so listeners
  // can drop it.
  EXPECT_TRUE(broker.withdraw("R2"));
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[1].id, "R2");
  EXPECT_EQ(resolved[1].decision, std::nullopt);

  server.stop();
  std::filesystem::remove_all(folder);
}

TEST(PermissionBrokerInputTest, AnswersAreAddedToTheToolInput) {
  // Two questions share the text "Name?", and answers are stored under the question's text, so one
  // entry has to win: "Ada" is kept and "Bob" is dropped, though an answer must be given for each
  // of the three.
  const std::string twoQuestions =
      R"({"questions":[{"question":"Name?","extra":1},{"question":"Name?"},{"question":"Why?"}],)"
      R"("z":[1,2.5,null,true],"a":{"b":"c"}})";
  // The longest answer accepted. The limit counts after trimming: a blank, 4000 characters and a
  // line break pass, while 4001 characters do not.
  const std::string longAnswer(4000, 'x');
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> answers;
    std::optional<std::string> result;
  } cases[] = {
      {"answers trimmed, first of two equal questions wins, other members kept",
       twoQuestions,
       {"\n  Ada \t", "Bob", " because "},
       R"({"questions":[{"question":"Name?","extra":1},{"question":"Name?"},{"question":"Why?"}],)"
       R"("z":[1,2.5,null,true],"a":{"b":"c"},"answers":{"Name?":"Ada","Why?":"because"}})"},
      {"existing answers replaced",
       R"({"answers":{"old":"x"},"questions":[{"question":"Q"}]})",
       {"A"},
       R"({"answers":{"Q":"A"},"questions":[{"question":"Q"}]})"},
      {"4000 characters after trimming",
       R"({"questions":[{"question":"Q"}]})",
       {" " + longAnswer + "\n"},
       R"({"questions":[{"question":"Q"}],"answers":{"Q":")" + longAnswer + "\"}}"},
      {"4001 characters", R"({"questions":[{"question":"Q"}]})", {longAnswer + "y"}, std::nullopt},
      {"blank answer", R"({"questions":[{"question":"Q"}]})", {" \n "}, std::nullopt},
      {"too few answers", twoQuestions, {"a", "b"}, std::nullopt},
      {"too many answers", R"({"questions":[{"question":"Q"}]})", {"a", "b"}, std::nullopt},
      {"question without text",
       R"({"questions":[{"question":"Q"},{"header":"H"}]})",
       {"a", "b"},
       std::nullopt},
      {"question text not a string", R"({"questions":[{"question":5}]})", {"a"}, std::nullopt},
      {"question not an object",
       R"({"questions":[{"question":"Q"},"R"]})",
       {"a", "b"},
       std::nullopt},
      {"no questions", R"({"questions":[]})", {}, std::nullopt},
      {"questions not an array", R"({"questions":{"question":"Q"}})", {"a"}, std::nullopt},
      {"input not an object", R"([{"question":"Q"}])", {"a"}, std::nullopt},
      {"input not JSON", R"({"questions":[)", {"a"}, std::nullopt},
      {"answer not text", R"({"questions":[{"question":"Q"}]})", {"\xff\xfe"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so the order of members counts too: the input's order is kept, new
    // "answers" go last, and existing ones are replaced where they stand.
    EXPECT_EQ(PermissionBroker::inputWithAnswers(c.input, c.answers), c.result);
  }
}

} // namespace
} // namespace tavrin
