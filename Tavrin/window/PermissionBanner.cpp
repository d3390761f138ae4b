// PermissionBanner: what the agent asks and the controls that answer it.
#include "Tavrin/window/PermissionBanner.hpp"

#include "Tavrin/window/Accessibility.hpp"
#include "Tavrin/window/BannerKeys.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <algorithm>

namespace tavrin::window {

namespace {

// The icon, the background tint, the top line and the filled buttons all take this one colour, so
// they follow whatever statusColor gives for an agent that waits on permission.
QColor bannerColour() {
  return statusColor(ossel::AgentStatus::waitingPermission).toQColor();
}

// Mostly transparent, so the banner's tint shows through the buttons that are not the highlighted
// answer.
QColor quietFill() {
  return QColor::fromRgbF(1, 1, 1, 0.08f);
}

// The text as two lines at most at `width`: the first as it wraps, the rest cut with an
// ellipsis.
QString twoLines(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  const int room = std::max(1, width);
  // The rectangle is far taller than any real text, so only the width limits the wrapping and the
  // height that comes back tells how many lines the text takes. Wrapping anywhere lets a long path
  // without spaces break too.
  const QRect whole = metrics.boundingRect(QRect(0, 0, room, 1 << 20),
                                           Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
  // The extra pixel allows for rounding. With a line spacing of 15, a text up to 31 high counts as
  // two lines and comes back unchanged.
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
  // The line has to be given its width before textLength() is read below, since the width decides
  // how many characters it takes.
  first.setLineWidth(room);
  layout.endLayout();
  // At least one character goes to the first line, even where the room is narrower than a single
  // letter.
  const int cut = std::max(1, first.textLength());
  QString rest = text.mid(cut);
  // Line breaks in the remainder become spaces, so that it stays one line for the elision and the
  // result never has a third line from them.
  rest.replace('\n', ' ');
  return text.left(cut).trimmed() + '\n' + metrics.elidedText(rest.trimmed(), Qt::ElideRight, room);
}

// The key that works a control as its click does, if it has one.
std::optional<QKeySequence> bannerChord(BannerControl control) {
  // The two plan controls that fall to the default have no chord: approving needs a mode picked
  // from the menu, and answering in the terminal is by click. These pairs must agree with the
  // addKey calls in rebuildControls, because describe() prints the chord from here in the tooltip.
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

// The full set of banner chords, in one place. A chord added above has to be added here too, or
// callers of this list will not know of it.
std::vector<QKeySequence> bannerKeys() {
  return {bannerConfirmKey(), bannerDismissKey(), bannerRelaunchKey()};
}

// Turns a request into icon, headline and controls without touching any widget. Questions are
// tested before the plan, so a request that carries both is shown as a question. A request that is
// not answerable keeps its icon but gets no controls, which is what later makes the whole banner
// clickable.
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
    // The order here is the order of the buttons from left to right, as rebuildControls creates
    // them and arrange() places them.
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

// With a font height of 15 this gives 15 / 3 + 5 = 10: a gap of 5 and a triangle 5 wide.
// paintEvent takes the same 5 off again to find the triangle's side, so the two must change
// together.
int BannerButton::arrowRoom() const {
  // The arrow of a button that opens a menu, after a small gap.
  return menu() ? QFontMetrics(font()).height() / 3 + 5 : 0;
}

// The size the button would have in the given style, whatever style it is in now. The banner uses
// this to try out layouts without changing the button. With a font height of 15 the button is 27
// high, 21 when compact and 15 when flush.
QSize BannerButton::sizeFor(bool compact, bool flush) const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + arrowRoom() + 2 * padding(compact),
          metrics.height() + (flush     ? 0
                              : compact ? 6
                                        : 12)};
}

// Has to run after whatever changes the text's measure, the style, the menu or the room, because
// the fixed size does not follow by itself. A room can only narrow the button: with a natural
// width of 80, a room of 50 gives 50 and a room of 200 still gives 80.
void BannerButton::fitSize() {
  QSize size = sizeFor(_compact, _flush);
  if (_room) size.setWidth(std::clamp(*_room, 1, size.width()));
  setFixedSize(size);
}

void BannerButton::setCompact(bool compact) {
  if (_compact == compact) return;
  _compact = compact;
  fitSize();
}

void BannerButton::setFlush(bool flush) {
  if (_flush == flush) return;
  _flush = flush;
  fitSize();
}

// The size is worked out again after the menu is set, because arrowRoom() is zero until menu()
// returns one.
void BannerButton::attachMenu(QMenu* menu) {
  setMenu(menu);
  fitSize();
}

void BannerButton::setRoom(std::optional<int> width) {
  if (_room == width) return;
  _room = width;
  fitSize();
  // The label depends on the width through shownText(), so the button is drawn again with the new
  // cut.
  update();
}

// The label as it fits the present width, from the full text: the button's own text() is never
// shortened, so tooltips and accessible names built from it stay whole.
QString BannerButton::shownText() const {
  const QFontMetrics metrics(font());
  const int room = std::max(0, width() - 2 * padding(_compact) - arrowRoom());
  const QString elided = metrics.elidedText(text(), Qt::ElideRight, room);
  if (!elided.isEmpty() && elided != QString(QChar(0x2026))) return elided;
  // Cut to no letter at all: the first letter says more than an ellipsis, where it fits beside
  // the arrow of a menu; that the button opens a menu says more still.
  const QString letter = text().left(1);
  // Without room for both the letter and the arrow, the label is empty and paintEvent draws the
  // arrow alone. A button without a menu keeps its letter even where that is wider than the
  // button.
  if (arrowRoom() > 0 && metrics.horizontalAdvance(letter) + arrowRoom() > width()) return {};
  return letter;
}

void BannerButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // A new font changes the text's width and height, and the fixed size would otherwise keep the
  // old ones.
  if (event->type() == QEvent::FontChange) fitSize();
}

void BannerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool pressed = isDown();
  const QRectF box = QRectF(rect());
  if (pressed) {
    // Moving the origin to the centre and back makes the button shrink evenly towards its middle
    // instead of towards its top left corner.
    painter.translate(box.center());
    painter.scale(0.97, 0.97);
    painter.translate(-box.center());
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(_fill, _fill.alphaF() * (pressed ? 0.75 : 1.0)));
  painter.drawRoundedRect(box, 7, 7);
  // The ring appears only when the window's focus last moved by keyboard, so a mouse click on the
  // button leaves no ring.
  if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
    painter.setPen(QPen(focusRingColor(), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1.5, 1.5, -1.5, -1.5), 6, 6);
  }
  const QColor ink = palette().color(QPalette::ButtonText);
  const QString shown = shownText();
  const QFontMetricsF metrics(font());
  const double textWidth = metrics.horizontalAdvance(shown);
  const int arrow = arrowRoom();
  // Text and arrow are centred as one group. In a box 100 wide with a text of 60 and an arrow room
  // of 10, the text starts at 15 and the triangle runs from 80 to 85, leaving 15 on the right too.
  // The lower bound of 0 keeps the start of an overlong label visible.
  const double left = std::max(0.0, (box.width() - textWidth - arrow) / 2);
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(QRectF(left, 0, textWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   shown);
  if (arrow > 0) {
    // A small triangle pointing down: this button opens a menu.
    const double side = arrow - 5;
    const double x = left + textWidth + 5;
    // The triangle is half as high as it is wide, so starting a quarter of its side above the
    // middle centres it vertically.
    const double y = box.height() / 2 - side / 4;
    const QPointF corners[] = {{x, y}, {x + side, y}, {x + side / 2, y + side / 2}};
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawPolygon(corners, 3);
  }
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
  // The summary's own width is ignored, so a long command does not push the banner wider; the
  // headline and the buttons decide instead. The minimum of 24 above is the same least width
  // arrange() reserves for it.
  _summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // At most two lines.
  _summary->setMaximumHeight(QFontMetrics(Theme::monoFont()).lineSpacing() * 2 + 2);
  setTextColor(_summary, Theme::secondaryText.toQColor());
  // The summary takes its clicks itself (it selects); the banner hears them through this.
  _summary->installEventFilter(this);
}

