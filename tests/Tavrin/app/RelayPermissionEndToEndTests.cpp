// A permission request from an agent answered on phones, end to end: the test double of the
// agent runs in a pane of the real application model, its hook runs the real skerrit against
// the model's hook server, and two phones on their own links to the TLS test relay see the
// request, its push and its settlement, and answer it.
#include "AppTestSupport.hpp"
#include "Ossel/transport/PushSeal.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "tests/Tavrin/relay/BridgeTestSupport.hpp"
#include "tests/Tavrin/sessions/FakeAgentSupport.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using namespace ossel;
using bridgetest::TestPhone;
using Kind = MessageKind;

// Gives null when the frame holds another alternative. The pointer leads into the frame itself,
// and the fixture's frames vector grows while the loop runs, so a pointer taken from it must not
// be used after another wait.
template <class T> const T* as(const RelayOutbound& frame) {
  return std::get_if<T>(&frame.value());
}

// Each test starts with a running model and two paired phones. Tests open an agent pane, wait
// until its request is visible where it should be, answer it from a phone or through the broker,
// and check the hook's output and what both phones heard. All waits go through until(), which runs
// the model's loop and the phones in turn.
class RelayPermissionEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& f : {support, bin, home, project}) fs::create_directories(f);
    tavrin::testing::putAgentOnPath(PELLMOOR_FAKE_CLAUDE, bin, home);
    defaults->setString(RelayBridge::relayURLKey, relay.baseUrl());

    AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = PreparedPaths{
        AppPaths(AppPaths::Locations{support, root / "caches", root / "uploads", root / "worktrees",
                                     fs::path(SKERRIT_PATH), "/bin/bash"}),
        std::nullopt, false};
    launch.defaults = defaults;
    launch.isApplicationActive = [] { return true; };
    launch.isTesting = true;
    launch.relay.tls = *TlsClientContext::make({relay.authorityPem()});
    launch.relay.backoff = Backoff{0.05, 0.2, 0};
    // Keeps a copy of each frame the observer is given, in order, so that tests can check a push
    // together with the frames just before it.
    launch.relay.outboxObserver = [this](const RelayOutbound& frame) { frames.push_back(frame); };
    (void)RemoteIdentityStore::standard(true).remove();
    model = std::make_unique<AppModel>(std::move(launch));
    model->raiseMainWindow = [] { return true; };
    // The callback reads the member when it is called, so a test can still change the environment
    // after SetUp and before it opens a pane.
    model->launcher().environment = [this] { return environment; };
    a = pair("Phone A");
    b = pair("Phone B");
  }
  // The model must outlive the wait, since the loop's condition asks it for the panes still
  // running. It is released only after that, and the early return covers a SetUp that ended before
  // the model was built.
  void TearDown() override {
    if (!model) return;
    const auto leaders = model->paneProcessGroups();
    model->shutdown();
    endProcessGroups(leaders, std::chrono::milliseconds(0));
    loop.runUntil([&] { return model->panesStillRunning() == 0; }, std::chrono::seconds(10));
    model.reset();
    (void)RemoteIdentityStore::standard(true).remove();
  }

  bool until(const std::function<bool()>& done) {
    return pellmoor::testing::waitUntil(done, std::chrono::seconds(60), [&] {
      // The condition is never true, so this runs the loop for a slice of about 2 ms before the
      // phones get their turn.
      loop.runUntil([] { return false; }, std::chrono::milliseconds(2));
      for (auto* phone : {a.get(), b.get()})
        if (phone) phone->pump();
    });
  }

  // Checks here are EXPECT rather than ASSERT because a fatal assertion can only be used in a
  // function returning void. A failed step is therefore recorded and the pairing carries on.
  std::unique_ptr<TestPhone> pair(const std::string& name) {
    RelayBridge& bridge = model->bridge();
    bridge.pairing().beginPairing();
    EXPECT_TRUE(until(
        [&] { return bridge.pairingQR() && bridge.status() == RelayBridge::Status::connected; }));
    auto phone = std::make_unique<TestPhone>(relay, bridge.identity()->pairId, name);
    phone->scan(*bridge.pairingQR());
    // The new phone is not yet in a or b, so until() does not pump it; each condition in this
    // function has to do so itself.
    EXPECT_TRUE(until([&] {
      phone->pump();
      return !phone->desktopPeer.empty();
    }));
    // The handshake is addressed to the desktop's peer, so it has to follow the wait for
    // desktopPeer.
    phone->handshake();
    EXPECT_TRUE(until([&] {
      phone->pump();
      return !bridge.pendingDevices().empty();
    }));
    bridge.pairing().allowDevice(phone->id());
    EXPECT_TRUE(until([&] {
      phone->pump();
      return phone->ready;
    }));
    return phone;
  }

  // The pending request of a new agent pane, once both phones have it.
  std::pair<Uuid, std::string> agentAsks() {
    const Uuid id = model->launcher().createPane(
        {"agent", project.string(), AgentKind::claude, std::nullopt, std::nullopt});
    std::string requestId;
    // The broker is asked first, as only it can tell the id for this pane. Each phone must then
    // hold an envelope matching both the session and the request, so a request from an earlier
    // pane cannot satisfy the wait.
    EXPECT_TRUE(until([&] {
      auto pending = model->manager().permissions().findPending(id);
      if (!pending) return false;
      requestId = pending->id;
      for (auto* phone : {a.get(), b.get()}) {
        bool seen = false;
        for (const auto* e : phone->received<Kind::permissionRequest>())
          seen |= e->sessionId() == id &&
                  e->message().get<Kind::permissionRequest>()->requestId() == requestId;
        if (!seen) return false;
      }
      return true;
    }));
    return {id, requestId};
  }

  // Both phones must hear the settlement, including the one that gave the answer. The decision is
  // compared too, so a response with the right id but the opposite outcome does not count.
  bool bothHear(const std::string& requestId, PermissionDecision decision) {
    return until([&] {
      for (auto* phone : {a.get(), b.get()}) {
        bool heard = false;
        for (const auto* e : phone->received<Kind::permissionRespond>()) {
          const auto* r = e->message().get<Kind::permissionRespond>();
          heard |= r->requestId() == requestId && r->decision() == decision;
        }
        if (!heard) return false;
      }
      return true;
    });
  }

  // What skerrit printed for the agent's permission hooks.
  std::vector<nlohmann::json> permissionRuns() {
    return tavrin::testing::hookRuns(hookLog, "PermissionRequest");
  }

  vantrel::ManualRunLoop& loop = testing::processLoop();
  // Members are initialised in declaration order: the folder comes before the paths built from it,
  // and the paths before the environment that quotes them.
  pellmoor::testing::TemporaryFolder root;
  fs::path support = root / "support";
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path project = root / "project";
  fs::path hookLog = root / "hooks.jsonl";
  // The default script asks for one permission. The command in the tool input comes back as the
  // end of the push text, "Bash: rm -rf build", so the two must be changed together.
  Environment environment{
      {"HOME", home.string()},
      {"PATH", "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TERM", "dumb"},
      {"FAKE_CLAUDE_HOOK_OUTPUT", hookLog.string()},
      {"FAKE_CLAUDE_EVENTS", "SessionStart,UserPromptSubmit,PermissionRequest,Stop"},
      {"FAKE_CLAUDE_TOOL_INPUT", R"({"command":"rm -rf build"})"}};
  pellmoor::test::TestRelay relay;
  std::shared_ptr<MemorySettings> defaults = std::make_shared<MemorySettings>();
  // Declared before the model and so destroyed after it, because the model's outbox observer
  // writes here.
  std::vector<RelayOutbound> frames;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<TestPhone> a, b;
};

