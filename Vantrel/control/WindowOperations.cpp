// Window manipulation (CSI … t), the title stacks and title-mode flags, left and right margins
// (DECSLRM), cursor style (DECSCUSR), cursor visibility, titles and the small host-facing
// state readers. The terminal never moves or resizes a window itself: it hands a command to
// the delegate and answers size reports itself when the delegate gives no answer.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// A title as kept: at most titleByteLimit bytes, never cutting a UTF-8 sequence.
std::string boundedTitle(std::string_view title) {
  if (title.size() <= Terminal::titleByteLimit) return std::string(title);
  // Here title[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx),
  // the cut lies inside a character, so it moves back to the lead byte, which is dropped too. A
  // three-byte character starting at titleByteLimit - 1 therefore leaves titleByteLimit - 1 bytes.
  // The index is in range because the title is longer than the limit.
  std::size_t cut = Terminal::titleByteLimit;
  while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
  return std::string(title.substr(0, cut));
}

// A full stack loses its oldest entry, so the newest title can still be restored and a program
// that only pushes cannot grow memory without bound.
void pushTitle(std::vector<std::string>& stack, const std::string& title) {
  if (stack.size() >= Terminal::titleStackLimit) stack.erase(stack.begin());
  stack.push_back(boundedTitle(title));
}

bool matches(const CsiParameters& pars, std::initializer_list<std::int64_t> values) {
  // The lengths must agree before std::equal runs, because it takes no end for the second range.
  // The match is exact: {22, 0} does not match 22;0;0, which is why callers test both forms.
  if (pars.size() != static_cast<std::int64_t>(values.size())) return false;
  return std::equal(values.begin(), values.end(), pars.begin());
}

} // namespace

