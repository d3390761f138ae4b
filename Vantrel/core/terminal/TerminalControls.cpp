// The parser sink (control bytes, ESC, CSI, DCS, APC and OSC routing through the dispatch
// tables), character-set state, C0 controls, cursor movement, tab stops, index and region
// scrolling.
#include "Vantrel/core/parser/CharSets.hpp"
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"
#include "Vantrel/core/terminal/TerminalCore.hpp"
#include "Vantrel/core/terminal/UnknownSequenceText.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace vantrel {

namespace {

using unknown_sequence::characterOf;
using unknown_sequence::collectList;

using TerminalBufferOps::cursorLine;

// The maps of the designator finals, converted once from the constant tables.
const std::array<CharacterMapRef, 128>& designatorMaps() {
  // A function-local static is built on the first call, and its initialization is thread-safe.
  // Later calls hand out the same shared maps.
  static const std::array<CharacterMapRef, 128> maps = [] {
    std::array<CharacterMapRef, 128> result{};
    for (std::uint8_t final = 0x20; final < 0x7F; ++final) {
      const CharSetTable* table = CharSets::map(final);
      // A final without a table stays null, which isDesignator reads as no designator. A table
      // that maps no byte still gives an empty map, so its final is accepted.
      if (!table) continue;
      auto map = std::make_shared<CharacterMap>();
      for (std::uint8_t byte = 0x20; byte < 0x7F; ++byte) {
        const std::optional<char32_t> scalar = table->lookup(byte);
        if (!scalar) continue;
        std::string text;
        UnicodeUtil::appendUtf8(text, *scalar);
        (*map)[byte] = std::move(text);
      }
      result[final] = std::move(map);
    }
    return result;
  }();
  return maps;
}

bool isDesignator(std::uint8_t final) {
  // The range test comes first because the array has only 128 entries.
  return final < 0x80 && designatorMaps()[final] != nullptr;
}

// The designation intermediates ( ) * + - . / and the G set each selects; -1 for others.
int designationSlot(std::uint8_t intermediate) {
  switch (intermediate) {
  case '(':
    return 0;
  case ')':
    return 1;
  case '*':
    return 2;
  case '+':
    return 3;
  case '-':
    return 1;
  case '.':
    return 2;
  case '/':
    return 3;
  default:
    return -1;
  }
}

} // namespace

// ----- Parser sink --------------------------------------------------------------------------

void TerminalCore::logUnknownCsi(std::uint8_t final, const CsiParameters& pars,
                                 Collect collect) const {
  // Returns before the message is built, so a silent terminal does not pay for formatting.
  if (_silentLog) return;
  std::ostringstream address;
  address << static_cast<const void*>(pars.base);
  logInfo("Vantrel: Unknown CSI Code (collect=" + collectList(collect) +
          " code=" + characterOf(final) + " pars=CsiParameters(base: " + address.str() +
          ", count: " + std::to_string(pars.size()) + "))");
}

void TerminalCore::error(const ParsingState&) {
  logInfo("Vantrel: Parsing error, state: Vantrel.ParsingState");
}

// ----- Character sets -----------------------------------------------------------------------

void TerminalCore::setgLevel(std::uint8_t level) {
  // charsets.charset mirrors the slot that gLevel selects, and setgCharset keeps it so as well. A
  // level beyond the slots is kept but selects no map.
  charsets.gLevel = level;
  charsets.charset = level < charsets.gCharsets.size() ? charsets.gCharsets[level] : nullptr;
}

void TerminalCore::setgCharset(std::uint8_t slot, CharacterMapRef map) {
  if (slot >= charsets.gCharsets.size()) return;
  charsets.gCharsets[slot] = map;
  // Redefining the slot in use must take effect at once, so the active map is replaced too; for
  // another slot it waits until setgLevel selects it.
  if (charsets.gLevel == slot) charsets.charset = std::move(map);
}

