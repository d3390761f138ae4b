// The whole window laid out on an X server, measured rather than compared with images: the main
// window with its sidebar, panes, banners and find bar, the sheets and every settings tab, at the
// smallest and the usual window size and at the smallest, usual and largest font sizes. Nothing
// is cut by its parent or overlaps a sibling, and every label shows its whole text unless it
// elides; the window's size and place come back after a restart.
#include "ApplicationFixture.hpp"
#include "SheetsApplication.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/sheets/AccountPicker.hpp"
#include "Tavrin/sheets/NewSessionSheet.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Vantrel/view/TerminalFindBar.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "tests/support/LayoutCheck.hpp"

#include <QApplication>
#include <QDialog>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

namespace tavrin::sheets {
namespace {

using namespace testing;
using window::Sheet;

class LayoutEndToEnd : public ApplicationFixture {
protected:
  void SetUp() override {
    sheetsTestApplication("tavrin_sheets_tests");
    original = QApplication::font();
    installAgent();
    openApplication();
  }
  void TearDown() override {
    delete SettingsWindow::shared();
    closeApplication();
    QApplication::setFont(original);
  }

  // The application's texts and the terminal's at `points`.
  void useFontSize(double points) {
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    defaults->setString("terminalFontSize", QString::number(points).toStdString());
  }

  ossel::Uuid startPane(const std::string& title, const PaneCommand& command) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, title, home.string(), ossel::AgentKind::shell,
                               ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               model->manager().now(), std::nullopt, std::nullopt, std::nullopt);
    model->manager().startPane(record, command);
    return id;
  }

  // A selected workspace of three panes side by side, the last one's program ended, the first
  // with its find bar open; and a second workspace in the sidebar.
  void showWorkspaces() {
    auto& manager = model->manager();
    const PaneCommand cat{"/bin/cat", {}, std::nullopt};
    const auto quiet = startPane("a pane with a long title that cannot fit", cat);
    const auto second = startPane("second", cat);
    const auto ended = startPane("ended", PaneCommand{"/bin/sh", {"-c", "exit 3"}, std::nullopt});
    const auto other = startPane("other", cat);
    Workspace busy;
    busy.id = ossel::Uuid::random();
    busy.title = "a workspace whose title is far too long for the sidebar";
    busy.cwd = home.string();
    busy.layout =
        PaneNode::split(SplitAxis::horizontal,
                        {PaneNode::leaf(quiet), PaneNode::leaf(second), PaneNode::leaf(ended)});
    busy.focused = quiet;
    Workspace rest;
    rest.id = ossel::Uuid::random();
    rest.title = "rest";
    rest.cwd = home.string();
    rest.layout = PaneNode::leaf(other);
    manager.setWorkspaces({busy, rest});
    manager.setSelectedWorkspaceId(busy.id);
    ASSERT_TRUE(waitFor([&] { return manager.exited().contains(ended); }));
    pump();
    auto* terminal = window::ViewPaneTerminal::of(*manager.pty(quiet));
    ASSERT_TRUE(terminal);
    terminal->view()->showFindBar(false);
    pump();
  }

  void closeWorkspaces() {
    const auto shown = model->manager().workspaces();
    for (const auto& workspace : shown) model->manager().closeWorkspace(workspace.id);
    pump();
  }

  // Every fault under `root`, the terminal's own drawing left out but its find bar kept.
  void expectFits(const QWidget* root, const std::string& where) {
    if (root->layout()) root->layout()->activate();
    pellmoor::test::LayoutRules rules;
    rules.skip = [](const QWidget* widget) {
      return dynamic_cast<const vantrel::TerminalView*>(widget->parentWidget()) &&
             !dynamic_cast<const vantrel::view::TerminalFindBarView*>(widget);
    };
    for (const auto& problem : pellmoor::test::layoutProblems(root, rules))
      ADD_FAILURE() << where << ": " << problem;
  }

  QFont original;
};

TEST_F(LayoutEndToEnd, EverythingFitsAtEverySizeAndFontSize) {
  struct WindowSize {
    const char* name;
    QSize size;
    bool narrowSidebar;
  };
  const WindowSize sizes[] = {
      {"smallest", {app::RootView::minimumWidth, app::RootView::minimumHeight}, true},
      {"usual", {1200, 760}, false},
  };
  for (double points : {9.0, 12.5, 24.0}) {
    useFontSize(points);
    for (const auto& size : sizes) {
      const std::string at = std::string(size.name) + " window, " + std::to_string(points) + " pt";
      SCOPED_TRACE(at);
      view->resize(size.size);
      if (size.narrowSidebar) {
        auto* splitter = view->findChild<QSplitter*>();
        splitter->setSizes({0, size.size.width()});
      }
      pump();
      expectFits(view, at + ", empty");

      showWorkspaces();
      expectFits(view, at + ", panes");

      model->setIsPairingPresented(true);
      model->setIsBroadcastPresented(true);
      pump();
      for (Sheet which : {Sheet::pairing, Sheet::broadcast}) {
        QWidget* sheet = view->presentedSheet(which);
        if (sheet && sheet->isVisible()) expectFits(sheet, at + ", sheet");
      }
      model->setIsBroadcastPresented(false);
      model->setIsPairingPresented(false);
      closeWorkspaces();
    }
    model->receivers.openSettings();
    pump();
    SettingsWindow* settings = SettingsWindow::shared();
    ASSERT_TRUE(settings);
    for (int tab = 0; tab < settings->tabs()->count(); ++tab) {
      settings->tabs()->setCurrentIndex(tab);
      pump();
      const std::string where = "settings " + settings->tabs()->tabText(tab).toStdString() + ", " +
                                std::to_string(points) + " pt";
      expectFits(settings, where);
      // Every tab, the tallest too, stays on the screen: a page taller than it scrolls.
      EXPECT_LE(settings->frameGeometry().height(),
                settings->screen()->availableGeometry().height())
          << where;
    }
    settings->close();
    pump();
  }
}

