// The menu bar and the key filter on a real X display: menus and shortcuts from the table,
// enabled states that follow the model, the "Reopen Closed" sub-menu, items drawn whole at
// every desktop font size, keys that run commands and keys that stay with the widget.
#include "AppTestSupport.hpp"
#include "Tavrin/app/AppCommands.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/MenuBar.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/commands/Commands.hpp"
#include "Tavrin/window/Theme.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEngine>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using commands::Command;

// These tests drive the real menu bar and its key filter against a model in a temporary folder.
// The one QApplication is made on the first call and never deleted; its argc and argv are static
// because Qt keeps referring to them. For each test the fixture builds the model, then the
// commands on it, then a window and its menu bar. Tests change the model, let the event loop run
// through `settle`, and read the actions, or send keys and see whether they reach the window. The
// last part paints open menus onto a device that keeps only their text.
QApplication& displayApplication() {
  static int argc = 1;
  static char name[] = "tavrin_app_menu_tests";
  static char* argv[] = {name, nullptr};
  static auto* application = [] {
    auto* made = new QApplication(argc, argv);
    // The application's own look, as its entry sets it.
    window::Theme::applyToApplication();
    return made;
  }();
  return *application;
}

// Stands in for the terminal: a key that the filter takes never arrives here, so `keys` lists
// exactly those left to the widget.
class KeyRecorder : public QWidget {
public:
  std::vector<int> keys;

protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class MenuBarTest : public ::testing::Test {
protected:
  // The order matters: the commands hold on to the model and the menu bar is made for the window,
  // so each must exist before the next step. Settings live in memory and the application always
  // counts as active, so neither the user's settings nor the window focus sways a result.
  MenuBarTest() {
    displayApplication();
    AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = PreparedPaths{pathsIn(folder.path()), std::nullopt, false};
    launch.defaults = std::make_shared<MemorySettings>();
    launch.isApplicationActive = [] { return true; };
    model = std::make_unique<AppModel>(std::move(launch));
    model->openMainWindow = [] {};
    appCommands = std::make_unique<AppCommands>(*model);
    window = std::make_unique<KeyRecorder>();
    bar = appCommands->makeMenuBar(window.get());
  }
  // Takes things down in the reverse order of the constructor: window, commands, then model.
  ~MenuBarTest() override {
    window.reset();
    appCommands.reset();
    // The process groups are read before the shutdown and ended after it with no grace time. The
    // loop then runs for up to ten seconds until no pane is left, so the model is not destroyed
    // while its shells are still ending.
    const auto leaders = model->paneProcessGroups();
    model->shutdown();
    endProcessGroups(leaders, std::chrono::milliseconds(0));
    EXPECT_TRUE(
        loop.runUntil([&] { return model->panesStillRunning() == 0; }, std::chrono::seconds(10)));
    model.reset();
    // A test's observer captures a local of that test by reference, so it must not stay set for
    // the next one.
    setBeepObserver(nullptr);
  }

  // Several passes, so that events posted while others are handled also get their turn before a
  // test reads the result.
  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  bool enabled(Command command) { return bar->action(command)->isEnabled(); }
  std::string openShell(const std::string& name) {
    std::filesystem::create_directory(folder / name);
    model->openFolder((folder / name).string(), ossel::AgentKind::shell);
    return name;
  }
  // Sends a key press to the window as the display would; whether the filter took it.
  bool press(Qt::KeyboardModifiers modifiers, int key) {
    // sendEvent delivers at once and through the event filters, so an unchanged count right after
    // it means that the filter kept the key.
    const auto before = window->keys.size();
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(window.get(), &event);
    return window->keys.size() == before;
  }
  std::string selectedTitle() {
    auto selected = model->manager().selectedWorkspace();
    return selected ? selected->title : "none";
  }

  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<AppCommands> appCommands;
  std::unique_ptr<KeyRecorder> window;
  // A plain pointer that the fixture never deletes.
  MenuBar* bar = nullptr;
};

TEST_F(MenuBarTest, MenusCarryEveryItemWithItsShortcut) {
  std::vector<std::string> menus;
  for (QAction* action : bar->actions()) menus.push_back(action->text().toStdString());
  EXPECT_EQ(menus, (std::vector<std::string>{"File", "Edit", "View", "Pane", "Workspace", "Help"}));
  std::set<std::string> shortcuts;
  for (const auto& item : commands::menuItems()) {
    QAction* action = bar->action(item.command);
    ASSERT_NE(action, nullptr) << item.title;
    const auto text = action->text().toStdString();
    EXPECT_EQ(text.substr(0, item.title.size()), item.title);
    if (item.shortcut) {
      // The text is the title, a tab and the shortcut. Without a tab, find gives npos, and npos +
      // 1 wraps to 0, so the whole text is compared and a missing shortcut fails the check.
      const auto shown = text.substr(text.find('\t') + 1);
      EXPECT_EQ(shown, commands::shortcutText(*item.shortcut));
      // The insert reports false for a text already in the set, so two items with the same
      // shortcut fail here.
      EXPECT_TRUE(shortcuts.insert(shown).second) << shown;
      // Shown only: Qt's own shortcut map never sees it, so nothing fires twice.
      EXPECT_TRUE(action->shortcut().isEmpty());
    }
  }
}

TEST_F(MenuBarTest, EnabledStatesAndReopenClosedFollowTheModel) {
  // No receiver is registered yet, so commands that need one are off, while those that the model
  // can carry out itself are on.
  EXPECT_FALSE(enabled(Command::newClaudeAgent));
  EXPECT_FALSE(enabled(Command::findWorkspace));
  EXPECT_TRUE(enabled(Command::checkForUpdates)); // the model starts with its updater
  EXPECT_FALSE(enabled(Command::renameWorkspace));
  EXPECT_TRUE(enabled(Command::nextWorkspace));
  EXPECT_TRUE(enabled(Command::quit));

  // Receivers register as their parts are built.
  model->receivers.registerReceiver(commands::Receiver::sheets);
  model->receivers.registerReceiver(commands::Receiver::workspaceRename);
  settle();
  EXPECT_TRUE(enabled(Command::newClaudeAgent));
  EXPECT_TRUE(enabled(Command::sendToAgents));
  EXPECT_FALSE(enabled(Command::renameWorkspace)); // nothing selected yet
  openShell("one");
  settle();
  EXPECT_TRUE(enabled(Command::renameWorkspace));
  EXPECT_TRUE(enabled(Command::showChanges));

  // The sub-menu lists the closed workspaces in the list's order.
  std::vector<std::string> reopened;
  // Looks the id up among the closed workspaces, so the recorded title proves which entry's id was
  // handed over.
  model->receivers.operations.reopenClosedWorkspace = [&](std::optional<ossel::Uuid> id) {
    for (const auto& closed : model->manager().recentlyClosed())
      if (id && closed.workspace.id == *id) reopened.push_back(closed.workspace.title);
  };
  EXPECT_FALSE(enabled(Command::reopenClosedMenu));
  std::vector<ClosedWorkspace> closed(2);
  closed[0].workspace.id = ossel::Uuid::random();
  closed[0].workspace.title = "newer";
  closed[1].workspace.id = ossel::Uuid::random();
  closed[1].workspace.title = "older";
  model->manager().setRecentlyClosed(closed);
  settle();
  EXPECT_TRUE(enabled(Command::reopenClosedMenu));
  EXPECT_TRUE(enabled(Command::reopenClosedWorkspace));
  const auto entries = bar->reopenMenu()->actions();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0]->text().toStdString(), "newer");
  EXPECT_EQ(entries[1]->text().toStdString(), "older");
  // The second entry is triggered on purpose: a menu that always reopened the most recent one
  // would record "newer".
  entries[1]->trigger();
  EXPECT_EQ(reopened, (std::vector<std::string>{"older"}));
}

