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

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(margin, 6, margin, 6);
  row->setSpacing(6);
  row->addWidget(_searchField, 1, Qt::AlignVCenter);
  for (QWidget* button : {_previousButton, _nextButton, _caseSensitiveButton, _regexButton,
                          _wholeWordButton, _closeButton})
    row->addWidget(button, 0, Qt::AlignVCenter);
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

void TerminalFindBarView::arrange(bool compact) {
  _compact = compact;
  for (QWidget* option : {_caseSensitiveButton, _regexButton, _wholeWordButton})
    option->setVisible(!compact);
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

void TerminalFindBarView::placeInParent() {
  QWidget* host = parentWidget();
  if (!host) return;
  const int room = std::min(std::max(0, host->width() - 2 * margin), maximumWidth);
  arrange(room < oneRowWidth());
  // Without the options: the steps and close beside what is left for the field.
  const int buttons =
      buttonsWidth(_compact ? std::vector<QWidget*>{_previousButton, _nextButton, _closeButton}
                            : this->buttons());
  const int field = std::clamp(room - 2 * margin - 6 - buttons, leastFieldWidth,
                               std::max(leastFieldWidth, fieldLeastWidth()));
  _searchField->setMinimumWidth(field);
  layout()->activate();
  const int width =
      _compact ? std::max(room, 2 * margin + field + 6 + buttons)
               : std::min({std::max(sizeHint().width(), oneRowWidth()), maximumWidth, room});
  setGeometry(host->width() - margin - width, margin, width, sizeHint().height());
}

bool TerminalFindBarView::event(QEvent* event) {
  if (event->type() == QEvent::ParentAboutToChange && parentWidget()) {
    parentWidget()->removeEventFilter(this);
  } else if (event->type() == QEvent::ParentChange && parentWidget()) {
    parentWidget()->installEventFilter(this);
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
