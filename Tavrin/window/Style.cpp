// Style: font, colour and icon-label helpers.
#include "Tavrin/window/Style.hpp"

#include "Tavrin/agent/DisplayLine.hpp"
#include "Tavrin/window/Icons.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tavrin::window {

namespace {

bool inForm(const QLabel& label) {
  return label.parentWidget() && qobject_cast<QFormLayout*>(label.parentWidget()->layout());
}

} // namespace

QFont systemFont(double points, QFont::Weight weight) {
  return interfaceFont(points, weight);
}

int iconPixels(int points) {
  return static_cast<int>(std::lround(points * std::max(1.0, desktopFontScale())));
}

void setSymbolIcon(QAbstractButton& button, std::string_view symbol, const QColor& color,
                   int points) {
  const int pixels = iconPixels(points);
  button.setIcon(QIcon(symbolPixmap(symbol, color, pixels, button.devicePixelRatioF())));
  // The style's room for a button's icon at least, as before the icon grew: a smaller icon sits
  // centred in it.
  const int least = button.style()->pixelMetric(QStyle::PM_ButtonIconSize, nullptr, &button);
  button.setIconSize(QSize(std::max(pixels, least), std::max(pixels, least)));
}

void setSymbolIcon(QAction& action, std::string_view symbol, const QColor& color, int points,
                   qreal ratio) {
  action.setIcon(QIcon(symbolPixmap(symbol, color, iconPixels(points), ratio)));
}

QSize windowRoom(const QWidget& widget) {
  const QWidget* over =
      widget.isVisible() || !widget.parentWidget() ? &widget : widget.parentWidget();
  const QScreen* screen = over->screen() ? over->screen() : QGuiApplication::primaryScreen();
  // The offscreen platform's screen is a stand-in that nobody sees: it bounds nothing.
  if (!screen || QGuiApplication::platformName() == QLatin1String("offscreen"))
    return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  return (screen->availableGeometry().size() - unframedAllowance).expandedTo(QSize(1, 1));
}

void fitMenuToScreen(QMenu& menu) {
  static constexpr const char* fullText = "pellmoorFullText";
  // Before the menu measures itself for this opening.
  QObject::connect(&menu, &QMenu::aboutToShow, &menu, [menu = &menu] {
    const auto actions = menu->actions();
    for (QAction* action : actions)
      if (const QVariant full = action->property(fullText); full.isValid())
        action->setText(full.toString());
    const QWidget* over = menu->parentWidget() ? menu->parentWidget() : menu;
    const QScreen* screen = over->screen();
    if (!screen || menu->sizeHint().width() <= screen->availableGeometry().width()) return;
    for (QAction* action : actions) {
      const QString text = action->text();
      const auto tab = text.indexOf('\t');
      if (tab < 0) continue;
      action->setProperty(fullText, text);
      action->setText(text.left(tab));
    }
  });
}

namespace {

constexpr const char* sheetScrollerName = "sheetScroller";
constexpr const char* sheetActionBarName = "sheetActionBar";

QScrollArea* sheetScroller(QWidget& sheet) {
  return sheet.findChild<QScrollArea*>(sheetScrollerName, Qt::FindDirectChildrenOnly);
}

QWidget* sheetActionBar(QWidget& sheet) {
  return sheet.findChild<QWidget*>(sheetActionBarName, Qt::FindDirectChildrenOnly);
}

// Takes the sheet's action row out of its top layout; none when the sheet marks none.
QLayoutItem* takeActions(QLayout& layout) {
  for (int i = 0; i < layout.count(); ++i) {
    QLayoutItem* item = layout.itemAt(i);
    const QObject* marked = item->layout() ? static_cast<QObject*>(item->layout())
                                           : static_cast<QObject*>(item->widget());
    if (marked && marked->objectName() == QLatin1String(sheetActionsName)) return layout.takeAt(i);
  }
  return nullptr;
}

// Moves the sheet's content, its layout with the widgets in it, into a scroll area that then
// fills the sheet, all but its action row, which goes below the scroll area where it stays in
// view. Done once: the sheet's own code keeps its pointers to the moved widgets.
QScrollArea* scrollSheet(QWidget& sheet) {
  QLayout* content = sheet.layout();
  const QMargins margins = content->contentsMargins();
  const int spacing = std::max(0, content->spacing());
  QLayoutItem* actions = takeActions(*content);
  auto* body = new QWidget;
  body->setObjectName("sheetBody");
  body->setLayout(content); // takes the layout from the sheet, and its widgets
  auto* scroller = new QScrollArea(&sheet);
  scroller->setObjectName(sheetScrollerName);
  // Tab goes from control to control, each scrolled into view; the area itself shows no focus.
  scroller->setFocusPolicy(Qt::NoFocus);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidgetResizable(true);
  scroller->setWidget(body);
  followFocus(*scroller);
  auto* fill = new QVBoxLayout(&sheet);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  fill->addWidget(scroller, 1);
  if (actions) {
    // The scrolled rows keep the sheet's top and side margins; the action row its sides and
    // bottom, and a row's spacing above it.
    content->setContentsMargins(margins.left(), margins.top(), margins.right(), 0);
    auto* bar = new QWidget(&sheet);
    bar->setObjectName(sheetActionBarName);
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(margins.left(), spacing, margins.right(), margins.bottom());
    if (QLayout* row = actions->layout())
      barLayout->addLayout(row);
    else {
      barLayout->addWidget(actions->widget());
      delete actions;
    }
    fill->addWidget(bar);
  }
  return scroller;
}

// The least width in [from, to] at which `height` is at most `limit`; `to` when none is.
int narrowestFitting(int from, int to, int limit, const std::function<int(int)>& height) {
  if (height(to) > limit) return to;
  while (from < to) {
    const int middle = from + (to - from) / 2;
    if (height(middle) <= limit)
      to = middle;
    else
      from = middle + 1;
  }
  return to;
}

} // namespace