// Expects an intermediate and a final. Any other length resets to the default set, while an
// unknown intermediate changes nothing.
void TerminalCore::selectCharset(std::span<const std::uint8_t> designation) {
  if (designation.size() != 2) {
    selectDefaultCharset();
    return;
  }
  const int slot = designationSlot(designation[0]);
  if (slot < 0) return;
  // A final without a map stores null, and so does an empty map, so a slot that translates nothing
  // has one form, the one selectDefaultCharset stores.
  CharacterMapRef map = designation[1] < 0x80 ? designatorMaps()[designation[1]] : nullptr;
  if (map && map->empty()) map = nullptr;
  setgCharset(static_cast<std::uint8_t>(slot), std::move(map));
}

bool TerminalCore::designateCharset(std::span<const std::uint8_t> collect, std::uint8_t final) {
  // Everything is checked before selectCharset runs, because that would clear the slot on an
  // unknown final. Here such a sequence returns false and leaves the state as it was.
  if (collect.size() != 1 || designationSlot(collect[0]) < 0 || !isDesignator(final)) return false;
  const std::array<std::uint8_t, 2> designation{collect[0], final};
  selectCharset(designation);
  return true;
}

// Slot 0 is active once the level is 0, so clearing it clears the active map too. The other slots
// keep their maps.
void TerminalCore::selectDefaultCharset() {
  setgLevel(0);
  setgCharset(0, nullptr);
}

// ----- C0 controls --------------------------------------------------------------------------

void TerminalCore::bell() {
  _events->bell();
}

void TerminalCore::lineFeed() {
  Buffer& buffer = *_buffer;
  settlePendingWrap();
  bool moved = false;
  const std::int64_t y = buffer.y();
  if (y == buffer.scrollBottom()) {
    // At the bottom margin a cursor outside the left and right margins neither scrolls nor moves
    // down.
    if (!modes.marginMode ||
        (buffer.marginLeft() <= buffer.x() && buffer.x() <= buffer.marginRight())) {
      scroll(buffer, false);
      moved = true;
    }
  } else if (y + 1 != _rows) {
    const std::int64_t oldRow = y;
    buffer.setY(y + 1);
    moved = true;
    if (BufferLine* line = cursorLine(buffer)) {
      // A line reached by a line feed starts anew rather than continuing the one above, so its
      // wrapped flag is cleared and both rows are marked for redraw.
      if (line->isWrapped()) {
        line->setIsWrapped(false);
        updateRange(oldRow);
        updateRange(buffer.y());
      }
      if (!(line->bidiState() == _currentBidiState)) line->setBidiState(_currentBidiState);
    }
  }
  if (buffer.x() >= buffer.cols()) buffer.setX(buffer.cols() - 1);
  // Skipped when neither the cursor nor the content moved, as on the last row below the region,
  // since no new line was begun.
  if (moved) semanticContinueAtCursor();
  // Done last, because the margin test above needs the column the line feed arrived at.
  if (modes.lineFeedMode)
    buffer.setX(modes.originMode && modes.marginMode ? buffer.marginLeft() : 0);
}

// While a prompt is open or armed, marks the line the cursor has come to as continuing the active
// semantic group.
void TerminalCore::semanticContinueAtCursor() {
  Buffer& buffer = *_buffer;
  if (buffer.semanticInput != SemanticInputState::prompt &&
      buffer.semanticInput != SemanticInputState::armed)
    return;
  BufferLine* line = cursorLine(buffer);
  if (!line) return;
  const std::uint64_t group = buffer.activeSemanticGroupID();
  // A line already in this group is left alone. One that belongs to another group loses its old
  // semantic content first, so the two do not mix.
  if (line->semanticHardContinuationGroup() == group) return;
  if (line->semanticHardContinuationGroup()) line->clearSemanticContent();
  line->setSemanticHardContinuationGroup(group);
}

