#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The text without the ASCII blanks (space, tab, line breaks, vertical tab, form feed) at
// either end.
inline std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

} // namespace tavrin
