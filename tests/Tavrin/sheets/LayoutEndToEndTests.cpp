// The whole window laid out on an X server, measured rather than compared with images: the main
// window with its sidebar, panes, banners and find bar, the sheets and every settings tab, at the
// smallest and the usual window size and at the smallest, usual and largest font sizes. Nothing
// is cut by its parent or overlaps a sibling, and every label shows its whole text unless it
// elides; the window's size and place come back after a restart.
#include "ApplicationFixture.hpp"
#include "SheetsApplication.hpp"
#include "SheetsTestSupport.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/sheets/AccountPicker.hpp"
#include "Tavrin/sheets/AccountsSettings.hpp"
#include "Tavrin/sheets/ChangesSheet.hpp"
#include "Tavrin/sheets/DiffView.hpp"
#include "Tavrin/sheets/FolderChooser.hpp"
#include "Tavrin/sheets/NewSessionSheet.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"
#include "Tavrin/window/BannerSlot.hpp"
#include "Tavrin/window/PaneHeader.hpp"
#include "Tavrin/window/PermissionBanner.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Tavrin/window/WorkspaceView.hpp"
#include "Vantrel/view/TerminalFindBar.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "tests/support/HookPeer.hpp"
#include "tests/support/LayoutCheck.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <utility>
#include <vector>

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
    // What the change posts is handled before the user can open anything.
    pump();
  }

  // The settings window shown on its accounts page, once the accounts' e-mails have loaded;
  // null when it did not get there.
  SettingsWindow* openAccountsSettings() {
    model->receivers.openSettings();
    pump();
    SettingsWindow* settings = SettingsWindow::shared();
    if (!settings || !waitFor([&] { return settings->windowHandle()->isExposed(); }))
      return nullptr;
    settings->tabs()->setCurrentWidget(settings->tabs()->widget(1));
    if (!waitFor([&] { return settings->accounts()->loadsApplied() > 0; })) return nullptr;
    pump();
    return settings;
  }

  ossel::Uuid startPane(const std::string& title, const PaneCommand& command,
                        ossel::AgentKind kind = ossel::AgentKind::shell) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, title, home.string(), kind, ossel::AgentStatus::idle,
                               std::nullopt, std::nullopt, 80, 24, model->manager().now(),
                               std::nullopt, std::nullopt, std::nullopt);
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

  // A selected workspace restored with `columns` side by side, each of `rows` panes, the main
  // window filling the screen; its panes in order, column by column.
  std::vector<window::TerminalPane*> showGrid(int columns, int rows,
                                              ossel::AgentKind kind = ossel::AgentKind::shell) {
    view->showMaximized();
    waitFor([&] { return view->isMaximized(); });
    const PaneCommand cat{"/bin/cat", {}, std::nullopt};
    const char* names[] = {"Build server", "Tests", "Logs", "Database shell"};
    std::vector<PaneNode> across;
    std::vector<ossel::Uuid> ids;
    for (int column = 0; column < columns; ++column) {
      std::vector<PaneNode> down;
      for (int row = 0; row < rows; ++row) {
        ids.push_back(startPane(names[(column + row) % 4], cat, kind));
        down.push_back(PaneNode::leaf(ids.back()));
      }
      across.push_back(rows == 1 ? down.front() : PaneNode::split(SplitAxis::vertical, down));
    }
    Workspace grid;
    grid.id = ossel::Uuid::random();
    grid.title = "grid";
    grid.cwd = home.string();
    grid.layout =
        columns == 1 ? across.front() : PaneNode::split(SplitAxis::horizontal, std::move(across));
    grid.focused = ids.front();
    model->manager().setWorkspaces({grid});
    model->manager().setSelectedWorkspaceId(grid.id);
    pump();
    std::vector<window::TerminalPane*> panes;
    for (const auto& id : ids)
      for (auto* widget : view->findChildren<QWidget*>())
        if (auto* pane = dynamic_cast<window::TerminalPane*>(widget);
            pane && pane->sessionId() == id)
          panes.push_back(pane);
    return panes;
  }

  // The shown pane of session `id`, if any.
  window::TerminalPane* shownPane(const ossel::Uuid& id) const {
    for (auto* widget : view->findChildren<QWidget*>())
      if (auto* pane = dynamic_cast<window::TerminalPane*>(widget);
          pane && pane->sessionId() == id && pane->isVisible())
        return pane;
    return nullptr;
  }

  // The find bar open over `terminal` in `pane`: whole inside the pane, its field and close
  // always shown and drawn, its steps too unless it left them to their keys (then the options
  // as well); with `roomy` every button as large as it asks. The terminal keeps a row below the
  // bar, or has the bar over its rows rather than keep a sliver.
  void expectFindBarInside(window::TerminalPane* pane, vantrel::TerminalView* terminal,
                           bool roomy) {
    const vantrel::view::TerminalFindBarView* bar = terminal->findBar();
    ASSERT_TRUE(bar && bar->isVisible());
    const QRect barBox(bar->mapTo(pane, QPoint()), bar->size());
    EXPECT_TRUE(pane->rect().contains(barBox))
        << "the find bar at " << barBox.x() << "," << barBox.y() << ", " << barBox.width() << "x"
        << barBox.height() << " in " << pane->width() << "x" << pane->height();
    for (QWidget* part :
         {static_cast<QWidget*>(bar->searchField()), static_cast<QWidget*>(bar->previousButton()),
          static_cast<QWidget*>(bar->nextButton()),
          static_cast<QWidget*>(bar->caseSensitiveButton()),
          static_cast<QWidget*>(bar->regexButton()), static_cast<QWidget*>(bar->wholeWordButton()),
          static_cast<QWidget*>(bar->closeButton())}) {
      const bool step = part == bar->previousButton() || part == bar->nextButton();
      const bool always = part == bar->searchField() || part == bar->closeButton();
      // The field and close always show, the steps unless reached by keys; the options may give
      // way.
      if (!always && !(step && !bar->isLeast()) && !part->isVisible()) continue;
      SCOPED_TRACE(part->accessibleName().isEmpty() ? "field"
                                                    : part->accessibleName().toStdString());
      EXPECT_TRUE(part->isVisible());
      const QRect box(part->mapTo(pane, QPoint()), part->size());
      EXPECT_TRUE(pane->rect().contains(box))
          << "at " << box.x() << "," << box.y() << ", " << box.width() << "x" << box.height()
          << " in " << pane->width() << "x" << pane->height();
      EXPECT_FALSE(part->size().isEmpty());
      EXPECT_EQ(part->visibleRegion().boundingRect(), part->rect()) << "cut by a parent";
      if (roomy && part != bar->searchField()) EXPECT_GE(part->width(), part->sizeHint().width());
    }
    const auto cell = terminal->cellDimension();
    ASSERT_TRUE(cell);
    const QWidget* host = terminal->parentWidget();
    if (bar->isOverContent())
      EXPECT_EQ(terminal->geometry(), host->rect());
    else
      EXPECT_GE(terminal->height(), static_cast<int>(cell->height))
          << "a sliver of the terminal under the bar, in a host " << host->height() << " high";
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

  // The new-agent sheet shown for `folder`, its chooser answered.
  NewSessionSheet* openNewAgentSheet(const fs::path& folder) {
    model->setNewSessionAgent(ossel::AgentKind::claude);
    pump();
    auto* sheet = dynamic_cast<NewSessionSheet*>(view->presentedSheet(Sheet::newSession));
    if (!sheet) return nullptr;
    if (!waitFor([&] { return sheet->chooser()->isOpen(); })) return nullptr;
    sheet->chooser()->dialog()->reject();
    sheet->setFolder(folder.string());
    if (!waitFor([&] { return sheet->isGitRepo() && sheet->windowHandle()->isExposed(); }))
      return nullptr;
    pump();
    return sheet;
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

// Whether `widget` is shown whole: inside its window, which fits its screen's free area, and not
// cut by a scroll area or any other parent. (Where the window goes is the window manager's.)
::testing::AssertionResult wholeOnScreen(const QWidget* widget) {
  const QWidget* window = widget->window();
  const QRect inWindow(widget->mapTo(window, QPoint()), widget->size());
  if (!widget->isVisible()) return ::testing::AssertionFailure() << "hidden";
  if (!window->rect().contains(inWindow))
    return ::testing::AssertionFailure() << "outside its window at x " << inWindow.x() << ", "
                                         << inWindow.width() << " wide in " << window->width();
  if (widget->visibleRegion().boundingRect() != widget->rect())
    return ::testing::AssertionFailure() << "cut by a parent";
  const QSize area = window->screen()->availableGeometry().size();
  if (window->frameGeometry().width() > area.width() ||
      window->frameGeometry().height() > area.height())
    return ::testing::AssertionFailure() << "its window is larger than the screen";
  return ::testing::AssertionSuccess();
}

// A sheet whose rows are taller than the screen first takes the screen's width, then keeps its
// rows whole and scrolls them, within the screen, rather than squeezing them over one another;
// its action row stays below them in view, and the scroll bar's handle stands out from its
// groove. The suite runs this again on a 1280×800 screen under a window manager.
TEST_F(LayoutEndToEnd, ASheetTallerThanTheScreenScrolls) {
  useFontSize(24);
  QDialog sheet(view);
  auto* column = new QVBoxLayout(&sheet);
  column->setContentsMargins(20, 20, 20, 20);
  for (int row = 0; row < 60; ++row) {
    auto* label = window::plainLabel(
        QString("Row %1 of a sheet that is taller than any laptop's screen").arg(row), &sheet);
    label->setWordWrap(true);
    column->addWidget(label);
  }
  auto* actions = new QHBoxLayout;
  actions->setObjectName(window::sheetActionsName);
  actions->addStretch(1);
  auto* done = new QPushButton("Done", &sheet);
  actions->addWidget(done);
  column->addLayout(actions);
  window::fitSheet(sheet, 480);
  sheet.show();
  ASSERT_TRUE(waitFor([&] { return sheet.windowHandle() && sheet.windowHandle()->isExposed(); }));
  pump();
  const QRect area = sheet.screen()->availableGeometry();
  EXPECT_LE(sheet.frameGeometry().height(), area.height());
  // As wide as the screen holds with a frame, before it scrolls.
  EXPECT_GE(sheet.width(), window::windowRoom(sheet).width() - 1);
  auto* scroller = sheet.findChild<QScrollArea*>();
  ASSERT_TRUE(scroller);
  QWidget* body = scroller->widget();
  EXPECT_GE(body->height(), body->layout()->totalMinimumSize().height());
  EXPECT_FALSE(body->isAncestorOf(done));
  EXPECT_TRUE(wholeOnScreen(done));
  // The last row is reached by scrolling.
  auto* last = body->findChildren<QLabel*>().back();
  scroller->ensureWidgetVisible(last);
  pump();
  EXPECT_TRUE(scroller->viewport()->rect().contains(
      QRect(last->mapTo(scroller->viewport(), QPoint()), last->size())));
  EXPECT_TRUE(wholeOnScreen(done));
  // The handle against the groove beside it, on the drawn pixels.
  QScrollBar* bar = scroller->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  bar->setValue(0);
  pump();
  QStyleOptionSlider option;
  option.initFrom(bar);
  option.orientation = Qt::Vertical;
  option.minimum = bar->minimum();
  option.maximum = bar->maximum();
  option.sliderPosition = option.sliderValue = bar->value();
  option.singleStep = bar->singleStep();
  option.pageStep = bar->pageStep();
  option.subControls = QStyle::SC_All;
  const QRect handle =
      bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
  const QRect groove =
      bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddPage, bar);
  ASSERT_FALSE(handle.isEmpty());
  ASSERT_FALSE(groove.isEmpty());
  const QImage drawn = bar->grab().toImage();
  const double ratio = drawn.devicePixelRatio();
  const auto at = [&](QPoint point) { return drawn.pixelColor(point * ratio); };
  EXPECT_GE(contrast(at(handle.center()), at(groove.center())), 3.0)
      << at(handle.center()).name().toStdString() << " on "
      << at(groove.center()).name().toStdString();
  expectFits(&sheet, "a sheet taller than the screen");
}

// The screens the suite runs these on (laptops and desktops at scales 1.5 and 2, under a window
// manager) at the usual and the largest desktop fonts: every control stays reachable.
const double fontSizes[] = {12.5, 24};

// An account named at length, and one signed in with a long e-mail: every row keeps its Log In
// or Open button and its menu whole inside the settings window, the texts cut instead.
TEST_F(LayoutEndToEnd, OnThisScreenEveryAccountRowKeepsItsButtons) {
  const std::string name =
      std::string("The platform team's shared account for nightly billing runs, and more")
          .substr(0, 60);
  ASSERT_TRUE(model->accounts().add(name).ok());
  auto signedIn = model->accounts().add("Work");
  ASSERT_TRUE(signedIn.ok());
  std::ofstream(fs::path(signedIn.value().configDir) / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":")"
      << "someone.with.a.long.address.for.the.nightly.runs@billing.example.com"
      << R"("}})";
  for (double points : fontSizes) {
    SCOPED_TRACE(points);
    useFontSize(points);
    SettingsWindow* settings = openAccountsSettings();
    ASSERT_TRUE(settings);
    const QRect area = settings->screen()->availableGeometry();
    EXPECT_LE(settings->frameGeometry().width(), area.width());
    AccountsSettings* accounts = settings->accounts();
    ASSERT_EQ(accounts->accountRowCount(), 2);
    auto* page = settings->tabs()->currentWidget()->findChild<QScrollArea*>();
    ASSERT_TRUE(page);
    for (int row = 0; row < accounts->accountRowCount(); ++row) {
      QWidget* shown = accounts->accountRow(row);
      page->ensureWidgetVisible(shown, 0, 0);
      pump();
      for (const char* child : {"open", "more"}) {
        SCOPED_TRACE(std::string("row ") + std::to_string(row) + " " + child);
        auto* button = shown->findChild<QAbstractButton*>(child);
        ASSERT_TRUE(button);
        EXPECT_GE(button->width(), button->sizeHint().width());
        EXPECT_TRUE(wholeOnScreen(button));
      }
      // Cut, with the whole text a hover away.
      auto* label = dynamic_cast<window::ElidedLabel*>(
          shown->findChild<QWidget*>(row == 0 ? "name" : "email"));
      ASSERT_TRUE(label);
      EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026)) ||
                  label->shownText() == label->text());
      EXPECT_EQ(label->toolTip(), label->text());
    }
    // No tab needs to scroll sideways: its texts wrap or cut instead.
    for (int tab = 0; tab < settings->tabs()->count(); ++tab) {
      settings->tabs()->setCurrentIndex(tab);
      pump();
      auto* scrolled = settings->tabs()->currentWidget()->findChild<QScrollArea*>();
      ASSERT_TRUE(scrolled);
      const int room = scrolled->viewport()->width();
      std::string wider;
      for (const QWidget* inside : scrolled->widget()->findChildren<QWidget*>())
        if (inside->isVisibleTo(scrolled) && inside->minimumSizeHint().width() > room)
          wider += " " + std::string(inside->metaObject()->className()) + " \"" +
                   inside->objectName().toStdString() + "\" " +
                   std::to_string(inside->minimumSizeHint().width());
      EXPECT_LE(scrolled->widget()->minimumSizeHint().width(), room)
          << settings->tabs()->tabText(tab).toStdString() << ", wider than its room:" << wider;
    }
    settings->close();
    delete settings;
    pump();
  }
}

