// The control functions by meaning: what a control byte, escape sequence, control sequence or
// OSC string asks the terminal to do, with its parameters already read. The dispatch tables
// (TerminalDispatch) choose the function from the leader, intermediates and final byte and
// convert the protocol's 1-based numbers and defaults once, so an implementation receives
// 0-based positions and counts of at least one. TerminalControlFunctions implements it; tests use
// a recorder to check the road from bytes to calls without a terminal.
//
// Each function carries its mnemonic beside it. Functions whose parameters are a list that the
// function itself reads (renditions, window operations, rectangles) receive the list.
#pragma once

#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace vantrel {

// Which of SM/RM and DECSET/DECRST a mode number belongs to.
enum class ModeFamily : std::uint8_t { ansi, dec };

// Called on the parse thread with the terminal lock held, like the parser sink.
class ControlFunctions {
public:
  virtual ~ControlFunctions() = default;

  // ----- C0 and C1 controls -----
  virtual void bell() = 0;             // BEL
  virtual void backspace() = 0;        // BS
  virtual void horizontalTab() = 0;    // HT
  virtual void lineFeed() = 0;         // LF, VT, FF
  virtual void carriageReturn() = 0;   // CR
  virtual void shiftOut() = 0;         // SO
  virtual void shiftIn() = 0;          // SI
  virtual void index() = 0;            // IND
  virtual void nextLine() = 0;         // NEL
  virtual void horizontalTabSet() = 0; // HTS

  // ----- Escape sequences -----
  virtual void backIndex() = 0;                            // DECBI
  virtual void saveCursor() = 0;                           // DECSC
  virtual void restoreCursor() = 0;                        // DECRC
  virtual void forwardIndex() = 0;                         // DECFI
  virtual void keypadApplicationMode() = 0;                // DECKPAM
  virtual void keypadNumericMode() = 0;                    // DECKPNM
  virtual void reverseIndex() = 0;                         // RI
  virtual void startProtectedArea() = 0;                   // SPA
  virtual void endProtectedArea() = 0;                     // EPA
  virtual void identifyDevice() = 0;                       // DECID
  virtual void fullReset() = 0;                            // RIS
  virtual void invokeCharacterSet(std::uint8_t level) = 0; // LS1R, LS2, LS2R, LS3, LS3R
  virtual void sevenBitControls() = 0;                     // S7C1T
  virtual void eightBitControls() = 0;                     // S8C1T
  virtual void doubleHeightLineTop() = 0;                  // DECDHL (top half)
  virtual void doubleHeightLineBottom() = 0;               // DECDHL (bottom half)
  virtual void singleWidthLine() = 0;                      // DECSWL
  virtual void doubleWidthLine() = 0;                      // DECDWL
  virtual void screenAlignmentPattern() = 0;               // DECALN
  virtual void selectDefaultCharacterSet() = 0;            // DOCS (ESC % @, ESC % G)
  // ESC ( 0 and kin: the intermediate names the slot; false when no set has that final.
  virtual bool designateCharacterSet(std::uint8_t slot, std::uint8_t final) = 0; // SCS

  // ----- Cursor -----
  virtual void cursorUp(Count count) = 0;                                // CUU
  virtual void cursorDown(Count count) = 0;                              // CUD
  virtual void cursorForward(Count count) = 0;                           // CUF
  virtual void cursorBackward(Count count) = 0;                          // CUB
  virtual void cursorNextLine(Count count) = 0;                          // CNL
  virtual void cursorPrecedingLine(Count count) = 0;                     // CPL
  virtual void cursorCharacterAbsolute(ColumnOffset column) = 0;         // CHA
  virtual void cursorPosition(LineOffset line, ColumnOffset column) = 0; // CUP, HVP
  virtual void characterPositionAbsolute(ColumnOffset column) = 0;       // HPA
  virtual void characterPositionRelative(Count count) = 0;               // HPR
  virtual void linePositionAbsolute(LineOffset line) = 0;                // VPA
  virtual void linePositionRelative(Count count) = 0;                    // VPR
  virtual void cursorForwardTab(Count count) = 0;                        // CHT
  virtual void cursorBackwardTab(Count count) = 0;                       // CBT
  virtual void tabClear(std::int64_t selector) = 0;                      // TBC
  virtual void saveCursorPosition() = 0;                                 // SCOSC
  virtual void restoreCursorPosition() = 0;                              // SCORC

  // ----- Editing, erasing and scrolling -----
  virtual void insertCharacters(Count count) = 0;                  // ICH
  virtual void deleteCharacters(Count count) = 0;                  // DCH
  virtual void eraseCharacters(Count count) = 0;                   // ECH
  virtual void repeatPrecedingCharacter(Count count) = 0;          // REP
  virtual void insertLines(Count count) = 0;                       // IL
  virtual void deleteLines(Count count) = 0;                       // DL
  virtual void insertColumns(Count count) = 0;                     // DECIC
  virtual void deleteColumns(Count count) = 0;                     // DECDC
  virtual void scrollUp(Count count) = 0;                          // SU
  virtual void scrollDown(Count count) = 0;                        // SD
  virtual void eraseInDisplay(std::int64_t selector) = 0;          // ED
  virtual void selectiveEraseInDisplay(std::int64_t selector) = 0; // DECSED
  virtual void eraseInLine(std::int64_t selector) = 0;             // EL
  virtual void selectiveEraseInLine(std::int64_t selector) = 0;    // DECSEL
  // Bottom absent: the last line of the screen.
  virtual void setTopBottomMargins(LineOffset top, std::optional<LineOffset> bottom) = 0; // DECSTBM
  // CSI s is DECSLRM while left/right margin mode is on, else SCOSC; the dispatch asks.
  virtual bool leftRightMarginMode() = 0;
  // Right absent: the last column.
  virtual void setLeftRightMargins(ColumnOffset left,
                                   std::optional<ColumnOffset> right) = 0; // DECSLRM

