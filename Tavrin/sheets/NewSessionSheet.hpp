// NewSessionSheet: starts a new agent or shell in a new workspace: folder, kind, account,
// model, permission mode, title and, inside a git repository, isolation in a new worktree.
// The model, mode and isolation are remembered as the controls change. The worktree itself is
// made by the application's launcher, so closing the sheet does not stop it.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sheets/NewSession.hpp"
#include "Tavrin/sheets/SheetDefaults.hpp"
#include "Tavrin/sheets/Sheets.hpp"

#include <QDialog>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tavrin::sheets {

class AccountPicker;
class FolderChooser;
class HeadElidedLabel;

class NewSessionSheet : public QDialog {
public:
  static constexpr int sheetWidth = 480;

  NewSessionSheet(ossel::AgentKind agent, const SheetContext& context, QWidget* parent = nullptr);
  ~NewSessionSheet() override;

  ossel::AgentKind agent() const { return _agent; }
  void setAgent(ossel::AgentKind agent);
  const std::optional<std::string>& folder() const { return _folder; }
  void setFolder(const std::optional<std::string>& folder);
  bool isGitRepo() const { return _probe.isGitRepo(); }
  std::optional<std::string> error() const { return _error; }
  // Start: at once, or in a worktree (the sheet stays open until git answers).
  void create();

  // Parts, for tests.
  QLabel* header() const { return _header; }
  QWidget* folderLabel() const;
  QString folderText() const;
  QPushButton* chooseButton() const { return _choose; }
  QToolButton* claudeButton() const { return _claudeButton; }
  QToolButton* shellButton() const { return _shellButton; }
  AccountPicker* accountPicker() const { return _accountPicker; }
  QComboBox* modelPicker() const { return _modelPicker; }
  QComboBox* permissionPicker() const { return _permissionPicker; }
  QLabel* bypassCaption() const { return _bypassCaption; }
  QLabel* rootCaption() const { return _rootCaption; }
  QLabel* noAccountsCaption() const { return _noAccountsCaption; }
  QLineEdit* titleField() const { return _title; }
  QCheckBox* isolateToggle() const { return _isolate; }
  QLabel* isolateCaption() const { return _isolateCaption; }
  QLabel* errorLabel() const { return _errorLabel; }
  QPushButton* cancelButton() const { return _cancel; }
  QPushButton* startButton() const { return _start; }
  FolderChooser* chooser() const { return _chooser; }

  void chooseFolder();

protected:
  void showEvent(QShowEvent* event) override;

private:
  void refresh();
  // The raw value of the mode the Permissions picker shows.
  std::string chosenModeRaw() const;

  SheetContext _context;
  SheetDefaults _defaults;
  ossel::AgentKind _agent;
  std::optional<std::string> _folder;
  std::optional<std::string> _error;
  RepositoryProbe _probe;
  bool _appeared = false;

  QLabel* _header;
  HeadElidedLabel* _folderLabel;
  QPushButton* _choose;
  QToolButton* _claudeButton;
  QToolButton* _shellButton;
  QWidget* _claudeRows;
  AccountPicker* _accountPicker;
  QComboBox* _modelPicker;
  QComboBox* _permissionPicker;
  QLabel* _bypassCaption;
  QLabel* _rootCaption;
  QLabel* _noAccountsCaption;
  QLineEdit* _title;
  QWidget* _isolateRow;
  QCheckBox* _isolate;
  QLabel* _isolateCaption;
  QLabel* _errorLabel;
  QPushButton* _cancel;
  QPushButton* _start;
  FolderChooser* _chooser;
  ScopedConnection _accountsObserver;
  ScopedConnection _creatingListener;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin::sheets
