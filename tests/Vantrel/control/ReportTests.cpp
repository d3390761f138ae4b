// Exact replies of the reports: device attributes, status reports, XTVERSION, window size
// reports, colour queries, keyboard flags, checksums, in 7-bit and 8-bit framing.
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Compares the bytes the terminal sends back with exact strings. Most tests are tables whose cases
// hold a name, a setup sequence, a query and the expected reply, with an empty reply meaning
// silence. The others drive a fixture directly, because they also change the host side of the
// control or look at the notices it collected. This constant leaves out the introducer so that the
// 7-bit and the 8-bit cases can each put their own in front.
const std::string da1 = "?65;4;1;2;6;21;22;17;28c";
// Holds its own framing, unlike the string above, because this reply stays 7-bit even after 8-bit
// replies are selected.
const std::string xtversion = "\x1bP>|Vantrel 0.1.0+v0.1.0:\x1b\\";

TEST(ReportTests, DeviceAttributesAndStatusReports) {
  // For the pending wrap case, "xy" from column 9 fills columns 9 and 10 and the cursor stays on
  // 10, so column 10 is reported and not 11. Setting origin mode puts the cursor at the region's
  // top, so row 2 of the screen is reported as 1. The third number of the extended report is the
  // page. A checksum request echoes its id, or 0 when it has none.
  runReplyCases({
      {"DA1", "", "\x1b[c", "\x1b[" + da1},
      {"DA1 with 0", "", "\x1b[0c", "\x1b[" + da1},
      {"DA1 with 1 is refused", "", "\x1b[1c", ""},
      {"DECID", "", "\x1bZ", "\x1b[" + da1},
      {"DA2", "", "\x1b[>c", "\x1b[>65;20;1c"},
      {"DA3 is not answered", "", "\x1b[=c", ""},
      {"DSR 5", "", "\x1b[5n", "\x1b[0n"},
      {"CPR", "\x1b[3;4H", "\x1b[6n", "\x1b[3;4R"},
      {"CPR in pending wrap reports the last column", "\x1b[1;9Hxy", "\x1b[6n", "\x1b[1;10R"},
      {"CPR in origin mode counts from the region", "\x1b[2;4r\x1b[?6h", "\x1b[6n", "\x1b[1;1R"},
      {"CPR in origin mode counts from the left margin", "\x1b[?69h\x1b[3;8s\x1b[?6h\x1b[1;1H",
       "\x1b[6n", "\x1b[1;1R"},
      {"DECXCPR", "\x1b[3;4H", "\x1b[?6n", "\x1b[?3;4;1R"},
      {"DECXCPR ignores the margin without margin mode", "\x1b[?6h\x1b[2;3H", "\x1b[?6n",
       "\x1b[?2;3;1R"},
      {"DECXCPR with origin and margin mode", "\x1b[?69h\x1b[3;8s\x1b[?6h\x1b[1;1H", "\x1b[?6n",
       "\x1b[?1;1;1R"},
      {"printer", "", "\x1b[?15n", "\x1b[?10n"},
      {"UDK", "", "\x1b[?25n", "\x1b[?21n"},
      {"keyboard", "", "\x1b[?26n", "\x1b[?27;1;0;0n"},
      {"locator", "", "\x1b[?55n", "\x1b[?53n"},
      {"locator type", "", "\x1b[?56n", "\x1b[?57;1n"},
      {"macro space", "", "\x1b[?62n", "\x1b[0*{"},
      {"DECCKSR", "", "\x1b[?63;7n", "\x1bP7!~0000\x1b\\"},
      {"DECCKSR without id", "", "\x1b[?63n", "\x1bP0!~0000\x1b\\"},
      {"data integrity", "", "\x1b[?75n", "\x1b[?70n"},
      {"multiple sessions", "", "\x1b[?85n", "\x1b[?83n"},
      {"colour scheme", "", "\x1b[?996n", "\x1b[?997;1n"},
      {"visibility", "", "\x1b[?998n", "\x1b[?999;1n"},
      {"private 5 is not answered", "", "\x1b[?5n", ""},
      {"ANSI 15 is not answered", "", "\x1b[15n", ""},
      {"XTVERSION", "", "\x1b[>q", xtversion},
      {"XTVERSION with 0", "", "\x1b[>0q", xtversion},
      {"XTVERSION with 1", "", "\x1b[>1q", ""},
      {"Kitty flags query", "\x1b[>1u", "\x1b[?u", "\x1b[?1u"},
  });
}

