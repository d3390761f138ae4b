#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"
#include "Vantrel/text/TerminalBidi.hpp"

#include <gtest/gtest.h>
#include <map>

namespace vantrel {
namespace {

constexpr std::int64_t cols = 6;

// The red channel carries the index, so a failed colour comparison shows which palette entry was
// taken.
SrgbColor paletteEntry(int i) {
  return SrgbColor{static_cast<float>(i) / 255.0f, 0.5f, 0.25f, 1};
}

// A table font service: font 1 (normal) covers ASCII only; every text gets font 100 + its
// first scalar.
class TableFonts final : public TextFontService {
public:
  bool coversScalar(FontId font, std::uint32_t scalar) override {
    ++coverageQuestions;
    return font == 1 && scalar < 0x80;
  }
  // Ignores the requested font and encodes the first scalar in the result, which lets a test see
  // from the font id which text was asked for. The text must not be empty.
  FontId fontForText(FontId, std::u32string_view text) override {
    ++fontQuestions;
    return 100 + text.front();
  }
  // The counters let tests prove that an answer came from a cache and not from another question.
  int coverageQuestions = 0;
  int fontQuestions = 0;
};

class IconProvider final : public TerminalGlyphFallbackProvider {
public:
  // Claims the private use range 0xE000 to 0xF8FF. For other scalars the empty result means that
  // no placement or fallback font applies.
  std::optional<TerminalGlyphPlacementPolicy> placementPolicy(std::uint32_t scalar) override {
    if (scalar < 0xE000 || scalar > 0xF8FF) return std::nullopt;
    TerminalGlyphPlacementPolicy policy;
    policy.placement = TerminalGlyphPlacementPolicy::Placement::cover;
    return policy;
  }
  std::optional<FontId> fallbackFont(double) override {
    ++fontQuestions;
    return 42;
  }
  // Stays the same, so nothing cached from this provider becomes outdated during a test.
  std::uint64_t revision() const override { return 1; }
  int fontQuestions = 0;
};

class SnapshotTextBuilderTests : public ::testing::Test {
protected:
  Buffer buffer{cols, 2, 8, std::nullopt, BidiPresentationState{}};
  SnapshotTextBuilder builder{4096};
  SnapshotRenderContext context;