// The shortcuts belong to the pane, not to the banner, so they would outlive it and the pane's
// keys would stay held unless they are released here.
PermissionBanner::~PermissionBanner() {
  clearKeys();
}

// For the time of `guard` after a new request appears, activate() drops answers, so a click or
// chord already under way does not decide a request that has only just come up.
bool PermissionBanner::isArmed() const {
  return _clock.now() >= _armedAt;
}

void PermissionBanner::setRequest(const PermissionBroker::Shown& shown) {
  const PermissionBroker::Pending& request = shown.request;
  // bannerContent gives each request a headline, so an empty one means that no request has been
  // set yet. This makes the first request count as new even if its id equals the default one.
  const bool fresh = _request.id != request.id || _content.headline.empty();
  const BannerContent content = bannerContent(request, shown.answerable);
  if (!fresh && request == _request && shown.answerable == _answerable) return;
  _request = request;
  _answerable = shown.answerable;
  // Only a new request starts the wait again. An update of the one already shown, such as a
  // changed summary, leaves its buttons armed.
  if (fresh) _armedAt = _clock.now() + guard;
  _icon->setSymbol(content.icon);
  _headline->setText(qText(content.headline));
  _summary->setText(qText(request.summary));
  // Shown in two lines at most; whole in the tooltip.
  _summaryText = _summary->text();
  _summary->setToolTip(_summaryText);
  // A request answered in the agent's prompt: a click on the banner goes there.
  setCursor(_answerable ? Qt::ArrowCursor : Qt::PointingHandCursor);
  // A new request gets new buttons even if the controls are the same, so a button pressed down for
  // the previous request cannot complete its click on this one.
  const bool controlsChanged = fresh || content.controls != _content.controls;
  _content = content;
  if (controlsChanged) rebuildControls();
  // Runs after rebuildControls so that the new buttons get their names and tooltips, and before
  // relayout, which may already cut the labels drawn on them.
  describe();
  relayout();
}

