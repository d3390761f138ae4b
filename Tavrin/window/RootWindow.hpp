// RootWindow: the main window. A splitter with the sidebar column (220 to 380 wide, 270 at
// first; hidden when collapsed) and the detail column (the selected workspace, else the empty
// state); a toolbar with the sidebar toggle and the phone button with the link's badge. It
// presents every sheet and alert from the model's flags (a flag whose sheet is not registered
// opens a "not built" dialog instead, and the flag is cleared when it closes), offers phones
// waiting to pair one at a time, and reveals the sidebar's search. Alerts are window-modal and
// opened, never run in a nested loop; their answers check that what they answer still stands.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/window/SheetRegistry.hpp"
#include "Tavrin/window/WindowModel.hpp"
#include "Tavrin/window/WorkspaceView.hpp"

#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QSplitter;
class QToolButton;
class QAction;

namespace tavrin::window {

class ModelSignals;
class ConnectionBadge;
class SidebarView;

// The device's name and code as the approval alert shows them: control, format and direction
// characters removed, at most 64 and 16 characters.
std::string approvalName(std::string_view name);
std::string approvalCode(std::string_view code);

class RootWindow : public QMainWindow {
  Q_OBJECT

public:
  static constexpr int minimumWidth = 900;
  static constexpr int minimumHeight = 560;
  static constexpr int sidebarMinimum = 220;
  static constexpr int sidebarInitial = 270;
  static constexpr int sidebarMaximum = 380;
  static constexpr std::chrono::milliseconds searchFocusDelay{250};

  // The sheet registry, as the window's own (see SheetRegistry).
  using SheetFactory = window::SheetFactory;
  static void registerSheet(Sheet sheet, SheetFactory factory) {
    window::registerSheet(sheet, std::move(factory));
  }
  static bool hasSheet(Sheet sheet) { return window::hasSheet(sheet); }
  static QString notBuiltText(Sheet sheet);

  RootWindow(WindowModel& model, PhoneBridge& phone, QWidget* parent = nullptr);
  ~RootWindow() override;

  // Shows the sidebar when it is hidden, then asks its search field to take focus (a moment
  // later when the sidebar had to appear first).
  void revealSidebarSearch();
  // The empty state's and the sidebar's action: the window comes forward, then the new-session
  // sheet opens for the kind.
  void startNewSession(ossel::AgentKind kind);

  // Whether the window, grown by the new pane's least size, still fits its screen's free area:
  // the room every split is measured against (the session manager asks it).
  bool splitFits(const ossel::Uuid& pane, SplitAxis axis) const;
  // What a refused split of a pane of this window does.
  std::function<void()> beep;
  // The screen's free area less the window's frame (an allowance for one before the window
  // manager has framed the window): the most the window's content may take.
  QSize availableContentSize() const;
  // The size and place a first start opens at: about two thirds of the free area (each side
  // 0.82 of it), at least the window's minimum unless the screen is smaller, centred.
  QRect firstStartGeometry() const;

  bool isSidebarVisible() const;
  void setSidebarVisible(bool visible);

  // Parts, for the window's tests.
  QSplitter* splitter() const { return _splitter; }
  QWidget* sidebar() const { return _sidebar; }
  SidebarView* sidebarView() const { return _sidebarView; }
  WorkspaceView* workspaceView() const { return _workspace; }
  EmptyWorkspaceView* emptyView() const { return _empty; }
  QToolButton* phoneButton() const { return _phoneButton; }
  ConnectionBadge* connectionBadge() const { return _badge; }
  QAction* sidebarToggle() const { return _sidebarToggle; }
  QDialog* presentedSheet(Sheet sheet) const;
  QMessageBox* errorAlert() const { return _errorAlert; }
  QDialog* approvalAlert() const { return _approval; }
  const std::optional<std::string>& offeredDeviceId() const { return _offeredDevice; }
  ModelSignals& modelSignals() const { return *_signals; }

  // Applies the model now instead of on the next turn.
  void refresh();

signals:
  void focusWorkspaceSearch();

protected:
  bool event(QEvent* event) override;

private:
  void fitMinimumSize();
  void followScreen();
  // Shrinks a window larger than its screen's free area and moves it back inside; whether it
  // had to.
  bool keepOnScreen();
  void scheduleRefresh();
  void refreshDetail();
  void refreshSheets();
  void refreshError();
  void refreshApproval();
  void refreshPhone();
  // Gives the keys back to the selected workspace's focused pane.
  void focusSelectedPane();
  bool isFlagSet(Sheet sheet) const;
  void clearFlag(Sheet sheet);

  WindowModel& _model;
  PhoneBridge& _phone;
  ModelSignals* _signals;
  QSplitter* _splitter;
  QWidget* _sidebar;
  SidebarView* _sidebarView;
  QWidget* _detail;
  QPointer<WorkspaceView> _workspace;
  QPointer<EmptyWorkspaceView> _empty;
  QToolButton* _phoneButton;
  ConnectionBadge* _badge;
  QAction* _sidebarToggle;
  std::map<Sheet, QPointer<QDialog>> _sheets;
  QPointer<QMessageBox> _errorAlert;
  QPointer<QDialog> _approval;
  std::optional<std::string> _offeredDevice;
  bool _refreshQueued = false;
  bool _placing = false;
  QPointer<QScreen> _screen;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  std::vector<ScopedConnection> _phoneListening;
};

} // namespace tavrin::window
