// What a host may read of a view's terminal without touching the terminal: the text of the
// screen's rows and the state a host shows or asserts on, captured under the terminal lock.
#pragma once

#include "Vantrel/control/content/TerminalContentSnapshot.hpp"
#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/Color.hpp"
#include "Vantrel/screen/Position.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

class Terminal;

struct TerminalVisibleRowSnapshot {
  std::int64_t row = 0; // 0 is the viewport's top row
  std::string text;     // up to the column count, trailing empty cells dropped
  bool isWrapped = false;
  BidiPresentationState bidiState;
  std::vector<int> cellWidths; // one per column

  friend bool operator==(const TerminalVisibleRowSnapshot&,
                         const TerminalVisibleRowSnapshot&) = default;
};

struct TerminalViewStateSnapshot {
  TerminalDimensions dimensions;
  Position cursor; // of the active buffer, relative to the screen
  std::int64_t viewportRow = 0;
  bool bracketedPasteMode = false;
  BidiPresentationState currentBidiState;
  bool bidiArrowKeySwap = false;
  CursorStyle cursorStyle = CursorStyle::blinkBlock;
  Ansi256PaletteStrategy ansi256PaletteStrategy = Ansi256PaletteStrategy::base16Lab;
  std::vector<TerminalVisibleRowSnapshot> visibleRows;

  friend bool operator==(const TerminalViewStateSnapshot&,
                         const TerminalViewStateSnapshot&) = default;
};

// The caller holds the terminal lock for both.
// Screen rows start ..< end clamped to the screen, with their text; rows the buffer does not
// hold are skipped.
std::vector<std::pair<std::int64_t, std::string>>
captureScreenRowTexts(Terminal& terminal, std::int64_t start, std::int64_t end);
TerminalViewStateSnapshot captureViewState(Terminal& terminal);

} // namespace vantrel