QString PermissionBanner::askedText() const {
  QString asked = qText(_content.headline);
  if (!_summaryText.isEmpty()) asked += '\n' + _summaryText;
  return asked;
}

void PermissionBanner::describe() {
  // What is asked stays readable whatever the banner leaves out: a hover away, and for a
  // screen reader on the banner and on each button.
  const QString asked = askedText();
  setToolTip(asked);
  setAccessibleName(qText(_content.headline));
  setAccessibleDescription(asked);
  for (const auto& [control, widget] : _controlWidgets) {
    auto* button = qobject_cast<QAbstractButton*>(widget.data());
    if (!button) continue;
    QString named = button->text();
    if (auto chord = bannerChord(control))
      named = QString("%1 (%2)").arg(named, chord->toString(QKeySequence::NativeText));
    button->setToolTip(named + '\n' + asked);
    button->setAccessibleName(named);
    button->setAccessibleDescription(asked);
  }
}

QWidget* PermissionBanner::control(BannerControl control) const {
  for (const auto& [kind, widget] : _controlWidgets)
    if (kind == control) return widget;
  return nullptr;
}

// The one way to an answer, for clicks, chords and menu items alike. It does nothing while the
// banner is not yet armed or when the control is not among those of the request now shown. `mode`
// matters only for approvePlan, which sends no approval without one.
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
  // The broker call above can delete this banner, so the member is touched only if the banner
  // still exists.
  if (alive) answered.notify();
}

void PermissionBanner::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton) clicked(event->position().toPoint());
}

// Only listens: the event goes on to the label, which needs the release to finish its text
// selection. The position is converted to the banner's coordinates, because clicked() tests it
// against the banner's own rectangle.
bool PermissionBanner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _summary && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton)
      clicked(_summary->mapTo(this, mouse->position().toPoint()));
  }
  return QWidget::eventFilter(watched, event);
}

// Counts only when the request can no longer be answered here; with live buttons, a click beside
// them does nothing. A press dragged off the banner before its release is ignored as well. Nothing
// is sent to the broker on this path, only the listeners are told.
void PermissionBanner::clicked(QPoint at) {
  // Text the user just selected in the summary is for copying, not a click to the prompt.
  if (_answerable || !rect().contains(at) || _summary->hasSelectedText()) return;
  answered.notify();
}

