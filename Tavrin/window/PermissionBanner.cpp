// PermissionBanner: what the agent asks and the controls that answer it.
#include "Tavrin/window/PermissionBanner.hpp"

#include "Tavrin/window/BannerKeys.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Tavrin/window/WrapRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::window {

namespace {

QColor bannerColour() {
  return statusColor(ossel::AgentStatus::waitingPermission).toQColor();
}

QColor quietFill() {
  return QColor::fromRgbF(1, 1, 1, 0.08f);
}

} // namespace

QKeySequence bannerConfirmKey() {
  return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return);
}
QKeySequence bannerDismissKey() {
  return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace);
}
QKeySequence bannerRelaunchKey() {
  return QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_R);
}

std::vector<QKeySequence> bannerKeys() {
  return {bannerConfirmKey(), bannerDismissKey(), bannerRelaunchKey()};
}

BannerContent bannerContent(const PermissionBroker::Pending& request) {
  BannerContent content;
  if (request.hasQuestions())
    content.icon = "questionmark.bubble.fill";
  else if (request.plan)
    content.icon = "list.bullet.clipboard.fill";
  else
    content.icon = "hand.raised.fill";

  if (request.inTerminal && request.hasQuestions()) {
    content.headline = "Claude is asking — pick above, or answer on your phone";
  } else if (request.inTerminal) {
    // Its hook ended unanswered: only the agent's own prompt takes the answer now.
    content.headline = "Claude is asking — answer in its prompt above";
  } else if (request.hasQuestions()) {
    content.headline = "Claude is asking (answer on your phone or here)";
    content.controls = {BannerControl::answerQuestionHere};
  } else if (request.plan) {
    content.headline = "Plan ready — how should Claude continue?";
    content.controls = {BannerControl::answerPlanHere, BannerControl::keepPlanning,
                        BannerControl::approvePlan};
  } else {
    content.headline = "Allow " + request.tool + "?";
    content.controls = {BannerControl::deny, BannerControl::allow};
  }
  return content;
}

// ----- BannerButton -------------------------------------------------------------------------

BannerButton::BannerButton(const QString& text, QColor fill, QColor textColour, QWidget* parent)
    : QPushButton(text, parent), _fill(fill) {
  setFont(systemFont(12, QFont::DemiBold));
  setTextColor(this, textColour);
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  const QFontMetrics metrics(font());
  setFixedSize(metrics.horizontalAdvance(text) + 28, metrics.height() + 12);
}

void BannerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool pressed = isDown();
  const QRectF box = QRectF(rect());
  if (pressed) {
    painter.translate(box.center());
    painter.scale(0.97, 0.97);
    painter.translate(-box.center());
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(_fill, _fill.alphaF() * (pressed ? 0.75 : 1.0)));
  painter.drawRoundedRect(box, 7, 7);
  painter.setPen(palette().color(QPalette::ButtonText));
  painter.setFont(font());
  painter.drawText(box, Qt::AlignCenter, text());
}

// ----- PermissionBanner ---------------------------------------------------------------------

PermissionBanner::PermissionBanner(PermissionBroker& broker, vantrel::Executor& clock,
                                   QWidget* pane, QWidget* parent)
    : QWidget(parent), _broker(broker), _clock(clock), _pane(pane) {
  setObjectName("permissionBanner");
  // The buttons go under the texts when a narrow pane or a large font leaves no room beside.
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  _controls = new QHBoxLayout;
  _controls->setSpacing(12);
  auto* wrap = new WrapRow(row, _controls, this);
  wrap->setContentsMargins(14, 10, 14, 10);
  wrap->setSpacing(12);
  _icon = new SymbolLabel("hand.raised.fill", bannerColour(), 16, this);
  row->addWidget(_icon, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  _headline = new ElidedLabel({}, this);
  _headline->setObjectName("headline");
  _headline->setFont(systemFont(12.5, QFont::DemiBold));
  _headline->setTextColor(Theme::text.toQColor());
  _summary = plainLabel({}, this);
  _summary->setObjectName("summary");
  _summary->setFont(Theme::monoFont());
  _summary->setWordWrap(true);
  _summary->setMinimumWidth(24);
  _summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // At most two lines.
  _summary->setMaximumHeight(QFontMetrics(Theme::monoFont()).lineSpacing() * 2 + 2);
  setTextColor(_summary, Theme::secondaryText.toQColor());
  column->addWidget(_headline);
  column->addWidget(_summary);
  row->addLayout(column, 1);
}

PermissionBanner::~PermissionBanner() {
  clearKeys();
}

bool PermissionBanner::isArmed() const {
  return _clock.now() >= _armedAt;
}

void PermissionBanner::setRequest(const PermissionBroker::Pending& request) {
  const bool fresh = _request.id != request.id || _content.headline.empty();
  const BannerContent content = bannerContent(request);
  if (!fresh && request == _request) return;
  _request = request;
  if (fresh) _armedAt = _clock.now() + guard;
  _icon->setSymbol(content.icon);
  _headline->setText(qText(content.headline));
  _summary->setText(qText(request.summary));
  // A request answered in the agent's prompt: a click on the banner goes there.
  setCursor(request.inTerminal ? Qt::PointingHandCursor : Qt::ArrowCursor);
  const bool controlsChanged = fresh || content.controls != _content.controls;
  _content = content;
  if (controlsChanged) rebuildControls();
}

QWidget* PermissionBanner::control(BannerControl control) const {
  for (const auto& [kind, widget] : _controlWidgets)
    if (kind == control) return widget;
  return nullptr;
}

void PermissionBanner::activate(BannerControl control,
                                std::optional<ossel::ClaudePermissionMode> mode) {
  if (!isArmed()) return;
  if (std::find(_content.controls.begin(), _content.controls.end(), control) ==
      _content.controls.end())
    return;
  // Answer the request this banner shows, by its id: a request resolved elsewhere meanwhile
  // makes the broker refuse.
  const std::string id = _request.id;
  // An answer's listeners may take the banner down.
  const QPointer<PermissionBanner> alive(this);
  switch (control) {
  case BannerControl::answerQuestionHere:
  case BannerControl::answerPlanHere:
    _broker.handToTerminal(id);
    break;
  case BannerControl::keepPlanning:
    _broker.keepPlanning(id, std::nullopt);
    break;
  case BannerControl::approvePlan:
    if (mode) _broker.approvePlan(id, *mode);
    break;
  case BannerControl::deny:
    _broker.respond(id, ossel::PermissionDecision::deny);
    break;
  case BannerControl::allow:
    _broker.respond(id, ossel::PermissionDecision::allow);
    break;
  }
  if (alive) answered.notify();
}

void PermissionBanner::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (_request.inTerminal && event->button() == Qt::LeftButton && rect().contains(event->pos()))
    answered.notify();
}

