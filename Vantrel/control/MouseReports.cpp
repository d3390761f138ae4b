// Mouse reports: button codes, the five encodings with their coordinate limits, which events
// each tracking mode reports, and the host-facing pointer entry points.
#include "Vantrel/control/MouseEncoding.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace vantrel {

namespace control {

// Turns pointer events into the byte sequence of the current mouse protocol and sends it as a
// response. Events arrive by two routes: as flag words, whose low byte is the button code and
// whose bits 8 and 9 name a released button, or as typed host actions. Only the host route tests
// the mouse mode before sending; callers of the flag route must have decided that already. Both
// routes meet in one pure encoder, given the protocol and the 7-bit or 8-bit choice held in the
// core at that moment.
void encodeMouseUtf(std::vector<std::uint8_t>& bytes, std::int64_t value) {
  value = std::max<std::int64_t>(value, 0);
  if (value <= 127) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    return;
  }
  // Tested before the limit below, so 2047 itself becomes 0 while 2048 and above are cut to 2047
  // and written as DF BF.
  if (value == 2047) {
    bytes.push_back(0);
    return;
  }
  value = std::min<std::int64_t>(value, 2047);
  // Two-byte UTF-8 form: 300 gives 300 >> 6 = 4 and 300 & 63 = 44, so C4 AC.
  bytes.push_back(static_cast<std::uint8_t>(0xC0 | (value >> 6)));
  bytes.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x3F)));
}

std::vector<std::uint8_t> encodeMouseReport(Terminal::MouseProtocolEncoding encoding, bool send8bit,
                                            const MouseReport& r) {
  using Encoding = Terminal::MouseProtocolEncoding;
  std::vector<std::uint8_t> bytes;
  if (send8bit) {
    bytes.push_back(0x9B);
  } else {
    bytes.push_back(0x1B);
    bytes.push_back('[');
  }
  auto text = [&](const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); };
  switch (encoding) {
  case Encoding::x10:
    bytes.push_back('M');
    bytes.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>(r.code + 32, 0, 255)));
    // Clamping before adding 33 keeps the sum within one byte: column 0 is sent as 33, and column
    // 222 and everything beyond it as 255.
    bytes.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>(r.x, 0, 222) + 33));
    bytes.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>(r.y, 0, 222) + 33));
    break;
  case Encoding::utf8:
    bytes.push_back('M');
    encodeMouseUtf(bytes, r.code + 32);
    encodeMouseUtf(bytes, r.x + 33);
    encodeMouseUtf(bytes, r.y + 33);
    break;
  case Encoding::sgr:
  case Encoding::sgrPixel: {
    // SGR marks a release by the final "m", so the low two bits can name the button again: code 7
    // (release with shift) and original button 2 give 6.
    const std::int64_t b =
        r.release ? ((r.code & ~std::int64_t{3}) | (r.originalButton & 3)) : r.code;
    const bool pixels = encoding == Encoding::sgrPixel;
    text("<");
    text(std::to_string(b));
    text(";");
    text(std::to_string((pixels ? r.pixelX : r.x) + 1));
    text(";");
    text(std::to_string((pixels ? r.pixelY : r.y) + 1));
    text(r.release ? "m" : "M");
    break;
  }
  case Encoding::urxvt:
    // Decimal fields need no upper limit, but a release still carries code 3, sent as 35, and does
    // not tell which button.
    text(std::to_string(r.code + 32) + ";" + std::to_string(r.x + 1) + ";" +
         std::to_string(r.y + 1) + "M");
    break;
  }
  return bytes;
}

} // namespace control

namespace {

bool reportsModifiers(Terminal::MouseMode mode) {
  return mode == Terminal::MouseMode::vt200 || mode == Terminal::MouseMode::buttonEventTracking ||
         mode == Terminal::MouseMode::anyEvent;
}

} // namespace

std::int64_t Terminal::encodeButton(std::int64_t button, bool release, bool shift, bool meta,
                                    bool control) const {
  std::int64_t flags = 0;
  if (release) {
    // 259 is 3 + (1 << 8) and 515 is 3 + (2 << 8): the low byte is the plain release code, and
    // sendEvent reads the button back from bits 8 and 9.
    flags = button == 1 ? 259 : button == 2 ? 515 : 3;
  } else {
    static constexpr std::int64_t codes[] = {0, 1, 2, 0, 64, 65, 66, 67};
    flags = button >= 0 && button <= 7 ? codes[button] : 0;
  }
  if (reportsModifiers(_core.mouse.mouseMode)) {
    if (shift) flags |= 4;
    if (meta) flags |= 8;
    if (control) flags |= 16;
  }
  return flags;
}

