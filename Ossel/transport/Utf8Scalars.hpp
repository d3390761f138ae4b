// Walking and writing Unicode scalars of UTF-8 text, for the name clean-up rules of the transport.
// Input must be valid UTF-8 (pass outside text through text::repairUtf8 first).
#pragma once

#include <string>
#include <string_view>

namespace ossel::utf8 {

// Calls f(scalar) for each scalar of valid UTF-8 text.
template <class F> void forEachScalar(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The words of valid UTF-8 text, split where `separates(scalar)` holds, joined by single spaces:
// runs of separators become one space and none is left at either end.
template <class Separates> std::string joinWords(std::string_view text, Separates separates) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  forEachScalar(text, [&](char32_t c) {
    if (separates(c))
      flush();
    else
      append(word, c);
  });
  flush();
  return joined;
}

} // namespace ossel::utf8
