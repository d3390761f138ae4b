// PaneHeader: the one-line header above a pane's terminal: agent icon, title, branch, status
// pill, permission mode, account, the phone-size badge and the status detail, then split and
// close buttons (the split buttons folded into one menu button when the pane is narrow).
// ExitedBanner: the bottom of a pane whose process ended, with Close and Relaunch. HeaderButton and
// PhoneViewBadge are the header's small parts.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/sessions/PaneTerminal.hpp"

#include <QPointer>
#include <QShortcut>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QSpacerItem;

class QPushButton;

namespace tavrin::window {

class SymbolLabel;
class ElidedLabel;
class StatusPill;

// The permission-mode badge's words ("Accept edits", "Auto", "Plan only", "Bypass",
// "Don't ask"); absent for the default mode.
std::optional<std::string> permissionModeText(ossel::ClaudePermissionMode mode);

class HeaderButton final : public QToolButton {
  // Its own class name, which screen readers' interfaces are chosen by.
  Q_OBJECT

public:
  HeaderButton(std::string symbol, const QString& help, std::function<void()> action,
               QWidget* parent = nullptr);
  bool isHovered() const { return _hovered; }

  // Drawn by itself: its icon in a 22 × 20 box whatever the style would give a tool button; the
  // icon and the box grow with the desktop font as the title beside them does.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // At most this wide, its icon shrunk to fit; none: its own width.
  void setRoom(std::optional<int> width);
  // Its size given all the room it wants.
  QSize naturalSize() const;

protected:
  void changeEvent(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  std::string _symbol;
  bool _hovered = false;
  std::optional<int> _room;
};

class PhoneViewBadge final : public QWidget {
public:
  PhoneViewBadge(std::function<void()> restore, QWidget* parent = nullptr);
  void setSize(PaneDimensions size);
  QString text() const;
  QToolButton* restoreButton() const { return _restore; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QLabel* _text;
  QToolButton* _restore;
};

class PaneHeader final : public QWidget {
public:
  struct Actions {
    std::function<void()> splitRight;
    std::function<void()> splitDown;
    std::function<void()> close;
    std::function<void()> restoreSize;
  };

  explicit PaneHeader(Actions actions, QWidget* parent = nullptr);

  // What the header shows; an unchanged value changes nothing.
  struct State {
    ossel::AgentSession session;
    bool isFocused = false;
    std::optional<std::string> accountName;
    std::optional<PaneDimensions> remoteSize;
    // The line after the status: the request the pane shows while it waits on one, else its
    // last message (statusDetail).
    std::optional<std::string> detail;
    bool operator==(const State&) const = default;
  };
  void setState(const State& state);

  // Parts, for the window's tests.
  SymbolLabel* agentIcon() const { return _agentIcon; }
  ElidedLabel* title() const { return _title; }
  ElidedLabel* branch() const { return _branch; }
  StatusPill* pill() const { return _pill; }
  QLabel* modeBadge() const { return _mode; }
  ElidedLabel* account() const { return _account; }
  PhoneViewBadge* phoneBadge() const { return _phone; }
  ElidedLabel* lastMessage() const { return _lastMessage; }
  HeaderButton* splitRightButton() const { return _splitRight; }
  HeaderButton* splitDownButton() const { return _splitDown; }
  HeaderButton* closeButton() const { return _close; }
  // Shown instead of the split buttons when they do not fit: a menu with both splits.
  HeaderButton* moreButton() const { return _more; }

  // The icon, a few letters of the title and the three buttons: the optional items give way
  // before the header asks its pane for more room. A header given less still keeps its
  // buttons whole and inside it: it drops the icon, then folds the split buttons into a menu
  // button, then closes up its margins, the title giving way down to its first letter; then
  // it drops the menu button, and narrower than that it shows close alone, shrunk to fit.
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void fitHeight();
  // Shows the optional items the state asks for that fit the width, dropping the account,
  // the branch, the phone badge, the mode and the pill, in that order, while they do not.
  void fitItems();
  // How the header spends a short width, from the roomiest to the tightest.
  enum class Form { full, noIcon, menu, tight, closeOnly, closeAlone };
  int formWidth(Form form, int title) const;
  void applyForm(Form form);
  std::optional<State> _state;
  std::optional<Form> _form;
  SymbolLabel* _agentIcon;
  ElidedLabel* _title;
  ElidedLabel* _branch;
  StatusPill* _pill;
  QLabel* _mode;
  QWidget* _accountBox;
  ElidedLabel* _account;
  PhoneViewBadge* _phone;
  ElidedLabel* _lastMessage;
  HeaderButton* _splitRight;
  HeaderButton* _splitDown;
  HeaderButton* _close;
  HeaderButton* _more;
  QSpacerItem* _gap;
};

class ExitedBanner final : public QWidget {
public:
  // `pane` is the scope of the relaunch key.
  ExitedBanner(std::function<void()> close, std::function<void()> relaunch, QWidget* pane,
               QWidget* parent = nullptr);
  ~ExitedBanner() override;
  void setSession(const ossel::AgentSession& session);

  ElidedLabel* message() const { return _message; }
  QPushButton* closeButton() const { return _closeButton; }
  QPushButton* relaunchButton() const { return _relaunchButton; }

  // As narrow as its widest button alone: a narrow pane puts the buttons under the message,
  // then one under the other, the relaunch button saying just "Relaunch".
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  enum class Rows { one, two, three };
  void arrange(Rows rows);
  Rows rowsFor(int width) const;
  QPointer<QWidget> _pane;
  QWidget* _icon;
  ElidedLabel* _message;
  QString _relaunchText;
  std::optional<Rows> _rows;
  QPushButton* _closeButton;
  QPushButton* _relaunchButton;
  QPointer<QShortcut> _relaunchKey;
};

} // namespace tavrin::window
