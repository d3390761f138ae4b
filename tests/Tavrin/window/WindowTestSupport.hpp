// The window tests' common ground: one QApplication (offscreen unless the run names a platform,
// with the view tests' fonts), a session manager on a manual run loop whose panes run real
// children in live terminal views, a recording window model and phone bridge, and the far end
// of a held hook connection.
#pragma once

#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Tavrin/window/WindowModel.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/HookPeer.hpp"
#include "tests/support/PaintCounter.hpp"
#include "tests/support/QtWait.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavrin::window::testing {

using pellmoor::testing::HookPeer;
using tavrin::testing::pathsIn;
using tavrin::testing::processLoop;

inline QApplication& windowTestApplication() {
  static QApplication* application = [] {
    static int argc = 1;
    static char name[] = "tavrin_window_tests";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    auto* made = new QApplication(argc, argv);
    // The application's look, as its entry sets it.
    Theme::applyToApplication();
    return made;
  }();
  return *application;
}

// The application's font for one measurement: the 13-pixel font the look is drawn around, or the
// largest desktop font (24 pt). The earlier font comes back when the scope ends, however the
// test leaves it.
class DesktopFontScope {
public:
  explicit DesktopFontScope(bool largest) : _original(QApplication::font()) {
    QFont font = _original;
    if (largest)
      font.setPointSizeF(24);
    else
      font.setPixelSize(13);
    QApplication::setFont(font);
  }
  ~DesktopFontScope() { QApplication::setFont(_original); }
  DesktopFontScope(const DesktopFontScope&) = delete;
  DesktopFontScope& operator=(const DesktopFontScope&) = delete;

private:
  QFont _original;
};

using pellmoor::testing::PaintCounter;

class RecordingWindowModel final : public WindowModel {
public:
  explicit RecordingWindowModel(SessionManager& manager) : _manager(manager) {}

  SessionManager& manager() override { return _manager; }
  const AccountStore* accounts() const override { return nullptr; }
  std::optional<std::string> errorMessage() const override { return _error; }
  void setErrorMessage(std::optional<std::string> message) override {
    calls.push_back(message ? "error " + *message : "error cleared");
    if (message == _error) return;
    _error = std::move(message);
    notifyFlag(Flag::errorMessage);
  }
  bool isPairingPresented() const override { return _pairing; }
  void setIsPairingPresented(bool presented) override {
    calls.push_back(presented ? "pairing on" : "pairing off");
    if (presented == _pairing) return;
    _pairing = presented;
    notifyFlag(Flag::pairing);
  }
  std::optional<ossel::AgentKind> newSessionAgent() const override { return _newSession; }
  void setNewSessionAgent(std::optional<ossel::AgentKind> agent) override {
    calls.push_back(agent ? "new session " + std::string(ossel::wireName(*agent))
                          : "new session cleared");
    if (agent == _newSession) return;
    _newSession = agent;
    notifyFlag(Flag::newSession);
  }
  std::optional<ossel::Uuid> changesWorkspaceId() const override { return _changes; }
  void setChangesWorkspaceId(std::optional<ossel::Uuid> id) override {
    calls.push_back(id ? "changes on" : "changes cleared");
    if (id == _changes) return;
    _changes = id;
    notifyFlag(Flag::changes);
  }
  bool isBroadcastPresented() const override { return _broadcast; }
  void setIsBroadcastPresented(bool presented) override {
    calls.push_back(presented ? "broadcast on" : "broadcast off");
    if (presented == _broadcast) return;
    _broadcast = presented;
    notifyFlag(Flag::broadcast);
  }
  bool isUpdateSheetPresented() const override { return _update; }
  void setIsUpdateSheetPresented(bool presented) override {
    calls.push_back(presented ? "update on" : "update off");
    if (presented == _update) return;
    _update = presented;
    notifyFlag(Flag::update);
  }
  void showMainWindow() override { calls.push_back("show main window"); }

