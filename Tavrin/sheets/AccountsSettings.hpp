// AccountsSettings: the Accounts tab: the default account and every agent account with its
// login e-mail, adding an account (which opens a pane to log in at once), logging in later,
// renaming, showing the folder in the file manager and removing. The e-mails load off the main
// thread when the tab is shown, when the account list changes and when the application becomes
// active again (a login in a pane writes them meanwhile).
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sheets/AccountEmails.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tavrin::window {
class ElidedLabel;
}

namespace tavrin::sheets {

class AccountsSettings : public QWidget {
public:
  static constexpr std::string_view footerText =
      "Each account keeps its own login, history and settings. Adding one opens a Claude "
      "session to log in right away (\u201cLog In\u201d does the same later); type /login "
      "there if Claude doesn't ask by itself.";
  static constexpr std::string_view removeMessage =
      "Open sessions keep running. Restored sessions for this account will use the default "
      "account.";

  AccountsSettings(const SettingsContext& context, QWidget* parent = nullptr);
  ~AccountsSettings() override;

  // "Add & Log In" and Return in the name field.
  void add();
  // A new workspace with one agent pane for the account, in the home folder, brought forward.
  void logIn(const ClaudeAccount& account);
  // The menu's actions: the window-modal rename and remove dialogs, and the folder shown.
  void rename(const ClaudeAccount& account);
  void reveal(const ClaudeAccount& account);
  void remove(const ClaudeAccount& account);

  // Parts, for tests. An account row holds "name", "email", "open" and "more" children.
  QWidget* defaultRow() const { return _defaultRow; }
  window::ElidedLabel* defaultEmail() const { return _defaultEmail; }
  QWidget* accountRow(int index) const;
  int accountRowCount() const;
  QLineEdit* nameField() const { return _name; }
  QPushButton* addButton() const { return _add; }
  QLabel* errorLabel() const { return _errorLabel; }
  QDialog* renameDialog() const { return _renameDialog; }
  QMessageBox* removeDialog() const { return _removeDialog; }
  // E-mail loads applied since construction.
  int loadsApplied() const { return _loadsApplied; }

protected:
  void showEvent(QShowEvent* event) override;

private:
  void rebuildRows();
  void loadEmails();
  void refreshAddButton();

  SettingsContext _context;
  AccountEmailLoader _loader;
  AccountEmailList _emails;
  std::optional<std::string> _error;
  ScopedConnection _observer;
  bool _loadedOnShow = false;
  int _loadsApplied = 0;

  QWidget* _defaultRow;
  window::ElidedLabel* _defaultEmail;
  QVBoxLayout* _rows;
  QLineEdit* _name;
  QPushButton* _add;
  QLabel* _errorLabel;
  QPointer<QDialog> _renameDialog;
  QPointer<QMessageBox> _removeDialog;
};

} // namespace tavrin::sheets
