/*
 * Places a search bar inside its parent widget and turns keys, clicks and text changes into
 * callbacks; the searching itself is left to whoever sets those. A resized or changed parent, a
 * new font or style and a new kept height lead to placeInParent, which tries one form after
 * another through placeForm and falls back to placeLeast. Each try calls arrange before it
 * measures, because visibility and tightness decide which buttons count and how large they are.
 * Keys typed in the search field are caught by eventFilter before the field sees them. The find
 * text shared between bars is held apart from them, in one static value.
 */
#include "Vantrel/view/TerminalFindBar.hpp"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <algorithm>

namespace vantrel::view {

namespace {

// Inside the bar's edges, and between its controls.
constexpr int insetAcross = 8;
constexpr int insetDown = 6;
constexpr int spacing = 6;

// One value for the whole process, created at first use. An empty optional means no text has been
// set, which differs from a text that was set to an empty string.
std::optional<QString>& findPasteboard() {
  static std::optional<QString> term;
  return term;
}

// A tool button that, tight, asks only for its icon (or its label) and a pixel around it.
class BarButton final : public QToolButton {
public:
  using QToolButton::QToolButton;
  // sizeHint reads the flag when called, so the placing code sees the new size at once;
  // updateGeometry is there for a layout that may have stored the old one.
  void setTight(bool tight) {
    if (tight == _tight) return;
    _tight = tight;
    updateGeometry();
  }
  // Tight, a 16 by 16 icon asks for 20 by 20. A button without an icon is measured by its label in
  // its current font.
  QSize sizeHint() const override {
    if (!_tight) return QToolButton::sizeHint();
    const QSize drawn =
        icon().isNull() ? fontMetrics().size(Qt::TextSingleLine, text()) : iconSize();
    return drawn + QSize(4, 4);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

private:
  bool _tight = false;
};

QToolButton* symbolButton(QWidget* parent, const char* themeIcon, QStyle::StandardPixmap fallback,
                          const QString& description, const QString& key) {
  auto* button = new BarButton(parent);
  button->setIcon(
      QIcon::fromTheme(QString::fromLatin1(themeIcon), parent->style()->standardIcon(fallback)));
  button->setAutoRaise(true);
  button->setToolTip(description + QStringLiteral(" (") + key + QStringLiteral(")"));
  button->setAccessibleName(description);
  // A click leaves the keyboard focus in the search field, so Return, Escape and the Alt keys go
  // on working after it.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QToolButton* optionButton(QWidget* parent, const QString& title, const QString& description,
                          const QString& key) {
  auto* button = new BarButton(parent);
  button->setText(title);
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setToolTip(description + QStringLiteral(" (") + key + QStringLiteral(")"));
  button->setAccessibleName(description);
  button->setFocusPolicy(Qt::NoFocus);
  QFont font = button->font();
  font.setPointSizeF(11);
  button->setFont(font);
  return button;
}

} // namespace

std::optional<QString> findPasteboardString() {
  return findPasteboard();
}

void setFindPasteboardString(const QString& text) {
  findPasteboard() = text;
}

void clearFindPasteboard() {
  findPasteboard().reset();
}

TerminalFindBarView::TerminalFindBarView(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("TerminalFindBar"));
  // paintEvent draws the background as a rounded rectangle; an automatic fill would also colour
  // the corners outside it.
  setAutoFillBackground(false);

  _searchField = new QLineEdit(this);
  _searchField->setPlaceholderText(QStringLiteral("Find"));
  _searchField->setClearButtonEnabled(true);
  _searchField->installEventFilter(this);
  // Every control is also reached from the field by its key, for a bar that has no room to show
  // them all.
  _searchField->setToolTip(QStringLiteral("Return: next, Shift+Return: previous, Alt+C: case "
                                          "sensitive, Alt+R: regex, Alt+W: whole word, Escape: "
                                          "close"));
  _previousButton = symbolButton(this, "go-up", QStyle::SP_ArrowUp, QStringLiteral("Previous"),
                                 QStringLiteral("Shift+Return"));
  _nextButton = symbolButton(this, "go-down", QStyle::SP_ArrowDown, QStringLiteral("Next"),
                             QStringLiteral("Return"));
  _caseSensitiveButton = optionButton(this, QStringLiteral("Aa"), QStringLiteral("Case Sensitive"),
                                      QStringLiteral("Alt+C"));
  _regexButton =
      optionButton(this, QStringLiteral(".*"), QStringLiteral("Regex"), QStringLiteral("Alt+R"));
  _wholeWordButton = optionButton(this, QStringLiteral("Word"), QStringLiteral("Whole Word"),
                                  QStringLiteral("Alt+W"));
  _closeButton = symbolButton(this, "window-close", QStyle::SP_TitleBarCloseButton,
                              QStringLiteral("Close"), QStringLiteral("Escape"));

