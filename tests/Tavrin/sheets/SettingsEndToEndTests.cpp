// The settings window end to end on an X server in a private D-Bus session: the real model and
// main window, panes running real children (the agent's test double as `claude`), a temporary
// home and config folder, the file manager's D-Bus interface answered by this process, and the
// Unity Remote tab against the Unity Editor's stand-in on a real socket.
#include "ApplicationFixture.hpp"
#include "Common/ProcessInfo.hpp"
#include "SheetsApplication.hpp"
#include "SheetsTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/sheets/AccountsSettings.hpp"
#include "Tavrin/sheets/DiagnosticsPane.hpp"
#include "Tavrin/sheets/GeneralSettings.hpp"
#include "Tavrin/sheets/RemoteFoldersPane.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"
#include "Tavrin/sheets/UnityRemoteSettings.hpp"
#include "Tavrin/window/FileManager.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "tests/support/RunProgram.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

extern char** environ;

namespace tavrin::sheets {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ossel::Message;
using Kind = ossel::MessageKind;

// The process's settings store lives in a folder of its own, never the user's.
const fs::path& configHome() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-settings-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return folder;
}

QApplication& xApplication() {
  setenv("XDG_CONFIG_HOME", configHome().c_str(), 1); // before the application reads it
  return sheetsTestApplication("tavrin_settings_tests");
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> all;
  for (char** entry = environ; *entry; ++entry) all.emplace_back(*entry);
  return all;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& process : pellmoor::allProcesses())
    if (process.parent == parent) children.push_back(process.pid);
  return children;
}

// The file manager's D-Bus interface, recording each call.
class FileManagerPeer final : public QDBusVirtualObject {
public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    calls.push_back({message.member(), message.arguments().value(0).toStringList()});
    connection.send(message.createReply());
    return true;
  }
  std::vector<std::pair<QString, QStringList>> calls;
};

class SettingsEndToEnd : public ApplicationFixture {
protected:
  void SetUp() override {
    xApplication();
    installAgent();
    openApplication([this](app::AppModel::Launch& launch) {
      launch.terminalFactory = window::viewTerminalFactory(defaults);
    });
  }

  void TearDown() override {
    delete SettingsWindow::shared();
    delete window.data();
    closeApplication();
  }

  SettingsContext context() {
    SettingsContext made;
    made.manager = &model->manager();
    made.accounts = &model->accounts();
    made.defaults = defaults.get();
    made.panes = &model->launcher();
    made.desktop = &model->desktop();
    made.unity = &model->unity();
    made.home = home;
    made.showMainWindow = [this] { ++mainWindowShown; };
    made.platform.autostartEntry = root / "config/autostart/pellmoor.desktop";
    made.platform.executable = "/usr/bin/pellmoor";
    made.platform.notificationTool = DesktopTool{"/usr/bin/settings-tool", {"notifications"}};
    made.platform.startDetached = [this](const DesktopTool& tool) { started.push_back(tool); };
    made.platform.revealFolder = [](const QString& folder) {
      window::revealInFileManager(folder, window::RevealFolder::selected);
    };
    return made;
  }

  SettingsWindow* openWindow(const SettingsContext& with) {
    delete window.data();
    window = new SettingsWindow(with);
    window->show();
    pump();
    return window;
  }

  // This application loses the focus to the X root window and then takes it back, as a user
  // does who logs in in another window and comes back.
  void leaveAndComeBack(QWidget* to) {
    auto focus = [](const std::vector<std::string>& arguments) {
      return pellmoor::test::runProgram("/usr/bin/xdotool", arguments, processEnvironment(), "");
    };
    auto rootWindow = focus({"search", "--maxdepth", "0", "--name", ""});
    ASSERT_EQ(rootWindow.exitStatus, 0) << rootWindow.err;
    rootWindow.out.erase(rootWindow.out.find_last_not_of('\n') + 1);
    ASSERT_EQ(focus({"windowfocus", rootWindow.out}).exitStatus, 0);
    ASSERT_TRUE(waitFor([] { return qApp->applicationState() != Qt::ApplicationActive; }));
    ASSERT_EQ(focus({"windowfocus", std::to_string(to->winId())}).exitStatus, 0);
    ASSERT_TRUE(waitFor([] { return qApp->applicationState() == Qt::ApplicationActive; }));
  }

