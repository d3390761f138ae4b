// SettingsWindow: the application's one settings window: tabs for general settings, agent
// accounts, the phone and Unity Remote, 520 wide and as tall as its tallest tab, so switching
// tabs neither moves nor resizes it. It is made at the first "Settings…", over the main window
// (its transient, centred on it, inside the screen), and brought forward after.
#pragma once

#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/SettingsRules.hpp"
#include "Tavrin/unity/DesktopController.hpp"
#include "Tavrin/unity/UnityController.hpp"

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QTabWidget;

namespace tavrin::sheets {

class AccountsSettings;
class GeneralSettings;
class UnityRemoteSettings;

// What the desktop gives the General and Accounts tabs; fromProcess reads it from the running
// process and its environment, tests set it by hand.
struct SettingsPlatform {
  // The autostart entry and the program it starts.
  std::filesystem::path autostartEntry;
  std::string executable;
  // The desktop's notification settings; none hides the button.
  std::optional<DesktopTool> notificationTool;
  // Whether the file manager's service menu is installed (the hint about it shows).
  bool serviceMenuInstalled = false;
  std::function<void(const DesktopTool&)> startDetached;
  // Shows a folder selected in the file manager.
  std::function<void(const QString& folder)> revealFolder;

  static SettingsPlatform fromProcess(const std::filesystem::path& home);
};

// The owners the tabs read and change; they must outlive the window.
struct SettingsContext {
  SessionManager* manager = nullptr;
  AccountStore* accounts = nullptr;
  Settings* defaults = nullptr;
  PaneLauncher* panes = nullptr;
  remote::DesktopController* desktop = nullptr;
  UnityController* unity = nullptr;
  // The phones' link: the folders they may open and the relay checks. Without it the Phone tab
  // is empty and there is no Diagnostics tab.
  RelayBridge* bridge = nullptr;
  // The user's home folder: the default account's e-mail and the login panes' folder.
  std::filesystem::path home;
  std::function<void()> showMainWindow;
  // The main window the settings window belongs to and opens centred on; none: the screen.
  QWidget* mainWindow = nullptr;
  SettingsPlatform platform;
};

class SettingsWindow : public QWidget {
public:
  static constexpr int tabsWidth = 520;

  explicit SettingsWindow(const SettingsContext& context, QWidget* parent = nullptr);
  ~SettingsWindow() override;

  // The process's one window: made on the first call, shown and brought forward on each.
  static SettingsWindow* present(const SettingsContext& context);
  // The one window, if made.
  static SettingsWindow* shared();

  QTabWidget* tabs() const { return _tabs; }
  GeneralSettings* general() const { return _general; }
  AccountsSettings* accounts() const { return _accounts; }
  QWidget* phone() const { return _phone; }
  QWidget* diagnostics() const { return _diagnostics; }
  UnityRemoteSettings* unityRemote() const { return _unityRemote; }

protected:
  void changeEvent(QEvent* event) override;
  // Escape closes the window, as it closes every sheet.
  void keyPressEvent(QKeyEvent* event) override;
  // Tab and Shift+Tab go through the shown page in its reading order.
  bool focusNextPrevChild(bool next) override;

private:
  // The phone tab's content.
  static QWidget* makePhoneTab(const SettingsContext& context, QWidget* parent);
  void addTab(QWidget* page, const QString& title, std::string_view symbol);
  void fitToCurrentTab();
  // Puts the tab bar and then the shown page's controls, top to bottom and left to right, in
  // the window's focus chain.
  void followReadingOrder();
  // Centres the window on `over` (else on its screen) and keeps it inside the screen's free area.
  void placeOver(const QWidget* over);

  QTabWidget* _tabs;
  GeneralSettings* _general;
  AccountsSettings* _accounts;
  QWidget* _phone;
  QWidget* _diagnostics = nullptr;
  UnityRemoteSettings* _unityRemote;
};

} // namespace tavrin::sheets
