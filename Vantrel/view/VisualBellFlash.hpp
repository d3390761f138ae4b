// The visual bell: a child widget over the whole view that fades the foreground colour in to
// 35 % and out again over 0.2 s, then deletes itself. Each bell gets its own flash.
#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace vantrel::view {

class VisualBellFlash final : public QWidget {
  Q_OBJECT
public:
  static constexpr int durationMs = 200;
  static constexpr double peakOpacity = 0.35;

  VisualBellFlash(QWidget* parent, QColor color);
  double opacity() const { return _opacity; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QColor _color;
  double _opacity = 0;
  QVariantAnimation* _animation;
};

} // namespace vantrel::view
