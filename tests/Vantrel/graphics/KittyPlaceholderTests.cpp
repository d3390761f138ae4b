// Unicode placeholders: the diacritics table, decoding cells, and the image pieces the
// placeholder cells of a real terminal's screen show.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyPlaceholders.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using Color = Attribute::Color;

// Appends the UTF-8 bytes of each scalar in list order, so a base character listed first and its
// marks after it form the text of one cell.
std::string utf8(std::initializer_list<std::uint32_t> scalars) {
  std::string out;
  for (std::uint32_t c : scalars) UnicodeUtil::appendUtf8(out, c);
  return out;
}

// A placeholder with marks of the given values.
std::string placeholder(std::initializer_list<int> values) {
  // The marks follow in the order row, column, high byte. An empty list gives the bare
  // placeholder, whose position decoding takes from the cell before it or sets to zero.
  std::string text = utf8({kittyPlaceholderCharacter});
  // Each value is an index into the table and isn't checked here, so it must lie between 0 and
  // 296.
  for (int value : values)
    text += utf8({kittyPlaceholderDiacritics[static_cast<std::size_t>(value)]});
  return text;
}

// The value of a mark is its index in the table, so one missing or misplaced entry would shift the
// value of every mark after it.
TEST(KittyPlaceholderDiacritics, TheTable) {
  const auto& table = kittyPlaceholderDiacritics;
  EXPECT_EQ(table.size(), 297u);
  EXPECT_EQ(std::vector<std::uint32_t>(table.begin(), table.begin() + 10),
            (std::vector<std::uint32_t>{0x0305, 0x030D, 0x030E, 0x0310, 0x0312, 0x033D, 0x033E,
                                        0x033F, 0x0346, 0x034A}));
  EXPECT_EQ(std::vector<std::uint32_t>(table.end() - 4, table.end()),
            (std::vector<std::uint32_t>{0x1D1AD, 0x1D242, 0x1D243, 0x1D244}));
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  // Looks only at neighbours, so it finds every duplicate only because the table has just been
  // shown to be sorted. A duplicate would give one scalar two values.
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
  // The reverse lookup gives 0 for the first entry and 296 for the last. U+0300 is a combining
  // mark too, but it isn't in the table and so has no value.
  EXPECT_EQ(kittyPlaceholderDiacriticValue(0x0305), 0);
  EXPECT_EQ(kittyPlaceholderDiacriticValue(0x1D244), 296);
  EXPECT_EQ(kittyPlaceholderDiacriticValue(0x0300), std::nullopt);
}

