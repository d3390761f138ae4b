// Terminal panes: header, border, banners, clicks, focus, and one pane process's view moving
// between containers; the pane tree reconciled into splitters.
#include "Tavrin/sessions/PasteText.hpp"
#include "Tavrin/window/BannerSlot.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/PaneHeader.hpp"
#include "Tavrin/window/PermissionBanner.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Tavrin/window/WorkspaceView.hpp"
#include "Vantrel/view/TerminalFindBar.hpp"
#include "WindowTestSupport.hpp"
#include "tests/support/ThreadSyscall.hpp"
#include "tests/support/Wait.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::window {
namespace {

using namespace testing;
using ossel::AgentKind;
using ossel::AgentStatus;
using C = BannerControl;

class PaneTest : public WindowFixture {
protected:
  PaneTest() : modelSignals(*manager) {}

  bool childRuns(const ossel::Uuid& id) {
    auto pane = manager->pty(id);
    return pane && pane->childProcessId() > 0 && ::kill(pane->childProcessId(), 0) == 0;
  }

  // A shell pane in the test folder running `sh -c script`, on the view's own terminal.
  ossel::Uuid startShellScript(const std::string& script) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, "sh", folder.path().string(), AgentKind::shell,
                               AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                               std::nullopt);
    manager->startPane(record, PaneCommand{"/bin/sh", {"-c", script}, std::nullopt});
    return id;
  }

  // As the broker marks a request whose hook tool hung up unanswered: left to the agent's
  // prompt.
  void leaveToPrompt(const std::string& requestId) {
    auto list = manager->permissions().pending();
    for (auto& p : list)
      if (p.id == requestId) p.inTerminal = true;
    manager->permissions().setPending(std::move(list));
  }

  ModelSignals modelSignals;
};

TEST_F(PaneTest, TheBorderFollowsFocusAndPermission) {
  struct Case {
    bool focused;
    AgentStatus status;
    QColor colour;
    double opacity;
  };
  const QColor amber = statusColor(AgentStatus::waitingPermission).toQColor();
  const QColor accent = Theme::accent.toQColor();
  const Case cases[] = {
      {true, AgentStatus::waitingPermission, amber, 0.55},
      {true, AgentStatus::running, accent, 0.55},
      {false, AgentStatus::waitingPermission, amber, 0.8},
      {false, AgentStatus::idle, accent, 0},
  };
  const auto id = addPane();
  TerminalPane pane(modelSignals, nullptr, id);
  for (const auto& c : cases) {
    EXPECT_EQ(paneBorder(c.focused, c.status), (PaneBorder{c.colour, c.opacity}));
    setStatus(id, c.status);
    pane.setFocusedPane(c.focused);
    pump();
    EXPECT_EQ(pane.border(), (PaneBorder{c.colour, c.opacity}));
  }
}

TEST_F(PaneTest, AMissingRecordOrProcessShowsNothing) {
  TerminalPane pane(modelSignals, nullptr, ossel::Uuid::random());
  pane.resize(400, 300);
  pane.show();
  pump();
  EXPECT_FALSE(pane.isShowingContent());
  EXPECT_FALSE(pane.header()->isVisibleTo(&pane));

  const auto id = addPane();
  TerminalPane closing(modelSignals, nullptr, id);
  closing.show();
  pump();
  EXPECT_TRUE(closing.isShowingContent());
  manager->closeSession(id);
  pump();
  EXPECT_FALSE(closing.isShowingContent());
}

TEST_F(PaneTest, TheHeaderShowsWhatTheRecordHolds) {
  const auto id = addPane(AgentKind::shell, "tests");
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(900, 300);
  pane.show();
  pump();
  auto* header = pane.header();
  EXPECT_EQ(header->agentIcon()->symbol(), "terminal");
  EXPECT_EQ(header->title()->text(), "tests");
  EXPECT_FALSE(header->branch()->isVisibleTo(header));
  EXPECT_FALSE(header->modeBadge()->isVisibleTo(header));
  EXPECT_FALSE(header->account()->isVisibleTo(header));
  EXPECT_FALSE(header->phoneBadge()->isVisibleTo(header));
  EXPECT_FALSE(header->lastMessage()->isVisibleTo(header));
  EXPECT_EQ(header->splitRightButton()->toolTip(), "Split right (Ctrl+Shift+D)");

  struct Mode {
    ossel::ClaudePermissionMode mode;
    std::optional<std::string> text;
  };
  const Mode modes[] = {
      {ossel::ClaudePermissionMode::defaultMode, std::nullopt},
      {ossel::ClaudePermissionMode::acceptEdits, "Accept edits"},
      {ossel::ClaudePermissionMode::autoMode, "Auto"},
      {ossel::ClaudePermissionMode::plan, "Plan only"},
      {ossel::ClaudePermissionMode::bypassPermissions, "Bypass"},
      {ossel::ClaudePermissionMode::dontAsk, "Don't ask"},
  };
  for (const auto& m : modes) EXPECT_EQ(permissionModeText(m.mode), m.text);

  ossel::AgentSession::Changes changes;
  changes.gitBranch = ossel::FieldUpdate<std::string>::set("main");
  changes.status = AgentStatus::waitingInput;
  changes.lastMessage = ossel::FieldUpdate<std::string>::set(std::string(500, 'w') + " <b>end</b>");
  changes.permissionMode = ossel::ClaudePermissionMode::bypassPermissions;
  manager->updateSession(id, changes);
  manager->setRemoteSize(PaneDimensions{48, 20}, id);
  pump();
  EXPECT_EQ(header->branch()->text(), "main");
  EXPECT_EQ(header->pill()->text(), "Your turn");
  EXPECT_EQ(header->modeBadge()->text(), "Bypass");
  EXPECT_EQ(header->phoneBadge()->text(), "48×20");
  EXPECT_TRUE(header->lastMessage()->text().endsWith("<b>end</b>"));
  EXPECT_TRUE(header->lastMessage()->shownText().endsWith("…"));
  EXPECT_LE(header->lastMessage()->height(), header->height());

  // Outside text shows in one line, in its own order.
  ossel::AgentSession::Changes outside;
  outside.gitBranch = ossel::FieldUpdate<std::string>::set("fix\u2066\nnext");
  outside.lastMessage = ossel::FieldUpdate<std::string>::set("\u202Eexe.txt evil\r\nmore");
  outside.title = "\u202Bname\u202C\nsecond";
  manager->updateSession(id, outside);
  pump();
  EXPECT_EQ(header->title()->text(), "name second");
  EXPECT_EQ(header->branch()->text(), "fix next");
  EXPECT_EQ(header->lastMessage()->text(), "exe.txt evil more");

  // The badge's return arrow gives the pane back its own size.
  header->phoneBadge()->restoreButton()->click();
  pump();
  EXPECT_FALSE(manager->remoteSizes().contains(id));
  EXPECT_FALSE(header->phoneBadge()->isVisibleTo(header));
}

