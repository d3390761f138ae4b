// The one application of a sheets test program: offscreen unless the run chose a platform, the
// test fonts, and the application's own look.
#pragma once

#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QColor>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tavrin::sheets::testing {

inline QApplication& sheetsTestApplication(const char* programName) {
  static QApplication* application = [programName] {
    static int argc = 1;
    static std::string name = programName;
    static char* argv[] = {name.data(), nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    auto* made = new QApplication(argc, argv);
    // The application's look, as its entry sets it.
    window::Theme::applyToApplication();
    return made;
  }();
  return *application;
}

// The contrast of two colours as the accessibility guidelines measure it, 1 to 21.
inline double luminance(const QColor& color) {
  auto channel = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

} // namespace tavrin::sheets::testing
