// The drawing scenes the view's goldens show and the GPU renderer must match pixel for pixel.
// Every scene hides the caret, so the cells alone are compared.
#pragma once

#include "Vantrel/view/TerminalView.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QColor>
#include <ostream>
#include <string>

namespace vantrel::testing {

struct Scene {
  const char* name; // the golden's file name
  int cols;
  int rows;
  const char* bytes;
};

inline constexpr Scene goldenScenes[] = {
    {"sgr", 24, 6,
     "\x1b[?25l"
     "plain \x1b[1mbold\x1b[0m \x1b[2mfaint\x1b[0m \x1b[3mitalic\x1b[0m\r\n"
     "\x1b[7minverse\x1b[0m \x1b[8mhidden\x1b[0m \x1b[1;3mbold it\x1b[0m\r\n"
     "\x1b[31mred\x1b[32mgreen\x1b[34mblue\x1b[1;31mbright\x1b[0m\r\n"
     "\x1b[41m bg \x1b[0m\x1b[48;5;202m 256 "
     "\x1b[0m\x1b[38;2;10;200;120;48;2;60;0;90mtrue\x1b[0m\r\n"
     "\x1b[30;47mblack on white\x1b[0m"},
    {"underlines", 24, 6,
     "\x1b[?25l"
     "\x1b[4msingle\x1b[0m \x1b[4:2mdouble\x1b[0m\r\n"
     "\x1b[4:3mcurly\x1b[0m \x1b[4:4mdotted\x1b[0m\r\n"
     "\x1b[4:5mdashed\x1b[0m \x1b[4;58;5;196mred line\x1b[0m\r\n"
     "\x1b[4:3;58;2;0;160;255mblue curl\x1b[0m\r\n"
     "\x1b[9mstrike\x1b[0m \x1b[9;31mred strike\x1b[0m"},
    {"double-size", 16, 6,
     "\x1b[?25l"
     "\x1b#6wide line\r\n"
     "\x1b#3Tall\r\n"
     "\x1b#4Tall\r\n"
     "normal"},
    {"box-and-blocks", 16, 6,
     "\x1b[?25l"
     "┌─┬─┐ ╔═╦═╗\r\n"
     "│a│b│ ║c║d║\r\n"
     "├─┼─┤ ╠═╬═╣\r\n"
     "╰━┻━╯ ╱╲╳┄\r\n"
     "█▀▄▌▐░▒▓▚▞"},
    {"powerline", 16, 3,
     "\x1b[?25l"
     "\x1b[44;37m main \x1b[34;42m\x1b[30m dir \x1b[32;49m\x1b[0m\r\n"
     "\x1b[41m\x1b[0m"},
    {"cjk-and-emoji", 16, 3,
     "\x1b[?25l"
     "漢字かな ok\r\n"
     "😀🚀 é"},
};

inline void PrintTo(const Scene& scene, std::ostream* out) {
  *out << scene.name;
}

// A scene's name as a test name.
inline std::string sceneTestName(const Scene& scene) {
  std::string name = scene.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// Two scenes need more than bytes. "selection": a selection from the eighth cell of the first row
// into the second. "translucent": cell backgrounds on a half-opaque view.
inline void showSelectionScene(TerminalView& view) {
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setNativeForegroundColor(QColor(220, 220, 210));
  view.feed(std::string_view("\x1b[?25lselect me please\r\nsecond line"));
  auto& terminal = *view.terminal();
  terminal.terminalLock().with([&] {
    auto& selection = *view.selection();
    selection.start = Position{7, 0};
    selection.end = Position{6, 1};
    TerminalTestAccess(terminal).core().setSelectionActive(selection, true);
    TerminalTestAccess(terminal).core().updateRange(0);
    TerminalTestAccess(terminal).core().updateRange(1);
  });
  view.requestRedraw();
}

inline void showTranslucentScene(TerminalView& view) {
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setNativeForegroundColor(QColor(220, 220, 210));
  view.setTranslucentCellBackgrounds(true);
  view.setBackgroundOpacity(0.5);
  view.feed(std::string_view("\x1b[?25lclear \x1b[41mred\x1b[0m\r\n\x1b[44m  blue  \x1b[0m"));
}

} // namespace vantrel::testing
