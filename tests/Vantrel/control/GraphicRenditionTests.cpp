// Select graphic rendition: every code, the colon and semicolon forms of the extended colours,
// invalid forms, and the erase cells that follow the background.
#include "Vantrel/control/GraphicRendition.hpp"
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

using Color = Attribute::Color;

// Builds an expected attribute from the default one, so a case lists only what differs. The
// parameter is a plain function pointer, which a lambda converts to only if it captures nothing.
Attribute with(void (*change)(Attribute&)) {
  Attribute a;
  change(a);
  return a;
}

// The attribute is compared as a whole, so a field that a code should not have touched fails the
// case too. The sequence is a std::string because some cases build theirs with followedByText.
struct SgrCase {
  const char* name;
  std::string sequence;
  Attribute expected;
};

// Styles, underline style and underline colour stay at their defaults, so this suits only cases
// that expect none of them.
Attribute coloured(Color foreground, Color background) {
  Attribute a;
  a.fg = foreground;
  a.bg = background;
  return a;
}

// A sequence with text after it, enough for the parser to read a true-colour foreground and
// background whole (the text does not change the rendition).
std::string followedByText(const std::string& sequence) {
  return sequence + std::string(40, 'x');
}

// The cases fix how many values each form takes, since whatever is left is read as ordinary codes.
// In 38;7;1 the unknown form 7 is skipped and 1 means bold. In 38;2;10;20 a channel is missing, so
// only the 2 is taken, and 10 and 20 are unknown codes that change nothing. Values over 255 are
// capped, not wrapped: 300 becomes 255. Missing channels count as 0.
TEST(GraphicRenditionTests, CodesAndColourForms) {
  const SgrCase cases[] = {
      {"reset without parameter", "\x1b[1;31m\x1b[m", Attribute{}},
      {"reset with 0", "\x1b[1;31m\x1b[0m", Attribute{}},
      {"bold then 22", "\x1b[1;22m", Attribute{}},
      {"dim, bold, 22", "\x1b[2;1;22m", Attribute{}},
      {"styles", "\x1b[1;2;3;5;7;8;9m", with([](Attribute& a) {
         a.style.insert(CharacterStyle::bold | CharacterStyle::dim | CharacterStyle::italic |
                        CharacterStyle::blink | CharacterStyle::inverse |
                        CharacterStyle::invisible | CharacterStyle::crossedOut);
       })},
      {"styles cleared", "\x1b[1;2;3;5;7;8;9m\x1b[22;23;25;27;28;29m", Attribute{}},
      {"underline", "\x1b[4m", with([](Attribute& a) {
         a.style.insert(CharacterStyle::underline);
         // An underline is held in two places, the style flag and the underline style. Both must
         // be set here, and code 24 must reset both for its case to equal the default attribute.
         a.underlineStyle = UnderlineStyle::single;
       })},
      {"curly underline", "\x1b[4:3m", with([](Attribute& a) {
         a.style.insert(CharacterStyle::underline);
         a.underlineStyle = UnderlineStyle::curly;
       })},
      {"underline removed by 4:0", "\x1b[4m\x1b[4:0m", Attribute{}},
      {"unknown underline style is single", "\x1b[4:9m", with([](Attribute& a) {
         a.style.insert(CharacterStyle::underline);
         // Style 9 is not known, so the text is still underlined, with a single line, instead of
         // the code being dropped.
         a.underlineStyle = UnderlineStyle::single;
       })},
      {"4;3 is underline and italic", "\x1b[4;3m", with([](Attribute& a) {
         // With a semicolon the 3 is a code of its own, italic; with a colon, as in 4:3, it
         // selects the curly underline.
         a.style.insert(CharacterStyle::underline | CharacterStyle::italic);
         a.underlineStyle = UnderlineStyle::single;
       })},
      {"double underline", "\x1b[21m", with([](Attribute& a) {
         a.style.insert(CharacterStyle::underline);
         a.underlineStyle = UnderlineStyle::doubled;
       })},
      {"24 clears the underline", "\x1b[4:5m\x1b[24m", Attribute{}},
      {"basic colours", "\x1b[31;42m", with([](Attribute& a) {
         // The basic codes map to palette entries by their last digit: 31 is entry 1 and 42 is
         // entry 2.
         a.fg = Color::ansi256(1);
         a.bg = Color::ansi256(2);
       })},
      {"bright colours", "\x1b[92;103m", with([](Attribute& a) {
         // The bright codes map to the upper eight of the first sixteen entries: 92 is 2 + 8 = 10
         // and 103 is 3 + 8 = 11.
         a.fg = Color::ansi256(10);
         a.bg = Color::ansi256(11);
       })},
      {"default colours", "\x1b[31;42m\x1b[39;49m", Attribute{}},
      {"256 colours with semicolons", "\x1b[38;5;300m",
       with([](Attribute& a) { a.fg = Color::ansi256(255); })},
      {"256 colours with colons", "\x1b[48:5:17m",
       with([](Attribute& a) { a.bg = Color::ansi256(17); })},
      {"true colour with semicolons", "\x1b[38;2;10;20;30m",
       with([](Attribute& a) { a.fg = Color::trueColor(10, 20, 30); })},
      {"true colour with colons and colour space", "\x1b[38:2::10:20:30m",
       with([](Attribute& a) { a.fg = Color::trueColor(10, 20, 30); })},
      {"true colour with colons", "\x1b[38:2:10:20:30m",
       with([](Attribute& a) { a.fg = Color::trueColor(10, 20, 30); })},
      {"true colour channels are capped", "\x1b[48;2;300;0;999m",
       with([](Attribute& a) { a.bg = Color::trueColor(255, 0, 255); })},
      {"colon form followed by a code", "\x1b[38:5:1;1m", with([](Attribute& a) {
         // The colon group ends at the semicolon, so the 1 after it is bold and not another colour
         // value.
         a.fg = Color::ansi256(1);
         a.style.insert(CharacterStyle::bold);
       })},
      {"foreground and background in one sequence", "\x1b[1m\x1b[38;5;1;48;2;1;2;3m",
       with([](Attribute& a) {
         a.fg = Color::ansi256(1);
         a.bg = Color::trueColor(1, 2, 3);
         a.style.insert(CharacterStyle::bold);
       })},
      {"background then foreground, capped", "\x1b[48;2;1;2;3;38;2;4;5;999m",
       with([](Attribute& a) {
         a.fg = Color::trueColor(4, 5, 255);
         a.bg = Color::trueColor(1, 2, 3);
       })},
      {"true-colour foreground and background keep the styles, capped",
       "\x1b[1m\x1b[38;2;300;2;3;48;2;4;5;999m", with([](Attribute& a) {
         a.fg = Color::trueColor(255, 2, 3);
         a.bg = Color::trueColor(4, 5, 255);
         a.style.insert(CharacterStyle::bold);
       })},
      {"true-colour pair read whole keeps the styles and the underline colour",
       followedByText("\x1b[1;58;5;3m\x1b[38;2;0;128;255;48;2;255;0;7m"), with([](Attribute& a) {
         // The first sequence sets bold and the underline colour. The pair after it may replace
         // only the foreground and background, so both must still be there.
         a.fg = Color::trueColor(0, 128, 255);
         a.bg = Color::trueColor(255, 0, 7);
         a.underlineColor = Color::ansi256(3);
         a.style.insert(CharacterStyle::bold);
       })},
      {"true-colour pair read whole, bounds and leading zeros",
       followedByText("\x1b[38;2;0;0;0;48;2;255;255;255m\x1b[38;2;007;09;0;48;2;255;255;255m"),
       coloured(Color::trueColor(7, 9, 0), Color::trueColor(255, 255, 255))},
      {"true-colour pair with a value over 255", followedByText("\x1b[38;2;1;2;3;48;2;0;256;0m"),
       coloured(Color::trueColor(1, 2, 3), Color::trueColor(0, 255, 0))},
      {"true-colour pair with four digits and missing values",
       followedByText("\x1b[38;2;0255;;2;48;2;1;2;m"),
       coloured(Color::trueColor(255, 0, 2), Color::trueColor(1, 2, 0))},
      {"true-colour pair with a colon background", followedByText("\x1b[38;2;1;2;3;48:2:4:5:6m"),
       coloured(Color::trueColor(1, 2, 3), Color::trueColor(4, 5, 6))},
      {"true-colour pair followed by a code", followedByText("\x1b[38;2;1;2;3;48;2;4;5;6;1m"),
       with([](Attribute& a) {
         // The pair is complete after ten values, but the sequence is not: the trailing 1 must
         // still be applied as bold.
         a.fg = Color::trueColor(1, 2, 3);
         a.bg = Color::trueColor(4, 5, 6);
         a.style.insert(CharacterStyle::bold);
       })},
      {"private true-colour pair is ignored", followedByText("\x1b[?38;2;1;2;3;48;2;4;5;6m"),
       Attribute{}},
      {"two true-colour foregrounds, the last wins", "\x1b[38;2;1;2;3;38;2;4;5;6m",
       with([](Attribute& a) { a.fg = Color::trueColor(4, 5, 6); })},
      {"a colour followed by codes of the same count", "\x1b[38;5;1;1;5;2m", with([](Attribute& a) {
         // The index form takes only 5 and 1 after the 38. The second 5 therefore means blink,
         // although 38;5;1;1;5;2 has as many values as two indexed colours.
         a.fg = Color::ansi256(1);
         a.style.insert(CharacterStyle::bold | CharacterStyle::blink | CharacterStyle::dim);
       })},
      {"two colours and a code", "\x1b[38;5;1;48;5;2;3m", with([](Attribute& a) {
         a.fg = Color::ansi256(1);
         a.bg = Color::ansi256(2);
         a.style.insert(CharacterStyle::italic);
       })},
      {"too few true colour values", "\x1b[38;2;10;20m", Attribute{}},
      {"a channel count of values in the index form", "\x1b[48;5;1;2;3m", with([](Attribute& a) {
         // Five values could be a true colour by their count, but the form 5 takes a single index.
         // The 2 and 3 left over are dim and italic.
         a.bg = Color::ansi256(1);
         a.style.insert(CharacterStyle::dim | CharacterStyle::italic);
       })},
      {"an index count of values in the channel form", "\x1b[38;2;1m",
       with([](Attribute& a) { a.style.insert(CharacterStyle::bold); })},
      {"one colour keeps the other and the styles", "\x1b[1;31m\x1b[48;2;1;2;3m",
       with([](Attribute& a) {
         a.fg = Color::ansi256(1);
         a.bg = Color::trueColor(1, 2, 3);
         a.style.insert(CharacterStyle::bold);
       })},
      {"unknown colour form skips one value", "\x1b[38;7;1m",
       with([](Attribute& a) { a.style.insert(CharacterStyle::bold); })},
      {"38 at the end", "\x1b[1;38m",
       with([](Attribute& a) { a.style.insert(CharacterStyle::bold); })},
      {"short colon form", "\x1b[38:2:1:2m\x1b[1m",
       with([](Attribute& a) { a.style.insert(CharacterStyle::bold); })},
      {"underline colour", "\x1b[58;5;1m",
       with([](Attribute& a) { a.underlineColor = Color::ansi256(1); })},
      {"underline colour removed", "\x1b[58;5;1m\x1b[59m", Attribute{}},
      {"unknown codes change nothing", "\x1b[6;10;26;60m", Attribute{}},
      {"private form is ignored", "\x1b[>4;2m", Attribute{}},
  };
  for (const SgrCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case, so that the expected attribute starts from the defaults and
    // not from the previous case.
    ControlFixture fx;
    fx.feed(c.sequence);
    EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentAttribute(), c.expected);
  }
}

