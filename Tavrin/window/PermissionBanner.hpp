// PermissionBanner: the bottom of a pane while its agent waits on the user: a tool permission,
// a question or a finished plan. It says what is asked and offers the controls that fit; each
// answers the broker for this banner's own request id only. For 0.4 s after a request appears
// (or the banner is given another one) its controls and keys do nothing, so a double click on
// Allow cannot approve the request that follows.
#pragma once

#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QHBoxLayout;

namespace tavrin::window {

class SymbolLabel;
class ElidedLabel;

enum class BannerControl {
  answerQuestionHere,
  answerPlanHere,
  keepPlanning,
  approvePlan,
  deny,
  allow,
};

struct BannerContent {
  std::string icon;
  std::string headline;
  std::vector<BannerControl> controls;
  bool operator==(const BannerContent&) const = default;
};

// Icon by kind (questions, then plan, then permission); headline and controls by the first
// that holds of: a question in the terminal, another request in the terminal (its hook ended
// unanswered; no controls), questions, plan, otherwise a permission.
BannerContent bannerContent(const PermissionBroker::Pending& request);

// The filled button of the banner: 12-point semibold label, dimmed and shrunk while pressed.
class BannerButton final : public QPushButton {
public:
  BannerButton(const QString& text, QColor fill, QColor textColour, QWidget* parent = nullptr);
  QColor fill() const { return _fill; }
  // The designed size: the text with 14 on each side; the button draws itself.
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSizeHint() const override { return minimumSize(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QColor _fill;
};

class PermissionBanner final : public QWidget {
public:
  static constexpr std::chrono::milliseconds guard{400};

  // `pane` is the scope of the banner's keys; `clock` tells when the guard ends.
  PermissionBanner(PermissionBroker& broker, vantrel::Executor& clock, QWidget* pane,
                   QWidget* parent = nullptr);
  ~PermissionBanner() override;

  // Shows the request; another id (or the first) starts the guard again.
  void setRequest(const PermissionBroker::Pending& request);
  const PermissionBroker::Pending& request() const { return _request; }
  const BannerContent& content() const { return _content; }

  // Whether the guard has passed, so controls act.
  bool isArmed() const;
  // The control's widget, for the window's tests; null when not shown.
  QWidget* control(BannerControl control) const;
  // Runs the control as a click does (guard and id checks included).
  void activate(BannerControl control,
                std::optional<ossel::ClaudePermissionMode> mode = std::nullopt);
  // After a control answered (the banner is about to go), or a click on a banner whose request
  // only the agent's own prompt takes: the pane gives its terminal the keyboard.
  Signal<> answered;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void rebuildControls();
  void clearKeys();
  QShortcut* addKey(const QKeySequence& key, BannerControl control);

  PermissionBroker& _broker;
  vantrel::Executor& _clock;
  QPointer<QWidget> _pane;
  PermissionBroker::Pending _request;
  BannerContent _content;
  vantrel::Executor::TimePoint _armedAt{};
  SymbolLabel* _icon = nullptr;
  ElidedLabel* _headline = nullptr;
  QLabel* _summary = nullptr;
  QHBoxLayout* _controls = nullptr;
  std::vector<std::pair<BannerControl, QPointer<QWidget>>> _controlWidgets;
  std::vector<QPointer<QShortcut>> _keys;
  std::vector<QKeySequence> _heldKeys;
};

} // namespace tavrin::window
