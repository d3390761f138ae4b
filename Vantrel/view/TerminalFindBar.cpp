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

std::optional<QString>& findPasteboard() {
  static std::optional<QString> term;
  return term;
}

QToolButton* symbolButton(QWidget* parent, const char* themeIcon, QStyle::StandardPixmap fallback,
                          const QString& description) {
  auto* button = new QToolButton(parent);
  button->setIcon(
      QIcon::fromTheme(QString::fromLatin1(themeIcon), parent->style()->standardIcon(fallback)));
  button->setAutoRaise(true);
  button->setToolTip(description);
  button->setAccessibleName(description);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QToolButton* optionButton(QWidget* parent, const QString& title, const QString& description) {
  auto* button = new QToolButton(parent);
  button->setText(title);
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setToolTip(description);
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
  setAutoFillBackground(false);

  _searchField = new QLineEdit(this);
  _searchField->setPlaceholderText(QStringLiteral("Find"));
  _searchField->setClearButtonEnabled(true);
  _searchField->installEventFilter(this);
  _previousButton = symbolButton(this, "go-up", QStyle::SP_ArrowUp, QStringLiteral("Previous"));
  _nextButton = symbolButton(this, "go-down", QStyle::SP_ArrowDown, QStringLiteral("Next"));
  _caseSensitiveButton = optionButton(this, QStringLiteral("Aa"), QStringLiteral("Case Sensitive"));
  _regexButton = optionButton(this, QStringLiteral(".*"), QStringLiteral("Regex"));
  _wholeWordButton = optionButton(this, QStringLiteral("Word"), QStringLiteral("Whole Word"));
  _closeButton =
      symbolButton(this, "window-close", QStyle::SP_TitleBarCloseButton, QStringLiteral("Close"));

  arrange(false);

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
  for (QToolButton* option : {_caseSensitiveButton, _regexButton, _wholeWordButton})
    connect(option, &QToolButton::toggled, this, [this] { optionChanged(); });

  if (parent) parent->installEventFilter(this);
}

search::SearchOptions TerminalFindBarView::options() const {
  return {_caseSensitiveButton->isChecked(), _regexButton->isChecked(),
          _wholeWordButton->isChecked()};
}

std::vector<QWidget*> TerminalFindBarView::buttons(bool compact) const {
  if (compact) return {_previousButton, _nextButton, _closeButton};
  return {_previousButton, _nextButton,      _caseSensitiveButton,
          _regexButton,    _wholeWordButton, _closeButton};
}

void TerminalFindBarView::arrange(bool compact) {
  _compact = compact;
  for (QWidget* option : {_caseSensitiveButton, _regexButton, _wholeWordButton})
    option->setVisible(!compact);
}

int TerminalFindBarView::fieldLeastWidth() const {
  return std::max(minimumFieldWidth, _searchField->minimumSizeHint().width());
}

int TerminalFindBarView::buttonsWidth(const std::vector<QWidget*>& group) {
  int width = spacing * static_cast<int>(group.size() - 1);
  for (QWidget* button : group) width += button->sizeHint().width();
  return width;
}

int TerminalFindBarView::rowWidth(bool compact, int field) const {
  return 2 * insetAcross + field + spacing + buttonsWidth(buttons(compact));
}

void TerminalFindBarView::placeRow(QRect bar, int field) {
  setGeometry(bar);
  const int line = bar.height() - 2 * insetDown;
  const int fieldHeight = _searchField->sizeHint().height();
  _searchField->setGeometry(insetAcross, insetDown + (line - fieldHeight) / 2, field, fieldHeight);
  int x = insetAcross + field + spacing;
  for (QWidget* button : buttons(_compact)) {
    const QSize hint = button->sizeHint();
    button->setGeometry(x, insetDown + (line - hint.height()) / 2, hint.width(), hint.height());
    x += hint.width() + spacing;
  }
}

int TerminalFindBarView::placeStacked(int width, int pad, int gap, bool apply) {
  const int inner = std::max(0, width - 2 * pad);
  const int fieldHeight = _searchField->sizeHint().height();
  if (apply) _searchField->setGeometry(pad, pad, inner, fieldHeight);
  int y = pad + fieldHeight;
  // The buttons in order, as many to a row as it holds, each row ending at the trailing edge.
  std::vector<std::vector<QWidget*>> rows;
  int used = 0;
  for (QWidget* button : buttons(_compact)) {
    const int wanted = button->sizeHint().width();
    if (rows.empty() || used + gap + wanted > inner) {
      rows.push_back({});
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

void TerminalFindBarView::placeInParent() {
  QWidget* host = parentWidget();
  if (!host || !_closeButton) return;
  const int room = std::min(std::max(0, host->width() - 2 * margin), maximumWidth);
  int line = _searchField->sizeHint().height();
  for (QWidget* button : buttons(false)) line = std::max(line, button->sizeHint().height());
  const int rowHeight = line + 2 * insetDown;
  const int wholeField = fieldLeastWidth();
  const int leastField = std::max(leastFieldWidth, _searchField->minimumSizeHint().width());
  if (room >= rowWidth(false, wholeField)) {
    _stacked = false;
    arrange(false);
    const int width = rowWidth(false, wholeField);
    placeRow(QRect(host->width() - margin - width, margin, width, rowHeight), wholeField);
    return;
  }
  if (room >= rowWidth(true, leastField)) {
    // Without the options: the steps and close beside what is left for the field.
    _stacked = false;
    arrange(true);
    placeRow(QRect(host->width() - margin - room, margin, room, rowHeight),
             room - rowWidth(true, 0));
    return;
  }
  _stacked = true;
  // With the options, then without; then both again with the margins and gaps closed up. The
  // first that fits the parent, else the tightest.
  for (bool tight : {false, true}) {
    for (bool compact : {false, true}) {
      arrange(compact);
      int widest = 0;
      for (QWidget* button : buttons(compact))
        widest = std::max(widest, button->sizeHint().width());
      // Closed up, the buttons' own padding keeps them apart.
      const int gap = tight ? 0 : spacing;
      const int roomy = tight ? 0 : insetDown;
      const int outer = tight ? 0 : std::clamp((host->width() - widest - 2 * roomy) / 2, 0, margin);
      const int width = std::min(host->width() - 2 * outer, maximumWidth);
      const int pad = std::clamp((width - widest) / 2, 0, roomy);
      const int height = placeStacked(width, pad, gap, false);
      if ((widest <= width && outer + height <= host->height()) || (tight && compact)) {
        setGeometry(host->width() - outer - width, outer, width, height);
        placeStacked(width, pad, gap, true);
        return;
      }
    }
  }
}

bool TerminalFindBarView::event(QEvent* event) {
  if (event->type() == QEvent::ParentAboutToChange && parentWidget()) {
    parentWidget()->removeEventFilter(this);
  } else if (event->type() == QEvent::ParentChange && parentWidget()) {
    parentWidget()->installEventFilter(this);
    placeInParent();
  } else if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    placeInParent();
  }
  return QFrame::event(event);
}

bool TerminalFindBarView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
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
  } else if (watched == _searchField && event->type() == QEvent::ShortcutOverride) {
    // Escape and Return belong to the field, not to a window shortcut.
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
      event->accept();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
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

void TerminalFindBarView::optionChanged() {
  if (onOptionsChanged) onOptionsChanged(options());
}

} // namespace vantrel::view