// Each case is decoded from left to right, and every cell is given the last decoded cell and its
// colours. That is how marks left out are filled in from the left neighbour.
TEST(KittyPlaceholderCell, Decoding) {
  // The foreground colour carries the image id, here 5. No underline colour means placement id 0.
  const KittyPlaceholderColours plain{Color::ansi256(5), std::nullopt};
  const KittyPlaceholderColours other{Color::ansi256(6), std::nullopt};
  // One cell and what it should decode to; an empty expectation means the text is no placeholder
  // at all.
  struct Step {
    std::string text;
    KittyPlaceholderColours colours;
    std::optional<std::array<std::int64_t, 3>> expected; // grid row, grid column, msb
    // The high byte goes into bits 24 to 31: colour 5 with high byte 2 gives 5 + (2 << 24) =
    // 33554437.
    std::uint32_t imageId = 5;
  };
  struct Case {
    std::string name;
    std::vector<Step> cells; // consecutive cells of one row
  };
  // In "a row mark alone", {1} after (1, 4) is in the same row, so it gets column 5 and keeps high
  // byte 2, while {3} names another row and starts at column 0 with high byte 0. In the high-byte
  // case, column 3 after column 1 isn't the next one, so the 7 is dropped. The "x" is skipped,
  // which makes U+030D the first mark, a row of 1.
  const std::vector<Case> cases = {
      {"row and column marks", {{placeholder({0, 1}), plain, {{0, 1, 0}}}}},
      {"a run continues",
       {{placeholder({2, 3}), plain, {{2, 3, 0}}},
        {placeholder({}), plain, {{2, 4, 0}}},
        {placeholder({}), plain, {{2, 5, 0}}},
        {placeholder({}), plain, {{2, 6, 0}}},
        {placeholder({}), plain, {{2, 7, 0}}}}},
      {"another colour starts over",
       {{placeholder({2, 3}), plain, {{2, 3, 0}}},
        {placeholder({}), plain, {{2, 4, 0}}},
        {placeholder({}), other, {{0, 0, 0}}, 6},
        {placeholder({}), other, {{0, 1, 0}}, 6}}},
      {"a row mark alone",
       {{placeholder({1, 4, 2}), plain, {{1, 4, 2}}, 5 + (2u << 24)},
        {placeholder({1}), plain, {{1, 5, 2}}, 5 + (2u << 24)},
        {placeholder({3}), plain, {{3, 0, 0}}},
        {placeholder({3, 1}), plain, {{3, 1, 0}}}}},
      {"row and column keep the high byte only in sequence",
       {{placeholder({0, 0, 7}), plain, {{0, 0, 7}}, 5 + (7u << 24)},
        {placeholder({0, 1}), plain, {{0, 1, 7}}, 5 + (7u << 24)},
        {placeholder({0, 3}), plain, {{0, 3, 0}}}}},
      {"256-colour 42 with high byte 1",
       {{placeholder({0, 0, 1}),
         {Color::ansi256(42), std::nullopt},
         {{0, 0, 1}},
         42 + (1u << 24)}}},
      {"24-bit colour",
       {{placeholder({}), {Color::trueColor(1, 2, 3), std::nullopt}, {{0, 0, 0}}, 0x010203}}},
      {"marks without the placeholder", {{utf8({0x0305, 0x030D}), plain, std::nullopt}}},
      {"unknown scalars are passed over",
       {{placeholder({}) + "x" + utf8({0x030D}), plain, {{1, 0, 0}}}}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that no run carries over from one case to the next.
    std::optional<KittyPlaceholderCell> previous;
    KittyPlaceholderColours previousColours;
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      const Step& step = c.cells[i];
      std::optional<KittyPlaceholderCell::Previous> before;
      // The colours mean something only once a cell has been decoded; the first cell of a case has
      // nothing before it.
      if (previous) before.emplace(KittyPlaceholderCell::Previous{*previous, previousColours});
      // The screen column grows by one with each step, so the cells are direct neighbours and a
      // run can continue.
      std::optional<KittyPlaceholderCell> cell = KittyPlaceholderCell::decode(
          step.text, step.colours, 3, static_cast<std::int64_t>(i) + 1, before);
      // Has to be an ASSERT: the lines below dereference both optionals.
      ASSERT_EQ(cell.has_value(), step.expected.has_value()) << c.name << " cell " << i;
      if (!cell) continue;
      EXPECT_EQ(cell->placeholderRow, (*step.expected)[0]) << c.name << " cell " << i;
      EXPECT_EQ(cell->placeholderCol, (*step.expected)[1]) << c.name << " cell " << i;
      EXPECT_EQ(cell->msb, (*step.expected)[2]) << c.name << " cell " << i;
      EXPECT_EQ(cell->imageId, step.imageId) << c.name << " cell " << i;
      EXPECT_EQ(cell->placementId, 0u) << c.name << " cell " << i;
      EXPECT_EQ(cell->row, 3);
      previous = cell;
      previousColours = step.colours;
    }
  }
  // The underline colour names the placement; a different one breaks a run.
  const KittyPlaceholderColours underlined{Color::ansi256(5), Color::trueColor(0, 1, 2)};
  std::optional<KittyPlaceholderCell> first =
      KittyPlaceholderCell::decode(placeholder({1, 1}), underlined, 0, 0, std::nullopt);
  ASSERT_TRUE(first);
  // The channels pack as red, green, blue from the high byte down: 0, 1, 2 gives 0x000102 = 258.
  EXPECT_EQ(first->placementId, 0x0102u);
  std::optional<KittyPlaceholderCell> next = KittyPlaceholderCell::decode(
      placeholder({}), plain, 0, 1, KittyPlaceholderCell::Previous{*first, underlined});
  // Had the run continued, the column would be 1 + 1 = 2. The foreground is the same, so the
  // missing underline colour alone breaks it.
  EXPECT_EQ(next->placeholderCol, 0);
}

// Throws away what the terminal sends back; these tests look only at the image pieces.
class Silent : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
};

// Runs a real 20 × 6 terminal on escape sequences. The pieces are worked out afresh from the
// screen's cells at each call.
class KittyPlaceholderScreen : public ::testing::Test {
protected:
  std::unique_ptr<Terminal> terminal;

  void SetUp() override {
    TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    terminal = std::make_unique<Terminal>(std::make_shared<Silent>(), options);
    // Comes before the first graphics command, so that the image and its placement below reach the
    // graphics code.
    installGraphicsHooks(*terminal);
    // Image 5, 100 × 50 pixels, with a virtual placement of 2 × 2 cells.
    terminal->feed("\x1b_Ga=t,q=2,i=5,f=32,s=100,v=50;" +
                   testing::base64(std::vector<std::uint8_t>(100 * 50 * 4, 1)) + "\x1b\\");
    // U=1 makes the placement virtual: it sets a size of 2 × 2 cells, and the picture appears only
    // where placeholder cells refer to it.
    terminal->feed("\x1b_Ga=p,q=2,i=5,p=1,U=1,c=2,r=2\x1b\\");
  }
  // Uses cells of 10 × 20 pixels, so a cell's corner lies at column × 10, row × 20.
  std::vector<TerminalKittyPlaceholderPlacement> pieces() {
    return visibleKittyPlaceholderPlacements(*terminal, terminal->kittyGraphicsRenderSnapshot(), 10,
                                             20);
  }
  // The second cell has only a row mark and gets column 1 by continuing the run. The final reset
  // keeps the colour from reaching later text.
  static std::string grid(int row) { // one row of the grid, in image 5's colour
    return "\x1b[38;5;5m" + placeholder({row, 0}) + placeholder({row}) + "\x1b[m";
  }
};