  // Needs all six buttons to exist, since it sets the visibility or size of each without a null
  // check.
  arrange(Form{});

  // textChanged also fires when code sets the text, so the callback is not limited to typing.
  connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (onSearchChanged) onSearchChanged(text);
  });
  connect(_previousButton, &QToolButton::clicked, this, [this] {
    if (onFindPrevious) onFindPrevious();
  });
  connect(_nextButton, &QToolButton::clicked, this, [this] {
    if (onFindNext) onFindNext();
  });
  connect(_closeButton, &QToolButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  // toggled covers both a click and the toggle() call made for an Alt key in eventFilter, so both
  // ways reach optionChanged once.
  for (QToolButton* option : {_caseSensitiveButton, _regexButton, _wholeWordButton})
    connect(option, &QToolButton::toggled, this, [this] { optionChanged(); });

  if (parent) parent->installEventFilter(this);
}

// Filled by position: case sensitive, regex, whole word. A change in the order of the struct's
// members has to be followed here.
search::SearchOptions TerminalFindBarView::options() const {
  return {_caseSensitiveButton->isChecked(), _regexButton->isChecked(),
          _wholeWordButton->isChecked()};
}

// The order of this list is the order on screen, left to right and row by row. The result depends
// on what arrange or placeLeast last hid, so it has to be asked for again after either.
std::vector<QWidget*> TerminalFindBarView::buttons() const {
  std::vector<QWidget*> shown;
  for (QWidget* button : {_previousButton, _nextButton, _caseSensitiveButton, _regexButton,
                          _wholeWordButton, _closeButton})
    if (!button->isHidden()) shown.push_back(button);
  return shown;
}

// Sets flags, visibility and button sizes but no geometry. It runs for every form tried, including
// those that then do not fit, so the flags describe the form tried last.
void TerminalFindBarView::arrange(const Form& form) {
  _compact = !form.options;
  _stacked = form.stacked;
  _tight = form.tight;
  _least = false;
  for (QWidget* option : {_caseSensitiveButton, _regexButton, _wholeWordButton})
    option->setVisible(form.options);
  // placeLeast hides these two, so every other form has to bring them back.
  _previousButton->setVisible(true);
  _nextButton->setVisible(true);
  // The cast is valid because symbolButton and optionButton both create a BarButton; a button of
  // another class must not join this list.
  for (QToolButton* button : {_previousButton, _nextButton, _caseSensitiveButton, _regexButton,
                              _wholeWordButton, _closeButton})
    static_cast<BarButton*>(button)->setTight(form.tight);
}

int TerminalFindBarView::fieldLeastWidth() const {
  return std::max(minimumFieldWidth, _searchField->minimumSizeHint().width());
}

// Gaps lie between the buttons only: three buttons of 20 with a gap of 6 take 72.
int TerminalFindBarView::buttonsWidth(const std::vector<QWidget*>& group, int gap) {
  int width = gap * static_cast<int>(group.size() - 1);
  for (QWidget* button : group) width += button->sizeHint().width();
  return width;
}

int TerminalFindBarView::lineHeight() const {
  int line = _searchField->sizeHint().height();
  for (QWidget* button : buttons()) line = std::max(line, button->sizeHint().height());
  return line;
}

// An unchanged value returns early, so a host may repeat it, even while answering the
// LayoutRequest from placeInParent, without starting another placement.
void TerminalFindBarView::setKeptBelow(int pixels) {
  if (pixels == _keptBelow) return;
  _keptBelow = pixels;
  placeInParent();
}

// Centres each control on the line between the vertical insets: in a bar 40 high with insets of 6
// the line is 28, so a field 24 high starts at 6 + 2 = 8. The bar's width must have been worked
// out with the same inset and gap, or the last button misses the trailing inset.
void TerminalFindBarView::placeRow(QRect bar, int field, int inset, int down, int gap) {
  setGeometry(bar);
  const int line = bar.height() - 2 * down;
  const int fieldHeight = _searchField->sizeHint().height();
  _searchField->setGeometry(inset, down + (line - fieldHeight) / 2, field, fieldHeight);
  int x = inset + field + gap;
  for (QWidget* button : buttons()) {
    const QSize hint = button->sizeHint();
    button->setGeometry(x, down + (line - hint.height()) / 2, hint.width(), hint.height());
    x += hint.width() + gap;
  }
}

