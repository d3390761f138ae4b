// Permission requests, questions and plan approvals answered from phones, and the sealed push
// that goes with a session's report, through the TLS test relay with two phones.
#include "BridgeTestSupport.hpp"
#include "Ossel/transport/PushSeal.hpp"
#include "tests/support/HookPeer.hpp"

namespace tavrin::bridgetest {
namespace {

using pellmoor::testing::HookPeer;

template <class T> const T* as(const RelayOutbound& frame) {
  return std::get_if<T>(&frame.value());
}

PermissionBroker::Pending bashRequest(const Uuid& session) {
  PermissionBroker::Pending p;
  p.id = Uuid::random().toString();
  p.sessionId = session;
  p.tool = "Bash";
  p.summary = "  rm -rf build \n";
  p.detail = PermissionDetail(std::nullopt, "rm -rf build", {}, std::nullopt);
  return p;
}

class RelayBridgePermissionTest : public BridgeFixture {
protected:
  void SetUp() override {
    manager.startPane(record(session, "agent", AgentStatus::running),
                      failure(std::string("not started")));
    manager.setWorkspaces({Workspace{Uuid::random(), "ws", "/tmp", PaneNode::leaf(session), session,
                                     false, std::nullopt, false, std::nullopt, std::nullopt}});
    // The agent works (a pane that failed to start reports an error).
    manager.updateSession(session, AgentSession::Changes{.status = AgentStatus::running});
    bridge = makeBridge();
    RelayBridge::follow(manager, bridge);
    RelayBridge::follow(*surfaces, bridge);
    RequestSurfaces::follow(manager, surfaces);
    // What the application model installs: every phone hears how a request was settled.
    manager.permissions().resolved.connect([this](const PermissionBroker::Pending& p) {
      bridge->broadcast(Message::make<Kind::permissionRespond>(
                            PermissionResponse(p.id, p.decision.value_or(PermissionDecision::deny),
                                               std::nullopt, std::nullopt, std::nullopt)),
                        p.sessionId);
    });
    a = pairedPhone("Phone A");
    b = pairedPhone("Phone B");
  }

  // Adds a request held on a connection of the test's; both phones hear of it.
  void ask(const PermissionBroker::Pending& request, HookPeer& peer) {
    manager.permissions().add(request, peer.reply);
    ASSERT_TRUE(until(
        [&] {
          for (auto* phone : {a.get(), b.get()}) {
            bool seen = false;
            for (const auto* e : phone->received<Kind::permissionRequest>())
              seen |= e->message().get<Kind::permissionRequest>()->requestId() == request.id;
            if (!seen) return false;
          }
          return true;
        },
        {a.get(), b.get()}));
  }
  // Both phones were told how the request was settled.
  bool bothHear(const std::string& id, PermissionDecision decision) {
    return until(
        [&] {
          for (auto* phone : {a.get(), b.get()}) {
            bool heard = false;
            for (const auto* e : phone->received<Kind::permissionRespond>()) {
              const auto* r = e->message().get<Kind::permissionRespond>();
              heard |= r->requestId() == id && r->decision() == decision;
            }
            if (!heard) return false;
          }
          return true;
        },
        {a.get(), b.get()});
  }
  const ProtocolError* lastError(TestPhone& phone) {
    auto errors = phone.received<Kind::error>();
    return errors.empty() ? nullptr : errors.back()->message().get<Kind::error>();
  }

  // The permission pushes of the session so far, opened with phone A's key: the request each
  // names (none for a push naming none) and its body.
  std::vector<std::pair<std::optional<std::string>, std::string>> pushes() {
    const auto desktopKey =
        PrivateKey::fromRaw(bridge->identity()->desktopPrivateKey.view())->publicKey();
    const auto key = *PushKey::derive(a->key, desktopKey, bridge->identity()->pairId);
    std::vector<std::pair<std::optional<std::string>, std::string>> out;
    for (const auto& frame : frames) {
      const auto* notify = as<RelayOutbound::Notify>(frame);
      if (!notify || notify->kind != NotifyKind::permission || notify->sessionId != session)
        continue;
      auto content = PushSeal::open(notify->sealed.at(a->id()), key);
      EXPECT_TRUE(content.ok());
      if (content.ok()) out.emplace_back(content->requestId, content->body);
    }
    return out;
  }
  void setStatus(AgentStatus status) {
    manager.updateSession(session, AgentSession::Changes{.status = status});
  }