// Tries the forms that return at once, chosen by parameter count and first number, then the title
// stack forms, and logs what is left. The count matters because one number can have two meanings:
// 14 alone asks for the text area, 14;2 for the window.
void TerminalControlFunctions::windowOperation(const CsiParameters& pars) {
  std::shared_ptr<TerminalDelegate> delegate = _terminal._delegate.lock();
  // Without a delegate the whole sequence is dropped, including title pushes and the replies the
  // terminal could build itself.
  if (!delegate) return;
  using Kind = WindowManipulationCommand::Kind;
  auto command = [&](Kind kind, std::int64_t a = 0, std::int64_t b = 0) {
    (void)delegate->windowCommand(_terminal, WindowManipulationCommand{kind, a, b});
  };
  // A report: the delegate's bytes when it answers, else our own reply.
  auto report = [&](Kind kind, const std::function<std::string()>& ownReply) {
    // An engaged optional counts as an answer even if its vector is empty; only nullopt leads to
    // ownReply, which is not evaluated before then.
    if (std::optional<std::vector<std::uint8_t>> bytes =
            delegate->windowCommand(_terminal, WindowManipulationCommand{kind})) {
      delegate->send(_terminal, *bytes);
      return;
    }
    _core.sendResponse(ownReply());
  };
  auto delegateCellSize = [&] {
    return delegate->cellSizeInPixels(_terminal).value_or(CellPixelSize{10, 16});
  };
  // The core's own pixel geometry wins over the delegate's cell size, and 10 by 16 is used when
  // neither is known.
  auto cellSize = [&] {
    if (_core.pixelGeometry())
      return CellPixelSize{_core.pixelGeometry()->cellWidth, _core.pixelGeometry()->cellHeight};
    return delegateCellSize();
  };
  // Height comes before width in the reply. With 24 rows, 80 columns and a cell 10 wide and 16
  // high, it reads 4;384;800t.
  auto textAreaPixels = [&] {
    const CellPixelSize cell = cellSize();
    return _core.csiIntroducer() + "4;" + std::to_string(cell.height * _core.rows()) + ";" +
           std::to_string(cell.width * _core.cols()) + "t";
  };
  const std::int64_t p0 = control::parameter(pars, 0);
  const std::int64_t count = pars.size();
  if (count == 1) {
    switch (p0) {
    case 1:
      command(Kind::deiconifyWindow);
      return;
    case 2:
      command(Kind::iconifyWindow);
      return;
    case 5:
      command(Kind::bringToFront);
      return;
    case 6:
      command(Kind::sendToBack);
      return;
    case 7:
      command(Kind::refreshWindow);
      return;
    case 14:
      report(Kind::reportTextAreaPixelDimension, textAreaPixels);
      return;
    case 15:
      report(Kind::reportSizeOfScreenInPixels, [&] {
        const CellPixelSize cell = delegateCellSize();
        return _core.csiIntroducer() + "5;" + std::to_string(cell.height * _core.rows()) + ";" +
               std::to_string(cell.width * _core.cols()) + "t";
      });
      return;
    case 16:
      report(Kind::reportCellSizeInPixels, [&] {
        const CellPixelSize cell = cellSize();
        return _core.csiIntroducer() + "6;" + std::to_string(cell.height) + ";" +
               std::to_string(cell.width) + "t";
      });
      return;
    case 18:
      report(Kind::reportTextAreaCharacters, [&] {
        return _core.csiIntroducer() + "8;" + std::to_string(_core.rows()) + ";" +
               std::to_string(_core.cols()) + "t";
      });
      return;
    case 19:
      // The fallback gives the terminal's own grid as the screen size, so it carries the same
      // numbers as 18 after a leading 9.
      report(Kind::reportScreenSizeCharacters, [&] {
        return _core.csiIntroducer() + "9;" + std::to_string(_core.rows()) + ";" +
               std::to_string(_core.cols()) + "t";
      });
      return;
    // Titles are never reported back: a program could otherwise echo text into the input.
    case 20:
      // The reply is sent with nothing between the letter and the terminator, so a program waiting
      // for it still gets an answer.
      _core.sendResponse(_terminal.oscIntroducer() + "L" + _terminal.stringTerminator());
      return;
    case 21:
      _core.sendResponse(_terminal.oscIntroducer() + "l" + _terminal.stringTerminator());
      return;
    default:
      // A lone number from 24 up is itself the new row count, and the columns stay as they are: 30
      // on an 80-column terminal asks for 80 by 30.
      if (p0 >= 24) {
        command(Kind::resizeTerminal, _core.cols(), p0);
        return;
      }
      break;
    }
  } else if (count == 3 && p0 == 3) {
    command(Kind::moveWindowTo, pars[1], pars[2]);
    return;
  } else if (count == 3 && p0 == 4) {
    // The sequence gives height before width while the command takes width first, hence the swap
    // here and for 8: 8;24;80 becomes resizeTerminal with 80, 24.
    command(Kind::resizeWindowTo, pars[2], pars[1]);
    return;
  } else if (count == 3 && p0 == 8) {
    command(Kind::resizeTerminal, pars[2], pars[1]);
    return;
  } else if (count == 2) {
    const std::int64_t p1 = pars[1];
    // The range test also guards the array index below. An unlisted value such as 9;4 falls
    // through to the log line.
    if (p0 == 9 && p1 >= 0 && p1 <= 3) {
      constexpr Kind kinds[] = {Kind::restoreMaximizedWindow, Kind::maximizeWindow,
                                Kind::maximizeWindowVertically, Kind::maximizeWindowHorizontally};
      command(kinds[p1]);
      return;
    }
    if (p0 == 10 && p1 >= 0 && p1 <= 2) {
      constexpr Kind kinds[] = {Kind::undoFullScreen, Kind::switchToFullScreen,
                                Kind::toggleFullScreen};
      command(kinds[p1]);
      return;
    }
    if (p0 == 14 && p1 == 2) {
      report(Kind::reportTerminalWindowPixelDimension, textAreaPixels);
      return;
    }
  }
  // An empty stack leaves the current title alone and tells the delegate nothing. The restored
  // title needs no new length check because pushTitle bounded it.
  auto popWindow = [&] {
    if (_core.titles.terminalTitleStack.empty()) return;
    _core.titles.terminalTitle = _core.titles.terminalTitleStack.back();
    _core.titles.terminalTitleStack.pop_back();
    delegate->setTerminalTitle(_terminal, _core.titles.terminalTitle);
  };
  auto popIcon = [&] {
    if (_core.titles.terminalIconStack.empty()) return;
    _core.titles.iconTitle = _core.titles.terminalIconStack.back();
    _core.titles.terminalIconStack.pop_back();
    delegate->setTerminalIconTitle(_terminal, _core.titles.iconTitle);
  };
  // The two stacks are independent: after 22;0, a 23;1 restores the icon title and leaves the
  // saved window title on its stack.
  if (matches(pars, {22, 0}) || matches(pars, {22, 0, 0})) {
    pushTitle(_core.titles.terminalTitleStack, _core.titles.terminalTitle);
    pushTitle(_core.titles.terminalIconStack, _core.titles.iconTitle);
  } else if (matches(pars, {22, 1})) {
    pushTitle(_core.titles.terminalIconStack, _core.titles.iconTitle);
  } else if (matches(pars, {22, 2})) {
    pushTitle(_core.titles.terminalTitleStack, _core.titles.terminalTitle);
  } else if (matches(pars, {23, 0}) || matches(pars, {23, 0, 0})) {
    popWindow();
    popIcon();
  } else if (matches(pars, {23, 1})) {
    popIcon();
  } else if (matches(pars, {23, 2})) {
    popWindow();
  } else {
    _core.logInfo("Unhandled Window command: " + control::printedList(pars));
  }
}

