// PaneHeader, its buttons and badges, and the exited banner.
#include "Tavrin/window/PaneHeader.hpp"

#include "Tavrin/commands/Shortcuts.hpp"
#include "Tavrin/window/Accessibility.hpp"
#include "Tavrin/window/BannerKeys.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QEnterEvent>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <vector>

namespace tavrin::window {

namespace {

// Shows a pane's title, state and buttons in one row, and the message of an exited process with
// its own buttons in a banner. PaneHeader::setState() stores the state, fills the labels and calls
// fitItems(), as each resize does. fitItems() measures the forms with formWidth(), has applyForm()
// set up the chosen one, then hides optional items until the rest fits. ExitedBanner works alike:
// rowsFor() picks one of three grids and arrange() builds it. Callbacks handed in may be empty and
// are tested before they are called.
QString withShortcut(const char* text, commands::Command command) {
  auto chord = commands::shortcutFor(command);
  if (!chord) return text;
  return QString("%1 (%2)").arg(text, qText(commands::shortcutText(*chord)));
}

// A menu item's text with its chord in the menu's shortcut column.
QString withShortcutColumn(const char* text, commands::Command command) {
  auto chord = commands::shortcutFor(command);
  if (!chord) return text;
  // QMenu shows what follows a tab in its shortcut column. This is text only and binds no key to
  // the action.
  return QString("%1\t%2").arg(text, qText(commands::shortcutText(*chord)));
}

// The header's margins, spacing and the gap before its buttons, roomy or closed up.
constexpr int roomyMargin = 10;
constexpr int tightMargin = 4;
constexpr int roomySpacing = 8;
constexpr int tightSpacing = 4;

QColor bypassRed() {
  return QColor::fromRgbF(0.97f, 0.44f, 0.44f);
}

} // namespace

std::optional<std::string> permissionModeText(ossel::ClaudePermissionMode mode) {
  switch (mode) {
  case ossel::ClaudePermissionMode::defaultMode:
    return std::nullopt;
  case ossel::ClaudePermissionMode::acceptEdits:
    return "Accept edits";
  case ossel::ClaudePermissionMode::autoMode:
    return "Auto";
  case ossel::ClaudePermissionMode::plan:
    return "Plan only";
  case ossel::ClaudePermissionMode::bypassPermissions:
    return "Bypass";
  case ossel::ClaudePermissionMode::dontAsk:
    return "Don't ask";
  }
  // Reached only by a value outside the listed modes. Without a default case the compiler can warn
  // when the enum gains a mode that has no text here.
  return std::nullopt;
}

// ----- HeaderButton -------------------------------------------------------------------------

HeaderButton::HeaderButton(std::string symbol, const QString& help, std::function<void()> action,
                           QWidget* parent)
    : QToolButton(parent), _symbol(std::move(symbol)) {
  setFixedSize(sizeHint());
  setToolTip(help);
  setAccessibleDescription(help);
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  // The split menu's button is made with no action, so a click on it does nothing here; its menu
  // opens by the popup mode.
  connect(this, &QToolButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QSize HeaderButton::naturalSize() const {
  // 22 × 20 around a 12-pixel icon. A grown icon keeps the room beside it, and above and below
  // it a little less, so the header grows no taller than its title needs.
  const int icon = iconPixels(12);
  // A 12-pixel icon gives 22 × 20, an 18-pixel one 28 × 20, and a 24-pixel one 34 × 26.
  return {icon + 10, std::max(20, icon + 2)};
}

QSize HeaderButton::sizeHint() const {
  QSize size = naturalSize();
  // Room can narrow the button but never widen it. With a natural width of 22, a room of 15 gives
  // 15, 40 gives 22 and 0 gives 1.
  if (_room) size.setWidth(std::clamp(*_room, 1, size.width()));
  return size;
}

void HeaderButton::setRoom(std::optional<int> width) {
  if (_room == width) return;
  _room = width;
  setFixedSize(sizeHint());
  update();
}

void HeaderButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  // A fixed size does not follow sizeHint() by itself, so it is set again when the font changes.
  if (event->type() == QEvent::FontChange) setFixedSize(sizeHint());
}

void HeaderButton::enterEvent(QEnterEvent* event) {
  QToolButton::enterEvent(event);
  _hovered = true;
  update();
}

void HeaderButton::leaveEvent(QEvent* event) {
  QToolButton::leaveEvent(event);
  _hovered = false;
  update();
}

// The base class's painting is not called, so the style's own button frame and menu arrow do not
// appear; the split menu's button looks like its neighbours.
void HeaderButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (_hovered) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.08f));
    painter.drawRoundedRect(QRectF(rect()), 5, 5);
  }
  // Qt sets this attribute on a window once the focus has been moved by keyboard, so a mere mouse
  // click draws no ring.
  if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
    painter.setPen(QPen(focusRingColor(), 1.5));
    painter.setBrush(Qt::NoBrush);
    // The inset is half the pen's width, which keeps the whole stroke inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
  }
  const QColor colour = (_hovered ? Theme::text : Theme::secondaryText).toQColor();
  // A button shrunk to a narrow header shrinks its icon with it.
  const int pixels = std::max(1, std::min({iconPixels(12), width() - 2, height() - 2}));
  // A button of 22 × 20 keeps its 12-pixel icon, as 20 and 18 are both larger; one narrowed to 9
  // gets an icon of 7.
  const QPixmap icon = symbolPixmap(_symbol, colour, pixels, devicePixelRatioF());
  painter.drawPixmap(QPointF((width() - pixels) / 2.0, (height() - pixels) / 2.0), icon);
}

