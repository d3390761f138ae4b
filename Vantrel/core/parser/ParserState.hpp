// The states and actions of the escape-sequence grammar, with the raw values stored in the
// shared transition table.
#pragma once

#include <cstdint>
#include <optional>

namespace vantrel {

enum class ParserState : std::uint8_t {
  ground = 0,
  escape = 1,
  escapeIntermediate = 2,
  csiEntry = 3,
  csiParam = 4,
  csiIntermediate = 5,
  csiIgnore = 6,
  sosPmApcString = 7,
  oscString = 8,
  apcString = 9,
  dcsEntry = 10,
  dcsParam = 11,
  dcsIgnore = 12,
  dcsIntermediate = 13,
  dcsPassthrough = 14,
  // After an ESC inside the strict OSC: decides whether that ESC ends the string.
  strictOscEscape = 15,
};

inline constexpr int parserStateCount = 16;

// Raw values of 16 or more name no state.
constexpr std::optional<ParserState> parserStateFromRaw(std::uint8_t raw) {
  if (raw >= parserStateCount) return std::nullopt;
  return static_cast<ParserState>(raw);
}

enum class ParserAction : std::uint8_t {
  ignore = 0,
  error = 1,
  print = 2,
  execute = 3,
  stringStart = 4,
  put = 5,
  stringEnd = 6,
  csiDispatch = 7,
  param = 8,
  collect = 9,
  escDispatch = 10,
  clear = 11,
  dcsHook = 12,
  dcsPut = 13,
  dcsUnhook = 14,
};

inline constexpr int parserActionCount = 15;

} // namespace vantrel
