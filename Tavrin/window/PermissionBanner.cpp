// PermissionBanner: what the agent asks and the controls that answer it.
#include "Tavrin/window/PermissionBanner.hpp"

#include "Tavrin/window/BannerKeys.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QToolButton>
#include <algorithm>

namespace tavrin::window {

namespace {

QColor bannerColour() {
  return statusColor(ossel::AgentStatus::waitingPermission).toQColor();
}

QColor quietFill() {
  return QColor::fromRgbF(1, 1, 1, 0.08f);
}

// The text as two lines at most at `width`: the first as it wraps, the rest cut with an
// ellipsis.
QString twoLines(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  const int room = std::max(1, width);
  const QRect whole = metrics.boundingRect(QRect(0, 0, room, 1 << 20),
                                           Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
  if (whole.height() <= 2 * metrics.lineSpacing() + 1) return text;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  if (!first.isValid()) {
    layout.endLayout();
    return text;
  }
  first.setLineWidth(room);
  layout.endLayout();
  const int cut = std::max(1, first.textLength());
  QString rest = text.mid(cut);
  rest.replace('\n', ' ');
  return text.left(cut).trimmed() + '\n' + metrics.elidedText(rest.trimmed(), Qt::ElideRight, room);
}

// The key that works a control as its click does, if it has one.
std::optional<QKeySequence> bannerChord(BannerControl control) {
  switch (control) {
  case BannerControl::answerQuestionHere:
  case BannerControl::allow:
    return bannerConfirmKey();
  case BannerControl::keepPlanning:
  case BannerControl::deny:
    return bannerDismissKey();
  default:
    return std::nullopt;
  }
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

BannerContent bannerContent(const PermissionBroker::Pending& request, bool answerable) {
  BannerContent content;
  if (request.hasQuestions())
    content.icon = "questionmark.bubble.fill";
  else if (request.plan)
    content.icon = "list.bullet.clipboard.fill";
  else
    content.icon = "hand.raised.fill";

  if (!answerable && request.hasQuestions()) {
    content.headline = "Claude is asking — pick above, or answer on your phone";
  } else if (!answerable) {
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
  fitSize();
}

QSize BannerButton::sizeFor(bool compact) const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + (compact ? 14 : 28),
          metrics.height() + (compact ? 6 : 12)};
}

void BannerButton::fitSize() {
  setFixedSize(sizeFor(_compact));
}

void BannerButton::setCompact(bool compact) {
  if (_compact == compact) return;
  _compact = compact;
  fitSize();
}

void BannerButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::FontChange) fitSize();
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
  if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
    painter.setPen(QPen(focusRingColor(), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1.5, 1.5, -1.5, -1.5), 6, 6);
  }
  painter.setPen(palette().color(QPalette::ButtonText));
  painter.setFont(font());
  painter.drawText(box, Qt::AlignCenter, text());
}

// ----- PermissionBanner ---------------------------------------------------------------------

PermissionBanner::PermissionBanner(PermissionBroker& broker, vantrel::Executor& clock,
                                   QWidget* pane, QWidget* parent)
    : QWidget(parent), _broker(broker), _clock(clock), _pane(pane) {
  setObjectName("permissionBanner");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  _icon = new SymbolLabel("hand.raised.fill", bannerColour(), 16, this);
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
  // The summary takes its clicks itself (it selects); the banner hears them through this.
  _summary->installEventFilter(this);
}

PermissionBanner::~PermissionBanner() {
  clearKeys();
}

bool PermissionBanner::isArmed() const {
  return _clock.now() >= _armedAt;
}

void PermissionBanner::setRequest(const PermissionBroker::Shown& shown) {
  const PermissionBroker::Pending& request = shown.request;
  const bool fresh = _request.id != request.id || _content.headline.empty();
  const BannerContent content = bannerContent(request, shown.answerable);
  if (!fresh && request == _request && shown.answerable == _answerable) return;
  _request = request;
  _answerable = shown.answerable;
  if (fresh) _armedAt = _clock.now() + guard;
  _icon->setSymbol(content.icon);
  _headline->setText(qText(content.headline));
  _summary->setText(qText(request.summary));
  // Shown in two lines at most; whole in the tooltip.
  _summaryText = _summary->text();
  _summary->setToolTip(_summaryText);
  // A request answered in the agent's prompt: a click on the banner goes there.
  setCursor(_answerable ? Qt::ArrowCursor : Qt::PointingHandCursor);
  const bool controlsChanged = fresh || content.controls != _content.controls;
  _content = content;
  if (controlsChanged) rebuildControls();
  relayout();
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
  if (event->button() == Qt::LeftButton) clicked(event->position().toPoint());
}

