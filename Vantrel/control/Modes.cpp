// ANSI modes (SM/RM), DEC private modes (DECSET/DECRST), their reports (DECRQM), saving and
// restoring private modes (XTSAVE/XTRESTORE), the CSI … p family (DECSTR, DECSCL, DECRQM) and
// the conformance level. Report states: 0 not recognised, 1 set, 2 reset, 3 permanently set,
// 4 permanently reset.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

// The private modes XTSAVE and XTRESTORE handle.
constexpr std::array<std::int64_t, 15> savableModes = {
    7, 67, 18, 19, 35, 42, 1243, 2004, 2026, 2031, 2033, 2048, 2500, 2501, 5522};

bool contains(std::span<const std::int64_t> list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

int byFlag(bool flag) {
  return flag ? 1 : 2;
}

} // namespace

bool Terminal::ReportedOnlyState::containsMode(std::int64_t mode) const {
  return contains(decModes, mode);
}

// ----- Shared private modes --------------------------------------------------------------------

bool Terminal::applyDECPrivateMode(std::int64_t mode, bool value) {
  switch (mode) {
  case 67:
    modes.backarrowKeyMode = value;
    return true;
  case 7:
    modes.wraparound = value;
    _normalBuffer->wraparound = value;
    _altBuffer->wraparound = value;
    return true;
  case 18:
  case 19:
  case 35:
  case 42: {
    auto& reported = reportedOnly.decModes;
    const bool present = reportedOnly.containsMode(mode);
    if (value && !present) reported.push_back(mode);
    if (!value && present) reported.erase(std::find(reported.begin(), reported.end(), mode));
    return true;
  }
  case 60:
  case 117:
  case 2027:
    return true;
  case 1243:
    modes.bidiArrowKeySwap = value;
    return true;
  case 2004:
    modes.bracketedPasteMode = value;
    return true;
  case 2026:
    if (value)
      beginSynchronizedOutput();
    else
      endSynchronizedOutput();
    return true;
  case 2031:
    reports.colorSchemeUpdatesEnabled = value;
    return true;
  case 2033:
    reports.visibilityReportsEnabled = value;
    if (value) reportTerminalVisibility();
    return true;
  case 2048:
    reports.inBandSizeReportsEnabled = value;
    if (value) reportInBandSizeIfAvailable();
    return true;
  case 2500: {
    BidiPresentationState state = _currentBidiState;
    state.boxMirroring = value;
    applyBidiUpdate(state, bidiBoxMirroring);
    return true;
  }
  case 2501: {
    BidiPresentationState state = _currentBidiState;
    state.autodetectDirection = value;
    applyBidiUpdate(state, bidiAutodetect);
    return true;
  }
  case 5522:
    // Setting asks the clipboard code to (create and) refresh its host capabilities first.
    if (value) refreshKittyClipboardCapabilities();
    reports.kittyPasteEventsEnabled = value;
    return true;
  default:
    return false;
  }
}

std::optional<bool> Terminal::readDECPrivateMode(std::int64_t mode) {
  switch (mode) {
  case 67:
    return modes.backarrowKeyMode;
  case 7:
    return modes.wraparound;
  case 18:
  case 19:
  case 35:
  case 42:
    return reportedOnly.containsMode(mode);
  case 1243:
    return modes.bidiArrowKeySwap;
  case 2004:
    return modes.bracketedPasteMode;
  case 2026:
    return _synchronizedOutputActive;
  case 2031:
    return reports.colorSchemeUpdatesEnabled;
  case 2033:
    return reports.visibilityReportsEnabled;
  case 2048:
    return reports.inBandSizeReportsEnabled;
  case 2500:
    return _currentBidiState.boxMirroring;
  case 2501:
    return _currentBidiState.autodetectDirection;
  case 5522:
    return reports.kittyPasteEventsEnabled;
  default:
    return std::nullopt;
  }
}

std::optional<int> Terminal::decPrivateModeReportState(std::int64_t mode) {
  if (mode == 60 || mode == 117) return 4;
  if (mode == 2027) return 3;
  if (mode == 5522) {
    // Paste events are only offered when both the policy and the host allow reading and
    // writing the standard clipboard.
    constexpr std::uint8_t bothStandard = 3;
    const bool policy = (_options.kittyClipboardPolicy.rawValue & bothStandard) == bothStandard;
    bool host = false;
    if (policy) refreshKittyClipboardCapabilities();
    if (policy)
      callDelegate([&](TerminalDelegate& d) {
        host = (d.kittyClipboardCapabilities(*this).rawValue & bothStandard) == bothStandard;
      });
    if (!policy || !host) return 0;
    return byFlag(reports.kittyPasteEventsEnabled);
  }
  if (std::optional<bool> value = readDECPrivateMode(mode)) return byFlag(*value);
  return std::nullopt;
}

