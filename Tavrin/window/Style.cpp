// Style: font, colour and icon-label helpers.
#include "Tavrin/window/Style.hpp"

#include "Tavrin/agent/DisplayLine.hpp"
#include "Tavrin/window/Icons.hpp"

#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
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

QSize windowRoom(const QWidget& widget) {
  const QWidget* over =
      widget.isVisible() || !widget.parentWidget() ? &widget : widget.parentWidget();
  const QScreen* screen = over->screen() ? over->screen() : QGuiApplication::primaryScreen();
  // The offscreen platform's screen is a stand-in that nobody sees: it bounds nothing.
  if (!screen || QGuiApplication::platformName() == QLatin1String("offscreen"))
    return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  return (screen->availableGeometry().size() - unframedAllowance).expandedTo(QSize(1, 1));
}

namespace {

constexpr const char* sheetScrollerName = "sheetScroller";

QScrollArea* sheetScroller(QWidget& sheet) {
  return sheet.findChild<QScrollArea*>(sheetScrollerName, Qt::FindDirectChildrenOnly);
}

// Moves the sheet's content, its layout with the widgets in it, into a scroll area that then
// fills the sheet. Done once: the sheet's own code keeps its pointers to the moved widgets.
QScrollArea* scrollSheet(QWidget& sheet) {
  auto* body = new QWidget;
  body->setObjectName("sheetBody");
  body->setLayout(sheet.layout()); // takes the layout from the sheet, and its widgets
  auto* scroller = new QScrollArea(&sheet);
  scroller->setObjectName(sheetScrollerName);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidgetResizable(true);
  scroller->setWidget(body);
  auto* fill = new QVBoxLayout(&sheet);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(scroller);
  return scroller;
}

} // namespace

void fitSheet(QWidget& sheet, int usualWidth) {
  QScrollArea* scroller = sheetScroller(sheet);
  QLayout* layout = scroller ? scroller->widget()->layout() : sheet.layout();
  if (!layout) return;
  // A sheet never outgrows its screen: what needs more room gives way (combo boxes elide), and
  // a sheet whose rows are taller than the screen scrolls them.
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
    const QSize least = layout->totalMinimumSize();
    const int bar = scroller ? scroller->verticalScrollBar()->sizeHint().width() : 0;
    const int width = std::min(std::max(usualWidth, least.width()), room.width() - bar);
    const int height = std::max(layout->hasHeightForWidth()
                                    ? layout->totalHeightForWidth(width)
                                    : std::max(layout->totalSizeHint().height(), least.height()),
                                least.height()) +
                       extra;
    if (height > room.height() && !scroller) {
      scroller = scrollSheet(sheet);
      continue; // measured again with the scroll bar's width taken off
    }
    sheet.setFixedSize(width + bar, std::min(height, room.height()));
    if (scroller) {
      // The scroll area lays its content out at the width left beside the bar.
      scroller->widget()->resize(width, std::max(height - extra, room.height()));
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

QString ElidedLabel::shownText() const {
  QString line = _text;
  line.replace('\n', ' ');
  return fontMetrics().elidedText(line, _elide, width());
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

void SymbolLabel::redraw() {
  const int pixels = iconPixels(_points);
  setFixedSize(pixels, pixels);
  setPixmap(symbolPixmap(_symbol, _color, pixels, devicePixelRatioF()));
}

} // namespace tavrin::window