// The new-agent sheet for a repository, with the longest rows it can show: its Cancel and Start
// Agent are on the screen without scrolling, and a sheet that scrolls keeps them below.
TEST_F(LayoutEndToEnd, OnThisScreenTheNewAgentSheetKeepsItsButtonsInView) {
  const fs::path repo = makeRepository(home / "src");
  ASSERT_TRUE(model->accounts().add("The platform team's shared account for nightly runs").ok());
  for (double points : fontSizes) {
    SCOPED_TRACE(points);
    useFontSize(points);
    NewSessionSheet* sheet = openNewAgentSheet(repo);
    ASSERT_TRUE(sheet);
    sheet->permissionPicker()->setCurrentIndex(
        sheet->permissionPicker()->findData(QString("bypassPermissions")));
    pump();
    ASSERT_TRUE(sheet->isolateToggle()->isVisible());
    const QRect area = sheet->screen()->availableGeometry();
    EXPECT_LE(sheet->frameGeometry().height(), area.height());
    for (QPushButton* button : {sheet->cancelButton(), sheet->startButton()}) {
      SCOPED_TRACE(button->text().toStdString());
      EXPECT_TRUE(wholeOnScreen(button));
      EXPECT_GE(button->width(), button->sizeHint().width());
    }
    model->setNewSessionAgent(std::nullopt);
    pump();
  }
}