// The short way the terminal takes for style codes before extended colours ends where the
// walk over every code does, from any rendition, for every code up to the bright colours.
TEST(GraphicRenditionTests, StyleCodesBeforeColoursMatchTheWalk) {
  using Pars = std::vector<std::int64_t>;
  // The starts are the default rendition and two with styles and colours already set, so that a
  // code that clears something has something to clear. The tails place nothing, a style, a colour,
  // or an underline reset with two colours after the code under test.
  const Pars starts[] = {{}, {1, 4, 7, 38, 5, 3, 58, 5, 2}, {2, 3, 21, 9, 48, 2, 1, 2, 3}};
  const Pars tails[] = {{}, {3}, {38, 5, 7}, {24, 48, 5, 9, 38, 2, 4, 5, 6}};
  // Joins the values with semicolons only, which is why the direct calls below pass a colon mask
  // of 0. An empty list gives CSI m, a reset, which from the default rendition changes nothing.
  const auto sgr = [](const Pars& pars) {
    std::string text = "\x1b[";
    for (size_t i = 0; i < pars.size(); ++i) text += (i ? ";" : "") + std::to_string(pars[i]);
    return text + "m";
  };
  // One terminal serves all 3 x 111 x 4 = 1332 combinations, so each input must begin with CSI m
  // to remove what the last one left.
  ControlFixture fx;
  for (const Pars& start : starts) {
    const Attribute from = control::applyGraphicRendition(Attribute{}, start, 0);
    // The range includes 38, 48 and 58, where the tail becomes the colour's values. With 38 before
    // the tail 38;5;7, the second 38 is skipped as an unknown form, and 5 and 7 are blink and
    // inverse.
    for (std::int64_t code = 0; code <= 110; ++code) {
      for (const Pars& tail : tails) {
        // Braces make a list holding the one value; parentheses would make a list of that many
        // zeros.
        Pars pars{code};
        pars.insert(pars.end(), tail.begin(), tail.end());
        SCOPED_TRACE(sgr(start) + sgr(pars));
        fx.feed("\x1b[m" + sgr(start) + sgr(pars));
        // Compares two ways to the same result, the terminal reading bytes and the function called
        // directly. It shows that they agree, while the table in CodesAndColourForms checks what
        // the codes mean.
        EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentAttribute(),
                  control::applyGraphicRendition(from, pars, 0));
      }
    }
  }
}

