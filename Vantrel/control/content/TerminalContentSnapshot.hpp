// Snapshots of what a terminal shows and how it wants input encoded: immutable values copied
// under the terminal lock, safe to hand to any thread afterwards. A content snapshot holds a
// region of one buffer cell by cell (text, width, attribute) with the cursor and colours, and
// can render itself as terminal text that redraws the rows (ansiRepresentation).
//
// Rows are numbered absolutely: the buffer's count of lines trimmed from the ring's top plus
// the line's ring index, so a row keeps its number while output scrolls older lines away.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/Color.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel {

struct TerminalDimensions {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  friend bool operator==(const TerminalDimensions&, const TerminalDimensions&) = default;
};

// How keys, pastes, mouse events and focus changes must currently be encoded.
struct TerminalInputStateSnapshot {
  TerminalDimensions dimensions;
  bool isAlternateBuffer = false;
  bool applicationCursor = false;  // DECCKM
  bool applicationKeypad = false;  // DECKPAM
  bool bracketedPasteMode = false; // mode 2004
  Terminal::MouseMode mouseMode = Terminal::MouseMode::off;
  std::uint32_t keyboardEnhancementFlags = 0; // Kitty keyboard flags of the shown screen
  bool focusReportingEnabled = false;         // mode 1004
  friend bool operator==(const TerminalInputStateSnapshot&,
                         const TerminalInputStateSnapshot&) = default;
};

// A half-open range of absolute rows.
struct AbsoluteRowRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  std::int64_t count() const { return upperBound - lowerBound; }
  bool isEmpty() const { return upperBound <= lowerBound; }
  friend bool operator==(const AbsoluteRowRange&, const AbsoluteRowRange&) = default;
};

// Which rows a content snapshot takes.
struct TerminalContentRegion {
  // The whole screen and at most that many scrollback rows directly above it.
  struct History {
    std::int64_t maximumScrollbackRows = 0;
  };
  // Those absolute rows the ring still holds.
  struct Rows {
    AbsoluteRowRange range;
  };
  // Every line of the ring.
  struct All {};
  // The screen rows starting at the view's top row (what the view shows).
  struct Viewport {};

  std::variant<History, Rows, All, Viewport> value;

  static TerminalContentRegion history(std::int64_t maximumScrollbackRows) {
    return {History{maximumScrollbackRows}};
  }
  static TerminalContentRegion rows(AbsoluteRowRange range) { return {Rows{range}}; }
  static TerminalContentRegion all() { return {All{}}; }
  static TerminalContentRegion viewport() { return {Viewport{}}; }
};

struct TerminalCellSnapshot {
  // The cell's cluster or code point; an empty cell is U+0000, not a space.
  std::string text;
  // 1, 2 for the lead half of a wide character, 0 for its right half.
  std::int64_t width = 1;
  Attribute attribute;

  bool isBlank() const { return text.empty() || text == std::string_view("\0", 1); }
  friend bool operator==(const TerminalCellSnapshot&, const TerminalCellSnapshot&) = default;
};

struct TerminalContentRowSnapshot {
  std::int64_t absoluteRow = 0;
  std::vector<TerminalCellSnapshot> cells; // at most the buffer's column count
  bool isWrapped = false;                  // continues the previous row after a soft wrap

  TerminalContentRowSnapshot() = default;
  TerminalContentRowSnapshot(std::int64_t absoluteRow, std::vector<TerminalCellSnapshot> cells,
                             bool isWrapped)
      : absoluteRow(absoluteRow), cells(std::move(cells)), isWrapped(isWrapped) {}

  // The row's text: trailing empty cells dropped, right halves of wide characters skipped,
  // empty cells inside as spaces.
  std::string text() const;

  friend bool operator==(const TerminalContentRowSnapshot&,
                         const TerminalContentRowSnapshot&) = default;
};

struct TerminalContentSnapshot {
  TerminalInputStateSnapshot inputState;
  // alt when the alternate buffer was captured, else normal; never active.
  Terminal::BufferKind bufferKind = Terminal::BufferKind::normal;
  TerminalDimensions dimensions;                // the captured buffer's size
  AbsoluteRowRange capturedRange;               // the rows in `rows`
  std::int64_t liveTopRow = 0;                  // absolute row of the first screen row
  std::vector<TerminalContentRowSnapshot> rows; // ascending
  std::int64_t cursorRow = 0;                   // absolute
  std::int64_t cursorColumn = 0;
  std::vector<Color> palette; // the indexed colours
  std::optional<Color> foregroundColor;
  std::optional<Color> backgroundColor;

  // Without dimensions the input state's are used; a bufferKind of active is stored as normal.
  TerminalContentSnapshot(TerminalInputStateSnapshot inputState, Terminal::BufferKind bufferKind,
                          std::optional<TerminalDimensions> dimensions,
                          AbsoluteRowRange capturedRange, std::int64_t liveTopRow,
                          std::vector<TerminalContentRowSnapshot> rows, std::int64_t cursorRow,
                          std::int64_t cursorColumn, std::vector<Color> palette,
                          std::optional<Color> foregroundColor,
                          std::optional<Color> backgroundColor);

  // Text that, written to a terminal of the same width with its cursor at the start of a row,
  // redraws the rows: colour set-up, then each row's text, SGR, cursor movement and erase
  // sequences. No cursor-home, clear or final line break.
  std::string ansiRepresentation() const;
  // OSC 10 and 11 for the default colours present, OSC 4 for every entry of a 256-entry palette.
  std::string colorSetupSequences() const;

  friend bool operator==(const TerminalContentSnapshot&, const TerminalContentSnapshot&) = default;
};

} // namespace vantrel
