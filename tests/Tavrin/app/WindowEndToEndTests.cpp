// The main window end to end on an X server: the real application model and window, three live
// panes (a shell, the test double of the agent, a shell), the agent's hooks running the real
// skerrit against the real hook server. The agent asks twice; the first request is allowed
// with a click on the banner's Allow, the second with the banner's key in that pane; clicks
// and keys within the guard or in another pane answer nothing.
#include "AppTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/window/PermissionBanner.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Tavrin/window/WorkspaceView.hpp"
#include "tests/Tavrin/sessions/FakeAgentSupport.hpp"
#include "tests/support/QtWait.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using testing::processLoop;
using window::BannerControl;

QApplication& xApplication() {
  static QApplication* application = [] {
    static int argc = 1;
    static char name[] = "tavrin_app_window_end_to_end_tests";
    static char* argv[] = {name, nullptr};
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    return new QApplication(argc, argv);
  }();
  return *application;
}

using tavrin::testing::jsonLines;

class WindowEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    xApplication();
    for (const auto& folder : {support, bin, home, project}) fs::create_directories(folder);
    tavrin::testing::putAgentOnPath(PELLMOOR_FAKE_CLAUDE, bin, home);

    AppPaths::Locations locations{
        support,  root / "caches", root / "uploads", root / "worktrees", fs::path(SKERRIT_PATH),
        "/bin/sh"};
    AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = PreparedPaths{AppPaths(locations), std::nullopt, false};
    launch.defaults = std::make_shared<MemorySettings>();
    launch.isApplicationActive = [] { return true; };
    launch.terminalFactory = window::viewTerminalFactory(nullptr);
    model = std::make_unique<AppModel>(std::move(launch));
    model->launcher().environment = [this] { return environment; };
    view = RootView::open(*model);
    view->resize(1400, 700);
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.data()));
  }

  void TearDown() override {
    delete view.data();
    const auto leaders = model->paneProcessGroups();
    model->shutdown();
    endProcessGroups(leaders, 0ms);
    EXPECT_TRUE(waitFor([&] { return model->panesStillRunning() == 0; }));
    model.reset();
    pump();
  }

  bool waitFor(const std::function<bool()>& condition) {
    return pellmoor::testing::runLoopAndEventsUntil(loop, condition);
  }

  void pump() {
    for (int i = 0; i < 20; ++i) {
      loop.runUntil([] { return false; }, 5ms);
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // How many PermissionRequest hooks printed an allow and ended well.
  int allowed() {
    int count = 0;
    for (auto& run : jsonLines(hookLog))
      if (run["event"] == "PermissionRequest" && run["status"] == 0 &&
          run["stdout"].get<std::string>().find("allow") != std::string::npos)
        ++count;
    return count;
  }

  window::TerminalPane* pane(const ossel::Uuid& id) {
    return view->workspaceView() ? view->workspaceView()->pane(id) : nullptr;
  }

  QWidget* terminalOf(const ossel::Uuid& id) {
    return window::ViewPaneTerminal::of(*model->manager().pty(id))->view();
  }

  pellmoor::testing::TemporaryFolder root;
  fs::path support = root / "support";
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path project = root / "project";
  fs::path hookLog = root / "hooks.jsonl";
  Environment environment{
      {"HOME", home.string()},
      {"PATH", "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TERM", "xterm-256color"},
      {"FAKE_CLAUDE_HOOK_OUTPUT", hookLog.string()},
      {"FAKE_CLAUDE_EVENTS", "SessionStart,PermissionRequest,PermissionRequest,Stop"}};
  vantrel::ManualRunLoop& loop = processLoop();
  std::unique_ptr<AppModel> model;
  QPointer<RootView> view;
};

TEST_F(WindowEndToEndTest, TheMiddleAgentIsAllowedFromItsBannerByClickAndByKey) {
  auto& manager = model->manager();
  const auto left = model->launcher().createPane(
      {"left", project.string(), AgentKind::shell, std::nullopt, std::nullopt});
  const auto middle = *manager.splitPane(left, SplitAxis::horizontal, AgentKind::claude);
  const auto right = *manager.splitPane(middle.id(), SplitAxis::horizontal, AgentKind::shell);
  ASSERT_TRUE(waitFor([&] { return manager.permissions().findPending(middle.id()).has_value(); }));
  ASSERT_TRUE(waitFor([&] {
    auto* shown = pane(middle.id());
    return shown && shown->permissionBanner();
  }));
  EXPECT_EQ(manager.selectedWorkspace()->layout.leafIds(),
            (std::vector<ossel::Uuid>{left, middle.id(), right.id()}));

  // The banner is in that pane only, with the amber border while it is not focused.
  auto* asking = pane(middle.id());
  EXPECT_EQ(pane(left)->permissionBanner(), nullptr);
  EXPECT_EQ(pane(right.id())->permissionBanner(), nullptr);
  EXPECT_FALSE(asking->isFocusedPane());
  EXPECT_EQ(asking->border().opacity, 0.8);
  auto* banner = asking->permissionBanner();
  EXPECT_EQ(banner->content().headline, "Allow Bash?");

  // Within the guard a click on Allow does nothing; neither does the key in another pane.
  QTest::mouseClick(banner->control(BannerControl::allow), Qt::LeftButton);
  pump();
  QTest::mouseClick(terminalOf(right.id()), Qt::LeftButton);
  pump();
  loop.advance(500ms);
  QTest::keyClick(terminalOf(right.id()), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  pump();
  EXPECT_EQ(allowed(), 0);
  EXPECT_TRUE(manager.permissions().findPending(middle.id()));

  // After the guard a click allows; skerrit prints allow and ends well; the banner goes.
  const auto first = manager.permissions().findPending(middle.id())->id;
  QTest::mouseClick(banner->control(BannerControl::allow), Qt::LeftButton);
  // The click took the keyboard to the button; the answer gives it to the pane's terminal.
  EXPECT_EQ(QApplication::focusWidget(), terminalOf(middle.id()));
  pump();
  EXPECT_TRUE(asking->isFocusedPane());
  EXPECT_EQ(QApplication::focusWidget(), terminalOf(middle.id()));
  ASSERT_TRUE(waitFor([&] { return allowed() == 1; }));

  // The agent asks again: the banner shows the new request and starts its guard anew.
  ASSERT_TRUE(waitFor([&] {
    auto pending = manager.permissions().findPending(middle.id());
    return pending && pending->id != first && asking->permissionBanner() &&
           asking->permissionBanner()->request().id == pending->id;
  }));
  QTest::mouseClick(terminalOf(middle.id()), Qt::LeftButton);
  pump();
  EXPECT_TRUE(asking->isFocusedPane());
  EXPECT_EQ(asking->border().opacity, 0.55);
  QTest::keyClick(terminalOf(middle.id()), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  pump();
  EXPECT_EQ(allowed(), 1);
  loop.advance(500ms);
  QTest::keyClick(terminalOf(middle.id()), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(waitFor([&] { return allowed() == 2; }));
  ASSERT_TRUE(waitFor([&] { return asking->permissionBanner() == nullptr; }));
  // The other panes' terminals kept running in their own containers.
  EXPECT_EQ(terminalOf(left)->parentWidget(), pane(left)->host());
}

} // namespace
} // namespace tavrin::app