void TerminalCore::backspace() {
  Buffer& buffer = *_buffer;
  // Reverse wrap needs ordinary wraparound on as well; the step back, including any move to the
  // row above, is then left to reverseWrapBackward.
  if (modes.wraparound && (modes.reverseWraparound || modes.reverseWraparoundExtended)) {
    startNewGrapheme();
    reverseWrapBackward(1);
    return;
  }
  settlePendingWrap();
  restrictCursor(true);
  const std::int64_t left = modes.marginMode ? buffer.marginLeft() : 0;
  // With the left margin at 10, a cursor at 11 goes to 10 and one at 10 stays. A cursor at 7,
  // already outside the margin, goes to 6 and can reach column 0.
  if (buffer.x() > 0 && buffer.x() != left) buffer.setX(buffer.x() - 1);
}

void TerminalCore::carriageReturn() {
  Buffer& buffer = *_buffer;
  startNewGrapheme();
  // With the left margin at 10, a cursor at 25 returns to 10 and one at 4 returns to 0.
  buffer.setX(modes.marginMode && buffer.x() >= buffer.marginLeft() ? buffer.marginLeft() : 0);
}

void TerminalCore::tab() {
  startNewGrapheme();
  const std::int64_t stop = _buffer->nextTabStop(modes.marginMode);
  // A negative result means there is no stop to go to, and the cursor stays.
  if (stop >= 0) _buffer->setX(stop);
}

// ----- Cursor movement ----------------------------------------------------------------------

void TerminalCore::restrictCursor(bool limitToLastColumn) {
  // With false the cursor may stay at cols, one past the last column, which keeps a pending wrap;
  // with true it is pulled back onto the page. Origin mode narrows the rows from the page to the
  // scroll region.
  Buffer& buffer = *_buffer;
  buffer.setX(std::clamp<std::int64_t>(buffer.x(), 0,
                                       limitToLastColumn ? buffer.cols() - 1 : buffer.cols()));
  if (modes.originMode) {
    std::int64_t y = std::max(buffer.y(), buffer.scrollTop());
    buffer.setY(std::min(y, buffer.scrollBottom()));
  } else {
    buffer.setY(std::clamp<std::int64_t>(buffer.y(), 0, _rows - 1));
  }
  updateRange(buffer.y());
}

// Places the cursor relative to the scroll region and, in margin mode, the left margin. With
// margins 10 and 60, column 5 becomes 15, and column 70 becomes 80 and is cut to 60.
void TerminalCore::setCursorInRegion(LineOffset line, ColumnOffset column) {
  Buffer& buffer = *_buffer;
  startNewGrapheme();
  std::int64_t x = column.value;
  std::int64_t y = line.value;
  // Marks the row being left; restrictCursor marks the row arrived at.
  updateRange(buffer.y());
  // Kept inside the margins as the rows are kept inside the region.
  if (modes.marginMode) x = std::min(x + buffer.marginLeft(), buffer.marginRight());
  y += buffer.scrollTop();
  buffer.setX(x);
  buffer.setY(y);
  restrictCursor(true);
}

void TerminalCore::cursorForward(std::int64_t count) {
  Buffer& buffer = *_buffer;
  settlePendingWrap();
  // A count of zero or less moves one column.
  const std::int64_t n = std::max<std::int64_t>(1, count);
  std::int64_t limit = modes.marginMode ? buffer.marginRight() : buffer.cols() - 1;
  // The margin stops only a cursor at or left of it. With the right margin at 60, moving 10 from
  // 55 ends at 60, but from 65 it ends at 75.
  if (buffer.x() > limit) limit = buffer.cols() - 1;
  buffer.setX(std::min(buffer.x() + n, limit));
}

void TerminalCore::cursorBackward(std::int64_t count) {
  Buffer& buffer = *_buffer;
  settlePendingWrap();
  const std::int64_t n = std::max<std::int64_t>(1, count);
  const std::int64_t left = modes.marginMode ? buffer.marginLeft() : 0;
  // With the left margin at 10, moving 9 back from 15 stops at 10, while from 6 it stops at 0.
  const std::int64_t floor = buffer.x() >= left ? left : 0;
  buffer.setX(std::max(buffer.x() - n, floor));
}