namespace {

// One sequence can change several flags. An unknown number is skipped without ending the loop, so
// 0;9;2 still applies 0 and 2.
void setTitleModes(TerminalCore& core, const CsiParameters& pars, bool value) {
  for (std::int64_t p : pars) {
    switch (p) {
    case 0:
      core.titles.xtermTitleSetHex = value;
      break;
    case 1:
      core.titles.xtermTitleQueryHex = value;
      break;
    case 2:
      core.titles.xtermTitleSetUtf = value;
      break;
    case 3:
      core.titles.xtermTitleQueryUtf = value;
      break;
    default:
      break;
    }
  }
}

} // namespace

void TerminalControlFunctions::setTitleModes(const CsiParameters& pars) {
  // The qualification is needed: inside this member the plain name would find the member itself,
  // which hides the free function.
  vantrel::setTitleModes(_core, pars, true);
}
void TerminalControlFunctions::resetTitleModes(const CsiParameters& pars) {
  vantrel::setTitleModes(_core, pars, false);
}

void TerminalControlFunctions::setLeftRightMargins(ColumnOffset leftColumn,
                                                   std::optional<ColumnOffset> rightColumn) {
  // The right margin is settled first so that it can cap the left one, which keeps left <= right.
  // On 80 columns, left 50 with right 20 gives 20 and 20, and an absent right gives 79. At least
  // one column is required, since std::clamp needs its lower bound not to exceed the upper.
  const std::int64_t right = std::clamp<std::int64_t>(
      rightColumn ? rightColumn->value : _core.cols() - 1, 0, _core.cols() - 1);
  const std::int64_t left = std::clamp<std::int64_t>(leftColumn.value, 0, right);
  _core.buffer().setMarginLeft(left);
  _core.buffer().setMarginRight(right);
}

void TerminalControlFunctions::setCursorStyle(std::int64_t ps) {
  if (ps == 0) {
    _terminal.setCursorStyle(_core.defaultCursorStyle());
  } else if (ps >= 1 && ps <= 6) {
    // Styles 1 to 6 index allCursorStyles from zero, so 3 picks entry 2 and the order of that
    // array is part of the protocol. Other values change nothing.
    _terminal.setCursorStyle(allCursorStyles[static_cast<std::size_t>(ps - 1)]);
  }
}