// Undoes addKey and the hold taken at the end of rebuildControls. The release has to name the same
// keys that were held, so it comes before the list is emptied.
void PermissionBanner::clearKeys() {
  for (auto& key : _keys) delete key.data();
  _keys.clear();
  if (!_heldKeys.empty()) setBannerKeysHeld(_pane, _heldKeys, false);
  _heldKeys.clear();
}

// Makes a shortcut that works while the focus is in the pane or one of its children, so the same
// chord can serve several panes in a window. Without a control the shortcut is left unconnected:
// it takes the chord and does nothing. The key is only noted here; rebuildControls holds them all
// at once.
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
  // The old shortcuts go first. Two shortcuts with the same chord on one pane would be ambiguous,
  // and Qt then emits activated() for neither.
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
      auto* button = new BannerButton("Approve", quietFill(), Theme::text.toQColor(), this);
      auto* menu = new QMenu(button);
      const std::pair<const char*, ossel::ClaudePermissionMode> items[] = {
          {"Yes, and use auto mode", ossel::ClaudePermissionMode::autoMode},
          {"Yes, auto-accept edits", ossel::ClaudePermissionMode::acceptEdits},
          {"Yes, manually approve edits", ossel::ClaudePermissionMode::defaultMode},
      };
      for (const auto& [title, mode] : items) {
        auto* action = menu->addAction(title);
        // Each item carries its own mode to activate(), so the choice of the item is the approval;
        // opening the menu sends nothing.
        QObject::connect(action, &QAction::triggered, this,
                         [this, mode = mode] { activate(BannerControl::approvePlan, mode); });
      }
      button->attachMenu(menu);
      showMenuToScreenReaders(*button);
      widget = button;
      break;
    }
    }
    // A button with a menu answers from the menu.
    if (auto* button = qobject_cast<QPushButton*>(widget); button && !button->menu())
      QObject::connect(button, &QPushButton::clicked, this, [this, control] { activate(control); });
    // A child made after its parent became visible stays hidden until it is shown.
    widget->show();
    _controlWidgets.emplace_back(control, widget);
  }
  // A chord without its button does nothing rather than reach the agent.
  for (const QKeySequence& key : {bannerConfirmKey(), bannerDismissKey()})
    if (std::find(_heldKeys.begin(), _heldKeys.end(), key) == _heldKeys.end())
      addKey(key, std::nullopt);
  if (!_heldKeys.empty()) setBannerKeysHeld(_pane, _heldKeys, true);
}

// The layouts to try, from the roomiest to the tightest. The order matters: resizeEvent takes the
// first that fits, heightForWidth measures the first and leastHeight the last. `beside` lets the
// headline shrink to keep the buttons next to it, `squeezed` shares one row among cut buttons, and
// `textless` drops the text.
const std::vector<PermissionBanner::Form>& PermissionBanner::forms() {
  static const std::vector<Form> all = {
      {.summary = true},
      {.summary = true, .beside = true},
      {.summary = false},
      {.summary = false, .beside = true},
      {.summary = false, .compact = true},
      {.summary = false, .beside = true, .compact = true},
      {.summary = false, .compact = true, .squeezed = true},
      {.summary = false, .compact = true, .squeezed = true, .textless = true},
      {.summary = false, .compact = true, .squeezed = true, .textless = true, .flush = true},
  };
  return all;
}

namespace {

// Widths for buttons that want `wanted` in a row of `room`: each keeps its own width while that
// is no more than an equal share of what the narrower ones leave, the wider share the rest.
std::vector<int> shareRow(const std::vector<int>& wanted, int room) {
  std::vector<std::size_t> order(wanted.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Going from the narrowest up lets what a small button does not use pass on to the wider ones;
  // `order` then puts each result back in the button's own place.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
  std::vector<int> given(wanted.size());
  int left = std::max(0, room);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Wanted widths of 40, 100 and 60 in a room of 150: 40 is under its share of 50 and stays,
    // which leaves 110 for two, so 60 and 100 are both cut to 55. The result is 40, 55, 55.
    const int share = left / static_cast<int>(order.size() - i);
    given[order[i]] = std::max(1, std::min(wanted[order[i]], share));
    left -= given[order[i]];
  }
  return given;
}

} // namespace

