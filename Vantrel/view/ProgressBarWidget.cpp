/*
 * Keeps one bar's position and width in _barX and _barWidth, which two animations write and
 * paintEvent draws. setReport stores the report and shows the widget, then layoutBar picks the
 * mode: the width eases to a percentage, or a bar of fixed width slides to and fro. Both values
 * are in pixels, so a resize lays the bar out again without easing.
 */
#include "Vantrel/view/ProgressBarWidget.hpp"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

namespace vantrel::view {

namespace {

const QColor pausedColor(255, 149, 0);
const QColor errorColor(255, 59, 48);

} // namespace

ProgressBarWidget::ProgressBarWidget(QWidget* parent)
    : QWidget(parent), _widthAnimation(new QVariantAnimation(this)),
      _slide(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  _widthAnimation->setDuration(determinateMs);
  _widthAnimation->setEasingCurve(QEasingCurve::InOutQuad);
  connect(_widthAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _barWidth = value.toDouble();
    QWidget::update();
  });
  // Out and back in one loop: the bar slides across and returns.
  _slide->setDuration(2 * indeterminateMs);
  _slide->setLoopCount(-1);
  _slide->setKeyValueAt(0, 0.0);
  _slide->setKeyValueAt(0.5, 1.0);
  _slide->setKeyValueAt(1, 0.0);
  _slide->setEasingCurve(QEasingCurve::InOutQuad);
  connect(_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    // The travel is the width less the bar, so the bar stays inside: 400 wide with a bar of 100
    // puts it at 150 halfway.
    _barX = value.toDouble() * (width() - _barWidth);
    QWidget::update();
  });
  hide();
  layoutInParent();
}

void ProgressBarWidget::layoutInParent() {
  if (parentWidget()) setGeometry(0, 0, parentWidget()->width(), barHeight);
  raise();
}

void ProgressBarWidget::setTint(std::optional<QColor> tint) {
  if (tint == _tint) return;
  _tint = tint;
  QWidget::update();
}

QColor ProgressBarWidget::barColor() const {
  switch (_state) {
  case ProgressReportState::pause:
    return pausedColor;
  case ProgressReportState::error:
    return errorColor;
  default:
    return _tint.value_or(palette().color(QPalette::Highlight));
  }
}

QRectF ProgressBarWidget::barRect() const {
  return QRectF(_barX, 0, _barWidth, height());
}

bool ProgressBarWidget::trackVisible() const {
  // A pause without a percentage is drawn as a full bar, so it gets no track.
  return isVisible() && !_progress && _state != ProgressReportState::pause;
}

bool ProgressBarWidget::sliding() const {
  return _slide->state() == QAbstractAnimation::Running;
}

void ProgressBarWidget::setReport(ProgressReportState state, std::optional<std::uint8_t> progress) {
  _state = state;
  _progress = progress;
  if (state == ProgressReportState::remove) {
    _slide->stop();
    _widthAnimation->stop();
    _barX = 0;
    _barWidth = 0;
    hide();
    return;
  }
  // Read before show(), which would change the answer: a bar that was hidden takes its width at
  // once, and one already showing eases to it.
  const bool wasHidden = isHidden();
  show();
  raise();
  layoutBar(!wasHidden);
  QWidget::update();
}

void ProgressBarWidget::layoutBar(bool animated) {
  if (isHidden()) return;
  const double w = width();
  if (_progress || _state == ProgressReportState::pause) {
    _slide->stop();
    _barX = 0;
    // 40 percent of 500 is 200 pixels; reports above 100 count as 100, and a pause without a
    // percentage fills the width.
    const double target = std::min<double>(_progress.value_or(100), 100) * w / 100;
    _widthAnimation->stop();
    if (animated && target != _barWidth) {
      // Starting from the current width lets a report that interrupts an animation go on from
      // where the bar is.
      _widthAnimation->setStartValue(_barWidth);
      _widthAnimation->setEndValue(target);
      _widthAnimation->start();
    } else {
      _barWidth = target;
    }
    return;
  }
  _widthAnimation->stop();
  _barWidth = w * slidingWidthRatio;
  if (_barWidth <= 0 || w <= _barWidth) {
    _slide->stop();
    _barX = 0;
    return;
  }
  // A slide already running is left alone, so repeated indeterminate reports don't throw the bar
  // back to the left.
  if (_slide->state() != QAbstractAnimation::Running) _slide->start();
}

void ProgressBarWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (_slide->state() == QAbstractAnimation::Running) _slide->stop();
  layoutBar(false);
}

void ProgressBarWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor color = barColor();
  if (trackVisible()) {
    QColor track = color;
    track.setAlphaF(0.3f);
    painter.fillRect(rect(), track);
  }
  painter.fillRect(barRect(), color);
}

} // namespace vantrel::view