// ----- PhoneViewBadge -----------------------------------------------------------------------

PhoneViewBadge::PhoneViewBadge(std::function<void()> restore, QWidget* parent) : QWidget(parent) {
  setToolTip("Sized for your phone while it is viewing this agent");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(7, 3, 7, 3);
  row->setSpacing(4);
  const QColor accent = Theme::accent.toQColor();
  row->addWidget(new SymbolLabel("iphone", accent, 10, this));
  _text = plainLabel({}, this);
  _text->setFont(systemFont(10, QFont::DemiBold));
  setTextColor(_text, accent);
  row->addWidget(_text);
  _restore = new QToolButton(this);
  _restore->setAutoRaise(true);
  _restore->setIcon(QIcon(symbolPixmap("arrow.uturn.backward", accent, 10, devicePixelRatioF())));
  _restore->setToolTip("Give this pane back to this computer's size");
  _restore->setAccessibleName(_restore->toolTip());
  connect(_restore, &QToolButton::clicked, this, [restore = std::move(restore)] {
    if (restore) restore();
  });
  row->addWidget(_restore);
}

void PhoneViewBadge::setSize(PaneDimensions size) {
  _text->setText(QString("%1×%2").arg(size.columns).arg(size.rows));
}

QString PhoneViewBadge::text() const {
  return _text->text();
}

void PhoneViewBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(Theme::accent, 0.12));
  // A radius of half the height makes both ends full half circles.
  painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
}

// ----- PaneHeader ---------------------------------------------------------------------------

