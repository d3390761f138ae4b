// Text whose only attribute is a background colour keeps that colour in the cell itself.
// Whatever a program then does with such a cell (joins a mark to it, repeats it, fills with
// the same rendition, prints other text after it) keeps the colour, and every reader sees the
// attribute an interned cell would have given.
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

const Attribute::Color rgb123 = Attribute::Color::trueColor(1, 2, 3);
const Attribute::Color palette196 = Attribute::Color::ansi256(196);

TEST(InlineBackgroundTests, CellsKeepTheirBackgroundThroughEveryPath) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> cells; // the text of columns 0...
    Attribute::Color background;
  };
  const std::vector<Case> cases = {
      {"rgb letters", "\x1b[48;2;1;2;3mabc", {"a", "b", "c"}, rgb123},
      {"palette letters", "\x1b[48;5;196mab", {"a", "b"}, palette196},
      {"after a reset in one list", "\x1b[1m\x1b[0;48;2;1;2;3mab", {"a", "b"}, rgb123},
      {"after the foreground goes", "\x1b[31;48;5;196m\x1b[39mab", {"a", "b"}, palette196},
      {"a mark joins the letter", "\x1b[48;2;1;2;3me\xcc\x81x", {"e\xcc\x81", "x"}, rgb123},
      {"text after the letters",
       "\x1b[48;2;1;2;3ma\xc3\xa9\xe4\xb8\xad",
       {"a", "\xc3\xa9", "中"},
       rgb123},
      {"repeated", "\x1b[48;5;196ma\x1b[2b", {"a", "a", "a"}, palette196},
      {"filled rectangle", "\x1b[48;2;1;2;3m\x1b[88;1;1;1;2$x", {"X", "X"}, rgb123},
      {"emoji presentation widens", "\x1b[48;2;1;2;3m#\xef\xb8\x8f", {"#\xef\xb8\x8f"}, rgb123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture fx(10, 3);
    fx.feed(c.bytes);
    const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
    std::int64_t col = 0;
    for (const std::string& text : c.cells) {
      SCOPED_TRACE(text);
      const PackedCell cell = fx.cell(col, 0);
      EXPECT_EQ(arena.text(cell), text);
      EXPECT_EQ(arena.cellAttribute(cell).bg, c.background);
      EXPECT_EQ(arena.cellAttribute(cell).fg, Attribute::Color::defaultColor());
      EXPECT_EQ(arena.unpack(cell).attribute.bg, c.background);
      // The right half of a wide character carries the colour too.
      if (cell.width() == CellWidth::leadHalf) {
        EXPECT_EQ(arena.cellAttribute(fx.cell(++col, 0)).bg, c.background);
      }
      ++col;
    }
    EXPECT_EQ(arena.attributeExhaustionCount(), 0u);
  }
}

// A hundred colours of ASCII text cost the attribute table nothing; clearing a character
// leaves its colour's blank, as it would leave an interned cell's attribute.
TEST(InlineBackgroundTests, TextNeedsNoAttributeAndClearsToItsBlank) {
  TerminalFixture fx(100, 3);
  const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
  const std::int64_t before = arena.attributeCount();
  std::string bytes;
  for (int n = 0; n < 100; ++n) bytes += "\x1b[48;2;9;9;" + std::to_string(n) + "mq";
  fx.feed(bytes);
  // The erase cells of the last colour are the only rendition interned.
  EXPECT_LE(arena.attributeCount(), before + 1);
  for (int n = 0; n < 100; n += 33)
    EXPECT_EQ(arena.cellAttribute(fx.cell(n, 0)).bg,
              Attribute::Color::trueColor(9, 9, static_cast<std::uint8_t>(n)));

  const PackedCell cleared = fx.cell(5, 0).clearingCharacter();
  EXPECT_FALSE(arena.hasCharacter(cleared));
  EXPECT_EQ(arena.cellAttribute(cleared).bg, Attribute::Color::trueColor(9, 9, 5));

  // A rendition with anything more than a background is interned as before.
  fx.feed("\r\n\x1b[1;48;2;9;9;9mz");
  const Attribute bold = arena.cellAttribute(fx.cell(0, 1));
  EXPECT_EQ(bold.style.rawValue & CharacterStyle::bold, CharacterStyle::bold);
  EXPECT_EQ(bold.bg, Attribute::Color::trueColor(9, 9, 9));
}

} // namespace
} // namespace vantrel::testing