void Terminal::sendEvent(std::int64_t buttonFlags, std::int64_t x, std::int64_t y) {
  sendEvent(buttonFlags, x, y, x, y);
}

void Terminal::sendEvent(std::int64_t buttonFlags, std::int64_t x, std::int64_t y,
                         std::int64_t pixelX, std::int64_t pixelY) {
  // The mask leaves out the modifier bits 4, 8 and 16 but keeps 32 and 64, so motion without a
  // button (35) and the wheel code 67 are not taken for releases.
  const bool release = (buttonFlags & 0x63) == 3;
  const std::vector<std::uint8_t> bytes =
      mousePacketBytes(buttonFlags & 0xFF, release, (buttonFlags >> 8) & 3, x, y, pixelX, pixelY);
  _core.sendResponse(bytes);
}

void Terminal::sendMotion(std::int64_t buttonFlags, std::int64_t x, std::int64_t y,
                          std::int64_t pixelX, std::int64_t pixelY) {
  sendEvent(buttonFlags + 32, x, y, pixelX, pixelY);
}

std::vector<std::uint8_t> Terminal::mousePacketBytes(std::int64_t buttonFlags, bool release,
                                                     std::int64_t originalButton, std::int64_t x,
                                                     std::int64_t y, std::int64_t pixelX,
                                                     std::int64_t pixelY) const {
  return control::encodeMouseReport(
      _core.mouse.mouseProtocol, _core.reports.send8bit,
      control::MouseReport{buttonFlags, release, originalButton, x, y, pixelX, pixelY});
}

std::uint32_t Terminal::hostPointerModes() const {
  // The enum values are part of this layout: mode from bit 0, protocol from bit 3, flags from bit
  // 6. An enum value above 7 would run into its neighbour.
  std::uint32_t bits = static_cast<std::uint32_t>(_core.mouse.mouseMode) |
                       (static_cast<std::uint32_t>(_core.mouse.mouseProtocol) << 3);
  if (_core.mouse.mouseShiftCapture) bits |= 1u << 6;
  if (_core.modes.alternateScrollMode) bits |= 1u << 7;
  if (_core.isCurrentBufferAlternate()) bits |= 1u << 8;
  return bits;
}

bool Terminal::sendHostMouse(MouseAction action, MouseButton button, std::uint64_t modifiers,
                             std::int64_t col, std::int64_t row, std::int64_t pixelX,
                             std::int64_t pixelY) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // The SGR encodings add 1 to a pixel position, so the largest integer is refused to keep that
  // sum from overflowing. False means that nothing was sent.
  if (col < 0 || col >= _core.cols() || row < 0 || row >= _core.rows() || pixelX >= largest ||
      pixelY >= largest || modifiers >= 16)
    return false;
  const bool pressButton =
      button == MouseButton::left || button == MouseButton::middle || button == MouseButton::right;
  const auto buttonNumber = static_cast<std::int64_t>(button);
  std::int64_t code = 0;
  std::int64_t originalButton = 0;
  bool release = false;
  switch (action) {
  case MouseAction::press:
    if (!pressButton || _core.mouse.mouseMode == MouseMode::off) return false;
    code = buttonNumber;
    break;
  case MouseAction::release:
    if (!pressButton || !reportsModifiers(_core.mouse.mouseMode)) return false;
    code = 3;
    originalButton = buttonNumber;
    release = true;
    break;
  case MouseAction::move:
    if (button == MouseButton::none) {
      if (_core.mouse.mouseMode != MouseMode::anyEvent) return false;
    } else if (!pressButton || (_core.mouse.mouseMode != MouseMode::buttonEventTracking &&
                                _core.mouse.mouseMode != MouseMode::anyEvent)) {
      return false;
    }
    code = button == MouseButton::none ? 0 : buttonNumber;
    break;
  case MouseAction::wheel:
    if (button < MouseButton::wheelUp || _core.mouse.mouseMode == MouseMode::off) return false;
    code = 64 + (buttonNumber - static_cast<std::int64_t>(MouseButton::wheelUp));
    break;
  }
  const std::int64_t modifierBits =
      reportsModifiers(_core.mouse.mouseMode) ? static_cast<std::int64_t>(modifiers & 7) * 4 : 0;
  if (action == MouseAction::move) {
    code = code + modifierBits + 32;
    // Motion with no button ends as 32 | 3 = 35, while a drag keeps its button number in the low
    // bits.
    if (button == MouseButton::none) code |= 3;
  } else {
    code |= modifierBits;
  }
  _core.sendResponse(mousePacketBytes(code, release, originalButton, col, row, pixelX, pixelY));
  return true;
}

void Terminal::encodeMouseUtf(std::vector<std::uint8_t>& data, std::int64_t ch) {
  control::encodeMouseUtf(data, ch);
}

} // namespace vantrel