bool PermissionBanner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _summary && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton)
      clicked(_summary->mapTo(this, mouse->position().toPoint()));
  }
  return QWidget::eventFilter(watched, event);
}

void PermissionBanner::clicked(QPoint at) {
  // Text the user just selected in the summary is for copying, not a click to the prompt.
  if (_answerable || !rect().contains(at) || _summary->hasSelectedText()) return;
  answered.notify();
}

void PermissionBanner::clearKeys() {
  for (auto& key : _keys) delete key.data();
  _keys.clear();
  if (!_heldKeys.empty()) setBannerKeysHeld(_pane, _heldKeys, false);
  _heldKeys.clear();
}

QShortcut* PermissionBanner::addKey(const QKeySequence& key, std::optional<BannerControl> control) {
  if (!_pane) return nullptr;
  auto* shortcut = new QShortcut(key, _pane, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  if (control)
    QObject::connect(shortcut, &QShortcut::activated, this,
                     [this, control = *control] { activate(control); });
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
    // The chord where it can be found: in the tooltip and for a screen reader.
    if (auto chord = bannerChord(control)) {
      auto* button = static_cast<QAbstractButton*>(widget);
      const QString named =
          QString("%1 (%2)").arg(button->text(), chord->toString(QKeySequence::NativeText));
      button->setToolTip(named);
      button->setAccessibleName(named);
    }
    widget->show();
    _controlWidgets.emplace_back(control, widget);
  }
  // A chord without its button does nothing rather than reach the agent.
  for (const QKeySequence& key : {bannerConfirmKey(), bannerDismissKey()})
    if (std::find(_heldKeys.begin(), _heldKeys.end(), key) == _heldKeys.end())
      addKey(key, std::nullopt);
  if (!_heldKeys.empty()) setBannerKeysHeld(_pane, _heldKeys, true);
}

const std::vector<PermissionBanner::Form>& PermissionBanner::forms() {
  static const std::vector<Form> all = {
      {.summary = true},
      {.summary = true, .beside = true},
      {.summary = false},
      {.summary = false, .beside = true},
      {.summary = false, .compact = true},
      {.summary = false, .beside = true, .compact = true},
      {.summary = false, .compact = true, .textless = true},
  };
  return all;
}

int PermissionBanner::arrange(const Form& form, QSize size, bool apply) const {
  const int across = form.compact ? 8 : 14;
  const int down = form.compact ? 4 : 10;
  const int gap = form.compact ? 6 : 12;
  const int inner = size.width() - 2 * across;
  std::vector<std::pair<QWidget*, QSize>> buttons;
  for (const auto& [kind, widget] : _controlWidgets) {
    if (!widget) continue;
    auto* banner = dynamic_cast<BannerButton*>(widget.data());
    buttons.emplace_back(widget, banner ? banner->sizeFor(form.compact) : widget->sizeHint());
  }
  int rowWidth = 0;
  int rowHeight = 0;
  for (const auto& [widget, wanted] : buttons) {
    rowWidth += wanted.width() + (rowWidth > 0 ? gap : 0);
    rowHeight = std::max(rowHeight, wanted.height());
  }
  // The buttons in one row ending at the trailing edge, or one under another when even alone
  // they are too wide; the height they take from `top`.
  auto placeButtons = [&](int top, int lineHeight) {
    if (rowWidth <= inner) {
      int left = across + inner - rowWidth;
      for (const auto& [widget, wanted] : buttons) {
        if (apply)
          widget->setGeometry(left, top + (lineHeight - wanted.height()) / 2, wanted.width(),
                              wanted.height());
        left += wanted.width() + gap;
      }
      return std::max(lineHeight, rowHeight);
    }
    int y = top;
    for (const auto& [widget, wanted] : buttons) {
      const int width = std::min(wanted.width(), inner);
      if (apply) widget->setGeometry(across + inner - width, y, width, wanted.height());
      y += wanted.height() + gap;
    }
    return y - gap - top;
  };
  if (form.textless) {
    if (apply) {
      _icon->hide();
      _headline->hide();
      _summary->hide();
    }
    return 2 * down + (buttons.empty() ? 0 : placeButtons(down, rowHeight));
  }
  const QSize icon = _icon->sizeHint();
  const bool summary = form.summary && !_summaryText.isEmpty();
  auto textHeight = [&](int width) {
    const int headline = _headline->sizeHint().height();
    if (!summary) return headline;
    return headline + 2 + summaryHeight(width);
  };
  const int textLeast = std::max(_headline->minimumSizeHint().width(), summary ? 24 : 0);
  const bool beside = buttons.empty() ||
                      icon.width() + gap + (form.beside ? 0 : textLeast) + gap + rowWidth <= inner;
  const int textWidth =
      std::max(0, inner - icon.width() - gap - (beside && !buttons.empty() ? rowWidth + gap : 0));
  const int text = textHeight(textWidth);
  const int lead = std::max(icon.height(), text);
  const int line = beside ? std::max(lead, rowHeight) : lead;
  if (apply) {
    _icon->show();
    _headline->show();
    _summary->setVisible(summary);
    _icon->setGeometry(across, down + (line - icon.height()) / 2, icon.width(), icon.height());
    const int left = across + icon.width() + gap;
    const int top = down + (line - text) / 2;
    const int headline = _headline->sizeHint().height();
    _headline->setGeometry(left, top, textWidth, headline);
    if (summary) {
      _summary->setText(twoLines(_summaryText, _summary->font(), textWidth));
      _summary->setGeometry(left, top + headline + 2, textWidth, text - headline - 2);
    }
  }
  if (buttons.empty()) return 2 * down + line;
  if (beside) return 2 * down + placeButtons(down, line);
  return 2 * down + lead + gap + placeButtons(down + lead + gap, rowHeight);
}

