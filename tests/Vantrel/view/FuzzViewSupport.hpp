// The view fuzz targets' common ground: Qt's offscreen platform, and a small view painted after
// its frames at scales 1 and 2.
#pragma once

#include "OffscreenApplication.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QImage>

namespace vantrel::testing {

// A base, so that the application object exists before the first widget is made.
struct OffscreenFuzzApplication {
  explicit OffscreenFuzzApplication(const char* programName) { offscreenApplication(programName); }
};

// A 20 x 6 view and the images its frames are painted into.
class PaintedFuzzView : private OffscreenFuzzApplication {
public:
  explicit PaintedFuzzView(const char* programName)
      : OffscreenFuzzApplication(programName), view(nullptr, viewFont()) {
    view.resize(20 * 8, 6 * 16);
    one = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
    two = QImage(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
    two.setDevicePixelRatio(2);
  }

  // The next frame prepared and painted as the window would.
  void paint(QImage& image) {
    view.handleFrameTick();
    image.fill(Qt::black);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  }

  TerminalView view;
  QImage one; // scale 1
  QImage two; // scale 2
};

} // namespace vantrel::testing
