// Counting a widget's paint events, to show that something repaints or stays still.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace pellmoor::testing {

class PaintCounter final : public QObject {
public:
  explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

} // namespace pellmoor::testing
