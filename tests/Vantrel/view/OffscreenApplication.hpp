// For programs that draw views without a test harness (fuzz targets, benchmarks): one
// application object on Qt's offscreen platform, and the font the views are drawn in.
#pragma once

#include <QApplication>
#include <QFont>
#include <cstdlib>
#include <string>

namespace vantrel::testing {

// The program's one application object, made on the first call.
inline QApplication& offscreenApplication(const char* programName) {
  static QApplication* app = [programName] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static std::string name = programName;
    static char* argv[] = {name.data(), nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// DejaVu Sans Mono at 13 px: cells of 8 x 16 px.
inline QFont viewFont() {
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  return font;
}

} // namespace vantrel::testing