// Whether `next` comes after `previous` as a page is read, both placed in the same content: on
// the same line (their heights overlap) further right, else further down.
::testing::AssertionResult readsAfter(QRect previous, QRect next) {
  const bool sameLine = next.top() <= previous.bottom() && previous.top() <= next.bottom();
  if (sameLine ? next.left() >= previous.right() : next.center().y() > previous.center().y())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "at " << next.x() << "," << next.y() << " after " << previous.x() << "," << previous.y()
         << " " << previous.width() << "x" << previous.height();
}

// Every stop of Tab in the new-agent sheet, the pairing sheet and each page of the settings
// window shows where the focus went, whole: the window's pixels change at each one, round the
// whole chain, and a stop in a scrolled part is scrolled into view. A settings page's stops come
// in reading order, and every button of these windows has a name a screen reader can say.
TEST_F(LayoutEndToEnd, OnThisScreenTabbingShowsEveryStop) {
  const fs::path repo = makeRepository(home / "src");
  // Enough accounts for the accounts page to run past the bottom of a small screen, so its
  // add field lies below them, out of view, when the page opens.
  for (const char* name : {"Work", "Home", "Billing", "Nightly runs", "Reviews", "Support"})
    ASSERT_TRUE(model->accounts().add(name).ok());
  // A caret that blinks would change pixels by itself.
  const int flash = QApplication::cursorFlashTime();
  QApplication::setCursorFlashTime(0);
  struct Window {
    std::string name;
    std::function<QWidget*()> open; // shown
    std::function<void()> close;
    std::size_t leastStops;
    // The scrolled content whose stops must come in reading order; none: any order.
    std::function<QWidget*()> ordered = [] { return nullptr; };
  };
  std::vector<Window> windows = {
      {"new agent", [&]() -> QWidget* { return openNewAgentSheet(repo); },
       [&] { model->setNewSessionAgent(std::nullopt); }, 8},
      {"pairing",
       [&]() -> QWidget* {
         model->setIsPairingPresented(true);
         pump();
         QWidget* sheet = view->presentedSheet(Sheet::pairing);
         if (!sheet || !waitFor([&] { return sheet->windowHandle()->isExposed(); })) return nullptr;
         return sheet;
       },
       [&] { model->setIsPairingPresented(false); }, 2},
  };
  // Each page from the tab bar round to it again: the bar, then the page's controls.
  const std::pair<const char*, std::size_t> pages[] = {
      {"General", 4}, {"Accounts", 14}, {"Phone", 3}, {"Unity Remote", 3}, {"Diagnostics", 2}};
  const auto currentPage = []() -> QWidget* {
    SettingsWindow* settings = SettingsWindow::shared();
    auto* page = settings ? settings->tabs()->currentWidget()->findChild<QScrollArea*>() : nullptr;
    return page ? page->widget() : nullptr;
  };
  // The settings window on its page `title`, the tab bar focused as when the page was clicked.
  const auto openSettingsPage = [&](const QString& title) -> QWidget* {
    model->receivers.openSettings();
    pump();
    SettingsWindow* settings = SettingsWindow::shared();
    if (!settings || !waitFor([&] { return settings->windowHandle()->isExposed(); }))
      return nullptr;
    for (int tab = 0; tab < settings->tabs()->count(); ++tab)
      if (settings->tabs()->tabText(tab) == title) {
        settings->tabs()->setCurrentIndex(tab);
        settings->tabs()->tabBar()->setFocus(Qt::OtherFocusReason);
        // The accounts' e-mails load once their page shows, and make its rows anew.
        if (settings->accounts()->isVisible() &&
            !waitFor([&] { return settings->accounts()->loadsApplied() > 0; }))
          return nullptr;
        pump();
        return settings;
      }
    return nullptr;
  };
  for (const auto& [title, least] : pages)
    windows.push_back(
        {std::string("settings ") + title,
         [&openSettingsPage, title = QString(title)] { return openSettingsPage(title); },
         [] { delete SettingsWindow::shared(); }, least, currentPage});
  for (double points : fontSizes) {
    useFontSize(points);
    for (const auto& shown : windows) {
      SCOPED_TRACE(shown.name + ", " + std::to_string(points) + " pt");
      QWidget* window = shown.open();
      ASSERT_TRUE(window);
      window->activateWindow();
      ASSERT_TRUE(waitFor([&] { return window->isActiveWindow(); }));
      pump();
      for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (button->window() != window) continue;
        QAccessibleInterface* spoken =
            QAccessible::queryAccessibleInterface(const_cast<QAbstractButton*>(button));
        ASSERT_TRUE(spoken);
        EXPECT_FALSE(spoken->text(QAccessible::Name).trimmed().isEmpty())
            << pellmoor::test::layoutName(button) << " has no name";
      }
      // The tab row shows every tab whole, cut titles rather than scroll arrows, and from it
      // the arrow keys reach each one.
      if (auto* settings = dynamic_cast<SettingsWindow*>(window)) {
        QTabBar* bar = settings->tabs()->tabBar();
        EXPECT_TRUE(wholeOnScreen(bar));
        for (const QToolButton* arrow : bar->findChildren<QToolButton*>())
          EXPECT_FALSE(arrow->isVisible()) << "the tab row scrolls";
        for (int tab = 0; tab < bar->count(); ++tab) {
          const std::string title = bar->tabText(tab).toStdString();
          EXPECT_TRUE(bar->rect().contains(bar->tabRect(tab)))
              << title << " cut: " << bar->tabRect(tab).x() << "+" << bar->tabRect(tab).width()
              << " in " << bar->width();
          EXPECT_EQ(bar->tabToolTip(tab), bar->tabText(tab));
        }
        // Once, from the first page (the others' walks keep their pages as they opened).
        if (bar->currentIndex() == 0) {
          for (int tab = 0; tab < bar->count(); ++tab) {
            EXPECT_EQ(bar->currentIndex(), tab) << bar->tabText(tab).toStdString() << " skipped";
            QTest::keyClick(bar, Qt::Key_Right);
          }
          bar->setCurrentIndex(0);
          bar->setFocus(Qt::OtherFocusReason);
          pump();
        }
      }
      // From where the window puts the focus as it opens (not by the keyboard), or else its
      // first Tab stop.
      QWidget* first = QApplication::focusWidget();
      if (!first || first->window() != window) {
        first = window->nextInFocusChain();
        while (first != window &&
               !((first->focusPolicy() & Qt::TabFocus) && first->isVisible() && first->isEnabled()))
          first = first->nextInFocusChain();
        first->setFocus(Qt::OtherFocusReason);
        pump();
      }
      ASSERT_EQ(QApplication::focusWidget(), first);
      QWidget* ordered = shown.ordered();
      std::vector<std::string> stops;
      std::optional<QRect> lastInPage;
      for (int stop = 0; stop < 60; ++stop) {
        QWidget* from = QApplication::focusWidget();
        ASSERT_TRUE(from);
        const QImage before = window->grab().toImage();
        QTest::keyClick(from, Qt::Key_Tab);
        pump();
        QWidget* to = QApplication::focusWidget();
        ASSERT_TRUE(to);
        const std::string name = pellmoor::test::layoutName(to);
        ASSERT_NE(to, from) << "Tab stayed on " << pellmoor::test::layoutName(from);
        stops.push_back(name);
        EXPECT_NE(window->grab().toImage(), before) << "nothing changed on Tab to " << name;
        // Whole in the window and in the view of every scrolled part it is in, sideways too; one
        // larger than such a view shows its top left.
        bool larger = false;
        for (QWidget* up = to->parentWidget(); up; up = up->parentWidget())
          if (auto* area = qobject_cast<QScrollArea*>(up)) {
            const QRect box(to->mapTo(area->viewport(), QPoint()), to->size());
            const QRect view = area->viewport()->rect();
            EXPECT_GE(box.left(), 0) << name;
            EXPECT_GE(box.top(), 0) << name;
            if (box.width() <= view.width()) EXPECT_LE(box.right(), view.right()) << name;
            if (box.height() <= view.height()) EXPECT_LE(box.bottom(), view.bottom()) << name;
            larger = larger || box.width() > view.width() || box.height() > view.height();
          }
        if (!larger) EXPECT_TRUE(wholeOnScreen(to)) << name;
        if (ordered && ordered->isAncestorOf(to)) {
          const QRect box(to->mapTo(ordered, QPoint()), to->size());
          if (lastInPage) EXPECT_TRUE(readsAfter(*lastInPage, box)) << name;
          lastInPage = box;
        }
        if (to == first) break;
      }
      EXPECT_EQ(QApplication::focusWidget(), first) << "the chain did not come round";
      EXPECT_GE(stops.size(), shown.leastStops);
      shown.close();
      pump();
    }
  }
  QApplication::setCursorFlashTime(flash);
}