  QPointer<SettingsWindow> window;
  int mainWindowShown = 0;
  std::vector<DesktopTool> started;
};

TEST_F(SettingsEndToEnd, TheCommandOpensOneWindowWithItsTabs) {
  ASSERT_TRUE(model->receivers.openSettings) << "the main window installs the command";
  model->receivers.openSettings();
  pump();
  QPointer<SettingsWindow> first = SettingsWindow::shared();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  const QStringList titles{"General", "Accounts", "Phone", "Unity Remote", "Diagnostics"};
  ASSERT_EQ(first->tabs()->count(), titles.size());
  EXPECT_TRUE(dynamic_cast<RemoteFoldersPane*>(first->phone()));
  EXPECT_TRUE(dynamic_cast<DiagnosticsPane*>(first->diagnostics()));
  for (int i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(first->tabs()->tabText(i), titles[i]);
    EXPECT_FALSE(first->tabs()->tabIcon(i).isNull());
  }
  EXPECT_EQ(first->tabs()->currentIndex(), 0);
  EXPECT_EQ(first->tabs()->width(), 520);

  // Closed and asked again: the same window, shown and in front; the tab shown stays.
  first->tabs()->setCurrentIndex(3);
  first->close();
  pump();
  model->receivers.openSettings();
  pump();
  EXPECT_EQ(SettingsWindow::shared(), first.data());
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->tabs()->currentIndex(), 3);
}