PaneHeader::PaneHeader(Actions actions, QWidget* parent) : QWidget(parent) {
  setObjectName("paneHeader");
  auto* row = new QHBoxLayout(this);
  // The bottom margin of 1 keeps the items off the separator line that paintEvent() draws in the
  // last pixel row. applyForm() keeps it in every form.
  row->setContentsMargins(10, 0, 10, 1);
  row->setSpacing(8);

  _agentIcon = new SymbolLabel("sparkle", Theme::secondaryText.toQColor(), 12, this);
  _title = new ElidedLabel({}, this);
  _title->setFont(systemFont(12, QFont::DemiBold));
  _title->setTextColor(Theme::text.toQColor());
  // The header's texts give way with an ellipsis so a narrow pane keeps its buttons.
  _title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // Down to its first letter in a pane too narrow for more beside the buttons.
  _title->setMinimumWidth(1);
  _title->setKeepsFirstLetter(true);
  _branch = new ElidedLabel({}, this);
  _branch->setFont(Theme::monoFont());
  _branch->setTextColor(Theme::secondaryText.toQColor());
  // Maximum lets the label shrink but not grow past its text. fitItems() also goes by this policy:
  // an item that has it is counted at its minimum width, the others at their full size hint.
  _branch->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  _pill = new StatusPill(ossel::AgentStatus::idle, this);
  _pill->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  _mode = plainLabel({}, this);
  _mode->setFont(systemFont(10.5, QFont::DemiBold));
  _mode->setContentsMargins(6, 2, 6, 2);
  _mode->setToolTip("Claude's permission mode (Shift+Tab to change)");
  // Icon and name share one box, so fitItems() shows or hides them together.
  _accountBox = new QWidget(this);
  auto* accountRow = new QHBoxLayout(_accountBox);
  accountRow->setContentsMargins(0, 0, 0, 0);
  accountRow->setSpacing(4);
  accountRow->addWidget(
      new SymbolLabel("person.crop.circle", Theme::secondaryText.toQColor(), 11, _accountBox));
  _account = new ElidedLabel({}, _accountBox);
  _account->setFont(Theme::monoFont());
  _account->setTextColor(Theme::secondaryText.toQColor());
  _account->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  _accountBox->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  accountRow->addWidget(_account);
  _accountBox->setToolTip("Claude Code account");
  _phone = new PhoneViewBadge(actions.restoreSize, this);
  _lastMessage = new ElidedLabel({}, this);
  _lastMessage->setFont(Theme::bodyFont());
  // Ignored keeps a long message from asking for width; the label gets what the others leave,
  // through its stretch of 1 in the row.
  _lastMessage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  _lastMessage->setTextColor(Theme::secondaryText.toQColor());

  _splitRight = new HeaderButton("rectangle.split.2x1",
                                 withShortcut("Split right", commands::Command::splitRight),
                                 actions.splitRight, this);
  _splitDown = new HeaderButton("rectangle.split.1x2",
                                withShortcut("Split down", commands::Command::splitDown),
                                actions.splitDown, this);
  _close = new HeaderButton("xmark", withShortcut("Close pane", commands::Command::closePane),
                            actions.close, this);
  // What a screen reader says for a button that shows only an icon.
  _splitRight->setAccessibleName("Split right");
  _splitDown->setAccessibleName("Split down");
  _close->setAccessibleName("Close pane");

  for (QWidget* item : {static_cast<QWidget*>(_agentIcon), static_cast<QWidget*>(_title),
                        static_cast<QWidget*>(_branch), static_cast<QWidget*>(_pill),
                        static_cast<QWidget*>(_mode), _accountBox, static_cast<QWidget*>(_phone)})
    row->addWidget(item, 0, Qt::AlignVCenter);
  // Stands in for the two split buttons when the header is too narrow for both.
  _more = new HeaderButton("ellipsis.circle", "Split right or down", nullptr, this);
  _more->setAccessibleName("Split");
  auto* splits = new QMenu(_more);
  QObject::connect(
      splits->addAction(withShortcutColumn("Split right", commands::Command::splitRight)),
      &QAction::triggered, this, [action = actions.splitRight] {
        if (action) action();
      });
  QObject::connect(
      splits->addAction(withShortcutColumn("Split down", commands::Command::splitDown)),
      &QAction::triggered, this, [action = actions.splitDown] {
        if (action) action();
      });
  fitMenuToScreen(*splits);
  _more->setMenu(splits);
  _more->setPopupMode(QToolButton::InstantPopup);
  showMenuToScreenReaders(*_more);
  // The roomier forms show the split buttons themselves; applyForm() shows this one in the menu
  // and tight forms.
  _more->hide();

  row->addWidget(_lastMessage, 1, Qt::AlignVCenter);
  // Takes the spare width while the last message is hidden, so the buttons stay at the right edge.
  // While the message is shown, its stretch of 1 wins over this 0.
  row->addStretch(0);
  // Kept in a member because applyForm() closes this gap in the tight forms.
  _gap = new QSpacerItem(roomySpacing, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  row->addSpacerItem(_gap);
  for (QWidget* item : {_splitRight, _splitDown, _more, _close})
    row->addWidget(item, 0, Qt::AlignVCenter);
  fitHeight();
}

// The layout caches its size hint, so it has to be invalidated before the hint is read; otherwise
// the height could follow the old font.
void PaneHeader::fitHeight() {
  // 30 high, or as tall as its tallest item needs at a large desktop font.
  layout()->invalidate();
  setFixedHeight(std::max(30, layout()->sizeHint().height()));
}

void PaneHeader::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) fitHeight();
}