  const Uuid session = Uuid::random();
  std::shared_ptr<RequestSurfaces> surfaces = std::make_shared<RequestSurfaces>();
  std::unique_ptr<TestPhone> a, b;
};

TEST_F(RelayBridgePermissionTest, ARequestReachesBothPhonesThenItsPushIsSealedForEach) {
  HookPeer peer;
  const auto request = bashRequest(session);
  frames.clear();
  ask(request, peer);
  for (auto* phone : {a.get(), b.get()})
    EXPECT_EQ(phone->received<Kind::permissionRequest>().front()->sessionId(), session);

  frames.clear();
  manager.updateSession(session, AgentSession::Changes{.status = AgentStatus::waitingPermission});
  // session.updated to each phone, then the counts, then one push (the saved workspaces'
  // lists follow).
  ASSERT_GE(frames.size(), 4u);
  for (std::size_t i = 4; i < frames.size(); ++i) EXPECT_TRUE(as<RelayOutbound::Msg>(frames[i]));
  EXPECT_TRUE(as<RelayOutbound::Msg>(frames[0]) && as<RelayOutbound::Msg>(frames[1]));
  ASSERT_TRUE(as<RelayOutbound::Activity>(frames[2]));
  EXPECT_EQ(*as<RelayOutbound::Activity>(frames[2]), (RelayOutbound::Activity{1, 0}));
  const auto* notify = as<RelayOutbound::Notify>(frames[3]);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->kind, NotifyKind::permission);
  EXPECT_EQ(notify->badge, 1);
  ASSERT_EQ(notify->sealed.size(), 2u);

  const auto desktopKey =
      PrivateKey::fromRaw(bridge->identity()->desktopPrivateKey.view())->publicKey();
  const std::string pairId = bridge->identity()->pairId;
  for (auto* phone : {a.get(), b.get()}) {
    const auto key = *PushKey::derive(phone->key, desktopKey, pairId);
    auto content = PushSeal::open(notify->sealed.at(phone->id()), key);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(content->sessionId, session);
    EXPECT_EQ(content->title, "agent");
    EXPECT_EQ(content->body, "Needs permission: Bash \u00B7 rm -rf build");
    EXPECT_EQ(content->requestId, request.id);
    // Another pair's key opens nothing.
    const auto other = *PushKey::derive(phone->key, desktopKey, "another-pair");
    EXPECT_EQ(PushSeal::open(notify->sealed.at(phone->id()), other).error(),
              PushSealError::authenticationFailed);
  }
  // On the wire the session id is lower case.
  ASSERT_TRUE(until([&] { return !relay.notifies().empty(); }));
  std::string lower = session.toString();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(relay.notifies().back().json.find(lower), std::string::npos)
      << relay.notifies().back().json;