void TerminalCore::reverseWrapBackward(std::int64_t count) {
  Buffer& buffer = *_buffer;
  // The looser limit keeps a cursor one past the last column there, so the step below can account
  // for it.
  restrictCursor(false);
  const std::int64_t left = modes.marginMode ? buffer.marginLeft() : 0;
  const std::int64_t right = modes.marginMode ? buffer.marginRight() : buffer.cols() - 1;
  const std::int64_t c = buffer.x();
  std::int64_t remaining = count;
  // Coming back from beyond the right edge costs one step, whatever the distance.
  if (c > right) {
    buffer.setX(right);
    --remaining;
  }
  // Chosen from the column the walk starts at and kept for each row it crosses.
  const std::int64_t floor = c < left ? 0 : left;
  while (remaining > 0) {
    if (buffer.x() - remaining >= floor) {
      buffer.setX(buffer.x() - remaining);
      break;
    }
    // Leaving a row costs the steps to its first column plus one to cross. With 80 columns, 5
    // steps from column 3 cost 4 to reach column 79 of the row above, and the last one ends at 78.
    // The branch runs only when remaining is at least the cost, so it never goes negative.
    const std::int64_t cost = buffer.x() - floor + 1;
    // The plain mode goes up only from a line that is a wrapped continuation, and stops at the top
    // of the region or page.
    if (!modes.reverseWraparoundExtended) {
      BufferLine* line = cursorLine(buffer);
      if (buffer.y() <= 0 || buffer.y() == buffer.scrollTop() || !line || !line->isWrapped()) {
        buffer.setX(floor);
        break;
      }
      buffer.setY(buffer.y() - 1);
    } else {
      // The extended mode also crosses lines that did not wrap, and goes round from the top of the
      // region to its bottom. Above the region it stops at row 0.
      if (buffer.y() == buffer.scrollTop()) {
        buffer.setY(buffer.scrollBottom());
      } else if (buffer.y() <= 0) {
        buffer.setX(floor);
        break;
      } else {
        buffer.setY(buffer.y() - 1);
      }
    }
    buffer.setX(right);
    remaining -= cost;
  }
  updateRange(buffer.y());
}

void TerminalCore::setLinesPerScreen(std::int64_t lines) {
  // Does not resize anything itself: it passes the current width and the requested height on as a
  // window command, and ignores a height that is not positive.
  if (lines <= 0) return;
  const WindowManipulationCommand command{WindowManipulationCommand::Kind::resizeTerminal, _cols,
                                          lines};
  _events->windowCommand(command);
}

// ----- Index and scrolling ------------------------------------------------------------------

void TerminalCore::index() {
  Buffer& buffer = *_buffer;
  settlePendingWrap();
  restrictCursor(true);
  const std::int64_t y = buffer.y();
  bool changed = false;
  // Below the region the cursor moves down freely to the last row of the page and nothing scrolls.
  if (y > buffer.scrollBottom()) {
    if (y != _rows - 1) {
      buffer.setY(y + 1);
      changed = true;
    }
  } else if (y < buffer.scrollBottom()) {
    buffer.setY(y + 1);
    changed = true;
  } else if (!modes.marginMode ||
             (buffer.x() >= buffer.marginLeft() && buffer.x() <= buffer.marginRight())) {
    scroll(buffer, false);
    changed = true;
  }
  if (changed) semanticContinueAtCursor();
}

