// Rectangular copy, fill, erase and selective erase, the rectangle rule with origin mode,
// margins (DECSLRM), and the paragraph direction controls (SPD, SCP).
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Checks the rectangle controls, the left and right margins and the paragraph direction by feeding
// escape sequences and reading back rows, cells or state. The first test runs a table in which
// each case gives a sequence and the five rows expected after it, starting from the filled screen.
// The other tests feed one fixture step by step, so each step depends on the state the steps
// before it left. This alias keeps untouched rows readable in the expectations.
const Rows& original = filledRows;

TEST(RectangularAreaTests, CopyFillAndErase) {
  // Rectangles are top;left;bottom;right, counted from 1, so 2;3;2;3 is only the "c" of row 2.
  // Trailing blanks do not appear in the expected rows. The overlapping copy must behave as if the
  // source were read first: rows 1 to 3 land on rows 2 to 4, and copying in place from the top
  // would repeat row 1.
  runScreenCases(
      {
          {"erase whole screen", "\x1b[$z", Rows(5, "")},
          {"erase one cell",
           "\x1b[2;3;2;3$z",
           {original[0], "ab defghij", original[2], original[3], original[4]}},
          {"bottom above top does nothing", "\x1b[5;1;1;10$z", original},
          {"origin mode shifts the rectangle",
           "\x1b[3;5r\x1b[?6h\x1b[1;1;1;1$z",
           {original[0], original[1], " BCDEFGHIJ", original[3], original[4]}},
          {"fill a block",
           "\x1b[88;1;1;2;2$x",
           {"XX23456789", "XXcdefghij", original[2], original[3], original[4]}},
          {"fill with a surrogate writes spaces", "\x1b[55296$x", Rows(5, "")},
          {"fill with 0 writes empty cells",
           "\x1b[0;1;4;5;10$x",
           {"012", "abc", "ABC", "klm", "KLM"}},
          {"copy down, overlapping",
           "\x1b[1;1;3;10;1;2;1;1$v",
           {original[0], original[0], original[1], original[2], original[4]}},
          {"copy to the last column",
           "\x1b[1;1;1;3;1;1;10;1$v",
           {"0123456780", original[1], original[2], original[3], original[4]}},
          {"copy to page 2 does nothing", "\x1b[1;1;1;3;1;2;1;2$v", original},
      },
      filledScreen + "\x1b[H");
}

TEST(RectangularAreaTests, FillUsesTheCurrentRendition) {
  ControlFixture fx;
  fx.feed("\x1b[1;34m\x1b[88;1;1;1;1$x");
  const Attribute attribute =
      TerminalTestAccess(*fx.terminal).core().cellArena().cellAttribute(fx.cell(0, 0));
  EXPECT_EQ(attribute.fg, Attribute::Color::ansi256(4));
  EXPECT_TRUE(attribute.style.contains(CharacterStyle::bold));
  // Selective erase keeps the protection flag of the cells it blanks.
  fx.feed("\x1b[2;1H\x1bVpq\x1bW\x1b[2;1;2;2${");
  // The cells written between ESC V and ESC W are protected, yet this erase blanks them.
  EXPECT_EQ(fx.row(1), "");
  EXPECT_TRUE(fx.cell(0, 1).isProtected());
}

TEST(RectangularAreaTests, MarginsAndScrollRegion) {
  ControlFixture fx;
  // Left 5 lies beyond right 3, so both margins end at column 3, which is index 2.
  fx.feed("\x1b[?69h\x1b[5;3s");
  EXPECT_EQ(fx.terminal->buffer().marginLeft(), 2);
  EXPECT_EQ(fx.terminal->buffer().marginRight(), 2);
  fx.feed("\x1b[s");
  EXPECT_EQ(fx.terminal->buffer().marginLeft(), 0);
  EXPECT_EQ(fx.terminal->buffer().marginRight(), 9);
  // With mode 69 off, CSI s saves the cursor instead of setting margins, and ESC 8 brings it back.
  // The literal is split because "\x1b8" would be read as one longer hex escape.
  fx.feed("\x1b[?69l\x1b[3;4H\x1b[s\x1b[H\x1b"
          "8");
  EXPECT_EQ(fx.cursor(), (std::pair<std::int64_t, std::int64_t>{3, 2}));
}

TEST(RectangularAreaTests, ParagraphDirection) {
  ControlFixture fx;
  fx.feed("\x1b[3 S");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentBidiState().fallbackDirection,
            BidiDirection::rightToLeft);
  EXPECT_EQ(
      TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{0})->bidiState().fallbackDirection,
      BidiDirection::rightToLeft);
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().altBuffer().defaultBidiState.fallbackDirection,
            BidiDirection::rightToLeft);
  // Parameter 1 leaves the direction as it was; only the 0 below turns it back.
  fx.feed("\x1b[1 S");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentBidiState().fallbackDirection,
            BidiDirection::rightToLeft);
  fx.feed("\x1b[0 S");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentBidiState().fallbackDirection,
            BidiDirection::leftToRight);

  // SCP at column 5 changes only the terminal's state; at column 0 the paragraph too.
  fx.feed("\x1b[2;6H\x1b[2 k");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentBidiState().fallbackDirection,
            BidiDirection::rightToLeft);
  EXPECT_EQ(
      TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{1})->bidiState().fallbackDirection,
      BidiDirection::leftToRight);
  fx.feed("\x1b[3;1H\x1b[2 k");
  EXPECT_EQ(
      TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{2})->bidiState().fallbackDirection,
      BidiDirection::rightToLeft);
  // A soft reset returns to the configured initial state, not to a fixed direction.
  fx.feed("\x1b[!p");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentBidiState(),
            TerminalTestAccess(*fx.terminal).core().options().initialBidiState);
}

} // namespace
} // namespace vantrel::testing
