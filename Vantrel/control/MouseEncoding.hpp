// Mouse report bytes in the five encodings, as pure functions: the terminal decides what to
// report, these decide how it is written.
#pragma once

#include "Vantrel/control/Terminal.hpp"

#include <cstdint>
#include <vector>

namespace vantrel::control {

// One value of the UTF-8 mouse encoding: up to 127 one byte, exactly 2047 the byte 0, other
// values above 127 limited to 2047 and written as two bytes.
void encodeMouseUtf(std::vector<std::uint8_t>& bytes, std::int64_t value);

struct MouseReport {
  std::int64_t code = 0; // the button code of the report (low byte of the flags)
  bool release = false;
  std::int64_t originalButton = 0; // the button a release belongs to (SGR encodings)
  std::int64_t x = 0;              // cell column and row, 0-based
  std::int64_t y = 0;
  std::int64_t pixelX = 0; // pixel position, 0-based
  std::int64_t pixelY = 0;
};

std::vector<std::uint8_t> encodeMouseReport(Terminal::MouseProtocolEncoding encoding, bool send8bit,
                                            const MouseReport& report);

} // namespace vantrel::control