void Terminal::setCursorStyle(CursorStyle style) {
  // The delegate hears only of real changes, and the option is stored before the call so that a
  // delegate reading it back sees the new style.
  if (style == _core.options().cursorStyle) return;
  _core.mutableOptions().cursorStyle = style;
  callDelegate([&](TerminalDelegate& d) { d.cursorStyleChanged(*this, style); });
}

void Terminal::showCursor() {
  // Repeated requests stop here, so the delegate is called once per change from hidden to visible;
  // hideCursor mirrors this.
  if (!_core.modes.cursorHidden) return;
  _core.modes.cursorHidden = false;
  callDelegate([&](TerminalDelegate& d) { d.showCursor(*this); });
}

void Terminal::hideCursor() {
  if (_core.modes.cursorHidden) return;
  _core.modes.cursorHidden = true;
  callDelegate([&](TerminalDelegate& d) { d.hideCursor(*this); });
}

// The delegate receives the stored, shortened title, so host and terminal agree. Setting the same
// title again still notifies.
void Terminal::setTitle(std::string_view text) {
  _core.titles.terminalTitle = boundedTitle(text);
  callDelegate([&](TerminalDelegate& d) { d.setTerminalTitle(*this, _core.titles.terminalTitle); });
}

void Terminal::setIconTitle(std::string_view text) {
  _core.titles.iconTitle = boundedTitle(text);
  callDelegate([&](TerminalDelegate& d) { d.setTerminalIconTitle(*this, _core.titles.iconTitle); });
}

// Packs four mode flags into the low bits and the keyboard enhancement flags from bit 8 up.
// Bracketed paste with keyboard flags 5 gives 4 | 0x500 = 0x504. Readers depend on these
// positions, so existing bits must not move.
std::uint32_t Terminal::hostInputModes() const {
  std::uint32_t bits = 0;
  if (_core.modes.applicationCursor) bits |= 1u;
  if (_core.modes.applicationKeypad) bits |= 2u;
  if (_core.modes.bracketedPasteMode) bits |= 4u;
  if (_core.reports.kittyPasteEventsEnabled) bits |= 8u;
  return bits | (_core.keyboardEnhancementFlags() << 8);
}

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits and '=' fills the group:
  // "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

} // namespace

// Sends the host's clipboard content as an OSC 52 reply. The selection is echoed unencoded, and
// empty content still produces a reply with an empty last field.
void Terminal::completeClipboardRead(std::string_view selection,
                                     std::span<const std::uint8_t> content) {
  _core.sendResponse(oscIntroducer() + "52;" + std::string(selection) + ";" + base64(content) +
                     stringTerminator());
}

void TerminalControlFunctions::setWindowAndIconTitle(Payload payload) {
  setTitleFromPayload(0, payload);
}
void TerminalControlFunctions::setIconTitle(Payload payload) {
  setTitleFromPayload(1, payload);
}
void TerminalControlFunctions::setWindowTitle(Payload payload) {
  setTitleFromPayload(2, payload);
}

void TerminalControlFunctions::setTitleFromPayload(std::int64_t number, Payload payload) {
  std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::string text;
  // Text that is not valid UTF-8 is replaced by an empty title. This also protects boundedTitle,
  // whose search for a character boundary relies on well-formed sequences. ASCII is already valid
  // UTF-8, so the first test only spares the second.
  if (UnicodeUtil::isAscii(raw) || UnicodeUtil::isValidUtf8(raw)) text.assign(raw);
  // Both setters keep at most titleByteLimit bytes.
  if (number == 1)
    _terminal.setIconTitle(text);
  else
    _terminal.setTitle(text);
}

} // namespace vantrel