TEST_F(RelayPermissionEndToEnd, PhonesSeeTheRequestAndItsSealedPush) {
  // Drops the frames left from pairing the two phones, so that positions count from the new
  // request.
  frames.clear();
  const auto [session, requestId] = agentAsks();
  // Its push: after session.updated and the counts, sealed for each phone.
  std::size_t at = 0;
  // The search restarts from the beginning on each poll and leaves at on the first push. The index
  // stays valid when frames grows, unlike a pointer.
  ASSERT_TRUE(until([&] {
    for (at = 0; at < frames.size(); ++at)
      if (as<RelayOutbound::Notify>(frames[at])) return true;
    return false;
  }));
  // At least three frames must precede the push, which also keeps the lookups at one and two
  // places before it in range.
  ASSERT_GE(at, 3u);
  const auto* notify = as<RelayOutbound::Notify>(frames[at]);
  EXPECT_EQ(notify->kind, NotifyKind::permission);
  EXPECT_EQ(notify->badge, 1);
  EXPECT_EQ(notify->sessionId, session);
  ASSERT_TRUE(as<RelayOutbound::Activity>(frames[at - 1]));
  EXPECT_EQ(*as<RelayOutbound::Activity>(frames[at - 1]), (RelayOutbound::Activity{1, 0}));
  EXPECT_TRUE(as<RelayOutbound::Msg>(frames[at - 2]));

  const RemoteIdentity identity = *model->bridge().identity();
  // The identity stores the desktop's private key, while a phone derives its push key from the
  // public half, its own private key and the pair id.
  const auto desktopKey = PrivateKey::fromRaw(identity.desktopPrivateKey.view())->publicKey();
  // The sealed texts are keyed by device id, one for each paired phone.
  ASSERT_EQ(notify->sealed.size(), 2u);
  for (auto* phone : {a.get(), b.get()}) {
    auto content = PushSeal::open(notify->sealed.at(phone->id()),
                                  *PushKey::derive(phone->key, desktopKey, identity.pairId));
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(content->body, "Needs permission: Bash \u00B7 Bash: rm -rf build");
    EXPECT_EQ(content->requestId, requestId);
    // With the same two keys but another pair id the text must not open, which shows that the pair
    // id takes part in the key.
    EXPECT_EQ(PushSeal::open(notify->sealed.at(phone->id()),
                             *PushKey::derive(phone->key, desktopKey, "other-pair"))
                  .error(),
              PushSealError::authenticationFailed);
  }
  ASSERT_TRUE(until([&] { return !relay.notifies().empty(); }));
  // The relay's JSON carries the session id in lower case. The cast to unsigned char is needed
  // because tolower is undefined for negative char values.
  std::string lower = session.toString();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(relay.notifies().front().json.find(lower), std::string::npos);
}