// Gives each button two sizes: `natural` is what its whole label needs in this form, `size` is
// what it gets. They differ only in a squeezed form whose row is too wide. Two buttons of 80 with
// a gap of 6 need 166; with an inner width of 150 each gets 72.
std::vector<PermissionBanner::Placed> PermissionBanner::buttonsFor(const Form& form, int inner,
                                                                   int gap) const {
  std::vector<Placed> buttons;
  for (const auto& [kind, widget] : _controlWidgets) {
    if (!widget) continue;
    auto* banner = dynamic_cast<BannerButton*>(widget.data());
    const QSize natural = banner ? banner->sizeFor(form.compact, form.flush) : widget->sizeHint();
    buttons.push_back({widget, natural, natural});
  }
  if (!form.squeezed || buttons.empty()) return buttons;
  std::vector<int> wanted;
  int row = 0;
  for (const Placed& button : buttons) {
    wanted.push_back(button.natural.width());
    row += button.natural.width() + (row > 0 ? gap : 0);
  }
  if (row <= inner) return buttons;
  const int gaps = gap * static_cast<int>(buttons.size() - 1);
  const std::vector<int> given = shareRow(wanted, inner - gaps);
  for (std::size_t i = 0; i < buttons.size(); ++i) buttons[i].size.setWidth(given[i]);
  return buttons;
}

