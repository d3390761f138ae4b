// The terminal's state in named parts. The core owns one of each; the control functions read
// and change them through the core (terminal.core().modes, terminal.core().titles, …).
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"
#include "Vantrel/screen/CharacterMap.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

enum class CharacterProtectionMode : std::uint8_t { off, dec, iso };
enum class TerminalConformance : std::uint8_t { vt100, vt200, vt300, vt400, vt500 };
enum class TerminalColorScheme : std::uint8_t { dark, light };
enum class TerminalVisibility : std::uint8_t { potentiallyVisible, notVisible };
enum class MouseMode : std::uint8_t { off, x10, vt200, buttonEventTracking, anyEvent };
enum class MouseProtocolEncoding : std::uint8_t { x10, utf8, sgr, urxvt, sgrPixel };

// ANSI and DEC modes, and what only a mode changes.
struct TerminalModes {
  bool applicationCursor = false;
  bool applicationKeypad = false;
  bool bidiArrowKeySwap = false;
  bool reverseColors = false;
  bool sendFocus = false;
  bool cursorHidden = false;
  bool originMode = false;
  bool marginMode = false; // DECLRMM
  bool insertMode = false;
  bool keyboardActionMode = false;
  bool sendReceiveMode = true;
  bool backarrowKeyMode = false;
  CharacterProtectionMode characterProtectionMode = CharacterProtectionMode::off;
  bool characterProtection = false;
  bool wraparound = true;
  bool bracketedPasteMode = false;
  bool alternateScrollMode = true;
  bool reverseWraparound = false;
  bool reverseWraparoundExtended = false;
  bool cursorBlink = false;
  bool allow80To132 = false;
  bool noClearOnColumnChange = false;
  bool userScrolling = false;
  bool lineFeedMode = false;
  bool smoothScroll = false;
  // XTSAVE: private mode number to its saved value.
  std::map<std::int64_t, bool> savedPrivateModes;
};

// Character sets: the four designated sets and the one invoked into GL.
struct CharacterSetState {
  CharacterMapRef charset;
  std::array<CharacterMapRef, 4> gCharsets{};
  std::uint8_t gLevel = 0;
  std::int64_t gcharset = 0;
};

// Window and icon titles with their stacks, the title modes, and the host's directory and
// document as the shell reported them.
struct TitleState {
  std::string terminalTitle;
  std::string iconTitle;
  std::vector<std::string> terminalTitleStack;
  std::vector<std::string> terminalIconStack;
  bool xtermTitleSetUtf = false;
  bool xtermTitleSetHex = false;
  bool xtermTitleQueryUtf = false;
  bool xtermTitleQueryHex = false;
  std::optional<std::string> hostCurrentDirectory;
  std::optional<std::string> hostCurrentDocument;
};

// How replies are framed and which unsolicited reports the application asked for.
struct ReportState {
  bool send8bit = false; // introducer of replies: ESC [ when false, 0x9B when true
  TerminalConformance conformance = TerminalConformance::vt500;
  bool visibilityReportsEnabled = false;
  bool inBandSizeReportsEnabled = false;
  bool kittyPasteEventsEnabled = false;
  bool colorSchemeUpdatesEnabled = false;
  TerminalColorScheme colorScheme = TerminalColorScheme::dark;
  TerminalVisibility reportedVisibility = TerminalVisibility::potentiallyVisible;
  bool reportedFocusState = true;
};

// Mouse tracking and its encoding.
struct MouseState {
  MouseMode mouseMode = MouseMode::off;
  MouseProtocolEncoding mouseProtocol = MouseProtocolEncoding::x10;
  bool mouseShiftCapture = false;
};

} // namespace vantrel