// The command opens the window over the main window (its transient), centred on it and inside
// the screen, as tall as its tallest tab (eight accounts): switching tabs neither moves nor
// resizes it; Escape closes it.
TEST_F(SettingsEndToEnd, TheWindowOpensOverTheMainWindowAndKeepsItsPlaceAcrossTabs) {
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(model->accounts().add("Account " + std::to_string(i)).ok());
  view->setGeometry(QRect(QPoint(200, 120), QSize(1100, 700)));
  pump();
  model->receivers.openSettings();
  pump();
  SettingsWindow* shown = SettingsWindow::shared();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
  EXPECT_EQ(shown->parentWidget(), view.data());
  EXPECT_TRUE(shown->isWindow());
  const QRect area = shown->screen()->availableGeometry();
  const QRect placed = shown->geometry();
  EXPECT_TRUE(area.contains(shown->frameGeometry()));
  const QPoint offset = placed.center() - view->geometry().center();
  EXPECT_LE(offset.manhattanLength(), 40) << offset.x() << "," << offset.y();
  for (int tab : {1, 2, 3, 4, 0, 1}) {
    SCOPED_TRACE(tab);
    shown->tabs()->setCurrentIndex(tab);
    pump();
    EXPECT_EQ(shown->geometry(), placed);
  }
  // Eight account rows: the window is as tall as that tab needs.
  auto* accounts = shown->tabs()->widget(1);
  EXPECT_GE(accounts->height(), accounts->sizeHint().height());

  // The X server holds it as the main window's transient, so a click there never buries it.
  QProcess xprop;
  xprop.start("xprop", {"-id", QString::number(shown->winId()), "WM_TRANSIENT_FOR"});
  ASSERT_TRUE(xprop.waitForFinished(10000));
  const QString transient = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
  ASSERT_TRUE(transient.contains("window id # ")) << transient.toStdString();
  bool read = false;
  EXPECT_EQ(transient.section("# ", 1).toULongLong(&read, 16), view->winId())
      << transient.toStdString();
  EXPECT_TRUE(read);

  // Escape closes it, as it closes every sheet, whichever of its controls has the keys.
  QTest::keyClick(shown->tabs()->tabBar(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(shown->isVisible());
}

// Each row: what "terminalFontSize" holds; what the box shows. Nothing is written back until
// the user steps.
TEST_F(SettingsEndToEnd, TheTextSizeReadsAsPanesDoAndEachStepRestylesThem) {
  struct Case {
    std::optional<std::string> stored;
    QString shown;
  };
  const Case cases[] = {
      {std::nullopt, "12.5 pt"}, {"30", "24.0 pt"}, {"5", "9.0 pt"}, {"13.5", "13.5 pt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    if (c.stored)
      defaults->setString("terminalFontSize", *c.stored);
    else
      defaults->remove("terminalFontSize");
    auto* general = openWindow(context())->general();
    EXPECT_EQ(general->fontSizeBox()->text(), c.shown);
    EXPECT_EQ(defaults->string("terminalFontSize"), c.stored);
  }

  // A live pane follows each step at once; the ends do not move.
  defaults->remove("terminalFontSize");
  const auto id = ossel::Uuid::random();
  ossel::AgentSession record(id, "pane", home.string(), ossel::AgentKind::shell,
                             ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                             model->manager().now(), std::nullopt, std::nullopt, std::nullopt);
  model->manager().startPane(record, PaneCommand{"/bin/cat", {}, std::nullopt});
  auto* terminal = window::ViewPaneTerminal::of(*model->manager().pty(id));
  ASSERT_TRUE(terminal);
  auto* box = openWindow(context())->general()->fontSizeBox();
  EXPECT_EQ(terminal->view()->terminalFont().pointSizeF(), 12.5);
  box->stepUp();
  EXPECT_EQ(box->text(), "13.0 pt");
  EXPECT_EQ(defaults->string("terminalFontSize"), "13");
  EXPECT_EQ(terminal->view()->terminalFont().pointSizeF(), 13);
  box->setValue(24);
  box->stepUp();
  EXPECT_EQ(box->text(), "24.0 pt");
  box->setValue(9);
  box->stepDown();
  EXPECT_EQ(box->text(), "9.0 pt");
  EXPECT_EQ(defaults->string("terminalFontSize"), "9");
  EXPECT_EQ(terminal->view()->terminalFont().pointSizeF(), 9);
}

TEST_F(SettingsEndToEnd, BypassNotificationsLaunchAtLoginAndTheHint) {
  auto with = context();
  auto* general = openWindow(with)->general();
  EXPECT_TRUE(general->bypassToggle()->isChecked()) << "absent reads as on";
  EXPECT_EQ(general->bypassCaption()->text().toStdString(), GeneralSettings::bypassOnText);
  EXPECT_EQ(general->bypassCaption()->palette().color(QPalette::WindowText),
            QColor::fromRgbF(0.96f, 0.65f, 0.14f));
  QTest::mouseClick(general->bypassToggle(), Qt::LeftButton);
  EXPECT_EQ(defaults->string("allowBypassPermissions"), "false");
  EXPECT_EQ(general->bypassCaption()->text().toStdString(), GeneralSettings::bypassOffText);
  EXPECT_EQ(general->bypassCaption()->palette().color(QPalette::WindowText),
            window::Theme::secondaryText.toQColor());

  ASSERT_TRUE(general->notificationsButton()->isVisible());
  QTest::mouseClick(general->notificationsButton(), Qt::LeftButton);
  EXPECT_EQ(started, std::vector<DesktopTool>{*with.platform.notificationTool});
  EXPECT_FALSE(general->serviceMenuHint()->isVisible());

  // A file where the autostart folder goes: the reason in red, the toggle off.
  auto* toggle = general->launchAtLoginToggle();
  // On the box itself: a check box takes clicks on its box and text only.
  auto click = [&] {
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
  };
  EXPECT_FALSE(toggle->isChecked());
  fs::create_directories(root / "config");
  std::ofstream(root / "config/autostart") << "in the way";
  click();
  EXPECT_FALSE(toggle->isChecked());
  ASSERT_TRUE(general->errorLabel()->isVisible()) << general->error().value_or("no error");
  EXPECT_EQ(general->errorLabel()->text(), "Couldn't change the login item: Not a directory");
  EXPECT_EQ(general->errorLabel()->palette().color(QPalette::WindowText),
            QColor::fromRgbF(0.97f, 0.44f, 0.44f));
  // Out of the way, the next attempt clears the text and turns it on.
  fs::remove(root / "config/autostart");
  click();
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_FALSE(general->errorLabel()->isVisible());
  EXPECT_TRUE(fs::exists(with.platform.autostartEntry));
  click();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(fs::exists(with.platform.autostartEntry));

  // Without a known desktop tool the button goes; with the service menu the hint shows.
  with.platform.notificationTool.reset();
  with.platform.serviceMenuInstalled = true;
  general = openWindow(with)->general();
  EXPECT_FALSE(general->notificationsButton()->isVisible());
  EXPECT_TRUE(general->serviceMenuHint()->isVisible());
  EXPECT_FALSE(general->bypassToggle()->isChecked()) << "the stored false";
}

TEST_F(SettingsEndToEnd, AccountsAddLogInRenameRevealAndRemove) {
  FileManagerPeer fileManager;
  auto bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/FileManager1", &fileManager));
  ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));

  auto* shown = openWindow(context());
  shown->tabs()->setCurrentIndex(1);
  shown->activateWindow();
  auto* accounts = shown->accounts();
  ASSERT_TRUE(waitFor([&] { return accounts->loadsApplied() > 0; }));
  EXPECT_EQ(accounts->defaultEmail()->text(), "me@example.com");
  EXPECT_EQ(accounts->accountRowCount(), 0);

  // Blank: the reason, nothing made; the button stays off.
  EXPECT_EQ(accounts->addButton()->text(), "Add && Log In") << "a plain ampersand, not a mnemonic";
  EXPECT_FALSE(accounts->addButton()->isEnabled());
  QTest::keyClicks(accounts->nameField(), " \t");
  EXPECT_FALSE(accounts->addButton()->isEnabled());
  QTest::keyClick(accounts->nameField(), Qt::Key_Return);
  EXPECT_EQ(accounts->errorLabel()->text(), "Give the account a name.");
  EXPECT_TRUE(accounts->errorLabel()->isVisible());
  EXPECT_TRUE(model->accounts().accounts().empty());
  EXPECT_TRUE(model->manager().workspaces().empty());

  accounts->nameField()->clear();
  QTest::keyClicks(accounts->nameField(), "Work");
  QTest::mouseClick(accounts->addButton(), Qt::LeftButton);
  ASSERT_EQ(model->accounts().accounts().size(), 1u);
  const ClaudeAccount work = model->accounts().accounts().front();
  EXPECT_EQ(work.name, "Work");
  struct stat folder {};
  ASSERT_EQ(::stat(work.configDir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(accounts->nameField()->text(), "");
  EXPECT_FALSE(accounts->errorLabel()->isVisible());
  EXPECT_EQ(mainWindowShown, 1);
  // The login pane: its own workspace, selected, in the home folder, the agent given the
  // account's folder.
  ASSERT_EQ(model->manager().workspaces().size(), 1u);
  const Workspace login = model->manager().workspaces().front();
  EXPECT_EQ(login.title, "Work login");
  EXPECT_EQ(model->manager().selectedWorkspaceId(), login.id);
  const auto pane = login.layout.leafIds().front();
  EXPECT_EQ(model->manager().session(pane)->cwd(), home.string());
  EXPECT_EQ(model->manager().session(pane)->accountId(), work.id);
  // The agent's test double runs under the pane's login shell. A process seen in passing (a
  // fork on its way to another program) has ended by the time its environment is read.
  std::string environ;
  ASSERT_TRUE(waitFor([&] {
    auto pty = model->manager().pty(pane);
    if (!pty || pty->childProcessId() <= 0) return false;
    for (pid_t child : childrenOf(pty->childProcessId())) {
      std::error_code gone;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", gone) ==
          fs::canonical(PELLMOOR_FAKE_CLAUDE))
        environ = pellmoor::processFile(child, "environ").value_or("");
      if (!environ.empty()) return true;
    }
    return false;
  }));
  EXPECT_NE(environ.find(std::string("CLAUDE_CONFIG_DIR=") + work.configDir + '\0'),
            std::string::npos);

  // Not logged in yet; once the agent wrote its login and the user comes back, the e-mail.
  pump();
  ASSERT_EQ(accounts->accountRowCount(), 1);
  auto row = [&] { return accounts->accountRow(0); };
  auto text = [&](const char* child) {
    // The eliding label has no meta-object of its own: found as a widget, then cast.
    if (auto* label = dynamic_cast<window::ElidedLabel*>(row()->findChild<QWidget*>(child)))
      return label->text();
    return row()->findChild<QPushButton*>(child)->text();
  };
  EXPECT_EQ(text("name"), "Work");
  EXPECT_EQ(text("email"), "Not logged in");
  EXPECT_EQ(text("open"), "Log In");
  std::ofstream(fs::path(work.configDir) / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":"work@example.com"}})";
  const int loads = accounts->loadsApplied();
  leaveAndComeBack(shown);
  ASSERT_TRUE(waitFor([&] { return accounts->loadsApplied() > loads; }));
  pump();
  EXPECT_EQ(text("email"), "work@example.com");
  EXPECT_EQ(text("open"), "Open");

  auto menuAction = [&](const QString& title) {
    auto* menu = row()->findChild<QToolButton*>("more")->menu();
    for (QAction* action : menu->actions())
      if (action->text() == title) return action;
    return static_cast<QAction*>(nullptr);
  };
  // Rename: window-modal; Cancel and a blank name change nothing.
  const struct {
    QString typed;
    const char* button;
    std::string want;
  } renames[] = {
      {"Office", "cancel", "Work"}, {"  ", "rename", "Work"}, {" Office ", "rename", "Office"}};
  for (const auto& step : renames) {
    menuAction("Rename\u2026")->trigger();
    auto* dialog = accounts->renameDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    auto* field = dialog->findChild<QLineEdit*>("renameText");
    EXPECT_EQ(field->text().toStdString(), model->accounts().accounts().front().name);
    field->setText(step.typed);
    QTest::mouseClick(dialog->findChild<QPushButton*>(step.button), Qt::LeftButton);
    pump();
    EXPECT_FALSE(accounts->renameDialog());
    EXPECT_EQ(model->accounts().accounts().front().name, step.want);
  }
  EXPECT_EQ(text("name"), "Office");

  menuAction("Show in Files")->trigger();
  ASSERT_TRUE(waitFor([&] { return !fileManager.calls.empty(); }));
  EXPECT_EQ(fileManager.calls.front().first, "ShowItems");
  EXPECT_EQ(fileManager.calls.front().second,
            QStringList{QUrl::fromLocalFile(QString::fromStdString(work.configDir)).toString()});

  // Both removals: the folder stays or goes.
  auto spare = model->accounts().add("Spare");
  ASSERT_TRUE(spare.ok());
  pump();
  const struct {
    std::string configDir;
    const char* button;
    bool folderStays;
  } removals[] = {{work.configDir, "removeKeepFiles", true},
                  {spare.value().configDir, "removeAndDelete", false}};
  for (const auto& step : removals) {
    menuAction("Remove\u2026")->trigger();
    auto* dialog = accounts->removeDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->informativeText().toStdString(), AccountsSettings::removeMessage);
    EXPECT_TRUE(dialog->text().startsWith("Remove \u201c")) << dialog->text().toStdString();
    QTest::mouseClick(dialog->findChild<QPushButton*>(step.button), Qt::LeftButton);
    pump();
    EXPECT_EQ(fs::exists(step.configDir), step.folderStays) << step.button;
  }
  EXPECT_TRUE(model->accounts().accounts().empty());
  EXPECT_EQ(accounts->accountRowCount(), 0);
  // The login pane runs on.
  EXPECT_TRUE(model->manager().pty(pane));
  bus.unregisterService("org.freedesktop.FileManager1");
  bus.unregisterObject("/org/freedesktop/FileManager1");
}

// The Unity Remote tab on a session controller of its own (its phone hooks recorded) and the
// editor's stand-in on a real socket.
TEST_F(SettingsEndToEnd, TheUnityTabFollowsTheEditorAndStopsThePhone) {
  QSettings store(QString::fromStdString((root / "unity.ini").string()), QSettings::IniFormat);
  store.setValue("desktop.idleTimeout", 120.0);
  const std::string socket = (root / "unity.sock").string();
  auto unity = UnityController::create(loop, 10s);
  unity->start(socket);
  auto desktop = remote::DesktopController::create(loop, store, std::nullopt);
  std::vector<std::pair<std::string, Message>> sent;
  desktop->send = [&](const Message& m, const std::string& device) {
    sent.emplace_back(device, m);
  };
  desktop->deviceName = [](const std::string&) {
    return std::optional<std::string>("Ann's phone");
  };
  desktop->attachUnity(unity);

  UnityRemoteSettings tab(*desktop, *unity);
  tab.show();
  pump();
  EXPECT_FALSE(tab.enabledToggle()->isChecked());
  EXPECT_EQ(tab.idlePicker()->currentIndex(), -1) << "120 s is none of the choices";
  EXPECT_EQ(tab.editorText()->text(), "Not connected");
  EXPECT_EQ(tab.editorSymbol()->symbol(), "circle.dashed");
  EXPECT_EQ(tab.editorSymbol()->color(), QColor::fromRgbF(0.58f, 0.62f, 0.69f));
  EXPECT_TRUE(tab.packageHint()->isVisible());
  EXPECT_FALSE(tab.viewerSection()->isVisible());

  QTest::mouseClick(tab.enabledToggle(), Qt::LeftButton);
  EXPECT_TRUE(desktop->settings().unityRemoteEnabled);
  EXPECT_TRUE(store.value("unityRemote.enabled").toBool());
  tab.idlePicker()->activated(0);
  EXPECT_EQ(desktop->settings().idleTimeout, 300);
  EXPECT_EQ(tab.idlePicker()->currentText(), "5 minutes idle");
  // A change made elsewhere shows too.
  desktop->setIdleTimeout(1800);
  EXPECT_EQ(tab.idlePicker()->currentText(), "30 minutes idle");

  tavrin::testing::UnityEditorPeer editor(socket);
  ASSERT_TRUE(editor.connected());
  editor.answerOnItsOwn();
  ASSERT_TRUE(editor.sendHello("Racer"));
  ASSERT_TRUE(waitFor([&] { return tab.editorText()->text() == "Racer \u2014 Edit mode"; }));
  ASSERT_TRUE(editor.sendJson({{"t", "state"}, {"playing", true}}));
  ASSERT_TRUE(waitFor([&] { return tab.editorText()->text() == "Racer \u2014 Playing"; }));
  EXPECT_EQ(tab.editorSymbol()->symbol(), "checkmark.circle.fill");
  EXPECT_EQ(tab.editorSymbol()->color(), QColor::fromRgbF(0.2f, 0.83f, 0.6f));
  EXPECT_FALSE(tab.packageHint()->isVisible());

  desktop->handleDeviceMessage(Message::make<Kind::desktopStreamStart>(
                                   ossel::StreamRequest{ossel::StreamTarget::unity(), 15, 640}),
                               "A");
  ASSERT_TRUE(waitFor([&] { return tab.viewerSection()->isVisible(); }));
  EXPECT_EQ(tab.viewerText()->text(), "Ann's phone is using Unity Remote");
  sent.clear();
  QTest::mouseClick(tab.stopButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(tab.viewerSection()->isVisible());
  EXPECT_FALSE(desktop->policy().stream);
  std::optional<ossel::DesktopSessionInfo> told;
  for (const auto& [device, message] : sent)
    if (const auto* info = message.get<Kind::desktopSession>(); info && device == "A") told = *info;
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, (ossel::DesktopSessionInfo{false, "Stopped on this computer."}));

  editor.close();
  unity->stopServer();
}

} // namespace
} // namespace tavrin::sheets