  void SetUp() override {
    // Must run before line() is used, which expects a line at index 0.
    buffer.fillViewportRows();
    for (int i = 0; i < 256; ++i) context.ansiColors.push_back(paletteEntry(i));
    context.fonts = {1, 2, 3, 4};
    context.cols = cols;
    // An alpha below 1 on both defaults makes it visible where the builder turns a default colour
    // opaque, as it does for inverse cells.
    context.effectiveForegroundColor = SrgbColor{0.9f, 0.9f, 0.9f, 0.8f};
    context.effectiveBackgroundColor = SrgbColor{0.1f, 0.1f, 0.1f, 0.8f};
    // Computed last, because it is derived from the fields set above.
    context.identity = appearanceIdentity(context);
  }
  BufferLine& line() { return *buffer.lines().lineAt(0); }
  // Writes a cell through CharData. A wide character also needs the column after it, so col + 1
  // must be within the line.
  void put(std::int64_t col, char32_t c, Attribute attribute = {}, int width = 1) {
    CharData data;
    data.setValue(static_cast<std::int32_t>(c), width);
    data.attribute = attribute;
    line().setCharData(col, data);
    if (width == 2) {
      CharData spacer;
      // The second column of a wide character holds value 0 with width 0 and the same attribute,
      // so the background covers both columns.
      spacer.setValue(0, 0);
      spacer.attribute = attribute;
      line().setCharData(col + 1, spacer);
    }
  }
  // Puts one scalar in each column from 0 on. Wide characters have to go through put, or the next
  // scalar would land in their second column.
  void putText(std::u32string_view text, Attribute attribute = {}) {
    for (std::size_t i = 0; i < text.size(); ++i)
      put(static_cast<std::int64_t>(i), text[i], attribute);
  }
  // Takes a fresh arena copy on each call, so the row shows the edits made so far and stays as it
  // is after later ones.
  SnapshotRow snapshot(std::shared_ptr<const BidiRowLayout> layout = nullptr) {
    auto arena = CellArena::makeSnapshotCopy(*buffer.cellArena());
    return SnapshotRow::copyOf(line(), arena, std::move(layout));
  }
  static Attribute styled(std::uint8_t style) {
    Attribute attribute;
    attribute.style = CharacterStyle(style);
    return attribute;
  }
};

TEST_F(SnapshotTextBuilderTests, PlainRoadRefusesWhatItCannotExpress) {
  struct Case {
    const char* name;
    char32_t c;
    int width;
  };
  // Each case puts one unsuitable character in an otherwise plain row, which shows that a single
  // cell is enough for the whole row to be refused.
  const Case cases[] = {
      {"wide", U'\u4E2D', 2}, {"non-ascii", U'\u00E9', 1}, {"control", U'\u0007', 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cells of the previous case, which would otherwise cause the refusal by
    // themselves.
    buffer.lines().lineAt(0)->fill(CharData::null());
    putText(U"ab");
    put(3, c.c, {}, c.width);
    EXPECT_FALSE(builder.plainRow(snapshot(), 0, context));
  }
  buffer.lines().lineAt(0)->fill(CharData::null());
  CharData cluster;
  // Two scalars in one cell of width 1: the base letter is ASCII, but the cell cannot be written
  // as one byte.
  cluster.assignCharacter("e\u0301", 1);
  line().setCharData(0, cluster);
  EXPECT_FALSE(builder.plainRow(snapshot(), 0, context));

  buffer.lines().lineAt(0)->fill(CharData::null());
  // A bidi layout alone causes the refusal, even an empty one over blank cells.
  EXPECT_FALSE(builder.plainRow(snapshot(std::make_shared<BidiRowLayout>()), 0, context));
  context.cols = 0;
  // A row of no columns is not refused. The result is present but has neither characters nor runs.
  auto empty = builder.plainRow(snapshot(), 0, context);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->characters.empty());
  EXPECT_TRUE(empty->runs.empty());
}

TEST_F(SnapshotTextBuilderTests, PlainRowBytesAndMergedRuns) {
  Attribute red;
  red.fg = Attribute::Color::ansi256(1);
  // Two attributes that differ only in what is not drawn (blink while text is visible) make
  // one run.
  Attribute blinking = red;
  // Gives the two cells different attribute ids, so merging has to compare the resolved styles and
  // not the ids.
  blinking.style = CharacterStyle(CharacterStyle::blink);
  put(0, U'a', red);
  put(1, U'b', blinking);
  // An invisible cell is written as a space in the clear colour and loses its underline. It still
  // forms a run of its own, apart from the empty column 2 before it.
  put(3, U'c', styled(CharacterStyle::invisible | CharacterStyle::underline));
  auto plain = builder.plainRow(snapshot(), 0, context);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->characters.begin(), plain->characters.end()), "ab    ");
  ASSERT_GE(plain->runs.size(), 3u);
  EXPECT_EQ(plain->runs[0].start, 0);
  EXPECT_EQ(plain->runs[0].end, 2);
  EXPECT_EQ(plain->runs[0].style.foreground.resolved(), paletteEntry(1));
  std::int32_t covered = 0;
  for (const PlainRun& run : plain->runs) {
    EXPECT_EQ(run.start, covered);
    covered = run.end;
  }
  EXPECT_EQ(covered, cols);
  const PlainRun& hidden = plain->runs[2];
  EXPECT_EQ(hidden.start, 3);
  EXPECT_EQ(hidden.style.foreground.resolved(), SrgbColor::clear());
  EXPECT_FALSE(hidden.style.underline);

  // Blink while the blink phase hides text: the cell becomes a hidden space.
  context.textBlinkVisible = false;
  // The identity was not computed again after the blink change, yet the row must follow the new
  // phase.
  plain = builder.plainRow(snapshot(), 0, context);
  EXPECT_EQ(plain->characters[1], ' ');
}

