// The terminal test fixture with a delegate that also answers and records the host-facing
// calls the control functions make: window commands, cursor style, trust, cell size and
// clipboard capabilities.
#pragma once

#include "tests/Vantrel/core/terminal/TerminalFixture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vantrel::testing {

class ControlDelegate : public RecordingDelegate {
public:
  std::optional<std::vector<std::uint8_t>>
  windowCommand(Terminal&, const WindowManipulationCommand& command) override {
    commands.push_back(command);
    return windowReply;
  }
  void cursorStyleChanged(Terminal&, CursorStyle style) override { cursorStyles.push_back(style); }
  bool isProcessTrusted(Terminal&) override { return trusted; }
  void showCursor(Terminal&) override { ++shows; }
  void hideCursor(Terminal&) override { ++hides; }
  void mouseModeChanged(Terminal&) override { ++mouseModeChanges; }
  void sizeChanged(Terminal&) override { ++sizeChanges; }
  void setForegroundColor(Terminal&, const Color& color) override { foregrounds.push_back(color); }
  Colors getColors(Terminal& source) override {
    if (hostColors) return *hostColors;
    return RecordingDelegate::getColors(source);
  }
  KittyClipboardCapabilities kittyClipboardCapabilities(Terminal&) override { return clipboard; }

  std::vector<WindowManipulationCommand> commands;
  std::optional<std::vector<std::uint8_t>> windowReply;
  std::vector<CursorStyle> cursorStyles;
  std::vector<Color> foregrounds;
  std::optional<Colors> hostColors;
  KittyClipboardCapabilities clipboard;
  bool trusted = true;
  int shows = 0;
  int hides = 0;
  int mouseModeChanges = 0;
  int sizeChanges = 0;
};

struct ControlFixture : TerminalFixture {
  explicit ControlFixture(std::int64_t cols = 10, std::int64_t rows = 5,
                          std::int64_t scrollback = 100)
      : TerminalFixture(cols, rows, scrollback) {
    control = std::make_shared<ControlDelegate>();
    delegate = control;
    terminal->setDelegate(control);
  }

  // Feeds the bytes and returns (and forgets) what the terminal answered.
  std::string reply(std::string_view bytes) {
    control->replies.clear();
    feed(bytes);
    std::string answer = control->replies;
    control->replies.clear();
    return answer;
  }

  std::shared_ptr<ControlDelegate> control;
};

} // namespace vantrel::testing
