// ANSI modes (SM/RM), DEC private modes (DECSET/DECRST), their reports (DECRQM), saving and
// restoring private modes (XTSAVE/XTRESTORE), the CSI … p family (DECSTR, DECSCL, DECRQM) and
// the conformance level.
//
// Every mode is one row of `modeRows`: what setting and resetting do, what DECRQM reports, and,
// for the modes XTSAVE keeps, its current value and the value XTRESTORE falls back to. Every
// path below reads the table; none switches over mode numbers.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vantrel {

namespace {

// DECRQM report states.
enum ReportState : int {
  // `requestMode` writes these numbers into its reply unchanged, so they must keep the values the
  // DECRQM reply defines.
  notRecognised = 0,
  reportSet = 1,
  reportReset = 2,
  permanentlySet = 3,
  permanentlyReset = 4
};

int byFlag(bool flag) {
  return flag ? reportSet : reportReset;
}

// Which of set and reset a row handles; the other is logged as unhandled, as a number with no
// row is.
enum class Accepts : std::uint8_t { none, set, reset, both };

} // namespace

// One mode: its number and family, what SM/DECSET and RM/DECRST do (`apply` with true or
// false, for what `accepts` allows), its DECRQM state, and for the modes XTSAVE keeps the
// current value and the value XTRESTORE restores when nothing was saved.
struct ModeRow {
  using Apply = void (*)(Terminal&, bool on);
  using Query = int (*)(Terminal&);
  using Value = bool (*)(const Terminal&);

  // Family and number together form the lookup key; the same number can name different modes, as 4
  // does for IRM and DECSCLM.
  ModeFamily family;
  std::int64_t number;
  std::string_view name;
  // May stay null only while `accepts` is `none`. Callers test `handles` and then call through
  // this pointer without a further check.
  Apply apply = nullptr;
  Accepts accepts = Accepts::none;
  Query query = nullptr;    // nullptr: not recognised
  // Besides taking part in XTSAVE, this is what `readDECPrivateMode` reads, so a mode without it
  // gives no value there even if it has a query.
  Value saved = nullptr;    // nullptr: XTSAVE and XTRESTORE leave the mode alone
  Value restored = nullptr; // nullptr: XTRESTORE resets the mode when nothing was saved

  // With `Accepts::set`, `handles(true)` is true and `handles(false)` is false. `none` matches
  // neither comparison, so such a row can be queried but not changed.
  bool handles(bool on) const {
    return accepts == Accepts::both || accepts == (on ? Accepts::set : Accepts::reset);
  }
};

// What the rows point to; a friend of Terminal so they reach its buffers and bidi state.
struct ModeActions {
  // For modes that are accepted without effect. Having a row with this action keeps the request
  // from being logged as unhandled.
  static void nothing(Terminal&, bool) {}

  // The field is a template argument, so each use in the table becomes an ordinary function whose
  // address fits `Apply`. A mode that needs more than storing one boolean needs its own function
  // instead.
  template <bool TerminalModes::*Field> static void flag(Terminal& t, bool on) {
    t.core().modes.*Field = on;
  }
  template <bool TerminalModes::*Field> static int queryFlag(Terminal& t) {
    return byFlag(t.core().modes.*Field);
  }
  // Serves modes whose answer never changes, including those reported as `notRecognised` although
  // setting them works, such as 1047 to 1049.
  template <int State> static int always(Terminal&) { return State; }

  // A saved mode's report is its current value.
  template <ModeRow::Value Saved> static int querySaved(Terminal& t) { return byFlag(Saved(t)); }
  // Used as the XTRESTORE fallback for DECAWM: with nothing saved, wraparound comes back on, where
  // other modes without a fallback go off.
  static bool alwaysOn(const Terminal&) { return true; }

  // ----- ANSI ------------------------------------------------------------------------------

  static void insertMode(Terminal& t, bool on) { t.core().setInsertMode(on); }
  // Copies the current state, changes one field and hands the whole back, so the other bidi
  // settings survive. The property constant tells `applyBidiUpdate` which part changed. The box
  // mirroring and autodetection actions follow the same pattern.
  static void bidiSupport(Terminal& t, bool on) {
    BidiPresentationState state = t.core().currentBidiState();
    state.supportMode = on ? BidiSupportMode::implicit : BidiSupportMode::explicitMode;
    t.applyBidiUpdate(state, Terminal::bidiSupportMode);
  }
  static int queryBidiSupport(Terminal& t) {
    return byFlag(t.core().currentBidiState().supportMode == BidiSupportMode::implicit);
  }

