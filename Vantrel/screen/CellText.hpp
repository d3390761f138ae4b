// The one place a cell becomes text. Extraction, export and a line's own text
// (CellArena::text, BufferLine::translateToString) read cellText; link detection and lookup
// read cellCharacter and segmentText, which see one character per cell.
#pragma once

#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// How a cell whose cluster id the arena does not hold reads: as a space (a line's text), or as
// the empty cell (what a decoded CharData gives, so extraction and export skip it).
enum class UnheldCluster : std::uint8_t { space, emptyCell };

// A cell's UTF-8 text: its scalar or its cluster's scalars, a space when one of them is
// invalid, U+0000 for the empty cell and for a colour-only blank.
std::string cellText(const CellArena& arena, PackedCell cell, UnheldCluster unheld);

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

std::string utf8Of(std::u32string_view text);

// The first scalar of UTF-8 text; none for empty text or a malformed first sequence.
std::optional<char32_t> firstScalarOf(std::string_view text);

} // namespace vantrel