TEST_F(SnapshotTextBuilderTests, ColoursFontsAndInverse) {
  struct Case {
    const char* name;
    Attribute::Color fg;
    std::uint8_t style;
    bool useBright;
    bool collapse;
    SrgbColor foreground;
    FontSlot font;
  };
  // Bright colours lie eight above their base: bold 1 becomes 9 when bright colours are used, and
  // 9 becomes 1 in a bold font when they are collapsed. Collapsing leaves 200 alone, as it is
  // outside the sixteen basic colours. The rows that set neither option show that style alone then
  // picks the font.
  const Case cases[] = {
      {"bold 1 with bright colours is 9", Attribute::Color::ansi256(1), CharacterStyle::bold, true,
       false, paletteEntry(9), FontSlot::bold},
      {"9 collapsed is 1 in bold", Attribute::Color::ansi256(9), 0, false, true, paletteEntry(1),
       FontSlot::bold},
      {"200 collapsed stays 200", Attribute::Color::ansi256(200), 0, false, true, paletteEntry(200),
       FontSlot::normal},
      {"9 without collapse", Attribute::Color::ansi256(9), CharacterStyle::italic, false, false,
       paletteEntry(9), FontSlot::italic},
      {"true colour", Attribute::Color::trueColor(255, 0, 51), 0, false, false,
       SrgbColor::fromRgb8(255, 0, 51), FontSlot::normal},
      {"inverse of defaults", Attribute::Color::defaultColor(), CharacterStyle::inverse, false,
       false, SrgbColor{0.1f, 0.1f, 0.1f, 1}, FontSlot::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.useBrightColors = c.useBright;
    context.collapseBrightColorsToBase = c.collapse;
    // The options changed above affect cached colours, so the identity has to change before the
    // next row is built.
    context.identity = appearanceIdentity(context);
    Attribute attribute;
    attribute.fg = c.fg;
    attribute.style = CharacterStyle(c.style);
    put(0, U'x', attribute);
    // Both roads get the same snapshot and are held to the same colour and font, so they cannot
    // drift apart unnoticed.
    const SnapshotRow row = snapshot();
    auto plain = builder.plainRow(row, 0, context);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->runs[0].style.foreground.resolved(), c.foreground);
    EXPECT_EQ(plain->runs[0].style.fontIndex, c.font);
    const AttributedRowText text = builder.attributedRow(row, 0, context);
    ASSERT_FALSE(text.segments.empty());
    const RunAttributes& attributes = *text.segments[0].ranges[0].attributes;
    EXPECT_EQ(attributes.foreground, c.foreground);
    EXPECT_EQ(attributes.font, c.font);
    // Inverse swaps the two defaults and makes them opaque: their alpha of 0.8 becomes 1. The
    // background is marked explicit although the cell names no background colour.
    if (c.style & CharacterStyle::inverse) {
      EXPECT_EQ(attributes.background, (SrgbColor{0.9f, 0.9f, 0.9f, 1}));
      EXPECT_TRUE(attributes.explicitBackground);
      EXPECT_TRUE(plain->runs[0].style.explicitBackground);
    }
  }
}