// A workspace restored with more panes than the screen has room for (made on a larger screen or
// at a smaller font): every header keeps its buttons apart, whole inside its pane, close among
// them, even with sixteen side by side (close alone, shrunk to its header); with four side by
// side each header still shows at least the first letter of its pane's name. The find bar the find
// command opens in the first pane lies whole inside that pane, its field and buttons drawn, even
// in a pane shorter than the least (three columns of three or four, four of four); split down
// while it is open, it lays itself out again inside the shorter pane.
TEST_F(LayoutEndToEnd, OnThisScreenEveryPaneHeaderKeepsItsButtons) {
  struct Grid {
    int columns;
    int rows;
  };
  for (double points : fontSizes) {
    useFontSize(points);
    for (const Grid grid : {Grid{4, 1}, Grid{4, 3}, Grid{3, 3}, Grid{3, 4}, Grid{4, 4}, Grid{8, 1},
                            Grid{12, 1}, Grid{16, 1}}) {
      SCOPED_TRACE(std::to_string(points) + " pt, " + std::to_string(grid.columns) + " x " +
                   std::to_string(grid.rows));
      const auto panes = showGrid(grid.columns, grid.rows);
      ASSERT_EQ(panes.size(), static_cast<std::size_t>(grid.columns * grid.rows));
      for (window::TerminalPane* pane : panes) {
        window::PaneHeader* header = pane->header();
        const std::string name = header->title()->text().toStdString();
        SCOPED_TRACE(name + ", " + std::to_string(pane->width()) + " wide");
        std::vector<QRect> boxes;
        for (QWidget* button : {static_cast<QWidget*>(header->splitRightButton()),
                                static_cast<QWidget*>(header->splitDownButton()),
                                static_cast<QWidget*>(header->moreButton()),
                                static_cast<QWidget*>(header->closeButton())}) {
          if (!button->isVisibleTo(pane)) continue;
          const QRect box(button->mapTo(pane, QPoint()), button->size());
          EXPECT_TRUE(pane->rect().contains(box))
              << button->toolTip().toStdString() << " at " << box.x() << " in " << pane->width();
          EXPECT_TRUE(header->rect().contains(button->geometry()));
          EXPECT_GE(button->width(), button->sizeHint().width());
          for (const QRect& other : boxes) EXPECT_FALSE(box.intersects(other));
          boxes.push_back(box);
        }
        EXPECT_TRUE(header->closeButton()->isVisibleTo(pane));
        EXPECT_GT(header->closeButton()->width(), 0);
        if (grid.columns == 4 && grid.rows == 1 && points < 24) {
          const QString shown = header->title()->shownText();
          EXPECT_TRUE(header->title()->isVisibleTo(pane));
          EXPECT_GE(header->title()->width(), header->title()->firstLetterWidth());
          ASSERT_FALSE(shown.isEmpty());
          EXPECT_EQ(shown.front(), header->title()->text().front()) << shown.toStdString();
          EXPECT_EQ(header->title()->toolTip(), header->title()->text());
        }
      }
      window::TerminalPane* first = panes.front();
      const ossel::Uuid id = first->sessionId();
      vantrel::TerminalView* terminal =
          window::ViewPaneTerminal::of(*model->manager().pty(id))->view();
      first->focusTerminal();
      ASSERT_TRUE(waitFor([&] { return terminal->hasFocus(); }));
      // What the find command's key does, on the focused pane.
      model->receivers.performFindBarAction(commands::FindBarAction::showFindInterface);
      ASSERT_TRUE(waitFor(
          [&] { return terminal->findBar() && terminal->findBar()->searchField()->hasFocus(); }));
      pump();
      // Up to eight side by side, every button as large as it asks.
      expectFindBarInside(first, terminal, grid.rows == 1 && grid.columns <= 8);
      // Split down while the bar is open: it lays itself out again in the shorter pane.
      if (grid.rows == 1 && grid.columns <= 8) {
        SCOPED_TRACE("split down");
        ASSERT_TRUE(model->manager().splitPane(id, SplitAxis::vertical, ossel::AgentKind::shell));
        pump();
        window::TerminalPane* top = shownPane(id);
        ASSERT_TRUE(top);
        ASSERT_TRUE(waitFor([&] { return terminal->findBar()->isVisible(); }));
        pump();
        expectFindBarInside(top, terminal, false);
      }
      closeWorkspaces();
    }
  }
}

