/*
 * The animation drives the whole flash: every value it produces is stored as the opacity and
 * schedules a repaint, which fills the widget with the colour at that alpha, and its end schedules
 * the widget's deletion.
 */
#include "Vantrel/view/VisualBellFlash.hpp"

#include <QPainter>
#include <QVariantAnimation>

namespace vantrel::view {

VisualBellFlash::VisualBellFlash(QWidget* parent, QColor color)
    : QWidget(parent), _color(color), _animation(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(parent->rect());
  _animation->setDuration(durationMs);
  _animation->setKeyValueAt(0, 0.0);
  // The rise takes the first 30 % of the run, 60 ms of 200, and the fall the remaining 140 ms.
  _animation->setKeyValueAt(0.3, peakOpacity);
  _animation->setKeyValueAt(1, 0.0);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _opacity = value.toDouble();
    update();
  });
  connect(_animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
  raise();
  show();
  _animation->start();
}

void VisualBellFlash::paintEvent(QPaintEvent*) {
  if (_opacity <= 0) return;
  QPainter painter(this);
  QColor c = _color;
  c.setAlphaF(static_cast<float>(_opacity));
  painter.fillRect(rect(), c);
}

} // namespace vantrel::view