void revealWhole(QScrollArea& area, QWidget& child) {
  QWidget* content = area.widget();
  if (!content || !content->isAncestorOf(&child)) return;
  area.ensureWidgetVisible(&child);
  // Sideways the whole control where it fits, else its leading edge (a check box's box).
  const QRect box(child.mapTo(content, QPoint(0, 0)), child.size());
  const int left = -content->x();
  const int room = area.viewport()->width();
  QScrollBar* bar = area.horizontalScrollBar();
  if (box.width() > room || box.left() < left)
    bar->setValue(box.left());
  else if (box.right() >= left + room)
    bar->setValue(box.right() + 1 - room);
}

void followFocus(QScrollArea& area) {
  // Focus that comes from outside the area (from the action row or a tab bar, round the chain,
  // by a click) shows too. The area's own Tab handling centres a control wider than the view
  // after the focus moved, so the control is shown whole once more when that is done.
  QScrollArea* scroller = &area;
  QObject::connect(qApp, &QApplication::focusChanged, scroller, [scroller](QWidget*, QWidget* now) {
    if (!now || !scroller->widget() || !scroller->widget()->isAncestorOf(now)) return;
    revealWhole(*scroller, *now);
    QTimer::singleShot(0, scroller, [scroller, focused = QPointer<QWidget>(now)] {
      if (focused && focused->hasFocus()) revealWhole(*scroller, *focused);
    });
  });
}

void fitSheet(QWidget& sheet, int usualWidth) {
  QScrollArea* scroller = sheetScroller(sheet);
  QLayout* layout = scroller ? scroller->widget()->layout() : sheet.layout();
  if (!layout) return;
  // A sheet never outgrows its screen: what needs more room gives way (combo boxes elide), a
  // sheet whose rows are taller than the screen at its usual width takes more of the screen's
  // width, and one still taller scrolls them.
  const QSize room = windowRoom(sheet);
  // A layout's height for a width can leave a wrapped label a pixel or a few short of its lines
  // once laid out. A label in a form's row is held to its laid-out need; for the others the sheet
  // grows by the shortfall. Both are measured again at once, without waiting for any event.
  std::vector<QLabel*> wrapped;
  for (QLabel* label : sheet.findChildren<QLabel*>())
    if (label->wordWrap()) {
      if (inForm(*label)) label->setMinimumHeight(0);
      wrapped.push_back(label);
    }
  int extra = 0;
  for (int round = 0; round < 4; ++round) {
    layout->invalidate();
    layout->activate();
    QWidget* actions = scroller ? sheetActionBar(sheet) : nullptr;
    if (actions) actions->layout()->activate();
    const QSize least = layout->totalMinimumSize();
    const int below = actions ? actions->sizeHint().height() : 0;
    const int bar = scroller ? scroller->verticalScrollBar()->sizeHint().width() : 0;
    const auto heightAt = [&](int width) {
      return std::max(layout->hasHeightForWidth()
                          ? layout->totalHeightForWidth(width)
                          : std::max(layout->totalSizeHint().height(), least.height()),
                      least.height()) +
             extra;
    };
    const int widest = std::max(1, room.width() - bar);
    int width = std::min(
        std::max({usualWidth, least.width(), actions ? actions->minimumSizeHint().width() : 0}),
        widest);
    if (layout->hasHeightForWidth() && heightAt(width) + below > room.height())
      width = narrowestFitting(width, widest, room.height() - below, heightAt);
    const int height = heightAt(width);
    if (height > room.height() && !scroller) {
      scroller = scrollSheet(sheet);
      continue; // measured again with the scroll bar's width taken off
    }
    sheet.setFixedSize(width + bar, std::min(height + below, room.height()));
    if (scroller) {
      // The scroll area lays its content out at the width left beside the bar.
      scroller->widget()->resize(width, std::max(height - extra, room.height() - below));
      sheet.layout()->activate();
    }
    // Laid out at that size now, not when the posted layout request arrives.
    layout->invalidate();
    layout->activate();
    bool cut = false;
    for (QLabel* label : wrapped)
      if (label->isVisibleTo(&sheet) && !label->text().isEmpty()) {
        const int need = label->heightForWidth(label->width());
        if (need <= label->height()) continue;
        cut = true;
        if (inForm(*label))
          label->setMinimumHeight(need);
        else
          extra += need - label->height();
      }
    if (!cut) break;
  }
}