// An agent pane as narrow and as short as a pane can be, and the first of a restored grid of
// three columns of four, shorter than a header and three rows, asks a question, for permission, to
// approve a plan, and then leaves a question to the agent's own prompt: every button lies whole
// inside the banner and the pane however little height is left, is reached by Tab and names its
// key, and what is asked is in its description; a question left to the prompt keeps a few rows of
// the terminal where the window has them, and always the cursor's row and the banner's icon.
TEST_F(LayoutEndToEnd, OnThisScreenEveryBannerKeepsItsButtons) {
  using window::BannerControl;
  struct Kind {
    const char* name;
    bool questions;
    bool plan;
    bool inTerminal;
    std::vector<std::pair<BannerControl, const char*>> controls; // with their keys, if any
  };
  const Kind kinds[] = {
      {"permission",
       false,
       false,
       false,
       {{BannerControl::deny, "Ctrl+Shift+Backspace"},
        {BannerControl::allow, "Ctrl+Shift+Return"}}},
      {"plan",
       false,
       true,
       false,
       {{BannerControl::answerPlanHere, nullptr},
        {BannerControl::keepPlanning, "Ctrl+Shift+Backspace"},
        {BannerControl::approvePlan, nullptr}}},
      {"question", true, false, false, {{BannerControl::answerQuestionHere, "Ctrl+Shift+Return"}}},
      {"question in the prompt", true, false, true, {}},
  };
  const std::string asked = "Bash: ls -la build && make all && make install into the release";
  // The smallest pane, at the desktop's font in the terminal too and at the terminal's usual
  // font; the first of a restored grid.
  struct Layout {
    const char* name;
    bool squeezed;
    bool usualTerminalFont;
  };
  const Layout layouts[] = {{"squeezed", true, false},
                            {"squeezed, usual terminal font", true, true},
                            {"3 x 4", false, false}};
  for (double points : fontSizes) {
    for (const Layout& layout : layouts) {
      const bool squeezed = layout.squeezed;
      useFontSize(points);
      if (layout.usualTerminalFont) defaults->remove("terminalFontSize");
      const auto panes = squeezed ? showGrid(2, 2, ossel::AgentKind::claude)
                                  : showGrid(3, 4, ossel::AgentKind::claude);
      ASSERT_EQ(panes.size(), squeezed ? 4u : 12u);
      window::TerminalPane* pane = panes.front();
      // As narrow and as short as the pane can be made: every split it is in gives it least.
      if (squeezed)
        for (QWidget* side = pane; side->parentWidget(); side = side->parentWidget())
          if (auto* splitter = qobject_cast<QSplitter*>(side->parentWidget());
              splitter && splitter->indexOf(side) == 0)
            splitter->setSizes({1, splitter->orientation() == Qt::Horizontal ? splitter->width()
                                                                             : splitter->height()});
      pump();
      if (squeezed) EXPECT_LE(pane->width(), window::minimumPaneWidth + 10);
      vantrel::TerminalView* terminal =
          window::ViewPaneTerminal::of(*model->manager().pty(pane->sessionId()))->view();
      // The agent's own prompt, its cursor on the last line.
      const std::string prompt = "Do you want to proceed?\r\n1. Yes\r\n2. No\r\n> ";
      window::ViewPaneTerminal::of(*model->manager().pty(pane->sessionId()))
          ->feed(std::span(reinterpret_cast<const std::uint8_t*>(prompt.data()), prompt.size()));
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::to_string(points) + " pt, " + layout.name + ", " + kind.name);
        pellmoor::testing::HookPeer peer;
        PermissionBroker::Pending asking;
        asking.id = ossel::Uuid::random().toString();
        asking.sessionId = pane->sessionId();
        asking.tool = "Bash";
        asking.summary = asked;
        if (kind.questions)
          asking.questions = {
              ossel::AskQuestion("Which colour?", "Colour", {{"Red", ""}, {"Blue", ""}}, false)};
        if (kind.plan) asking.plan = ossel::PlanProposal("# Ship it", std::nullopt);
        asking.inTerminal = kind.inTerminal;
        model->manager().permissions().add(asking, peer.reply);
        ASSERT_TRUE(waitFor([&] {
          return pane->permissionBanner() && pane->permissionBanner()->request().id == asking.id;
        }));
        if (auto* motion = pane->bannerSlot()->motion()) motion->setCurrentTime(motion->duration());
        pump();
        window::PermissionBanner* banner = pane->permissionBanner();
        const QRect shown = banner->visibleRegion().boundingRect();
        EXPECT_NE(banner->accessibleDescription().toStdString().find(asked), std::string::npos);
        std::vector<QWidget*> buttons;
        for (auto [control, chord] : kind.controls) {
          auto* button = qobject_cast<QAbstractButton*>(banner->control(control));
          ASSERT_TRUE(button);
          SCOPED_TRACE(button->text().toStdString());
          EXPECT_TRUE(button->isVisible());
          EXPECT_TRUE(shown.contains(button->geometry()))
              << "at " << button->x() << "," << button->y() << ", " << button->width() << "x"
              << button->height() << ", in the " << shown.width() << "x" << shown.height()
              << " shown of " << banner->width() << "x" << banner->height();
          EXPECT_TRUE(pane->rect().contains(QRect(button->mapTo(pane, QPoint()), button->size())));
          // Uncut by any parent, and on the screen (the window itself may be held larger than
          // a small screen).
          EXPECT_EQ(button->visibleRegion().boundingRect(), button->rect());
          EXPECT_TRUE(button->screen()->geometry().contains(
              QRect(button->mapToGlobal(QPoint()), button->size())));
          EXPECT_GE(button->width(), button->sizeHint().width());
          if (chord) {
            EXPECT_TRUE(button->toolTip().contains(chord)) << button->toolTip().toStdString();
            EXPECT_TRUE(button->accessibleName().contains(chord));
          }
          // What is asked, whatever the banner shows: the tool and its command.
          EXPECT_NE(button->accessibleDescription().toStdString().find(asked), std::string::npos);
          EXPECT_NE(button->toolTip().toStdString().find(asked), std::string::npos);
          buttons.push_back(button);
        }
        // Tab goes from each button to the next.
        if (!buttons.empty()) {
          buttons.front()->setFocus(Qt::TabFocusReason);
          pump();
          for (std::size_t i = 1; i < buttons.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            pump();
            EXPECT_EQ(QApplication::focusWidget(), buttons[i]) << "Tab stop " << i;
          }
        }
        if (kind.inTerminal) {
          // A few rows of the prompt, or else the banner gave all but its icon, which it keeps.
          const auto cell = terminal->cellDimension();
          ASSERT_TRUE(cell);
          EXPECT_TRUE(pane->host()->height() >= static_cast<int>(3 * cell->height) ||
                      pane->bannerSlot()->height() <= banner->iconHeight())
              << pane->host()->height() << " of the terminal beside a banner of "
              << pane->bannerSlot()->height();
          const auto* icon = banner->findChild<window::SymbolLabel*>();
          ASSERT_TRUE(icon);
          EXPECT_TRUE(icon->isVisible());
          EXPECT_GE(icon->height(), banner->iconHeight() / 2);
          EXPECT_TRUE(banner->rect().contains(icon->geometry()));
          EXPECT_EQ(icon->visibleRegion().boundingRect(), icon->rect());
          // The cursor's cell, drawn whole inside the pane.
          ASSERT_TRUE(waitFor([&] {
            return terminal->terminal()->terminalLock().with(
                [&] { return terminal->terminal()->buffer().x() == 2; });
          }));
          pump();
          const auto row = terminal->terminal()->terminalLock().with(
              [&] { return terminal->terminal()->buffer().y(); });
          const QRect cursor(static_cast<int>(2 * cell->width),
                             static_cast<int>(static_cast<double>(row) * cell->height),
                             static_cast<int>(std::ceil(cell->width)),
                             static_cast<int>(std::ceil(cell->height)));
          const QRect inPane(terminal->mapTo(pane, cursor.topLeft()), cursor.size());
          EXPECT_TRUE(pane->rect().contains(inPane))
              << "the cursor at " << inPane.x() << "," << inPane.y() << ", " << inPane.width()
              << "x" << inPane.height() << " in " << pane->width() << "x" << pane->height();
          EXPECT_TRUE(terminal->visibleRegion().boundingRect().contains(cursor))
              << "the cursor's cell is cut";
          // The smallest pane at the terminal's usual font: the cursor's row and the two above,
          // the prompt's choices, whole in sight.
          if (layout.usualTerminalFont) {
            ASSERT_GE(row, 2);
            const QRect three(0, static_cast<int>(static_cast<double>(row - 2) * cell->height),
                              terminal->width(), static_cast<int>(std::ceil(3 * cell->height)));
            EXPECT_TRUE(terminal->visibleRegion().boundingRect().contains(three))
                << "rows " << row - 2 << " to " << row << " of a terminal " << terminal->height()
                << " high, beside a banner of " << pane->bannerSlot()->height();
            const auto shownRow = [&](std::int64_t at) {
              return terminal->terminal()->terminalLock().with([&] {
                vantrel::BufferLine* line = vantrel::TerminalTestAccess(*terminal->terminal())
                                                .core()
                                                .getLine(vantrel::LineOffset{at});
                return line ? line->translateToString(true) : std::string();
              });
            };
            EXPECT_EQ(shownRow(row - 2), "1. Yes");
            EXPECT_EQ(shownRow(row - 1), "2. No");
          }
        }
        model->manager().permissions().cancelSession(pane->sessionId());
        pump();
      }
      closeWorkspaces();
    }
  }
}

