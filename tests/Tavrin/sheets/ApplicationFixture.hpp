// The real application model and main window over a temporary support folder and home, on the
// loop that outlives every test: what the sheets' end-to-end tests stand on.
#pragma once

#include "SheetsTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "tests/support/QtWait.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QApplication>
#include <QPointer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tavrin::sheets::testing {

class ApplicationFixture : public ::testing::Test {
protected:
  // The agent's test double as `claude` on the login shell's PATH, signed in as
  // me@example.com.
  void installAgent() {
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_symlink(PELLMOOR_FAKE_CLAUDE, bin / "claude");
    std::ofstream(home / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
    std::ofstream(home / ".claude.json") << R"({"oauthAccount":{"emailAddress":"me@example.com"}})";
  }

  // Makes the model and opens its main window; `adjust` sees the launch before the model does.
  void openApplication(const std::function<void(app::AppModel::Launch&)>& adjust = {}) {
    for (const auto& made : {support, home}) fs::create_directories(made);
    setenv("HOME", home.c_str(), 1);
    AppPaths::Locations locations{
        support,  root / "caches", root / "uploads", root / "worktrees", fs::path(SKERRIT_PATH),
        "/bin/sh"};
    app::AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = app::PreparedPaths{AppPaths(locations), std::nullopt, false};
    launch.defaults = defaults;
    launch.isApplicationActive = [] { return true; };
    launch.terminalFactory = window::viewTerminalFactory(nullptr);
    if (adjust) adjust(launch);
    model = std::make_unique<app::AppModel>(std::move(launch));
    model->launcher().environment = [this] { return environment; };
    // A user who is not root, whoever runs the tests.
    model->launcher().agentRefusesBypass = [] { return false; };
    view = app::RootView::open(*model);
    view->resize(1200, 760);
    pump();
  }

  // Closes the window, ends every pane's processes and waits for them before the model goes.
  void closeApplication() {
    closeMainWindows();
    const auto leaders = model->paneProcessGroups();
    model->shutdown();
    app::endProcessGroups(leaders, std::chrono::milliseconds(0));
    EXPECT_TRUE(waitFor([&] { return model->panesStillRunning() == 0; }));
    // A request to show the window while none is open opens another, which must not outlive
    // the model either (the application deletes every window before its model, too).
    closeMainWindows();
    model.reset();
    pump();
  }

  static void closeMainWindows() {
    std::vector<QPointer<QWidget>> views;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (dynamic_cast<app::RootView*>(widget)) views.emplace_back(widget);
    for (auto& view : views) delete view.data();
  }

  bool waitFor(const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    return pellmoor::testing::runLoopAndEventsUntil(loop, condition, limit);
  }

  void pump() {
    for (int i = 0; i < 10; ++i) {
      loop.runUntilIdle();
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  pellmoor::testing::TemporaryFolder root;
  fs::path support = root / "support";
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  Environment environment{{"HOME", home.string()},
                          {"PATH", "/usr/bin:/bin"},
                          {"LANG", "C.UTF-8"},
                          {"TERM", "xterm-256color"}};
  std::shared_ptr<MemorySettings> defaults = std::make_shared<MemorySettings>();
  vantrel::ManualRunLoop& loop = processLoop();
  std::unique_ptr<app::AppModel> model;
  QPointer<app::RootView> view;
};

} // namespace tavrin::sheets::testing