// From wide to narrower than the smallest pane, the header keeps its buttons whole and inside
// it and never overlaps its items: the texts elide, then the account, the branch and the pill
// give way, in that order. Its least width never raises the smallest pane.
TEST_F(PaneTest, ANarrowHeaderDropsItsSecondaryItemsAndKeepsItsButtons) {
  const auto id = addPane(AgentKind::claude, "a title far too long for a narrow pane header");
  ossel::AgentSession::Changes changes;
  changes.gitBranch = ossel::FieldUpdate<std::string>::set("feature/a-branch-with-a-long-name");
  changes.lastMessage = ossel::FieldUpdate<std::string>::set("working through the whole list");
  changes.status = AgentStatus::waitingPermission;
  manager->updateSession(id, changes);
  TerminalPane pane(modelSignals, nullptr, id);
  pane.show();
  pump();
  auto* header = pane.header();
  EXPECT_LE(header->minimumSizeHint().width(), minimumPaneWidth);
  struct Case {
    int width;
    bool branch;
    std::optional<bool> pill; // unset: either, as the fonts have it
  };
  const Case cases[] = {{1400, true, true},
                        {420, true, true},
                        {260, false, std::nullopt},
                        {minimumPaneWidth, false, std::nullopt},
                        {header->minimumSizeHint().width(), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    pane.resize(c.width, 300);
    pump();
    ASSERT_EQ(header->width(), c.width);
    EXPECT_EQ(header->branch()->isVisibleTo(header), c.branch);
    if (c.pill) {
      EXPECT_EQ(header->pill()->isVisibleTo(header), *c.pill);
    }
    EXPECT_TRUE(header->title()->isVisibleTo(header));
    int right = 0;
    for (QWidget* item :
         {static_cast<QWidget*>(header->title()), static_cast<QWidget*>(header->branch()),
          static_cast<QWidget*>(header->pill()), static_cast<QWidget*>(header->splitRightButton()),
          static_cast<QWidget*>(header->splitDownButton()),
          static_cast<QWidget*>(header->closeButton())}) {
      if (!item->isVisibleTo(header)) continue;
      EXPECT_GE(item->geometry().left(), right);
      EXPECT_TRUE(header->rect().contains(item->geometry()));
      right = item->geometry().right();
    }
    for (auto* button :
         {header->splitRightButton(), header->splitDownButton(), header->closeButton()})
      EXPECT_EQ(button->size(), QSize(22, 20));
    if (c.width == 1400) {
      EXPECT_EQ(header->title()->shownText(), header->title()->text());
      EXPECT_EQ(header->branch()->shownText(), header->branch()->text());
    } else if (!c.branch) {
      EXPECT_TRUE(header->title()->shownText().endsWith("…"));
    }
  }
}

// The rows of a button's icon that are drawn, between the first and the last painted row.
int inkHeight(QWidget& button) {
  const QImage image = button.grab().toImage();
  const QRgb empty = image.pixel(0, 0);
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != empty) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  return top < 0 ? 0 : static_cast<int>((bottom - top + 1) / image.devicePixelRatio());
}

// The header's buttons and their icons grow with the desktop font as its title does: at a large
// font they are at least as tall as the title's capitals, their icons as large beside the title
// as at the font the look is drawn around, and a header too narrow for everything cuts its title,
// not its buttons.
TEST_F(PaneTest, TheHeaderButtonsGrowWithTheDesktopFont) {
  const auto id = addPane(AgentKind::claude, "a title far too long for a narrow pane header");
  struct Measure {
    int capHeight;
    std::vector<int> ink;
  };
  std::vector<Measure> measured;
  // The 13-pixel font the look is drawn around, then the largest desktop font.
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "24 pt" : "13 px");
    const DesktopFontScope font(large);
    {
      TerminalPane pane(modelSignals, nullptr, id);
      pane.resize(1400, 400);
      pane.show();
      pump();
      auto* header = pane.header();
      const int capHeight = header->title()->fontMetrics().capHeight();
      Measure measure{capHeight, {}};
      for (QWidget* button : {static_cast<QWidget*>(header->splitRightButton()),
                              static_cast<QWidget*>(header->splitDownButton()),
                              static_cast<QWidget*>(header->closeButton())}) {
        EXPECT_GE(button->height(), capHeight);
        EXPECT_TRUE(header->rect().contains(button->geometry()));
        measure.ink.push_back(inkHeight(*button));
      }
      measured.push_back(measure);
      // Narrow: the title gives way with an ellipsis, the buttons stay whole.
      pane.resize(header->minimumSizeHint().width(), 400);
      pump();
      EXPECT_TRUE(header->title()->shownText().endsWith(QChar(0x2026)));
      for (QWidget* button : {static_cast<QWidget*>(header->splitRightButton()),
                              static_cast<QWidget*>(header->splitDownButton()),
                              static_cast<QWidget*>(header->closeButton())}) {
        EXPECT_TRUE(header->rect().contains(button->geometry()));
        EXPECT_GE(button->geometry().left(), header->title()->geometry().right());
      }
    }
  }
  ASSERT_EQ(measured.size(), 2u);
  ASSERT_GT(measured[1].capHeight, measured[0].capHeight * 3 / 2);
  for (std::size_t i = 0; i < measured[0].ink.size(); ++i) {
    SCOPED_TRACE(i);
    // Beside the title as large as at the reference font, but for the rounding of a 12-pixel
    // icon's edges.
    const double usual = static_cast<double>(measured[0].ink[i]) / measured[0].capHeight;
    EXPECT_GE(measured[1].ink[i], 0.9 * usual * measured[1].capHeight);
  }
}

TEST_F(PaneTest, HeaderButtonsSplitAndClose) {
  const auto id = addPane(AgentKind::shell);
  showWorkspace(PaneNode::leaf(id), id);
  TerminalPane pane(modelSignals, nullptr, id);
  pane.header()->splitRightButton()->click();
  pump();
  auto workspace = manager->workspaceContaining(id);
  ASSERT_TRUE(workspace);
  ASSERT_EQ(workspace->layout.leafIds().size(), 2u);
  EXPECT_EQ(workspace->layout.axis(), SplitAxis::horizontal);
  const auto added = workspace->layout.leafIds()[1];
  EXPECT_EQ(manager->session(added)->agent(), AgentKind::shell);
  pane.header()->splitDownButton()->click();
  pump();
  EXPECT_EQ(manager->workspaceContaining(id)->layout.leafIds().size(), 3u);
  pane.header()->closeButton()->click();
  pump();
  EXPECT_FALSE(manager->workspaceContaining(id));
  EXPECT_FALSE(manager->session(id));
}

