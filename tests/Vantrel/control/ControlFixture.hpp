// The terminal test fixture with a delegate that also answers and records the host-facing
// calls the control functions make: window commands, cursor style, trust, cell size and
// clipboard capabilities.
#pragma once

#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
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
  std::optional<Colors> getColors(Terminal& source) override {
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

  std::shared_ptr<ControlDelegate> control;
};

using Rows = std::vector<std::string>;

// The 10 x 5 screen many control tests start from, written row by row (the cursor ends after
// the last character), and its rows as read back.
inline const std::string filledScreen = "\x1b[1;1H0123456789\x1b[2;1Habcdefghij\x1b[3;1HABCDEFGHIJ"
                                        "\x1b[4;1Hklmnopqrst\x1b[5;1HKLMNOPQRST";
inline const Rows filledRows = {"0123456789", "abcdefghij", "ABCDEFGHIJ", "klmnopqrst",
                                "KLMNOPQRST"};

// Bytes fed after a starting screen and the rows they should leave.
struct ScreenCase {
  const char* name;
  std::string input;
  Rows expected;
};

// Each case on a fresh fixture: the starting bytes, the case's input, then the screen compared.
inline void runScreenCases(const std::vector<ScreenCase>& cases,
                           std::string_view start = filledScreen) {
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    fx.feed(std::string(start) + c.input);
    EXPECT_EQ(fx.screen(), c.expected);
  }
}

// Bytes fed first, a query, and the exact reply it should get.
struct ReplyCase {
  const char* name;
  std::string setup;
  std::string query;
  std::string expected;
};

// Each case on a fresh fixture: the setup fed, then the query's reply compared.
inline void runReplyCases(const std::vector<ReplyCase>& cases) {
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    fx.feed(c.setup);
    EXPECT_EQ(fx.reply(c.query), c.expected);
  }
}

} // namespace vantrel::testing
