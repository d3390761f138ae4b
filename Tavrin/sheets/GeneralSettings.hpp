// GeneralSettings: the General tab: terminal text size, the offer of the agent's bypass mode,
// the desktop's notification settings, launch at login and the file manager hint. Settings are
// stored as each control changes.
#pragma once

#include "Tavrin/sheets/SettingsLoginItem.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"

#include <QWidget>
#include <optional>
#include <string>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace tavrin::sheets {

class GeneralSettings : public QWidget {
public:
  static constexpr std::string_view bypassOnText =
      "Every Claude agent can be switched to bypass (it runs every tool without asking) with "
      "Shift-Tab, here or from your phone. Agents still start in the mode you pick. Changes "
      "apply to agents started or relaunched from now on.";
  static constexpr std::string_view bypassOffText =
      "Bypass is off: agents can't be switched to it, and your phone can't start one in it.";

  GeneralSettings(const SettingsContext& context, QWidget* parent = nullptr);

  // Turns the autostart entry on or off; a failure shows under the toggle and is logged. The
  // toggle then shows what is really there.
  void setLaunchAtLogin(bool on);
  void openNotificationSettings();

  double fontSize() const;
  const std::optional<std::string>& error() const { return _error; }

  QDoubleSpinBox* fontSizeBox() const { return _fontSize; }
  QCheckBox* bypassToggle() const { return _bypass; }
  QLabel* bypassCaption() const { return _bypassCaption; }
  QPushButton* notificationsButton() const { return _notifications; }
  QCheckBox* launchAtLoginToggle() const { return _launchAtLogin; }
  QLabel* errorLabel() const { return _errorLabel; }
  QLabel* serviceMenuHint() const { return _hint; }

private:
  void refresh();

  SettingsContext _context;
  SettingsLoginItem _loginItem;
  std::optional<std::string> _error;

  QDoubleSpinBox* _fontSize;
  QCheckBox* _bypass;
  QLabel* _bypassCaption;
  QPushButton* _notifications;
  QCheckBox* _launchAtLogin;
  QLabel* _errorLabel;
  QLabel* _hint;
};

} // namespace tavrin::sheets