  // ----- Rendition, modes and character protection -----
  virtual void selectGraphicRendition(const CsiParameters& parameters) = 0; // SGR
  virtual void pushGraphicRendition(const CsiParameters& parameters) = 0;   // XTPUSHSGR
  virtual void popGraphicRendition(const CsiParameters& parameters) = 0;    // XTPOPSGR
  virtual void setMode(ModeFamily family, std::int64_t mode) = 0;           // SM, DECSET
  virtual void resetMode(ModeFamily family, std::int64_t mode) = 0;         // RM, DECRST
  virtual void requestMode(ModeFamily family, std::int64_t mode) = 0;       // DECRQM
  virtual void savePrivateMode(std::int64_t mode) = 0;                      // XTSAVE
  virtual void restorePrivateMode(std::int64_t mode) = 0;                   // XTRESTORE
  virtual void softReset() = 0;                                             // DECSTR
  virtual void setConformanceLevel(const CsiParameters& parameters) = 0;    // DECSCL
  virtual void selectCharacterProtection(std::int64_t selector) = 0;        // DECSCA
  virtual void selectAttributeChangeExtent(std::int64_t selector) = 0;      // DECSACE
  virtual void setCursorStyle(std::int64_t selector) = 0;                   // DECSCUSR
  virtual void selectPresentationDirection(std::int64_t selector) = 0;      // SPD
  virtual void selectCharacterPath(std::int64_t selector) = 0;              // SCP
  virtual void setShiftEscape(std::int64_t selector) = 0;                   // XTSHIFTESCAPE

  // ----- Reports -----
  virtual void primaryDeviceAttributes(std::int64_t selector) = 0;   // DA1
  virtual void secondaryDeviceAttributes(std::int64_t selector) = 0; // DA2
  virtual void deviceStatusReport(std::int64_t selector) = 0;        // DSR
  // The identifier is the second parameter, which the checksum report (63) echoes.
  virtual void privateDeviceStatusReport(std::int64_t selector, std::int64_t identifier) = 0; // DSR
  virtual void reportVersion() = 0; // XTVERSION

  // ----- Window, titles and keyboard -----
  virtual void windowOperation(const CsiParameters& parameters) = 0; // XTWINOPS
  virtual void setTitleModes(const CsiParameters& parameters) = 0;   // XTSMTITLE
  virtual void resetTitleModes(const CsiParameters& parameters) = 0; // XTRMTITLE
  virtual void setLinesPerScreen(std::int64_t lines) = 0;            // DECSNLS
  virtual void queryKeyboardFlags() = 0;                             // CSI ? u
  virtual void pushKeyboardFlags(std::int64_t flags) = 0;            // CSI > u
  virtual void popKeyboardFlags(Count count) = 0;                    // CSI < u
  // How: 1 replaces the flags, 2 sets the given bits, 3 clears them.
  virtual void setKeyboardFlags(std::int64_t flags, std::int64_t how) = 0; // CSI = u

  // ----- Rectangular areas -----
  virtual void copyRectangularArea(const CsiParameters& parameters) = 0;           // DECCRA
  virtual void fillRectangularArea(const CsiParameters& parameters) = 0;           // DECFRA
  virtual void eraseRectangularArea(const CsiParameters& parameters) = 0;          // DECERA
  virtual void selectiveEraseRectangularArea(const CsiParameters& parameters) = 0; // DECSERA
  virtual void requestRectangleChecksum(const CsiParameters& parameters) = 0;      // DECRQCRA
  virtual void enableLocatorReporting(const CsiParameters& parameters) = 0;        // DECELR

  // ----- Operating system commands: the payload after the number -----
  using Payload = std::span<const std::uint8_t>;
  virtual void setWindowAndIconTitle(Payload payload) = 0; // OSC 0
  virtual void setIconTitle(Payload payload) = 0;          // OSC 1
  virtual void setWindowTitle(Payload payload) = 0;        // OSC 2
  virtual void changeColorIndex(Payload payload) = 0;      // OSC 4
  virtual void setCurrentDocument(Payload payload) = 0;    // OSC 6
  virtual void setCurrentDirectory(Payload payload) = 0;   // OSC 7
  virtual void hyperlink(Payload payload) = 0;             // OSC 8
  virtual void progressReport(Payload payload) = 0;        // OSC 9
  // First: 0 foreground (OSC 10), 1 background (OSC 11), 2 cursor (OSC 12).
  virtual void setDynamicColors(Payload payload, std::int64_t first) = 0;   // OSC 10-12
  virtual void clipboard(Payload payload) = 0;                              // OSC 52
  virtual void resetColors(Payload payload) = 0;                            // OSC 104
  virtual void resetCursorColor() = 0;                                      // OSC 112
  virtual void semanticPrompt(Payload payload) = 0;                         // OSC 133
  virtual void notification(Payload payload) = 0;                           // OSC 777
  virtual void keyValueCommand(Payload payload) = 0;                        // OSC 1337
  virtual void kittyClipboard(Payload payload) = 0;                         // OSC 5522
  virtual void programStatus(Payload payload, std::uint8_t terminator) = 0; // OSC 7501
};

} // namespace vantrel