TEST(ReportTests, EightBitFraming) {
  // ESC SP G makes replies use single-byte introducers and terminators; ESC SP F goes back.
  const std::string s8c1t = "\x1b G";
  // CSI becomes 9b, DCS 90, OSC 9d and the string terminator 9c. Some literals are split after the
  // introducer because a following digit would be taken into the hex escape.
  runReplyCases({
      {"DSR", s8c1t, "\x1b[5n",
       "\x9b"
       "0n"},
      {"DA1", s8c1t, "\x1b[c", "\x9b" + da1},
      {"DECCKSR", s8c1t, "\x1b[?63;7n",
       "\x90"
       "7!~0000\x9c"},
      {"XTVERSION stays 7-bit", s8c1t, "\x1b[>q", xtversion},
      {"window title report", s8c1t, "\x1b[21t", "\x9dl\x9c"},
      {"DECSCL 64;2 selects 8-bit", "\x1b[64;2\"p", "\x1b[5n",
       "\x9b"
       "0n"},
      {"DECSCL 64;1 returns to 7-bit", "\x1b[64;2\"p\x1b[64;1\"p", "\x1b[5n", "\x1b[0n"},
      {"S7C1T", s8c1t + "\x1b F", "\x1b[5n", "\x1b[0n"},
      {"DECRQM", s8c1t, "\x1b[?7$p", "\x9b?7;1$y"},
      {"OSC query", s8c1t + "\x1b]4;1;#ff0000\x07", "\x1b]4;1;?\x07",
       "\x9d"
       "4;1;rgb:ffff/0000/0000\x9c"},
      {"DECRQCRA", s8c1t + "AB", "\x1b[1;1;1;1;1;3*y",
       "\x90"
       "1!~00A3\x9c"},
      {"colour scheme", s8c1t, "\x1b[?996n", "\x9b?997;1n"},
  });
}

TEST(ReportTests, WindowReports) {
  // Sizes are reported height first. With no cell size from the host a cell counts as 10 wide and
  // 16 high, so 5 rows by 10 columns give 80;100. The label and title replies carry no text even
  // right after one was set.
  runReplyCases({
      {"text area in characters", "", "\x1b[18t", "\x1b[8;5;10t"},
      {"screen in characters", "", "\x1b[19t", "\x1b[9;5;10t"},
      {"text area in pixels with the fallback cell", "", "\x1b[14t", "\x1b[4;80;100t"},
      {"window in pixels", "", "\x1b[14;2t", "\x1b[4;80;100t"},
      {"screen in pixels", "", "\x1b[15t", "\x1b[5;80;100t"},
      {"cell size", "", "\x1b[16t", "\x1b[6;16;10t"},
      {"icon label is reported empty", "\x1b]1;icon\x07", "\x1b[20t", "\x1b]L\x1b\\"},
      {"title is reported empty", "\x1b]2;secret\x07", "\x1b[21t", "\x1b]l\x1b\\"},
      {"unknown window operation", "", "\x1b[12t", ""},
  });
}

TEST(ReportTests, WindowReportsPreferTheHostAndThePixelGeometry) {
  ControlFixture fx;
  // Width comes first here but height first in the replies: 5 rows of 14 and 10 columns of 7 both
  // make 70.
  fx.control->cellSize = CellPixelSize{7, 14};
  EXPECT_EQ(fx.reply("\x1b[14t"), "\x1b[4;70;70t");
  EXPECT_EQ(fx.reply("\x1b[16t"), "\x1b[6;14;7t");
  // The terminal's own pixel geometry now wins over the host's cell size for the cell report.
  fx.terminal->updatePixelGeometry(9, 20);
  EXPECT_EQ(fx.reply("\x1b[16t"), "\x1b[6;20;9t");
  // The screen size always asks the host.
  EXPECT_EQ(fx.reply("\x1b[15t"), "\x1b[5;70;70t");
  // A reply supplied by the host replaces the built-in one as it stands, and the host still
  // receives the command that asked for it.
  fx.control->windowReply = std::vector<std::uint8_t>{'o', 'k'};
  EXPECT_EQ(fx.reply("\x1b[18t"), "ok");
  ASSERT_FALSE(fx.control->commands.empty());
  EXPECT_EQ(fx.control->commands.back().kind,
            WindowManipulationCommand::Kind::reportTextAreaCharacters);
}