// The 2 × 2 cells cover 20 × 40 pixels. The 100 × 50 image is scaled by the smaller of 20/100 and
// 40/50, to 20 × 10, and centred with (40 - 10) / 2 = 15 pixels above it. The upper cells thus
// show 5 pixels from y 15, the lower ones 5 from y 20, each taken from 50 × 25 image pixels.
TEST_F(KittyPlaceholderScreen, TheImageIsFittedIntoItsCells) {
  terminal->feed("\x1b[H" + grid(0) + "\r\n" + grid(1));
  const std::vector<TerminalKittyPlaceholderPlacement> result = pieces();
  ASSERT_EQ(result.size(), 4u);
  const std::vector<std::pair<TerminalKittyPlaceholderRect, TerminalKittyPlaceholderRect>>
      expected = {
          {{0, 0, 50, 25}, {0, 15, 10, 5}},
          {{50, 0, 50, 25}, {10, 15, 10, 5}},
          {{0, 25, 50, 25}, {0, 20, 10, 5}},
          {{50, 25, 50, 25}, {10, 20, 10, 5}},
      };
  // The one stored placement is the virtual one; each piece must carry its token and insertion
  // order.
  const KittyGraphicsRenderPlacement placement =
      terminal->kittyGraphicsRenderSnapshot().placements.at(0);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result[i].source, expected[i].first) << i;
    EXPECT_EQ(result[i].destination, expected[i].second) << i;
    EXPECT_EQ(result[i].imageId, 5u);
    EXPECT_EQ(result[i].token, placement.token);
    EXPECT_EQ(result[i].insertionOrder, placement.insertionOrder);
  }
  // A cell width of zero leaves no area to fit the image into, so the result is empty.
  EXPECT_TRUE(
      visibleKittyPlaceholderPlacements(*terminal, terminal->kittyGraphicsRenderSnapshot(), 0, 20)
          .empty());
}

// The grid is 2 × 2, so row 2 and column 2 lie just outside it. Underline colour 9 asks for
// placement 9, but only 1 exists. The last cell clears the underline colour and names image 6,
// which was never sent.
TEST_F(KittyPlaceholderScreen, CellsOutsideTheGridOrOfOtherPlacementsDrawNothing) {
  terminal->feed("\x1b[H\x1b[38;5;5m" + placeholder({2, 0}) + placeholder({0, 2}) + "\x1b[58;5;9m" +
                 placeholder({0, 0}) + "\x1b[38;5;6;59m" + placeholder({0, 0}));
  EXPECT_TRUE(pieces().empty());
}

TEST_F(KittyPlaceholderScreen, PiecesFollowTheirText) {
  terminal->feed("\x1b[2;1H" + grid(0));
  ASSERT_EQ(pieces().size(), 2u);
  // The text is on the second row: 1 × 20 for the row, plus the 15 blank pixels above the fitted
  // image.
  EXPECT_EQ(pieces()[0].destination.y, 20 + 15);
  // Scrolled up one line.
  terminal->feed("\x1b[6;1H\n");
  ASSERT_EQ(pieces().size(), 2u);
  EXPECT_EQ(pieces()[0].destination.y, 15);
  // Wrapped: the second cell lands at the start of the next row.
  terminal->feed("\x1b[4;20H\x1b[38;5;5m" + placeholder({1, 0}) + placeholder({1, 1}));
  std::vector<TerminalKittyPlaceholderPlacement> result = pieces();
  ASSERT_EQ(result.size(), 4u);
  // Column 19 × 10 = 190 and row 3 × 20 = 60. There is no 15 pixel gap, as the lower half of the
  // image starts at the top of its cell.
  EXPECT_EQ(result[2].destination, (TerminalKittyPlaceholderRect{190, 60, 10, 5}));
  EXPECT_EQ(result[3].destination, (TerminalKittyPlaceholderRect{0, 80, 10, 5}));
  // Erased with the line.
  terminal->feed("\x1b[1;1H\x1b[2K");
  // Erasing the first row takes its two cells; the wrapped pair further down stays.
  EXPECT_EQ(pieces().size(), 2u);
  terminal->feed("\x1b[2J");
  EXPECT_TRUE(pieces().empty());
}

// Tokens are set to the list positions, so they show the order in which each group received its
// members.
TEST(KittyPlaceholderGroups, KeepOrderWithinAnImage) {
  std::vector<KittyGraphicsRenderPlacement> list(4);
  const std::uint32_t images[] = {7, 3, 7, 3};
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].imageId = images[i];
    list[i].token = i;
  }
  const auto grouped = groupKittyPlaceholderPlacements(list);
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped.at(7).at(0).token, 0u);
  EXPECT_EQ(grouped.at(7).at(1).token, 2u);
  EXPECT_EQ(grouped.at(3).at(1).token, 3u);
}

} // namespace
} // namespace vantrel
