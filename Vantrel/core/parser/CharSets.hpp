// Character-set translation data: the DEC special graphics and national replacement maps, the
// designator final bytes that select them, and the slot each designation intermediate names.
// The G0-G3 state and its operations belong to the terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrel {

// The constant table behind one character set: printable ASCII bytes to one Unicode scalar
// each; bytes without an entry print as themselves. The plain ASCII set is the empty table.
// The terminal converts it to the screen model's CharacterMap when a set is designated.
class CharSetTable {
public:
  struct Entry {
    std::uint8_t byte;
    char32_t scalar;
  };

  constexpr CharSetTable() = default;
  template <std::size_t N> constexpr explicit CharSetTable(const std::array<Entry, N>& entries) {
    for (const Entry& e : entries) {
      _scalars[e.byte] = e.scalar;
      ++_size;
    }
  }

  // The translated scalar, or none when the byte is not translated.
  constexpr std::optional<char32_t> lookup(std::uint8_t byte) const {
    if (byte >= 0x80 || _scalars[byte] == 0) return std::nullopt;
    return _scalars[byte];
  }
  // The scalar a printed byte stands for: translated when mapped, else the byte itself.
  constexpr char32_t translate(std::uint8_t byte) const {
    return byte < 0x80 && _scalars[byte] != 0 ? _scalars[byte] : char32_t{byte};
  }
  constexpr std::size_t size() const { return _size; }
  constexpr bool empty() const { return _size == 0; }

private:
  std::array<char32_t, 128> _scalars{};
  std::size_t _size = 0;
};

namespace CharSets {

// The map a designator final byte selects (ESC ( F and friends). Returns null when the final
// is not a designator. "B" (ASCII) is a designator whose map is empty.
const CharSetTable* map(std::uint8_t final);

// Whether the final byte is a key of the designator table.
inline bool isDesignator(std::uint8_t final) {
  return map(final) != nullptr;
}

// The map to store in a slot for this designator: none for unknown finals and for an empty map.
inline const CharSetTable* mapToStore(std::uint8_t final) {
  const CharSetTable* m = map(final);
  return m != nullptr && !m->empty() ? m : nullptr;
}

// The G-set slot (0-3) a designation intermediate names; the comma is not one.
constexpr std::optional<std::uint8_t> slotForIntermediate(std::uint8_t intermediate) {
  switch (intermediate) {
  case '(':
    return 0;
  case ')':
  case '-':
    return 1;
  case '*':
  case '.':
    return 2;
  case '+':
  case '/':
    return 3;
  default:
    return std::nullopt;
  }
}

inline constexpr std::size_t designatorCount = 17;

} // namespace CharSets
} // namespace vantrel
