// The text of a packed cell as its decoded CharData would give it (CharData::getText), without
// decoding the attribute: the row-text readers call it once per cell.
#pragma once

#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <string>

namespace vantrel {

// A cluster's scalars (a space when one is invalid), a scalar (U+0000 for the empty cell, a
// space when invalid); a colour-only blank is the empty cell.
std::string cellText(const CellArena& arena, PackedCell cell);

}  // namespace vantrel
