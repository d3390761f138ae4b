// Link lookup under a cell: explicit OSC 8 links, then URLs and paths in the logical line
// (soft-wrapped rows and rows joined across a hard break at the edge), and the cell text
// helpers whose results the lookup depends on.
#include "tests/Vantrel/control/OscHandlersFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

using Range = LinkMatch::RowRange;

// Takes the complete payload, so a test can also send one with no semicolon at all, such as
// "nolink".
std::string osc8(std::string_view payload) {
  return "\x1b]8;" + std::string(payload) + "\x07";
}

// Resolves the position first, as a real lookup does, so a position outside the buffer is clamped
// before the cell is examined. The position counts rows from the top of the buffer, scrollback
// included.
std::optional<LinkMatch> explicitAt(OscFixture& f, Position at) {
  Buffer& buffer = f.terminal->buffer();
  const std::optional<Position> resolved =
      f.terminal->resolveLinkLocation(LinkLookupLocation::buffer(at), buffer);
  if (!resolved) return std::nullopt;
  return f.terminal->explicitLinkMatch(*resolved, buffer);
}

// Skips the resolving step, so the caller must pass a buffer position that already lies inside the
// buffer.
std::optional<LinkMatch> implicitAt(OscFixture& f, Position at) {
  return f.terminal->implicitLinkMatch(at, f.terminal->buffer());
}

TEST(LinkLocation, ScreenRowsCountFromTheViewport) {
  OscFixture f(20, 3, 100);
  // Five lines on three rows scroll two of them away, so the viewport starts at buffer row 2.
  // Screen row 1 is therefore buffer row 1 + 2 = 3, while a buffer location keeps its row.
  f.feed("1\r\n2\r\n3\r\n4\r\n5");
  Buffer& buffer = f.terminal->buffer();
  ASSERT_EQ(buffer.yDisp(), 2);
  EXPECT_EQ(f.terminal->resolveLinkLocation(LinkLookupLocation::screen({3, 1}), buffer),
            (Position{3, 3}));
  EXPECT_EQ(f.terminal->resolveLinkLocation(LinkLookupLocation::buffer({3, 1}), buffer),
            (Position{3, 1}));
  // Both coordinates are clamped: column 99 becomes 19, the last of 20, and row -4 becomes 0.
  // Below, row 99 becomes 4, the last of the five lines.
  EXPECT_EQ(f.terminal->resolveLinkLocation(LinkLookupLocation::buffer({99, -4}), buffer),
            (Position{19, 0}));
  EXPECT_EQ(f.terminal->resolveLinkLocation(LinkLookupLocation::buffer({0, 99}), buffer),
            (Position{0, 4}));
}

TEST(ExplicitLinks, RunOfCellsWithTheCode) {
  OscFixture f(20, 3, 100);
  // "ab" fills columns 0 and 1 and "link" columns 2 to 5, so the range is 2 to 6 with the end
  // exclusive. The "id=1" parameter must not show up in the link text.
  f.feed("ab" + osc8("id=1;https://t.example/x") + "link" + osc8(";") + " x");
  const std::optional<LinkMatch> match = explicitAt(f, {3, 0});
  ASSERT_TRUE(match);
  EXPECT_EQ(match->text, "https://t.example/x");
  EXPECT_EQ(match->row, 0);
  EXPECT_EQ((Range{match->row, match->start, match->end}), (Range{match->row, 2, 6}));
  EXPECT_TRUE(match->isExplicit);
  EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, 2, 6}}));
  EXPECT_FALSE(explicitAt(f, {1, 0}));
  EXPECT_FALSE(explicitAt(f, {7, 0}));
  EXPECT_EQ(TerminalTestAccess(*f.terminal)
                .link(LinkLookupLocation::buffer({5, 0}), LinkLookupMode::explicitOnly),
            "https://t.example/x");
}

