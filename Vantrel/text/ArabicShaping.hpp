// Arabic joining: each letter of a paragraph gets the presentation form its neighbours call
// for (isolated, final, initial, medial), and lam followed by alef becomes one ligature. Works
// on the paragraph's cells in logical order, so joining crosses wrapped rows.
#pragma once

#include "Vantrel/text/BidiRowLayout.hpp"
#include "Vantrel/text/UnicodeBidiTables.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel::TerminalBidi {

// The joining type of a scalar: its record, else transparent for marks and format characters
// the data does not list as non-joining, else none.
Joining joiningType(std::uint32_t scalar);
// The base letter's forms, or nullptr.
const PresentationForms* presentationFormsOf(std::uint32_t base);
// The ligature for lam followed by this alef, or nullptr.
const LamAlefLigature* lamAlefLigatureOf(std::uint32_t alef);

bool joinsWithPrevious(std::span<const Cell> cells, std::size_t index);
bool joinsWithNext(std::span<const Cell> cells, std::size_t index);

// The form followed by every scalar after the first of each given cell's text, in order.
std::u32string displayText(std::uint32_t form, std::span<const Cell> cells);

// One display text per cell; empty where the cell's own text is drawn.
std::vector<std::u32string> shapeArabic(std::span<const Cell> cells);

} // namespace vantrel::TerminalBidi