TEST_F(SnapshotTextBuilderTests, LinksAndSelection) {
  context.linkColor = SrgbColor{0, 0, 1, 1};
  // The link covers row 0 from column 1 up to but not including column 3.
  context.linkHighlightRange = std::vector<LinkRowRange>{{0, 1, 3}};
  context.selection = SnapshotSelectionResolver{true, {4, 0}, {4, 0}, true, cols};
  // Selects column 4 alone. The block shape is needed here: in an ordinary selection an end at the
  // last column, 5, would take that column in as well.
  context.selection.end.col = 5;
  context.identity = appearanceIdentity(context);
  // Underline, strikethrough and a background are all present, so the test sees how a link or a
  // selection changes each of them.
  Attribute struck = styled(CharacterStyle::crossedOut | CharacterStyle::underline);
  struck.bg = Attribute::Color::ansi256(4);
  putText(U"abcdef", struck);
  const SnapshotRow row = snapshot();

  auto plain = builder.plainRow(row, 0, context);
  ASSERT_TRUE(plain);
  const PlainRun* link = nullptr;
  const PlainRun* selected = nullptr;
  // Finds the runs by their start column, as the number of runs before them is not what is tested.
  for (const PlainRun& run : plain->runs) {
    if (run.start == 1) link = &run;
    if (run.start == 4) selected = &run;
  }
  ASSERT_TRUE(link && selected);
  EXPECT_EQ(link->end, 3);
  EXPECT_EQ(link->style.underline->style, UnderlineStyle::dashed);
  EXPECT_EQ(link->style.underline->nsStyle, 1);
  // On the plain road a link changes the underline but leaves the text colour, while the
  // attributed road below also gives the text the link colour.
  EXPECT_NE(link->style.foreground.resolved(), *context.linkColor);
  EXPECT_EQ(selected->style.selectionBackground, context.selectionFillColor);
  // The selection fill is kept beside the cell's own background and does not replace it.
  EXPECT_EQ(selected->style.background.resolved(), paletteEntry(4));
  EXPECT_EQ(selected->style.foreground.resolved(), context.selectedTextForegroundColor);
  EXPECT_EQ(selected->style.underline->color.resolved(), context.selectedTextForegroundColor);
  EXPECT_EQ(*selected->style.strikethrough,
            PlainColor::fromColor(context.selectedTextForegroundColor));

  const AttributedRowText text = builder.attributedRow(row, 0, context);
  ASSERT_EQ(text.segments.size(), 1u);
  // Indexes the ranges by the cell in which they start. With one segment of narrow cells from
  // column 0, that ordinal is also the column.
  std::map<int, RunAttributesPtr> byCell;
  for (const AttributedRange& range : text.segments[0].ranges)
    byCell[text.segments[0].utf16ToCellOrdinal[static_cast<std::size_t>(range.start)]] =
        range.attributes;
  EXPECT_EQ(byCell.at(1)->foreground, *context.linkColor);
  EXPECT_EQ(byCell.at(1)->underlineMask, 1);
  EXPECT_EQ(byCell.at(1)->underlineStyle, UnderlineStyle::dashed);
  EXPECT_EQ(byCell.at(4)->selectionBackgroundColor, context.selectionFillColor);
  EXPECT_EQ(byCell.at(4)->background, paletteEntry(4));
  EXPECT_EQ(byCell.at(4)->shapeColor, context.selectedTextForegroundColor);
  EXPECT_EQ(byCell.at(4)->strikethroughColor, context.selectedTextForegroundColor);
  EXPECT_EQ(text.segments[0].text, u"abcdef");
}

// Characters stored with an inline background draw as the same characters with an attribute
// of that background would: in runs split where the colour changes.
TEST_F(SnapshotTextBuilderTests, CharactersOnInlineBackgroundsDrawWithThem) {
  Attribute blue;
  blue.bg = Attribute::Color::trueColor(0, 0, 200);
  Attribute red;
  red.bg = Attribute::Color::ansi256(1);
  // Makes the colour-only blank first and then adds the letter to it, so the cell carries its
  // background itself instead of an attribute id.
  line().setPackedCell(0, buffer.blankCell(blue).withInlineScalar('a'));
  line().setPackedCell(1, buffer.blankCell(blue).withInlineScalar('b'));
  line().setPackedCell(2, buffer.blankCell(red).withInlineScalar('c'));
  // Stored the usual way with the same red as the cell before it. Both must end up in one run,
  // columns 2 to 4, although their cells are of different kinds.
  put(3, U'd', red);
  const SnapshotRow row = snapshot();

  auto plain = builder.plainRow(row, 0, context);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->characters.begin(), plain->characters.end()), "abcd  ");
  ASSERT_GE(plain->runs.size(), 2u);
  EXPECT_EQ(plain->runs[0].start, 0);
  EXPECT_EQ(plain->runs[0].end, 2);
  EXPECT_EQ(plain->runs[0].style.background.resolved(), SrgbColor::fromRgb8(0, 0, 200));
  EXPECT_EQ(plain->runs[1].start, 2);
  EXPECT_EQ(plain->runs[1].end, 4);
  EXPECT_EQ(plain->runs[1].style.background.resolved(), paletteEntry(1));
  // Such a cell has no foreground of its own, so it takes the default in both runs.
  EXPECT_EQ(plain->runs[1].style.foreground.resolved(), plain->runs[0].style.foreground.resolved());

  const AttributedRowText text = builder.attributedRow(row, 0, context);
  ASSERT_EQ(text.segments.size(), 1u);
  EXPECT_EQ(text.segments[0].text.substr(0, 4), u"abcd");
  std::map<int, RunAttributesPtr> byCell;
  for (const AttributedRange& range : text.segments[0].ranges)
    byCell[text.segments[0].utf16ToCellOrdinal[static_cast<std::size_t>(range.start)]] =
        range.attributes;
  EXPECT_EQ(byCell.at(0)->background, SrgbColor::fromRgb8(0, 0, 200));
  EXPECT_EQ(byCell.at(2)->background, paletteEntry(1));
}