  // The same status again: session.updated only.
  frames.clear();
  manager.updateSession(
      session, AgentSession::Changes{.lastMessage = FieldUpdate<std::string>::set("more")});
  ASSERT_GE(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_TRUE(as<RelayOutbound::Msg>(frame));
}

TEST_F(RelayBridgePermissionTest, TheFirstAnswerFromAnywhereSettlesItOnEveryPhone) {
  enum class By : std::uint8_t { phone, desktop };
  struct Case {
    const char* name;
    By by;
    PermissionDecision decision;
    const char* line;
  };
  const Case cases[] = {
      {"allow from a phone", By::phone, PermissionDecision::allow, R"({"decision":"allow"})"},
      {"deny from a phone", By::phone, PermissionDecision::deny, R"({"decision":"deny"})"},
      {"allow on the desktop", By::desktop, PermissionDecision::allow, R"({"decision":"allow"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookPeer peer;
    const auto request = bashRequest(session);
    ask(request, peer);
    const PermissionResponse answer(request.id, c.decision, std::nullopt, std::nullopt,
                                    std::nullopt);
    if (c.by == By::phone)
      a->say(Message::make<Kind::permissionRespond>(answer));
    else
      EXPECT_TRUE(manager.permissions().respond(request.id, c.decision));
    ASSERT_TRUE(bothHear(request.id, c.decision));
    EXPECT_EQ(peer.readAll(), std::string(c.line) + "\n");
    EXPECT_EQ(b->received<Kind::permissionRespond>().back()->sessionId(), session);

    // Once settled, another answer is stale.
    const auto errors = a->received<Kind::error>().size();
    a->say(Message::make<Kind::permissionRespond>(answer));
    ASSERT_TRUE(until([&] { return a->received<Kind::error>().size() == errors + 1; }, {a.get()}));
    EXPECT_EQ(*lastError(*a), (ProtocolError{"stale", "That request was already answered"}));
  }
}

// An answer from a phone that the hook tool never took (the tool had ended) is not reported as
// given: that phone hears "stale", the request waits in the agent's own prompt, and a
// question's answers sent again are typed there.
TEST_F(RelayBridgePermissionTest, AnAnswerTheHookToolNeverTookIsStale) {
  auto question = bashRequest(session);
  question.tool = "AskUserQuestion";
  question.detail.reset();
  question.questions =
      std::vector<AskQuestion>{AskQuestion("Colour?", "C", {{"Red", ""}, {"Blue", ""}}, false)};
  question.toolInput = R"({"questions":[{"question":"Colour?"}]})";
  struct Case {
    const char* name;
    PermissionBroker::Pending request;
    PermissionResponse answer;
  };
  const auto permission = bashRequest(session);
  const Case cases[] = {
      {"allow", permission,
       PermissionResponse(permission.id, PermissionDecision::allow, std::nullopt, std::nullopt,
                          std::nullopt)},
      {"deny", permission,
       PermissionResponse(permission.id, PermissionDecision::deny, std::nullopt, std::nullopt,
                          std::nullopt)},
      {"answers", question,
       PermissionResponse(question.id, PermissionDecision::allow, std::vector<std::string>{"Red"},
                          std::nullopt, std::nullopt)},
  };
  std::vector<std::pair<std::string, std::size_t>> typed;
  manager.permissions().onTerminalAnswer = [&](const PermissionBroker::Pending& p,
                                               const PermissionBroker::Steps& steps) {
    typed.emplace_back(p.id, steps.size());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookPeer peer;
    ask(c.request, peer);
    peer.hangUp();
    const auto errors = a->received<Kind::error>().size();
    a->say(Message::make<Kind::permissionRespond>(c.answer));
    ASSERT_TRUE(until([&] { return a->received<Kind::error>().size() == errors + 1; }, {a.get()}));
    EXPECT_EQ(*lastError(*a), (ProtocolError{"stale", "That request was already answered"}));
    const auto shown = manager.permissions().shownRequest(session);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->request.id, c.request.id);
    EXPECT_FALSE(shown->answerable);
    EXPECT_TRUE(shown->request.inTerminal);
    if (c.request.hasQuestions()) {
      a->say(Message::make<Kind::permissionRespond>(c.answer));
      ASSERT_TRUE(bothHear(c.request.id, PermissionDecision::allow));
      ASSERT_EQ(typed.size(), 1u);
      EXPECT_EQ(typed[0].first, c.request.id);
    }
    manager.permissions().cancelSession(session);
  }
}

// A permission whose hook tool hung up waits in the agent's own prompt, which no phone reaches:
// a phone that links then is not offered it. A question there still is: its answer is typed in.
TEST_F(RelayBridgePermissionTest, APhoneLinkedLaterIsOfferedOnlyWhatItCanAnswer) {
  HookPeer permissionPeer, questionPeer;
  const auto permission = bashRequest(session);
  auto question = bashRequest(session);
  question.tool = "AskUserQuestion";
  question.detail.reset();
  question.questions = std::vector<AskQuestion>{AskQuestion("Colour?", "C", {}, false)};
  ask(permission, permissionPeer);
  ask(question, questionPeer);
  // As the broker marks requests whose hook tool is gone.
  auto list = manager.permissions().pending();
  for (auto& p : list) p.inTerminal = true;
  manager.permissions().setPending(std::move(list));

  auto c = pairedPhone("Phone C");
  c->say(Message::make<Kind::hello>(Hello{"Phone C", "1.0"}));
  const auto offered = [&] {
    std::vector<std::string> ids;
    for (const auto* e : c->received<Kind::permissionRequest>())
      ids.push_back(e->message().get<Kind::permissionRequest>()->requestId());
    return ids;
  };
  // Sent in the order they came, in the answer to its hello: once the question is there, the
  // permission would be too.
  ASSERT_TRUE(until([&] { return !offered().empty(); }, {c.get()}));
  EXPECT_EQ(offered(), std::vector<std::string>{question.id});
}

TEST_F(RelayBridgePermissionTest, QuestionsAndPlansAreAnsweredWithCleanText) {
  PermissionBroker::Pending question = bashRequest(session);
  question.tool = "AskUserQuestion";
  question.detail.reset();
  question.questions = std::vector<AskQuestion>{AskQuestion("Colour?", "C", {}, false),
                                                AskQuestion("Size?", "S", {}, false)};
  question.toolInput = R"({"questions":[{"question":"Colour?"},{"question":"Size?"}]})";
  PermissionBroker::Pending plan = bashRequest(session);
  plan.tool = "ExitPlanMode";
  plan.detail.reset();
  plan.plan = PlanProposal("1. Do it", std::nullopt);
  plan.toolInput = R"({"plan":"1. Do it"})";

  struct Case {
    const char* name;
    const PermissionBroker::Pending& request;
    PermissionResponse answer;
    std::string line;
  };
  const std::string longAnswer(2500, 'x');
  const Case cases[] = {
      {"answers without controls, extras dropped", question,
       PermissionResponse(question.id, PermissionDecision::allow,
                          std::vector<std::string>{"Red\x1b[2J\r", "L\targe\x7f\xc2\x85", "extra"},
                          std::nullopt, std::nullopt),
       R"({"decision":"allow","updatedInput":{"answers":{"Colour?":"Red[2J","Size?":"L arge"},"questions":[{"question":"Colour?"},{"question":"Size?"}]}})"},
      {"an answer cut to 2000 characters", question,
       PermissionResponse(question.id, PermissionDecision::allow,
                          std::vector<std::string>{longAnswer, "M"}, std::nullopt, std::nullopt),
       R"({"decision":"allow","updatedInput":{"answers":{"Colour?":")" + std::string(2000, 'x') +
           R"(","Size?":"M"},"questions":[{"question":"Colour?"},{"question":"Size?"}]}})"},
      {"a plan approved in auto mode", plan,
       PermissionResponse(plan.id, PermissionDecision::allow, std::nullopt,
                          ClaudePermissionMode::autoMode, std::nullopt),
       R"({"decision":"allow","updatedInput":{"plan":"1. Do it"},"updatedPermissions":[{"destination":"session","mode":"auto","type":"setMode"}]})"},
      {"kept planning with the phone's message, answers unused", plan,
       PermissionResponse(plan.id, PermissionDecision::deny, std::vector<std::string>{"x"},
                          std::nullopt, std::nullopt),
       R"({"decision":"deny","message":"Keep planning."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionBroker::Pending request = c.request;
    request.id = c.answer.requestId();
    a->inbox.clear();
    b->inbox.clear();
    HookPeer peer;
    ask(request, peer);
    a->say(Message::make<Kind::permissionRespond>(c.answer));
    ASSERT_TRUE(bothHear(request.id, c.answer.decision()));
    EXPECT_EQ(peer.readAll(), c.line + "\n");
  }

