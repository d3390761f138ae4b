// The soft reset (DECSTR), the 80/132-column switch (DECCOLM), saving and restoring the
// cursor (DECSC/DECRC, SCOSC, modes 1048/1049), select character path (SCP) and the update
// that writes the terminal's bidi presentation state into the paragraph at the cursor.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"

#include <algorithm>

namespace vantrel {

// Handlers here rewrite the mode flags, buffer fields and saved values held by the shared core, so
// their results depend on which buffer is active when they run. The cursor pair works through
// fields in the active buffer: a save writes them and a restore clamps them to the present size.
// The keyboard handlers likewise move a flag word on and off the stack of the current keyboard
// state. The resets write plain flags straight to the core and go through the terminal where a
// change has further effects. The column switch resizes first, because its margins, clearing and
// redraw ranges read the new size.
void Terminal::changeColumnMode(std::int64_t columns) {
  // A full reset clears this flag in Terminal::setup, so afterwards the switch is ignored, cursor
  // move included, until the flag is set again.
  if (!_core.modes.allow80To132) return;
  _core.resize(columns, _core.rows());
  _core.modes.marginMode = false;
  // Both buffers get full-size bounds, so switching between them later does not bring back margins
  // meant for the old width. Bounds are zero based and inclusive: 132 columns give a right margin
  // of 131.
  for (Buffer* b : {&_core.normalBuffer(), &_core.altBuffer()}) {
    b->setScrollTop(0);
    b->setScrollBottom(_core.rows() - 1);
    b->setMarginLeft(0);
    b->setMarginRight(_core.cols() - 1);
  }
  Buffer& buffer = _core.buffer();
  buffer.setX(0);
  buffer.setY(0);
  // Clearing is skipped when both conditions hold. At a conformance level other than vt500 the
  // no-clear flag has no effect and the screen is erased.
  if (!(_core.modes.noClearOnColumnChange &&
        _core.reports.conformance == TerminalConformance::vt500)) {
    for (std::int64_t row = 0; row < _core.rows(); ++row) {
      BufferLine& line = control::screenLine(buffer, row);
      if (line.count() != _core.cols()) line.resize(_core.cols(), Buffer::getNullCell());
    }
    _core.updateRange(_core.rows() - 1);
    for (std::int64_t row = _core.rows() - 1; row >= 0; --row)
      resetBufferLine(LineOffset{row}, _core.currentBidiState());
    _core.updateRange(0);
    // Placement rows count from the start of the buffer, hence yBase: with yBase 100 and 24 rows
    // the range is 100 to 123. Images go last, once the removals have left them without
    // placements.
    _graphics->removeKittyPlacementsInRows(*this, buffer.yBase(),
                                           buffer.yBase() + _core.rows() - 1);
    _graphics->removeOrphanedKittyPlacements(*this);
    _graphics->deleteUnplacedKittyImages(*this);
  }
  _core.updateRange(0);
  _core.updateRange(_core.rows() - 1);
  callDelegate([&](TerminalDelegate& d) { d.sizeChanged(*this); });
}

void TerminalControlFunctions::softReset() {
  // Must come first: the two buffer defaults and the paragraph update below read this state back.
  _core.currentBidiState() = _core.options().initialBidiState;
  _core.normalBuffer().defaultBidiState = _core.currentBidiState();
  _core.altBuffer().defaultBidiState = _core.currentBidiState();
  _terminal.applyCurrentBidiStateAtParagraphStart(Terminal::bidiAll);
  _core.updateFullScreen();
  _core.modes.bidiArrowKeySwap = _core.options().initialBidiArrowKeySwap;
  // Values saved for these modes before the reset are dropped, so they cannot be restored later.
  // Other saved modes survive here, while a full reset clears the whole table.
  for (std::int64_t mode : {1243, 2500, 2501}) _core.modes.savedPrivateModes.erase(mode);
  _core.modes.cursorHidden = false;
  _core.setInsertMode(false);
  _core.modes.keyboardActionMode = false;
  _core.modes.sendReceiveMode = true;
  _core.modes.backarrowKeyMode = false;
  _core.modes.originMode = false;
  _core.modes.marginMode = false;
  _core.modes.reverseWraparound = false;
  _core.modes.reverseWraparoundExtended = false;
  _core.modes.wraparound = true;
  for (Buffer* b : {&_core.normalBuffer(), &_core.altBuffer()}) {
    b->wraparound = true;
  }
  _core.modes.applicationKeypad = false;
  _core.modes.applicationCursor = false;
  _core.buffer().setScrollTop(0);
  _core.buffer().setScrollBottom(_core.rows() - 1);
  if (!(_core.currentAttribute() == Attribute{})) _terminal.setCurrentAttribute(Attribute{});
  _core.modes.characterProtectionMode = CharacterProtectionMode::off;
  _core.setCharacterProtection(false);
  _core.buffer().softReset();
  _terminal.resetSemanticPromptState(true);
  _core.charsets.charset = nullptr;
  _core.setgLevel(0);
  _core.reports.conformance = TerminalConformance::vt500;
  _terminal.setHasActiveHyperlink(false);
  _core.modes.lineFeedMode = _core.options().convertEol;
  _terminal.resetAllColors();
  _terminal.callDelegate([&](TerminalDelegate& d) { d.showCursor(_terminal); });
}

// Starts from the current state and replaces the fallback direction alone, then names that one
// property for the update. Selector 0 returns to the configured direction, not to a fixed one; an
// unknown selector changes nothing.
void TerminalControlFunctions::selectCharacterPath(std::int64_t selector) {
  BidiPresentationState state = _core.currentBidiState();
  switch (selector) {
  case 0:
    state.fallbackDirection = _core.options().initialBidiState.fallbackDirection;
    break;
  case 1:
    state.fallbackDirection = BidiDirection::leftToRight;
    break;
  case 2:
    state.fallbackDirection = BidiDirection::rightToLeft;
    break;
  default:
    return;
  }
  _terminal.applyBidiUpdate(state, Terminal::bidiFallbackDirection);
}

// Acts when the cursor is in column 0 of a paragraph's first row. Each bit in properties picks one
// field from the current state; the others keep the first line's value. The merged result goes to
// every row, so the paragraph ends up uniform.
void Terminal::applyCurrentBidiStateAtParagraphStart(std::uint8_t properties) {
  Buffer& buffer = _core.buffer();
  if (buffer.x() != 0) return;
  const std::int64_t first = buffer.yBase() + buffer.y();
  CircularBufferLineList& lines = buffer.lines();
  if (first < 0 || first >= lines.count()) return;
  // Row 0 counts as a paragraph start even if marked wrapped, as no row precedes it.
  if (first != 0 && lines.lineAt(first)->isWrapped()) return;
  // If rows 40 and 41 are wrapped and 42 is not, a paragraph starting at 39 ends at 41. The walk
  // is bounded by the line list, not by the screen.
  std::int64_t last = first;
  while (last + 1 < lines.count() && lines.lineAt(last + 1)->isWrapped()) ++last;
  BidiPresentationState state = lines.lineAt(first)->bidiState();
  if (properties & bidiSupportMode) state.supportMode = _core.currentBidiState().supportMode;
  if (properties & bidiAutodetect)
    state.autodetectDirection = _core.currentBidiState().autodetectDirection;
  if (properties & bidiFallbackDirection)
    state.fallbackDirection = _core.currentBidiState().fallbackDirection;
  if (properties & bidiBoxMirroring) state.boxMirroring = _core.currentBidiState().boxMirroring;
  for (std::int64_t row = first; row <= last; ++row) lines.lineAt(row)->setBidiState(state);
}

void TerminalControlFunctions::saveCursor() {
  Buffer& buffer = _core.buffer();
  // A pending wrap is saved as the column it waits at, and restored there still pending.
  buffer.savedWrapPending = _core.wrapPending();
  // With 80 columns, a wrap pending at the right edge has x at 80, so 79 is saved.
  buffer.savedX = buffer.x() - (buffer.savedWrapPending ? 1 : 0);
  buffer.savedY = buffer.y();
  buffer.savedAttr = _core.currentAttribute();
  buffer.savedCharset = _core.charsets.charset;
  buffer.savedOriginMode = _core.modes.originMode;
  buffer.savedMarginMode = _core.modes.marginMode;
  buffer.savedCharacterProtection = _core.modes.characterProtection;
}

// Reads the saved fields without using them up, so a second restore starts from the same values.
// The position is clamped because the screen may have shrunk: a saved column 131 lands on 79 in 80
// columns.
void TerminalControlFunctions::restoreCursor() {
  Buffer& buffer = _core.buffer();
  _core.startNewGrapheme();
  buffer.setX(std::min(_core.cols() - 1, std::max<std::int64_t>(buffer.savedX, 0)));
  buffer.setY(std::min(_core.rows() - 1, std::max<std::int64_t>(buffer.savedY, 0)));
  if (!(_core.currentAttribute() == buffer.savedAttr))
    _terminal.setCurrentAttribute(buffer.savedAttr);
  _core.charsets.charset = buffer.savedCharset;
  _core.modes.originMode = buffer.savedOriginMode;
  _core.modes.marginMode = buffer.savedMarginMode;
  _core.setCharacterProtection(buffer.savedCharacterProtection);
  // Has to follow the restoring of marginMode, which decides where the right edge lies.
  const std::int64_t right = _core.modes.marginMode ? buffer.marginRight() : _core.cols() - 1;
  const std::int64_t x = buffer.x();
  // The wrap resumes only if the column is still an edge. With margins off, a wrap saved at 79 in
  // 80 columns comes back as an ordinary position once the screen is 132 wide.
  if (buffer.savedWrapPending && (x == right || x == _core.cols() - 1)) {
    buffer.setX(x + 1);
    _core.resumePendingWrap();
  }
}

// ----- Kitty keyboard flags (CSI ? u, CSI > u, CSI < u, CSI = u) --------------------------------

// The Kitty keyboard protocol's flags, one set and one stack per screen.
namespace {
// Keeps the low five bits, so a request for 33 is stored as 1.
constexpr std::int64_t keyboardFlagMask = 0x1F;
constexpr std::size_t keyboardStackLimit = 16;
} // namespace

void TerminalControlFunctions::queryKeyboardFlags() {
  const Terminal::KeyboardModeState& state = _core.currentKeyboardMode();
  _core.sendResponse(_core.csiIntroducer() + "?" + std::to_string(state.flags) + "u");
}

// Stacks the flags in force, then makes the argument current. A full stack loses its oldest entry,
// so a seventeenth push still works and the depth stays at 16.
void TerminalControlFunctions::pushKeyboardFlags(std::int64_t flags) {
  Terminal::KeyboardModeState& state = _core.currentKeyboardMode();
  if (state.stack.size() >= keyboardStackLimit) state.stack.erase(state.stack.begin());
  state.stack.push_back(state.flags);
  state.flags = static_cast<std::uint32_t>(flags & keyboardFlagMask);
}

// Takes the entry count places from the top and drops it with those above: stack 1, 3, 7 and count
// 2 give flags 3 and leave 1. Asking for more than is stored empties the stack and clears the
// flags.
void TerminalControlFunctions::popKeyboardFlags(Count count) {
  Terminal::KeyboardModeState& state = _core.currentKeyboardMode();
  const auto n = static_cast<std::size_t>(count.value);
  if (state.stack.size() < n) {
    state.stack.clear();
    state.flags = 0;
  } else {
    state.flags = state.stack[state.stack.size() - n];
    state.stack.resize(state.stack.size() - n);
  }
}

// Changes the flags in place and leaves the stack alone. From flags 5 with value 3, how 1 gives 3,
// 2 gives 7 and 3 gives 4; another how is ignored.
void TerminalControlFunctions::setKeyboardFlags(std::int64_t flags, std::int64_t how) {
  Terminal::KeyboardModeState& state = _core.currentKeyboardMode();
  const auto value = static_cast<std::uint32_t>(flags & keyboardFlagMask);
  switch (how) {
  case 1:
    state.flags = value;
    break;
  case 2:
    state.flags |= value;
    break;
  case 3:
    state.flags &= ~value;
    break;
  default:
    break;
  }
}

void TerminalControlFunctions::fullReset() {
  // Reached from the parser, whose running pass is already in ground with empty accumulators
  // after ESC c. Resetting the parser from inside that pass would make it drop whatever the
  // rest of the same input starts (a CSI cut off at the end of the chunk), so the outcome
  // would depend on how the output was chunked. Only a reset outside a pass goes through.
  if (_core.parser().parseDepth() == 0)
    _core.parser().reset(_terminal);
  else
    _terminal.emptyReadingBuffer();
  // Must precede resetToInitialState, which records the present size as the one to keep and whose
  // setup clears the allow flag tested here.
  if (_core.modes.allow80To132 && _core.cols() == 132) _core.resize(80, _core.rows(), std::nullopt);
  _terminal.resetToInitialState();
}

void TerminalControlFunctions::saveCursorPosition() {
  saveCursor();
}
void TerminalControlFunctions::restoreCursorPosition() {
  restoreCursor();
}

} // namespace vantrel