TEST_F(RelayPermissionEndToEnd, TheFirstAnswerReachesSkerritAndEveryPhone) {
  struct Case {
    const char* name;
    bool fromPhone;
    PermissionDecision decision;
    const char* printed;
  };
  const Case cases[] = {
      {"allow from phone A", true, PermissionDecision::allow, "allow"},
      {"deny from phone A", true, PermissionDecision::deny, "deny"},
      {"allow on the desktop's banner", false, PermissionDecision::allow, "allow"},
  };
  // The cases share one model and pair of phones, but each opens its own pane, so hook runs and
  // errors add up and are compared as counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [session, requestId] = agentAsks();
    const std::size_t runs = permissionRuns().size();
    // The same answer is sent again further down as the late one, after the request has been
    // settled.
    const PermissionResponse answer(requestId, c.decision, std::nullopt, std::nullopt,
                                    std::nullopt);
    if (c.fromPhone)
      a->say(Message::make<Kind::permissionRespond>(answer), session);
    else
      EXPECT_TRUE(model->manager().permissions().respond(requestId, c.decision));
    ASSERT_TRUE(until([&] { return permissionRuns().size() == runs + 1; }));
    const auto run = permissionRuns().back();
    // The hook tool exits with 0 for a denial as well; the decision is carried by what it prints.
    EXPECT_EQ(run["status"], 0);
    EXPECT_NE(run["stdout"].get<std::string>().find(c.printed), std::string::npos) << run.dump();
    ASSERT_TRUE(bothHear(requestId, c.decision));

    // Counted just before the late answer, because errors from earlier cases are still held: the
    // first case waits for 0 to become 1, the next for 1 to become 2. On the banner case this is
    // the phone's first answer, and it is refused in the same way.
    const auto errors = a->received<Kind::error>().size();
    a->say(Message::make<Kind::permissionRespond>(answer), session);
    ASSERT_TRUE(until([&] { return a->received<Kind::error>().size() == errors + 1; }));
    EXPECT_EQ(a->received<Kind::error>().back()->message().get<Kind::error>()->code, "stale");
  }
}

