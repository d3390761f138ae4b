// The translation tables themselves, as constant data.
#include "Vantrel/core/parser/CharSets.hpp"

namespace vantrel::CharSets {
namespace {

using E = CharSetTable::Entry;

// DEC special graphics: line drawing and a few symbols on 0x60-0x7E. The underscore has none.
constexpr CharSetTable decSpecialGraphics{std::array{
    E{0x60, U'\u25C6'}, E{'a', U'\u2592'}, E{'b', U'\u2409'}, E{'c', U'\u240C'}, E{'d', U'\u240D'},
    E{'e', U'\u240A'},  E{'f', U'\u00B0'}, E{'g', U'\u00B1'}, E{'h', U'\u2424'}, E{'i', U'\u240B'},
    E{'j', U'\u2518'},  E{'k', U'\u2510'}, E{'l', U'\u250C'}, E{'m', U'\u2514'}, E{'n', U'\u253C'},
    E{'o', U'\u23BA'},  E{'p', U'\u23BB'}, E{'q', U'\u2500'}, E{'r', U'\u23BC'}, E{'s', U'\u23BD'},
    E{'t', U'\u251C'},  E{'u', U'\u2524'}, E{'v', U'\u2534'}, E{'w', U'\u252C'}, E{'x', U'\u2502'},
    E{'y', U'\u2264'},  E{'z', U'\u2265'}, E{'{', U'\u03C0'}, E{'|', U'\u2260'}, E{'}', U'\u00A3'},
    E{'~', U'\u00B7'},
}};
// 0x60 through 0x7E inclusive is 31 bytes, so a dropped or extra entry stops the build. The size
// counts entries rather than distinct bytes, so listing one byte twice in place of another would
// still pass.
static_assert(decSpecialGraphics.size() == 31);

constexpr CharSetTable unitedKingdom{std::array{E{'#', U'\u00A3'}}};

// Size 0 is what makes mapToStore('B') give null while isDesignator('B') stays true, so choosing
// ASCII leaves a slot with no map.
constexpr CharSetTable ascii{};

// Two results are themselves ASCII. Translation is a single lookup, so ']' gives '|' and is not
// looked up again to become 'f'.
constexpr CharSetTable dutch{std::array{
    E{'#', U'\u00A3'},
    E{'@', U'\u00BE'},
    E{'[', U'\u0133'},
    E{'\\', U'\u00BD'},
    E{']', U'|'},
    E{'{', U'\u00A8'},
    E{'|', U'f'},
    E{'}', U'\u00BC'},
    E{'~', U'\u00B4'},
}};

// Matches the swedish table except that '@' has no entry here and prints as itself.
constexpr CharSetTable finnish{std::array{
    E{'[', U'\u00C4'},
    E{'\\', U'\u00D6'},
    E{']', U'\u00C5'},
    E{'^', U'\u00DC'},
    E{'`', U'\u00E9'},
    E{'{', U'\u00E4'},
    E{'|', U'\u00F6'},
    E{'}', U'\u00E5'},
    E{'~', U'\u00FC'},
}};

constexpr CharSetTable norwegianDanish{std::array{
    E{'@', U'\u00C4'},
    E{'[', U'\u00C6'},
    E{'\\', U'\u00D8'},
    E{']', U'\u00C5'},
    E{'^', U'\u00DC'},
    E{'`', U'\u00E4'},
    E{'{', U'\u00E6'},
    E{'|', U'\u00F8'},
    E{'}', U'\u00E5'},
    E{'~', U'\u00FC'},
}};

constexpr CharSetTable swedish{std::array{
    E{'@', U'\u00C9'},
    E{'[', U'\u00C4'},
    E{'\\', U'\u00D6'},
    E{']', U'\u00C5'},
    E{'^', U'\u00DC'},
    E{'`', U'\u00E9'},
    E{'{', U'\u00E4'},
    E{'|', U'\u00F6'},
    E{'}', U'\u00E5'},
    E{'~', U'\u00FC'},
}};

constexpr CharSetTable german{std::array{
    E{'@', U'\u00A7'},
    E{'[', U'\u00C4'},
    E{'\\', U'\u00D6'},
    E{']', U'\u00DC'},
    E{'{', U'\u00E4'},
    E{'|', U'\u00F6'},
    E{'}', U'\u00FC'},
    E{'~', U'\u00DF'},
}};

constexpr CharSetTable frenchCanadian{std::array{
    E{'@', U'\u00E0'},
    E{'[', U'\u00E2'},
    E{'\\', U'\u00E7'},
    E{']', U'\u00EA'},
    E{'^', U'\u00EE'},
    E{'`', U'\u00F4'},
    E{'{', U'\u00E9'},
    E{'|', U'\u00F9'},
    E{'}', U'\u00E8'},
    E{'~', U'\u00FB'},
}};

constexpr CharSetTable french{std::array{
    E{'#', U'\u00A3'},
    E{'@', U'\u00E0'},
    E{'[', U'\u00B0'},
    E{'\\', U'\u00E7'},
    E{']', U'\u00A7'},
    E{'{', U'\u00E9'},
    E{'|', U'\u00F9'},
    E{'}', U'\u00E8'},
    E{'~', U'\u00A8'},
}};

constexpr CharSetTable italian{std::array{
    E{'#', U'\u00A3'},
    E{'@', U'\u00A7'},
    E{'[', U'\u00B0'},
    E{'\\', U'\u00E7'},
    E{']', U'\u00E9'},
    E{'`', U'\u00F9'},
    E{'{', U'\u00E0'},
    E{'|', U'\u00F2'},
    E{'}', U'\u00E8'},
    E{'~', U'\u00EC'},
}};

constexpr CharSetTable spanish{std::array{
    E{'#', U'\u00A3'},
    E{'@', U'\u00A7'},
    E{'[', U'\u00A1'},
    E{'\\', U'\u00D1'},
    E{']', U'\u00BF'},
    E{'{', U'\u00B0'},
    E{'|', U'\u00F1'},
    E{'}', U'\u00E7'},
}};

// The only table here with an entry for '_'; the others leave the underscore as it is.
constexpr CharSetTable swiss{std::array{
    E{'#', U'\u00F9'},
    E{'@', U'\u00E0'},
    E{'[', U'\u00E9'},
    E{'\\', U'\u00E7'},
    E{']', U'\u00EA'},
    E{'^', U'\u00EE'},
    E{'_', U'\u00E8'},
    E{'`', U'\u00F4'},
    E{'{', U'\u00E4'},
    E{'|', U'\u00F6'},
    E{'}', U'\u00FC'},
    E{'~', U'\u00FB'},
}};

// Pairs a final byte with the table it selects. The pointer does not own its table, which is a
// constant with static storage.
struct Designator {
  std::uint8_t final;
  const CharSetTable* map;
};

// Several finals may share one table: 'C' and '5' both give finnish. The array length comes from
// designatorCount in the header, so a new row needs that count raised or the build fails; a count
// set too high would leave zeroed rows with a null map.
constexpr std::array<Designator, designatorCount> designators{{
    {'0', &decSpecialGraphics},
    {'2', &decSpecialGraphics},
    {'A', &unitedKingdom},
    {'B', &ascii},
    {'4', &dutch},
    {'C', &finnish},
    {'5', &finnish},
    {'E', &norwegianDanish},
    {'6', &norwegianDanish},
    {'H', &swedish},
    {'7', &swedish},
    {'K', &german},
    {'Q', &frenchCanadian},
    {'R', &french},
    {'Y', &italian},
    {'Z', &spanish},
    {'=', &swiss},
}};

} // namespace

// A linear scan over the 17 rows returns the first match, so a final listed twice would use its
// earlier row. The result stays valid for the whole run, and finals that share a table return the
// same pointer.
const CharSetTable* map(std::uint8_t final) {
  for (const Designator& d : designators)
    if (d.final == final) return d.map;
  return nullptr;
}

} // namespace vantrel::CharSets