void Terminal::applyBidiUpdate(BidiPresentationState state, std::uint8_t properties) {
  _currentBidiState = state;
  _normalBuffer->defaultBidiState = state;
  _altBuffer->defaultBidiState = state;
  applyCurrentBidiStateAtParagraphStart(properties);
  updateFullScreen();
}

// ----- Set and reset ---------------------------------------------------------------------------

void Terminal::setMode(std::int64_t mode, Collect collect) {
  if (control::collectIs(collect, '?')) {
    if (applyDECPrivateMode(mode, true)) return;
    auto unhandled = [&] {
      logInfo("Unhandled DEC Private Mode Set (DECSET) with " + std::to_string(mode));
    };
    auto alternateOn = [&] {
      activateAltBuffer(std::nullopt);
      updateRange(0);
      updateRange(_rows - 1);
      showCursor();
      callDelegate([&](TerminalDelegate& d) { d.bufferActivated(*this); });
    };
    switch (mode) {
    case 1:
      modes.applicationCursor = true;
      break;
    case 2:
      for (std::uint8_t slot = 0; slot < 4; ++slot) setgCharset(slot, nullptr);
      break;
    case 3:
      changeColumnMode(132);
      break;
    case 4:
      modes.smoothScroll = true;
      break;
    case 5:
      if (!modes.reverseColors) {
        modes.reverseColors = true;
        updateFullScreen();
        callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
      }
      break;
    case 6:
      modes.originMode = true;
      break;
    case 9:
      mouse.mouseMode = MouseMode::x10;
      callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
      break;
    case 12:
      modes.cursorBlink = true;
      break;
    case 25:
      showCursor();
      break;
    case 40:
      modes.allow80To132 = true;
      break;
    case 45:
      modes.reverseWraparound = true;
      break;
    case 47:
    case 1047:
      alternateOn();
      break;
    case 63:
      break;
    case 66:
      modes.applicationKeypad = true;
      break;
    case 69:
      if (reports.conformance == TerminalConformance::vt400 || reports.conformance == TerminalConformance::vt500) {
        modes.marginMode = true;
        _normalBuffer->marginMode = true;
        _altBuffer->marginMode = true;
      }
      break;
    case 95:
      modes.noClearOnColumnChange = true;
      break;
    case 1000:
    case 1002:
    case 1003:
      mouse.mouseMode = mode == 1000   ? MouseMode::vt200
                  : mode == 1002 ? MouseMode::buttonEventTracking
                                 : MouseMode::anyEvent;
      callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
      break;
    case 1004:
      modes.sendFocus = true;
      sendFocusReport();
      break;
    case 1005:
      mouse.mouseProtocol = MouseProtocolEncoding::utf8;
      break;
    case 1006:
      mouse.mouseProtocol = MouseProtocolEncoding::sgr;
      break;
    case 1015:
      mouse.mouseProtocol = MouseProtocolEncoding::urxvt;
      break;
    case 1016:
      mouse.mouseProtocol = MouseProtocolEncoding::sgrPixel;
      break;
    case 1007:
      modes.alternateScrollMode = true;
      break;
    case 1034:
      break;
    case 1045:
      modes.reverseWraparoundExtended = true;
      break;
    case 1048:
      cmdSaveCursor();
      break;
    case 1049:
      cmdSaveCursor();
      alternateOn();
      break;
    default:
      unhandled();
      break;
    }
    return;
  }
  if (!collect.empty()) {
    logInfo("Unhandled setMode (SM) with " + std::to_string(mode) + " and " +
            control::printedList(collect));
    return;
  }
  switch (mode) {
  case 2:
    modes.keyboardActionMode = true;
    break;
  case 4:
    setInsertMode(true);
    break;
  case 8: {
    BidiPresentationState state = _currentBidiState;
    state.supportMode = BidiSupportMode::implicit;
    applyBidiUpdate(state, bidiSupportMode);
    break;
  }
  case 12:
    modes.sendReceiveMode = true;
    break;
  case 20:
    modes.lineFeedMode = true;
    break;
  default:
    logInfo("Unhandled verbatim setMode with " + std::to_string(mode) + " and " +
            control::printedList(collect));
    break;
  }
}