  // ----- DEC private -----------------------------------------------------------------------

  // DECANM only has a set side here: it designates the default sets into G0–G3.
  static void ansiCharsets(Terminal& t, bool) {
    // The boolean is ignored because the row accepts just the set side, so a reset never gets
    // here.
    for (std::uint8_t slot = 0; slot < 4; ++slot) t.core().setgCharset(slot, nullptr);
  }
  static void columns(Terminal& t, bool on) { t.changeColumnMode(on ? 132 : 80); }
  // Derived from the actual width and not from a remembered request: a buffer 132 columns wide
  // reports set however it got that width, and one of 100 columns reports reset.
  static int queryColumns(Terminal& t) { return byFlag(t.buffer().cols() == 132); }
  static void reverseColors(Terminal& t, bool on) {
    // Leaving early when nothing changes avoids a full redraw and a needless `colorChanged` call.
    if (t.core().modes.reverseColors == on) return;
    t.core().modes.reverseColors = on;
    t.core().updateFullScreen();
    t.callDelegate([&](TerminalDelegate& d) { d.colorChanged(t, std::nullopt); });
  }
  // The flag is held in three places: the mode record, which queries and XTSAVE read, and both
  // buffers. They have to be written together, or switching screens could change the wrapping
  // behaviour.
  static void wraparound(Terminal& t, bool on) {
    t.core().modes.wraparound = on;
    t.core().normalBuffer().wraparound = on;
    t.core().altBuffer().wraparound = on;
  }
  static bool savedWraparound(const Terminal& t) { return t.core().modes.wraparound; }

