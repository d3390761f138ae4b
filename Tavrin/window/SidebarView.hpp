// SidebarView: the main window's left column. The "Agents" title (a drop there takes workspaces
// out of their folders) with the new-workspace menu, the search field with its scope chips,
// the list of workspaces, the slot for the update banner, and the footer counting running
// agents, waiting permissions and panes, with the button that closes finished workspaces.
//
// The search text is view state; the scope is kept in the user's settings. The context menus
// of rows and folders, the folder name prompt and the worktree removal's alerts live here too.
// Alerts and prompts are window-modal and answered asynchronously; an answer re-checks that
// what it acts on still stands. Everything changes the model through the session manager only.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/WorkspaceFilter.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QMenu;
class QVBoxLayout;

namespace tavrin::window {

class ModelSignals;
class SidebarModel;
class SidebarList;
class WindowModel;

// A request for a folder name: a new folder holding these workspaces, or a new name for a
// folder.
struct FolderPrompt {
  struct Create {
    std::vector<ossel::Uuid> workspaceIds;
    bool operator==(const Create&) const = default;
  };
  struct Rename {
    ossel::WorkspaceFolder folder;
    bool operator==(const Rename&) const = default;
  };
  std::variant<Create, Rename> value;
  bool operator==(const FolderPrompt&) const = default;
};

// The "Agents" title: takes our rows' drops and hands their ids on.
class SidebarTitle final : public QLabel {
public:
  explicit SidebarTitle(QWidget* parent = nullptr);
  std::function<bool(const std::vector<ossel::Uuid>&)> onDrop;

protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The search field: Return submits, Escape clears and leaves, Down enters the list.
class SidebarSearchField final : public QLineEdit {
public:
  explicit SidebarSearchField(QWidget* parent = nullptr);
  Signal<> submitted;
  Signal<> escaped;
  Signal<> downPressed;
  QSize minimumSizeHint() const override;

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

class SidebarView final : public QWidget {
  Q_OBJECT

public:
  // `defaults` keeps the scope; null keeps it for this view only.
  SidebarView(WindowModel& model, ModelSignals& modelSignals, Settings* defaults,
              QWidget* parent = nullptr);
  ~SidebarView() override;

  static constexpr std::chrono::milliseconds restoringRefreshInterval{150};

  // The new-workspace menu's action: bring the window forward, open the new-session sheet.
  Signal<ossel::AgentKind> newWorkspaceRequested;
  // Escape in the search field hands the keys back to the workspace's pane.
  Signal<> searchLeft;
  // The system beep (a search without a match, nothing finished to close).
  std::function<void()> beep;

  // Places a widget between the list and the footer; hidden, it takes no space.
  void setBanner(QWidget* banner);

  // The search field takes the keyboard.
  void focusSearch();
  // Opens the rename field of the workspace's row.
  void renameWorkspace(const ossel::Uuid& workspaceId);
  // Asks before closing the finished workspaces; beeps when there are none.
  void confirmCloseFinishedWorkspaces();
  // Opens (or replaces) the folder name prompt.
  void openFolderPrompt(const FolderPrompt& prompt);

  QString query() const;
  void setQuery(const QString& query);
  ossel::WorkspaceScope scope() const { return _scope; }
  void setScope(ossel::WorkspaceScope scope);
  // Return in the search field: the best match is selected and the query cleared, else a beep.
  void submitSearch();
  // A drop on the title: each workspace leaves its folder.
  bool takeOutOfFolder(const std::vector<ossel::Uuid>& ids);

  // The context menus, built at the moment they open.
  QMenu* makeWorkspaceMenu(const Workspace& workspace, QWidget* parent);
  QMenu* makeFolderMenu(const ossel::WorkspaceFolder& folder, QWidget* parent);
  QMenu* makeNewWorkspaceMenu(QWidget* parent);

  // Removing a worktree: the confirmation, then git, then the further alerts.
  void removeWorktree(const Workspace& workspace);

  // Parts, for the window's tests.
  SidebarTitle* title() const { return _title; }
  QToolButton* newWorkspaceButton() const { return _newButton; }
  SidebarSearchField* searchField() const { return _search; }
  QToolButton* clearButton() const { return _clear; }
  const std::array<QToolButton*, 3>& scopeChips() const { return _chips; }
  SidebarList* list() const { return _list; }
  SidebarModel& rows() const { return *_rows; }
  QLabel* runningLabel() const { return _running; }
  QLabel* waitingLabel() const { return _waiting; }
  QLabel* panesLabel() const { return _panes; }
  QToolButton* doneButton() const { return _done; }
  QWidget* bannerSlot() const { return _bannerSlot; }
  QDialog* folderPrompt() const { return _prompt; }
  QLineEdit* folderPromptField() const { return _promptField; }
  QMessageBox* alert() const { return _alert; }

  // Applies the model now instead of on the next turn.
  void refresh();

protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void drawIcons();
  // `collapseOnly`: the change is only which folders are collapsed.
  void scheduleRefresh(bool collapseOnly);
  void refreshFooter();
  void refreshSearchBar();
  void showAlert(QMessageBox* alert, std::function<void(QMessageBox::ButtonRole)> answer);
  void worktreeRemoved(const ossel::Uuid& workspaceId, const WorktreeInfo& worktree, bool forced,
                       const std::optional<GitError>& error);
  void runWorktreeRemoval(const ossel::Uuid& workspaceId, const WorktreeInfo& worktree,
                          ForceRemoval force);

  WindowModel& _model;
  SessionManager& _manager;
  ModelSignals& _signals;
  Settings* _defaults;
  MemorySettings _ownDefaults;
  std::unique_ptr<GitSupport> _git;
  ossel::WorkspaceScope _scope = ossel::WorkspaceScope::all;

  SidebarTitle* _title;
  QToolButton* _newButton;
  QWidget* _searchRow;
  SidebarSearchField* _search;
  QToolButton* _clear;
  std::array<QToolButton*, 3> _chips{};
  SidebarModel* _rows = nullptr;
  SidebarList* _list;
  QWidget* _bannerSlot;
  QVBoxLayout* _bannerLayout;
  QWidget* _footer;
  QLabel* _running;
  QLabel* _waiting;
  QLabel* _panes;
  QToolButton* _done;
  QPointer<QDialog> _prompt;
  QLineEdit* _promptField = nullptr;
  std::optional<FolderPrompt> _promptRequest;
  QPointer<QMessageBox> _alert;
  bool _refreshQueued = false;
  bool _fullRefreshQueued = false;
  std::chrono::steady_clock::time_point _lastRefresh;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin::window
