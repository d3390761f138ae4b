// The window's look against committed images (the view tests' tolerance), at the scale the run
// gives: the empty state, a workspace of three panes with fixed output and a permission
// banner, and a busy sidebar, the dots' motion frozen; a banner half-way in, a pane's rounded
// corners and the dots part-way through their motion, on the hand-set clocks.
#include "Tavrin/window/BannerSlot.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/Motion.hpp"
#include "Tavrin/window/RootWindow.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Vantrel/view/TerminalFindBar.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "WindowTestSupport.hpp"
#include "tests/Vantrel/view/GoldenImage.hpp"
#include "tests/support/LayoutCheck.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <csignal>
#include <gtest/gtest.h>

namespace tavrin::window {
namespace {

using namespace testing;
using ossel::AgentStatus;

std::string goldenName(const QWidget& widget, const std::string& name) {
  // Kept beside the terminal view's goldens.
  return "window-" + name + (widget.devicePixelRatioF() >= 2 ? "@2x" : "");
}

class GoldenWindow : public WindowFixture {
protected:
  GoldenWindow() : model(*manager), window(model, phone) {
    DotTicker::shared().setFrozen(true);
    // The offscreen screen is smaller than the picture: a window never opens larger than its
    // screen, so it is made larger once placed, as a user may drag it.
    window.show();
    window.resize(1280, 720);
  }
  ~GoldenWindow() override { DotTicker::shared().setFrozen(false); }

  QImage render() {
    pump();
    // Banners at rest.
    for (auto* widget : window.findChildren<QWidget*>())
      if (auto* pane = dynamic_cast<TerminalPane*>(widget))
        if (auto* motion = pane->bannerSlot()->motion()) motion->setCurrentTime(motion->duration());
    for (auto* view : window.findChildren<vantrel::TerminalView*>()) {
      QCoreApplication::processEvents();
      view->handleFrameTick();
    }
    pump();
    return window.grab().toImage();
  }