// Returns the height the stack needs, and moves the controls only when apply is set. placeForm
// calls it once to measure and once to place; both calls need the same arguments and arrangement
// to agree. With a pad and gap of 6, a field of 24 and two button rows of 22 the height is 6 + 24
// + 28 + 28 + 6 = 92.
int TerminalFindBarView::placeStacked(int width, int pad, int gap, bool apply) {
  const int inner = std::max(0, width - 2 * pad);
  const int fieldHeight = _searchField->sizeHint().height();
  if (apply) _searchField->setGeometry(pad, pad, inner, fieldHeight);
  int y = pad + fieldHeight;
  // The buttons in order, as many to a row as it holds, each row ending at the trailing edge.
  std::vector<std::vector<QWidget*>> rows;
  int used = 0;
  for (QWidget* button : buttons()) {
    const int wanted = button->sizeHint().width();
    // With 100 to fill, a gap of 6 and buttons of 30, two take 66 and a third would need 102, so
    // it opens a new row. A button wider than the whole row still gets one of its own.
    if (rows.empty() || used + gap + wanted > inner) {
      rows.push_back({});
      // Cancels the gap added just below, as the first button in a row has none before it.
      used = -gap;
    }
    rows.back().push_back(button);
    used += gap + wanted;
  }
  for (const auto& row : rows) {
    int rowWidth = gap * static_cast<int>(row.size() - 1);
    int rowHeight = 0;
    for (QWidget* button : row) {
      rowWidth += std::min(button->sizeHint().width(), inner);
      rowHeight = std::max(rowHeight, button->sizeHint().height());
    }
    y += gap;
    int x = pad + std::max(0, inner - rowWidth);
    for (QWidget* button : row) {
      const QSize hint = button->sizeHint();
      const int given = std::min(hint.width(), inner);
      if (apply) button->setGeometry(x, y + (rowHeight - hint.height()) / 2, given, hint.height());
      x += given + gap;
    }
    y += rowHeight;
  }
  return y + pad;
}

// Tries one form and tells whether it fits the host. On failure the bar and its controls keep
// their old geometry, but the new arrangement and _over stay set, so the caller must go on to
// another form or to placeLeast. With over set, the height kept for the content is ignored and the
// bar may cover it.
bool TerminalFindBarView::placeForm(const Form& form, bool over) {
  QWidget* host = parentWidget();
  // The band the host gives the bar ends a margin below it; the kept height follows.
  const int below = over || _keptBelow <= 0 ? 0 : margin + _keptBelow;
  arrange(form);
  _over = over;
  if (!form.stacked) {
    const int inset = form.tight ? 0 : insetAcross;
    const int down = form.tight ? 0 : insetDown;
    const int gap = form.tight ? 0 : spacing;
    const int outer = form.tight ? 0 : margin;
    const int room = std::min(std::max(0, host->width() - 2 * outer), maximumWidth);
    const int rest = 2 * inset + gap + buttonsWidth(buttons(), gap);
    // Without the options the field may shrink to a lower limit, which lets that form fit in hosts
    // too narrow for the first.
    const int least = form.options
                          ? fieldLeastWidth()
                          : std::max(leastFieldWidth, _searchField->minimumSizeHint().width());
    // With the options the field keeps its usual width; without them it takes what is left.
    const int field = form.options ? least : room - rest;
    const int height = lineHeight() + 2 * down;
    // The first test catches a compact bar whose leftover room is too small for a field. The
    // second catches a bar with options, whose field has a fixed width; for a compact bar rest +
    // field equals room by construction.
    if (field < least || rest + field > room || outer + height + below > host->height())
      return false;
    const int width = rest + field;
    placeRow(QRect(host->width() - outer - width, outer, width, height), field, inset, down, gap);
    return true;
  }
  int widest = 0;
  for (QWidget* button : buttons()) widest = std::max(widest, button->sizeHint().width());
  // Tight, the buttons' own pixel around their icons keeps them apart.
  const int gap = form.tight ? 0 : spacing;
  const int roomy = form.tight ? 0 : insetDown;
  // The outer margin gives way before the padding, and both before the widest button. With a
  // widest button of 24 and a roomy pad of 6, a host 40 wide leaves a margin of (40 - 24 - 12) / 2
  // = 2. A host 30 wide leaves none, and the pad below shrinks to 3, so the button still has its
  // 24.
  const int outer =
      form.tight ? 0 : std::clamp((host->width() - widest - 2 * roomy) / 2, 0, margin);
  const int width = std::min(host->width() - 2 * outer, maximumWidth);
  const int pad = std::clamp((width - widest) / 2, 0, roomy);
  const int height = placeStacked(width, pad, gap, false);
  if (widest > width || outer + height + below > host->height()) return false;
  setGeometry(host->width() - outer - width, outer, width, height);
  placeStacked(width, pad, gap, true);
  return true;
}