// A workspace restored with more panes side by side than the screen is wide for: a split right
// is refused, but a split down, which keeps the width, is taken where the height allows. A
// single pane tall enough for two splits down, whatever the rest of the window needs.
TEST_F(LayoutEndToEnd, OnThisScreenASqueezedPaneStillSplitsDown) {
  for (double points : fontSizes) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    useFontSize(points);
    const auto panes = showGrid(8, 1);
    ASSERT_EQ(panes.size(), 8u);
    const ossel::Uuid id = panes.front()->sessionId();
    EXPECT_LT(panes.front()->width(), window::minimumPaneWidth);
    auto& manager = model->manager();
    const auto right = manager.splitPane(id, SplitAxis::horizontal, ossel::AgentKind::shell);
    ASSERT_FALSE(right);
    EXPECT_EQ(right.error(), SessionManager::SplitRefusal::noRoom);
    const auto down = manager.splitPane(id, SplitAxis::vertical, ossel::AgentKind::shell);
    EXPECT_TRUE(down) << "a pane " << panes.front()->width() << " by " << panes.front()->height()
                      << " refused a split down";
    pump();
    closeWorkspaces();

    const auto single = showGrid(1, 1);
    ASSERT_EQ(single.size(), 1u);
    const int tall = single.front()->height();
    ASSERT_GE(tall, window::splitLeastExtent(SplitAxis::vertical));
    const auto two = manager.splitPane(single.front()->sessionId(), SplitAxis::vertical,
                                       ossel::AgentKind::shell);
    EXPECT_TRUE(two) << "a pane " << tall << " high refused a split down";
    pump();
    ASSERT_EQ(manager.workspaces().size(), 1u);
    EXPECT_EQ(manager.workspaces().front().layout.leafIds().size(), 2u);
    closeWorkspaces();
  }
}

