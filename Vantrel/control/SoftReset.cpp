// The soft reset (DECSTR), the 80/132-column switch (DECCOLM), saving and restoring the
// cursor (DECSC/DECRC, SCOSC, modes 1048/1049), select character path (SCP) and the update
// that writes the terminal's bidi presentation state into the paragraph at the cursor.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>

namespace vantrel {

void Terminal::changeColumnMode(std::int64_t columns) {
  if (!modes.allow80To132) return;
  resize(columns, _rows);
  modes.marginMode = false;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->setScrollTop(0);
    b->setScrollBottom(_rows - 1);
    b->setMarginLeft(0);
    b->setMarginRight(_cols - 1);
  }
  Buffer& buffer = *_buffer;
  buffer.setX(0);
  buffer.setY(0);
  if (!(modes.noClearOnColumnChange && reports.conformance == TerminalConformance::vt500)) {
    for (std::int64_t row = 0; row < _rows; ++row) {
      BufferLine& line = control::screenLine(buffer, row);
      if (line.count() != _cols) line.resize(_cols, Buffer::getNullCell());
    }
    updateRange(_rows - 1);
    for (std::int64_t row = _rows - 1; row >= 0; --row) resetBufferLine(row, _currentBidiState);
    updateRange(0);
    _graphics->removeKittyPlacementsInRows(*this, buffer.yBase(), buffer.yBase() + _rows - 1);
    _graphics->removeOrphanedKittyPlacements(*this);
    _graphics->deleteUnplacedKittyImages(*this);
  }
  updateRange(0);
  updateRange(_rows - 1);
  callDelegate([&](TerminalDelegate& d) { d.sizeChanged(*this); });
}

void Terminal::cmdSoftReset() {
  _currentBidiState = _options.initialBidiState;
  _normalBuffer->defaultBidiState = _currentBidiState;
  _altBuffer->defaultBidiState = _currentBidiState;
  applyCurrentBidiStateAtParagraphStart(bidiAll);
  updateFullScreen();
  modes.bidiArrowKeySwap = _options.initialBidiArrowKeySwap;
  for (std::int64_t mode : {1243, 2500, 2501}) modes.savedPrivateModes.erase(mode);
  modes.cursorHidden = false;
  setInsertMode(false);
  modes.keyboardActionMode = false;
  modes.sendReceiveMode = true;
  modes.backarrowKeyMode = false;
  modes.originMode = false;
  modes.marginMode = false;
  modes.reverseWraparound = false;
  modes.reverseWraparoundExtended = false;
  modes.wraparound = true;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->wraparound = true;
  }
  modes.applicationKeypad = false;
  modes.applicationCursor = false;
  _buffer->setScrollTop(0);
  _buffer->setScrollBottom(_rows - 1);
  if (!(curAttr == Attribute{})) setCurrentAttribute(Attribute{});
  modes.characterProtectionMode = CharacterProtectionMode::off;
  setCharacterProtection(false);
  _buffer->softReset();
  resetSemanticPromptState(true);
  charsets.charset = nullptr;
  setgLevel(0);
  reports.conformance = TerminalConformance::vt500;
  _hasActiveHyperlink = false;
  modes.lineFeedMode = _options.convertEol;
  resetAllColors();
  callDelegate([&](TerminalDelegate& d) { d.showCursor(*this); });
}

void Terminal::cmdSelectCharacterPath(std::int64_t selector) {
  BidiPresentationState state = _currentBidiState;
  switch (selector) {
  case 0:
    state.fallbackDirection = _options.initialBidiState.fallbackDirection;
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
  applyBidiUpdate(state, bidiFallbackDirection);
}

void Terminal::applyCurrentBidiStateAtParagraphStart(std::uint8_t properties) {
  Buffer& buffer = *_buffer;
  if (buffer.x() != 0) return;
  const std::int64_t first = buffer.yBase() + buffer.y();
  CircularBufferLineList& lines = buffer.lines();
  if (first < 0 || first >= lines.count()) return;
  if (first != 0 && lines.lineAt(first)->isWrapped()) return;
  std::int64_t last = first;
  while (last + 1 < lines.count() && lines.lineAt(last + 1)->isWrapped()) ++last;
  BidiPresentationState state = lines.lineAt(first)->bidiState();
  if (properties & bidiSupportMode) state.supportMode = _currentBidiState.supportMode;
  if (properties & bidiAutodetect)
    state.autodetectDirection = _currentBidiState.autodetectDirection;
  if (properties & bidiFallbackDirection)
    state.fallbackDirection = _currentBidiState.fallbackDirection;
  if (properties & bidiBoxMirroring) state.boxMirroring = _currentBidiState.boxMirroring;
  for (std::int64_t row = first; row <= last; ++row) lines.lineAt(row)->setBidiState(state);
}

void Terminal::cmdSaveCursor() {
  Buffer& buffer = *_buffer;
  buffer.savedX = buffer.x();
  buffer.savedY = buffer.y();
  buffer.savedAttr = curAttr;
  buffer.savedCharset = charsets.charset;
  buffer.savedOriginMode = modes.originMode;
  buffer.savedMarginMode = modes.marginMode;
  buffer.savedCharacterProtection = modes.characterProtection;
}

void Terminal::cmdRestoreCursor() {
  Buffer& buffer = *_buffer;
  cursorStartsNewGrapheme = true;
  buffer.setX(std::min(_cols - 1, std::max<std::int64_t>(buffer.savedX, 0)));
  buffer.setY(std::min(_rows - 1, std::max<std::int64_t>(buffer.savedY, 0)));
  if (!(curAttr == buffer.savedAttr)) setCurrentAttribute(buffer.savedAttr);
  charsets.charset = buffer.savedCharset;
  modes.originMode = buffer.savedOriginMode;
  modes.marginMode = buffer.savedMarginMode;
  setCharacterProtection(buffer.savedCharacterProtection);
}

// ----- Kitty keyboard flags (CSI ? u, CSI > u, CSI < u, CSI = u) --------------------------------

// The Kitty keyboard protocol's flags, one set and one stack per screen.
namespace {
constexpr std::int64_t keyboardFlagMask = 0x1F;
constexpr std::size_t keyboardStackLimit = 16;
} // namespace

void Terminal::cmdKittyKeyboardQuery() {
  const KeyboardModeState& state =
      isCurrentBufferAlternate() ? keyboardModeAlt : keyboardModeNormal;
  sendResponse(csiIntroducer() + "?" + std::to_string(state.flags) + "u");
}

void Terminal::cmdKittyKeyboardPush(std::int64_t flags) {
  KeyboardModeState& state = isCurrentBufferAlternate() ? keyboardModeAlt : keyboardModeNormal;
  if (state.stack.size() >= keyboardStackLimit) state.stack.erase(state.stack.begin());
  state.stack.push_back(state.flags);
  state.flags = static_cast<std::uint32_t>(flags & keyboardFlagMask);
}

void Terminal::cmdKittyKeyboardPop(Count count) {
  KeyboardModeState& state = isCurrentBufferAlternate() ? keyboardModeAlt : keyboardModeNormal;
  const auto n = static_cast<std::size_t>(count.value);
  if (state.stack.size() < n) {
    state.stack.clear();
    state.flags = 0;
  } else {
    state.flags = state.stack[state.stack.size() - n];
    state.stack.resize(state.stack.size() - n);
  }
}

void Terminal::cmdKittyKeyboardSet(std::int64_t flags, std::int64_t how) {
  KeyboardModeState& state = isCurrentBufferAlternate() ? keyboardModeAlt : keyboardModeNormal;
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

} // namespace vantrel
