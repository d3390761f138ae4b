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

QSize windowRoom(const QWidget& widget) {
  const QWidget* over =
      widget.isVisible() || !widget.parentWidget() ? &widget : widget.parentWidget();
  const QScreen* screen = over->screen() ? over->screen() : QGuiApplication::primaryScreen();
  // The offscreen platform's screen is a stand-in that nobody sees: it bounds nothing.
  if (!screen || QGuiApplication::platformName() == QLatin1String("offscreen"))
    return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  return (screen->availableGeometry().size() - unframedAllowance).expandedTo(QSize(1, 1));
}

void fitSheet(QWidget& sheet, int usualWidth) {
  QLayout* layout = sheet.layout();
  if (!layout) return;
  // A sheet never outgrows its screen: what needs more room gives way (combo boxes elide).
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
    const int width = std::min(std::max(usualWidth, least.width()), room.width());
    const int height = layout->hasHeightForWidth()
                           ? layout->totalHeightForWidth(width)
                           : std::max(layout->totalSizeHint().height(), least.height());
    sheet.setFixedSize(width, std::min(std::max(height, least.height()) + extra, room.height()));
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

SymbolLabel::SymbolLabel(std::string symbol, QColor color, int pixels, QWidget* parent)
    : QLabel(parent), _symbol(std::move(symbol)), _color(color), _pixels(pixels) {
  setFixedSize(pixels, pixels);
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
  if (event->type() == QEvent::ScreenChangeInternal) redraw();
}

void SymbolLabel::redraw() {
  setPixmap(symbolPixmap(_symbol, _color, _pixels, devicePixelRatioF()));
}

} // namespace tavrin::window