// The changes of a workspace with a long name and a long diff: the diff view and its scroll bars
// lie inside the sheet, which lies on the screen, and the name is cut with an ellipsis.
TEST_F(LayoutEndToEnd, OnThisScreenTheChangesSheetKeepsItsDiffInside) {
  const fs::path repo = makeRepository(home / "src");
  {
    std::ofstream changed(repo / "tracked.txt");
    for (int line = 0; line < 200; ++line)
      changed << "a changed line " << line << " that runs on and on past the diff's right edge\n";
  }
  Workspace workspace;
  workspace.id = ossel::Uuid::random();
  workspace.title = "three panes for the billing service and its nightly reports, and more";
  workspace.cwd = repo.string();
  workspace.worktree = WorktreeInfo{
      repo.string(), repo.string(),
      "pellmoor/billing-service-nightly-reports-with-a-branch-name-longer-than-any-sheet"};
  model->manager().setWorkspaces({workspace});
  for (double points : fontSizes) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    useFontSize(points);
    model->setChangesWorkspaceId(workspace.id);
    ChangesSheet* shown = nullptr;
    ASSERT_TRUE(waitFor([&] {
      shown = dynamic_cast<ChangesSheet*>(view->presentedSheet(Sheet::changes));
      return shown && shown->windowHandle() && shown->windowHandle()->isExposed() &&
             !shown->model().diff().empty();
    }));
    pump();
    const QRect area = shown->screen()->availableGeometry();
    EXPECT_LE(shown->frameGeometry().width(), area.width());
    DiffView* diff = shown->diffView();
    EXPECT_TRUE(shown->rect().contains(QRect(diff->mapTo(shown, QPoint()), diff->size())))
        << diff->width() << " wide at " << diff->mapTo(shown, QPoint()).x() << " in "
        << shown->width();
    for (QScrollBar* bar : {diff->verticalScrollBar(), diff->horizontalScrollBar()}) {
      if (!bar->isVisible()) continue;
      EXPECT_TRUE(wholeOnScreen(bar));
    }
    ASSERT_TRUE(diff->verticalScrollBar()->isVisible());
    // The workspace's name and its branch are cut with an ellipsis, whole in their tooltips.
    for (const window::ElidedLabel* label : {shown->titleLabel(), shown->branchText()}) {
      const QString text = label->shownText();
      EXPECT_TRUE(text == label->text() || text.endsWith(QChar(0x2026))) << text.toStdString();
      EXPECT_EQ(label->toolTip(), label->text());
    }
    expectFits(shown, "changes");
    model->setChangesWorkspaceId(std::nullopt);
    pump();
  }
}