TEST(ReportTests, ColourQueries) {
  runReplyCases({
      {"palette entry", "\x1b]4;1;rgb:ff/0/00\x07", "\x1b]4;1;?\x07",
       "\x1b]4;1;rgb:ffff/0000/0000\x1b\\"},
      {"two entries in order", "\x1b]4;1;#ff0000;2;#00ff00\x1b\\", "\x1b]4;1;?;2;?\x1b\\",
       "\x1b]4;1;rgb:ffff/0000/0000\x1b\\\x1b]4;2;rgb:0000/ffff/0000\x1b\\"},
      {"index out of range", "", "\x1b]4;300;?\x07", ""},
      {"foreground", "", "\x1b]10;?\x07", "\x1b]10;rgb:8a3d/8a3d/8a3d\x1b\\"},
      {"foreground after an empty piece", "", "\x1b]10;;?\x07", "\x1b]10;rgb:8a3d/8a3d/8a3d\x1b\\"},
      {"background", "", "\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
      {"cursor falls back to the foreground", "", "\x1b]12;?\x07",
       "\x1b]12;rgb:8a3d/8a3d/8a3d\x1b\\"},
      {"cursor colour set", "\x1b]12;#0000ff\x07", "\x1b]12;?\x07",
       "\x1b]12;rgb:0000/0000/ffff\x1b\\"},
      {"background from OSC 10's second piece", "\x1b]10;#111111;#222222\x07", "\x1b]11;?\x07",
       "\x1b]11;rgb:2222/2222/2222\x1b\\"},
  });
}

TEST(ReportTests, ColourQueriesAnswerTheHostsColours) {
  ControlFixture fx;
  // The host's foreground is answered in place of the terminal's default.
  fx.control->hostColors = TerminalDelegate::Colors{Color(0x1111, 0x2222, 0x3333), Color(0, 0, 0)};
  EXPECT_EQ(fx.reply("\x1b]10;?\x07"), "\x1b]10;rgb:1111/2222/3333\x1b\\");
}

TEST(ReportTests, ColourChangesAndResets) {
  ControlFixture fx;
  // Kept before any change, so the reset below can be compared with the real starting colour.
  const Color original = TerminalTestAccess(*fx.terminal).core().ansiColors()[3];
  // The bad index 300 must not undo or block the valid entry before it.
  fx.feed("\x1b]4;1;#ff0000;300;#00ff00\x07");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().ansiColors()[1], Color(0xFFFF, 0, 0));
  // The unreadable "x" is skipped and the 3 after it is still reset.
  fx.feed("\x1b]4;3;#123456\x07\x1b]104;1;x;3\x07");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().ansiColors()[3], original);
  EXPECT_NE(TerminalTestAccess(*fx.terminal).core().ansiColors()[1], Color(0xFFFF, 0, 0));
  // Drops the notices of the steps above, so only the bare reset is counted.
  fx.control->colorChanges.clear();
  fx.feed("\x1b]104\x07");
  EXPECT_EQ(fx.control->colorChanges, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  fx.control->foregrounds.clear();
  fx.feed("\x1b]10;#000\x07");
  EXPECT_EQ(fx.control->foregrounds.size(), 2u);
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().foregroundColor(), Color(0, 0, 0));
}