TEST_F(SnapshotTextBuilderTests, HiddenCellsKeepTheirBackgroundOnly) {
  Attribute hidden =
      styled(CharacterStyle::invisible | CharacterStyle::underline | CharacterStyle::crossedOut);
  // The background is the one part of the attribute that must survive the hiding.
  hidden.bg = Attribute::Color::ansi256(2);
  put(0, U'a');
  put(1, U'z', hidden);
  const AttributedRowText text = builder.attributedRow(snapshot(), 0, context);
  ASSERT_EQ(text.segments.size(), 1u);
  // The letter is replaced by a space, so the hidden character is not even in the text that would
  // be drawn or measured.
  EXPECT_EQ(text.segments[0].text.substr(0, 2), u"a ");
  // The second range belongs to the hidden cell, since its attributes differ from those of the
  // visible cell before it.
  const RunAttributes& attributes = *text.segments[0].ranges[1].attributes;
  EXPECT_EQ(attributes.background, paletteEntry(2));
  EXPECT_EQ(attributes.foreground, SrgbColor::clear());
  EXPECT_FALSE(attributes.underlineColor || attributes.underlineStyle ||
               attributes.strikethroughColor);
  EXPECT_EQ(attributes.underlineMask | attributes.strikethroughStyle, 0);
}

