// OSC 6 and OSC 7 reports, OSC 8 hyperlinks stamped on printed cells, the link cache and the
// collection of payload codes no cell carries any more.
#include "tests/Vantrel/control/OscHandlersFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

std::string osc8(std::string_view payload) {
  return "\x1b]8;" + std::string(payload) + "\x07";
}

TEST(DirectoryAndDocument, ReportsReachTheHostWhenTrusted) {
  struct Case {
    const char* name;
    std::string bytes;
    bool trusted;
    std::optional<std::string> directory;
    int updates;
  };
  // An absent directory and an empty one are different results: the empty report stores "" and
  // counts as an update, while the malformed and untrusted reports store nothing and notify
  // nobody.
  const std::vector<Case> cases = {
      {"plain", "\x1b]7;file://host/tmp/a%20b\x07", true, "file://host/tmp/a%20b", 1},
      {"UTF-8", "\x1b]7;/tmp/\xc3\xa9\x07", true, "/tmp/\xc3\xa9", 1},
      {"empty", "\x1b]7;\x07", true, "", 1},
      {"malformed UTF-8", "\x1b]7;/tmp/\xff\x07", true, std::nullopt, 0},
      {"untrusted", "\x1b]7;/tmp\x07", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OscFixture f;
    f.osc->trusted = c.trusted;
    f.feed(c.bytes);
    EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.hostCurrentDirectory, c.directory);
    EXPECT_EQ(f.osc->directoryUpdates, c.updates);
  }
  OscFixture f;
  f.feed("\x1b]6;file:///doc.txt\x07");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.hostCurrentDocument, "file:///doc.txt");
  EXPECT_EQ(f.osc->documentUpdates, 1);
  // A lone C3 starts a two-byte UTF-8 sequence that never ends, so the report is dropped and the
  // earlier document stays.
  f.feed("\x1b]6;\xc3\x07");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.hostCurrentDocument, "file:///doc.txt");
  // With the delegate gone, a well-formed report must also leave the stored document alone.
  f.terminal->setDelegate({});
  f.feed("\x1b]6;other\x07");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.hostCurrentDocument, "file:///doc.txt");
}

TEST(Hyperlinks, PrintedCellsCarryTheOpenLink) {
  OscFixture f;
  f.feed(osc8(";https://a.example") + "ab" + osc8(";") + "c");
  const std::uint16_t code = f.cell(0, 0).atom();
  ASSERT_NE(code, 0);
  EXPECT_EQ(f.cell(1, 0).atom(), code);
  EXPECT_EQ(f.cell(2, 0).atom(), 0);
  // The code stands for the whole payload, leading separator included, and not just for the
  // target.
  EXPECT_EQ(TinyAtom::payloadString(f.cell(0, 0)), ";https://a.example");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).activeHyperlink());
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).payloads().holds(code));
}

TEST(Hyperlinks, ParametersWithAnEmptyTargetOpenALink) {
  OscFixture f;
  // The second open replaces the first without a close between them. Although "id=x;" has an empty
  // target, its parameters keep it from being read as the closing ";".
  f.feed(osc8(";x") + osc8("id=x;"));
  ASSERT_TRUE(TerminalTestAccess(*f.terminal).activeHyperlink());
  EXPECT_EQ(*TerminalTestAccess(*f.terminal).activeHyperlink(),
            ActiveHyperlink{ActiveHyperlink::Pending{"id=x;"}});
  // Until a cell is printed the link is Pending and holds only its text. The first printed
  // character makes it Resolved, with a code that the cell carries.
  f.feed("a");
  EXPECT_EQ(TinyAtom::payloadString(f.cell(0, 0)), "id=x;");
  EXPECT_TRUE(std::holds_alternative<ActiveHyperlink::Resolved>(
      TerminalTestAccess(*f.terminal).activeHyperlink()->state));
}

TEST(Hyperlinks, ReopeningTheSameTextReusesItsCode) {
  OscFixture f;
  // Columns 0 and 2 carry the link and column 1 holds the plain dash, so equal codes there can
  // only come from the second open finding the first one's code.
  f.feed(osc8(";https://same") + "a" + osc8(";") + "-" + osc8(";https://same") + "b" + osc8(";"));
  EXPECT_NE(f.cell(0, 0).atom(), 0);
  EXPECT_EQ(f.cell(0, 0).atom(), f.cell(2, 0).atom());
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().count, 1);
  f.feed(osc8(";https://other") + "c");
  EXPECT_NE(f.cell(3, 0).atom(), f.cell(0, 0).atom());
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().count, 2);
}