  // The message that keeps a plan going loses its controls too (the wire keeps what came).
  HookPeer peer;
  plan.id = Uuid::random().toString();
  ask(plan, peer);
  const std::string raw = *EnvelopeCodec::encode(
      Envelope(Uuid::random(), session,
               Message::make<Kind::permissionRespond>(PermissionResponse(
                   plan.id, PermissionDecision::deny, std::nullopt, std::nullopt, "placeholder"))));
  std::string edited = raw;
  edited.replace(edited.find("placeholder"), 11, R"(Split\nit\u001b[A\u0007 up)");
  auto frame = a->session->send(*EnvelopeCodec::decode(edited));
  a->post(*frame);
  ASSERT_TRUE(bothHear(plan.id, PermissionDecision::deny));
  EXPECT_EQ(peer.readAll(), R"({"decision":"deny","message":"Split it[A up"})"
                            "\n");
}

TEST_F(RelayBridgePermissionTest, APhoneCannotRaiseThePermissionMode) {
  PermissionBroker::Pending plan = bashRequest(session);
  plan.tool = "ExitPlanMode";
  plan.detail.reset();
  plan.plan = PlanProposal("1. Do it", std::nullopt);
  plan.toolInput = R"({"plan":"1. Do it"})";
  HookPeer peer;
  ask(plan, peer);

  struct Case {
    const char* name;
    const char* setting;
    ClaudePermissionMode mode;
  };
  const Case refused[] = {
      {"bypass while the setting is off", "false", ClaudePermissionMode::bypassPermissions},
      {"never dontAsk", "true", ClaudePermissionMode::dontAsk},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    defaults.setString("allowBypassPermissions", c.setting);
    const auto errors = a->received<Kind::error>().size();
    a->say(Message::make<Kind::permissionRespond>(PermissionResponse(
        plan.id, PermissionDecision::allow, std::nullopt, c.mode, std::nullopt)));
    ASSERT_TRUE(until([&] { return a->received<Kind::error>().size() == errors + 1; }, {a.get()}));
    EXPECT_EQ(*lastError(*a),
              (ProtocolError{"mode_not_allowed",
                             "This computer doesn't let your phone choose that permission mode."}));
    EXPECT_TRUE(manager.permissions().holdsReply(plan.id));
  }
  // Still answerable on the desktop.
  EXPECT_TRUE(manager.permissions().approvePlan(plan.id, ClaudePermissionMode::acceptEdits));
  ASSERT_TRUE(bothHear(plan.id, PermissionDecision::allow));
  EXPECT_NE(peer.readAll().find(R"("mode":"acceptEdits")"), std::string::npos);

  // With the setting on, bypass passes.
  defaults.setString("allowBypassPermissions", "true");
  plan.id = Uuid::random().toString();
  HookPeer again;
  ask(plan, again);
  a->say(Message::make<Kind::permissionRespond>(
      PermissionResponse(plan.id, PermissionDecision::allow, std::nullopt,
                         ClaudePermissionMode::bypassPermissions, std::nullopt)));
  ASSERT_TRUE(bothHear(plan.id, PermissionDecision::allow));
  EXPECT_NE(again.readAll().find(R"("mode":"bypassPermissions")"), std::string::npos);
}

TEST_F(RelayBridgePermissionTest, ARequestTooLargeForTheRelayGoesOutCut) {
  // Characters of many combining marks: within the character limit, far over the byte limit.
  std::string content;
  for (int i = 0; i < 6000; ++i) {
    content += 'a';
    for (int m = 0; m < 40; ++m) content += "\xcc\x81";
  }
  PermissionBroker::Pending request = bashRequest(session);
  request.tool = "Write";
  request.detail = PermissionDetail("/tmp/big.txt", std::nullopt, {}, content);
  HookPeer peer;
  ask(request, peer);
  for (auto* phone : {a.get(), b.get()}) {
    const auto* sent =
        phone->received<Kind::permissionRequest>().back()->message().get<Kind::permissionRequest>();
    ASSERT_TRUE(sent->detail());
    EXPECT_EQ(sent->detail()->path(), "/tmp/big.txt");
    EXPECT_TRUE(sent->detail()->isTruncated());
    ASSERT_TRUE(sent->detail()->content());
    EXPECT_NE(sent->detail()->content()->find("Too large"), std::string::npos);
  }
  // The hello of a phone carries it cut as well.
  a->inbox.clear();
  a->say(Message::make<Kind::hello>(Hello{"A", "1"}));
  ASSERT_TRUE(until([&] { return !a->received<Kind::permissionRequest>().empty(); }, {a.get()}));
  EXPECT_TRUE(a->received<Kind::permissionRequest>()
                  .front()
                  ->message()
                  .get<Kind::permissionRequest>()
                  ->detail()
                  ->isTruncated());
}

// The push of a wait for permission names the request the pane shows while a phone's answer
// reaches it: of two, the newer when the older's hook tool had hung up; none once no hook holds
// one.
TEST_F(RelayBridgePermissionTest, ThePushNamesTheRequestAPhoneCanStillAnswer) {
  struct Case {
    const char* name;
    std::vector<bool> hungUp; // per request, oldest first: its hook ended unanswered
    std::optional<std::size_t> named;
  };
  const Case cases[] = {
      {"both held", {false, false}, 0},
      {"the older's hook ended", {true, false}, 1},
      {"the newer's hook ended", {false, true}, 0},
      {"every hook ended", {true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HookPeer>> peers;
    std::vector<PermissionBroker::Pending> requests;
    for (std::size_t i = 0; i < c.hungUp.size(); ++i) {
      peers.push_back(std::make_unique<HookPeer>());
      requests.push_back(bashRequest(session));
      requests.back().summary = "request " + std::to_string(i);
      ask(requests.back(), *peers.back());
    }
    // As the broker marks requests whose hook tool hung up.
    auto list = manager.permissions().pending();
    for (std::size_t i = 0; i < c.hungUp.size(); ++i) list[i].inTerminal = c.hungUp[i];
    manager.permissions().setPending(std::move(list));
    frames.clear();
    setStatus(AgentStatus::waitingPermission);
    const auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 1u);
    if (c.named) {
      EXPECT_EQ(pushed[0].first, requests[*c.named].id);
      EXPECT_EQ(pushed[0].second,
                "Needs permission: Bash \u00B7 request " + std::to_string(*c.named));
    } else {
      EXPECT_FALSE(pushed[0].first);
    }
    manager.permissions().cancelSession(session);
    setStatus(AgentStatus::running);
  }
}

// While a pane waits, every request a phone can answer is pushed once, naming it: one that
// arrives while the pane already waits, and the one the pane shows once the request before it
// went (its hook tool killed, or answered), unless a push named it already. Nothing names a
// request the phones can no longer answer.
TEST_F(RelayBridgePermissionTest, EveryRequestAPhoneCanAnswerIsPushedOnce) {
  struct Case {
    const char* name;
    bool newerFirst;  // the newer arrives before the pane waits (its push is still owed)
    bool hangUpOlder; // else the older is answered from the desktop
  };
  const Case cases[] = {
      {"the older's hook tool killed", false, true},
      {"the older answered", false, false},
      {"both before the wait, the older's hook tool killed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookPeer olderPeer, newerPeer;
    auto older = bashRequest(session);
    older.summary = "touch older";
    auto newer = bashRequest(session);
    newer.summary = "touch newer";
    frames.clear();
    ask(older, olderPeer);
    if (c.newerFirst) ask(newer, newerPeer);
    setStatus(AgentStatus::waitingPermission);
    if (!c.newerFirst) {
      ASSERT_EQ(pushes().size(), 1u);
      ask(newer, newerPeer);
      ASSERT_EQ(pushes().size(), 2u) << "a request that arrives while the pane waits";
      EXPECT_EQ(pushes()[1].first, newer.id);
      EXPECT_EQ(pushes()[1].second, "Needs permission: Bash \u00B7 touch newer");
    }
    const std::size_t before = pushes().size();
    if (c.hangUpOlder) {
      // As the broker marks a request whose hook tool hung up.
      auto list = manager.permissions().pending();
      list.at(0).inTerminal = true;
      manager.permissions().setPending(std::move(list));
    } else {
      ASSERT_TRUE(manager.permissions().respond(older.id, PermissionDecision::allow));
    }
    settle();
    const auto pushed = pushes();
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().first, newer.id) << "the newest push names the newer";
    for (std::size_t i = before; i < pushed.size(); ++i) EXPECT_NE(pushed[i].first, older.id);
    std::set<std::optional<std::string>> named;
    for (const auto& push : pushed) EXPECT_TRUE(named.insert(push.first).second) << "once";
    EXPECT_EQ(manager.session(session)->status(), AgentStatus::waitingPermission);
    manager.permissions().cancelSession(session);
    setStatus(AgentStatus::running);
  }
}

TEST_F(RelayBridgePermissionTest, PushTextsAreSealedOnlyForUsableKeysAndPlansCarryNoRequestId) {
  // A pinned phone with a malformed key is left out; the others still get theirs.
  RemoteIdentity identity = *bridge->identity();
  identity.pinnedDevices["broken"] = Bytes(31, 1);
  bridge->connect(identity);
  const auto desktopKey = PrivateKey::fromRaw(identity.desktopPrivateKey.view())->publicKey();

  PermissionBroker::Pending plan = bashRequest(session);
  plan.plan = PlanProposal("1. Do it", std::nullopt);
  manager.permissions().add(plan, nullptr);
  const auto waiting = record(session, "agent", AgentStatus::waitingPermission, "  Ready?  ");
  const auto sealed = bridge->sealedPushContent(waiting, NotifyKind::permission, plan);
  EXPECT_EQ(sealed.size(), 2u);
  EXPECT_FALSE(sealed.contains("broken"));
  auto content =
      PushSeal::open(sealed.at(a->id()), *PushKey::derive(a->key, desktopKey, identity.pairId));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->body, "Ready?");
  EXPECT_FALSE(content->requestId);

  // Without a pairing: no texts, and the frame then has no "e".
  bridge->resetPairing();
  EXPECT_TRUE(bridge->sealedPushContent(waiting, NotifyKind::permission, plan).empty());
  const std::string json =
      RelayOutbound(RelayOutbound::Notify{NotifyKind::done, 0, session, {}}).encode();
  EXPECT_EQ(json.find("\"e\""), std::string::npos) << json;
}

} // namespace
} // namespace tavrin::bridgetest
