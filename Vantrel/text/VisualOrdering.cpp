/*
 * Computes the visual order of cells with ICU. Each cell is represented by exactly one UTF-16
 * unit, its ordering proxy, so ICU's text indices are cell indices. layoutParagraph gives ICU the
 * whole paragraph, takes one line from it per row, and lets orderLine turn ICU's map into a
 * complete order. MapWriter then places the cells from the left edge of the screen, filling both
 * column maps. mirroredRowLayout uses the same writer without ICU, and orderScalars orders plain
 * scalars instead of cells.
 */
#include "Vantrel/text/VisualOrdering.hpp"

#include "Vantrel/text/ArabicShaping.hpp"
#include "Vantrel/text/UnicodeBidiTables.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <unicode/ubidi.h>

namespace vantrel::TerminalBidi {

namespace {

// The third range ends at U+FEFC, which leaves out U+FEFF, the zero width no-break space. The
// lowest bound, 0x0590, is also the early exit in isRightToLeftScalar.
constexpr std::array<ScalarRange, 5> rightToLeftRanges{{
    {0x0590, 0x08FF},
    {0xFB1D, 0xFDFF},
    {0xFE70, 0xFEFC},
    {0x10800, 0x10FFF},
    {0x1E800, 0x1EFFF},
}};

// Arabic joining letters and ZWJ all order as the non-joining U+0621, so no shaping engine
// could merge two cells.
constexpr std::array<ScalarRange, 9> arabicJoiningProxyRanges{{
    {0x0620, 0x064A},
    {0x066E, 0x066F},
    {0x0671, 0x06D5},
    {0x06EE, 0x06EF},
    {0x06FA, 0x06FF},
    {0x0750, 0x077F},
    {0x0870, 0x088F},
    {0x08A0, 0x08D2},
    {0x200D, 0x200D},
}};

// Each pair is entered in both directions at compile time: the first becomes entry 0, U+250C to
// U+2510, and entry 1, the reverse. The result is not sorted, so mirroredBoxCharacter scans it
// from the start.
constexpr std::array<MirrorPair, 38> boxMirrorPairs = [] {
  constexpr std::array<MirrorPair, 19> pairs{{
      {0x250C, 0x2510}, {0x2514, 0x2518}, {0x251C, 0x2524}, {0x250F, 0x2513}, {0x2517, 0x251B},
      {0x2523, 0x252B}, {0x2554, 0x2557}, {0x255A, 0x255D}, {0x2560, 0x2563}, {0x256D, 0x256E},
      {0x2570, 0x256F}, {0x2552, 0x2555}, {0x2558, 0x255B}, {0x2553, 0x2556}, {0x2559, 0x255C},
      {0x255E, 0x2561}, {0x255F, 0x2562}, {0x2574, 0x2576}, {0x2578, 0x257A},
  }};
  std::array<MirrorPair, 38> both{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    both[2 * i] = pairs[i];
    both[2 * i + 1] = {pairs[i].mirror, pairs[i].scalar};
  }
  return both;
}();

bool inFixedRanges(std::span<const ScalarRange> ranges, std::uint32_t scalar) {
  for (const ScalarRange& range : ranges) {
    if (scalar >= range.first && scalar <= range.last) return true;
  }
  return false;
}

// Scalars of bidi class B end an ICU paragraph; inside a terminal paragraph they are only
// whitespace.
bool isParagraphSeparator(std::uint32_t scalar) {
  return scalar == 0x0A || scalar == 0x0D || (scalar >= 0x1C && scalar <= 0x1E) || scalar == 0x85 ||
         scalar == 0x2029;
}

// One paragraph and one line object per thread, reused for every paragraph.
struct BidiObjects {
  // ubidi_open returns null when memory runs out, so users test the pointers before calling ICU
  // with them.
  UBiDi* paragraph = ubidi_open();
  UBiDi* line = ubidi_open();
  BidiObjects() = default;
  BidiObjects(const BidiObjects&) = delete;
  BidiObjects& operator=(const BidiObjects&) = delete;
  ~BidiObjects() {
    // A line object set by ubidi_setLine refers to its paragraph object, so it is closed first.
    ubidi_close(line);
    ubidi_close(paragraph);
  }
};

// A UBiDi holds the state of its last ubidi_setPara, so threads cannot share one. The next
// ubidi_setPara on this thread discards the earlier result, and nothing read from ICU may be kept
// past it.
BidiObjects& threadBidiObjects() {
  thread_local BidiObjects objects;
  return objects;
}

// The display a cell inside a right-to-left run gets, if any.
std::u32string mirroredDisplay(const Cell& cell, bool boxMirroring) {
  // An empty string means no replacement, which is what a cell of several scalars gets. Unicode
  // mirroring comes first, and box characters are tried only on request.
  if (cell.text.size() != 1) return {};
  const auto scalar = static_cast<std::uint32_t>(cell.text.front());
  if (std::uint32_t mirror = mirroredScalar(scalar)) return std::u32string(1, char32_t(mirror));
  if (boxMirroring) {
    if (std::uint32_t mirror = mirroredBoxCharacter(scalar))
      return std::u32string(1, char32_t(mirror));
  }
  return {};
}

// Fills a layout from visual column 0 rightwards, with v as the next free column. With 10 columns
// and v at 4, placing a wide cell of logical column 7 maps logical 7 and 8 to visual 4 and 5,
// while visual 4 and 5 both map back to 7, the lead. Columns outside the row are left out of the
// maps, though the cell is still listed and v still advances.
struct MapWriter {
  BidiRowLayout& layout;
  std::int32_t cols;
  std::int32_t v = 0;
  void place(std::int32_t column, std::int32_t width, std::u32string display) {
    layout.visualCells.push_back(BidiCell{column, width, std::move(display)});
    for (std::int32_t j = 0; j < width; ++j) {
      if (column + j >= 0 && column + j < cols && v + j >= 0 && v + j < cols)
        layout.logicalToVisualCol[static_cast<std::size_t>(column + j)] = v + j;
      if (v + j >= 0 && v + j < cols)
        layout.visualToLogicalCol[static_cast<std::size_t>(v + j)] = column;
    }
    v += width;
  }
  // Serves right-to-left rows, whose highest logical column is leftmost: with 10 columns of which
  // 7 are used, logical 9, 8 and 7 fill visual 0, 1 and 2. Nothing is placed when the row is full.
  void blanksDown(std::int32_t from, std::int32_t downTo) {
    for (std::int32_t c = from; c >= downTo; --c) place(c, 1, {});
  }
  void blanksUp(std::int32_t from, std::int32_t upTo) {
    for (std::int32_t c = from; c <= upTo; ++c) place(c, 1, {});
  }
};

BidiRowLayout emptyLayout(std::int32_t cols, BidiDirection base, std::uint64_t revision) {
  BidiRowLayout layout;
  layout.logicalToVisualCol.assign(static_cast<std::size_t>(std::max(cols, 0)), 0);
  layout.visualToLogicalCol.assign(static_cast<std::size_t>(std::max(cols, 0)), 0);
  layout.baseDirection = base;
  layout.paragraphRevision = revision;
  return layout;
}

} // namespace

bool isRightToLeftScalar(std::uint32_t scalar) {
  return scalar >= 0x0590 && inFixedRanges(rightToLeftRanges, scalar);
}

// The first directional mark or alphabetic scalar decides; digits, spaces and punctuation are
// passed over. So "123 " followed by a Hebrew letter gives right to left, and text with neither
// gives the fallback.
BidiDirection detectBaseDirection(std::span<const Cell> cells, BidiDirection fallback) {
  for (const Cell& cell : cells) {
    for (char32_t c : cell.text) {
      const auto scalar = static_cast<std::uint32_t>(c);
      if (scalar == 0x200E) return BidiDirection::leftToRight;
      if (scalar == 0x200F) return BidiDirection::rightToLeft;
      if (inRanges(alphabeticRanges, scalar))
        return isRightToLeftScalar(scalar) ? BidiDirection::rightToLeft
                                           : BidiDirection::leftToRight;
    }
  }
  return fallback;
}

// Must return exactly one unit per cell, or ICU's indices would no longer be cell indices. Only
// the first scalar of a cluster counts.
char16_t orderingProxy(std::u32string_view text) {
  if (text.empty()) return u' ';
  const auto scalar = static_cast<std::uint32_t>(text.front());
  if (scalar < 0x0300) return isParagraphSeparator(scalar) ? u' ' : static_cast<char16_t>(scalar);
  // A combining mark would take its direction from the preceding cell; the middle dot makes this
  // cell an ordinary neutral.
  if (inRanges(combiningMarkRanges, scalar)) return u'\u00B7';
  if (inFixedRanges(arabicJoiningProxyRanges, scalar)) return u'\u0621';
  if (isParagraphSeparator(scalar)) return u' ';
  if (scalar < 0x10000) {
    // A lone surrogate cannot be a cell's text; keep the string well formed anyway.
    if (scalar >= 0xD800 && scalar <= 0xDFFF) return u'\u00B7';
    return static_cast<char16_t>(scalar);
  }
  // These scalars need two UTF-16 units. The right-to-left mark keeps their strong direction in
  // one, and the remaining supplementary scalars become a neutral dot.
  if ((scalar >= 0x10800 && scalar <= 0x10FFF) || (scalar >= 0x1E800 && scalar <= 0x1EFFF))
    return u'\u200F';
  return u'\u00B7';
}

// The binary search relies on the table being sorted by its scalar field. Zero means the scalar
// has no mirror.
std::uint32_t mirroredScalar(std::uint32_t scalar) {
  auto it = std::lower_bound(mirroredCharacters.begin(), mirroredCharacters.end(), scalar,
                             [](const MirrorPair& p, std::uint32_t s) { return p.scalar < s; });
  return it != mirroredCharacters.end() && it->scalar == scalar ? it->mirror : 0;
}

std::uint32_t mirroredBoxCharacter(std::uint32_t scalar) {
  for (const MirrorPair& pair : boxMirrorPairs) {
    if (pair.scalar == scalar) return pair.mirror;
  }
  return 0;
}

// Unlike layoutParagraph it gives ICU the real text, so scalarOfUnit records which scalar each
// UTF-16 unit came from and leads the results back to scalar indices.
std::optional<OrderedText> orderScalars(std::span<const std::uint32_t> scalars,
                                        ParagraphDirection direction) {
  std::u16string text;
  std::vector<std::int32_t> scalarOfUnit;
  text.reserve(scalars.size());
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    std::uint32_t s = scalars[i];
    if (s > 0x10FFFF || (s >= 0xD800 && s <= 0xDFFF)) s = 0xFFFD;
    if (s >= 0x10000) {
      // 0xD7C0 is 0xD800 less 0x40, the part of the shifted value that stands for 0x10000. U+1F600
      // gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
      text.push_back(static_cast<char16_t>(0xD7C0 + (s >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 | (s & 0x3FF)));
      scalarOfUnit.push_back(static_cast<std::int32_t>(i));
    } else {
      text.push_back(static_cast<char16_t>(s));
    }
    scalarOfUnit.push_back(static_cast<std::int32_t>(i));
  }
  UBiDi* bidi = threadBidiObjects().paragraph;
  if (!bidi) return std::nullopt;
  UErrorCode error = U_ZERO_ERROR;
  // UBIDI_DEFAULT_LTR makes ICU take the level from the first strong character, or 0 if there is
  // none.
  const UBiDiLevel level = direction == ParagraphDirection::leftToRight   ? 0
                           : direction == ParagraphDirection::rightToLeft ? 1
                                                                          : UBIDI_DEFAULT_LTR;
  // ICU keeps the pointer to the text instead of copying it, so the string must stay alive and
  // unchanged up to the last ICU call below.
  ubidi_setPara(bidi, text.data(), static_cast<int32_t>(text.size()), level, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  OrderedText out;
  out.paragraphLevel = ubidi_getParaLevel(bidi);
  out.levels.assign(scalars.size(), 0);
  std::vector<std::int32_t> map(text.size());
  if (!text.empty()) {
    const UBiDiLevel* levels = ubidi_getLevels(bidi, &error);
    ubidi_getVisualMap(bidi, map.data(), &error);
    if (U_FAILURE(error)) return std::nullopt;
    // Going backwards lets the first unit of a surrogate pair write last, so its level is the one
    // kept.
    for (std::size_t u = text.size(); u-- > 0;)
      out.levels[static_cast<std::size_t>(scalarOfUnit[u])] = levels[u];
  }
  std::vector<bool> seen(scalars.size(), false);
  for (std::int32_t unit : map) {
    if (unit < 0) continue;
    const std::int32_t s = scalarOfUnit[static_cast<std::size_t>(unit)];
    // Both units of a pair lead to the same scalar, which is listed only where it first appears.
    if (seen[static_cast<std::size_t>(s)]) continue;
    seen[static_cast<std::size_t>(s)] = true;
    out.visualOrder.push_back(s);
  }
  return out;
}

// Makes every offset appear exactly once, whatever gaps the visual map has. Offsets the map leaves
// out are put beside their logical neighbour, on the side that fits the direction.
std::optional<LineOrder> orderLine(std::span<const std::int32_t> visualMap,
                                   std::span<const std::int8_t> levels, BidiDirection base) {
  const auto len = static_cast<std::int32_t>(levels.size());
  // -1 undecided, else 0 left to right, 1 right to left.
  std::vector<std::int8_t> level(levels.begin(), levels.end());
  std::vector<std::int32_t> order;
  std::vector<bool> placed(static_cast<std::size_t>(len), false);
  order.reserve(static_cast<std::size_t>(len));
  for (std::int32_t offset : visualMap) {
    // Negative, out-of-range and repeated entries are dropped here and filled in by the loop
    // below.
    if (offset < 0 || offset >= len || placed[static_cast<std::size_t>(offset)]) continue;
    placed[static_cast<std::size_t>(offset)] = true;
    order.push_back(offset);
  }
  const std::int8_t baseLevel = base == BidiDirection::rightToLeft ? 1 : 0;
  for (std::int32_t offset = 0; offset < len; ++offset) {
    if (placed[static_cast<std::size_t>(offset)]) continue;
    // The nearest decided level, left before right at each distance.
    std::int8_t chosen = -1;
    for (std::int32_t d = 1; d < len && chosen < 0; ++d) {
      if (offset - d >= 0 && level[static_cast<std::size_t>(offset - d)] >= 0)
        chosen = level[static_cast<std::size_t>(offset - d)];
      else if (offset + d < len && level[static_cast<std::size_t>(offset + d)] >= 0)
        chosen = level[static_cast<std::size_t>(offset + d)];
    }
    if (chosen < 0) chosen = baseLevel;
    level[static_cast<std::size_t>(offset)] = chosen;
    const bool rtl = chosen == 1;
    auto at = [&](std::int32_t value) { return std::find(order.begin(), order.end(), value); };
    // Since offsets are visited upwards, offset - 1 has been placed by now, and the two later
    // branches serve only offset 0. With levels {1, 1, 1} and map {2, -1, 0}, the order starts as
    // {2, 0}; offset 1 is right to left, so it goes in before offset 0, giving {2, 1, 0}.
    if (offset > 0 && placed[static_cast<std::size_t>(offset - 1)]) {
      auto it = at(offset - 1);
      order.insert(rtl ? it : it + 1, offset);
    } else if (offset + 1 < len && placed[static_cast<std::size_t>(offset + 1)]) {
      auto it = at(offset + 1);
      order.insert(rtl ? it + 1 : it, offset);
    } else {
      order.push_back(offset);
    }
    placed[static_cast<std::size_t>(offset)] = true;
  }
  if (static_cast<std::int32_t>(order.size()) != len) return std::nullopt;
  LineOrder out;
  out.order = std::move(order);
  out.rtl.resize(static_cast<std::size_t>(len));
  for (std::int32_t i = 0; i < len; ++i) {
    const std::int8_t l = level[static_cast<std::size_t>(i)];
    // An offset the map did place may still have an undecided level, which then counts as the base
    // direction.
    out.rtl[static_cast<std::size_t>(i)] = (l < 0 ? baseLevel : l) == 1;
  }
  return out;
}

// The returned list has one entry per input row, with nullopt where ICU gave no order, or is empty
// when no row needs a layout.
ParagraphLayout layoutParagraph(const ParagraphInput& input) {
  ParagraphLayout result;
  result.baseDirection = input.autodetectDirection
                             ? detectBaseDirection(input.cells, input.fallbackDirection)
                             : input.fallbackDirection;
  const BidiDirection base = result.baseDirection;
  result.rowsByOffset.resize(input.rows.size());
  if (base == BidiDirection::leftToRight && !input.hasPotentialRightToLeft) {
    result.rowsByOffset.clear();
    return result;
  }
  std::u16string proxies;
  proxies.reserve(input.cells.size());
  for (const Cell& cell : input.cells) proxies.push_back(orderingProxy(cell.text));
  // Shaping runs before any reordering, so shapeArabic receives the cells of all rows in logical
  // order.
  std::vector<std::u32string> displays = shapeArabic(input.cells);

  BidiObjects& objects = threadBidiObjects();
  bool paragraphSet = false;
  if (!proxies.empty() && objects.paragraph && objects.line) {
    UErrorCode error = U_ZERO_ERROR;
    // The level is passed explicitly, so ICU follows the base direction chosen above and does not
    // detect its own. ICU also goes on reading proxies in the row loop, so that string must not
    // change until the loop is done.
    ubidi_setPara(objects.paragraph, proxies.data(), static_cast<int32_t>(proxies.size()),
                  base == BidiDirection::rightToLeft ? 1 : 0, nullptr, &error);
    paragraphSet = U_SUCCESS(error);
  }

  std::vector<std::optional<LineOrder>> orders(input.rows.size());
  std::vector<std::int32_t> visualMap;
  std::vector<std::int8_t> levels;
  for (std::size_t r = 0; r < input.rows.size(); ++r) {
    const RowRange& range = input.rows[r];
    if (range.begin == range.end) {
      // An empty order, unlike a missing one, still yields a layout, so a blank row is filled with
      // blank cells below.
      orders[r] = LineOrder{};
      continue;
    }
    if (!paragraphSet) continue;
    UErrorCode error = U_ZERO_ERROR;
    // Levels were resolved over the whole paragraph, so a row that starts in the middle of a
    // right-to-left run keeps that direction. The line object adjusts only what depends on the
    // row's end, such as trailing spaces.
    ubidi_setLine(objects.paragraph, static_cast<int32_t>(range.begin),
                  static_cast<int32_t>(range.end), objects.line, &error);
    const auto len = static_cast<std::size_t>(range.end - range.begin);
    visualMap.assign(len, -1);
    levels.assign(len, -1);
    if (U_SUCCESS(error)) {
      const UBiDiLevel* lineLevels = ubidi_getLevels(objects.line, &error);
      ubidi_getVisualMap(objects.line, visualMap.data(), &error);
      if (U_SUCCESS(error)) {
        // Only the parity gives the direction: odd levels run right to left, so a number at level
        // 2 inside right-to-left text is stored as 0.
        for (std::size_t i = 0; i < len; ++i)
          levels[i] = static_cast<std::int8_t>(lineLevels[i] & 1);
      }
    }
    if (U_FAILURE(error)) continue;
    orders[r] = orderLine(visualMap, levels, base);
    if (!orders[r]) continue;
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t index = range.begin + i;
      // A form chosen by shaping takes precedence; mirroring fills in only where shaping left the
      // display empty.
      if (orders[r]->rtl[i] && displays[index].empty())
        displays[index] = mirroredDisplay(input.cells[index], input.boxMirroring);
    }
  }

  for (std::size_t r = 0; r < input.rows.size(); ++r) {
    if (!orders[r]) continue;
    const RowRange& range = input.rows[r];
    const std::int32_t used = std::min(range.usedColumns, input.cols);
    BidiRowLayout layout = emptyLayout(input.cols, base, input.revision);
    layout.visualCells.reserve(static_cast<std::size_t>(std::max(input.cols, 0)));
    MapWriter writer{layout, input.cols};
    // Unused columns lie at the end of the text, which is the left edge of a right-to-left row and
    // the right edge of a left-to-right one. Hence they are written before the cells here and
    // after them below.
    if (base == BidiDirection::rightToLeft) writer.blanksDown(input.cols - 1, used);
    for (std::int32_t offset : orders[r]->order) {
      const std::size_t index = range.begin + static_cast<std::size_t>(offset);
      const Cell& cell = input.cells[index];
      // The display can be moved out because each offset occurs once in the order.
      writer.place(cell.logicalCol, cell.width, std::move(displays[index]));
    }
    if (base == BidiDirection::leftToRight) writer.blanksUp(used, input.cols - 1);
    result.rowsByOffset[r] = std::move(layout);
  }
  return result;
}

// Reverses the cells whatever they contain, Latin text included. With 5 columns and "ab" in the
// first two, logical 4, 3 and 2 become blanks at visual 0 to 2, then "b" lands at 3 and "a" at 4.
BidiRowLayout mirroredRowLayout(std::span<const Cell> cells, std::int32_t usedColumns,
                                std::int32_t cols, bool boxMirroring, std::uint64_t revision) {
  BidiRowLayout layout = emptyLayout(cols, BidiDirection::rightToLeft, revision);
  MapWriter writer{layout, cols};
  writer.blanksDown(cols - 1, std::min(usedColumns, cols));
  for (auto it = cells.rbegin(); it != cells.rend(); ++it)
    writer.place(it->logicalCol, it->width, mirroredDisplay(*it, boxMirroring));
  return layout;
}

} // namespace vantrel::TerminalBidi