// Narrower than the header's least width, as a restored workspace can make a pane: the icon goes
// first, then the split buttons fold into one menu button whose items still split, then the
// margins close up and the title gives way to its first letter, then the menu goes, and a header
// narrower than close shows close alone, shrunk to it. Close stays, and no button leaves the
// header or meets another.
TEST_F(PaneTest, ANarrowerHeaderFoldsItsSplitsIntoAMenuAndKeepsClose) {
  const auto id = addPane(AgentKind::claude, "a title far too long for a narrow pane header");
  showWorkspace(PaneNode::leaf(id), id);
  // Inside a window, as in a workspace: a child is not held to its layout's least size.
  QWidget holder;
  holder.resize(800, 400);
  auto* pane = new TerminalPane(modelSignals, nullptr, id, &holder);
  holder.show();
  pump();
  auto* header = pane->header();
  const int least = header->minimumSizeHint().width();
  const int close = header->closeButton()->width();
  struct Case {
    int width;
    bool icon;
    bool splits;
    bool menu;
    bool title;
  };
  const Case cases[] = {
      {least, true, true, false, true},        {least - 20, false, true, false, true},
      {110, false, false, true, true},         {80, false, false, true, true},
      {64, false, false, false, true},         {close + 4, false, false, false, false},
      {close - 6, false, false, false, false}, {6, false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    pane->setGeometry(0, 0, c.width, 300);
    pump();
    ASSERT_EQ(header->width(), c.width);
    EXPECT_EQ(header->agentIcon()->isVisibleTo(header), c.icon);
    EXPECT_EQ(header->moreButton()->isVisibleTo(header), c.menu);
    EXPECT_EQ(header->splitRightButton()->isVisibleTo(header), c.splits);
    EXPECT_EQ(header->splitDownButton()->isVisibleTo(header), c.splits);
    EXPECT_EQ(header->title()->isVisibleTo(header), c.title);
    EXPECT_TRUE(header->closeButton()->isVisibleTo(header));
    EXPECT_EQ(header->title()->toolTip(), header->title()->text());
    // Never less than the name's first letter.
    if (c.title) EXPECT_TRUE(header->title()->shownText().startsWith("a"));
    QRect before;
    for (QWidget* item :
         {static_cast<QWidget*>(header->title()), static_cast<QWidget*>(header->splitRightButton()),
          static_cast<QWidget*>(header->splitDownButton()),
          static_cast<QWidget*>(header->moreButton()),
          static_cast<QWidget*>(header->closeButton())}) {
      if (!item->isVisibleTo(header)) continue;
      EXPECT_TRUE(header->rect().contains(item->geometry()));
      EXPECT_GT(item->geometry().left(), before.right());
      if (qobject_cast<QAbstractButton*>(item)) EXPECT_GE(item->width(), item->sizeHint().width());
      before = item->geometry();
    }
  }
  // The menu's items split as the buttons do.
  const auto actions = header->moreButton()->menu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_TRUE(actions[0]->text().startsWith("Split right"));
  actions[0]->trigger();
  pump();
  ASSERT_EQ(manager->workspaceContaining(id)->layout.leafIds().size(), 2u);
  EXPECT_EQ(manager->workspaceContaining(id)->layout.axis(), SplitAxis::horizontal);
  EXPECT_TRUE(actions[1]->text().startsWith("Split down"));
  actions[1]->trigger();
  pump();
  EXPECT_EQ(manager->workspaceContaining(id)->layout.leafIds().size(), 3u);
}

// A screen reader names every button that shows only an icon, and finds the split menu among
// its button's children while it is open.
TEST_F(PaneTest, IconButtonsHaveNamesAndTheOpenSplitMenuIsInTheAccessibilityTree) {
  const auto id = addPane(AgentKind::claude, "agent");
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(600, 300);
  pane.show();
  pump();
  auto* header = pane.header();
  const std::pair<QWidget*, const char*> named[] = {
      {header->splitRightButton(), "Split right"},
      {header->splitDownButton(), "Split down"},
      {header->closeButton(), "Close pane"},
      {header->moreButton(), "Split"},
      {header->phoneBadge()->restoreButton(), "Give this pane back to this computer's size"}};
  for (const auto& [button, name] : named) {
    SCOPED_TRACE(name);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), name);
  }
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(header->closeButton())
                  ->text(QAccessible::Description)
                  .startsWith("Close pane ("));

  QAccessibleInterface* more = QAccessible::queryAccessibleInterface(header->moreButton());
  EXPECT_TRUE(more->state().hasPopup);
  EXPECT_EQ(more->childCount(), 0);
  QMenu* menu = header->moreButton()->menu();
  menu->popup(pane.mapToGlobal(QPoint(10, 10)));
  ASSERT_TRUE(loop.runUntil([&] { return menu->isVisible(); }, std::chrono::seconds(5)));
  ASSERT_EQ(more->childCount(), 1);
  QAccessibleInterface* shown = more->child(0);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->object(), menu);
  EXPECT_EQ(shown->role(), QAccessible::PopupMenu);
  EXPECT_EQ(more->indexOfChild(shown), 0);
  ASSERT_EQ(shown->childCount(), 2);
  EXPECT_TRUE(shown->child(0)->text(QAccessible::Name).startsWith("Split right"));
  EXPECT_TRUE(shown->child(1)->text(QAccessible::Name).startsWith("Split down"));
  menu->hide();
  pump();
  EXPECT_EQ(more->childCount(), 0);
}

TEST_F(PaneTest, TheBottomSlotPrefersARequestOverTheExitedBanner) {
  const auto id = addPane(AgentKind::shell);
  TerminalPane pane(modelSignals, nullptr, id);
  pane.show();
  pump();
  EXPECT_EQ(pane.permissionBanner(), nullptr);
  EXPECT_EQ(pane.exitedBanner(), nullptr);

  ASSERT_TRUE(loop.runUntil([&] { return manager->pty(id)->childProcessId() > 0; },
                            std::chrono::seconds(10)));
  ::kill(manager->pty(id)->childProcessId(), SIGKILL);
  ASSERT_TRUE(
      loop.runUntil([&] { return manager->exited().contains(id); }, std::chrono::seconds(10)));
  pump();
  ASSERT_NE(pane.exitedBanner(), nullptr);
  EXPECT_EQ(pane.exitedBanner()->message()->text(), "Process ended by a signal");
  EXPECT_EQ(pane.exitedBanner()->relaunchButton()->text(), "Relaunch Shell");

  HookPeer peer;
  auto pending = request(id);
  manager->permissions().add(pending, peer.reply);
  pump();
  EXPECT_EQ(pane.exitedBanner(), nullptr);
  ASSERT_NE(pane.permissionBanner(), nullptr);
  EXPECT_EQ(pane.permissionBanner()->request().id, pending.id);
  manager->permissions().cancelSession(id);
  pump();
  ASSERT_NE(pane.exitedBanner(), nullptr);

  // Relaunch starts the pane again in place; the banner goes.
  pane.exitedBanner()->relaunchButton()->click();
  pump();
  EXPECT_FALSE(manager->exited().contains(id));
  EXPECT_EQ(pane.exitedBanner(), nullptr);
  EXPECT_TRUE(loop.runUntil([&] { return childRuns(id); }, std::chrono::seconds(10)));
}

