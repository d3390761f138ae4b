/*
 * Chooses presentation forms in one forward pass over a paragraph. shapeArabic looks up each
 * cell's first scalar, asks joinsWithPrevious and joinsWithNext about the cells around it, and
 * builds the text with displayText. Neighbours are read from the source cells, not from the
 * displays already made, so earlier substitutions do not affect later letters. The binary searches
 * need joiningRanges sorted by first and presentationForms sorted by base.
 */
#include "Vantrel/text/ArabicShaping.hpp"

#include <algorithm>

namespace vantrel::TerminalBidi {

namespace {

constexpr std::uint32_t zeroWidthNonJoiner = 0x200C;
constexpr std::uint32_t lam = 0x0644;

// A record's type, or nothing when no record names the scalar.
const JoiningRange* joiningRecord(std::uint32_t scalar) {
  auto it = std::upper_bound(joiningRanges.begin(), joiningRanges.end(), scalar,
                             [](std::uint32_t s, const JoiningRange& r) { return s < r.first; });
  // upper_bound gives the first range that starts after the scalar, so only the one before it can
  // hold the scalar; at begin there is none.
  if (it == joiningRanges.begin() || scalar > (it - 1)->last) return nullptr;
  return &*(it - 1);
}

// Walks from index by step over transparent cells; the first other cell's type, or nothing
// at U+200C or the paragraph's end.
bool neighbourJoins(std::span<const Cell> cells, std::size_t index, int step, Joining a, Joining b,
                    Joining c) {
  // The index is signed so that stepping back from cell 0 gives -1 and ends the loop instead of
  // wrapping.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(index) + step;
       i >= 0 && i < static_cast<std::ptrdiff_t>(cells.size()); i += step) {
    const std::uint32_t scalar = firstScalar(cells[static_cast<std::size_t>(i)]);
    // Tested before the type lookup, so the non-joiner breaks the join whatever type the tables
    // give it.
    if (scalar == zeroWidthNonJoiner) return false;
    const Joining type = joiningType(scalar);
    if (type == Joining::transparent) continue;
    return type == a || type == b || type == c;
  }
  return false;
}

} // namespace

Joining joiningType(std::uint32_t scalar) {
  if (const JoiningRange* record = joiningRecord(scalar)) return record->type;
  return inRanges(derivedTransparentRanges, scalar) ? Joining::transparent : Joining::none;
}

const PresentationForms* presentationFormsOf(std::uint32_t base) {
  auto it =
      std::lower_bound(presentationForms.begin(), presentationForms.end(), base,
                       [](const PresentationForms& f, std::uint32_t s) { return f.base < s; });
  // lower_bound may stop at a larger base, so the match has to be checked.
  return it != presentationForms.end() && it->base == base ? &*it : nullptr;
}

const LamAlefLigature* lamAlefLigatureOf(std::uint32_t alef) {
  for (const LamAlefLigature& ligature : lamAlefLigatures) {
    if (ligature.alef == alef) return &ligature;
  }
  return nullptr;
}

bool joinsWithPrevious(std::span<const Cell> cells, std::size_t index) {
  // The earlier cell must be able to join onward, hence dual, left or causing. The cell at index
  // is not tested; shapeArabic checks its type first.
  return neighbourJoins(cells, index, -1, Joining::dual, Joining::left, Joining::causing);
}

bool joinsWithNext(std::span<const Cell> cells, std::size_t index) {
  // The later cell must be able to join backward, hence right in place of left.
  return neighbourJoins(cells, index, 1, Joining::dual, Joining::right, Joining::causing);
}

std::u32string displayText(std::uint32_t form, std::span<const Cell> cells) {
  std::u32string out(1, static_cast<char32_t>(form));
  for (const Cell& cell : cells) {
    // The first scalar is dropped because form replaces it; marks after it are kept. For a
    // ligature, lam's marks come before alef's.
    if (cell.text.size() > 1) out.append(cell.text, 1);
  }
  return out;
}

std::vector<std::u32string> shapeArabic(std::span<const Cell> cells) {
  std::vector<std::u32string> displays(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint32_t scalar = firstScalar(cells[i]);
    // Below the combining marks nothing joins or has a form: most cells stop here.
    if (scalar < 0x0300) continue;
    const JoiningRange* record = joiningRecord(scalar);
    if (scalar == zeroWidthNonJoiner || (!record && !inRanges(derivedTransparentRanges, scalar))) {
      // Non-joining letters such as hamza still take their isolated form.
      if (const PresentationForms* forms = presentationFormsOf(scalar))
        displays[i] = displayText(forms->isolated, cells.subspan(i, 1));
      continue;
    }
    // Transparent, left-joining and join-causing cells keep their own text.
    if (!record || (record->type != Joining::right && record->type != Joining::dual)) continue;
    const bool previous = joinsWithPrevious(cells, i);
    if (scalar == lam && i + 1 < cells.size()) {
      if (const LamAlefLigature* ligature = lamAlefLigatureOf(firstScalar(cells[i + 1]))) {
        // Only the previous side decides: after a dual-joining letter, lam and alef take the
        // ligature's final form.
        displays[i] =
            displayText(previous ? ligature->finalForm : ligature->isolated, cells.subspan(i, 2));
        // A space, not an empty string, since empty would draw the alef's own text beside the
        // ligature. Skipping the cell keeps the alef from being shaped again.
        displays[i + 1] = U" ";
        ++i;
        continue;
      }
    }
    const PresentationForms* forms = presentationFormsOf(scalar);
    if (!forms) continue;
    std::uint32_t form = 0;
    // A right-joining letter never connects to the next one, so two forms are enough.
    if (record->type == Joining::right) {
      form = previous ? forms->finalForm : forms->isolated;
    } else {
      // Three dual-joining letters in a row become initial, medial and final. A form of 0 means
      // the letter has none: initial then falls back to isolated, and medial to final.
      const bool next = joinsWithNext(cells, i);
      if (!previous && !next)
        form = forms->isolated;
      else if (previous && !next)
        form = forms->finalForm;
      else if (!previous)
        form = forms->initial ? forms->initial : forms->isolated;
      else
        form = forms->medial ? forms->medial : forms->finalForm;
    }
    displays[i] = displayText(form, cells.subspan(i, 1));
  }
  return displays;
}

} // namespace vantrel::TerminalBidi