  // The tracking modes share one field, so they replace each other. After setting 1000 and then
  // 1003, just 1003 reports set, and resetting either number turns tracking off altogether.
  template <MouseMode Mode> static void mouseTracking(Terminal& t, bool on) {
    t.core().mouse.mouseMode = on ? Mode : MouseMode::off;
    t.callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(t); });
  }
  template <MouseMode Mode> static int queryMouseTracking(Terminal& t) {
    return byFlag(t.core().mouse.mouseMode == Mode);
  }
  // The encodings share one field in the same way, and resetting whichever number falls back to
  // the x10 encoding, not to the one in use before.
  template <MouseProtocolEncoding Encoding> static void mouseEncoding(Terminal& t, bool on) {
    t.core().mouse.mouseProtocol = on ? Encoding : MouseProtocolEncoding::x10;
  }
  template <MouseProtocolEncoding Encoding> static int queryMouseEncoding(Terminal& t) {
    return byFlag(t.core().mouse.mouseProtocol == Encoding);
  }

  // Modes only remembered so DECRQM can echo them.
  template <std::int64_t Mode> static void reportedOnly(Terminal& t, bool on) {
    // The list holds a mode at most once. The presence test before adding keeps that true, which
    // is why erasing a single entry is enough to reset the mode.
    auto& reported = t.reportedOnly.decModes;
    const bool present = t.reportedOnly.containsMode(Mode);
    if (on && !present) reported.push_back(Mode);
    if (!on && present) reported.erase(std::find(reported.begin(), reported.end(), Mode));
  }
  template <std::int64_t Mode> static bool savedReportedOnly(const Terminal& t) {
    return t.reportedOnly.containsMode(Mode);
  }

  static void cursorVisible(Terminal& t, bool on) {
    if (on)
      t.showCursor();
    else
      t.hideCursor();
  }
  // The stored flag has the opposite sense, so the answer is swapped here and `queryFlag` cannot
  // be used for this mode.
  static int queryCursorVisible(Terminal& t) {
    return t.core().modes.cursorHidden ? reportReset : reportSet;
  }

  // After either screen is made current: redraw its edges, show the cursor, tell the delegate.
  static void screenSwitched(Terminal& t) {
    // Showing the cursor is part of every switch made through here, so a program that hid it with
    // mode 25 has to hide it again afterwards. The delegate is told last, when the new buffer is
    // already in place.
    t.core().updateRange(0);
    t.core().updateRange(t.rows() - 1);
    t.showCursor();
    t.callDelegate([&](TerminalDelegate& d) { d.bufferActivated(t); });
  }
  // `clearOnLeaving` has no effect on entry. It is the sole difference between modes 47 and 1047.
  static void alternateScreen(Terminal& t, bool on, bool clearOnLeaving) {
    if (on)
      t.core().activateAltBuffer(std::nullopt);
    else
      t.core().activateNormalBuffer(clearOnLeaving);
    screenSwitched(t);
  }
  static void alternateScreenKept(Terminal& t, bool on) { alternateScreen(t, on, false); }   // 47
  static void alternateScreenCleared(Terminal& t, bool on) { alternateScreen(t, on, true); } // 1047
  // Looks at which buffer is current, so mode 47 reports set even when the program entered the
  // alternate screen through 1047 or 1049.
  static int queryAlternateScreen(Terminal& t) {
    return byFlag(t.core().isCurrentBufferAlternate());
  }
  static void saveOrRestoreCursor(Terminal& t, bool on) {
    if (on)
      t.controlFunctions().saveCursor();
    else
      t.controlFunctions().restoreCursor();
  }
  // Combines the cursor save of 1048 with the screen switch of 1047, in an order that makes the
  // saved position belong to the normal screen.
  static void alternateScreenWithCursor(Terminal& t, bool on) { // 1049
    if (on) {
      // The cursor is saved while the earlier screen is still current; after the switch it would
      // be the alternate screen's position that got saved.
      t.controlFunctions().saveCursor();
      alternateScreen(t, true, false);
    } else {
      // Leaving does not go through `alternateScreen`, because the restore has to fall between the
      // switch and the notification: the normal buffer must be current to receive the cursor, and
      // the delegate should see it already in place.
      t.core().activateNormalBuffer(true);
      t.controlFunctions().restoreCursor();
      screenSwitched(t);
    }
  }

  // DECLRMM is only honoured from the VT400 level on; resetting it also drops the margins.
  static void leftRightMargins(Terminal& t, bool on) {
    // Below VT400 the request is dropped without a trace: `applyDECPrivateMode` still returns
    // true, so nothing is logged, and a later query reports reset.
    if (on) {
      if (t.core().reports.conformance >= TerminalConformance::vt400)
        t.core().modes.marginMode = true;
      return;
    }
    // Resetting works at every conformance level. The margins go back to the full width, columns 0
    // and 79 on an 80-column terminal.
    t.core().modes.marginMode = false;
    t.buffer().setMarginLeft(0);
    t.buffer().setMarginRight(t.cols() - 1);
  }

  static void focusReports(Terminal& t, bool on) {
    // Setting the mode also sends the current state at once, so the program does not have to wait
    // for the next focus change to learn it. Modes 2033 and 2048 do the same with visibility and
    // size.
    t.core().modes.sendFocus = on;
    if (on) t.core().sendFocusReport();
  }

  static void bidiArrowKeySwap(Terminal& t, bool on) { t.core().modes.bidiArrowKeySwap = on; }
  static bool savedBidiArrowKeySwap(const Terminal& t) { return t.core().modes.bidiArrowKeySwap; }
  // XTRESTORE falls back to the configured option, so with nothing saved the mode returns to what
  // the host chose and not simply to off. The initial values for box mirroring and autodetection
  // serve the same purpose.
  static bool initialBidiArrowKeySwap(const Terminal& t) {
    return t.core().options().initialBidiArrowKeySwap;
  }
  static void backarrowKey(Terminal& t, bool on) { t.core().modes.backarrowKeyMode = on; }
  static bool savedBackarrowKey(const Terminal& t) { return t.core().modes.backarrowKeyMode; }
  static void bracketedPaste(Terminal& t, bool on) { t.core().modes.bracketedPasteMode = on; }
  static bool savedBracketedPaste(const Terminal& t) { return t.core().modes.bracketedPasteMode; }

  static void synchronizedOutput(Terminal& t, bool on) {
    if (on)
      t.core().beginSynchronizedOutput();
    else
      t.core().endSynchronizedOutput();
  }
  // Asks the core whether an update is in progress instead of keeping a separate flag, so queries
  // and XTSAVE see the live state.
  static bool savedSynchronizedOutput(const Terminal& t) {
    return t.core().synchronizedOutputActive();
  }

  static void colorSchemeUpdates(Terminal& t, bool on) {
    t.core().reports.colorSchemeUpdatesEnabled = on;
  }
  static bool savedColorSchemeUpdates(const Terminal& t) {
    return t.core().reports.colorSchemeUpdatesEnabled;
  }
  // The flag is stored before the report is requested; resetting sends nothing.
  static void visibilityReports(Terminal& t, bool on) {
    t.core().reports.visibilityReportsEnabled = on;
    if (on) t.core().reportTerminalVisibility();
  }
  static bool savedVisibilityReports(const Terminal& t) {
    return t.core().reports.visibilityReportsEnabled;
  }
  // Setting the mode again while it is on requests another size report, since there is no check
  // for an unchanged value.
  static void inBandSizeReports(Terminal& t, bool on) {
    t.core().reports.inBandSizeReportsEnabled = on;
    if (on) t.core().reportInBandSizeIfAvailable();
  }
  static bool savedInBandSizeReports(const Terminal& t) {
    return t.core().reports.inBandSizeReportsEnabled;
  }

  static void boxMirroring(Terminal& t, bool on) {
    BidiPresentationState state = t.core().currentBidiState();
    state.boxMirroring = on;
    t.applyBidiUpdate(state, Terminal::bidiBoxMirroring);
  }
  static bool savedBoxMirroring(const Terminal& t) {
    return t.core().currentBidiState().boxMirroring;
  }
  static bool initialBoxMirroring(const Terminal& t) {
    return t.core().options().initialBidiState.boxMirroring;
  }
  static void bidiAutodetect(Terminal& t, bool on) {
    BidiPresentationState state = t.core().currentBidiState();
    state.autodetectDirection = on;
    t.applyBidiUpdate(state, Terminal::bidiAutodetect);
  }
  static bool savedBidiAutodetect(const Terminal& t) {
    return t.core().currentBidiState().autodetectDirection;
  }
  static bool initialBidiAutodetect(const Terminal& t) {
    return t.core().options().initialBidiState.autodetectDirection;
  }

  // Resetting skips the refresh and just clears the flag.
  static void kittyPasteEvents(Terminal& t, bool on) {
    // Setting asks the clipboard code to (create and) refresh its host capabilities first.
    if (on) t.refreshKittyClipboardCapabilities();
    t.core().reports.kittyPasteEventsEnabled = on;
  }
  static bool savedKittyPasteEvents(const Terminal& t) {
    return t.core().reports.kittyPasteEventsEnabled;
  }
  // Paste events are only offered when both the policy and the host allow reading and writing
  // the standard clipboard.
  static int queryKittyPasteEvents(Terminal& t) {
    // Both low bits must be present. A raw value of 1 gives 1 & 3 = 1 and fails, while 7 gives 7 &
    // 3 = 3 and passes.
    constexpr std::uint8_t bothStandard = 3;
    const bool policy =
        (t.core().options().kittyClipboardPolicy.rawValue & bothStandard) == bothStandard;
    // The policy is tested first because it needs no call to the host. A refusal by either side is
    // reported as an unknown mode, so the program sees the feature as absent and not merely
    // switched off.
    if (!policy) return notRecognised;
    // A query is not purely a read here: it refreshes the capabilities so that the answer reflects
    // the host as it is now.
    t.refreshKittyClipboardCapabilities();
    // Starts as false so that the mode counts as not offered unless the delegate call says
    // otherwise.
    bool host = false;
    t.callDelegate([&](TerminalDelegate& d) {
      host = (d.kittyClipboardCapabilities(t).rawValue & bothStandard) == bothStandard;
    });
    if (!host) return notRecognised;
    return byFlag(t.core().reports.kittyPasteEventsEnabled);
  }
};

