// The view benchmarks' common ground: Qt's offscreen platform, and DejaVu Sans Mono at 13 px,
// whose cells are 8 x 16 px.
#pragma once

#include <QApplication>
#include <QFont>
#include <cstdlib>
#include <string>

namespace vantrel::bench {

// The program's one application object, made on the first call.
inline QApplication& offscreenApplication(const char* name) {
  static QApplication* app = [name] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static std::string programName = name;
    static char* argv[] = {programName.data(), nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

inline QFont benchFont() {
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  return font;
}

} // namespace vantrel::bench