TEST_F(SnapshotTextBuilderTests, SegmentsSplitAtWideCellsAndTakeEmojiSelectors) {
  putText(U"ab");
  put(2, U'\u2764', {}, 2); // heavy heart: text presentation by default
  put(4, U'\u2764');        // in one column it keeps text presentation, drawn within its cell
  const AttributedRowText text = builder.attributedRow(snapshot(), 0, context);
  // The wide cell breaks the row into columns 0 to 1, 2 to 3 and 4 to 5, as a segment has a single
  // cell width.
  ASSERT_EQ(text.segments.size(), 3u);
  EXPECT_EQ(text.segments[0].text, u"ab");
  EXPECT_EQ(text.segments[1].column, 2);
  EXPECT_EQ(text.segments[1].columnWidth, 2);
  EXPECT_EQ(text.segments[1].text, u"\u2764\uFE0F");
  // The character and the added selector are two UTF-16 units of the same cell, so both map to
  // ordinal 0. Without the second entry the later units would be assigned to the wrong cells.
  EXPECT_EQ(text.segments[1].utf16ToCellOrdinal, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(text.segments[2].column, 4);
  EXPECT_EQ(text.segments[2].text.substr(0, 2), u"\u2764 ");
}

TEST_F(SnapshotTextBuilderTests, ProceduralGlyphsAndContrastExemption) {
  // One glyph of each procedural class: a box-drawing line, a full block and a Powerline
  // separator.
  put(0, U'\u2500');
  put(1, U'\u2588');
  put(2, U'\uE0B0');
  context.customBlockGlyphs = true;
  context.identity = appearanceIdentity(context);
  AttributedRowText text = builder.attributedRow(snapshot(), 0, context);
  ASSERT_EQ(text.boxDrawing.size(), 1u);
  ASSERT_EQ(text.blockElements.size(), 1u);
  ASSERT_EQ(text.powerline.size(), 1u);
  EXPECT_EQ(text.blockElements[0].column, 1);
  EXPECT_EQ(text.blockElements[0].rects.size(), 1u);
  EXPECT_EQ(text.powerline[0].codePoint, 0xE0B0u);
  // The glyphs are drawn as shapes, so the text holds spaces in their place; otherwise they would
  // appear twice.
  EXPECT_EQ(text.segments[0].text.substr(0, 3), u"   ");

  // Without custom glyphs and with a contrast ratio, box drawing keeps the unadjusted colour.
  context.customBlockGlyphs = false;
  context.minimumContrastRatio = 21;
  context.effectiveForegroundColor = SrgbColor{0.2f, 0.2f, 0.2f, 1};
  context.identity = appearanceIdentity(context);
  // An ordinary letter in the same row, to show that the exemption goes by glyph and not by row.
  put(3, U'x');
  text = builder.attributedRow(snapshot(), 0, context);
  EXPECT_TRUE(text.boxDrawing.empty());
  const auto& ranges = text.segments[0].ranges;
  // The first range holds the box-drawing cell at column 0. The last one reaches column 5, an
  // ordinary cell, whose colour must have been adjusted.
  EXPECT_EQ(ranges.front().attributes->foreground, context.effectiveForegroundColor);
  EXPECT_NE(ranges.back().attributes->foreground, context.effectiveForegroundColor);
}

TEST_F(SnapshotTextBuilderTests, ArabicCellsOfABidiRowAreSegmentsOfTheirOwn) {
  auto fonts = std::make_shared<TableFonts>();
  context.fontService = fonts;
  context.identity = appearanceIdentity(context);
  putText(U"\u0628\u0628a");
  // First without a layout: the letters keep their stored scalars and share one segment with the
  // Latin text.
  const AttributedRowText plainOrder = builder.attributedRow(snapshot(), 0, context);
  ASSERT_EQ(plainOrder.segments.size(), 1u);
  EXPECT_EQ(plainOrder.segments[0].text.substr(0, 3), u"\u0628\u0628a");

  std::vector<TerminalBidi::Cell> cells;
  // Goes the same way as real rows: cells are taken from the line, joined with a row range into a
  // paragraph and laid out. The returned count becomes the row's used width.
  const std::int32_t used = TerminalBidi::appendCells(line(), 0, cols, cells);
  const std::vector<TerminalBidi::RowRange> rows{{0, cells.size(), used}};
  TerminalBidi::ParagraphInput input;
  input.cells = cells;
  input.rows = rows;
  input.cols = cols;
  input.hasPotentialRightToLeft = true;
  auto layout = TerminalBidi::layoutParagraph(input);
  // Fatal because the next line dereferences this entry.
  ASSERT_TRUE(layout.rowsByOffset[0]);
  auto shared = std::make_shared<const BidiRowLayout>(*layout.rowsByOffset[0]);
  const AttributedRowText text = builder.attributedRow(snapshot(shared), 0, context);
  std::vector<std::u16string> texts;
  for (const auto& segment : text.segments) texts.push_back(segment.text);
  // Right-to-left base: blanks, "a", then the two shaped letters in visual order.
  ASSERT_EQ(texts, (std::vector<std::u16string>{u"   a", u"\uFE90", u"\uFE91"}));
  // Three blanks and the "a" fill columns 0 to 3. The second letter, in its final form, comes at
  // column 4 and the first, in its initial form, at column 5.
  EXPECT_EQ(text.segments[1].column, 4);
  // The test service returns 100 plus the first scalar, so this shows that the font was asked for
  // with the shaped form and not with the stored letter.
  EXPECT_EQ(text.segments[1].ranges[0].attributes->fontOverride, 100u + 0xFE90);
  EXPECT_EQ(text.segments[2].ranges[0].attributes->fontOverride, 100u + 0xFE91);
  builder.attributedRow(snapshot(shared), 0, context);
  // Two letters were asked about in the first pass. The repeated call adds no question, so the
  // answers came from the cache.
  EXPECT_EQ(fonts->fontQuestions, 2);
}

TEST_F(SnapshotTextBuilderTests, GlyphFallbackUsesTheProviderFontAndCachesIt) {
  auto fonts = std::make_shared<TableFonts>();
  auto provider = std::make_shared<IconProvider>();
  context.fontService = fonts;
  context.glyphFallbackProvider = provider;
  context.identity = appearanceIdentity(context);
  put(0, U'\uE700');
  put(1, U'a');
  // The same icon again after a letter: it forms a separate range, but its font should already be
  // known.
  put(2, U'\uE700');
  const AttributedRowText text = builder.attributedRow(snapshot(), 0, context);
  ASSERT_EQ(text.segments.size(), 1u);
  const auto& ranges = text.segments[0].ranges;
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].attributes->fontOverride, 42u);
  EXPECT_EQ(ranges[0].attributes->glyphPolicy->placement,
            TerminalGlyphPlacementPolicy::Placement::cover);
  EXPECT_EQ(ranges[1].attributes->fontOverride, 0u);
  EXPECT_EQ(ranges[2].attributes->fontOverride, 42u);
  // One question for the two icons together, and none for the letter, for which the provider has
  // no placement policy.
  EXPECT_EQ(fonts->coverageQuestions, 1);
  EXPECT_EQ(provider->fontQuestions, 1);
}