QColor withOpacity(const ThemeColor& color, double opacity) {
  return withOpacity(color.toQColor(), color.opacity * opacity);
}

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette colours = widget->palette();
  colours.setColor(QPalette::WindowText, color);
  colours.setColor(QPalette::ButtonText, color);
  colours.setColor(QPalette::Text, color);
  widget->setPalette(colours);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString qLine(std::string_view text) {
  return qText(displayLine(text));
}

std::string_view statusLabel(ossel::AgentStatus status) {
  switch (status) {
  case ossel::AgentStatus::idle:
    return "Idle";
  case ossel::AgentStatus::running:
    return "Working";
  case ossel::AgentStatus::waitingPermission:
    return "Needs approval";
  case ossel::AgentStatus::waitingInput:
    return "Your turn";
  case ossel::AgentStatus::done:
    return "Done";
  case ossel::AgentStatus::error:
    return "Error";
  }
  return "Idle";
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), _text(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  _color = palette().color(QPalette::WindowText);
}

void ElidedLabel::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  setToolTip(text);
  updateGeometry();
  update();
}

void ElidedLabel::setTextColor(const QColor& color) {
  _color = color;
  update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  _elide = mode;
  update();
}

void ElidedLabel::setKeepsFirstLetter(bool keeps) {
  _keepsFirstLetter = keeps;
  update();
}

namespace {

// The text's first grapheme, so a letter with its marks or a surrogate pair stays whole.
QString firstLetter(const QString& text) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = graphemes.toNextBoundary();
  return text.left(end > 0 ? end : 0);
}

} // namespace

int ElidedLabel::firstLetterWidth() const {
  QString line = _text.trimmed();
  return fontMetrics().horizontalAdvance(firstLetter(line));
}

QString ElidedLabel::shownText() const {
  QString line = _text;
  line.replace('\n', ' ');
  const QString elided = fontMetrics().elidedText(line, _elide, width());
  if (!_keepsFirstLetter || line.trimmed().isEmpty()) return elided;
  // No letter left, only the ellipsis or nothing: the first letter says more.
  const QString ellipsis(QChar(0x2026));
  if (elided.isEmpty() || elided == ellipsis) return firstLetter(line.trimmed());
  return elided;
}

QSize ElidedLabel::sizeHint() const {
  QString line = _text;
  line.replace('\n', ' ');
  return {fontMetrics().horizontalAdvance(line) + 1, fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  return {std::min(sizeHint().width(), fontMetrics().horizontalAdvance(QString("…")) * 3),
          fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(_color);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

namespace {

class CheckBoxWords final : public QLabel {
public:
  CheckBoxWords(const QString& text, QCheckBox* box, QWidget* parent) : QLabel(parent), _box(box) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
  }

protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        _box->isEnabled())
      _box->click();
  }

private:
  QCheckBox* _box;
};

} // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing));
  _box = new QCheckBox(this);
  _box->setAccessibleName(text);
  _words = new CheckBoxWords(text, _box, this);
  _words->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  line->addWidget(_box, 0, Qt::AlignTop);
  line->addWidget(_words, 1);
}

SymbolLabel::SymbolLabel(std::string symbol, QColor color, int points, QWidget* parent)
    : QLabel(parent), _symbol(std::move(symbol)), _color(color), _points(points) {
  redraw();
}

void SymbolLabel::setSymbol(std::string symbol) {
  if (symbol == _symbol) return;
  _symbol = std::move(symbol);
  redraw();
}

void SymbolLabel::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  redraw();
}

void SymbolLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::ScreenChangeInternal || event->type() == QEvent::FontChange)
    redraw();
}

int SymbolLabel::designedPixels() const {
  return iconPixels(_points);
}

void SymbolLabel::setLargest(std::optional<int> pixels) {
  if (pixels) pixels = std::max(1, *pixels);
  if (pixels == _largest) return;
  _largest = pixels;
  redraw();
}

void SymbolLabel::redraw() {
  const int pixels = std::min(designedPixels(), _largest.value_or(designedPixels()));
  setFixedSize(pixels, pixels);
  setPixmap(symbolPixmap(_symbol, _color, pixels, devicePixelRatioF()));
}

} // namespace tavrin::window