// Scrolls the region up by one line through one of three paths: reuse of the oldest line in a full
// scrollback, an in-place region scroll, or scrollGeneral for the rest. The cursor is not moved.
void TerminalCore::scroll(Buffer& buffer, bool isWrapped) {
  const std::int64_t scrollTop = buffer.scrollTop();
  const std::int64_t scrollBottom = buffer.scrollBottom();
  const std::int64_t topRow = buffer.yBase() + scrollTop;
  const std::int64_t bottomRow = buffer.yBase() + scrollBottom;
  const std::int64_t count = buffer.lines().count();
  // A selection needs no adjustment when the whole screen scrolls into a full scrollback: its
  // rows then hold other lines whichever way the line is made, and the capture around output
  // drops it. Only an in-place region scroll moves it.
  const bool plainRing = !modes.marginMode && !_hasKittyPlacements && !modes.userScrolling;
  // scrollRegionInPlace does not adjust selections, so an active one sends the scroll to
  // scrollGeneral, which does.
  const bool plain = plainRing && _activeSelectionCount <= 0;
  CircularBufferLineList& lines = buffer.lines();
  if (plainRing && buffer.hasScrollback() && scrollTop == 0 && scrollBottom == buffer.rows() - 1 &&
      count == lines.maxLength() && bottomRow == count - 1) {
    // Steady output at the bottom of a full scrollback: the oldest line is cleared in place and
    // becomes the new bottom line, so no line is allocated or moved.
    const BidiPresentationState bidi =
        isWrapped ? lines.lineAt(bottomRow)->bidiState() : _currentBidiState;
    if (lines.lineAt(0)->recycle(eraseBlankCell(), isWrapped, bidi) && lines.isLive())
      buffer.adjustLinesWithImagesCount(-1);
    // After this, bottomRow names the recycled line, so the bidi state of the old bottom line had
    // to be read above.
    lines.rotate();
    // The next line to recycle was last touched a whole scrollback ago, and it is written
    // whole: fetching it now hides that wait behind the output that comes before its turn.
    // Every other cache line, as the processor fetches lines in pairs.
    if (const BufferLine* next = lines.peek(0)) {
      const auto* bytes = reinterpret_cast<const char*>(next);
      const std::size_t size =
          sizeof(BufferLine) + static_cast<std::size_t>(buffer.cols()) * sizeof(PackedCell);
      // The second argument asks for the memory in order to write it. A prefetch is only a hint
      // and does not fault, so the size need not be exact.
      for (std::size_t offset = 0; offset < size; offset += 128)
        __builtin_prefetch(bytes + offset, 1);
    }
    // The number of lines and yBase stay the same in a full ring, so this count is what records
    // that a line left at the top.
    buffer.setTotalLinesTrimmed(buffer.totalLinesTrimmed() + 1);
    if (buffer.yDisp() >= 0) buffer.setYDisp(buffer.yBase());
    _refreshStart = 0;
    _refreshEnd = std::max<std::int64_t>(_refreshEnd, _rows - 1);
    noteScrolled();
    return;
  }
  // Lines leaving such a region do not enter the scrollback: either it starts below the first row,
  // or there is no scrollback and lines remain below it.
  if (plain && bottomRow < count &&
      (scrollTop > 0 || (scrollTop == 0 && !buffer.hasScrollback() && bottomRow != count - 1))) {
    scrollRegionInPlace(buffer, topRow, bottomRow, isWrapped);
    return;
  }
  scrollGeneral(buffer, isWrapped, scrollTop, scrollBottom, topRow, bottomRow);
}