void PaneHeader::setState(const State& state) {
  // _state is empty until the first call, so the first state always passes. An equal one later
  // costs no new texts and no new fitting.
  if (_state == state) return;
  _state = state;
  const auto& session = state.session;
  const bool shell = session.agent() == ossel::AgentKind::shell;
  _agentIcon->setSymbol(shell ? "terminal" : "sparkle");
  _agentIcon->setColor((state.isFocused ? Theme::accent : Theme::secondaryText).toQColor());
  _title->setText(qLine(session.title()));
  _branch->setText(session.gitBranch() ? qLine(*session.gitBranch()) : QString());
  _pill->setStatus(session.status());

  std::optional<std::string> mode;
  if (session.permissionMode()) mode = permissionModeText(*session.permissionMode());
  // Without a mode text the label keeps its old words and colours, which do not show because
  // fitItems() hides it. The phone badge is treated the same way when there is no remote size.
  if (mode) {
    const bool bypass = session.permissionMode() == ossel::ClaudePermissionMode::bypassPermissions;
    const QColor colour = bypass ? bypassRed() : Theme::secondaryText.toQColor();
    _mode->setText(qText(*mode));
    _mode->setStyleSheet(
        QString("QLabel { color: %1; background: %2; border-radius: 7px; }")
            .arg(colour.name(QColor::HexArgb), withOpacity(colour, 0.14).name(QColor::HexArgb)));
  }
  _account->setText(state.accountName ? qLine(*state.accountName) : QString());
  _account->setToolTip(_accountBox->toolTip());
  if (state.remoteSize) _phone->setSize(*state.remoteSize);
  _lastMessage->setText(state.detail ? qLine(*state.detail) : QString());
  // Comes after all the texts are set, because fitItems() measures the labels as they are now.
  fitItems();
  update();
}

QSize PaneHeader::minimumSizeHint() const {
  // The width is that of the full form with the title at its minimum, although applyForm() knows
  // narrower ones. fitItems() takes it as the base to which the optional items are added, so the
  // two belong together.
  return {formWidth(Form::full, _title->minimumSizeHint().width()), height()};
}

int PaneHeader::formWidth(Form form, int title) const {
  // No margins are counted here, since applyForm() gives this form only the margin that is left
  // over.
  if (form == Form::closeAlone) return _close->naturalSize().width();
  const bool tight = form == Form::tight || form == Form::closeOnly;
  const int margin = tight ? tightMargin : roomyMargin;
  const int spacing = tight ? tightSpacing : roomySpacing;
  std::vector<int> items;
  if (form == Form::full) items.push_back(_agentIcon->sizeHint().width());
  items.push_back(title);
  if (form == Form::full || form == Form::noIcon) {
    items.push_back(_splitRight->width());
    items.push_back(_splitDown->width());
  } else if (form != Form::closeOnly) {
    items.push_back(_more->width());
  }
  // Its own width, also while shrunk to a narrower header.
  items.push_back(_close->naturalSize().width());
  // The second term is the gap before the buttons. With buttons 22 wide and a title of 40, the
  // menu form needs 20 + 8 + 84 + 2 × 8 = 128 and the tight form 8 + 0 + 84 + 2 × 4 = 100. The
  // margins and spacings must stay the same as those applyForm() sets.
  int width = 2 * margin + (tight ? 0 : roomySpacing);
  for (int item : items) width += item;
  return width + spacing * static_cast<int>(items.size() - 1);
}