void PermissionBanner::clearKeys() {
  for (auto& key : _keys) delete key.data();
  _keys.clear();
  if (!_heldKeys.empty()) setBannerKeysHeld(_pane, _heldKeys, false);
  _heldKeys.clear();
}

QShortcut* PermissionBanner::addKey(const QKeySequence& key, BannerControl control) {
  if (!_pane) return nullptr;
  auto* shortcut = new QShortcut(key, _pane, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  QObject::connect(shortcut, &QShortcut::activated, this, [this, control] { activate(control); });
  _keys.emplace_back(shortcut);
  _heldKeys.push_back(key);
  return shortcut;
}

void PermissionBanner::rebuildControls() {
  clearKeys();
  for (auto& [kind, widget] : _controlWidgets) delete widget.data();
  _controlWidgets.clear();
  const QColor amber = bannerColour();
  for (BannerControl control : _content.controls) {
    QWidget* widget = nullptr;
    switch (control) {
    case BannerControl::answerQuestionHere:
      widget = new BannerButton("Answer here", amber, Qt::black, this);
      addKey(bannerConfirmKey(), control);
      break;
    case BannerControl::answerPlanHere:
      widget = new BannerButton("Answer here", quietFill(), Theme::text.toQColor(), this);
      break;
    case BannerControl::keepPlanning:
      widget = new BannerButton("Keep planning", quietFill(), Theme::text.toQColor(), this);
      addKey(bannerDismissKey(), control);
      break;
    case BannerControl::deny:
      widget = new BannerButton("Deny", quietFill(), Theme::text.toQColor(), this);
      addKey(bannerDismissKey(), control);
      break;
    case BannerControl::allow:
      widget = new BannerButton("Allow", amber, Qt::black, this);
      addKey(bannerConfirmKey(), control);
      break;
    case BannerControl::approvePlan: {
      auto* button = new QToolButton(this);
      button->setText("Approve");
      button->setFont(systemFont(12, QFont::DemiBold));
      button->setPopupMode(QToolButton::InstantPopup);
      button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      auto* menu = new QMenu(button);
      const std::pair<const char*, ossel::ClaudePermissionMode> items[] = {
          {"Yes, and use auto mode", ossel::ClaudePermissionMode::autoMode},
          {"Yes, auto-accept edits", ossel::ClaudePermissionMode::acceptEdits},
          {"Yes, manually approve edits", ossel::ClaudePermissionMode::defaultMode},
      };
      for (const auto& [title, mode] : items) {
        auto* action = menu->addAction(title);
        QObject::connect(action, &QAction::triggered, this,
                         [this, mode = mode] { activate(BannerControl::approvePlan, mode); });
      }
      button->setMenu(menu);
      widget = button;
      break;
    }
    }
    if (auto* button = qobject_cast<QPushButton*>(widget))
      QObject::connect(button, &QPushButton::clicked, this, [this, control] { activate(control); });
    _controls->addWidget(widget);
    _controlWidgets.emplace_back(control, widget);
  }
  if (!_heldKeys.empty()) setBannerKeysHeld(_pane, _heldKeys, true);
}

void PermissionBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor amber = bannerColour();
  painter.fillRect(rect(), withOpacity(amber, 0.1));
  painter.fillRect(QRect(0, 0, width(), 1), withOpacity(amber, 0.5));
}

} // namespace tavrin::window
