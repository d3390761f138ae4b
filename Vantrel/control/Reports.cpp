// Device attributes (DA1, DA2, DA3), device status reports (DSR, CPR, DECXCPR, DECCKSR and the
// private status queries) and the name-and-version report XTVERSION. Every reply goes out in
// one piece through the delegate, with 7-bit or 8-bit introducers as the terminal is set.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/control/VantrelBuildInfo.hpp"

#include <algorithm>

namespace vantrel {

// Only a zero or negative selector is answered. A positive one is logged and dropped, so the
// requester gets no bytes back.
void TerminalControlFunctions::secondaryDeviceAttributes(std::int64_t selector) {
  if (selector > 0) {
    _core.logInfo("SendDeviceAttributes got [" + std::to_string(selector) + "] and >");
    return;
  }
  _core.sendResponse(_core.csiIntroducer() + ">65;20;1c");
}

// The reply depends on the prefix of the configured terminal name, so "xterm-256color" is answered
// like "xterm". A name that matches no prefix leaves the reply null and nothing is sent.
void TerminalControlFunctions::primaryDeviceAttributes(std::int64_t selector) {
  if (selector > 0) {
    _core.logInfo("SendDeviceAttributes got [" + std::to_string(selector) + "] and ");
    return;
  }
  const std::string& name = _core.options().termName;
  const char* reply = nullptr;
  if (name.starts_with("xterm"))
    reply =
        _core.options().enableSixelReported ? "?65;4;1;2;6;21;22;17;28c" : "?65;1;2;6;21;22;17;28c";
  else if (name.starts_with("screen") || name.starts_with("rxvt-unicode"))
    reply = "?1;2c";
  else if (name.starts_with("linux"))
    reply = "?6c";
  if (reply) _core.sendResponse(_core.csiIntroducer() + reply);
}

// Both status families end here. The ANSI branch returns before the switch, because selector 6
// exists in both families with different reply formats. A selector without a case gets no reply.
void TerminalControlFunctions::deviceStatus(std::int64_t ps, ModeFamily family,
                                            std::int64_t identifier) {
  const Buffer& buffer = _core.buffer();
  auto position = [&](bool extended) {
    // Rows are reported one-based, and relative to the scroll region in origin mode: y 7 with
    // scrollTop 5 gives 7 + 1 - 5 = 3. The lower bound of 1 covers a cursor above the region.
    const std::int64_t row = std::max<std::int64_t>(
        1, buffer.y() + 1 - (_core.modes.originMode ? buffer.scrollTop() : 0));
    // The private report subtracts the left margin only while margin mode is on as well. The ANSI
    // report subtracts it whenever origin mode is on.
    const bool shift =
        extended ? (_core.modes.originMode && _core.modes.marginMode) : _core.modes.originMode;
    // Just past the right margin after printing, the cursor is on the margin (a wrap is
    // pending, or without autowrap the next character overwrites the margin's cell).
    std::int64_t x = std::min(buffer.x(), _core.cols() - 1);
    if (!_core.cursorStartsNewGrapheme() && buffer.x() == buffer.marginRight() + 1)
      x = buffer.marginRight();
    // With 80 columns and x at 80, the cap above makes x 79 and the reported column 80, so a
    // pending wrap never reports a column beyond the screen.
    const std::int64_t col = std::max<std::int64_t>(1, x + 1 - (shift ? buffer.marginLeft() : 0));
    return std::to_string(row) + ";" + std::to_string(col);
  };
  if (family == ModeFamily::ansi) {
    if (ps == 5)
      _core.sendResponse(_core.csiIntroducer() + "0n");
    else if (ps == 6)
      _core.sendResponse(_core.csiIntroducer() + position(false) + "R");
    return;
  }
  switch (ps) {
  case 6:
    _core.sendResponse(_core.csiIntroducer() + "?" + position(true) + ";1R");
    break;
  case 15:
    _core.sendResponse(_core.csiIntroducer() + "?10n");
    break;
  case 25:
    _core.sendResponse(_core.csiIntroducer() + "?21n");
    break;
  case 26:
    _core.sendResponse(_core.csiIntroducer() + "?27;1;0;0n");
    break;
  case 55:
    _core.sendResponse(_core.csiIntroducer() + "?53n");
    break;
  case 56:
    _core.sendResponse(_core.csiIntroducer() + "?57;1n");
    break;
  case 62:
    _core.sendResponse(_core.csiIntroducer() + "0*{");
    break;
  case 63:
    // The identifier from the request is echoed so that the requester can match the reply to its
    // query. The rest of the body is fixed.
    _core.sendResponse(_terminal.dcsIntroducer() + std::to_string(identifier) + "!~0000" +
                       _terminal.stringTerminator());
    break;
  case 75:
    _core.sendResponse(_core.csiIntroducer() + "?70n");
    break;
  case 85:
    _core.sendResponse(_core.csiIntroducer() + "?83n");
    break;
  case 996:
    _terminal.reportColorScheme();
    break;
  case 998:
    _core.reportTerminalVisibility();
    break;
  default:
    break;
  }
}

namespace {

// Dropping ESC and the other control bytes keeps a build string from ending the surrounding DCS
// early. Bytes from 0x80 up fail one of the two comparisons whether char is signed or not.
std::string printableAscii(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= 0x20 && c <= 0x7E) out += c;
  return out;
}

} // namespace

// Tag "v1.2", branch "main" and version "abc" give "Vantrel 1.2-main+abc:". A part that is absent,
// or empty after filtering, is left out together with its separator.
std::string Terminal::xtversionReplyText(std::optional<std::string_view> tag,
                                         std::optional<std::string_view> branch,
                                         std::optional<std::string_view> version) {
  std::string text = "Vantrel";
  if (tag) {
    std::string t = printableAscii(*tag);
    // One leading v is removed, so a tag that is just "v" becomes empty and adds nothing.
    if (t.starts_with('v')) t.erase(0, 1);
    if (!t.empty()) text += " " + t;
  }
  if (branch) {
    const std::string b = printableAscii(*branch);
    if (!b.empty()) text += "-" + b;
  }
  if (version) {
    const std::string v = printableAscii(*version);
    if (!v.empty() && v != "unknown") text += "+" + v;
  }
  text += ":";
  // The closing colon must survive the cut: a text of 300 bytes keeps its first 255 and gets a new
  // colon, 256 in all. The text is ASCII here, so no character is split.
  if (text.size() > 256) text = text.substr(0, 255) + ":";
  return text;
}

void TerminalControlFunctions::reportVersion() {
  // Always 7-bit, whatever the C1 setting says.
  _core.sendResponse("\x1bP>|" +
                     Terminal::xtversionReplyText(VantrelBuildInfo::tag, VantrelBuildInfo::branch,
                                                  VantrelBuildInfo::version) +
                     "\x1b\\");
}

void TerminalControlFunctions::identifyDevice() {
  // Zero passes the selector check, so this request gets the same reply as primary device
  // attributes.
  primaryDeviceAttributes(0);
}
void TerminalControlFunctions::deviceStatusReport(std::int64_t selector) {
  deviceStatus(selector, ModeFamily::ansi, 0);
}
void TerminalControlFunctions::privateDeviceStatusReport(std::int64_t selector,
                                                         std::int64_t identifier) {
  deviceStatus(selector, ModeFamily::dec, identifier);
}

} // namespace vantrel