namespace {

BidiPresentationState newBottomBidi(Buffer& buffer, std::int64_t bottomRow, bool isWrapped,
                                    const BidiPresentationState& current) {
  // The range test matters because scrollGeneral calls this before its own check of bottomRow.
  if (isWrapped && bottomRow >= 0 && bottomRow < buffer.lines().count())
    return buffer.lines().lineAt(bottomRow)->bidiState();
  return current;
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

} // namespace

void TerminalCore::scrollRegionInPlace(Buffer& buffer, std::int64_t topRow, std::int64_t bottomRow,
                                       bool isWrapped) {
  // Read before the recycling, which puts a blank line at bottomRow.
  const BidiPresentationState bidi = newBottomBidi(buffer, bottomRow, isWrapped, _currentBidiState);
  std::optional<bool> hadImages =
      buffer.lines().recycleRegionLine(topRow, bottomRow, eraseBlankCell(), isWrapped, bidi);
  // An empty result means the list did not recycle a line; that is logged and the redraw still
  // follows. Otherwise the value tells whether the line that left had images.
  if (!hadImages) {
    logNote("Assertion on scroll, state was: bottomRow=" + std::to_string(bottomRow) +
                " topRow=" + std::to_string(topRow) + " yDisp=" + std::to_string(buffer.yDisp()) +
                " linesTop=" + std::to_string(buffer.totalLinesTrimmed()) +
                " isAlternate=" + boolText(&buffer == _altBuffer.get()),
            true);
  } else if (*hadImages && buffer.lines().isLive()) {
    buffer.adjustLinesWithImagesCount(-1);
  }
  // Ring rows become view rows by taking off yDisp: with yDisp at 100, ring row 105 is marked as
  // row 5.
  for (std::int64_t row = topRow; row <= bottomRow; ++row) updateRange(row - buffer.yDisp(), true);
  if (buffer.yDisp() >= 0) buffer.setYDisp(buffer.yBase());
  noteScrolled();
}

void TerminalCore::scrollGeneral(Buffer& buffer, bool isWrapped, std::int64_t scrollTop,
                                 std::int64_t scrollBottom, std::int64_t topRow,
                                 std::int64_t bottomRow) {
  CircularBufferLineList& lines = buffer.lines();
  const std::int64_t count = lines.count();
  const std::int64_t cols = buffer.cols();
  // Margins that span the full page do not count as restricted, so whole lines can then be moved
  // instead of copied cell by cell.
  const bool columnRestricted =
      modes.marginMode && (buffer.marginLeft() > 0 || buffer.marginRight() < cols - 1);
  const bool isAlternate = &buffer == _altBuffer.get();
  const BidiPresentationState bidi = newBottomBidi(buffer, bottomRow, isWrapped, _currentBidiState);

  // A region reaching past the stored lines is logged and left unscrolled, because the branches
  // below index bottomRow directly.
  if (bottomRow >= count) {
    logNote("scroll: bottomRow " + std::to_string(bottomRow) + " >= lines.count " +
                std::to_string(count) + ", state: yBase=" + std::to_string(buffer.yBase()) +
                " scrollTop=" + std::to_string(scrollTop) + " scrollBottom=" +
                std::to_string(scrollBottom) + " isAlternate=" + boolText(isAlternate),
            true);
    return;
  }

  if (columnRestricted) {
    const std::int64_t left = buffer.marginLeft();
    const std::int64_t width = buffer.marginRight() - left + 1;
    // Runs from the top down, so each line is read as a source before it is overwritten. Margins
    // 10 and 60 copy 51 columns, and the cells outside them stay.
    for (std::int64_t t = topRow; t < bottomRow; ++t) {
      BufferLine& line = lines[t];
      BufferLine& below = lines[t + 1];
      line.copyFrom(below, left, left, width);
      // The line now mixes cells of two lines, so it no longer counts as a continuation of the one
      // above.
      line.setIsWrapped(false);
      line.setBidiState(below.bidiState());
      if (line.dropImages()) buffer.adjustLinesWithImagesCount(-1);
      line.setRenderMode(BufferLine::RenderLineMode::single);
      updateRange(t - buffer.yDisp(), true);
    }
    BufferLine& last = lines[bottomRow];
    last.fillCells(eraseBlankCell(), left, width);
    last.setIsWrapped(false);
    last.setBidiState(_currentBidiState);
    if (last.dropImages()) buffer.adjustLinesWithImagesCount(-1);
    last.setRenderMode(BufferLine::RenderLineMode::single);
    updateRange(bottomRow - buffer.yDisp(), true);
    // Only part of each row moved, so a selection cannot simply be shifted by a row as in the
    // in-place branch below.
    selectionsInvalidateForColumnRestrictedScroll(topRow, bottomRow, left, buffer.marginRight());
    if (_hasKittyPlacements)
      _events->scrollImagePlacements(topRow, bottomRow, left, buffer.marginRight(), -1);
  } else if (scrollTop == 0 && (bottomRow == count - 1 || buffer.hasScrollback())) {
    // Taken before the blank line is added, since adding it can change the count that the steps
    // below depend on.
    const bool full = count >= lines.maxLength();
    auto blank = buffer.makeBlankLineWithBidiState(eraseBlankCell(), isWrapped, bidi);
    if (bottomRow == count - 1) {
      lines.push(std::move(blank));
    } else {
      const std::array<BufferLinePtr, 1> inserted{std::move(blank)};
      // The region ends above the last line, so the blank goes in just below it. With yBase 100
      // and scrollBottom 19 it lands at 120; once yBase is 101 that is row 19, and the lines under
      // the region keep their rows.
      lines.splice(bottomRow + 1, 0, inserted, nullptr);
      if (lines.count() > lines.maxLength()) lines.trimStart(lines.count() - lines.maxLength());
    }
    // While the ring has room, yBase moves on and the line leaving the page stays as scrollback.
    // Once it is full, yBase stays and the oldest line goes.
    if (!full) {
      buffer.setYBase(buffer.yBase() + 1);
      if (!modes.userScrolling && buffer.yDisp() >= 0) buffer.setYDisp(buffer.yDisp() + 1);
    } else {
      if (buffer.hasScrollback()) buffer.setTotalLinesTrimmed(buffer.totalLinesTrimmed() + 1);
      // Every line's index fell by one, so a view the user has scrolled back moves up one to keep
      // showing the same text, until it reaches the oldest line.
      if (modes.userScrolling && buffer.yDisp() >= 0)
        buffer.setYDisp(std::max<std::int64_t>(0, buffer.yDisp() - 1));
      if (_hasKittyPlacements) _events->shiftImagePlacementsUp();
    }
    updateRange(0);
    updateRange(_rows - 1);
  } else {
    // The region's lines move whole, without scrollback, so active selections and image placements
    // below shift by one row with them.
    std::optional<bool> hadImages =
        lines.recycleRegionLine(topRow, bottomRow, eraseBlankCell(), isWrapped, bidi);
    if (!hadImages) {
      logNote("Assertion on scroll, state was: bottomRow=" + std::to_string(bottomRow) +
                  " topRow=" + std::to_string(topRow) + " yDisp=" + std::to_string(buffer.yDisp()) +
                  " linesTop=" + std::to_string(buffer.totalLinesTrimmed()) +
                  " isAlternate=" + boolText(isAlternate),
              true);
    } else if (*hadImages && lines.isLive()) {
      buffer.adjustLinesWithImagesCount(-1);
    }
    for (SelectionService* selection : _selections)
      if (selection->isActive()) selection->adjustForInPlaceScroll(topRow, bottomRow, 1);
    for (std::int64_t row = topRow; row <= bottomRow; ++row)
      updateRange(row - buffer.yDisp(), true);
    if (_hasKittyPlacements) _events->scrollImagePlacements(topRow, bottomRow, 0, cols - 1, -1);
  }
  // Unless the user has scrolled the view, it follows the page.
  if (!modes.userScrolling && buffer.yDisp() >= 0) buffer.setYDisp(buffer.yBase());
  noteScrolled();
}

// Moves the cursor up one row or, at the top margin, scrolls the region down by one line, the
// counterpart of index.
void TerminalCore::reverseIndex() {
  Buffer& buffer = *_buffer;
  settlePendingWrap();
  restrictCursor(true);
  const std::int64_t y = buffer.y();
  bool scrollDown = false;
  if (modes.marginMode) {
    // Left of the left margin the cursor can still move up, but at the top margin it stays and
    // nothing scrolls.
    if (buffer.x() < buffer.marginLeft()) {
      if (y != buffer.scrollTop() && y > 0) buffer.setY(y - 1);
      return;
    }
    if (y != buffer.scrollTop()) {
      if (y > 0) buffer.setY(y - 1);
      return;
    }
    // At the top margin a cursor right of the right margin does nothing.
    if (buffer.x() > buffer.marginRight()) return;
    scrollDown = true;
  } else {
    if (y != buffer.scrollTop()) {
      if (y > 0) buffer.setY(y - 1);
      return;
    }
    scrollDown = true;
  }
  if (!scrollDown) return;

  CircularBufferLineList& lines = buffer.lines();
  const std::int64_t top = buffer.yBase() + y;
  const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
  // The cursor is on the top margin here, so n is the region's height less one: a region of rows 2
  // to 10 gives 8, and rows 2 to 9 move to 3 to 10.
  const std::int64_t n = buffer.scrollBottom() - y;
  const bool isAlternate = &buffer == _altBuffer.get();
  if (top >= lines.count()) {
    logNote("reverseIndex: start index " + std::to_string(top) + " >= lines.count " +
                std::to_string(lines.count()) + ", state: y=" + std::to_string(y) +
                " yBase=" + std::to_string(buffer.yBase()) +
                " scrollTop=" + std::to_string(buffer.scrollTop()) + " scrollBottom=" +
                std::to_string(buffer.scrollBottom()) + " isAlternate=" + boolText(isAlternate),
            true);
    return;
  }
  const std::int64_t cols = buffer.cols();
  const bool columnRestricted =
      modes.marginMode && (buffer.marginLeft() > 0 || buffer.marginRight() < cols - 1);
  if (!columnRestricted) {
    if (n > 0) {
      // The line at the bottom of the region leaves; its images no longer count.
      if (bottom < lines.count() && lines[bottom].hasImages() && lines.isLive())
        buffer.adjustLinesWithImagesCount(-1);
      // The shift overwrites the bottom line, so its images had to be counted off above. The top
      // slot is then refilled with a blank line.
      if (!lines.shiftElements(top, n, 1)) {
        logNote("Assertion on reverseIndex, state was: y=" + std::to_string(y) +
                    " scrollTop=" + std::to_string(buffer.scrollTop()) +
                    " yDisp=" + std::to_string(buffer.yDisp()) +
                    " linesTop=" + std::to_string(buffer.totalLinesTrimmed()) +
                    " isAlternate=" + boolText(isAlternate),
                true);
      }
    } else if (lines[top].hasImages() && lines.isLive()) {
      buffer.adjustLinesWithImagesCount(-1);
    }
    // The new top line does not continue a wrap, and it takes the buffer's default bidi state, not
    // the current one.
    lines.setLine(
        top, buffer.makeBlankLineWithBidiState(eraseBlankCell(), false, buffer.defaultBidiState));
    for (SelectionService* selection : _selections)
      if (selection->isActive()) selection->adjustForInPlaceScroll(top, bottom, -1);
  } else {
    const std::int64_t left = buffer.marginLeft();
    const std::int64_t width = buffer.marginRight() - left + 1;
    // Runs from the bottom up, the reverse of scrollGeneral, because content moves down and each
    // source must be read before it is overwritten.
    for (std::int64_t row = bottom; row > top; --row) {
      BufferLine& line = lines[row];
      line.copyFrom(lines[row - 1], left, left, width);
      line.setIsWrapped(false);
      if (line.dropImages()) buffer.adjustLinesWithImagesCount(-1);
      line.setRenderMode(BufferLine::RenderLineMode::single);
    }
    BufferLine& first = lines[top];
    // The top row's cells between the margins were copied down and are now blanked; those outside
    // keep their text.
    first.fillCells(eraseBlankCell(), left, width);
    first.setIsWrapped(false);
    if (first.dropImages()) buffer.adjustLinesWithImagesCount(-1);
    first.setRenderMode(BufferLine::RenderLineMode::single);
    selectionsInvalidateForColumnRestrictedScroll(top, bottom, left, buffer.marginRight());
  }
  if (_hasKittyPlacements) {
    const std::int64_t left = modes.marginMode ? buffer.marginLeft() : 0;
    const std::int64_t right = modes.marginMode ? buffer.marginRight() : cols - 1;
    // The last argument is the direction: 1 moves placements down, where the upward scrolls pass
    // -1.
    _events->scrollImagePlacements(top, bottom, left, right, 1);
  }
  updateRange(buffer.scrollTop());
  updateRange(buffer.scrollBottom());
}

} // namespace vantrel