// A pane short of height gives a banner with buttons its terminal's rows first, down to none,
// before the banner takes a tighter form; a request only the agent's prompt takes leaves that
// prompt a few rows, its banner giving way instead down to its icon, and shorter still keeps
// the cursor's row and the icon drawn smaller.
TEST_F(PaneTest, ABannerTakesTheTerminalsRowsButAPromptLeftRequestLeavesAFew) {
  const auto id = addPane(AgentKind::claude, "agent");
  QWidget holder;
  holder.resize(800, 900);
  auto* pane = new TerminalPane(modelSignals, nullptr, id, &holder);
  pane->setGeometry(0, 0, 300, 800);
  holder.show();
  pump();
  const auto cell = ViewPaneTerminal::of(*manager->pty(id))->view()->cellDimension();
  ASSERT_TRUE(cell);
  const int rows = static_cast<int>(std::ceil(3 * cell->height));
  const int header = pane->header()->height();
  for (bool inPrompt : {false, true}) {
    SCOPED_TRACE(inPrompt ? "in the prompt" : "with buttons");
    HookPeer peer;
    auto asking = request(id);
    asking.summary = "Bash: ls -la build";
    asking.inTerminal = inPrompt;
    manager->permissions().add(asking, peer.reply);
    pump();
    PermissionBanner* banner = pane->permissionBanner();
    ASSERT_NE(banner, nullptr);
    if (auto* motion = pane->bannerSlot()->motion()) motion->setCurrentTime(motion->duration());
    pump();
    const int roomy = banner->heightForWidth(300);
    const int least = banner->leastHeight(300);
    EXPECT_GT(least, 0);
    if (inPrompt) EXPECT_LT(least, banner->iconHeight());
    // Room for the whole banner and a few rows; for the whole banner alone; for less.
    for (int below : {roomy + rows + 60, roomy + 4, (roomy + least) / 2 + 4}) {
      SCOPED_TRACE(below);
      pane->setGeometry(0, 0, 300, header + below);
      pump();
      const int terminal = pane->host()->height();
      if (!inPrompt) {
        EXPECT_EQ(banner->height(), std::min(roomy, below - 4));
        EXPECT_GE(banner->height(), least);
        EXPECT_LE(terminal, std::max(0, below - 4 - roomy));
      } else {
        EXPECT_GE(terminal, std::min(rows, below - 4 - banner->iconHeight()));
        EXPECT_GE(terminal, std::min(static_cast<int>(std::ceil(cell->height)), below - 4 - least));
        EXPECT_GE(banner->height(), least);
        EXPECT_EQ(banner->height(), std::min(roomy, std::max(0, below - 4 - terminal)));
      }
      for (C control : banner->content().controls)
        EXPECT_TRUE(banner->rect().contains(banner->control(control)->geometry()));
    }
    manager->permissions().cancelSession(id);
    pump();
  }
}

TEST_F(PaneTest, AnExitedClaudePaneWithoutAMessageOffersToRelaunchClaude) {
  const auto id = addPane(AgentKind::claude);
  ExitedBanner banner({}, {}, nullptr);
  banner.setSession(*manager->session(id));
  EXPECT_EQ(banner.message()->text(), "Process exited");
  EXPECT_EQ(banner.relaunchButton()->text(), "Relaunch Claude");
}

TEST_F(PaneTest, AClickAnywhereFocusesThePaneAndStillReachesTheTerminal) {
  const auto left = addPane();
  const auto right = addPane();
  showWorkspace(
      PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(left), PaneNode::leaf(right)}), left);
  WorkspaceView view(modelSignals, nullptr, *manager->selectedWorkspace());
  view.resize(900, 500);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  pump();
  auto* terminal = ViewPaneTerminal::of(*manager->pty(right))->view();
  ASSERT_EQ(terminal->parentWidget(), view.pane(right)->host());
  QTest::mouseClick(terminal, Qt::LeftButton, {}, QPoint(20, 20));
  pump();
  EXPECT_EQ(manager->selectedWorkspace()->focused, right);
  view.setWorkspace(*manager->selectedWorkspace());
  pump();
  EXPECT_TRUE(view.pane(right)->isFocusedPane());
  EXPECT_FALSE(view.pane(left)->isFocusedPane());
  // Focus moved to the terminal once, on the next turn.
  EXPECT_EQ(QApplication::focusWidget(), terminal);
  // A later update that does not change focus leaves another widget's focus alone.
  QLineEdit* field = new QLineEdit(&view);
  field->show();
  field->setFocus();
  view.setWorkspace(*manager->selectedWorkspace());
  pump();
  EXPECT_EQ(QApplication::focusWidget(), field);
}

// Two requests of one pane, the older one's hook ended: the banner offers Allow and Deny for
// the newer one, and its chord answers that one; then it shows the older one, which only the
// agent's prompt takes. The header names the request the banner shows, whatever the pane's
// last message.
TEST_F(PaneTest, TheBannerOffersTheRequestAnAnswerStillReaches) {
  const auto id = addPane();
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(700, 400);
  pane.show();
  pane.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pane));
  HookPeer older, newer;
  auto first = request(id);
  first.summary = "Bash: touch older";
  auto second = request(id);
  second.summary = "Bash: touch newer";
  manager->permissions().add(first, older.reply);
  manager->permissions().add(second, newer.reply);
  // As the newer request's hook left the pane.
  ossel::AgentSession::Changes asked;
  asked.status = AgentStatus::waitingPermission;
  asked.lastMessage = ossel::FieldUpdate<std::string>::set(second.summary);
  manager->updateSession(id, asked);
  pump();
  EXPECT_EQ(pane.permissionBanner()->request().id, first.id);
  EXPECT_EQ(pane.header()->lastMessage()->text(), "Bash: touch older");
  leaveToPrompt(first.id);
  pump();
  auto* banner = pane.permissionBanner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->request().id, second.id);
  EXPECT_EQ(pane.header()->lastMessage()->text(), "Bash: touch newer");
  EXPECT_TRUE(banner->isAnswerable());
  EXPECT_NE(banner->control(BannerControl::allow), nullptr);
  EXPECT_NE(banner->control(BannerControl::deny), nullptr);

  loop.advance(PermissionBanner::guard);
  pane.focusTerminal();
  pump();
  auto* view = ViewPaneTerminal::of(*manager->pty(id))->view();
  ASSERT_EQ(QApplication::focusWidget(), view);
  QTest::keyClick(view, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(pumpUntil([&] { return newer.received().find("allow") != std::string::npos; }))
      << newer.received();
  EXPECT_EQ(older.received(), "");
  pump();
  banner = pane.permissionBanner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->request().id, first.id);
  EXPECT_FALSE(banner->isAnswerable());
  EXPECT_EQ(banner->content().headline, "Claude is asking — answer in its prompt above");
  EXPECT_TRUE(banner->content().controls.empty());
  EXPECT_EQ(pane.header()->lastMessage()->text(), "Bash: touch older");
  manager->permissions().cancelSession(id);
}