// Measures and places with the same code, so the two cannot disagree. Without `apply` it changes
// no widget's layout and only returns the height the form needs at this width. With `apply` it
// also shows, hides and positions the parts. `lift` moves the contents down and is not part of the
// returned height.
int PermissionBanner::arrange(const Form& form, QSize size, bool apply, int lift) const {
  // These margins and gaps are repeated in fits(), sizeHint() and minimumSizeHint(), which have to
  // change along with them.
  const int across = form.compact ? 8 : 14;
  const int down = form.flush ? 0 : form.compact ? 4 : 10;
  const int gap = form.compact ? 6 : 12;
  const int inner = size.width() - 2 * across;
  const std::vector<Placed> buttons = buttonsFor(form, inner, gap);
  int rowWidth = 0;
  int naturalRow = 0;
  int rowHeight = 0;
  for (const Placed& button : buttons) {
    rowWidth += button.size.width() + (rowWidth > 0 ? gap : 0);
    naturalRow += button.natural.width() + (naturalRow > 0 ? gap : 0);
    rowHeight = std::max(rowHeight, button.size.height());
  }
  // A button given less than its whole label cuts it.
  auto place = [&](const Placed& button, const QRect& box) {
    // The room is set before the geometry, because the button has a fixed size and setGeometry
    // would otherwise be held to the old one.
    if (auto* banner = dynamic_cast<BannerButton*>(button.widget.data()))
      banner->setRoom(box.width() < button.natural.width() ? std::optional(box.width())
                                                           : std::nullopt);
    button.widget->setGeometry(box);
  };
  // The buttons in one row ending at the trailing edge, or one under another when even alone
  // they are too wide; the height they take from `top`.
  auto placeButtons = [&](int top, int lineHeight) {
    if (rowWidth <= inner || form.squeezed) {
      // At a width of 300 with margins of 8, two buttons of 60 and 70 with a gap of 6 take 136 of
      // 284, so the row starts at 156 and ends at 292, exactly at the margin.
      int left = across + std::max(0, inner - rowWidth);
      for (const Placed& button : buttons) {
        const QSize wanted = button.size;
        if (apply)
          place(button, QRect(left, top + (lineHeight - wanted.height()) / 2, wanted.width(),
                              wanted.height()));
        left += wanted.width() + gap;
      }
      return std::max(lineHeight, rowHeight);
    }
    int y = top;
    for (const Placed& button : buttons) {
      const int width = std::max(1, std::min(button.size.width(), inner));
      if (apply) place(button, QRect(across + inner - width, y, width, button.size.height()));
      y += button.size.height() + gap;
    }
    // The loop adds a gap after the last button too, so one is taken off again.
    return y - gap - top;
  };
  const QSize icon(_icon->designedPixels(), _icon->designedPixels());
  const int top = down + lift;
  if (form.textless && buttons.empty()) {
    // Nothing to answer here: the headline alone, without margins, where it fits at all, and
    // its icon beside it, smaller where the height is short, down to half its size.
    const int line = _headline->sizeHint().height();
    if (apply) {
      const int drawn = std::min(icon.height(), size.height());
      // An icon designed at 16 pixels may shrink to 8; in a height of 7 it is hidden and the
      // headline's left edge moves back to the margin.
      const bool withIcon = drawn >= leastHeight(size.width());
      _icon->setLargest(drawn < icon.height() ? std::optional(drawn) : std::nullopt);
      _icon->setVisible(withIcon);
      _headline->setVisible(size.height() >= line);
      _summary->hide();
      const int middle = size.height() / 2;
      _icon->setGeometry(across, std::max(0, middle - drawn / 2), drawn, drawn);
      const int left = across + (withIcon ? drawn + gap : 0);
      _headline->setGeometry(left, std::max(0, middle - line / 2),
                             std::max(0, size.width() - across - left), line);
    }
    return line;
  }
  // Lifts the size limit that the branch above may have set in an earlier, shorter layout.
  if (apply) _icon->setLargest(std::nullopt);
  if (form.textless) {
    if (apply) {
      _icon->hide();
      _headline->hide();
      _summary->hide();
    }
    return 2 * down + placeButtons(top, rowHeight);
  }
  // Tests the kept text rather than the label's, which may hold a cut version from an earlier
  // width.
  const bool summary = form.summary && !_summaryText.isEmpty();
  auto textHeight = [&](int width) {
    const int headline = _headline->sizeHint().height();
    if (!summary) return headline;
    return headline + 2 + summaryHeight(width);
  };
  const int textLeast = std::max(_headline->minimumSizeHint().width(), summary ? 24 : 0);
  // Buttons cut to fit go under the headline, which keeps the width.
  const bool beside =
      buttons.empty() ||
      icon.width() + gap + (form.beside ? 0 : textLeast) + gap + naturalRow <= inner;
  // With an inner width of 272, an icon of 16, gaps of 12, a least text of 30 and a button row of
  // 142, 212 is needed, so the buttons go beside and the text gets 272 - 28 - 154 = 90. With an
  // inner width of 192 they go below and the text gets 164.
  const int textWidth =
      std::max(0, inner - icon.width() - gap - (beside && !buttons.empty() ? rowWidth + gap : 0));
  const int text = textHeight(textWidth);
  const int lead = std::max(icon.height(), text);
  // Icon, text and buttons are each centred on this line, which is as high as the tallest of them;
  // buttons placed below do not count towards it.
  const int line = beside ? std::max(lead, rowHeight) : lead;
  if (apply) {
    _icon->show();
    _headline->show();
    _summary->setVisible(summary);
    _icon->setGeometry(across, top + (line - icon.height()) / 2, icon.width(), icon.height());
    const int left = across + icon.width() + gap;
    const int textTop = top + (line - text) / 2;
    const int headline = _headline->sizeHint().height();
    _headline->setGeometry(left, textTop, textWidth, headline);
    if (summary) {
      _summary->setText(twoLines(_summaryText, _summary->font(), textWidth));
      _summary->setGeometry(left, textTop + headline + 2, textWidth, text - headline - 2);
    }
  }
  if (buttons.empty()) return 2 * down + line;
  if (beside) return 2 * down + placeButtons(top, line);
  return 2 * down + lead + gap + placeButtons(top + lead + gap, rowHeight);
}