void PaneHeader::applyForm(Form form) {
  auto* row = static_cast<QHBoxLayout*>(layout());
  // Stands before the check for an unchanged form because margin and room depend on the width and
  // must follow each resize. With a natural width of 22, a header of 26 gives margins of 2 and a
  // room of 22, while one of 15 gives no margin and a room of 15.
  if (form == Form::closeAlone) {
    // Close alone, centred in what margin there is, as wide as the header when narrower.
    const int margin = std::clamp((width() - _close->naturalSize().width()) / 2, 0, tightMargin);
    row->setContentsMargins(margin, 0, margin, 1);
    _close->setRoom(std::max(1, width() - 2 * margin));
  } else {
    // Gives the button its natural width back after the header has been narrower than it.
    _close->setRoom(std::nullopt);
  }
  if (_form == form) return;
  _form = form;
  // True for closeAlone as well, whose margins were already set above and are left alone below.
  const bool tight = form != Form::full && form != Form::noIcon && form != Form::menu;
  if (form != Form::closeAlone) {
    const int margin = tight ? tightMargin : roomyMargin;
    row->setContentsMargins(margin, 0, margin, 1);
  }
  row->setSpacing(tight ? tightSpacing : roomySpacing);
  _gap->changeSize(tight ? 0 : roomySpacing, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  const bool splits = form == Form::full || form == Form::noIcon;
  _agentIcon->setVisible(form == Form::full);
  _title->setVisible(form != Form::closeAlone);
  _splitRight->setVisible(splits);
  _splitDown->setVisible(splits);
  _more->setVisible(form == Form::menu || form == Form::tight);
  // A spacer resized while it is in a layout takes effect only once the layout is invalidated.
  row->invalidate();
}

void PaneHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitItems();
}

void PaneHeader::fitItems() {
  // The roomiest form whose buttons fit beside a few letters of the title; failing all, the
  // roomiest whose buttons fit beside its first letter; failing that, close alone.
  const int least = _title->minimumSizeHint().width();
  // The two title widths lead to two rounds of tries: the shortened title first, then its first
  // letter alone.
  const int letter = _title->firstLetterWidth();
  // Keeps the first form that fits, so the order of the lists is the order of preference. With
  // buttons of 22, a shortened title of 40 and a first letter of 10, a header 110 wide gets the
  // tight form (100), one 60 wide gets closeOnly (8 + 32 + 4 = 44), and one 40 wide gets
  // closeAlone.
  std::optional<Form> fitting;
  for (Form tried : {Form::full, Form::noIcon, Form::menu, Form::tight})
    if (!fitting && formWidth(tried, least) <= width()) fitting = tried;
  for (Form tried : {Form::tight, Form::closeOnly})
    if (!fitting && formWidth(tried, letter) <= width()) fitting = tried;
  const Form form = fitting.value_or(Form::closeAlone);
  applyForm(form);
  // A resize can come before the first setState(); the form is then chosen, but there is nothing
  // yet to say about the optional items.
  if (!_state) return;
  const auto& session = _state->session;
  const bool mode =
      session.permissionMode() && permissionModeText(*session.permissionMode()).has_value();
  // Least important first.
  const std::pair<QWidget*, bool> optional[] = {
      {_accountBox, _state->accountName.has_value()},
      {_branch, session.gitBranch().has_value()},
      {_phone, _state->remoteSize.has_value()},
      {_mode, mode},
      {_pill, true},
  };
  // What each shown item takes with its spacing: items that elide count their few letters.
  auto need = [](QWidget* item) {
    // An item that cannot shrink has to be counted whole, or it would be cut off in the row.
    const bool elides = item->sizePolicy().horizontalPolicy() == QSizePolicy::Maximum;
    return (elides ? item->minimumSizeHint() : item->sizeHint()).width() + roomySpacing;
  };
  // Only the roomiest form has room for more than the title; the last message takes what is
  // left, but its spacing counts.
  const bool roomy = form == Form::full;
  const bool message = roomy && _state->detail.has_value();
  // isVisibleTo() tells whether the label would show within the header, also while the header
  // itself is hidden. The comparison avoids laying out again when nothing changes.
  if (_lastMessage->isVisibleTo(this) != message) _lastMessage->setVisible(message);
  // The total starts as if each wanted item were shown; the second loop below then takes items off
  // it.
  int total = minimumSizeHint().width() + (message ? roomySpacing : 0);
  for (const auto& [item, wanted] : optional)
    if (wanted) total += need(item);
  // Hides items in list order until the total fits. With a base of 178, an account of 70, a branch
  // of 60 and a pill of 50, the total is 358; in a header 300 wide the account goes, leaving 288,
  // and the others stay. In the narrower forms all of them are hidden.
  for (const auto& [item, wanted] : optional) {
    bool shown = wanted && roomy;
    if (shown && total > width()) {
      total -= need(item);
      shown = false;
    }
    if (item->isVisibleTo(this) != shown) item->setVisible(shown);
  }
}

void PaneHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Before the first state the header is painted as unfocused.
  const bool focused = _state && _state->isFocused;
  painter.fillRect(rect(), (focused ? Theme::raised : Theme::panel).toQColor());
  painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::separator.toQColor());
}

// ----- ExitedBanner -------------------------------------------------------------------------

ExitedBanner::ExitedBanner(std::function<void()> close, std::function<void()> relaunch,
                           QWidget* pane, QWidget* parent)
    : QWidget(parent), _pane(pane) {
  setObjectName("exitedBanner");
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(14, 8, 14, 8);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  _icon = new SymbolLabel("power", Theme::secondaryText.toQColor(), 14, this);
  // The last line gives way to the buttons, cut with an ellipsis.
  _message = new ElidedLabel("Process exited", this);
  _message->setFont(Theme::monoFont());
  _message->setTextColor(Theme::secondaryText.toQColor());
  _closeButton = new QPushButton("Close", this);
  _relaunchText = "Relaunch Claude";
  _relaunchButton = new QPushButton(_relaunchText, this);
  _relaunchButton->setDefault(true);
  // This chord is written out apart from bannerRelaunchKey(), which makes the real shortcut, so a
  // change to one needs the same change to the other.
  _relaunchButton->setToolTip(
      qText(commands::shortcutText({commands::ctrl | commands::alt | commands::shift, 'R'})));
  connect(_closeButton, &QPushButton::clicked, this, [close] {
    if (close) close();
  });
  connect(_relaunchButton, &QPushButton::clicked, this, [relaunch] {
    if (relaunch) relaunch();
  });
  if (pane) {
    // The shortcut belongs to the pane, so it works while the focus is anywhere inside the pane
    // and not just in the banner. That also means it does not go with the banner by itself; the
    // destructor deletes it.
    _relaunchKey =
        new QShortcut(bannerRelaunchKey(), pane, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(_relaunchKey, &QShortcut::activated, this, [relaunch] {
      if (relaunch) relaunch();
    });
    // Paired with the call in the destructor that passes false for the same pane and key.
    setBannerKeysHeld(pane, {bannerRelaunchKey()}, true);
  }
  arrange(Rows::one);
}

ExitedBanner::Rows ExitedBanner::rowsFor(int width) const {
  const QMargins margins = layout()->contentsMargins();
  const int room = width - margins.left() - margins.right();
  // Measures the full text on a button of its own. The visible button may say just "Relaunch", and
  // its smaller hint would make the choice depend on the present arrangement.
  QPushButton full(_relaunchText);
  full.setFont(_relaunchButton->font());
  // The 12 here and below is the grid's horizontal spacing and must change with it.
  const int buttons = _closeButton->sizeHint().width() + 12 + full.sizeHint().width();
  // With an icon of 14, a message minimum of 40 and buttons of 60 and 120, the buttons need 192
  // and the message part 78. One row then needs a room of 270, two rows need 14 + 12 + 192 = 218,
  // and anything less gets three.
  const int message = _icon->sizeHint().width() + 12 + _message->minimumSizeHint().width() + 12;
  if (room >= message + buttons) return Rows::one;
  // The second row's buttons sit under the message, right of the icon's column.
  if (room >= _icon->sizeHint().width() + 12 + buttons) return Rows::two;
  return Rows::three;
}

void ExitedBanner::arrange(Rows rows) {
  if (_rows == rows) return;
  _rows = rows;
  auto* grid = static_cast<QGridLayout*>(layout());
  // Takes the items out of their old cells before they are placed anew; they remain children of
  // the banner.
  for (QWidget* item : {_icon, static_cast<QWidget*>(_message), static_cast<QWidget*>(_closeButton),
                        static_cast<QWidget*>(_relaunchButton)})
    grid->removeWidget(item);
  // Stretches belong to the grid's columns and would survive the removal of the widgets.
  for (int column = 0; column < 4; ++column) grid->setColumnStretch(column, 0);
  grid->addWidget(_icon, 0, 0, Qt::AlignVCenter);
  switch (rows) {
  case Rows::one:
    grid->addWidget(_message, 0, 1);
    grid->addWidget(_closeButton, 0, 2);
    grid->addWidget(_relaunchButton, 0, 3);
    grid->setColumnStretch(1, 1);
    break;
  case Rows::two:
    // Spans both button columns, so the message has the whole width beside the icon.
    grid->addWidget(_message, 0, 1, 1, 2);
    grid->addWidget(_closeButton, 1, 1, Qt::AlignRight);
    grid->addWidget(_relaunchButton, 1, 2);
    grid->setColumnStretch(1, 1);
    break;
  case Rows::three:
    grid->addWidget(_message, 0, 1);
    // Each button has a row to itself and may also use the icon's column, so the width need only
    // hold the wider one. minimumSizeHint() counts on this.
    grid->addWidget(_closeButton, 1, 0, 1, 2, Qt::AlignRight);
    grid->addWidget(_relaunchButton, 2, 0, 1, 2, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    break;
  }
  // The whole name where it fits; the tooltip keeps the key.
  _relaunchButton->setText(rows == Rows::three ? QString("Relaunch") : _relaunchText);
}

QSize ExitedBanner::minimumSizeHint() const {
  const QMargins margins = layout()->contentsMargins();
  QPushButton shortest("Relaunch");
  shortest.setFont(_relaunchButton->font());
  // The least width is that of the three-row form with the short text, whatever arrangement is
  // shown now. Taken from the layout, it would keep a one-row banner from being narrowed far
  // enough to change its rows.
  const int widest = std::max(_closeButton->sizeHint().width(), shortest.sizeHint().width());
  return {margins.left() + margins.right() + widest, QWidget::minimumSizeHint().height()};
}

void ExitedBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(rowsFor(width()));
}

ExitedBanner::~ExitedBanner() {
  // The pointer is null when there was no pane or when the shortcut has already gone with its
  // pane; then there is no key to give back.
  if (_relaunchKey) {
    delete _relaunchKey.data();
    setBannerKeysHeld(_pane, {bannerRelaunchKey()}, false);
  }
}

void ExitedBanner::setSession(const ossel::AgentSession& session) {
  _message->setText(session.lastMessage() ? qLine(*session.lastMessage())
                                          : QString("Process exited"));
  _relaunchText = session.agent() == ossel::AgentKind::shell ? "Relaunch Shell" : "Relaunch Claude";
  // Set here as well, because arrange() returns early when the number of rows stays the same and
  // would leave the old text.
  _relaunchButton->setText(_rows == Rows::three ? QString("Relaunch") : _relaunchText);
  // A screen reader gets the full text even while the button shows the short one.
  _relaunchButton->setAccessibleName(_relaunchText);
  // The new text may need more or less width than the old one, so the rows are chosen again
  // without waiting for a resize.
  arrange(rowsFor(width()));
}

void ExitedBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::panel.toQColor());
}

} // namespace tavrin::window