// An answer its hook tool never took (the tool had ended): the banner then says that the agent
// asks in its own prompt, and the terminal has the keyboard.
TEST_F(PaneTest, AnAnswerTheHookToolNeverTookLeavesTheBannerPointingAtThePrompt) {
  const auto id = addPane();
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(700, 400);
  pane.show();
  pane.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pane));
  auto* view = ViewPaneTerminal::of(*manager->pty(id))->view();
  const std::pair<const char*, Qt::Key> chords[] = {{"allow", Qt::Key_Return},
                                                    {"deny", Qt::Key_Backspace}};
  for (const auto& [name, key] : chords) {
    SCOPED_TRACE(name);
    HookPeer peer;
    const auto asked = request(id);
    manager->permissions().add(asked, peer.reply);
    peer.hangUp();
    pump();
    ASSERT_NE(pane.permissionBanner(), nullptr);
    ASSERT_TRUE(pane.permissionBanner()->isAnswerable());
    loop.advance(PermissionBanner::guard);
    pane.focusTerminal();
    pump();
    ASSERT_EQ(QApplication::focusWidget(), view);
    QTest::keyClick(view, key, Qt::ControlModifier | Qt::ShiftModifier);
    pump();
    auto* banner = pane.permissionBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->request().id, asked.id);
    EXPECT_FALSE(banner->isAnswerable());
    EXPECT_EQ(banner->content().headline, "Claude is asking — answer in its prompt above");
    EXPECT_EQ(QApplication::focusWidget(), view);
    manager->permissions().cancelSession(id);
    pump();
  }
}

// A banner whose request only the agent's prompt takes has no answers: its chords reach nobody
// (the agent would take them for a Return or Backspace), and a click anywhere on it, on its
// texts or between them, gives the terminal the keyboard.
TEST_F(PaneTest, ABannerWithoutAnswersKeepsItsChordsAndSendsEveryClickToTheTerminal) {
  const auto id = startShellScript("stty raw -echo; printf ready; exec cat -v");
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pane = new TerminalPane(modelSignals, nullptr, id, &window);
  auto* elsewhere = new QLineEdit(&window);
  layout->addWidget(pane, 1);
  layout->addWidget(elsewhere);
  window.resize(700, 400);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto pty = manager->pty(id);
  auto output = [&] {
    const auto bytes = pty->scrollback().contents();
    return std::string(bytes.begin(), bytes.end());
  };
  ASSERT_TRUE(pumpUntil([&] { return output().ends_with("ready"); })) << output();

  HookPeer peer;
  const auto asked = request(id);
  manager->permissions().add(asked, peer.reply);
  leaveToPrompt(asked.id);
  pump();
  auto* banner = pane->permissionBanner();
  ASSERT_NE(banner, nullptr);
  ASSERT_FALSE(banner->isAnswerable());
  loop.advance(PermissionBanner::guard);

  auto* view = ViewPaneTerminal::of(*pty)->view();
  pane->focusTerminal();
  pump();
  ASSERT_EQ(QApplication::focusWidget(), view);
  QTest::keyClick(view, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(view, Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(view, Qt::Key_X, Qt::NoModifier);
  ASSERT_TRUE(pumpUntil([&] { return output().ends_with("x"); })) << output();
  EXPECT_EQ(output(), "readyx");

  auto* summary = banner->findChild<QLabel*>("summary");
  ASSERT_NE(summary, nullptr);
  ASSERT_TRUE(summary->isVisible());
  auto* headline = banner->findChild<QWidget*>("headline");
  ASSERT_NE(headline, nullptr);
  const std::pair<const char*, QPoint> points[] = {
      {"icon", QPoint(22, banner->height() / 2)},
      {"headline", headline->geometry().topLeft() + QPoint(6, headline->height() / 2)},
      {"summary", summary->geometry().topLeft() + QPoint(6, summary->height() / 2)},
      {"beside the texts", QPoint(banner->width() - 6, banner->height() / 2)},
  };
  for (const auto& [name, at] : points) {
    SCOPED_TRACE(name);
    elsewhere->setFocus();
    pump();
    ASSERT_EQ(QApplication::focusWidget(), elsewhere);
    QWidget* target = banner->childAt(at);
    if (!target) target = banner;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(banner, at));
    pump();
    EXPECT_EQ(QApplication::focusWidget(), view);
    EXPECT_EQ(peer.received(), "");
  }
  EXPECT_EQ(output(), "readyx");
  manager->permissions().cancelSession(id);
}

TEST_F(PaneTest, OneViewInTwoContainersSurvivesTheHolder) {
  const auto id = addPane();
  auto pty = manager->pty(id);
  auto* terminal = ViewPaneTerminal::of(*pty);
  ASSERT_NE(terminal, nullptr);
  QWidget window;
  auto* first = new TerminalHostView(&window);
  first->setPane(pty);
  auto* second = new TerminalHostView(&window);
  second->setPane(pty);
  window.show();
  pump();
  // The newest container holds the view; the other shows nothing.
  EXPECT_TRUE(second->holdsView());
  EXPECT_FALSE(first->holdsView());
  EXPECT_EQ(terminal->view()->parentWidget(), second);
  // An update of the older container does not take the view back while it is held.
  first->setPane(pty);
  EXPECT_TRUE(second->holdsView());

  QPointer<vantrel::TerminalView> view = terminal->view();
  delete second;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->parentWidget(), nullptr);
  pump();
  EXPECT_TRUE(first->holdsView());
  EXPECT_EQ(view->parentWidget(), first);
  EXPECT_TRUE(view->isVisibleTo(first));
  EXPECT_TRUE(waitUntil([&] { return childRuns(id); }));

  // A container switched to another pane shows that pane's view.
  const auto other = addPane();
  first->setPane(manager->pty(other));
  EXPECT_EQ(ViewPaneTerminal::of(*manager->pty(other))->view()->parentWidget(), first);
  EXPECT_EQ(first->pane(), manager->pty(other));
}