int PermissionBanner::summaryHeight(int width) const {
  // Measured as the label itself lays the text out, on a label never shown.
  if (!_measure) {
    _measure = std::make_unique<QLabel>();
    // Plain text, so that characters in a command that look like markup are measured as they are
    // written.
    _measure->setTextFormat(Qt::PlainText);
    _measure->setWordWrap(true);
  }
  // The font is copied on each call, since the measuring label has no parent from which it would
  // learn of a font change.
  _measure->setFont(_summary->font());
  _measure->setText(twoLines(_summaryText, _summary->font(), width));
  return std::min(_summary->maximumHeight(), _measure->heightForWidth(std::max(1, width)));
}

// Only the forms that insist on buttons beside the headline can fail, since the others can move
// them below. The sum counts one gap per button and equals the test in arrange() for such a form,
// so a form accepted here does get its buttons beside the icon.
bool PermissionBanner::fits(const Form& form, int width) const {
  if (!form.beside) return true;
  const int across = form.compact ? 8 : 14;
  const int gap = form.compact ? 6 : 12;
  int row = 0;
  for (const Placed& button : buttonsFor(form, width, gap)) row += button.natural.width() + gap;
  return 2 * across + _icon->designedPixels() + gap + row <= width;
}

int PermissionBanner::heightForWidth(int width) const {
  return arrange(forms().front(), {width, 0}, false);
}

// The least height the banner can work with at this width: without controls half its icon, rounded
// up, otherwise its buttons in the tightest form.
int PermissionBanner::leastHeight(int width) const {
  if (_content.controls.empty()) return (_icon->designedPixels() + 1) / 2;
  return arrange(forms().back(), {width, 0}, false);
}

int PermissionBanner::iconHeight() const {
  return _icon->designedPixels();
}

QSize PermissionBanner::sizeHint() const {
  int row = 0;
  for (const auto& [kind, widget] : _controlWidgets)
    if (widget) row += widget->sizeHint().width() + 12;
  const int text = std::max(_headline->sizeHint().width(),
                            _summary->text().isEmpty() ? 0 : _summary->sizeHint().width());
  const int width = 2 * 14 + _icon->designedPixels() + 12 + text + row;
  return {width, heightForWidth(width)};
}

QSize PermissionBanner::minimumSizeHint() const {
  // Its buttons side by side, each cut to about a letter and its ellipsis; without buttons, its
  // icon.
  const QFontMetrics metrics(systemFont(12, QFont::DemiBold));
  // Uses the compact measures. If the letter and ellipsis take 20, a button is 34 wide, and two of
  // them need 16 + 68 + 6 = 90.
  const int button = 2 * 7 + metrics.horizontalAdvance(QString("W") + QChar(0x2026));
  const int count = static_cast<int>(_controlWidgets.size());
  const int width =
      2 * 8 + (count > 0 ? count * button + (count - 1) * 6 : _icon->designedPixels());
  return {width, leastHeight(width)};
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
    if (auto* banner = dynamic_cast<BannerButton*>(widget.data())) {
      // Set before the final arrange(), because placing a button fits it to its current style, and
      // a style left from the previous form would give a size other than the one measured.
      banner->setCompact(chosen->compact);
      banner->setFlush(chosen->flush);
    }
  // Height to spare (a pane that gave its terminal's rows and more) goes above and below.
  const int spare = height() - arrange(*chosen, size(), false);
  // With a height of 100 and a need of 60, the contents move down by 20 and 20 stay free below. A
  // banner shorter than its form needs gets no lift.
  arrange(*chosen, size(), true, std::max(0, spare / 2));
}

void PermissionBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) relayout();
}

void PermissionBanner::relayout() {
  updateGeometry();
  // Whoever holds the banner sizes it again, then it places its parts.
  QEvent request(QEvent::LayoutRequest);
  // Sent rather than posted, so whoever watches for it can resize the banner before the lines
  // below run.
  QCoreApplication::sendEvent(this, &request);
  // New text or buttons can need another form at an unchanged size, where Qt would send no resize
  // event, so the handler is called directly.
  QResizeEvent same(size(), size());
  resizeEvent(&same);
}

void PermissionBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor amber = bannerColour();
  painter.fillRect(rect(), withOpacity(amber, 0.1));
  // The stronger line along the top edge sets the banner off from what is above it.
  painter.fillRect(QRect(0, 0, width(), 1), withOpacity(amber, 0.5));
}

} // namespace tavrin::window
