// The one application of a sheets test program: offscreen unless the run chose a platform, the
// test fonts, and the application's own look.
#pragma once

#include "Tavrin/window/Theme.hpp"

#include <QApplication>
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

} // namespace tavrin::sheets::testing
