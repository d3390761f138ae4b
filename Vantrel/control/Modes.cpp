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
    backarrowKeyMode = value;
    return true;
  case 7:
    wraparound = value;
    _normalBuffer->wraparound = value;
    _altBuffer->wraparound = value;
    return true;
  case 18:
  case 19:
  case 35:
  case 42: {
    auto& modes = reportedOnly.decModes;
    const bool present = reportedOnly.containsMode(mode);
    if (value && !present) modes.push_back(mode);
    if (!value && present) modes.erase(std::find(modes.begin(), modes.end(), mode));
    return true;
  }
  case 60:
  case 117:
  case 2027:
    return true;
  case 1243:
    bidiArrowKeySwap = value;
    return true;
  case 2004:
    bracketedPasteMode = value;
    return true;
  case 2026:
    if (value)
      beginSynchronizedOutput();
    else
      endSynchronizedOutput();
    return true;
  case 2031:
    colorSchemeUpdatesEnabled = value;
    return true;
  case 2033:
    visibilityReportsEnabled = value;
    if (value) reportTerminalVisibility();
    return true;
  case 2048:
    inBandSizeReportsEnabled = value;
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
    kittyPasteEventsEnabled = value;
    return true;
  default:
    return false;
  }
}

std::optional<bool> Terminal::readDECPrivateMode(std::int64_t mode) {
  switch (mode) {
  case 67:
    return backarrowKeyMode;
  case 7:
    return wraparound;
  case 18:
  case 19:
  case 35:
  case 42:
    return reportedOnly.containsMode(mode);
  case 1243:
    return bidiArrowKeySwap;
  case 2004:
    return bracketedPasteMode;
  case 2026:
    return _synchronizedOutputActive;
  case 2031:
    return colorSchemeUpdatesEnabled;
  case 2033:
    return visibilityReportsEnabled;
  case 2048:
    return inBandSizeReportsEnabled;
  case 2500:
    return _currentBidiState.boxMirroring;
  case 2501:
    return _currentBidiState.autodetectDirection;
  case 5522:
    return kittyPasteEventsEnabled;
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
    return byFlag(kittyPasteEventsEnabled);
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
      applicationCursor = true;
      break;
    case 2:
      for (std::uint8_t slot = 0; slot < 4; ++slot) setgCharset(slot, nullptr);
      break;
    case 3:
      changeColumnMode(132);
      break;
    case 4:
      smoothScroll = true;
      break;
    case 5:
      if (!reverseColors) {
        reverseColors = true;
        updateFullScreen();
        callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
      }
      break;
    case 6:
      originMode = true;
      break;
    case 9:
      mouseMode = MouseMode::x10;
      callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
      break;
    case 12:
      cursorBlink = true;
      break;
    case 25:
      showCursor();
      break;
    case 40:
      allow80To132 = true;
      break;
    case 45:
      reverseWraparound = true;
      break;
    case 47:
    case 1047:
      alternateOn();
      break;
    case 63:
      break;
    case 66:
      applicationKeypad = true;
      break;
    case 69:
      if (conformance == TerminalConformance::vt400 || conformance == TerminalConformance::vt500) {
        marginMode = true;
        _normalBuffer->marginMode = true;
        _altBuffer->marginMode = true;
      }
      break;
    case 95:
      noClearOnColumnChange = true;
      break;
    case 1000:
    case 1002:
    case 1003:
      mouseMode = mode == 1000   ? MouseMode::vt200
                  : mode == 1002 ? MouseMode::buttonEventTracking
                                 : MouseMode::anyEvent;
      callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
      break;
    case 1004:
      sendFocus = true;
      sendFocusReport();
      break;
    case 1005:
      mouseProtocol = MouseProtocolEncoding::utf8;
      break;
    case 1006:
      mouseProtocol = MouseProtocolEncoding::sgr;
      break;
    case 1015:
      mouseProtocol = MouseProtocolEncoding::urxvt;
      break;
    case 1016:
      mouseProtocol = MouseProtocolEncoding::sgrPixel;
      break;
    case 1007:
      alternateScrollMode = true;
      break;
    case 1034:
      break;
    case 1045:
      reverseWraparoundExtended = true;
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
    keyboardActionMode = true;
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
    sendReceiveMode = true;
    break;
  case 20:
    lineFeedMode = true;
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
      applicationCursor = false;
      break;
    case 3:
      changeColumnMode(80);
      break;
    case 4:
      smoothScroll = false;
      break;
    case 5:
      if (reverseColors) {
        reverseColors = false;
        updateFullScreen();
        callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
      }
      break;
    case 6:
      originMode = false;
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      mouseMode = MouseMode::off;
      callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
      break;
    case 12:
      cursorBlink = false;
      break;
    case 25:
      hideCursor();
      break;
    case 40:
      allow80To132 = false;
      break;
    case 41:
      break;
    case 45:
      reverseWraparound = false;
      break;
    case 47:
      activateNormalBuffer(false);
      normalTail();
      break;
    case 66:
      applicationKeypad = false;
      break;
    case 69:
      marginMode = false;
      _normalBuffer->marginMode = false;
      _altBuffer->marginMode = false;
      _buffer->setMarginLeft(0);
      _buffer->setMarginRight(_cols - 1);
      break;
    case 95:
      noClearOnColumnChange = false;
      break;
    case 1004:
      sendFocus = false;
      break;
    case 1005:
    case 1006:
    case 1015:
    case 1016:
      mouseProtocol = MouseProtocolEncoding::x10;
      break;
    case 1007:
      alternateScrollMode = false;
      break;
    case 1034:
      break;
    case 1045:
      reverseWraparoundExtended = false;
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
    keyboardActionMode = false;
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
    sendReceiveMode = false;
    break;
  case 20:
    lineFeedMode = false;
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
    return byFlag(t.keyboardActionMode);
  case 4:
    return byFlag(t.insertMode);
  case 8:
    return byFlag(t.currentBidiState().supportMode == BidiSupportMode::implicit);
  case 12:
    return byFlag(t.sendReceiveMode);
  case 20:
    return byFlag(t.lineFeedMode);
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
  if (conformance < TerminalConformance::vt300) return;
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
      state = byFlag(applicationCursor);
      break;
    case 2:
      state = 1;
      break;
    case 3:
      state = byFlag(_buffer->cols() == 132);
      break;
    case 4:
      state = byFlag(smoothScroll);
      break;
    case 5:
      state = byFlag(reverseColors);
      break;
    case 6:
      state = byFlag(originMode);
      break;
    case 8:
      state = 1;
      break;
    case 9:
      state = byFlag(mouseMode == MouseMode::x10);
      break;
    case 10:
      state = 4;
      break;
    case 12:
      state = byFlag(cursorBlink);
      break;
    case 13:
    case 14:
      state = 2;
      break;
    case 25:
      state = cursorHidden ? 2 : 1;
      break;
    case 30:
      state = 2;
      break;
    case 40:
      state = byFlag(allow80To132);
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
      state = byFlag(reverseWraparound);
      break;
    case 47:
      state = byFlag(isCurrentBufferAlternate());
      break;
    case 63:
      state = 0;
      break;
    case 66:
      state = byFlag(applicationKeypad);
      break;
    case 69:
      state = byFlag(marginMode);
      break;
    case 95:
      state = byFlag(noClearOnColumnChange);
      break;
    case 1000:
      state = byFlag(mouseMode == MouseMode::vt200);
      break;
    case 1001:
      state = 2;
      break;
    case 1002:
      state = byFlag(mouseMode == MouseMode::buttonEventTracking);
      break;
    case 1003:
      state = byFlag(mouseMode == MouseMode::anyEvent);
      break;
    case 1004:
      state = byFlag(sendFocus);
      break;
    case 1005:
      state = byFlag(mouseProtocol == MouseProtocolEncoding::utf8);
      break;
    case 1006:
      state = byFlag(mouseProtocol == MouseProtocolEncoding::sgr);
      break;
    case 1007:
      state = byFlag(alternateScrollMode);
      break;
    case 1015:
      state = byFlag(mouseProtocol == MouseProtocolEncoding::urxvt);
      break;
    case 1016:
      state = byFlag(mouseProtocol == MouseProtocolEncoding::sgrPixel);
      break;
    case 1034:
      state = 4;
      break;
    case 1045:
      state = byFlag(reverseWraparoundExtended);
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
    if (std::optional<bool> value = readDECPrivateMode(mode)) savedPrivateModes[mode] = *value;
  }
}

void Terminal::cmdRestorePrivateModes(const CsiParameters& pars, Collect) {
  for (std::int64_t mode : pars) {
    if (!contains(savableModes, mode)) continue;
    bool value = false;
    if (auto saved = savedPrivateModes.find(mode); saved != savedPrivateModes.end()) {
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

void Terminal::csiPHandler(const CsiParameters& pars, Collect collect) {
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
    conformance = TerminalConformance::vt100;
    send8bit = false;
    return;
  case 62:
    conformance = TerminalConformance::vt200;
    break;
  case 63:
    conformance = TerminalConformance::vt300;
    break;
  case 64:
    conformance = TerminalConformance::vt400;
    break;
  default:
    conformance = TerminalConformance::vt500;
    break;
  }
  if (pars.size() > 1) send8bit = pars[1] == 0 || pars[1] == 2;
}

} // namespace vantrel
