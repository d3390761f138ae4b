// The request record against a real session manager and broker: what a waiting pane's
// notification and pushes are told as its requests arrive, are answered, are withdrawn or go to
// the agent's prompt, and as the pane comes into and out of view.
#include "Tavrin/attention/RequestSurfaces.hpp"
#include "tests/Tavrin/sessions/SessionManagerFixture.hpp"
#include "tests/support/HookPeer.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::AgentStatus;
using ossel::PermissionDecision;
using pellmoor::testing::HookPeer;
using Told = std::vector<std::string>;

class RequestSurfacesTest : public testing::SessionManagerFixture {
protected:
  void SetUp() override {
    addPane(pane, AgentKind::claude, AgentStatus::running);
    surfaces->isVisible = [this](const ossel::AgentSession&) { return visible; };
    surfaces->notify.connect([this](const RequestSurfaces::Note& note) {
      told.push_back("notify " + name(note.request) + (note.answerable ? " answerable" : "") +
                     (note.fresh ? " fresh" : "") + (note.sound ? " sound" : ""));
    });
    surfaces->closeNotification.connect([this](const ossel::Uuid&) { told.push_back("close"); });
    surfaces->push.connect([this](const ossel::AgentSession&,
                                  const std::optional<PermissionBroker::Pending>& request) {
      told.push_back("push " + name(request));
    });
    RequestSurfaces::follow(manager, surfaces);
  }

public:
  static std::string name(const std::optional<PermissionBroker::Pending>& request) {
    return request ? request->summary : "-";
  }
  // A request of the pane, held on a connection of the test's, known by its summary.
  void ask(const std::string& summary) {
    PermissionBroker::Pending request;
    request.id = ossel::Uuid::random().toString();
    request.sessionId = pane;
    request.tool = "Bash";
    request.summary = summary;
    ids[summary] = request.id;
    peers.push_back(std::make_unique<HookPeer>());
    manager.permissions().add(request, peers.back()->reply);
  }
  // As the broker marks a request whose hook tool hung up: the agent's prompt takes it now.
  void toPrompt(const std::string& summary) {
    auto list = manager.permissions().pending();
    for (auto& request : list)
      if (request.id == ids.at(summary)) request.inTerminal = true;
    manager.permissions().setPending(std::move(list));
  }
  void answer(const std::string& summary) {
    EXPECT_TRUE(manager.permissions().respond(ids.at(summary), PermissionDecision::allow));
  }
  void withdraw(const std::string& summary) {
    EXPECT_TRUE(manager.permissions().withdraw(ids.at(summary)));
  }
  // The first request of a wait arrives, then the status follows, as from the agent's hook.
  void waitFor(const std::string& summary) {
    ask(summary);
    setStatus(pane, AgentStatus::waitingPermission);
  }

  const ossel::Uuid pane = ossel::Uuid::random();
  std::shared_ptr<RequestSurfaces> surfaces = std::make_shared<RequestSurfaces>();
  bool visible = false;
  Told told;
  std::map<std::string, std::string> ids;
  std::vector<std::unique_ptr<HookPeer>> peers;
};

// Whatever changes the request a pane shows, its notification follows once, as a notification
// of its own (with sound) for another request and in place for the same one; Allow and Deny
// only while they reach it. Every request a phone can answer is pushed once.
TEST_F(RequestSurfacesTest, TheNotificationAndPushesFollowTheRequestThePaneShows) {
  struct Case {
    const char* name;
    std::function<void(RequestSurfacesTest&)> before; // after A began the wait
    std::function<void(RequestSurfacesTest&)> change;
    Told expected;
  };
  const Case cases[] = {
      {"answered", {}, [](auto& t) { t.answer("A"); }, {"close"}},
      {"withdrawn", {}, [](auto& t) { t.withdraw("A"); }, {"close"}},
      {"answered with another held",
       [](auto& t) { t.ask("B"); },
       [](auto& t) { t.answer("A"); },
       {"notify B answerable fresh sound"}},
      {"withdrawn with another held (its agent ended)",
       [](auto& t) { t.ask("B"); },
       [](auto& t) { t.withdraw("A"); },
       {"notify B answerable fresh sound"}},
      {"to the prompt", {}, [](auto& t) { t.toPrompt("A"); }, {"notify A"}},
      {"to the prompt with another held",
       [](auto& t) { t.ask("B"); },
       [](auto& t) { t.toPrompt("A"); },
       {"notify B answerable fresh sound"}},
      {"a new one while the told is held", {}, [](auto& t) { t.ask("B"); }, {"push B"}},
      {"a new one while the told waits in the prompt",
       [](auto& t) { t.toPrompt("A"); },
       [](auto& t) { t.ask("B"); },
       {"notify B answerable fresh sound", "push B"}},
      {"the newer answered while the older waits in the prompt",
       [](auto& t) {
         t.ask("B");
         t.toPrompt("A");
       },
       [](auto& t) { t.answer("B"); },
       {"notify A fresh sound"}},
      {"another answered", [](auto& t) { t.ask("B"); }, [](auto& t) { t.answer("B"); }, Told{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    waitFor("A");
    EXPECT_EQ(told, (Told{"push A", "notify A answerable fresh sound"}));
    if (c.before) c.before(*this);
    told.clear();
    c.change(*this);
    EXPECT_EQ(told, c.expected);
    manager.permissions().cancelSession(pane);
    setStatus(pane, AgentStatus::running);
    EXPECT_FALSE(surfaces->record(pane));
  }
}

// A request that began to wait while its pane was in view is told when the user looks away,
// quietly and once; one the notification no longer tells of goes while the user looks.
TEST_F(RequestSurfacesTest, ARequestSeenWaitingIsNotifiedOnceOutOfSight) {
  visible = true;
  waitFor("A");
  surfaces->visibilityChanged();
  EXPECT_EQ(told, (Told{"push A"}));

  told.clear();
  visible = false;
  surfaces->visibilityChanged();
  surfaces->visibilityChanged();
  EXPECT_EQ(told, (Told{"notify A answerable fresh"}));

  told.clear();
  ask("B");
  toPrompt("A");
  visible = true;
  answer("B");
  EXPECT_EQ(told, (Told{"push B", "notify B answerable fresh sound", "close"}));

  told.clear();
  visible = false;
  surfaces->visibilityChanged();
  EXPECT_EQ(told, (Told{"notify A fresh"}));
}

} // namespace
} // namespace tavrin