// At the largest desktop font, with an account named at length, the new-agent sheet stays on
// the screen: the name is cut with an ellipsis, every control is whole. The suite runs this
// again on a 1280×800 screen under a window manager.
TEST_F(LayoutEndToEnd, TheNewAgentSheetStaysOnTheScreenAtTheLargestFont) {
  useFontSize(24);
  const std::string name =
      std::string("The platform team's shared account for nightly billing runs, and more")
          .substr(0, 60);
  ASSERT_EQ(name.size(), 60u);
  ASSERT_TRUE(model->accounts().add(name).ok());
  model->setNewSessionAgent(ossel::AgentKind::claude);
  pump();
  auto* sheet = dynamic_cast<NewSessionSheet*>(view->presentedSheet(Sheet::newSession));
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(waitFor([&] { return sheet->isVisible() && sheet->windowHandle()->isExposed(); }));
  auto* picker = sheet->accountPicker();
  picker->setCurrentIndex(1);
  pump();
  const QRect area = sheet->screen()->availableGeometry();
  EXPECT_LE(sheet->frameGeometry().width(), area.width());
  EXPECT_LE(sheet->frameGeometry().height(), area.height());
  EXPECT_TRUE(picker->shownText().endsWith(QChar(0x2026))) << picker->shownText().toStdString();
  for (auto* button : sheet->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->text().toStdString());
    // The folder chooser's own buttons live in its window.
    if (!button->isVisible() || button->window() != sheet) continue;
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_TRUE(sheet->rect().contains(QRect(button->mapTo(sheet, QPoint()), button->size())));
  }
  expectFits(sheet, "new agent sheet, 24 pt");
  model->setNewSessionAgent(std::nullopt);
  pump();
}

// A sheet whose rows are taller than the screen keeps them whole and scrolls them, within the
// screen, rather than squeezing them over one another. The suite runs this again on a 1280×800
// screen under a window manager.
TEST_F(LayoutEndToEnd, ASheetTallerThanTheScreenScrolls) {
  useFontSize(24);
  QDialog sheet(view);
  auto* column = new QVBoxLayout(&sheet);
  column->setContentsMargins(20, 20, 20, 20);
  for (int row = 0; row < 30; ++row) {
    auto* label = window::plainLabel(
        QString("Row %1 of a sheet that is taller than any laptop's screen").arg(row), &sheet);
    label->setWordWrap(true);
    column->addWidget(label);
  }
  auto* done = new QPushButton("Done", &sheet);
  column->addWidget(done);
  window::fitSheet(sheet, 480);
  sheet.show();
  ASSERT_TRUE(waitFor([&] { return sheet.windowHandle() && sheet.windowHandle()->isExposed(); }));
  pump();
  const QRect area = sheet.screen()->availableGeometry();
  EXPECT_LE(sheet.frameGeometry().height(), area.height());
  auto* scroller = sheet.findChild<QScrollArea*>();
  ASSERT_TRUE(scroller);
  QWidget* body = scroller->widget();
  EXPECT_GE(body->height(), body->layout()->totalMinimumSize().height());
  EXPECT_GE(body->width() + scroller->verticalScrollBar()->width(), 480 - 1);
  // The last row is reached by scrolling.
  scroller->ensureWidgetVisible(done);
  pump();
  EXPECT_TRUE(scroller->viewport()->rect().contains(
      QRect(done->mapTo(scroller->viewport(), QPoint()), done->size())));
  expectFits(&sheet, "a sheet taller than the screen");
}

// A main window opens where and as large as the last one was left on the same screens.
TEST_F(LayoutEndToEnd, TheWindowKeepsItsSizeAndPlace) {
  view->setGeometry(QRect(QPoint(70, 50), QSize(1000, 640)));
  pump();
  const QRect before = view->geometry();
  delete view.data();
  pump();
  ASSERT_TRUE(defaults->string(app::RootView::geometryKey()));
  view = app::RootView::open(*model);
  pump();
  EXPECT_EQ(view->geometry(), before);
  // Nothing stored for these screens: two thirds of the screen, centred.
  delete view.data();
  defaults->remove(app::RootView::geometryKey());
  view = app::RootView::open(*model);
  pump();
  EXPECT_EQ(view->geometry(), view->firstStartGeometry());
  EXPECT_GT(view->width(), app::RootView::minimumWidth);
}

} // namespace
} // namespace tavrin::sheets
