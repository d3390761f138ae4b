// How the log names the parts of a sequence the terminal does not handle.
#pragma once

#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vantrel::unknown_sequence {

// The intermediate bytes as "[32, 33]".
inline std::string collectList(std::span<const std::uint8_t> collect) {
  std::string text = "[";
  for (std::size_t i = 0; i < collect.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(collect[i]);
  }
  return text + "]";
}

// The final byte as the character it stands for.
inline std::string characterOf(std::uint8_t byte) {
  std::string text;
  UnicodeUtil::appendUtf8(text, byte);
  return text;
}

} // namespace vantrel::unknown_sequence