// Two requests held at once in one agent pane: the second, asked while the pane already waits,
// gets a push naming it. Then the older one's hook tool is killed: no later push names the
// older one, the newest names the newer, and a phone's Allow reaches the newer one's hook.
TEST_F(RelayPermissionEndToEnd, EveryRequestAPhoneCanAnswerIsPushedNamingIt) {
  // Has to be set before the pane is created. The closing pause keeps the agent from finishing
  // while the test works on the two requests.
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PermissionRequest&,pause:1,PermissionRequest&,pause:600";
  frames.clear();
  // The pane is opened directly, since agentAsks() waits for a single request and this test needs
  // both pending.
  const Uuid session = model->launcher().createPane(
      {"agent", project.string(), AgentKind::claude, std::nullopt, std::nullopt});
  auto& broker = model->manager().permissions();
  ASSERT_TRUE(until([&] { return broker.pending().size() == 2; }));
  const std::string older = broker.pending()[0].id;
  const std::string newer = broker.pending()[1].id;
  const RemoteIdentity identity = *model->bridge().identity();
  const auto key = *PushKey::derive(
      a->key, PrivateKey::fromRaw(identity.desktopPrivateKey.view())->publicKey(), identity.pairId);
  // The request each permission push of the pane named so far, oldest first.
  auto named = [&] {
    // Pushes of other kinds or sessions are left out, as are texts that do not open with phone A's
    // key. A push naming no request stays in the list as an empty optional, so it would break the
    // comparison below.
    std::vector<std::optional<std::string>> out;
    for (const auto& frame : frames) {
      const auto* notify = as<RelayOutbound::Notify>(frame);
      if (!notify || notify->kind != NotifyKind::permission || notify->sessionId != session)
        continue;
      auto content = PushSeal::open(notify->sealed.at(a->id()), key);
      if (content.ok()) out.push_back(content->requestId);
    }
    return out;
  };
  // The whole list is compared, so a repeated push or the wrong order fails as well as a missing
  // one.
  ASSERT_TRUE(until([&] {
    return named() == std::vector<std::optional<std::string>>{older, newer};
  })) << named().size();

  const auto tools = tavrin::testing::hookToolsOldestFirst(SKERRIT_PATH);
  // With exactly two tools running, the first in age order belongs to the older request.
  ASSERT_EQ(tools.size(), 2u);
  ASSERT_EQ(::kill(tools.front(), SIGKILL), 0);
  // The kill is seen by the broker only later, when it no longer holds a reply for that request.
  ASSERT_TRUE(until([&] { return !broker.holdsReply(older); }));
  const auto after = named();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.back(), newer);
  // Entries 0 and 1 are the pushes from before the kill, so checking starts at 2. If nothing was
  // pushed since, the loop is empty and the last entry is still the newer request; a list such as
  // older, newer, older would fail.
  for (std::size_t i = 2; i < after.size(); ++i) EXPECT_NE(after[i], older);

  a->say(Message::make<Kind::permissionRespond>(PermissionResponse(
             newer, PermissionDecision::allow, std::nullopt, std::nullopt, std::nullopt)),
         session);
  ASSERT_TRUE(until([&] {
    for (const auto& run : permissionRuns())
      if (run["stdout"].get<std::string>().find("allow") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(bothHear(newer, PermissionDecision::allow));
}

} // namespace
} // namespace tavrin::app