namespace {

using A = ModeActions;
using M = TerminalModes;
constexpr ModeFamily ansi = ModeFamily::ansi;
constexpr ModeFamily dec = ModeFamily::dec;
constexpr Accepts both = Accepts::both;
constexpr Accepts none = Accepts::none;

// Sorted by family, then number.
constexpr ModeRow modeRows[] = {
    // family, number, name, apply, accepts, query, saved, restored
    {ansi, 1, "GATM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 2, "KAM", A::flag<&M::keyboardActionMode>, both, A::queryFlag<&M::keyboardActionMode>},
    {ansi, 3, "CRM", nullptr, none, A::always<reportReset>},
    {ansi, 4, "IRM", A::insertMode, both, A::queryFlag<&M::insertMode>},
    {ansi, 5, "SRTM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 7, "VEM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 8, "BDSM", A::bidiSupport, both, A::queryBidiSupport},
    {ansi, 10, "HEM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 11, "PUM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 12, "SRM", A::flag<&M::sendReceiveMode>, both, A::queryFlag<&M::sendReceiveMode>},
    {ansi, 13, "FEAM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 14, "FETM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 15, "MATM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 16, "TTM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 17, "SATM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 18, "TSM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 19, "EBM", nullptr, none, A::always<permanentlyReset>},
    {ansi, 20, "LNM", A::flag<&M::lineFeedMode>, both, A::queryFlag<&M::lineFeedMode>},

    {dec, 1, "DECCKM", A::flag<&M::applicationCursor>, both, A::queryFlag<&M::applicationCursor>},
    {dec, 2, "DECANM", A::ansiCharsets, Accepts::set, A::always<reportSet>},
    {dec, 3, "DECCOLM", A::columns, both, A::queryColumns},
    {dec, 4, "DECSCLM", A::flag<&M::smoothScroll>, both, A::queryFlag<&M::smoothScroll>},
    {dec, 5, "DECSCNM", A::reverseColors, both, A::queryFlag<&M::reverseColors>},
    {dec, 6, "DECOM", A::flag<&M::originMode>, both, A::queryFlag<&M::originMode>},
    {dec, 7, "DECAWM", A::wraparound, both, A::querySaved<A::savedWraparound>, A::savedWraparound,
     A::alwaysOn},
    {dec, 8, "DECARM", nullptr, none, A::always<reportSet>},
    {dec, 9, "X10 mouse", A::mouseTracking<MouseMode::x10>, both,
     A::queryMouseTracking<MouseMode::x10>},
    {dec, 10, "show toolbar", nullptr, none, A::always<permanentlyReset>},
    {dec, 12, "cursor blink", A::flag<&M::cursorBlink>, both, A::queryFlag<&M::cursorBlink>},
    {dec, 13, "cursor blink (menu)", nullptr, none, A::always<reportReset>},
    {dec, 14, "cursor blink (XOR)", nullptr, none, A::always<reportReset>},
    {dec, 18, "DECPFF", A::reportedOnly<18>, both, A::querySaved<A::savedReportedOnly<18>>,
     A::savedReportedOnly<18>},
    {dec, 19, "DECPEX", A::reportedOnly<19>, both, A::querySaved<A::savedReportedOnly<19>>,
     A::savedReportedOnly<19>},
    {dec, 25, "DECTCEM", A::cursorVisible, both, A::queryCursorVisible},
    {dec, 30, "scrollbar", nullptr, none, A::always<reportReset>},
    {dec, 35, "font shifting", A::reportedOnly<35>, both, A::querySaved<A::savedReportedOnly<35>>,
     A::savedReportedOnly<35>},
    {dec, 40, "allow 80/132", A::flag<&M::allow80To132>, both, A::queryFlag<&M::allow80To132>},
    {dec, 41, "more(1) fix", A::nothing, Accepts::reset, A::always<reportReset>},
    {dec, 42, "DECNRCM", A::reportedOnly<42>, both, A::querySaved<A::savedReportedOnly<42>>,
     A::savedReportedOnly<42>},
    {dec, 44, "margin bell", nullptr, none, A::always<permanentlyReset>},
    {dec, 45, "reverse wraparound", A::flag<&M::reverseWraparound>, both,
     A::queryFlag<&M::reverseWraparound>},
    {dec, 46, "logging", nullptr, none, A::always<permanentlyReset>},
    {dec, 47, "alternate screen", A::alternateScreenKept, both, A::queryAlternateScreen},
    {dec, 60, "DECHCCM", A::nothing, both, A::always<permanentlyReset>},
    {dec, 63, "DECRLM", A::nothing, Accepts::set, A::always<notRecognised>},
    {dec, 66, "DECNKM", A::flag<&M::applicationKeypad>, both, A::queryFlag<&M::applicationKeypad>},
    {dec, 67, "DECBKM", A::backarrowKey, both, A::querySaved<A::savedBackarrowKey>,
     A::savedBackarrowKey},
    {dec, 69, "DECLRMM", A::leftRightMargins, both, A::queryFlag<&M::marginMode>},
    {dec, 80, "DECSDM", nullptr, none, A::always<permanentlyReset>},
    {dec, 95, "DECNCSM", A::flag<&M::noClearOnColumnChange>, both,
     A::queryFlag<&M::noClearOnColumnChange>},
    {dec, 117, "DECECM", A::nothing, both, A::always<permanentlyReset>},
    {dec, 1000, "mouse press and release", A::mouseTracking<MouseMode::vt200>, both,
     A::queryMouseTracking<MouseMode::vt200>},
    {dec, 1001, "mouse highlight", nullptr, none, A::always<reportReset>},
    {dec, 1002, "mouse button motion", A::mouseTracking<MouseMode::buttonEventTracking>, both,
     A::queryMouseTracking<MouseMode::buttonEventTracking>},
    {dec, 1003, "mouse any motion", A::mouseTracking<MouseMode::anyEvent>, both,
     A::queryMouseTracking<MouseMode::anyEvent>},
    {dec, 1004, "focus reports", A::focusReports, both, A::queryFlag<&M::sendFocus>},
    {dec, 1005, "UTF-8 mouse", A::mouseEncoding<MouseProtocolEncoding::utf8>, both,
     A::queryMouseEncoding<MouseProtocolEncoding::utf8>},
    {dec, 1006, "SGR mouse", A::mouseEncoding<MouseProtocolEncoding::sgr>, both,
     A::queryMouseEncoding<MouseProtocolEncoding::sgr>},
    {dec, 1007, "alternate scroll", A::flag<&M::alternateScrollMode>, both,
     A::queryFlag<&M::alternateScrollMode>},
    {dec, 1015, "urxvt mouse", A::mouseEncoding<MouseProtocolEncoding::urxvt>, both,
     A::queryMouseEncoding<MouseProtocolEncoding::urxvt>},
    {dec, 1016, "SGR pixel mouse", A::mouseEncoding<MouseProtocolEncoding::sgrPixel>, both,
     A::queryMouseEncoding<MouseProtocolEncoding::sgrPixel>},
    {dec, 1034, "eight-bit meta", A::nothing, both, A::always<permanentlyReset>},
    {dec, 1045, "extended reverse wraparound", A::flag<&M::reverseWraparoundExtended>, both,
     A::queryFlag<&M::reverseWraparoundExtended>},
    {dec, 1047, "alternate screen, cleared on leaving", A::alternateScreenCleared, both,
     A::always<notRecognised>},
    {dec, 1048, "save cursor", A::saveOrRestoreCursor, both, A::always<notRecognised>},
    {dec, 1049, "alternate screen and cursor", A::alternateScreenWithCursor, both,
     A::always<notRecognised>},
    {dec, 1243, "bidi arrow key swap", A::bidiArrowKeySwap, both,
     A::querySaved<A::savedBidiArrowKeySwap>, A::savedBidiArrowKeySwap, A::initialBidiArrowKeySwap},
    {dec, 2004, "bracketed paste", A::bracketedPaste, both, A::querySaved<A::savedBracketedPaste>,
     A::savedBracketedPaste},
    {dec, 2026, "synchronized output", A::synchronizedOutput, both,
     A::querySaved<A::savedSynchronizedOutput>, A::savedSynchronizedOutput},
    {dec, 2027, "grapheme clusters", A::nothing, both, A::always<permanentlySet>},
    {dec, 2031, "colour scheme updates", A::colorSchemeUpdates, both,
     A::querySaved<A::savedColorSchemeUpdates>, A::savedColorSchemeUpdates},
    {dec, 2033, "visibility reports", A::visibilityReports, both,
     A::querySaved<A::savedVisibilityReports>, A::savedVisibilityReports},
    {dec, 2048, "in-band size reports", A::inBandSizeReports, both,
     A::querySaved<A::savedInBandSizeReports>, A::savedInBandSizeReports},
    {dec, 2500, "box mirroring", A::boxMirroring, both, A::querySaved<A::savedBoxMirroring>,
     A::savedBoxMirroring, A::initialBoxMirroring},
    {dec, 2501, "bidi autodetection", A::bidiAutodetect, both,
     A::querySaved<A::savedBidiAutodetect>, A::savedBidiAutodetect, A::initialBidiAutodetect},
    {dec, 5522, "clipboard paste events", A::kittyPasteEvents, both, A::queryKittyPasteEvents,
     A::savedKittyPasteEvents},
};

// Compares the family first and the number second, the same order the table is checked against
// below. `std::lower_bound` depends on the two agreeing.
constexpr bool rowBefore(const ModeRow& row, std::pair<ModeFamily, std::int64_t> key) {
  return std::pair(row.family, row.number) < key;
}

// A row added out of order fails to compile instead of making lookups miss. Two rows with the same
// family and number would still pass, as equal neighbours count as sorted; `findMode` would then
// return the first of them.
static_assert(std::is_sorted(std::begin(modeRows), std::end(modeRows),
                             [](const ModeRow& a, const ModeRow& b) {
                               return std::pair(a.family, a.number) < std::pair(b.family, b.number);
                             }),
              "mode rows are looked up by binary search");

// Returns null for a number with no row, which callers treat as an unknown mode.
const ModeRow* findMode(ModeFamily family, std::int64_t number) {
  const auto key = std::pair(family, number);
  const ModeRow* row = std::lower_bound(std::begin(modeRows), std::end(modeRows), key, rowBefore);
  // `lower_bound` gives the first row not before the key, which need not be a match. DEC mode 11
  // lands on the row for 12, ANSI mode 21 lands on the first DEC row, and a DEC number above 5522
  // lands on the end, which must be tested before the row is read.
  if (row == std::end(modeRows) || row->family != family || row->number != number) return nullptr;
  return row;
}

} // namespace

// A linear search is enough, as the list can hold no more than the few modes whose rows use
// `reportedOnly`.
bool Terminal::ReportedOnlyState::containsMode(std::int64_t mode) const {
  return std::find(decModes.begin(), decModes.end(), mode) != decModes.end();
}

// ----- Set and reset ---------------------------------------------------------------------------

bool Terminal::applyDECPrivateMode(std::int64_t mode, bool value) {
  // The result says whether a row took the request, not whether the mode changed. False means
  // there is no row, or the row does not accept this direction, as when resetting DECANM.
  const ModeRow* row = findMode(ModeFamily::dec, mode);
  if (!row || !row->handles(value)) return false;
  row->apply(*this, value);
  return true;
}

void TerminalControlFunctions::setMode(ModeFamily family, std::int64_t mode) {
  changeMode(mode, family, true);
}
void TerminalControlFunctions::resetMode(ModeFamily family, std::int64_t mode) {
  changeMode(mode, family, false);
}

// Both directions of both families meet here. DEC modes go through `applyDECPrivateMode`, the
// entry point that restoring also uses, while ANSI modes are looked up directly.
void TerminalControlFunctions::changeMode(std::int64_t mode, ModeFamily family, bool on) {
  if (family == ModeFamily::dec) {
    if (_terminal.applyDECPrivateMode(mode, on)) return;
    _core.logInfo(std::string(on ? "Unhandled DEC Private Mode Set (DECSET) with "
                                 : "Unhandled DEC Private Mode Reset (DECRST) with ") +
                  std::to_string(mode));
    return;
  }
  // For ANSI modes a message is logged just for an unhandled set; an unhandled reset passes
  // silently.
  const ModeRow* row = findMode(ModeFamily::ansi, mode);
  if (row && row->handles(on)) {
    row->apply(_terminal, on);
  } else if (on) {
    _core.logInfo("Unhandled verbatim setMode with " + std::to_string(mode) + " and []");
  }
}

// ----- Reports ---------------------------------------------------------------------------------

std::optional<bool> Terminal::readDECPrivateMode(std::int64_t mode) {
  // Absent for modes outside the XTSAVE group, even when they are otherwise supported, such as 25.
  // Use the report state to ask about those.
  const ModeRow* row = findMode(ModeFamily::dec, mode);
  if (!row || !row->saved) return std::nullopt;
  return row->saved(*this);
}

// Absent means the table has no row for the number. That differs from a value of 0, which a known
// mode such as 1049 gives on purpose.
std::optional<int> Terminal::decPrivateModeReportState(std::int64_t mode) {
  const ModeRow* row = findMode(ModeFamily::dec, mode);
  if (!row || !row->query) return std::nullopt;
  return row->query(*this);
}

void TerminalControlFunctions::requestMode(ModeFamily family, std::int64_t mode) {
  // DECRQM belongs to the VT300 level, so at a lower one the request gets no reply at all.
  if (_core.reports.conformance < TerminalConformance::vt300) return;
  const bool decMode = family == ModeFamily::dec;
  const ModeRow* row = findMode(family, mode);
  // An unknown number is still answered, with state 0, so a program waiting for the reply is not
  // left hanging.
  const int state = row && row->query ? row->query(_terminal) : notRecognised;
  // The reply repeats the question mark for DEC modes alone. Asking about DEC mode 2027 gives
  // `?2027;3$y` after the introducer, and ANSI mode 4 with insert mode off gives `4;2$y`.
  _core.sendResponse(_core.csiIntroducer() + (decMode ? "?" : "") + std::to_string(mode) + ";" +
                     std::to_string(state) + "$y");
}

// ----- Saving and restoring private modes -------------------------------------------------------

void TerminalControlFunctions::savePrivateMode(std::int64_t mode) {
  // There is one slot per mode, not a stack, so saving twice keeps just the later value. Modes
  // without a `saved` reader are skipped, leaving no entry behind.
  if (std::optional<bool> value = _terminal.readDECPrivateMode(mode))
    _core.modes.savedPrivateModes[mode] = *value;
}

// Picks the value in three steps: the saved one, else the row's fallback, else off. With nothing
// saved, mode 7 comes back on through `alwaysOn`, mode 2500 takes the configured option and mode
// 2004 goes off.
void TerminalControlFunctions::restorePrivateMode(std::int64_t mode) {
  const ModeRow* row = findMode(ModeFamily::dec, mode);
  if (!row || !row->saved) return;
  bool value = false;
  // The entry is read but not removed, so restoring again without a new save gives the same value.
  if (auto saved = _core.modes.savedPrivateModes.find(mode);
      saved != _core.modes.savedPrivateModes.end())
    value = saved->second;
  else if (row->restored)
    value = row->restored(_terminal);
  // Restoring runs the same action as an explicit set or reset, side effects included: bringing
  // 2048 back on also requests a size report. The rows with a `saved` reader accept both
  // directions, and a new one must too, or the restore would be ignored without a message.
  _terminal.applyDECPrivateMode(mode, value);
}

// ----- Bidi ------------------------------------------------------------------------------------

void Terminal::applyBidiUpdate(BidiPresentationState state, std::uint8_t properties) {
  // Makes the state current and the default of both buffers, whichever of them is showing, so that
  // the two screens do not drift apart.
  _core.currentBidiState() = state;
  _core.normalBuffer().defaultBidiState = state;
  _core.altBuffer().defaultBidiState = state;
  // This call receives just the changed properties and not the state, so the assignments above
  // have to come first. The full redraw follows once the new state is applied.
  applyCurrentBidiStateAtParagraphStart(properties);
  _core.updateFullScreen();
}

// ----- Conformance level ------------------------------------------------------------------------

void TerminalControlFunctions::setConformanceLevel(const CsiParameters& pars) {
  // Without a first parameter neither the level nor the control width changes.
  if (pars.empty()) return;
  switch (pars[0]) {
  // Level 1 has no 8-bit controls, so this case returns before the second parameter is looked at
  // and forces 7-bit replies.
  case 61:
    _core.reports.conformance = TerminalConformance::vt100;
    _core.reports.send8bit = false;
    return;
  case 62:
    _core.reports.conformance = TerminalConformance::vt200;
    break;
  // From this level on `requestMode` answers; after a switch to 62 it stays silent.
  case 63:
    _core.reports.conformance = TerminalConformance::vt300;
    break;
  // The lowest level at which `leftRightMargins` lets DECLRMM be set.
  case 64:
    _core.reports.conformance = TerminalConformance::vt400;
    break;
  // Takes every other value, 65 as well as numbers that name no level, so an unexpected parameter
  // selects the highest level instead of being ignored.
  default:
    _core.reports.conformance = TerminalConformance::vt500;
    break;
  }
  // A second parameter of 0 or 2 selects 8-bit controls and another value, normally 1, selects
  // 7-bit. So `64;1` gives VT400 with 7-bit replies, while `64` alone leaves the width as it was.
  if (pars.size() > 1) _core.reports.send8bit = pars[1] == 0 || pars[1] == 2;
}

} // namespace vantrel
