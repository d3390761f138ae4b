// The view's one text selection over a terminal's current buffer: start, end, linear or
// rectangular, the granularity a pointer extends it by, and the anchors gestures need. It
// reads the selected text, answers which columns of a row are selected, follows in-place
// scrolls of the scroll region, and knows what a double click selects (URLs, paths with line
// and column, quoted strings, bracketed text, words). Positions are buffer rows (0 is the
// oldest scrollback line); the `screen` variants add the viewport top first.
//
// Every call runs with the terminal lock held; nothing here locks. Renderer-neutral: the CPU
// and GPU paths read only `columnRange` and the start, end and block flag.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/SelectionService.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

class TerminalSelection final : public SelectionService {
public:
  // exclusiveEnd false: columns run 0…cols-1 and a selection reaching the last column takes it.
  TerminalSelection(Terminal& terminal, bool exclusiveEnd = false);
  ~TerminalSelection() override;
  TerminalSelection(const TerminalSelection&) = delete;
  TerminalSelection& operator=(const TerminalSelection&) = delete;

  Terminal& terminal() const { return _terminal; }
  bool active() const { return isActive(); }
  void setActive(bool value);
  // Active, and a notification even when it already was.
  void activate();
  bool hasSelectionRange() const { return start != end; }
  bool isMultiLine() const { return start.row != end.row; }
  std::optional<std::pair<Position, Position>> wordAnchor() const;

  void adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom, std::int64_t lines) override;

  // The selected columns [first, second) of a row n columns wide; none when none are.
  std::optional<std::pair<std::int64_t, std::int64_t>> columnRange(std::int64_t row,
                                                                   std::int64_t columns) const;
  Position clampPosition(std::int64_t col, std::int64_t row) const;

  // ----- Starting and extending --------------------------------------------------------------
  void startSelection(std::int64_t screenRow, std::int64_t col);
  void startSelection();
  void startBlockSelection(Position at);
  void setSelection(Position from, Position to);
  void setSoftStart(Position at);
  void shiftExtend(Position at);
  void pivotExtend(Position at);
  void dragExtend(Position at);
  void selectAll();
  void select(std::int64_t row); // a whole logical line (triple click)
  void selectRows(std::int64_t from, std::int64_t to);
  std::pair<std::int64_t, std::int64_t> wrappedLineRange(std::int64_t row) const;
  void selectNone();

  // ----- Words and expressions ----------------------------------------------------------------
  // Double click: a URL, path or quoted string around the position, else by character class.
  void selectWordOrExpression(Position at);
  void selectWordByClass(std::int64_t col, std::int64_t row);
  void selectToClosingBracket(std::int64_t col, std::int64_t row);
  void selectToOpeningBracket(std::int64_t col, std::int64_t row);
  Position wordBoundary(std::int64_t col, std::int64_t row, int direction) const;
  struct Word {
    std::string text;
    std::int64_t col = 0;
    std::int64_t row = 0;
  };
  std::optional<Word> wordAt(std::int64_t col, std::int64_t row) const;

  // Press (or drag) of a host's pointer gesture: granularity 0 character, 1 word, 2 row,
  // 3 extend. Buffer positions.
  void applyPointerGesture(std::int64_t col, std::int64_t row, bool isPress,
                           std::uint32_t granularity);

  // ----- Text ---------------------------------------------------------------------------------
  // The text between start and end, whether or not the selection is active.
  std::string getSelectedText() const;
  std::string blockSelectedText() const;
  std::string debugDescription() const;

private:
  void modeReset();
  void deactivate();
  std::pair<Position, Position> characterCellRange(std::int64_t col, std::int64_t row) const;
  void snapToWideCharacters();
  void pivotCellExtension(std::int64_t col, std::int64_t row);
  std::int64_t lastColumn() const;

  Terminal& _terminal;
  bool _exclusiveEnd;
  Position _wordAnchorEnd{};
};

// Pure recognisers over one logical line's characters (one scalar per cell), by index:
// each returns [first, end) or none.
namespace selection {
std::optional<std::pair<std::size_t, std::size_t>> urlRange(const std::u32string& chars,
                                                            std::size_t i);
std::optional<std::pair<std::size_t, std::size_t>> pathRange(const std::u32string& chars,
                                                             std::size_t i);
std::optional<std::pair<std::size_t, std::size_t>> quotedStringRange(const std::u32string& chars,
                                                                     std::size_t i);
std::size_t trimTrailingPunctuation(const std::u32string& chars, std::size_t first,
                                    std::size_t end);
bool isWordCharacter(char32_t c);
bool isLetterOrNumber(char32_t c);
} // namespace selection

} // namespace vantrel