TEST_F(SnapshotTextBuilderTests, CachesEmptyOnContextChangeAndStayBounded) {
  putText(U"abc");
  builder.attributedRow(snapshot(), 0, context);
  EXPECT_GT(builder.packedAttributeCacheCount(), 0u);
  // A new identity must drop what was cached under the old colours.
  context.effectiveForegroundColor = SrgbColor{1, 0, 0, 1};
  context.identity = appearanceIdentity(context);
  put(0, U'a', styled(CharacterStyle::bold));
  builder.attributedRow(snapshot(), 0, context);
  // The bold "a" and the shared default attribute of the other cells make two entries. Entries
  // left from the first build would show as a higher count.
  EXPECT_EQ(builder.packedAttributeCacheCount(), 2u);

  // Colour-only blanks with many 24-bit backgrounds: the cache never passes its cap.
  for (std::uint32_t i = 0; i < SnapshotTextBuilder::packedAttributeCacheLimit + 10; i += cols) {
    for (std::int64_t c = 0; c < cols; ++c) {
      Attribute background;
      // Splits the running number over two channels so that neighbouring blanks differ: 300 gives
      // red 44 and green 1.
      background.bg = Attribute::Color::trueColor(static_cast<std::uint8_t>((i + c) & 0xFF),
                                                  static_cast<std::uint8_t>((i + c) >> 8), 7);
      line().setPackedCell(c, buffer.blankCell(background));
    }
    builder.attributedRow(snapshot(), 0, context);
    // Checked after each row and not only at the end, so growth past the cap cannot be hidden by a
    // later emptying.
    ASSERT_LE(builder.packedAttributeCacheCount(), SnapshotTextBuilder::packedAttributeCacheLimit);
  }

  // The faint cache empties itself when a new pair finds it full.
  for (int i = 0; i <= 1024; ++i) {
    Attribute faint = styled(CharacterStyle::dim);
    faint.fg = Attribute::Color::trueColor(static_cast<std::uint8_t>(i & 0xFF),
                                           static_cast<std::uint8_t>(i >> 8), 1);
    put(0, U'a', faint);
    builder.plainRow(snapshot(), 0, context);
    // The count rises by one with each new colour up to 1024. The pair for i = 1024 finds the
    // cache full, empties it and is stored as its only entry.
    EXPECT_EQ(builder.dimmedColorCount(), i == 1024 ? 1u : static_cast<std::size_t>(i + 1));
  }
}

TEST_F(SnapshotTextBuilderTests, CaretAttributesTakeTheGivenColours) {
  Attribute attribute =
      styled(CharacterStyle::inverse | CharacterStyle::bold | CharacterStyle::italic |
             CharacterStyle::underline | CharacterStyle::crossedOut | CharacterStyle::dim);
  attribute.underlineColor = Attribute::Color::ansi256(3);
  attribute.underlineStyle = UnderlineStyle::curly;
  // Asks for a contrast that red on blue cannot reach, so an adjustment would show in the colours
  // below.
  context.minimumContrastRatio = 21;
  const SrgbColor fg{1, 0, 0, 1}, bg{0, 0, 1, 1};
  const RunAttributes caret = makeTextAttributes(attribute, fg, bg, context);
  EXPECT_EQ(caret.font, FontSlot::boldItalic);
  // Inverse swaps the two given colours, but neither dimming nor the contrast ratio changes them.
  EXPECT_EQ(caret.foreground, bg);
  EXPECT_EQ(caret.background, fg);
  // The underline has a colour of its own and keeps it, while the strikethrough below has none and
  // follows the drawn text colour.
  EXPECT_EQ(caret.underlineColor, paletteEntry(3));
  EXPECT_EQ(caret.underlineStyle, UnderlineStyle::curly);
  EXPECT_EQ(caret.underlineMask, 0x01);
  EXPECT_EQ(caret.strikethroughColor, bg);
  // Unlike an inverse cell in a row, the caret's background is not marked explicit.
  EXPECT_FALSE(caret.explicitBackground);
}