TEST_F(MenuBarTest, ShortcutKeysRunCommandsAndOtherKeysReachTheWidget) {
  openShell("a");
  openShell("b");
  openShell("c");
  EXPECT_EQ(selectedTitle(), "c");
  // Shifted brackets as the keyboard delivers them.
  EXPECT_TRUE(press(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, Qt::Key_BraceRight));
  // "c" is the last of three, so going to the next wraps round to "a".
  EXPECT_EQ(selectedTitle(), "a");
  // Alt with a digit selects by position: 2 is "b", whichever was selected before.
  EXPECT_TRUE(press(Qt::AltModifier, Qt::Key_2));
  EXPECT_EQ(selectedTitle(), "b");
  EXPECT_TRUE(press(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, Qt::Key_BraceLeft));
  EXPECT_EQ(selectedTitle(), "a");
  // A disabled item's key is still the application's and does nothing.
  EXPECT_TRUE(press(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_T));
  EXPECT_FALSE(model->newSessionAgent().has_value());
  // The terminal keeps its control keys and plain typing.
  for (int key : {int(Qt::Key_D), int(Qt::Key_W), int(Qt::Key_K), int(Qt::Key_BracketRight)})
    EXPECT_FALSE(press(Qt::ControlModifier, key)) << key;
  EXPECT_FALSE(press(Qt::NoModifier, Qt::Key_A));
  EXPECT_FALSE(press(Qt::AltModifier, Qt::Key_0));
  // Four control keys, the plain A and Alt+0 make six; the shortcuts taken above added none.
  EXPECT_EQ(window->keys.size(), 6u);
  EXPECT_EQ(selectedTitle(), "a");
}