// The find bar sits in a band above the terminal, which shrinks while it shows: the first row
// and the match it selects stay in sight. The bar follows its view to another container and back.
TEST_F(PaneTest, TheFindBarSitsAboveTheTerminalNotOverIt) {
  const auto id = addPane();
  auto pty = manager->pty(id);
  auto* terminal = ViewPaneTerminal::of(*pty);
  ASSERT_NE(terminal, nullptr);
  QWidget window;
  window.resize(640, 400);
  auto* first = new TerminalHostView(&window);
  first->setGeometry(window.rect());
  first->setPane(pty);
  window.show();
  pump();
  vantrel::TerminalView* view = terminal->view();
  ASSERT_EQ(view->geometry(), first->rect());

  auto expectAbove = [&](TerminalHostView& host) {
    QPointer<vantrel::view::TerminalFindBarView> bar = view->findBar();
    ASSERT_TRUE(bar && bar->isVisible());
    const QRect barRect(bar->mapTo(&host, QPoint()), bar->size());
    EXPECT_TRUE(host.rect().contains(barRect));
    EXPECT_GT(view->geometry().top(), barRect.bottom());
    EXPECT_EQ(view->geometry().bottom(), host.rect().bottom());
    EXPECT_EQ(view->width(), host.width());
  };
  view->showFindBar(false);
  pump();
  expectAbove(*first);

  // Moved to a newer container with the bar open, and back when that one goes.
  auto* second = new TerminalHostView(&window);
  second->setGeometry(window.rect());
  second->show();
  second->setPane(pty);
  pump();
  expectAbove(*second);
  QPointer<vantrel::view::TerminalFindBarView> bar = view->findBar();
  delete second;
  pump();
  ASSERT_TRUE(bar);
  ASSERT_TRUE(first->holdsView());
  view->showFindBar(false);
  pump();
  expectAbove(*first);

  view->closeFindBar();
  pump();
  EXPECT_EQ(view->geometry(), first->rect());
}

TEST_F(PaneTest, DropsCarryLocalFilesElseImagesAndNothingElse) {
  struct Case {
    const char* name;
    QList<QUrl> urls;
    std::optional<QByteArray> png;
    bool accepted;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"files",
       {QUrl::fromLocalFile("/tmp/a b.txt"), QUrl::fromLocalFile("/tmp/c")},
       std::nullopt,
       true,
       {"/tmp/a b.txt", "/tmp/c"}},
      {"web link", {QUrl("https://example.com/x")}, std::nullopt, false, {}},
      {"web link and image", {QUrl("https://example.com/x")}, QByteArray("\x89PNG"), true, {}},
      {"image", {}, QByteArray("\x89PNG"), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QMimeData data;
    if (!c.urls.isEmpty()) data.setUrls(c.urls);
    if (c.png) data.setData("image/png", *c.png);
    auto content = TerminalHostView::droppedContent(data);
    EXPECT_EQ(content.has_value(), c.accepted);
    if (content) {
      EXPECT_EQ(content->filePaths, c.paths);
      EXPECT_EQ(content->pngData.has_value(), c.png.has_value() && c.paths.empty());
    }
  }
}

// Keeps the dropped image as it is, as a PNG beside where it was asked to go.
class CopyingPreparer final : public ImagePreparer {
public:
  ossel::Result<Image, Failure> prepareImage(const std::filesystem::path& source, std::string_view,
                                             const std::filesystem::path& destination) override {
    std::filesystem::path written = destination.string() + ".png";
    std::filesystem::copy_file(source, written);
    std::filesystem::remove(source);
    return Image{written, 1, 1};
  }
};

TEST_F(PaneTest, DroppedFilesAreTypedEscapedAndImagesLandInUploads) {
  const auto id = addPane(AgentKind::shell);
  manager->setImagePreparer(std::make_shared<CopyingPreparer>());
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(600, 300);
  pane.show();
  pump();
  auto drop = [&](const QMimeData& data) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(pane.host(), &enter);
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(pane.host(), &dropped);
    return std::pair{enter.isAccepted(), dropped.isAccepted()};
  };
  auto scrollback = [&] {
    const auto bytes = manager->pty(id)->scrollback().contents();
    return std::string(bytes.begin(), bytes.end());
  };

  QMimeData web;
  web.setUrls({QUrl("https://example.com/a")});
  EXPECT_EQ(drop(web), (std::pair{false, false}));

  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/two words.txt"), QUrl::fromLocalFile("/tmp/it's")});
  EXPECT_EQ(drop(files), (std::pair{true, true}));
  // The pane's terminal echoes what was typed.
  const std::string typed = shellEscapePaths({"/tmp/two words.txt", "/tmp/it's"});
  EXPECT_TRUE(loop.runUntil([&] { return scrollback().find(typed) != std::string::npos; },
                            std::chrono::seconds(10)))
      << scrollback();

  QMimeData image;
  image.setData("image/png", QByteArray("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(drop(image), (std::pair{true, true}));
  const auto uploads = folder.path() / "uploads" / id.toString();
  ASSERT_TRUE(std::filesystem::exists(uploads));
  int pngs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(uploads))
    pngs += entry.path().extension() == ".png";
  EXPECT_EQ(pngs, 1);
}

// Printable lines of varied text, exactly `size` bytes: a lost, doubled or shifted piece shows.
std::string pasteText(std::size_t size) {
  std::string text;
  text.reserve(size);
  std::uint32_t state = 12345;
  while (text.size() < size) {
    const std::size_t line = 20 + (state >> 8) % 100;
    for (std::size_t i = 0; i < line && text.size() + 1 < size; ++i) {
      state = state * 1103515245u + 12345u;
      text += static_cast<char>(' ' + (state >> 16) % 95);
    }
    text += '\n';
  }
  return text;
}

// Pastes as the application makes them (the clipboard through the view's paste) into a pane
// whose program copies its input to a file: every size arrives byte for byte, written as the
// program reads it, with nothing refused or dropped on the way. One test per size, so each
// has the whole time limit.
class PasteSizeTest : public PaneTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PasteSizeTest, ArrivesWhole) {
  {
    const std::size_t size = GetParam();
    const auto file = folder.path() / ("pasted-" + std::to_string(size));
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, "cat", folder.path().string(), AgentKind::shell,
                               AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                               std::nullopt);
    // No echo: the terminal need not draw 64 MiB back.
    manager->startPane(
        record, PaneCommand{"/bin/sh",
                            {"-c", "stty -echo; echo ready; exec cat > \"$0\"", file.string()},
                            std::nullopt});
    auto pane = manager->pty(id);
    const auto output = [&] {
      const auto bytes = pane->scrollback().contents();
      return std::string(bytes.begin(), bytes.end());
    };
    ASSERT_TRUE(waitUntil([&] { return output().find("ready") != std::string::npos; }));
    const std::string text = pasteText(size);
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    ViewPaneTerminal::of(*pane)->view()->paste();
    ASSERT_TRUE(waitUntil(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(file, error) >= size;
        },
        std::chrono::minutes(4)))
        << std::filesystem::file_size(file);
    std::ifstream in(file, std::ios::binary);
    std::string arrived(std::filesystem::file_size(file), '\0');
    in.read(arrived.data(), static_cast<std::streamsize>(arrived.size()));
    EXPECT_TRUE(arrived == text)
        << "first difference at "
        << std::mismatch(arrived.begin(), arrived.end(), text.begin(), text.end()).first -
               arrived.begin();
    manager->closeSession(id);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PasteSizeTest,
                         ::testing::Values(std::size_t{1} << 20, std::size_t{16} << 20,
                                           std::size_t{64} << 20),
                         [](const auto& info) { return std::to_string(info.param >> 20) + "MiB"; });

