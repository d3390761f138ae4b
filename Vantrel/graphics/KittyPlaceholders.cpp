// Decoding placeholder cells and fitting virtual placements into the cells that show them.
#include "Vantrel/graphics/KittyPlaceholders.hpp"

#include "Vantrel/control/Terminal.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vantrel {

namespace {

// Reads a colour as a number: a palette colour gives its index, and red 1, green 2, blue 3 give
// 0x010203. Any other kind counts as 0, which as a placement id means any placement.
std::uint32_t colourValue(const Attribute::Color& colour) {
  switch (colour.kind) {
  case Attribute::Color::Kind::ansi256:
    return colour.code;
  case Attribute::Color::Kind::trueColor:
    return (std::uint32_t{colour.red} << 16) | (std::uint32_t{colour.green} << 8) | colour.blue;
  default:
    return 0;
  }
}

// UTF-8 to scalars; a malformed sequence reads as U+FFFD, which no placeholder starts with.
std::vector<std::uint32_t> scalarsOf(std::string_view text) {
  std::vector<std::uint32_t> scalars;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the sequence length; 0 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    const int length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      scalars.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Strips the length bits from the lead byte: for length 3 the mask is 0xFF >> 4, or 0x0F,
    // leaving four bits of value. Each continuation byte then adds six.
    std::uint32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = valid && (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    scalars.push_back(valid ? value : 0xFFFD);
    // A bad sequence costs one byte only, so decoding picks up again at the next byte and a good
    // character after it is not swallowed.
    i += valid ? static_cast<std::size_t>(length) : 1;
  }
  return scalars;
}

} // namespace

std::optional<int> kittyPlaceholderDiacriticValue(std::uint32_t scalar) {
  const auto* end = kittyPlaceholderDiacritics.data() + kittyPlaceholderDiacritics.size();
  // The binary search relies on the table's increasing order. The distance from the table's start
  // is the mark's value.
  const auto* found = std::lower_bound(kittyPlaceholderDiacritics.data(), end, scalar);
  if (found == end || *found != scalar) return std::nullopt;
  return static_cast<int>(found - kittyPlaceholderDiacritics.data());
}

std::optional<KittyPlaceholderCell>
KittyPlaceholderCell::decode(std::string_view text, const KittyPlaceholderColours& colours,
                             std::int64_t row, std::int64_t col, std::optional<Previous> previous) {
  const std::vector<std::uint32_t> scalars = scalarsOf(text);
  return decodeScalars(scalars, colours, row, col, previous);
}

std::optional<KittyPlaceholderCell>
KittyPlaceholderCell::decodeScalars(std::span<const std::uint32_t> scalars,
                                    const KittyPlaceholderColours& colours, std::int64_t row,
                                    std::int64_t col, std::optional<Previous> previous) {
  if (scalars.empty() || scalars.front() != kittyPlaceholderCharacter) return std::nullopt;
  std::array<int, 3> marks{};
  std::size_t found = 0;
  // Scalars outside the table are passed over without taking up a slot, and whatever follows the
  // third mark is ignored.
  for (std::uint32_t scalar : scalars.subspan(1)) {
    if (found == marks.size()) break;
    if (std::optional<int> value = kittyPlaceholderDiacriticValue(scalar)) marks[found++] = *value;
  }

  KittyPlaceholderCell cell;
  cell.row = row;
  cell.col = col;
  cell.placementId = colours.underline ? colourValue(*colours.underline) : 0;
  // A cell may inherit only from its direct left neighbour on the same row with equal colours, as
  // a change of colour can mean another image or placement.
  const bool continues = previous && previous->cell.row == row && col == previous->cell.col + 1 &&
                         colours == previous->colours;
  const KittyPlaceholderCell* before = continues ? &previous->cell : nullptr;
  // The number of marks decides how much is inherited. After a cell marked row 2, column 0, an
  // unmarked neighbour reads as row 2, column 1. With nothing to continue from, the unmarked
  // values stay 0.
  switch (found) {
  case 0:
    if (before) {
      cell.placeholderRow = before->placeholderRow;
      cell.placeholderCol = before->placeholderCol + 1;
      cell.msb = before->msb;
    }
    break;
  case 1:
    cell.placeholderRow = marks[0];
    // A row mark that differs from the neighbour's starts a new run at column 0 with a zero top
    // byte.
    if (before && marks[0] == before->placeholderRow) {
      cell.placeholderCol = before->placeholderCol + 1;
      cell.msb = before->msb;
    }
    break;
  case 2:
    cell.placeholderRow = marks[0];
    cell.placeholderCol = marks[1];
    // The top byte is inherited only when both marks name exactly the place that a continued run
    // would reach.
    if (before && marks[0] == before->placeholderRow && marks[1] == before->placeholderCol + 1)
      cell.msb = before->msb;
    break;
  default:
    cell.placeholderRow = marks[0];
    cell.placeholderCol = marks[1];
    cell.msb = marks[2];
    break;
  }
  // The foreground gives the low 24 bits and the third mark the top 8: foreground 0x000010 with
  // mark 1 gives 0x01000010. Mark values reach 296, so they are held at 255 to fit the byte.
  cell.imageId = (colourValue(colours.foreground) & 0xFFFFFF) |
                 (static_cast<std::uint32_t>(std::min<std::int64_t>(cell.msb, 255)) << 24);
  return cell;
}

