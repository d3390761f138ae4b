// Unicode placeholders: a program shows an image through U+10EEEE cells whose combining marks
// name a cell of a virtual placement's grid and whose colours name the image and placement.
// The text-run builder decodes cells one by one; `visibleKittyPlaceholderPlacements` turns the
// displayed screen's placeholder cells into image pieces to draw.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/screen/Attribute.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel {

class Terminal;

inline constexpr std::uint32_t kittyPlaceholderCharacter = 0x10EEEE;

// The row/column diacritics in increasing code point order; a mark's value is its index.
extern const std::array<std::uint32_t, 297> kittyPlaceholderDiacritics;
// The value of a mark, none for a scalar outside the table.
std::optional<int> kittyPlaceholderDiacriticValue(std::uint32_t scalar);

// The colours a placeholder cell is read with.
struct KittyPlaceholderColours {
  Attribute::Color foreground;
  std::optional<Attribute::Color> underline;
  friend bool operator==(const KittyPlaceholderColours&, const KittyPlaceholderColours&) = default;
};

struct KittyPlaceholderCell {
  std::int64_t row = 0; // screen row
  std::int64_t col = 0; // screen column
  std::uint32_t imageId = 0;
  std::uint32_t placementId = 0; // 0: any placement of the image
  std::int64_t placeholderRow = 0;
  std::int64_t placeholderCol = 0;
  std::int64_t msb = 0; // the image id's most significant byte

  // The previous decoded placeholder cell of the caller's scan along a row, with its colours.
  struct Previous {
    const KittyPlaceholderCell& cell;
    const KittyPlaceholderColours& colours;
  };

  // None unless the text starts with U+10EEEE.
  static std::optional<KittyPlaceholderCell> decode(std::string_view text,
                                                    const KittyPlaceholderColours& colours,
                                                    std::int64_t row, std::int64_t col,
                                                    std::optional<Previous> previous);
  static std::optional<KittyPlaceholderCell> decodeScalars(std::span<const std::uint32_t> scalars,
                                                           const KittyPlaceholderColours& colours,
                                                           std::int64_t row, std::int64_t col,
                                                           std::optional<Previous> previous);
  friend bool operator==(const KittyPlaceholderCell&, const KittyPlaceholderCell&) = default;
};

struct TerminalKittyPlaceholderRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const TerminalKittyPlaceholderRect&,
                         const TerminalKittyPlaceholderRect&) = default;
};

// One piece of an image to draw: `source` in image pixels into `destination` in the caller's
// units, relative to the top-left of the screen.
struct TerminalKittyPlaceholderPlacement {
  std::uint32_t imageId = 0;
  std::uint64_t token = 0;          // of the virtual placement
  std::uint64_t insertionOrder = 0; // of the virtual placement
  TerminalKittyPlaceholderRect source;
  TerminalKittyPlaceholderRect destination;
  friend bool operator==(const TerminalKittyPlaceholderPlacement&,
                         const TerminalKittyPlaceholderPlacement&) = default;
};

// The placements by image id, each image's in list order.
std::map<std::uint32_t, std::vector<KittyGraphicsRenderPlacement>>
groupKittyPlaceholderPlacements(std::span<const KittyGraphicsRenderPlacement> placements);

// The pieces the displayed screen's placeholder cells show, rows top to bottom and columns
// left to right. Call with the terminal lock held.
std::vector<TerminalKittyPlaceholderPlacement>
visibleKittyPlaceholderPlacements(Terminal& terminal, const KittyGraphicsRenderSnapshot& snapshot,
                                  std::int64_t cellWidth, std::int64_t cellHeight);

} // namespace vantrel