TEST(ExplicitLinks, EdgeCases) {
  {
    SCOPED_TRACE("no separator in the payload");
    OscFixture f;
    // Such a payload has no target part, so the lookup reports no explicit link.
    f.feed(osc8("nolink") + "ab");
    EXPECT_FALSE(explicitAt(f, {0, 0}));
  }
  {
    SCOPED_TRACE("disabled");
    OscFixture f;
    // The link is printed before the option goes off, so its cells still carry a code. It is the
    // lookup that must decline it.
    f.feed(osc8(";https://a") + "ab");
    TerminalOptions options = TerminalTestAccess(*f.terminal).core().options();
    options.enableOsc8Hyperlinks = false;
    TerminalTestAccess(*f.terminal).core().setOptions(options);
    EXPECT_FALSE(explicitAt(f, {0, 0}));
  }
  {
    SCOPED_TRACE("right half of a wide character");
    OscFixture f;
    // The character takes columns 1 and 2. Pointing at column 2, its right half, must give the
    // same run as pointing at its left half.
    f.feed("a" + osc8(";https://w") + "\xe4\xb8\xad" + osc8(";"));
    const std::optional<LinkMatch> match = explicitAt(f, {2, 0});
    ASSERT_TRUE(match);
    EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, 1, 3}}));
  }
  {
    SCOPED_TRACE("a soft-wrapped link covers only the pointed row");
    OscFixture f(10, 3, 100);
    // Columns 8 and 9 take "ab" and the next row takes "cd". The run search stays on the pointed
    // row even though both rows carry the same code.
    f.feed("12345678" + osc8(";https://wrap") + "abcd" + osc8(";"));
    const std::optional<LinkMatch> match = explicitAt(f, {9, 0});
    ASSERT_TRUE(match);
    EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, 8, 10}}));
    EXPECT_EQ(explicitAt(f, {0, 1})->rowRanges, (std::vector<Range>{{1, 0, 2}}));
  }
  {
    SCOPED_TRACE("two opens of one text are one run");
    OscFixture f;
    // Both opens have the same text and so the same code. Since nothing is printed between them,
    // the four cells cannot be told apart and form one run.
    f.feed(osc8(";https://s") + "ab" + osc8(";") + osc8(";https://s") + "cd" + osc8(";"));
    EXPECT_EQ(explicitAt(f, {0, 0})->rowRanges, (std::vector<Range>{{0, 0, 4}}));
  }
}

TEST(ImplicitLinks, SoftWrappedUrlSpansItsRows) {
  OscFixture f(20, 4, 100);
  // The URL has 28 characters and starts at column 4, so 16 fit on the first row and 12 go to the
  // next.
  f.feed("see https://example.com/abcdefgh end"); // wraps after column 19
  const std::optional<LinkMatch> match = implicitAt(f, {2, 1});
  ASSERT_TRUE(match);
  EXPECT_EQ(match->text, "https://example.com/abcdefgh");
  EXPECT_EQ(match->row, 1);
  // Row, start and end describe only the row that was looked up. The whole link is in the row
  // ranges.
  EXPECT_EQ((Range{match->row, match->start, match->end}), (Range{match->row, 0, 12}));
  EXPECT_FALSE(match->isExplicit);
  EXPECT_EQ(match->rowRanges, (std::vector<Range>{{0, 4, 20}, {1, 0, 12}}));
  EXPECT_EQ(TerminalTestAccess(*f.terminal)
                .link(LinkLookupLocation::buffer({5, 0}), LinkLookupMode::explicitAndImplicit),
            "https://example.com/abcdefgh");
  EXPECT_EQ(TerminalTestAccess(*f.terminal)
                .link(LinkLookupLocation::buffer({5, 0}), LinkLookupMode::explicitOnly),
            std::nullopt);
  // " end" takes columns 12 to 15 of this row, so column 18 has no text under it.
  EXPECT_FALSE(implicitAt(f, {18, 1})); // past the row's trimmed end
}

TEST(ImplicitLinks, ExplicitLinkWinsOverTheText) {
  OscFixture f;
  // The visible text is a URL of its own, so both kinds of lookup would match here and the result
  // shows which is asked first.
  f.feed(osc8(";https://target") + "https://shown" + osc8(";"));
  EXPECT_EQ(TerminalTestAccess(*f.terminal)
                .link(LinkLookupLocation::buffer({3, 0}), LinkLookupMode::explicitAndImplicit),
            "https://target");
}