std::map<std::uint32_t, std::vector<KittyGraphicsRenderPlacement>>
groupKittyPlaceholderPlacements(std::span<const KittyGraphicsRenderPlacement> placements) {
  std::map<std::uint32_t, std::vector<KittyGraphicsRenderPlacement>> grouped;
  for (const KittyGraphicsRenderPlacement& placement : placements)
    grouped[placement.imageId].push_back(placement);
  return grouped;
}

std::vector<TerminalKittyPlaceholderPlacement>
visibleKittyPlaceholderPlacements(Terminal& terminal, const KittyGraphicsRenderSnapshot& snapshot,
                                  std::int64_t cellWidth, std::int64_t cellHeight) {
  std::vector<TerminalKittyPlaceholderPlacement> pieces;
  if (cellWidth < 1 || cellHeight < 1) return pieces;
  std::vector<KittyGraphicsRenderPlacement> virtuals;
  for (const KittyGraphicsRenderPlacement& placement : snapshot.placements)
    if (placement.isVirtual) virtuals.push_back(placement);
  // Without virtual placements no cell can show anything, so the screen scan is skipped.
  if (virtuals.empty()) return pieces;
  const auto grouped = groupKittyPlaceholderPlacements(virtuals);

  Buffer& buffer = terminal.buffer();
  const CellArena& arena = *buffer.cellArena();
  const double width = static_cast<double>(cellWidth), height = static_cast<double>(cellHeight);
  for (std::int64_t j = 0; j < terminal.rows(); ++j) {
    // Counted from the first displayed line, so the pieces follow the view when it is scrolled
    // back.
    const std::int64_t lineIndex = buffer.yDisp() + j;
    if (lineIndex < 0 || lineIndex >= buffer.lines().count()) continue;
    const BufferLine& line = buffer.lines()[lineIndex];
    const std::int64_t columns = std::min(line.count(), terminal.cols());
    // Declared per line, so that a run does not carry over from one row to the next.
    std::optional<KittyPlaceholderCell> previous;
    KittyPlaceholderColours previousColours;
    for (std::int64_t i = 0; i < columns; ++i) {
      const PackedCell packed = line.packedCell(i);
      // Lives outside the branches because `scalars` may point at it until the cell is decoded.
      std::uint32_t single = 0;
      std::span<const std::uint32_t> scalars;
      if (packed.kind() == PackedCell::Kind::scalar) {
        single = packed.payload();
        scalars = {&single, 1};
      } else if (packed.kind() == PackedCell::Kind::cluster) {
        if (const ScalarList* cluster = arena.grapheme(packed.payload())) scalars = *cluster;
      }
      if (scalars.empty() || scalars.front() != kittyPlaceholderCharacter) {
        // Any other cell breaks the run; the next placeholder must carry its own marks or start
        // from zero.
        previous.reset();
        continue;
      }
      const Attribute attribute = arena.cellAttribute(packed);
      const KittyPlaceholderColours colours{attribute.fg, attribute.underlineColor};
      std::optional<KittyPlaceholderCell::Previous> before;
      // `before` holds references to both variables, so the colours may be updated only after the
      // decode below has compared them.
      if (previous) before.emplace(KittyPlaceholderCell::Previous{*previous, previousColours});
      previous = KittyPlaceholderCell::decodeScalars(scalars, colours, j, i, before);
      previousColours = colours;
      // The first scalar was checked above, so the decode has a value. It stays in `previous` even
      // when no placement matches, and the next cell can still continue from it.
      const KittyPlaceholderCell& cell = *previous;

      auto group = grouped.find(cell.imageId);
      if (group == grouped.end()) continue;
      const KittyGraphicsRenderPlacement* chosen = nullptr;
      for (const KittyGraphicsRenderPlacement& placement : group->second) {
        // The first placement in list order whose grid contains the cell wins. Placement id 0
        // accepts any placement of the image.
        if ((cell.placementId == 0 || placement.placementId == cell.placementId) &&
            cell.placeholderCol < placement.geometry.columns &&
            cell.placeholderRow < placement.geometry.rows) {
          chosen = &placement;
          break;
        }
      }
      if (!chosen || !snapshot.imagesById.contains(cell.imageId)) continue;
      const KittyGraphicsPixelRect& source = chosen->visibleSource;
      if (source.width < 1 || source.height < 1) continue;

      const double boxWidth = static_cast<double>(chosen->geometry.columns) * width;
      const double boxHeight = static_cast<double>(chosen->geometry.rows) * height;
      const double sourceWidth = static_cast<double>(source.width);
      const double sourceHeight = static_cast<double>(source.height);
      // The larger scale that still fits both ways keeps the proportions. A grid of 4 by 2 cells
      // of 10 by 20 pixels is a 40 by 40 box; an 80 by 40 source gets min(0.5, 1) = 0.5 and is
      // drawn 40 by 20.
      const double scale = std::min(boxWidth / sourceWidth, boxHeight / sourceHeight);
      if (!std::isfinite(scale) || scale <= 0) continue;
      // Each cell finds the grid's origin from its own position: screen column 7 showing grid
      // column 2 puts the left edge at column 5. Cells can thus be drawn without their neighbours.
      const double boxX = static_cast<double>(chosen->pixelOffsetX) +
                          static_cast<double>(i - cell.placeholderCol) * width;
      const double boxY = static_cast<double>(chosen->pixelOffsetY) +
                          static_cast<double>(j - cell.placeholderRow) * height;
      // Centres the image in the box; in the example above, 10 pixels stay free above and below.
      const double imageX = boxX + (boxWidth - sourceWidth * scale) / 2;
      const double imageY = boxY + (boxHeight - sourceHeight * scale) / 2;
      const double cellX = static_cast<double>(i) * width, cellY = static_cast<double>(j) * height;
      const double left = std::max(imageX, cellX), top = std::max(imageY, cellY);
      const double right = std::min(imageX + sourceWidth * scale, cellX + width);
      const double bottom = std::min(imageY + sourceHeight * scale, cellY + height);
      // A cell that lies wholly in the free margin shows no part of the image.
      if (right <= left || bottom <= top) continue;
      TerminalKittyPlaceholderPlacement& piece = pieces.emplace_back();
      piece.imageId = cell.imageId;
      piece.token = chosen->token;
      piece.insertionOrder = chosen->insertionOrder;
      piece.destination = {left, top, right - left, bottom - top};
      // Maps the visible part back into image pixels by undoing origin and scale. In the example,
      // the top-left cell shows 10 by 10 pixels of the drawn image, which come from 20 by 20
      // source pixels.
      piece.source = {static_cast<double>(source.x) + (left - imageX) / scale,
                      static_cast<double>(source.y) + (top - imageY) / scale,
                      (right - left) / scale, (bottom - top) / scale};
    }
  }
  return pieces;
}

} // namespace vantrel
