/*
 * Converts between 32-bit scalars and UTF-8 in both directions. Encoding picks the length from the
 * scalar's size and checks nothing, while decoding tests the length, the continuation bytes and
 * the resulting value, and puts U+FFFD where a test fails.
 */
#include "Vantrel/screen/Unicode.hpp"

namespace vantrel {

void appendUtf8(std::string& out, uint32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

std::string utf8FromScalars(const ScalarList& scalars) {
  std::string out;
  out.reserve(scalars.size() * 2);
  for (uint32_t scalar : scalars) appendUtf8(out, scalar);
  return out;
}

ScalarList scalarsFromUtf8(std::string_view text, bool* wellFormed) {
  if (wellFormed) *wellFormed = true;
  ScalarList out;
  // Each round adds one scalar and consumes at least one byte, so the byte count is an upper
  // bound.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    int length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    }
    // A length still 0 means a stray continuation byte or a lead from 0xF8 up. The size test must
    // come before the loop, which reads the following bytes.
    bool ok = length > 0 && i + static_cast<size_t>(length) <= text.size();
    for (int k = 1; ok && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        ok = false;
      } else {
        value = (value << 6) | (next & 0x3F);
      }
    }
    // Reject overlong forms, surrogates and values past the Unicode range.
    static constexpr uint32_t minimumForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
    if (ok && (value < minimumForLength[length] || !isValidScalar(value))) ok = false;
    if (ok) {
      out.push_back(value);
      i += static_cast<size_t>(length);
    } else {
      out.push_back(0xFFFD);
      if (wellFormed) *wellFormed = false;
      // Only one byte is skipped, so a good character after a broken one survives: E2 82 41 gives
      // U+FFFD, U+FFFD and A.
      ++i;
    }
  }
  return out;
}

} // namespace vantrel