TEST(ProceduralGlyphsTests, ClassesAndBlockRectangles) {
  // Covers the whole range of block elements, so a character without rectangles, which would draw
  // nothing, is caught.
  for (std::uint32_t c = 0x2580; c <= 0x259F; ++c) EXPECT_FALSE(blockElementRects(c).empty()) << c;
  EXPECT_TRUE(blockElementRects(0x257F).empty());
  // The numbers are left, right, top and bottom in eighths of the cell. The lower half runs from 4
  // to 8 vertically, and the left half below it in the list from 0 to 4 horizontally.
  EXPECT_EQ(blockElementRects(0x2584)[0], (BlockElementRect{0, 8, 4, 8, BlockAlpha::full}));
  EXPECT_EQ(blockElementRects(0x258C)[0], (BlockElementRect{0, 4, 0, 8, BlockAlpha::full}));
  // A character that fills three quadrants needs a rectangle for each.
  EXPECT_EQ(blockElementRects(0x2599).size(), 3u);
  EXPECT_EQ(blockElementRects(0x2592)[0].alpha, BlockAlpha::medium);
  EXPECT_EQ(powerlineGlyphShape(0xE0B0), 0x0001);
  EXPECT_EQ(powerlineGlyphShape(0xE0BB), 0x0700);
  EXPECT_EQ(powerlineGlyphShape(0xE0D7), 0x0A01);
  // The accepted code points have gaps, so a plain test against the lowest and highest would not
  // do.
  EXPECT_FALSE(isPowerlineGlyph(std::uint32_t{0xE0C4}));
  EXPECT_FALSE(isPowerlineGlyph(std::uint32_t{'a'}));
  // The emoji selector after a character is ignored and the character still counts as single.
  // Another invisible scalar in that place does not get this treatment.
  EXPECT_EQ(singleScalar(U"\u2764\uFE0F"), 0x2764u);
  EXPECT_EQ(singleScalar(U"\u2764\u180E"), std::nullopt);
  EXPECT_EQ(singleScalar(U"ab"), std::nullopt);
  EXPECT_EQ(singleScalar(U""), std::nullopt);
}

TEST(SnapshotSelectionResolverTests, ColumnRangesOfEachSelectionShape) {
  struct Case {
    const char* name;
    SnapshotSelectionResolver selection;
    std::int64_t row;
    std::optional<std::pair<std::int64_t, std::int64_t>> expected;
  };
  using P = std::pair<std::int64_t, std::int64_t>;
  // The selection fields are active, start and end as column and row, block shape, and the number
  // of columns. The expected ranges leave out their end column. With columns 4 on row 1 to 2 on
  // row 3, row 1 gives 4 to 10, row 2 gives 0 to 10 and row 3 gives 0 to 2. A selection made
  // upwards or backwards gives the same ranges, and one that ends in the last column, 9, includes
  // it and gives 10. A block uses the same two columns on each of its rows.
  const Case cases[] = {
      {"inactive", {false, {1, 0}, {3, 0}, false, 10}, 0, std::nullopt},
      {"one row", {true, {1, 0}, {3, 0}, false, 10}, 0, P{1, 3}},
      {"one row backwards", {true, {3, 0}, {1, 0}, false, 10}, 0, P{1, 3}},
      {"one row to the last column", {true, {1, 0}, {9, 0}, false, 10}, 0, P{1, 10}},
      {"empty", {true, {2, 0}, {2, 0}, false, 10}, 0, std::nullopt},
      {"first of several rows", {true, {4, 1}, {2, 3}, false, 10}, 1, P{4, 10}},
      {"middle row", {true, {4, 1}, {2, 3}, false, 10}, 2, P{0, 10}},
      {"last row", {true, {4, 1}, {2, 3}, false, 10}, 3, P{0, 2}},
      {"upwards: end row", {true, {2, 3}, {4, 1}, false, 10}, 1, P{4, 10}},
      {"upwards: start row", {true, {2, 3}, {4, 1}, false, 10}, 3, P{0, 2}},
      {"outside", {true, {2, 3}, {4, 1}, false, 10}, 4, std::nullopt},
      {"block", {true, {6, 1}, {2, 3}, true, 10}, 2, P{2, 6}},
      {"block of one column", {true, {2, 1}, {2, 3}, true, 10}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.selection.columnRange(c.row), c.expected);
  }
}

} // namespace
} // namespace vantrel