// A program that reads 100000 bytes of a paste and stops: the paste waits, and after the stall
// time the pane's notice line says how much reached the program's terminal and how much was
// dropped, until it is dismissed. When the program reads again it finds exactly what the notice
// called sent beyond what it had read, and nothing more arrives later.
TEST_F(PaneTest, APasteTheProgramStopsReadingEndsWithANotice) {
  const auto id = ossel::Uuid::random();
  const auto go = folder.path() / "go";
  const auto rest = folder.path() / "rest";
  ossel::AgentSession record(id, "reader", folder.path().string(), AgentKind::shell,
                             AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                             std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                             std::nullopt);
  const std::string script =
      "stty -echo -icanon min 1; echo ready; "
      "dd iflag=fullblock bs=1000 count=100 of=/dev/null 2>/dev/null; echo paused; "
      "while [ ! -e \"$0\" ]; do sleep 0.05; done; timeout --foreground 1 cat > \"$1\"; echo "
      "drained; "
      "exec sleep 600";
  manager->startPane(
      record, PaneCommand{"/bin/sh", {"-c", script, go.string(), rest.string()}, std::nullopt});
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(600, 300);
  pane.show();
  auto pty = manager->pty(id);
  const auto printed = [&](const char* text) {
    const auto bytes = pty->scrollback().contents();
    return std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitUntil([&] { return printed("ready"); }));
  const std::size_t size = 4 << 20;
  QGuiApplication::clipboard()->setText(QString(static_cast<int>(size), QChar('x')));
  ViewPaneTerminal::of(*pty)->view()->paste();
  ASSERT_TRUE(waitUntil([&] { return printed("paused") && pty->waitingInputBytes() > 0; }));
  pump();
  EXPECT_EQ(pane.inputNotice(), nullptr);

  loop.advance(pty->inputStallTimeout + std::chrono::seconds(1));
  ASSERT_TRUE(waitUntil([&] { return pane.inputNotice() != nullptr; }));
  const std::string notice = pane.inputNotice()->text().toStdString();
  std::size_t sent = 0, dropped = 0;
  ASSERT_EQ(std::sscanf(notice.c_str(),
                        "The program stopped reading its input: %zu bytes of the paste were sent "
                        "and %zu bytes were not sent.",
                        &sent, &dropped),
            2)
      << notice;
  EXPECT_EQ(sent + dropped, size);
  EXPECT_GE(sent, 100000u);
  EXPECT_EQ(pty->waitingInputBytes(), 0u);

  std::ofstream(go).put('1');
  ASSERT_TRUE(waitUntil([&] { return printed("drained"); }, std::chrono::seconds(20)));
  EXPECT_EQ(std::filesystem::file_size(rest), sent - 100000);

  manager->dismissInputNotice(id);
  pump();
  EXPECT_EQ(pane.inputNotice(), nullptr);
}

// ----- Pane tree ------------------------------------------------------------------------------

class PaneTreeTest : public PaneTest {
protected:
  std::map<ossel::Uuid, TerminalPane*> panesOf(const WorkspaceView& view) {
    std::map<ossel::Uuid, TerminalPane*> all;
    for (auto* pane : view.panes()) all[pane->sessionId()] = pane;
    return all;
  }
};

// The marks a shell pane's program prints reach its record through the view's own terminal,
// as in the application.
TEST_F(PaneTest, AShellPaneFollowsTheMarksItsViewReads) {
  const auto id = startShellScript(
      "printf '\\033]7;file://h/tmp/My%%20Dir\\007\\033]133;C;make\\007'; exec sleep 600");
  ASSERT_NE(ViewPaneTerminal::of(*manager->pty(id)), nullptr);
  ASSERT_TRUE(waitUntil([&] { return manager->session(id)->cwd() == "/tmp/My Dir"; }))
      << manager->session(id)->cwd();
  ASSERT_TRUE(waitUntil([&] { return manager->session(id)->lastMessage() == "$ make"; }));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
}

// Keys typed in a pane's view and input from elsewhere (what a phone types, sent text) take
// the pane's one input road: each reaches the child in the order given, once, and the
// terminal's prompt scanner sees all of it before the next arrives, so the Enter typed after
// a phone's text submits the prompt at once.
TEST_F(PaneTest, TypedKeysAndOtherInputShareOneRoadToTheChild) {
  const auto id = startShellScript(
      "stty raw -echo; printf '\\033]133;A;cl=line\\007$ \\033]133;B\\007'; exec cat -v");
  auto pty = manager->pty(id);
  vantrel::TerminalView* view = ViewPaneTerminal::of(*pty)->view();
  const auto& terminal = view->terminal();
  auto clickReachesTheShell = [&] {
    vantrel::SemanticPromptPointerSnapshot click;
    click.clickCount = 1;
    click.pressWasSemanticEligible = true;
    return terminal->terminalLock().with(
        [&] { return terminal->mightRouteSemanticPromptClick({}, click); });
  };
  auto output = [&] {
    const auto bytes = pty->scrollback().contents();
    return std::string(bytes.begin(), bytes.end());
  };
  // The prompt is printed after the child set its modes.
  ASSERT_TRUE(waitUntil([&] { return clickReachesTheShell() && output().ends_with("B\a"); }));
  const std::string prompt = output();
  auto type = [&](int key, const char* text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
    QApplication::sendEvent(view, &press);
  };
  static constexpr std::uint8_t fromThePhone[] = {'b'};

  type(Qt::Key_A, "a");
  ASSERT_TRUE(pty->sendUserInput(fromThePhone));
  type(Qt::Key_C, "c");
  EXPECT_TRUE(clickReachesTheShell());
  type(Qt::Key_Return, "\r");
  EXPECT_FALSE(clickReachesTheShell());
  ASSERT_TRUE(waitUntil([&] { return output().ends_with("^M"); })) << output();
  EXPECT_EQ(output(), prompt + "abc^M");
}

// A paste, a key typed after it and then a phone's text reach the child in the order given:
// the paste leaves the view on the road typed keys take, with no queue of its own.
TEST_F(PaneTest, APasteAKeyAndPhoneTextReachTheChildInOrder) {
  const auto id = startShellScript("stty raw -echo; echo ready; exec cat -v");
  auto pty = manager->pty(id);
  vantrel::TerminalView* view = ViewPaneTerminal::of(*pty)->view();
  auto output = [&] {
    const auto bytes = pty->scrollback().contents();
    return std::string(bytes.begin(), bytes.end());
  };
  ASSERT_TRUE(waitUntil([&] { return output().ends_with("ready\n"); })) << output();
  // cat starts after the terminal modes are set: input from here on is read raw.
  const std::string before = output();
  QGuiApplication::clipboard()->setText(QStringLiteral("pasted "));
  view->paste();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"));
  QApplication::sendEvent(view, &press);
  static constexpr std::uint8_t fromThePhone[] = {' ', 'p', 'h', 'o', 'n', 'e'};
  ASSERT_TRUE(pty->sendUserInput(fromThePhone));
  const std::string expected = before + "pasted k phone";
  ASSERT_TRUE(waitUntil([&] { return output().size() >= expected.size(); })) << output();
  EXPECT_EQ(output(), expected);
}