  std::vector<std::string> calls;

private:
  SessionManager& _manager;
  std::optional<std::string> _error;
  bool _pairing = false;
  std::optional<ossel::AgentKind> _newSession;
  std::optional<ossel::Uuid> _changes;
  bool _broadcast = false;
  bool _update = false;
};

class RecordingPhone final : public PhoneBridge {
public:
  Status status() const override { return _status; }
  std::vector<PendingDevice> pendingDevices() const override { return _pending; }
  void approveDevice(const std::string& id) override {
    calls.push_back("approve " + id);
    remove(id);
  }
  void denyDevice(const std::string& id) override {
    calls.push_back("deny " + id);
    remove(id);
  }
  void setStatus(Status status) {
    _status = status;
    statusChanged.notify();
  }
  void setPending(std::vector<PendingDevice> pending) {
    _pending = std::move(pending);
    pendingDevicesChanged.notify();
  }

  std::vector<std::string> calls;

private:
  void remove(const std::string& id) {
    std::erase_if(_pending, [&](const PendingDevice& d) { return d.deviceId == id; });
    pendingDevicesChanged.notify();
  }
  Status _status = Status::notPaired;
  std::vector<PendingDevice> _pending;
};

// A manager whose panes run `cat` in live terminal views.
class WindowFixture : public ::testing::Test {
protected:
  WindowFixture() {
    windowTestApplication();
    manager = std::make_unique<SessionManager>(loop, pathsIn(folder.path()));
    manager->setTerminalFactory(viewTerminalFactory(std::make_shared<MemorySettings>()));
    // Split and relaunched panes run `cat` too.
    manager->launchPane = [this](const ossel::AgentSession& record,
                                 const std::optional<std::string>&) {
      manager->startPane(record, PaneCommand{"/bin/cat", {}, std::nullopt});
    };
  }
  ~WindowFixture() override {
    manager.reset();
    pump();
  }

  ossel::Uuid addPane(ossel::AgentKind kind = ossel::AgentKind::claude,
                      std::string title = "pane") {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, std::move(title), folder.path().string(), kind,
                               ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                               std::nullopt);
    manager->startPane(record, PaneCommand{"/bin/cat", {}, std::nullopt});
    return id;
  }

  // A workspace with this layout, selected.
  Workspace showWorkspace(PaneNode layout, std::optional<ossel::Uuid> focused = std::nullopt) {
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "work";
    workspace.cwd = folder.path().string();
    workspace.layout = std::move(layout);
    workspace.focused = focused;
    auto all = manager->workspaces();
    all.push_back(workspace);
    manager->setWorkspaces(all);
    manager->setSelectedWorkspaceId(workspace.id);
    return workspace;
  }

  void setStatus(const ossel::Uuid& id, ossel::AgentStatus status) {
    ossel::AgentSession::Changes changes;
    changes.status = status;
    manager->updateSession(id, changes);
  }

  // A permission request (or question, or plan) waiting for the pane.
  PermissionBroker::Pending request(const ossel::Uuid& session, std::string tool = "Bash") {
    PermissionBroker::Pending pending;
    pending.id = ossel::Uuid::random().toString();
    pending.sessionId = session;
    pending.tool = std::move(tool);
    pending.summary = "ls -la";
    return pending;
  }

  // Lets the model's loop and Qt's run what is queued.
  void pump(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) {
      loop.runUntilIdle();
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // Pumps as above until the condition holds; false after the timeout.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = pellmoor::testing::patience) {
    pump(1);
    return pellmoor::testing::waitUntil(condition, timeout, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pump(1);
    });
  }

  // Runs the manual loop and Qt's events until the condition holds; false after the timeout.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = pellmoor::testing::patience) {
    return pellmoor::testing::runLoopAndEventsUntil(loop, condition, timeout);
  }

  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  std::unique_ptr<SessionManager> manager;
};

} // namespace tavrin::window::testing
