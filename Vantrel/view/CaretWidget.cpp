#include "Vantrel/view/CaretWidget.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

namespace vantrel::view {

CaretWidget::CaretWidget(QWidget* parent)
    : QWidget(parent), _blink(new QVariantAnimation(this)), _resume(new QTimer(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  // Fade out and back in with an ease-in on each half, forever.
  _blink->setDuration(2 * blinkHalfPeriodMs);
  _blink->setLoopCount(-1);
  _blink->setStartValue(1.0);
  _blink->setEndValue(1.0);
  for (int i = 1; i < 10; ++i) {
    const double t = i / 10.0;
    const double half = t < 0.5 ? t * 2 : (1 - t) * 2;
    _blink->setKeyValueAt(t, 1 - half * half);
  }
  _blink->setKeyValueAt(0.5, 0.0);
  connect(_blink, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { setOpacity(value.toDouble()); });
  _resume->setSingleShot(true);
  _resume->setInterval(blinkHalfPeriodMs);
  connect(_resume, &QTimer::timeout, this, [this] { _blink->start(); });
}

void CaretWidget::setCaretColor(const QColor& color) {
  _color = color;
  update();
}

void CaretWidget::setCursorStyle(CursorStyle style) {
  _style = style;
  updateCursorStyle();
}

void CaretWidget::setRenderData(const CaretRenderData& data, const QFont& font) {
  const bool hidden =
      (data.cellAttribute.style.rawValue & CharacterStyle::invisible) ||
      ((data.cellAttribute.style.rawValue & CharacterStyle::blink) && !data.textBlinkVisible);
  QString character = hidden ? QStringLiteral(" ") : QString::fromStdString(data.character);
  const QColor text = QColor::fromRgbF(data.textColor.red, data.textColor.green,
                                       data.textColor.blue, data.textColor.alpha);
  if (character == _character && text == _textColor && font == _font) return;
  _character = std::move(character);
  _textColor = text;
  _font = font;
  update();
}

void CaretWidget::setFocused(bool focused) {
  if (focused == _focused) return;
  _focused = focused;
  updateCursorStyle();
}

void CaretWidget::setTracksFocus(bool on) {
  _tracksFocus = on;
  updateCursorStyle();
}

bool CaretWidget::blinkingStyle() const {
  return _style == CursorStyle::blinkBlock || _style == CursorStyle::blinkUnderline ||
         _style == CursorStyle::blinkBar;
}

bool CaretWidget::blinking() const {
  return _blink->state() == QAbstractAnimation::Running || _resume->isActive();
}

void CaretWidget::setOpacity(double opacity) {
  if (opacity == _opacity) return;
  _opacity = opacity;
  update();
}

void CaretWidget::startBlinkAnimation(bool focused) {
  _blink->stop();
  _resume->stop();
  setOpacity(1);
  if (focused) _blink->start();
}

void CaretWidget::updateCursorStyle() {
  if (blinkingStyle()) {
    startBlinkAnimation(drawsFocused());
  } else {
    _blink->stop();
    _resume->stop();
    setOpacity(1);
  }
  update();
}

void CaretWidget::restartBlinkAfterInput() {
  if (!drawsFocused() || !blinkingStyle()) return;
  _blink->stop();
  setOpacity(1);
  _resume->start();
}

void CaretWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF r = rect();
  if (!drawsFocused()) {
    // Half of a 3-pixel stroke lies outside the widget: a 1.5-pixel frame.
    painter.setPen(QPen(_color, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);
    return;
  }
  painter.setOpacity(_opacity);
  switch (_style) {
  case CursorStyle::blinkUnderline:
  case CursorStyle::steadyUnderline:
    painter.fillRect(QRectF(0, r.height() - 2, r.width(), 2), _color);
    return;
  case CursorStyle::blinkBar:
  case CursorStyle::steadyBar:
    painter.fillRect(QRectF(0, 0, 2, r.height()), _color);
    return;
  default:
    painter.fillRect(r, _color);
    break;
  }
  if (_character.trimmed().isEmpty()) return;
  const QFontMetricsF metrics(_font);
  const double used = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
  const double fromBottom = std::floor(std::max(r.height() - used, 0.0) * 0.5) +
                            std::ceil(metrics.descent() + metrics.leading());
  const double advance = metrics.horizontalAdvance(_character);
  const double x = advance < r.width() ? (r.width() - advance) / 2 : 0;
  painter.setFont(_font);
  painter.setPen(_textColor);
  painter.drawText(QPointF(std::round(x), std::round(r.height() - fromBottom)), _character);
}

} // namespace vantrel::view