// The last resort, which has no failure result: sizes are cut to the host instead of being tested
// against it. Next and previous lose their buttons, but their keys still work in the field.
void TerminalFindBarView::placeLeast() {
  QWidget* host = parentWidget();
  arrange(Form{.options = false, .stacked = false, .tight = true});
  _least = true;
  // Must come after arrange, which shows both, and before lineHeight, which counts the buttons not
  // hidden.
  _previousButton->hide();
  _nextButton->hide();
  const int width = std::max(1, host->width());
  // The inner max keeps the upper bound at 1 or more, as std::clamp needs bounds in order even
  // when the host has no height.
  const int height = std::clamp(lineHeight(), 1, std::max(1, host->height()));
  _over = _keptBelow > 0 && height + margin + _keptBelow > host->height();
  setGeometry(0, 0, width, height);
  const QSize close = _closeButton->sizeHint();
  // Close gets at most half the width, so the field keeps the rest: in a bar 30 wide, a button
  // asking for 20 gets 15.
  const int closeWidth = std::min(close.width(), width / 2);
  const int closeHeight = std::min(close.height(), height);
  const int fieldHeight = std::min(_searchField->sizeHint().height(), height);
  _searchField->setGeometry(0, (height - fieldHeight) / 2, width - closeWidth, fieldHeight);
  _closeButton->setGeometry(width - closeWidth, (height - closeHeight) / 2, closeWidth,
                            closeHeight);
}

void TerminalFindBarView::placeInParent() {
  QWidget* host = parentWidget();
  // The close button is the last control the constructor makes, so without it the bar is not ready
  // to be placed.
  if (!host || !_closeButton) return;
  // Saved first because every form tried overwrites _over.
  const bool wasOver = _over;
  // Above the content, the roomiest form first; then one row over the content rather than a
  // stack over all of it; then the field and close alone.
  static constexpr Form above[] = {
      {.options = true},
      {.options = false},
      {.options = true, .stacked = true},
      {.options = false, .stacked = true},
      {.options = false, .tight = true},
      {.options = true, .stacked = true, .tight = true},
      {.options = false, .stacked = true, .tight = true},
  };
  static constexpr Form over[] = {
      {.options = true},
      {.options = false},
      {.options = false, .tight = true},
  };
  bool placed = false;
  for (const Form& form : above)
    if ((placed = placeForm(form, false))) break;
  if (!placed)
    for (const Form& form : over)
      if ((placed = placeForm(form, true))) break;
  if (!placed) placeLeast();
  // A host that gives the bar a band hears of a change it could not see in the geometry.
  if (wasOver != _over) {
    // sendEvent delivers before it returns, so a local event object is enough, and _over already
    // has its final value when the receiver looks.
    QEvent changed(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(this, &changed);
  }
}

bool TerminalFindBarView::event(QEvent* event) {
  // At this point parentWidget is still the old parent, the last chance to take the filter off it;
  // ParentChange then finds the new one.
  if (event->type() == QEvent::ParentAboutToChange && parentWidget()) {
    parentWidget()->removeEventFilter(this);
  } else if (event->type() == QEvent::ParentChange && parentWidget()) {
    parentWidget()->installEventFilter(this);
    placeInParent();
  } else if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    // Fonts and styles change the size hints, so another form may now be the first that fits.
    placeInParent();
  }
  return QFrame::event(event);
}

bool TerminalFindBarView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    // The host already has its new size here. The event is not consumed, so the host still handles
    // it itself.
    placeInParent();
  } else if (watched == _searchField && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Escape:
      if (onClose) onClose();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      searchFieldAction(key->modifiers().testFlag(Qt::ShiftModifier));
      return true;
    default:
      break;
    }
    // Returning true below keeps the key from the line edit, so an option key does not also act as
    // input.
    if (QToolButton* option = optionForKey(*key)) {
      option->toggle();
      return true;
    }
  } else if (watched == _searchField && event->type() == QEvent::ShortcutOverride) {
    // Escape and Return belong to the field, not to a window shortcut.
    auto* press = static_cast<QKeyEvent*>(event);
    const int key = press->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter ||
        optionForKey(*press)) {
      // Accepting only claims the key from shortcuts; Qt then sends it as a KeyPress, which the
      // branch above acts on.
      event->accept();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

QToolButton* TerminalFindBarView::optionForKey(const QKeyEvent& key) const {
  // Alt must be the only modifier apart from the keypad flag, so Alt+Shift+C is not an option key.
  if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::AltModifier) return nullptr;
  switch (key.key()) {
  case Qt::Key_C:
    return _caseSensitiveButton;
  case Qt::Key_R:
    return _regexButton;
  case Qt::Key_W:
    return _wholeWordButton;
  default:
    return nullptr;
  }
}

void TerminalFindBarView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette().window());
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void TerminalFindBarView::searchFieldAction(bool shift) {
  if (shift) {
    if (onFindPrevious) onFindPrevious();
  } else if (onFindNext) {
    onFindNext();
  }
}

// Hands over all three options together, whichever one changed.
void TerminalFindBarView::optionChanged() {
  if (onOptionsChanged) onOptionsChanged(options());
}

} // namespace vantrel::view