  RecordingWindowModel model;
  RecordingPhone phone;
  RootWindow window;
};

TEST_F(GoldenWindow, EmptyState) {
  const auto result = vantrel::testing::compareWithGolden(render(), goldenName(window, "empty"));
  EXPECT_TRUE(result.passed) << result.message;
}

TEST_F(GoldenWindow, ThreePanesWithAPermissionBanner) {
  const auto left = addPane(ossel::AgentKind::shell, "build");
  const auto middle = addPane(ossel::AgentKind::claude, "agent");
  const auto right = addPane(ossel::AgentKind::shell, "logs");
  showWorkspace(
      PaneNode::split(SplitAxis::horizontal,
                      {PaneNode::leaf(left), PaneNode::leaf(middle), PaneNode::leaf(right)}),
      left);
  // The sidebar shows the folder: one that is the same on every run.
  auto shown = *manager->selectedWorkspace();
  shown.cwd = "/srv/projects/app";
  manager->replaceWorkspace(shown);
  setStatus(middle, AgentStatus::waitingPermission);
  setStatus(right, AgentStatus::running);
  HookPeer peer;
  auto pending = request(middle);
  pending.summary = "rm -rf build";
  manager->permissions().add(pending, peer.reply);
  pump();
  const char* output[] = {"\x1b[?25l$ make\r\n\x1b[32mok\x1b[0m all targets",
                          "\x1b[?25l\x1b[1mPlan\x1b[0m\r\n1. clean the build",
                          "\x1b[?25ltail -f app.log\r\nstarted"};
  const ossel::Uuid ids[] = {left, middle, right};
  for (int i = 0; i < 3; ++i)
    ViewPaneTerminal::of(*manager->pty(ids[i]))->view()->feed(std::string_view(output[i]));
  const auto result =
      vantrel::testing::compareWithGolden(render(), goldenName(window, "three-panes"));
  EXPECT_TRUE(result.passed) << result.message;
  manager->permissions().cancelSession(middle);
}

// A permission banner a fifth of the way into its rise, stepped by hand: lower than at rest and
// faded, its bottom cut by the pane's edge; and the pane's corners cut round.
TEST_F(GoldenWindow, ABannerRisingIntoARoundedPane) {
  if (reduceMotion()) GTEST_SKIP() << "the desktop asks for still interfaces";
  window.resize(760, 420);
  const auto agent = addPane(ossel::AgentKind::claude, "agent");
  showWorkspace(PaneNode::leaf(agent), agent);
  auto shown = *manager->selectedWorkspace();
  shown.cwd = "/srv/projects/app";
  manager->replaceWorkspace(shown);
  setStatus(agent, AgentStatus::waitingPermission);
  pump();
  ViewPaneTerminal::of(*manager->pty(agent))->view()->feed("\x1b[?25l$ make clean");
  HookPeer peer;
  auto pending = request(agent);
  pending.summary = "rm -rf build";
  manager->permissions().add(pending, peer.reply);
  pump();
  TerminalPane* pane = nullptr;
  for (auto* widget : window.findChildren<QWidget*>())
    if (!pane) pane = dynamic_cast<TerminalPane*>(widget);
  ASSERT_NE(pane, nullptr);
  QVariantAnimation* motion = pane->bannerSlot()->motion();
  ASSERT_NE(motion, nullptr) << "the banner enters in motion";
  motion->pause();
  motion->setCurrentTime(BannerSlot::motionMs / 5);
  for (auto* view : window.findChildren<vantrel::TerminalView*>()) view->handleFrameTick();
  QApplication::processEvents();
  const auto result = vantrel::testing::compareWithGolden(pane->parentWidget()->grab().toImage(),
                                                          goldenName(window, "banner-rising"));
  EXPECT_TRUE(result.passed) << result.message;
  manager->permissions().cancelSession(agent);
}

// Every status's dot and pill 0.7 s into its motion: the working dot half-faded, the ring of
// those that need the user half-grown and fading, the glow of all but the idle one.
TEST_F(GoldenWindow, StatusDotsPartWayThroughTheirMotion) {
  if (reduceMotion()) GTEST_SKIP() << "the desktop asks for still interfaces";
  window.hide();
  QWidget strip;
  strip.setAutoFillBackground(true);
  auto* row = new QHBoxLayout(&strip);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  for (auto status : {AgentStatus::idle, AgentStatus::running, AgentStatus::waitingPermission,
                      AgentStatus::waitingInput, AgentStatus::done, AgentStatus::error}) {
    row->addWidget(new StatusDot(status, 10, &strip));
    row->addWidget(new StatusPill(status, &strip));
  }
  // Wide enough for every pill's words whatever a new window's width is capped at.
  strip.resize(strip.sizeHint());
  strip.show();
  pump();
  DotTicker::shared().setManualSeconds(0.7);
  const auto result =
      vantrel::testing::compareWithGolden(strip.grab().toImage(), goldenName(strip, "status-dots"));
  EXPECT_TRUE(result.passed) << result.message;
}

TEST_F(GoldenWindow, Sidebar) {
  window.hide();
  ModelSignals modelSignals(*manager);
  MemorySettings defaults;
  SidebarView sidebar(model, modelSignals, &defaults);
  sidebar.resize(290, 640);
  const auto client = ossel::Uuid::random(), archive = ossel::Uuid::random();
  manager->setFolders({ossel::WorkspaceFolder(client, "Client work", ossel::WorkspaceColor::teal),
                       ossel::WorkspaceFolder(archive, "Archive", std::nullopt)});
  std::vector<Workspace> list;
  auto add = [&](std::string title, std::vector<std::pair<AgentStatus, std::string>> panes,
                 auto&& edit) {
    std::vector<PaneNode> leaves;
    for (auto& [status, message] : panes) {
      const auto pane = addPane(ossel::AgentKind::claude, title + " pane");
      ossel::AgentSession::Changes changes;
      changes.status = status;
      changes.lastMessage = message.empty() ? ossel::FieldUpdate<std::string>::clear()
                                            : ossel::FieldUpdate<std::string>::set(message);
      changes.gitBranch = ossel::FieldUpdate<std::string>::set("main");
      manager->updateSession(pane, changes);
      leaves.push_back(PaneNode::leaf(pane));
    }
    Workspace w;
    w.id = ossel::Uuid::random();
    w.title = std::move(title);
    w.cwd = "/srv/projects/" + w.title;
    w.layout = leaves.size() == 1 ? leaves.front() : PaneNode::split(SplitAxis::horizontal, leaves);
    edit(w);
    list.push_back(w);
  };
  add("release", {{AgentStatus::running, ""}}, [](Workspace& w) { w.isPinned = true; });
  add("api", {{AgentStatus::waitingPermission, "Wants to run npm test"}},
      [&](Workspace& w) { w.folderId = client; });
  add("web", {{AgentStatus::done, "All checks pass"}, {AgentStatus::running, ""}},
      [&](Workspace& w) {
        w.folderId = client;
        w.color = ossel::WorkspaceColor::pink;
      });
  add("old", {{AgentStatus::waitingInput, ""}}, [&](Workspace& w) {
    w.folderId = archive;
    w.isUnread = true;
  });
  add("notes", {{AgentStatus::idle, ""}}, [](Workspace&) {});
  add("shell", {{AgentStatus::error, "Process exited (1)"}},
      [](Workspace& w) { w.isUnread = true; });
  manager->setWorkspaces(list);
  manager->setCollapsedFolderIds({archive});
  manager->setSelectedWorkspaceId(list[4].id);
  sidebar.show();
  pump();
  const auto result =
      vantrel::testing::compareWithGolden(sidebar.grab().toImage(), goldenName(sidebar, "sidebar"));
  EXPECT_TRUE(result.passed) << result.message;
}

// The window's bars and banners at the desktop fonts 9, 12.5 and 24 points, the window made after
// the font is set as at a start: pane headers with every item, a permission banner, a plan
// banner, an ended pane's banner and the find bar. Nothing cut or overlapping, every button whole.
class BarLayouts : public WindowFixture {
protected:
  BarLayouts() : model(*manager), original(QApplication::font()) {
    DotTicker::shared().setFrozen(true);
  }
  ~BarLayouts() override {
    shown.reset();
    DotTicker::shared().setFrozen(false);
    QApplication::setFont(original);
  }
  RecordingWindowModel model;
  RecordingPhone phone;
  QFont original;
  std::unique_ptr<RootWindow> shown;
};

TEST_F(BarLayouts, BarsAndBannersFitAtEveryDesktopFont) {
  for (double points : {9.0, 12.5, 24.0}) {
    const std::string at = std::to_string(points) + " pt";
    SCOPED_TRACE(at);
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    shown = std::make_unique<RootWindow>(model, phone);
    shown->show();
    shown->resize(1280, 720);
    const auto asking = addPane(ossel::AgentKind::claude, "an agent with a long title");
    const auto planning = addPane(ossel::AgentKind::claude, "planner");
    const auto ended = addPane(ossel::AgentKind::shell, "ended");
    manager->setWorkspaces({});
    // Two columns: the test's screen leaves room for two panes side by side, not three.
    showWorkspace(PaneNode::split(SplitAxis::horizontal,
                                  {PaneNode::leaf(asking),
                                   PaneNode::split(SplitAxis::vertical, {PaneNode::leaf(planning),
                                                                         PaneNode::leaf(ended)})}),
                  asking);
    auto workspace = *manager->selectedWorkspace();
    workspace.cwd = "/srv/projects/app";
    manager->replaceWorkspace(workspace);
    ossel::AgentSession::Changes changes;
    changes.status = AgentStatus::waitingPermission;
    changes.gitBranch = ossel::FieldUpdate<std::string>::set("main");
    changes.permissionMode = ossel::ClaudePermissionMode::acceptEdits;
    manager->updateSession(asking, changes);
    manager->updateSession(planning, changes);
    HookPeer askPeer, planPeer;
    auto ask = request(asking);
    ask.summary = "rm -rf build && make all";
    manager->permissions().add(ask, askPeer.reply);
    auto plan = request(planning, "ExitPlanMode");
    plan.plan = ossel::PlanProposal("# Ship it", std::nullopt);
    manager->permissions().add(plan, planPeer.reply);
    ASSERT_TRUE(waitUntil([&] { return manager->pty(ended)->childProcessId() > 0; }));
    ::kill(manager->pty(ended)->childProcessId(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return manager->exited().contains(ended); }));
    for (const auto& id : {asking, planning})
      ViewPaneTerminal::of(*manager->pty(id))->view()->feed(std::string_view("\x1b[?25l"));
    ViewPaneTerminal::of(*manager->pty(asking))->view()->showFindBar(false);
    pump();
    for (auto* widget : shown->findChildren<QWidget*>())
      if (auto* pane = dynamic_cast<TerminalPane*>(widget))
        if (auto* motion = pane->bannerSlot()->motion()) motion->setCurrentTime(motion->duration());
    for (auto* view : shown->findChildren<vantrel::TerminalView*>()) view->handleFrameTick();
    pump();
    // The offscreen screen is smaller than the window: a minimum that grew with the panes (the
    // toolbar's icons grow with the font) shrank it to the screen, so it is dragged larger again.
    shown->resize(1280, 720);
    pump();
    pellmoor::test::LayoutRules rules;
    rules.skip = [](const QWidget* widget) {
      return dynamic_cast<const vantrel::TerminalView*>(widget->parentWidget()) &&
             !dynamic_cast<const vantrel::view::TerminalFindBarView*>(widget);
    };
    for (const auto& problem : pellmoor::test::layoutProblems(shown.get(), rules))
      ADD_FAILURE() << at << ": " << problem;
    manager->permissions().cancelSession(asking);
    manager->permissions().cancelSession(planning);
    manager->closeWorkspace(workspace.id);
    shown.reset();
    pump();
  }
}

} // namespace
} // namespace tavrin::window