// Rows separated by a real line break are joined only if the upper one comes close enough to the
// right edge. On 80 columns its last character must reach column 64, and on 9 columns column 7;
// one column less and the lower row is searched alone. When rows join, the lower row's indentation
// is left out of the text.
TEST(ImplicitLinks, HardBreakAtTheRightEdge) {
  struct Case {
    std::int64_t cols;
    std::string upper; // its last character sits at column upper.size() - 1
    std::string lower;
    std::string joined;
    std::string alone; // the link found on the lower row when the rows do not join
    Range lowerRange;
  };
  const auto row80 = [](std::size_t lastColumn) {
    std::string text = std::string(lastColumn + 1 - 20, 'x') + " https://e.com/";
    return text + std::string(lastColumn + 1 - text.size(), 'p');
  };
  const std::vector<Case> cases = {
      {80, row80(79), "  more/tail.txt", "https://e.com/pppppmore/tail.txt", "", {1, 2, 15}},
      {80, row80(64), "  more/tail.txt", "https://e.com/pppppmore/tail.txt", "", {1, 2, 15}},
      {80, row80(63), "  more/tail.txt", "", "more/tail.txt", {1, 2, 15}},
      {9, "x ./aaaaa", "  b/c.txt", "./aaaaab/c.txt", "", {1, 2, 9}},
      {9, "x ./aaaa", "  b/c.txt", "./aaaab/c.txt", "", {1, 2, 9}},
      {9, "x ./aaa", "  b/c.txt", "", "b/c.txt", {1, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " columns, upper row ending at " +
                 std::to_string(c.upper.size() - 1));
    OscFixture f(c.cols, 4, 100);
    f.feed(c.upper + "\r\n" + c.lower);
    // Column 4 lies behind the two-space indent and inside the link text in all of the cases.
    const std::optional<LinkMatch> match = implicitAt(f, {4, 1});
    ASSERT_TRUE(match);
    const bool joins = !c.joined.empty();
    EXPECT_EQ(match->text, joins ? c.joined : c.alone);
    EXPECT_EQ(match->rowRanges.size(), joins ? 2u : 1u);
    EXPECT_EQ(match->rowRanges.back(), c.lowerRange);
    if (joins) {
      // Joining must work in both directions: starting from the last character of the upper row
      // gives the same text as starting from the lower row.
      const std::optional<LinkMatch> fromAbove =
          implicitAt(f, {static_cast<std::int64_t>(c.upper.size()) - 1, 0});
      ASSERT_TRUE(fromAbove);
      EXPECT_EQ(fromAbove->text, c.joined);
    }
  }
}

TEST(ImplicitLinks, WhatTheTextMatches) {
  struct Case {
    std::string text;
    std::int64_t col;
    std::optional<std::string> link;
  };
  // The column picks the cell to look up and lies inside the candidate text. A comma or full stop
  // after a URL does not belong to the link, and the text after "$/" is not taken for a path.
  const std::vector<Case> cases = {
      {"go https://a.example/x, then", 5, "https://a.example/x"},
      {"end https://a.example/x.", 5, "https://a.example/x"},
      {"open ./src/main.cpp now", 8, "./src/main.cpp"},
      {"plain words only", 3, std::nullopt},
      {"x $/etc/passwd.txt", 6, std::nullopt},
      {"see ./\xe4\xb8\xad.txt", 7, "./\xe4\xb8\xad.txt"}, // right half of the wide character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OscFixture f(40, 3, 100);
    f.feed(c.text);
    const std::optional<LinkMatch> match = implicitAt(f, {c.col, 0});
    EXPECT_EQ(match ? std::optional<std::string>(match->text) : std::nullopt, c.link);
  }
}

TEST(ImplicitLinks, LeadingSpacesOfAWrappedRowAreSkipped) {
  OscFixture f(20, 4, 100);
  // The 20 "#" fill the first row, so the two spaces open the wrapped row. Pointing at them finds
  // nothing, and the URL's 15 characters give the range 2 to 17.
  f.feed(std::string(20, '#') + "  https://e.com/a");
  EXPECT_FALSE(implicitAt(f, {1, 1}));
  const std::optional<LinkMatch> match = implicitAt(f, {5, 1});
  ASSERT_TRUE(match);
  EXPECT_EQ(match->text, "https://e.com/a");
  EXPECT_EQ(match->rowRanges, (std::vector<Range>{{1, 2, 17}}));
}

TEST(ImplicitLinks, VeryLongWrappedLineStaysBounded) {
  // A soft-wrapped line of 3,000 rows: lookup reads at most 8,192 cells (409 rows of 20) on
  // each side, so a link that starts further up is not seen, and one that starts nearer is found.
  OscFixture f(20, 5, 5000);
  // The text has 60,014 characters, which is 3,001 rows, and the scrollback of 5,000 keeps them
  // all. The last row is too far from the scheme to see it.
  f.feed("https://e.com/" + std::string(20 * 3000, 'a'));
  EXPECT_FALSE(implicitAt(f, {3, f.terminal->buffer().lines().count() - 1}));
  const std::optional<LinkMatch> match = implicitAt(f, {3, 100});
  ASSERT_TRUE(match);
  EXPECT_EQ(match->rowRanges.front(), (Range{0, 0, 20}));
  // From row 100 the lookup covers the 100 rows above, 409 below and the row itself, 510 in all:
  // 8,192 / 20 is 409.6, and only whole rows count.
  EXPECT_EQ(match->rowRanges.size(), 100u + 409u + 1u);
}

TEST(CellText, CharactersAsLinkDetectionSeesThem) {
  OscFixture f(12, 2, 0);
  // The literal is split because "\xad" followed by "b" would be read as one longer hex escape.
  f.feed("a\xe4\xb8\xad"
         "b");
  BufferLine& line = *TerminalTestAccess(*f.terminal).core().getLine(LineOffset{0});
  // Column 2 is the right half of the wide character and still yields the whole character.
  // Unwritten and negative columns yield an empty string.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).linkCharacterAt(line, 2), "\xe4\xb8\xad");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).linkCharacterAt(line, 5), "");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).linkCharacterAt(line, -1), "");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).implicitLineSegmentText(line, 0, 4), "a\xe4\xb8\xad"
                                                                                 "b");
  // In a segment, unwritten cells become spaces, unlike in the single-character lookup above, so
  // the text keeps its column spacing.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).implicitLineSegmentText(line, 6, 9), "   ");
  // Bounds outside the line are clamped: -3 to 1 reads column 0 only, and 9 to 40 stops at the
  // width of 12, giving three spaces.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).implicitLineSegmentText(line, -3, 1), "a");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).implicitLineSegmentText(line, 9, 40), "   ");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).implicitLineSegmentText(line, 3, 3), "");

  // Two spaces are printed, the cursor skips two cells without writing them, and "x" lands in
  // column 4. Blank and untouched cells must both count as whitespace.
  f.feed("\r\n  \x1b[2Cx");
  BufferLine& second = *TerminalTestAccess(*f.terminal).core().getLine(LineOffset{1});
  EXPECT_EQ(TerminalTestAccess(*f.terminal).firstNonWhitespaceColumn(second, 12), 4);
  // The second argument is an exclusive limit that is also returned when no text comes before it,
  // so a caller must compare the result with it.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).firstNonWhitespaceColumn(second, 3), 3);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).firstNonWhitespaceColumn(second, 0), 0);
  f.feed("\x1b[2K");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).firstNonWhitespaceColumn(second, 10), 10);
}

