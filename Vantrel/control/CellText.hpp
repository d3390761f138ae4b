// Cell characters as link detection reads them, shared by the terminal's text helpers and link
// lookup. Internal to the terminal library.
#pragma once

#include "Vantrel/screen/BufferLine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::control {

// The character a cell holds: its scalar (a space for an invalid one) or its cluster's scalars
// (the first grapheme of them when asked); none for an empty or colour-only cell, a cluster id
// the arena does not hold, or a column outside the line.
std::optional<std::u32string> cellCharacter(const BufferLine& line, std::int64_t col,
                                            bool firstGraphemeOnly);

// A cell without a character right after the lead half of a wide character.
bool isSpacer(const BufferLine& line, std::int64_t col);

// One character per cell of startCol ..< end (clamped to the line), spacers skipped, cells
// without a character as spaces.
std::u32string segmentText(const BufferLine& line, std::int64_t startCol, std::int64_t end);

std::string utf8(std::u32string_view text);

} // namespace vantrel::control
