// A thin bar along the top edge of the view that shows a program's progress: determinate bars
// grow or shrink to their percentage over 0.2 s; an indeterminate report shows a faint track
// with a quarter-width bar sliding across it every 1.2 s. Paused bars are orange, errors red,
// everything else the tint or the palette's highlight colour. Clicks pass through.
#pragma once

#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <QColor>
#include <QWidget>
#include <optional>

class QVariantAnimation;

namespace vantrel::view {

class ProgressBarWidget final : public QWidget {
  Q_OBJECT
public:
  static constexpr int barHeight = 3;
  static constexpr int determinateMs = 200;
  static constexpr int indeterminateMs = 1200;
  static constexpr double slidingWidthRatio = 0.25;

  explicit ProgressBarWidget(QWidget* parent);

  void setReport(ProgressReportState state, std::optional<std::uint8_t> progress);
  ProgressReportState state() const { return _state; }
  std::optional<std::uint8_t> progress() const { return _progress; }
  // None: the palette's highlight colour.
  std::optional<QColor> tint() const { return _tint; }
  void setTint(std::optional<QColor> tint);
  QColor barColor() const;
  // The bar as drawn now, in the widget's coordinates.
  QRectF barRect() const;
  bool trackVisible() const;
  bool sliding() const;
  // Follows the parent's width.
  void layoutInParent();

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void layoutBar(bool animated);

  ProgressReportState _state = ProgressReportState::remove;
  std::optional<std::uint8_t> _progress;
  std::optional<QColor> _tint;
  double _barX = 0;
  double _barWidth = 0;
  QVariantAnimation* _widthAnimation;
  QVariantAnimation* _slide;
};

} // namespace vantrel::view
