// The model's cross-owner callbacks: their answers while the other owner lives, and their
// neutral answers once it is gone.
#include "AppTestSupport.hpp"
#include "Tavrin/app/ModelCallbacks.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;

// These tests check callbacks that let one owner ask or tell another without keeping it alive.
// This bridge stands in for the real link to the phones: it records each message with its session
// instead of sending it, and can declare a device online. The fixture builds a manager with two
// workspaces of one pane each, the first selected, and a bridge on top. Each test makes its
// callbacks, checks them while their owner lives, then drops the owner and calls them again.
class RecordingBridge final : public RelayBridge {
public:
  RecordingBridge(SessionManager& manager, vantrel::Executor& loop)
      : RelayBridge(manager, RemoteIdentityStore::standard(true), defaults, loop, {}) {}
  void broadcast(const ossel::Message& message, std::optional<ossel::Uuid> sessionId) override {
    sent.emplace_back(message, sessionId);
  }
  // The set is replaced as a whole, so the new device is added to a copy of the current one and
  // earlier devices stay online.
  void online(std::string device) {
    auto devices = onlineDevices();
    devices.insert(std::move(device));
    setOnlineDevices(std::move(devices));
  }
  // Static because the base constructor is given it before any ordinary member of this class would
  // exist; all bridges in the tests share it.
  static inline MemorySettings defaults;
  std::vector<std::pair<ossel::Message, std::optional<ossel::Uuid>>> sent;
};

ossel::AgentSession pane(const ossel::Uuid& id) {
  return ossel::AgentSession(id, "pane", "/tmp", ossel::AgentKind::shell, ossel::AgentStatus::idle,
                             std::nullopt, std::nullopt, 80, 24,
                             std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                             std::nullopt);
}

class ModelCallbacksTests : public ::testing::Test {
protected:
  ModelCallbacksTests() {
    manager = std::make_shared<SessionManager>(loop, pathsIn(folder.path()));
    // Handing over a failure in place of a running process registers the pane without starting a
    // shell. Such a pane counts as waiting, which the count of 2 below relies on.
    manager->startPane(pane(paneId), ossel::failure(std::string("not started in this test")));
    Workspace selected;
    selected.id = ossel::Uuid::random();
    selected.title = "selected";
    selected.layout = PaneNode::leaf(paneId);
    Workspace other;
    other.id = ossel::Uuid::random();
    other.title = "other";
    other.layout = PaneNode::leaf(otherPaneId);
    manager->startPane(pane(otherPaneId), ossel::failure(std::string("not started in this test")));
    manager->setWorkspaces({selected, other});
    manager->setSelectedWorkspaceId(selected.id);
    bridge = std::make_shared<RecordingBridge>(*manager, loop);
  }

  vantrel::ManualRunLoop loop;
  pellmoor::testing::TemporaryFolder folder;
  // The ids are set before the constructor's body runs, which builds the panes and layouts from
  // them.
  const ossel::Uuid paneId = ossel::Uuid::random();
  const ossel::Uuid otherPaneId = ossel::Uuid::random();
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<RecordingBridge> bridge;
};

TEST_F(ModelCallbacksTests, ManagerCallbacksAnswerWhileItLivesAndAreNeutralOnceGone) {
  bool active = true;
  auto title = callbacks::workspaceTitle(manager);
  auto visible = callbacks::isVisible(manager, [&] { return active; });
  auto waiting = callbacks::waitingCount(manager);

  EXPECT_EQ(title(pane(otherPaneId)), "other");
  // A pane that is in no workspace has no title, even while the manager lives.
  EXPECT_EQ(title(pane(ossel::Uuid::random())), std::nullopt);
  EXPECT_TRUE(visible(pane(paneId)));
  EXPECT_FALSE(visible(pane(otherPaneId))); // not in the selected workspace
  active = false;
  EXPECT_FALSE(visible(pane(paneId))); // the application is in the background
  active = true;
  EXPECT_EQ(waiting(), 2); // both failed to start
  ossel::AgentSession::Changes idle;
  // Only the status is filled in. Back at idle, this pane no longer waits, so the count falls from
  // 2 to 1.
  idle.status = ossel::AgentStatus::idle;
  manager->updateSession(paneId, idle);
  EXPECT_EQ(waiting(), 1);

  // The fixture gives up its own pointer; had a callback kept a shared one, the old answers would
  // still come back below.
  manager.reset();
  EXPECT_EQ(title(pane(otherPaneId)), std::nullopt);
  EXPECT_FALSE(visible(pane(paneId)));
  EXPECT_EQ(waiting(), 0);
}

TEST_F(ModelCallbacksTests, BridgeCallbacksReachThePhonesWhileItLivesAndDoNothingOnceGone) {
  auto paired = callbacks::hasPairedPhone(bridge);
  auto accounts = callbacks::accountsChanged(bridge);
  auto resolved = callbacks::permissionResolved(bridge);

  EXPECT_FALSE(paired());
  bridge->online("phone");
  EXPECT_TRUE(paired());

  accounts();
  PermissionBroker::Pending request;
  request.id = "request-1";
  request.sessionId = paneId;
  resolved(request); // no decision kept: the phones hear deny
  request.decision = ossel::PermissionDecision::allow;
  resolved(request);

  // One account list and two permission answers, in the order of the calls above.
  ASSERT_EQ(bridge->sent.size(), 3u);
  EXPECT_EQ(bridge->sent[0].first.kind(), ossel::MessageKind::accountList);
  EXPECT_EQ(bridge->sent[0].second, std::nullopt);
  const auto* denied = bridge->sent[1].first.get<ossel::MessageKind::permissionRespond>();
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->requestId(), "request-1");
  EXPECT_EQ(denied->decision(), ossel::PermissionDecision::deny);
  EXPECT_FALSE(denied->answers().has_value());
  // The answer goes out under the request's session, while the account list above belongs to none.
  EXPECT_EQ(bridge->sent[1].second, paneId);
  EXPECT_EQ(bridge->sent[2].first.get<ossel::MessageKind::permissionRespond>()->decision(),
            ossel::PermissionDecision::allow);

  // Taken before the reset, as a weak pointer sees the bridge end without prolonging its life.
  std::weak_ptr<RecordingBridge> watch = bridge;
  bridge.reset();
  EXPECT_TRUE(watch.expired()); // the callbacks did not keep it alive
  EXPECT_FALSE(paired());
  accounts();
  // The record went with the bridge, so what is checked here is that these calls return without
  // reaching for it.
  resolved(request);
}

} // namespace
} // namespace tavrin::app
