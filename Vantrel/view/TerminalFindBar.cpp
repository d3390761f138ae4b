#include "Vantrel/view/TerminalFindBar.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace vantrel::view {

namespace {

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
  _searchField->setMinimumWidth(minimumFieldWidth);
  _searchField->installEventFilter(this);
  _previousButton = symbolButton(this, "go-up", QStyle::SP_ArrowUp, QStringLiteral("Previous"));
  _nextButton = symbolButton(this, "go-down", QStyle::SP_ArrowDown, QStringLiteral("Next"));
  _caseSensitiveButton = optionButton(this, QStringLiteral("Aa"), QStringLiteral("Case Sensitive"));
  _regexButton = optionButton(this, QStringLiteral(".*"), QStringLiteral("Regex"));
  _wholeWordButton = optionButton(this, QStringLiteral("Word"), QStringLiteral("Whole Word"));
  _closeButton =
      symbolButton(this, "window-close", QStyle::SP_TitleBarCloseButton, QStringLiteral("Close"));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(margin, 6, margin, 6);
  column->setSpacing(6);
  _firstRow = new QHBoxLayout;
  _firstRow->setSpacing(6);
  _secondRow = new QHBoxLayout;
  _secondRow->setSpacing(6);
  _thirdRow = new QHBoxLayout;
  _thirdRow->setSpacing(6);
  column->addLayout(_firstRow);
  column->addLayout(_secondRow);
  column->addLayout(_thirdRow);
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

std::vector<QWidget*> TerminalFindBarView::buttons() const {
  return {_previousButton, _nextButton,      _caseSensitiveButton,
          _regexButton,    _wholeWordButton, _closeButton};
}

void TerminalFindBarView::arrange(bool stacked) {
  if (_arranged && stacked == _stacked) return;
  _arranged = true;
  _stacked = stacked;
  for (QHBoxLayout* row : {_firstRow, _secondRow, _thirdRow})
    while (QLayoutItem* item = row->takeAt(0)) delete item;
  _firstRow->addWidget(_searchField, 1, Qt::AlignVCenter);
  if (stacked) {
    // Under the field: the steps and close, then the options.
    _secondRow->addStretch(1);
    _thirdRow->addStretch(1);
  }
  for (QWidget* button : {_previousButton, _nextButton})
    (stacked ? _secondRow : _firstRow)->addWidget(button, 0, Qt::AlignVCenter);
  for (QWidget* button : {_caseSensitiveButton, _regexButton, _wholeWordButton})
    (stacked ? _thirdRow : _firstRow)->addWidget(button, 0, Qt::AlignVCenter);
  (stacked ? _secondRow : _firstRow)->addWidget(_closeButton, 0, Qt::AlignVCenter);
  // The column caches its sizes: measure and place the new rows now.
  layout()->invalidate();
  layout()->activate();
}

int TerminalFindBarView::fieldLeastWidth() const {
  return std::max(minimumFieldWidth, _searchField->minimumSizeHint().width());
}

int TerminalFindBarView::buttonsWidth(const std::vector<QWidget*>& group) {
  int width = 6 * static_cast<int>(group.size() - 1);
  for (QWidget* button : group) width += button->sizeHint().width();
  return width;
}

int TerminalFindBarView::oneRowWidth() const {
  return 2 * margin + fieldLeastWidth() + 6 + buttonsWidth(buttons());
}

int TerminalFindBarView::leastHostWidth() {
  // Measured on a bar of the current fonts, stacked as in the narrowest view; layouts ask often.
  static QString measuredFont;
  static int measured = 0;
  const QString font = QApplication::font().toString();
  if (font != measuredFont || measured == 0) {
    TerminalFindBarView bar;
    measured =
        2 * margin + 2 * margin +
        std::max(
            {bar.fieldLeastWidth(),
             buttonsWidth({bar._previousButton, bar._nextButton, bar._closeButton}),
             buttonsWidth({bar._caseSensitiveButton, bar._regexButton, bar._wholeWordButton})});
    measuredFont = font;
  }
  return measured;
}

void TerminalFindBarView::placeInParent() {
  QWidget* host = parentWidget();
  if (!host) return;
  const int room = std::max(0, host->width() - 2 * margin);
  // Too narrow for one row: the buttons go under the field, which keeps its least width.
  arrange(std::min(room, maximumWidth) < oneRowWidth());
  const QSize hint = sizeHint();
  const int least = minimumSizeHint().width();
  // Two rows take the whole room, so the field is as wide as it can be.
  const int width = std::max(least, _stacked ? std::min(room, maximumWidth)
                                             : std::min({hint.width(), maximumWidth, room}));
  setGeometry(host->width() - margin - width, margin, width, hint.height());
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