void Terminal::resetMode(std::int64_t mode, Collect collect) {
  if (control::collectIs(collect, '?')) {
    if (applyDECPrivateMode(mode, false)) return;
    auto unhandled = [&] {
      logInfo("Unhandled DEC Private Mode Reset (DECRST) with " + std::to_string(mode));
    };
    auto normalTail = [&] {
      updateRange(0);
      updateRange(_rows - 1);
      showCursor();
      callDelegate([&](TerminalDelegate& d) { d.bufferActivated(*this); });
    };
    switch (mode) {
    case 1:
      modes.applicationCursor = false;
      break;
    case 3:
      changeColumnMode(80);
      break;
    case 4:
      modes.smoothScroll = false;
      break;
    case 5:
      if (modes.reverseColors) {
        modes.reverseColors = false;
        updateFullScreen();
        callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
      }
      break;
    case 6:
      modes.originMode = false;
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      mouse.mouseMode = MouseMode::off;
      callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
      break;
    case 12:
      modes.cursorBlink = false;
      break;
    case 25:
      hideCursor();
      break;
    case 40:
      modes.allow80To132 = false;
      break;
    case 41:
      break;
    case 45:
      modes.reverseWraparound = false;
      break;
    case 47:
      activateNormalBuffer(false);
      normalTail();
      break;
    case 66:
      modes.applicationKeypad = false;
      break;
    case 69:
      modes.marginMode = false;
      _normalBuffer->marginMode = false;
      _altBuffer->marginMode = false;
      _buffer->setMarginLeft(0);
      _buffer->setMarginRight(_cols - 1);
      break;
    case 95:
      modes.noClearOnColumnChange = false;
      break;
    case 1004:
      modes.sendFocus = false;
      break;
    case 1005:
    case 1006:
    case 1015:
    case 1016:
      mouse.mouseProtocol = MouseProtocolEncoding::x10;
      break;
    case 1007:
      modes.alternateScrollMode = false;
      break;
    case 1034:
      break;
    case 1045:
      modes.reverseWraparoundExtended = false;
      break;
    case 1047:
      activateNormalBuffer(true);
      normalTail();
      break;
    case 1048:
      cmdRestoreCursor();
      break;
    case 1049:
      activateNormalBuffer(true);
      cmdRestoreCursor();
      normalTail();
      break;
    default:
      unhandled();
      break;
    }
    return;
  }
  if (!collect.empty()) return;
  switch (mode) {
  case 2:
    modes.keyboardActionMode = false;
    break;
  case 4:
    setInsertMode(false);
    break;
  case 8: {
    BidiPresentationState state = _currentBidiState;
    state.supportMode = BidiSupportMode::explicitMode;
    applyBidiUpdate(state, bidiSupportMode);
    break;
  }
  case 12:
    modes.sendReceiveMode = false;
    break;
  case 20:
    modes.lineFeedMode = false;
    break;
  default:
    break;
  }
}

void Terminal::cmdSetMode(const CsiParameters& pars, Collect collect) {
  for (std::int64_t mode : pars) setMode(mode, collect);
}

void Terminal::cmdResetMode(const CsiParameters& pars, Collect collect) {
  for (std::int64_t mode : pars) resetMode(mode, collect);
}

// ----- Reports ---------------------------------------------------------------------------------

namespace {

int ansiModeReportState(const Terminal& t, std::int64_t mode) {
  switch (mode) {
  case 2:
    return byFlag(t.modes.keyboardActionMode);
  case 4:
    return byFlag(t.modes.insertMode);
  case 8:
    return byFlag(t.currentBidiState().supportMode == BidiSupportMode::implicit);
  case 12:
    return byFlag(t.modes.sendReceiveMode);
  case 20:
    return byFlag(t.modes.lineFeedMode);
  case 3:
    return 2;
  case 1:
  case 5:
  case 7:
  case 10:
  case 11:
    return 4;
  default:
    return mode >= 13 && mode <= 19 ? 4 : 0;
  }
}

} // namespace