int PermissionBanner::summaryHeight(int width) const {
  // Measured as the label itself lays the text out, on a label never shown.
  if (!_measure) {
    _measure = std::make_unique<QLabel>();
    _measure->setTextFormat(Qt::PlainText);
    _measure->setWordWrap(true);
  }
  _measure->setFont(_summary->font());
  _measure->setText(twoLines(_summaryText, _summary->font(), width));
  return std::min(_summary->maximumHeight(), _measure->heightForWidth(std::max(1, width)));
}

bool PermissionBanner::fits(const Form& form, int width) const {
  if (!form.beside) return true;
  const int across = form.compact ? 8 : 14;
  const int gap = form.compact ? 6 : 12;
  int row = 0;
  for (const auto& [kind, widget] : _controlWidgets) {
    if (!widget) continue;
    auto* banner = dynamic_cast<BannerButton*>(widget.data());
    row += (banner ? banner->sizeFor(form.compact) : widget->sizeHint()).width() + gap;
  }
  return 2 * across + _icon->sizeHint().width() + gap + row <= width;
}

int PermissionBanner::heightForWidth(int width) const {
  return arrange(forms().front(), {width, 0}, false);
}

QSize PermissionBanner::sizeHint() const {
  int row = 0;
  for (const auto& [kind, widget] : _controlWidgets)
    if (widget) row += widget->sizeHint().width() + 12;
  const int text = std::max(_headline->sizeHint().width(),
                            _summary->text().isEmpty() ? 0 : _summary->sizeHint().width());
  const int width = 2 * 14 + _icon->sizeHint().width() + 12 + text + row;
  return {width, heightForWidth(width)};
}

QSize PermissionBanner::minimumSizeHint() const {
  // The texts' least width or the widest button, whichever is more: buttons that do not fit
  // on one line go one under another.
  int widest = 0;
  for (const auto& [kind, widget] : _controlWidgets)
    if (widget) widest = std::max(widest, widget->sizeHint().width());
  const int lead =
      _icon->sizeHint().width() + 12 + std::max(_headline->minimumSizeHint().width(), 24);
  const int width = 2 * 14 + std::max(lead, widest);
  return {width, arrange(forms().back(), {width, 0}, false)};
}

void PermissionBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The roomiest form that fits the height given; failing all, the shortest.
  const Form* chosen = nullptr;
  int shortest = 0;
  for (const Form& form : forms()) {
    if (!fits(form, width())) continue;
    const int needed = arrange(form, size(), false);
    if (needed <= height()) {
      chosen = &form;
      break;
    }
    if (!chosen || needed < shortest) shortest = needed;
  }
  if (!chosen) {
    for (const Form& form : forms())
      if (fits(form, width()) && arrange(form, size(), false) == shortest) {
        chosen = &form;
        break;
      }
  }
  if (!chosen) chosen = &forms().back();
  for (const auto& [kind, widget] : _controlWidgets)
    if (auto* banner = dynamic_cast<BannerButton*>(widget.data()))
      banner->setCompact(chosen->compact);
  arrange(*chosen, size(), true);
}

void PermissionBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) relayout();
}

void PermissionBanner::relayout() {
  updateGeometry();
  // Whoever holds the banner sizes it again, then it places its parts.
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(this, &request);
  QResizeEvent same(size(), size());
  resizeEvent(&same);
}

void PermissionBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor amber = bannerColour();
  painter.fillRect(rect(), withOpacity(amber, 0.1));
  painter.fillRect(QRect(0, 0, width(), 1), withOpacity(amber, 0.5));
}

} // namespace tavrin::window