// Even without a colour the count matters, because it tells the caller where to go on. With
// semicolons a failed form takes just the form value, so {38, 2, 1, 2} gives 1 and the rest are
// read as codes. With colons the whole group is taken, so 38:2:1 gives 2 and none of its values
// can act as a code.
TEST(GraphicRenditionTests, ExtendedColourConsumption) {
  struct Case {
    std::vector<std::int64_t> pars;
    // One bit for each colon, counted from the first value: the four colons of 38:2:1:2:3 give
    // 0b1111.
    std::uint64_t colonMask;
    bool colon;
    std::optional<Color> color;
    // Counts the values after the 38, including the form. In the colon form with six values the
    // one before the channels is skipped but still counted, which gives 5 instead of 4.
    std::int64_t consumed;
  } cases[] = {
      {{38, 5}, 0, false, std::nullopt, 1},
      {{38, 5, 9}, 0, false, Color::ansi256(9), 2},
      {{38, 2, 1, 2}, 0, false, std::nullopt, 1},
      {{38, 2, 1, 2, 3}, 0, false, Color::trueColor(1, 2, 3), 4},
      {{38, 2, 1, 2, 3}, 0b1111, true, Color::trueColor(1, 2, 3), 4},
      {{38, 2, 0, 1, 2, 3}, 0b11111, true, Color::trueColor(1, 2, 3), 5},
      {{38, 2, 1}, 0b11, true, std::nullopt, 2},
      {{38, 5}, 0b1, true, std::nullopt, 1},
      {{38, 9, 1}, 0b11, true, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // Position 1 is the form value, just after the 38.
    const control::ExtendedColor result =
        control::parseExtendedColor(c.pars, 1, c.colon, c.colonMask);
    EXPECT_EQ(result.color, c.color);
    EXPECT_EQ(result.consumed, c.consumed);
  }
}

TEST(GraphicRenditionTests, UnknownCodesAreReported) {
  std::vector<std::int64_t> unknown;
  // One channel is missing, so the colour fails and only the form 2 is taken. The walk goes on at
  // 10 and then 20, neither of which is a known code, and reports them in that order; the 38
  // itself is not reported.
  const std::int64_t pars[] = {38, 2, 10, 20};
  control::applyGraphicRendition(Attribute{}, pars, 0,
                                 [&](std::int64_t code) { unknown.push_back(code); });
  EXPECT_EQ(unknown, (std::vector<std::int64_t>{10, 20}));
}

// Each cell after a true-colour pair, new or the same as before, is in that pair.
TEST(GraphicRenditionTests, TrueColourPairsColourTheCellsAfterThem) {
  ControlFixture fx;
  // The second pair differs from the first and the third repeats the second, so both a change and
  // a repetition are covered. With the added text 43 characters are printed, which fit the 50
  // cells of the screen, so nothing scrolls and a, b and c stay in columns 0 to 2 of row 0.
  fx.feed(followedByText("\x1b[38;2;1;2;3;48;2;4;5;6ma\x1b[38;2;7;8;9;48;2;10;11;12mb"
                         "\x1b[38;2;7;8;9;48;2;10;11;12mc"));
  const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
  const std::pair<Color, Color> expected[] = {
      {Color::trueColor(1, 2, 3), Color::trueColor(4, 5, 6)},
      {Color::trueColor(7, 8, 9), Color::trueColor(10, 11, 12)},
      {Color::trueColor(7, 8, 9), Color::trueColor(10, 11, 12)}};
  for (int column = 0; column < 3; ++column) {
    SCOPED_TRACE(column);
    const Attribute a = arena.cellAttribute(fx.cell(column, 0));
    EXPECT_EQ(a.fg, expected[column].first);
    EXPECT_EQ(a.bg, expected[column].second);
  }
}

TEST(GraphicRenditionTests, EraseCellsFollowTheBackgroundOnly) {
  ControlFixture fx;
  Terminal& t = *fx.terminal;
  fx.feed("\x1b[41m");
  const PackedCell erase = TerminalTestAccess(t).core().eraseBlankCell();
  // The red background has to be carried by an attribute of its own, so the id cannot be 0.
  EXPECT_NE(erase.attributeId(), 0);
  EXPECT_EQ(TerminalTestAccess(t).core().cellArena().cellAttribute(erase).bg, Color::ansi256(1));
  // Only the background goes into erased cells; the foreground stays at its default.
  EXPECT_EQ(TerminalTestAccess(t).core().eraseAttribute().fg, Color::defaultColor());
  // The space variant holds a real space character, unlike the blank that erasing leaves, whose
  // payload is 0.
  EXPECT_EQ(TerminalTestAccess(t).core().eraseSpaceCell().payload(), 0x20u);
  fx.feed("\x1b[1;33m");
  // Bold and a yellow foreground change the current rendition but not the background, so the erase
  // cell must stay the same, including its attribute id.
  EXPECT_EQ(TerminalTestAccess(t).core().eraseBlankCell(), erase);
  fx.feed("\x1b[0m");
  // The erase cell is asked for again after the reset, since the one taken earlier still refers to
  // the red background.
  EXPECT_EQ(TerminalTestAccess(t)
                .core()
                .cellArena()
                .cellAttribute(TerminalTestAccess(t).core().eraseBlankCell())
                .bg,
            Color::defaultColor());
}

} // namespace
} // namespace vantrel::testing