// A colour sequence changes every entry it names, then tells the host once: the index when it
// changed one entry, none when it changed several. A million fields are one notice.
TEST(ReportTests, AColourSequenceIsOneNotice) {
  using Changes = std::vector<std::optional<std::int64_t>>;
  // Both strings cycle through all 256 indices many times and end in an empty field, which must do
  // no harm.
  std::string manyResets = "\x1b]104;";
  std::string manySets = "\x1b]4;";
  for (int n = 0; n < 100'000; ++n) {
    manyResets += std::to_string(n % 256) + ";";
    manySets += std::to_string(n % 256) + ";#102030;";
  }
  struct Case {
    const char* name;
    std::string sequence;
    // The notices expected, where an empty list means the host is not told at all.
    Changes changes;
  };
  // What counts is the number of different entries, not of fields: 5 set twice still reports 5,
  // and 7;7;7;x;7 reports 7. Queries, indices above 255 and an index of 20,000 digits change
  // nothing and give no notice.
  const Case cases[] = {
      {"OSC 4 setting one entry twice", "\x1b]4;5;#ff0000;5;#00ff00\x07", {5}},
      {"OSC 4 setting three entries", "\x1b]4;1;#ff0000;2;#00ff00;3;#0000ff\x07", {std::nullopt}},
      {"OSC 4 asking only", "\x1b]4;1;?\x07", {}},
      {"OSC 4 with a hundred thousand colours", manySets + "\x07", {std::nullopt}},
      {"OSC 104 with an index too long to read",
       "\x1b]104;" + std::string(20'000, '7') + "\x07",
       {}},
      {"OSC 104 resetting 7 again and again", "\x1b]104;7;7;7;x;7\x07", {7}},
      {"OSC 104 out of range", "\x1b]104;256;999\x07", {}},
      {"OSC 104 with a hundred thousand indices", manyResets + "\x07", {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps notices and palette changes from leaking into the next.
    ControlFixture fx;
    fx.feed(c.sequence);
    EXPECT_EQ(fx.control->colorChanges, c.changes);
  }
}

TEST(ReportTests, ColourSchemeReports) {
  ControlFixture fx;
  Terminal& t = *fx.terminal;
  // The flag asks for a notice, but nothing is sent until the application has set mode 2031.
  t.updateColorScheme(Terminal::TerminalColorScheme::light, true);
  EXPECT_EQ(fx.control->replies, "");
  EXPECT_EQ(fx.reply("\x1b[?996n"), "\x1b[?997;2n");
  fx.feed("\x1b[?2031h");
  // With the flag false the scheme changes silently, and the explicit call below sends the report.
  // In reports 1 is dark and 2 is light.
  t.updateColorScheme(Terminal::TerminalColorScheme::dark, false);
  EXPECT_EQ(fx.control->replies, "");
  t.notifyColorScheme();
  EXPECT_EQ(fx.control->replies, "\x1b[?997;1n");
  // Replies pile up in this string, so it is emptied before the next exact comparison.
  fx.control->replies.clear();
  t.updateColorScheme(Terminal::TerminalColorScheme::light, true);
  EXPECT_EQ(fx.control->replies, "\x1b[?997;2n");
}

TEST(ReportTests, RectangularChecksum) {
  // The checksum is the plain sum of the scalars, with a blank counting as 0x20. "AB" and a blank
  // give 0x41 + 0x42 + 0x20 = 0xA3, and 50 blanks give 1600, which is 0x0640. Requests that select
  // nothing are still answered, with 0000, so a waiting application gets its reply.
  runReplyCases({
      {"two characters and a blank", "AB", "\x1b[1;1;1;1;1;3*y", "\x1bP1!~00A3\x1b\\"},
      {"too few parameters", "AB", "\x1b[1*y", "\x1bP1!~0000\x1b\\"},
      {"without the intermediate", "AB", "\x1b[4;1y", "\x1bP4!~0000\x1b\\"},
      {"whole screen of blanks", "", "\x1b[2;1;1;1;5;10*y", "\x1bP2!~0640\x1b\\"},
      {"wide character counts its scalar and a blank", "\xe4\xb8\x80", "\x1b[1;1;1;1;1;2*y",
       "\x1bP1!~4E20\x1b\\"},
      {"empty rectangle", "AB", "\x1b[1;1;3;1;1;1*y", "\x1bP1!~0000\x1b\\"},
  });
  ControlFixture fx;
  // With this flag off the same request that gave 00A3 above is answered with 0000.
  fx.control->trusted = false;
  fx.feed("AB");
  EXPECT_EQ(fx.reply("\x1b[1;1;1;1;1;3*y"), "\x1bP1!~0000\x1b\\");
}

} // namespace
} // namespace vantrel::testing
