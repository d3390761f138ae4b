// Cell text helpers: the text of a packed cell as its decoded CharData would give it
// (CharData::getText) without decoding the attribute, and the first scalar of a cell's text.
#pragma once

#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// A cluster's scalars (a space when one is invalid), a scalar (U+0000 for the empty cell, a
// space when invalid); a colour-only blank is the empty cell.
std::string cellText(const CellArena& arena, PackedCell cell);

// The first scalar of UTF-8 text; none for empty text or a malformed first sequence.
std::optional<char32_t> firstScalarOf(std::string_view text);

}  // namespace vantrel