// What a screen reader and the screen show of a button's menu opened as a press opens it: the
// menu a child of the button in the accessibility tree, whole on the screen's free area.
void expectMenuUnderItsButtonAndOnTheScreen(QToolButton* button) {
  QMenu* menu = button->menu();
  ASSERT_TRUE(menu);
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // As the user first sees it: shown on the screen, not merely asked to show.
    if (!menu->isVisible() || !menu->windowHandle() || !menu->windowHandle()->isExposed()) return;
    poll.stop();
    seen = true;
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(button);
    EXPECT_TRUE(reader->state().hasPopup);
    EXPECT_TRUE(reader->state().expanded);
    QAccessibleInterface* shown = reader->childCount() == 1 ? reader->child(0) : nullptr;
    if (!shown) {
      ADD_FAILURE() << "the open menu is not among its button's children";
    } else {
      EXPECT_EQ(shown->object(), menu);
      EXPECT_EQ(shown->role(), QAccessible::PopupMenu);
      EXPECT_EQ(reader->indexOfChild(shown), 0);
      EXPECT_GT(shown->childCount(), 0);
    }
    const QRect area = menu->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(menu->geometry()))
        << menu->geometry().x() << "," << menu->geometry().y() << " " << menu->width() << "x"
        << menu->height() << " on " << area.width() << "x" << area.height();
    // Not cut down to the screen: each item whole in the menu.
    for (QAction* action : menu->actions())
      EXPECT_TRUE(menu->rect().contains(menu->actionGeometry(action)))
          << action->text().toStdString() << " " << menu->actionGeometry(action).width()
          << " wide in " << menu->width();
    menu->close();
  });
  poll.start(10);
  // The press's own road: the menu runs its loop until it closes.
  button->showMenu();
  poll.stop();
  EXPECT_TRUE(seen) << "the menu did not open";
  EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->childCount(), 0);
}

// The sidebar's new-workspace menu, a narrow pane's split menu and an account row's menu: each,
// open, is its button's child for a screen reader and whole on the screen.
TEST_F(LayoutEndToEnd, OnThisScreenEveryMenuIsUnderItsButtonAndOnTheScreen) {
  ASSERT_TRUE(model->accounts().add("Work").ok());
  for (double points : fontSizes) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    useFontSize(points);
    {
      SCOPED_TRACE("new workspace");
      auto* sidebar = view->findChild<window::SidebarView*>();
      ASSERT_TRUE(sidebar);
      expectMenuUnderItsButtonAndOnTheScreen(sidebar->newWorkspaceButton());
    }
    {
      SCOPED_TRACE("split");
      QToolButton* more = nullptr;
      for (int columns : {2, 3, 4, 8}) {
        for (window::TerminalPane* pane : showGrid(columns, 1))
          if (!more && pane->header()->moreButton()->isVisibleTo(pane))
            more = pane->header()->moreButton();
        if (more) break;
        closeWorkspaces();
      }
      ASSERT_TRUE(more) << "no pane folds its splits into a menu";
      expectMenuUnderItsButtonAndOnTheScreen(more);
      closeWorkspaces();
    }
    {
      SCOPED_TRACE("account");
      SettingsWindow* settings = openAccountsSettings();
      ASSERT_TRUE(settings);
      QWidget* row = settings->accounts()->accountRow(0);
      settings->tabs()->currentWidget()->findChild<QScrollArea*>()->ensureWidgetVisible(row, 0, 0);
      pump();
      auto* more = row->findChild<QToolButton*>("more");
      ASSERT_TRUE(more);
      expectMenuUnderItsButtonAndOnTheScreen(more);
      delete settings;
      pump();
    }
  }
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