// The font keys with and without Shift, as each keyboard delivers them. Ctrl+Shift+- is Ctrl+_
// (undo in readline and Emacs): it reaches the program.
TEST_F(MenuBarTest, FontKeysChangeTheTerminalTextSize) {
  // Reads the settings anew on each call, so the check covers what was stored and not just what is
  // shown.
  auto stored = [&] { return commands::Commands::storedFontSize(model->defaults()); };
  struct Case {
    Qt::KeyboardModifiers modifiers;
    int key;
    double size;
    // Only the rows whose key must reach the widget set this to false.
    bool taken = true;
  };
  // The rows build on each other, so their order counts. From 12.5 the size steps by 1 to 13.5,
  // 14.5 and 15.5, then back to 14.5; the three keys left to the widget keep it there. The next
  // minus gives 13.5, and the final Ctrl+0 takes 13.5 back to 12.5.
  const Case cases[] = {
      {Qt::ControlModifier, Qt::Key_Equal, 13.5},
      {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Plus, 14.5},
      {Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus, 15.5},
      {Qt::ControlModifier, Qt::Key_Minus, 14.5},
      {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Underscore, 14.5, false},
      {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Minus, 14.5, false},
      {Qt::ControlModifier, Qt::Key_Underscore, 14.5, false},
      {Qt::ControlModifier, Qt::Key_Minus, 13.5},
      {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_ParenRight, 12.5},
      {Qt::ControlModifier, Qt::Key_Equal, 13.5},
      {Qt::ControlModifier, Qt::Key_0, 12.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(press(c.modifiers, c.key), c.taken) << c.key;
    EXPECT_DOUBLE_EQ(stored(), c.size) << c.key;
  }
  EXPECT_EQ(window->keys,
            (std::vector<int>{Qt::Key_Underscore, Qt::Key_Minus, Qt::Key_Underscore}));
}

TEST_F(MenuBarTest, NextAttentionBeepsWhenNoPaneWaitsAndMenuItemsRunTheirCommand) {
  int beeps = 0;
  setBeepObserver([&] { ++beeps; });
  openShell("a");
  openShell("b");
  bar->action(Command::nextAttention)->trigger();
  EXPECT_EQ(beeps, 1);
  bar->action(Command::workspace1)->trigger();
  // "b" was opened last and so was selected; the item moves the selection to the first workspace.
  EXPECT_EQ(selectedTitle(), "a");
  // Flags and notifications of the model.
  int searches = 0;
  model->revealWorkspaceSearch.connect([&] { ++searches; });
  model->receivers.registerReceiver(commands::Receiver::workspaceSearch);
  model->receivers.registerReceiver(commands::Receiver::sheets);
  settle();
  bar->action(Command::findWorkspace)->trigger();
  bar->action(Command::newShell)->trigger();
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(model->newSessionAgent(), ossel::AgentKind::shell);
  // An open request without paths is the new-agent command.
  EXPECT_FALSE(appCommands->open({ossel::AgentKind::claude, {}}));
  EXPECT_EQ(model->newSessionAgent(), ossel::AgentKind::claude);
  // Failure comes back as the message itself, whereas the call above that succeeded gave an empty
  // result.
  EXPECT_EQ(appCommands->open({ossel::AgentKind::claude, {(folder / "gone").string()}}),
            "No such folder: " + (folder / "gone").string());
}

// A paint device that keeps the text drawn on it and nothing else.
class TextRecorder final : public QPaintDevice {
public:
  explicit TextRecorder(QSize size) : _size(size) {}
  QPaintEngine* paintEngine() const override { return &_engine; }
  const QString& text() const { return _engine.text; }

protected:
  // Qt asks the device for its size and resolution before it paints. An inch is 25.4 mm, written
  // as 254 over 10 to stay in whole numbers: 960 pixels at 96 dpi give 960 * 254 / 960 = 254 mm.
  // The default case answers the dpi questions with the screen's own value, so fonts measure as
  // they do on the display.
  int metric(PaintDeviceMetric metric) const override {
    const int dpi = static_cast<int>(QGuiApplication::primaryScreen()->logicalDotsPerInch());
    switch (metric) {
    case PdmWidth:
      return _size.width();
    case PdmHeight:
      return _size.height();
    case PdmWidthMM:
      return _size.width() * 254 / (dpi * 10);
    case PdmHeightMM:
      return _size.height() * 254 / (dpi * 10);
    case PdmNumColors:
      return 0;
    case PdmDepth:
      return 32;
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      return static_cast<int>(devicePixelRatioFScale());
    default:
      return dpi;
    }
  }

private:
  class Engine final : public QPaintEngine {
  public:
    // Claiming all features keeps QPainter from emulating any of them, so text arrives as text
    // items and not as pictures or paths.
    Engine() : QPaintEngine(AllFeatures) {}
    QString text;
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    // Pieces are joined without a gap, so a label drawn in several runs is still found whole,
    // while one cut short with an ellipsis is not.
    void drawTextItem(const QPointF&, const QTextItem& item) override { text += item.text(); }
    Type type() const override { return User; }
  };
  QSize _size;
  // Mutable because paintEngine() is const yet must hand out an engine that can be changed.
  mutable Engine _engine;
};

// At the desktop's small, usual and large font sizes every menu opens wide enough for all its
// items: each is drawn whole, none cut short with an ellipsis.
TEST_F(MenuBarTest, EveryItemIsWholeAtEveryDesktopFontSize) {
  // The font belongs to the whole application, which the tests share, so it is put back at the
  // end.
  const QFont original = QApplication::font();
  for (double points : {9.0, 12.5, 24.0}) {
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    settle();
    for (QAction* title : bar->actions()) {
      QMenu* menu = title->menu();
      ASSERT_TRUE(menu);
      SCOPED_TRACE(title->text().toStdString() + " at " + std::to_string(points) + " pt");
      menu->popup(QPoint(0, 0));
      // popup() returns at once; the wait makes sure that the menu is on screen, with its size
      // worked out for this font, before that size is used.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
      settle();
      TextRecorder drawn(menu->size());
      menu->render(&drawn);
      for (QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        // Drops the tab and the shortcut after it, which are drawn apart from the title.
        const QString label = item->text().section('\t', 0, 0);
        EXPECT_TRUE(drawn.text().contains(label))
            << label.toStdString() << " not whole in " << drawn.text().toStdString();
      }
      menu->hide();
      settle();
    }
  }
  QApplication::setFont(original);
  settle();
}

} // namespace
} // namespace tavrin::app