void Terminal::cmdDecRqm(const CsiParameters& pars, bool decMode) {
  if (reports.conformance < TerminalConformance::vt300) return;
  if (pars.empty()) {
    sendResponse(csiIntroducer() + ";0$y");
    return;
  }
  const std::int64_t mode = pars[0];
  int state = 0;
  if (!decMode) {
    state = ansiModeReportState(*this, mode);
  } else {
    switch (mode) {
    case 1:
      state = byFlag(modes.applicationCursor);
      break;
    case 2:
      state = 1;
      break;
    case 3:
      state = byFlag(_buffer->cols() == 132);
      break;
    case 4:
      state = byFlag(modes.smoothScroll);
      break;
    case 5:
      state = byFlag(modes.reverseColors);
      break;
    case 6:
      state = byFlag(modes.originMode);
      break;
    case 8:
      state = 1;
      break;
    case 9:
      state = byFlag(mouse.mouseMode == MouseMode::x10);
      break;
    case 10:
      state = 4;
      break;
    case 12:
      state = byFlag(modes.cursorBlink);
      break;
    case 13:
    case 14:
      state = 2;
      break;
    case 25:
      state = modes.cursorHidden ? 2 : 1;
      break;
    case 30:
      state = 2;
      break;
    case 40:
      state = byFlag(modes.allow80To132);
      break;
    case 41:
      state = 2;
      break;
    case 44:
    case 46:
    case 80:
      state = 4;
      break;
    case 45:
      state = byFlag(modes.reverseWraparound);
      break;
    case 47:
      state = byFlag(isCurrentBufferAlternate());
      break;
    case 63:
      state = 0;
      break;
    case 66:
      state = byFlag(modes.applicationKeypad);
      break;
    case 69:
      state = byFlag(modes.marginMode);
      break;
    case 95:
      state = byFlag(modes.noClearOnColumnChange);
      break;
    case 1000:
      state = byFlag(mouse.mouseMode == MouseMode::vt200);
      break;
    case 1001:
      state = 2;
      break;
    case 1002:
      state = byFlag(mouse.mouseMode == MouseMode::buttonEventTracking);
      break;
    case 1003:
      state = byFlag(mouse.mouseMode == MouseMode::anyEvent);
      break;
    case 1004:
      state = byFlag(modes.sendFocus);
      break;
    case 1005:
      state = byFlag(mouse.mouseProtocol == MouseProtocolEncoding::utf8);
      break;
    case 1006:
      state = byFlag(mouse.mouseProtocol == MouseProtocolEncoding::sgr);
      break;
    case 1007:
      state = byFlag(modes.alternateScrollMode);
      break;
    case 1015:
      state = byFlag(mouse.mouseProtocol == MouseProtocolEncoding::urxvt);
      break;
    case 1016:
      state = byFlag(mouse.mouseProtocol == MouseProtocolEncoding::sgrPixel);
      break;
    case 1034:
      state = 4;
      break;
    case 1045:
      state = byFlag(modes.reverseWraparoundExtended);
      break;
    case 1047:
    case 1048:
    case 1049:
      state = 0;
      break;
    default:
      state = decPrivateModeReportState(mode).value_or(0);
      break;
    }
  }
  sendResponse(csiIntroducer() + (decMode ? "?" : "") + std::to_string(mode) + ";" +
               std::to_string(state) + "$y");
}

// ----- Saving and restoring private modes -------------------------------------------------------

void Terminal::cmdSavePrivateModes(const CsiParameters& pars, Collect) {
  for (std::int64_t mode : pars) {
    if (!contains(savableModes, mode)) continue;
    if (std::optional<bool> value = readDECPrivateMode(mode)) modes.savedPrivateModes[mode] = *value;
  }
}

void Terminal::cmdRestorePrivateModes(const CsiParameters& pars, Collect) {
  for (std::int64_t mode : pars) {
    if (!contains(savableModes, mode)) continue;
    bool value = false;
    if (auto saved = modes.savedPrivateModes.find(mode); saved != modes.savedPrivateModes.end()) {
      value = saved->second;
    } else if (mode == 7) {
      value = true;
    } else if (mode == 1243) {
      value = _options.initialBidiArrowKeySwap;
    } else if (mode == 2500) {
      value = _options.initialBidiState.boxMirroring;
    } else if (mode == 2501) {
      value = _options.initialBidiState.autodetectDirection;
    }
    applyDECPrivateMode(mode, value);
  }
}

// ----- CSI … p ---------------------------------------------------------------------------------

void Terminal::cmdResetConformanceOrModeRequest(const CsiParameters& pars, Collect collect) {
  if (control::collectIs(collect, '!')) {
    cmdSoftReset();
  } else if (control::collectIs(collect, '"')) {
    cmdSetConformanceLevel(pars);
  } else if (collect.size() == 2 && collect[0] == '?' && collect[1] == '$') {
    cmdDecRqm(pars, true);
  } else if (control::collectIs(collect, '$')) {
    cmdDecRqm(pars, false);
  } else {
    std::string bytes;
    for (std::uint8_t b : collect) bytes += std::to_string(b);
    logInfo("Unhandled CSI " + bytes + " with pars=" + control::printedList(pars));
  }
}

void Terminal::cmdSetConformanceLevel(const CsiParameters& pars) {
  if (pars.empty()) return;
  switch (pars[0]) {
  case 61:
    reports.conformance = TerminalConformance::vt100;
    reports.send8bit = false;
    return;
  case 62:
    reports.conformance = TerminalConformance::vt200;
    break;
  case 63:
    reports.conformance = TerminalConformance::vt300;
    break;
  case 64:
    reports.conformance = TerminalConformance::vt400;
    break;
  default:
    reports.conformance = TerminalConformance::vt500;
    break;
  }
  if (pars.size() > 1) reports.send8bit = pars[1] == 0 || pars[1] == 2;
}

} // namespace vantrel