TEST(Hyperlinks, DisabledLinksPrintPlainText) {
  OscFixture f;
  TerminalOptions options = TerminalTestAccess(*f.terminal).core().options();
  f.feed(osc8(";https://a") + "a");
  // Switching the option off closes the open link and makes later opens ignored, but the cell
  // already printed keeps its code. Switching it on again does not bring the old link back, which
  // is why "c" is plain.
  options.enableOsc8Hyperlinks = false;
  TerminalTestAccess(*f.terminal).core().setOptions(options);
  f.feed(osc8(";https://b") + "b");
  EXPECT_NE(f.cell(0, 0).atom(), 0);
  EXPECT_EQ(f.cell(1, 0).atom(), 0);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).activeHyperlink());
  options.enableOsc8Hyperlinks = true;
  TerminalTestAccess(*f.terminal).core().setOptions(options);
  f.feed("c");
  EXPECT_EQ(f.cell(2, 0).atom(), 0);
}

TEST(Hyperlinks, FullResetClosesTheLink) {
  OscFixture f;
  // The reset sequence ESC c is written as two literals because "\x1bc" would be read as a single
  // hex escape.
  f.feed(osc8(";https://a") +
         "\x1b"
         "c" +
         "a");
  EXPECT_EQ(f.cell(0, 0).atom(), 0);
}

// Fills the shared registry until it refuses, and frees what it took when done.
struct ExhaustedRegistry {
  // Each call must take a new code even though the text repeats, otherwise the loop would not end.
  // The codes are kept because the destructor has to give back exactly these: the registry is
  // shared, so a later test would otherwise find it full.
  ExhaustedRegistry() {
    while (std::optional<std::uint16_t> code = TinyAtom::State::shared().storeString("filler"))
      codes.push_back(*code);
  }
  ~ExhaustedRegistry() { TinyAtom::State::shared().release(codes); }
  std::vector<std::uint16_t> codes;
};

TEST(Hyperlinks, AFullRegistryDegradesToPlainText) {
  OscFixture f;
  {
    // The inner scope decides when the registry is full: the filler codes are released at its
    // closing brace, before the last link is printed.
    ExhaustedRegistry full;
    f.feed(osc8(";https://a") + "a");
    EXPECT_EQ(f.cell(0, 0).atom(), 0);
    // Unavailable is not the same as closed: the link is still open, but its cells are printed
    // with code 0.
    EXPECT_TRUE(std::holds_alternative<ActiveHyperlink::Unavailable>(
        TerminalTestAccess(*f.terminal).activeHyperlink()->state));
    EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().linksUntilCollectRetry, 256);
    f.feed(osc8(";https://b") + "b" + osc8(";https://c") + "c");
    // The first failure set the countdown to 256, and the two further links, "b" and "c", each
    // lower it by one: 256 - 2 = 254.
    EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().linksUntilCollectRetry, 254);
    EXPECT_EQ(f.cell(2, 0).atom(), 0);
  }
  // The registry has room again, so this link gets a code at once although the countdown is
  // nowhere near zero.
  f.feed(osc8(";https://d") + "d");
  EXPECT_NE(f.cell(3, 0).atom(), 0);
}

TEST(PayloadCollection, CodesOnScreenSurviveAndTheThresholdDoubles) {
  // The screen has 64 * 20 = 1280 cells and no scrollback, so all 1025 linked characters fit
  // without scrolling and no code loses its cell.
  OscFixture f(64, 20, 0);
  for (int i = 0; i < 1024; ++i) f.feed(osc8(";https://x/" + std::to_string(i)) + "x");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().count, 1024);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().collectAtCount, 1024);
  f.feed(osc8(";https://x/last") + "y"); // collects first: everything is still on screen
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().count, 1025);
  // The collection freed nothing, so the threshold went from 1024 to 2048. Without that, each
  // further link would start another fruitless sweep of the screen.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().collectAtCount, 2048);
}

