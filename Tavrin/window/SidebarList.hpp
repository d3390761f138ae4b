// SidebarList: the sidebar's list of workspace rows and folder headers. A list view over the
// flat SidebarModel whose delegate paints each row: a workspace's status dot, title with pin
// and unread marks, shortcut hint, branch and folder, last message, pane strip and tab colour
// bar; a folder's chevron, symbol, name, unread dot, attention badge and count; the divider and
// the empty-list text. Only visible rows are painted, and moving dots repaint their own square.
//
// Clicks select workspaces and toggle folders; a double click on a title, F2 or a rename request
// opens the title's editor (Return or leaving it commits, Escape cancels). Rows drag their ids;
// rows of the grouped list and folder headers take drops of our own rows only, never text from
// elsewhere. Keys walk rows and headers; the menu key opens a row's context menu.
#pragma once

#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/window/SidebarModel.hpp"

#include <QColor>
#include <QListView>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QMimeData;

namespace tavrin::window {

// The drag type of sidebar rows: upper-case workspace ids, one a line.
inline constexpr char workspaceIdsMimeType[] = "application/x-pellmoor-workspace-ids";
// What a row's drag carries: our type and, as plain text, the first id.
QMimeData* workspaceDragData(const std::vector<ossel::Uuid>& ids);
// The ids of a drop that came from our own rows (a drag with a source and our type); empty
// for anything else.
std::vector<ossel::Uuid> ownDroppedIds(const QMimeData* data, const QObject* source);

// A tab colour's display colour and its menu name ("Red" … "Pink").
QColor workspaceColor(ossel::WorkspaceColor color);
QString workspaceColorLabel(ossel::WorkspaceColor color);

class SidebarList final : public QListView {
  Q_OBJECT

public:
  SidebarList(SessionManager& manager, SidebarModel& model, QWidget* parent = nullptr);
  ~SidebarList() override;

  SidebarModel& sidebarModel() const { return _model; }

  // Opens the rename editor on the workspace's row; again while open resets the draft. A
  // workspace that is not shown does nothing.
  void beginRename(const ossel::Uuid& workspaceId);
  // The open rename editor, if any.
  QLineEdit* renameEditor() const;
  std::optional<ossel::Uuid> renamingWorkspace() const;

  // Moves the keyboard to the first row that takes it.
  void enterFromSearch();
  // Whether the dots' clock ticks the list (a moving dot is in sight).
  bool isAnimatingDots() const;
  // Scrolls the selected workspace's row into sight when the selection is new to the list or
  // the list has not yet shown it in a laid-out viewport.
  void revealSelected();

  // Where the rows' parts are, for hit tests and tests.
  QRect titleRect(int row) const;
  QRect dotRect(int row) const;
  std::optional<int> hoveredRow() const { return _hovered; }
  std::optional<int> dropTargetRow() const { return _dropTarget; }

  // The context menus, at a global point; the sidebar opens them.
  Signal<const Workspace&, const QPoint&> workspaceMenuRequested;
  Signal<const ossel::WorkspaceFolder&, const QPoint&> folderMenuRequested;

  // A drop of these ids on a row (reorder) or folder header; whether it was accepted.
  bool dropOnRow(int row, const std::vector<ossel::Uuid>& ids);

protected:
  void startDrag(Qt::DropActions actions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  class Delegate;
  friend class Delegate;

  // Whether the row takes this drop, and the drop indicator it shows.
  bool acceptsDrop(int row, const std::vector<ossel::Uuid>& ids) const;
  void setDropTarget(std::optional<int> row);
  void setHovered(std::optional<int> row);
  void activateRow(int row);
  void openMenu(int row, const QPoint& global);
  void stepCurrent(int direction);
  void followMotion();
  void tickDots();

  SessionManager& _manager;
  SidebarModel& _model;
  Delegate* _delegate;
  std::optional<int> _hovered;
  std::optional<int> _dropTarget;
  std::optional<int> _pressedRow;
  QPoint _pressPoint;
  // The window whose minimising and restoring stop and start the dots.
  QPointer<QWidget> _watchedWindow;
  std::optional<ossel::Uuid> _revealed;
};

} // namespace tavrin::window
