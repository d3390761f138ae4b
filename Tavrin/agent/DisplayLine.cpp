#include "Tavrin/agent/DisplayLine.hpp"

namespace tavrin {

std::string displayLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // CR LF: one space
    if (byte == '\n' || byte == '\r' || byte == '\t' || byte == '\v' || byte == '\f') {
      out += ' ';
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) continue;
    // The characters dealt with here are whole three- or two-byte sequences; a match on their
    // bytes cannot start inside another character.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += ' '; // NEL
      ++i;
      continue;
    }
    if (byte == 0xE2 && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (second == 0x80 && (third == 0xA8 || third == 0xA9)) { // line and paragraph separator
        out += ' ';
        i += 2;
        continue;
      }
      if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
          (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
  return out;
}

} // namespace tavrin