// A pane's output is parsed on the thread that reads its child; the exit still reaches the
// pane only once the last of that output is on screen and in the scrollback.
TEST_F(PaneTest, TheLastLineIsOnScreenWhenTheExitShows) {
  const auto id = startShellScript("seq 1 60000; printf 'the last line'; exit 3");
  auto pty = manager->pty(id);
  auto* view = ViewPaneTerminal::of(*pty)->view();
  std::vector<std::string> screenAtExit;
  std::string scrollbackAtExit;
  std::optional<std::int32_t> codeAtExit;
  pty->exited.connect([&](PTYSession& pane, std::optional<std::int32_t> code) {
    screenAtExit = view->visibleRowsText(0, 1000);
    const auto bytes = pane.scrollback().contents();
    scrollbackAtExit.assign(bytes.begin(), bytes.end());
    codeAtExit = code;
  });
  ASSERT_TRUE(waitUntil([&] { return manager->exited().contains(id); }));
  EXPECT_EQ(codeAtExit, 3);
  EXPECT_TRUE(std::any_of(screenAtExit.begin(), screenAtExit.end(), [](const std::string& row) {
    return row.find("the last line") != std::string::npos;
  })) << ::testing::PrintToString(screenAtExit);
  EXPECT_TRUE(scrollbackAtExit.ends_with("60000\r\nthe last line")) << scrollbackAtExit.substr(
      scrollbackAtExit.size() - std::min<std::size_t>(40, scrollbackAtExit.size()));
}

// Closing a pane whose child floods it, even while the main thread has left its output
// waiting, ends the child and leaves the rest of the window running.
TEST_F(PaneTest, ClosingAPaneWhileItsOutputStreamsEndsItsChild) {
  const auto id = startShellScript("exec yes 'a flood of output'");
  ASSERT_TRUE(waitUntil([&] { return !manager->pty(id)->scrollback().contents().empty(); }));
  const auto child = manager->pty(id)->childProcessId();
  ASSERT_GT(child, 0);
  // Unpumped, output piles up for the main thread until the reader has to wait: the terminal
  // fills and the child blocks writing.
  ASSERT_TRUE(pellmoor::testing::waitUntil(
      [&] { return pellmoor::testing::processBlockedInWrite(static_cast<pid_t>(child)); }));
  manager->closeSession(id);
  EXPECT_EQ(manager->pty(id), nullptr);
  EXPECT_TRUE(waitUntil([&] { return ::kill(child, 0) != 0; })) << "the child still runs";

  const auto other = addPane();
  EXPECT_TRUE(waitUntil([&] { return childRuns(other); }));
}

TEST_F(PaneTreeTest, ChangesKeepOtherPanesWidgetsAndSizes) {
  const auto a = addPane();
  const auto b = addPane();
  const auto c = addPane();
  auto workspace = showWorkspace(PaneNode::leaf(a), a);
  WorkspaceView view(modelSignals, nullptr, workspace);
  view.resize(1200, 700);
  view.show();
  pump();
  EXPECT_EQ(view.root()->splitter(), nullptr);
  EXPECT_EQ(view.root()->leafPane(), view.pane(a));
  auto* paneA = view.pane(a);
  auto* terminalA = ViewPaneTerminal::of(*manager->pty(a))->view();

  struct Step {
    const char* name;
    PaneNode layout;
  };
  const Step steps[] = {
      {"a leaf turns into a split",
       PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(a), PaneNode::leaf(b)})},
      {"the second turns into a split of the other axis",
       PaneNode::split(
           SplitAxis::horizontal,
           {PaneNode::leaf(a),
            PaneNode::split(SplitAxis::vertical, {PaneNode::leaf(b), PaneNode::leaf(c)})})},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    workspace.layout = step.layout;
    view.setWorkspace(workspace);
    pump();
    EXPECT_EQ(view.pane(a), paneA);
    EXPECT_EQ(terminalA->parentWidget(), paneA->host());
  }
  auto* top = view.root()->splitter();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->orientation(), Qt::Horizontal);
  ASSERT_EQ(top->count(), 2);
  auto* nested = static_cast<PaneTreeView*>(top->widget(1))->splitter();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->orientation(), Qt::Vertical);
  EXPECT_GE(top->widget(0)->minimumSizeHint().width(), 224);
  EXPECT_GE(nested->widget(0)->minimumSizeHint().height(), 124);

  // The user moves the top divider; closing c keeps that division and the other widgets.
  top->setSizes({700, 480});
  pump();
  const auto sizes = top->sizes();
  auto before = panesOf(view);
  workspace.layout = PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(a), PaneNode::leaf(b)});
  view.setWorkspace(workspace);
  pump();
  EXPECT_EQ(view.root()->splitter(), top);
  EXPECT_EQ(top->sizes(), sizes);
  EXPECT_EQ(view.pane(a), before[a]);
  EXPECT_EQ(view.pane(b), before[b]);
  EXPECT_EQ(view.pane(c), nullptr);

  // Removing the first pane keeps b's widget; the split becomes a single pane.
  workspace.layout = PaneNode::leaf(b);
  view.setWorkspace(workspace);
  pump();
  EXPECT_EQ(view.root()->splitter(), nullptr);
  EXPECT_EQ(view.root()->leafPane(), before[b]);
  EXPECT_TRUE(waitUntil([&] { return childRuns(b); }));
}

TEST_F(PaneTreeTest, FocusGoesOnlyToTheNamedLeaf) {
  const auto a = addPane();
  const auto b = addPane();
  struct Case {
    std::optional<ossel::Uuid> focused;
    bool aFocused;
    bool bFocused;
  };
  const Case cases[] = {{a, true, false},
                        {b, false, true},
                        {std::nullopt, false, false},
                        {ossel::Uuid::random(), false, false}};
  auto workspace =
      showWorkspace(PaneNode::split(SplitAxis::vertical, {PaneNode::leaf(a), PaneNode::leaf(b)}));
  WorkspaceView view(modelSignals, nullptr, workspace);
  for (const auto& c : cases) {
    workspace.focused = c.focused;
    view.setWorkspace(workspace);
    EXPECT_EQ(view.pane(a)->isFocusedPane(), c.aFocused);
    EXPECT_EQ(view.pane(b)->isFocusedPane(), c.bFocused);
  }
}

} // namespace
} // namespace tavrin::window