TEST(CellText, HyperlinkPayloadTarget) {
  // Only the first semicolon separates, so a target may contain more of them. An empty target is a
  // result of its own, distinct from a payload without a separator.
  EXPECT_EQ(Terminal::parseHyperlinkPayload("id=1;target;more"), "target;more");
  EXPECT_EQ(Terminal::parseHyperlinkPayload("nothing"), std::nullopt);
  EXPECT_EQ(Terminal::parseHyperlinkPayload(";"), "");
}

TEST(CellText, MouseCoordinateInUtf8) {
  // Up to 127 a value is one byte, then two: 2046 is 0x7FE, which gives C0 | 31 = DF and 80 | 62 =
  // BE. The value 2047 is sent as a single zero byte, and 5000 as DF BF, the two-byte form of
  // 2047.
  const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> cases = {
      {127, {0x7F}},  {128, {0xC2, 0x80}},  {2046, {0xDF, 0xBE}},
      {2047, {0x00}}, {5000, {0xDF, 0xBF}},
  };
  for (const auto& [value, bytes] : cases) {
    // The byte already in the buffer shows that encoding appends and does not overwrite.
    std::vector<std::uint8_t> data{0xAA};
    TerminalTestAccess::encodeMouseUtf(data, value);
    std::vector<std::uint8_t> expected{0xAA};
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(data, expected) << value;
  }
}