TEST(PayloadCollection, OverwrittenCodesAreReleasedScrolledOnesKept) {
  OscFixture f(20, 3, 100);
  f.feed(osc8(";https://kept") + "k" + osc8(";") + "\r\n\r\n\r\n\r\n"); // into the scrollback
  const std::uint16_t kept = f.terminal->buffer().lines().lineAt(0)->packedCell(0).atom();
  f.feed(osc8(";https://gone") + "g" + osc8(";"));
  const std::uint16_t gone = f.cell(0, 2).atom();
  // "z" is printed with no link open, so it replaces the only cell that carried this code. The
  // code stays held until a collection runs.
  f.feed("\rz");
  ASSERT_NE(kept, 0);
  ASSERT_NE(gone, 0);
  TerminalTestAccess(*f.terminal).garbageCollectPayload();
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).payloads().holds(kept));
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).payloads().holds(gone));
  // Release has to reach the shared registry too, not only the terminal's own set of held codes.
  EXPECT_EQ(TinyAtom::State::shared().stringValue(gone), std::nullopt);
  EXPECT_EQ(TinyAtom::State::shared().stringValue(kept), ";https://kept");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().count, 1);
  // The cache no longer hands the released code out for its old text.
  f.feed(osc8(";https://gone") + "g");
  EXPECT_EQ(TinyAtom::payloadString(f.cell(1, 2)), ";https://gone");
}

TEST(PayloadCollection, TheOpenLinksCodeSurvives) {
  OscFixture f;
  // CSI X blanks the one cell under the cursor, so after the return to column 0 no cell carries
  // the code and only the open link refers to it.
  f.feed(osc8(";https://open") + "a\r\x1b[X"); // erased, but the link is still open
  ASSERT_EQ(f.cell(0, 0).atom(), 0);
  const std::optional<ActiveHyperlink> open = TerminalTestAccess(*f.terminal).activeHyperlink();
  ASSERT_TRUE(open);
  // This points into the local copy, not into the terminal, so it stays valid across the
  // collection and the later print.
  const auto* resolved = std::get_if<ActiveHyperlink::Resolved>(&open->state);
  ASSERT_TRUE(resolved);
  TerminalTestAccess(*f.terminal).garbageCollectPayload();
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).payloads().holds(resolved->code));
  f.feed("b");
  EXPECT_EQ(f.cell(0, 0).atom(), resolved->code);
}

TEST(PayloadCollection, NothingHeldNothingChanges) {
  OscFixture f;
  // A hand-set threshold shows whether a sweep with no held codes leaves the number alone.
  TerminalTestAccess(*f.terminal).payloads().collectAtCount = 5;
  TerminalTestAccess(*f.terminal).garbageCollectPayload();
  EXPECT_EQ(TerminalTestAccess(*f.terminal).payloads().collectAtCount, 5);
}

TEST(PayloadCollection, TeardownReleasesEveryHeldCode) {
  std::uint16_t code = 0;
  {
    OscFixture f;
    f.feed(osc8(";https://bye") + "a");
    code = f.cell(0, 0).atom();
    // A payload made directly, without any OSC 8 link, is entered in the same set of held codes.
    const std::optional<TinyAtom> extra =
        TerminalTestAccess(*f.terminal).makePayload(std::string("value"));
    ASSERT_TRUE(extra);
    EXPECT_TRUE(TerminalTestAccess(*f.terminal).payloads().holds(extra->code));
  }
  ASSERT_NE(code, 0);
  // The shared registry outlives the terminal, so the code can still be looked up here and must be
  // gone.
  EXPECT_EQ(TinyAtom::State::shared().stringValue(code), std::nullopt);
}

TEST(PayloadState, CacheSlotAndRelease) {
  // FNV-1a of "a" is 0xE40C292C; folded: (h ^ h >> 16) & 0x3FF.
  EXPECT_EQ(PayloadState::linkCacheSlot("a"), (0xE40C292Cu ^ (0xE40C292Cu >> 16)) & 0x3FF);
  TinyAtom::State registry;
  PayloadState state(registry);
  for (std::uint16_t code : {3, 64, 65, 700}) state.markHeld(code);
  // Marking a code twice must not count it twice, or the count would drift away from the set.
  state.markHeld(64);
  EXPECT_EQ(state.count, 4);
  state.cacheLink("x", 64);
  state.cacheLink("y", 3);
  PayloadCodeSet inUse;
  inUse.insert(3);
  // Only 3 is in use, so the other three come back in ascending order. The cached text "x" pointed
  // at 64 and is forgotten with it, while "y" keeps its code 3.
  EXPECT_EQ(state.releaseUnreferencedCodes(inUse), (std::vector<std::uint16_t>{64, 65, 700}));
  EXPECT_EQ(state.count, 1);
  EXPECT_EQ(state.cachedLinkCode("x"), std::nullopt);
  EXPECT_EQ(state.cachedLinkCode("y"), 3);
}

} // namespace
} // namespace vantrel::testing
