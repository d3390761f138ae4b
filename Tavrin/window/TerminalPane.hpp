// TerminalPane: one leaf of a workspace's pane tree: the header, the pane's live terminal in
// its container, and at most one banner at the bottom (the permission banner while a request
// waits, else the exited banner while the process has ended). It draws the focus and attention
// border, moves the workspace's focus to itself on any click (the click still reaches what is
// under it) and takes dropped files and images. Changes of one event-loop turn are applied
// once, on the next turn. A pane whose record or process is missing shows nothing.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;

namespace tavrin {
class AccountStore;
}

namespace tavrin::window {

class ModelSignals;
class PaneHeader;
class TerminalHostView;
class PermissionBanner;
class ExitedBanner;
class BannerSlot;

struct PaneBorder {
  QColor color;
  double opacity = 0;
  bool operator==(const PaneBorder&) const = default;
};
// Accent at 0.55 when focused, amber at 0.55 (focused) or 0.8 (not) while waiting for
// permission, invisible otherwise.
PaneBorder paneBorder(bool focused, ossel::AgentStatus status);

class TerminalPane final : public QWidget {
public:
  TerminalPane(ModelSignals& model, const AccountStore* accounts, const ossel::Uuid& sessionId,
               QWidget* parent = nullptr);
  ~TerminalPane() override;

  const ossel::Uuid& sessionId() const { return _sessionId; }
  bool isFocusedPane() const { return _focused; }
  void setFocusedPane(bool focused);
  // A click in the pane: makes it its workspace's focused pane.
  void requestFocus();
  // Makes it the focused pane and gives its terminal the keyboard (after a banner's answer).
  void focusTerminal();

  // Applies the model now instead of on the next turn.
  void refresh();

  PaneHeader* header() const { return _header; }
  TerminalHostView* host() const { return _host; }
  PermissionBanner* permissionBanner() const;
  ExitedBanner* exitedBanner() const;
  // Where the banners show, and move in and out.
  BannerSlot* bannerSlot() const { return _bannerSlot; }
  // The line about input the program stopped reading, while one shows.
  QLabel* inputNotice() const;
  // Whether the pane shows anything (its record and process exist).
  bool isShowingContent() const { return _hasContent; }
  PaneBorder border() const { return _border; }
  // The header's split buttons: a new pane of the same kind beside this one; a split the
  // screen has no room for beeps and changes nothing.
  void split(SplitAxis axis);
  std::function<void()> beep;

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  class Overlay;
  void scheduleRefresh();
  void fitPromptRoom();

  ModelSignals& _model;
  SessionManager& _manager;
  const AccountStore* _accounts;
  ossel::Uuid _sessionId;
  bool _focused = false;
  bool _refreshQueued = false;
  bool _hasContent = false;
  PaneBorder _border;

  QWidget* _content;
  PaneHeader* _header;
  QWidget* _hostFrame;
  TerminalHostView* _host;
  BannerSlot* _bannerSlot;
  QPointer<PermissionBanner> _permission;
  QPointer<ExitedBanner> _exited;
  QWidget* _notice;
  QLabel* _noticeText;
  Overlay* _overlay;
};

} // namespace tavrin::window