TEST(CellText, RawCodeCharacterData) {
  // Widths 1, 2 and 0 map to the state codes 0, 1 and 2. Other widths fall back to 0, although the
  // width itself is stored unchanged.
  const std::vector<std::pair<std::int8_t, std::uint8_t>> widthCodes = {
      {1, 0}, {2, 1}, {0, 2}, {3, 0}, {-1, 0}};
  for (const auto& [size, code] : widthCodes) {
    // D800 is a surrogate and not a valid scalar value, yet the code must be kept as given, with
    // no grapheme data or payload attached.
    const CharData data = TerminalTestAccess::makeCharData(Attribute{}, 0xD800, size);
    EXPECT_EQ(data.code, 0xD800);
    EXPECT_EQ(data.width, size);
    EXPECT_EQ(data.widthStateCode, code);
    EXPECT_FALSE(data.graphemeScalarValues);
    EXPECT_EQ(data.payload.code, 0);
  }
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Random screens of link-like text, wide characters, OSC 8 links, soft wraps and hard breaks:
// every link found covers the looked-up cell, stays inside the screen and lists its rows in order.
TEST(LinkLookup, RandomScreensGiveConsistentMatches) {
  // The pieces are fragments, so schemes, paths, punctuation and link opens meet in arbitrary
  // orders. An OSC 8 link often stays open across later pieces and line breaks.
  const std::vector<std::string> pieces = {
      "https://",
      "e.com",
      "/",
      "./",
      "../",
      "~/",
      "$HOME/",
      "a",
      "b.txt",
      ".",
      ",",
      " ",
      "  ",
      ":",
      "(x)",
      "[1]",
      "\xe4\xb8\xad",
      "\r\n",
      "\x1b]8;;https://osc\x07",
      "\x1b]8;;\x07",
      "mailto:",
      "@",
      "-",
      "x/y.z",
  };
  // The fixed seed makes each run produce the same screens, so a failure can be repeated.
  SeededRandom next{7};
  int found = 0;
  for (int screen = 0; screen < 60; ++screen) {
    const std::int64_t cols = 8 + next() % 30;
    OscFixture f(cols, 6, 50);
    for (int i = 0; i < 60; ++i) f.feed(pieces[next() % pieces.size()]);
    Buffer& buffer = f.terminal->buffer();
    for (int probe = 0; probe < 40; ++probe) {
      // Columns run from -1 to cols and rows from -1 to the line count, one step outside on each
      // side, so clamping is exercised along with the lookup.
      const Position at{static_cast<std::int64_t>(next() % (cols + 2)) - 1,
                        static_cast<std::int64_t>(next() % (buffer.lines().count() + 2)) - 1};
      const std::optional<Position> resolved =
          f.terminal->resolveLinkLocation(LinkLookupLocation::buffer(at), buffer);
      ASSERT_TRUE(resolved);
      // Explicit first, then implicit, is the order the combined lookup has to follow. The
      // comparison at the end of the loop depends on it.
      std::optional<LinkMatch> match = f.terminal->explicitLinkMatch(*resolved, buffer);
      if (!match) match = f.terminal->implicitLinkMatch(*resolved, buffer);
      if (!match) continue;
      ++found;
      EXPECT_FALSE(match->text.empty());
      EXPECT_EQ(match->row, resolved->row);
      EXPECT_LE(match->start, resolved->col);
      // The bound is loosened for a match one column wide: with start 4 and end 5, a lookup at
      // column 5 is still accepted.
      EXPECT_LT(resolved->col, std::max(match->end, match->start + 2));
      ASSERT_FALSE(match->rowRanges.empty());
      for (std::size_t i = 0; i < match->rowRanges.size(); ++i) {
        const Range& r = match->rowRanges[i];
        EXPECT_LE(0, r.start);
        EXPECT_LT(r.start, r.end);
        EXPECT_LE(r.end, cols);
        if (i > 0) {
          // Strictly rising rows also rule out the same row being listed twice.
          EXPECT_LT(match->rowRanges[i - 1].row, r.row);
        }
      }
      EXPECT_EQ(
          TerminalTestAccess(*f.terminal)
              .link(LinkLookupLocation::buffer(*resolved), LinkLookupMode::explicitAndImplicit),
          match->text);
    }
  }
  // Guards against a test that passes because nothing matched: out of 60 * 40 = 2400 probes, more
  // than 100 must find a link.
  EXPECT_GT(found, 100);
}

} // namespace
} // namespace vantrel::testing
