// The shared state-transition table of the escape-sequence parser, in the manner of the DEC
// VT500 series: one byte per (state, input byte), action in the high nibble, next state in the
// low nibble. Bytes from 0xA0 up share the 0xA0 column. Built at compile time, read-only.
#pragma once

#include "Vantrel/core/parser/ParserState.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel {

class TransitionTable {
public:
  static constexpr std::size_t size = 4095;
  // The highest index ever read: (strictOscEscape << 8) | 0xA0.
  static constexpr std::size_t highestIndex = 0xFA0;

  static constexpr std::size_t indexOf(ParserState state, std::uint8_t byte) {
    return (static_cast<std::size_t>(state) << 8) | (byte < 0xA0 ? byte : 0xA0);
  }

  static constexpr ParserAction actionOf(std::uint8_t entry) {
    return static_cast<ParserAction>(entry >> 4);
  }
  static constexpr ParserState nextStateOf(std::uint8_t entry) {
    return static_cast<ParserState>(entry & 0x0F);
  }

  constexpr std::uint8_t entry(ParserState state, std::uint8_t byte) const {
    return table[indexOf(state, byte)];
  }

  // The one table every parser of the process shares.
  static const TransitionTable& shared();

  const std::array<std::uint8_t, size> table;
};

static_assert(TransitionTable::highestIndex < TransitionTable::size);

} // namespace vantrel
