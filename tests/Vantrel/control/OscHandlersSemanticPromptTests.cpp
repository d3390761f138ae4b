// Shell integration: OSC 133 as a table of (bytes fed, resulting state), the typed-bytes
// scanner, the view queries and prompt clicks turned into cursor keys or click reports.
#include "tests/Vantrel/control/OscHandlersFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace vantrel::testing {
namespace {

// Feeds shell-integration escape sequences to a real terminal and checks what they leave behind:
// cursor, prompt and input state, row marks and the bytes sent back on a click. A test builds its
// input with osc133, passes it through the fixture's feed and then reads the current buffer or
// asks TerminalTestAccess. The order of the sequences matters, because A opens a prompt, B arms
// the input, and C, D or a typed Enter submits it. Click tests need an armed prompt with a click
// mode, and read their answer from the fixture's replies, which pile up until they are cleared.
std::string osc133(std::string_view payload) {
  return "\x1b]133;" + std::string(payload) + "\x07";
}

// One row of the table: the bytes to feed and the whole state expected afterwards. Rows that
// expect a command to be ignored list the untouched state, so a partly applied command fails too.
struct PromptCase {
  const char* name;
  std::string bytes;
  // Column first, then row, both from 0: after "ab" the cursor is {2, 0}.
  std::pair<std::int64_t, std::int64_t> cursor;
  SemanticInputState input;
  SemanticContent content;
  SemanticPromptClickMode clickMode;
  std::uint64_t groups;                    // prompt groups started
  std::vector<SemanticPromptAnchor> marks; // marks of screen row 0 and 1 (absolute rows 0, 1)
};

SemanticPromptAnchor anchor(std::int64_t col, std::int64_t row, SemanticPromptKind kind) {
  return SemanticPromptAnchor{Position{col, row}, kind};
}

constexpr auto initial = SemanticPromptKind::initial;
constexpr auto secondary = SemanticPromptKind::secondary;
constexpr auto right = SemanticPromptKind::right;

// Each row is fed to its own terminal, so rows can be added or reordered freely. Option values and
// option names fail differently: a bad value such as k=x or cl=zz drops the whole command, while
// an unknown name such as foo=1 is passed over and the rest still applies.
std::vector<PromptCase> promptCases() {
  using Input = SemanticInputState;
  // Expected wherever no accepted command set cl or a nonzero click_events.
  const auto none = SemanticPromptClickMode::none();
  // The mode of click_events=1. It outranks cl=m in the same command, but a later click_events=0
  // takes it back and uncovers the cursor keys: "click_events=1;cl=w;click_events=0" ends as
  // smartVertical.
  const auto absolute = SemanticPromptClickMode{SemanticPromptClickMode::Kind::clickEventsAbsolute};
  // A worked row: in "secondary inside a prompt", A marks (0, 0), "$ " and the line break lead to
  // row 1, k=s marks (0, 1) there and "> " moves the cursor to {2, 1}. The group count stays 1 and
  // the click mode stays line, although the second command asked for cl=m.
  return {
      {"prompt at column 0 adds no line",
       osc133("A"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"prompt in mid-line starts a new line",
       "xy" + osc133("A"),
       {0, 1},
       Input::prompt,
       SemanticContent::prompt(initial),
       none,
       1,
       {anchor(0, 1, initial)}},
      {"A twice on one row is one group",
       osc133("A") + osc133("A"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"N always starts a group",
       osc133("A") + osc133("N"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       none,
       2,
       {anchor(0, 0, initial)}},
      {"right prompt marks without a line or content change",
       "ab" + osc133("A;k=r"),
       {2, 0},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {anchor(2, 0, right)}},
      {"invalid kind ignores the request",
       "ab" + osc133("A;k=x"),
       {2, 0},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {}},
      {"unknown option is skipped",
       osc133("A;foo=1"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"options are validated for every command",
       osc133("A") + osc133("B;k=x"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"input arms",
       osc133("A") + "$ " + osc133("B"),
       {2, 0},
       Input::armed,
       SemanticContent::input(),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"D with an exit status ends the command",
       osc133("A") + osc133("B") + osc133("D;0"),
       {0, 0},
       Input::submitted,
       SemanticContent::output(),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"C starts output",
       osc133("A") + osc133("B") + osc133("C"),
       {0, 0},
       Input::submitted,
       SemanticContent::output(),
       none,
       1,
       {anchor(0, 0, initial)}},
      {"click events win over cursor keys",
       osc133("A;cl=m;click_events=1"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       absolute,
       1,
       {anchor(0, 0, initial)}},
      {"click_events=0 leaves cursor keys",
       osc133("A;click_events=1;cl=w;click_events=0"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(initial),
       SemanticPromptClickMode::cursorKeys(SemanticPromptCursorClickMode::smartVertical),
       1,
       {anchor(0, 0, initial)}},
      {"bad click mode ignores the request",
       osc133("A;cl=zz"),
       {0, 0},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {}},
      {"continuation prompt starts no group",
       "ab" + osc133("A;k=c"),
       {0, 1},
       Input::prompt,
       SemanticContent::prompt(SemanticPromptKind::continuation),
       none,
       0,
       {}},
      {"secondary without a prompt starts one",
       osc133("A;k=s;cl=line"),
       {0, 0},
       Input::prompt,
       SemanticContent::prompt(secondary),
       SemanticPromptClickMode::cursorKeys(SemanticPromptCursorClickMode::line),
       1,
       {anchor(0, 0, secondary)}},
      {"secondary inside a prompt keeps its group and click mode",
       osc133("A;cl=line") + "$ \r\n" + osc133("A;k=s;cl=m") + "> ",
       {2, 1},
       Input::prompt,
       SemanticContent::prompt(secondary),
       SemanticPromptClickMode::cursorKeys(SemanticPromptCursorClickMode::line),
       1,
       {anchor(0, 0, initial), anchor(0, 1, secondary)}},
      {"P starts a group but no fresh line",
       "ab" + osc133("P"),
       {2, 0},
       Input::idle,
       SemanticContent::prompt(initial),
       none,
       1,
       {anchor(2, 0, initial)}},
      {"L starts a fresh line only",
       "ab" + osc133("L") + osc133("L"),
       {0, 1},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {}},
      {"unknown letter and long command are ignored",
       "ab" + osc133("Z") + osc133("AB"),
       {2, 0},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {}},
      {"empty payload is ignored",
       osc133(""),
       {0, 0},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {}},
      {"malformed UTF-8 is ignored",
       "\x1b]133;A;k=\xff\x07",
       {0, 0},
       Input::idle,
       SemanticContent::none(),
       none,
       0,
       {}},
  };
}

TEST(SemanticPrompt, CommandsDriveTheBufferState) {
  for (const PromptCase& c : promptCases()) {
    // The checks below are shared by all rows, so only this trace tells which row failed.
    SCOPED_TRACE(c.name);
    // A new terminal per row starts the group counter at 0, which the expected group counts rely
    // on.
    OscFixture f;
    f.feed(c.bytes);
    Buffer& buffer = f.terminal->buffer();
    EXPECT_EQ(f.cursor(), c.cursor);
    EXPECT_EQ(buffer.semanticInput, c.input);
    EXPECT_EQ(buffer.semanticContent, c.content);
    EXPECT_EQ(buffer.semanticClickMode, c.clickMode);
    EXPECT_EQ(buffer.semanticGroupCounter(), c.groups);
    // Marks of row 0 come first and those of row 1 are appended, so a row of the table must list
    // its marks in that order.
    std::vector<SemanticPromptAnchor> marks =
        TerminalTestAccess(*f.terminal).semanticPromptMarks(0);
    for (const SemanticPromptAnchor& a : TerminalTestAccess(*f.terminal).semanticPromptMarks(1))
      marks.push_back(a);
    EXPECT_EQ(marks, c.marks);
  }
}

TEST(SemanticPrompt, PrintedCellsCarryTheContent) {
  OscFixture f;
  // Row 0 becomes "$ " as prompt in columns 0 and 1 and "ls" as input in columns 2 and 3. C comes
  // before the line break, so "out" on row 1 is output.
  f.feed(osc133("A") + "$ " + osc133("B") + "ls" + osc133("C") + "\r\nout");
  // Dereferences the answer unchecked, so pass it only positions that have a cell. Positions
  // outside are queried directly further down.
  const auto content = [&](std::int64_t col, std::int64_t row) {
    return *TerminalTestAccess(*f.terminal).semanticContent({col, row});
  };
  EXPECT_EQ(content(0, 0), SemanticContent::prompt(initial));
  EXPECT_EQ(content(2, 0), SemanticContent::input());
  EXPECT_EQ(content(0, 1), SemanticContent::output());
  // A cell nobody printed to exists but carries none(). That differs from a position outside the
  // buffer, which gives no answer at all.
  EXPECT_EQ(content(10, 0), SemanticContent::none());
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).semanticContent({20, 0}));
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).semanticContent({0, 5000}));
  EXPECT_EQ(TerminalTestAccess(*f.terminal).semanticRowKind(0), initial);
  // The origin stays at the start of the prompt even though output has begun on the next row.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).activeSemanticPromptOrigin(), (Position{0, 0}));
}

TEST(SemanticPrompt, AlternateScreenIgnoresEverything) {
  OscFixture f;
  f.feed(osc133("A") + osc133("B"));
  f.feed("\x1b[?1049h");
  // Switching to the alternate screen closes the armed prompt on the normal one: its input goes
  // from armed to submitted and its content to output.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().normalBuffer().semanticInput,
            SemanticInputState::submitted);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().normalBuffer().semanticContent,
            SemanticContent::output());
  // The "x" puts the cursor in mid-line, where an accepted A would start a new line. The cursor
  // still at {1, 0} afterwards proves that A did nothing.
  f.feed("x" + osc133("A") + osc133("B"));
  // Fetched after the switch, so this is the alternate buffer, with a group counter of its own
  // that is still 0.
  Buffer& alt = f.terminal->buffer();
  EXPECT_EQ(alt.semanticInput, SemanticInputState::submitted);
  EXPECT_EQ(alt.semanticGroupCounter(), 0u);
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).semanticPromptMarks(0).empty());
}

TEST(SemanticPrompt, ResetClearsStateAndScreenMarks) {
  OscFixture f;
  // The line break inside armed input makes row 1 a continuation of the input on row 0, which
  // gives the reset a tag to clear besides the mark.
  f.feed(osc133("A;cl=m") + "$ " + osc133("B") + "x\r\ny");
  // Both lines are bound before the reset, so the checks after it look at the same line objects.
  BufferLine& first = *f.terminal->buffer().lines().lineAt(0);
  BufferLine& second = *f.terminal->buffer().lines().lineAt(1);
  // Without this precondition the matching check after the reset could pass on a line that was
  // never tagged.
  ASSERT_TRUE(second.semanticHardContinuationGroup());
  TerminalTestAccess(*f.terminal).resetSemanticPromptState(true);
  EXPECT_TRUE(first.semanticMarks().empty());
  EXPECT_FALSE(second.semanticHardContinuationGroup());
  EXPECT_EQ(f.terminal->buffer().semanticInput, SemanticInputState::idle);
  EXPECT_EQ(f.terminal->buffer().semanticClickMode, SemanticPromptClickMode::none());
  // The counter is the one thing that survives: it still counts the group started before the
  // reset.
  EXPECT_EQ(f.terminal->buffer().semanticGroupCounter(), 1u);
}

TEST(SemanticPrompt, OutputUntagsTheEchoedEnterLine) {
  OscFixture f;
  // The echoed line break arrives while the input is still armed, so the new empty row is first
  // taken for more input.
  f.feed(osc133("A") + "$ " + osc133("B") + "ls\r\n");
  ASSERT_TRUE(f.terminal->buffer().lines().lineAt(1)->semanticHardContinuationGroup());
  // C shows that the line break was the Enter that ran the command, so the row must lose its tag
  // or the output would count as input.
  f.feed(osc133("C"));
  EXPECT_FALSE(f.terminal->buffer().lines().lineAt(1)->semanticHardContinuationGroup());
}

TEST(SemanticInputScanner, SubmissionsInTypedBytes) {
  struct Case {
    std::vector<std::string> chunks; // fed in turn to one scanner
    // The answer for the last chunk only.
    bool submits;
  };
  // A line end inside a bracketed paste (200~ to 201~) is text, not a submission. In the key
  // reports 13 is Enter: modifiers and an explicit press (;5:1) still submit, while a release
  // (;1:3) and key 9 do not. ESC O M is the keypad Enter. A new ESC abandons an unfinished
  // sequence and starts over, and a sequence with 40 extra digits is not taken for Enter.
  const std::vector<Case> cases = {
      {{"ls\r"}, true},
      {{"ls\n"}, true},
      {{"ls"}, false},
      {{"\x1b[200~ls\r"}, false},
      {{"\x1b[200~ls\r\x1b[201~", "\r"}, true},
      {{"\x1b[13;1:3u"}, false},
      {{"\x1b[13u"}, true},
      {{"\x1b[13;5u"}, true},
      {{"\x1b[13;5:1u"}, true},
      {{"\x1b[13:13u"}, true},
      {{"\x1b[9u"}, false},
      {{"\x1bOM"}, true},
      {{"\x1bOA"}, false},
      {{"\x1b[", "13u"}, true},
      {{"\x1b\x1b[13u"}, true},
      {{"\x1b[1\x1b[13u"}, true},
      {{"\x1b[" + std::string(40, '1') + "13u"}, false},
  };
  for (const Case& c : cases) {
    // The scanner remembers paste mode and half-read sequences between chunks, so a case must not
    // inherit them from the one before.
    OscFixture f;
    // Overwritten by each chunk. For the split Enter, "ESC [" followed by "13u", only the answer
    // to the second chunk is compared.
    bool submitted = false;
    for (const std::string& chunk : c.chunks)
      submitted = TerminalTestAccess(*f.terminal)
                      .scanUserInputForSubmission(std::span(
                          reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    EXPECT_EQ(submitted, c.submits) << ::testing::PrintToString(c.chunks);
  }
}

TEST(SemanticInputScanner, NotedInputSubmitsAnArmedPrompt) {
  OscFixture f;
  // Both commands are needed: B arms the prompt, and the test is about an armed prompt turning
  // into a submitted one.
  f.feed(osc133("A") + osc133("B"));
  const std::string typed = "ls\r";
  f.osc->replies.clear();
  f.terminal->noteUserInput(
      std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  // Noting sends nothing: the host writes what it noted.
  EXPECT_EQ(f.osc->replies, "");
  EXPECT_EQ(f.terminal->buffer().semanticInput, SemanticInputState::submitted);
}

// Typing into a terminal whose lock another thread holds (a long parse) returns at once; the
// bytes are noted by the next holder, in the order they were typed and before what it notes.
TEST(SemanticInputScanner, RecordingWhileTheLockIsBusyDoesNotWait) {
  // Returns a view and copies nothing, so the text must outlive the call. The callers pass
  // literals or strings held by the case table.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  struct Case {
    const char* name;
    std::string typedWhileBusy;
    // Whatever takes the lock next and must first note the waiting bytes. The three rows take it
    // by feeding output, by noting and by recording.
    std::function<void(Terminal&)> nextHolder;
  };
  // "ls ESC [" then "13u" is an Enter split across two writes: it submits only in that order.
  const Case cases[] = {
      {"program output", "ls\r", [](Terminal& t) { t.feed(std::string_view("out")); }},
      {"a note", "ls\x1b[", [&](Terminal& t) { t.noteUserInput(bytes("13u")); }},
      {"a record", "ls\x1b[", [&](Terminal& t) { t.recordUserInput(bytes("13u")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OscFixture f;
    f.feed(osc133("A") + osc133("B"));
    TerminalLock& lock = f.terminal->terminalLock();
    // Guards the three flags and is separate from the terminal lock, so the two threads can still
    // talk while that lock is busy.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, recorded = false, gaveUp = false;
    std::thread holder([&] {
      lock.lock();
      std::unique_lock guard(mutex);
      // Set only once the terminal lock is really taken. The main thread waits for it, otherwise
      // it might record while the lock is still free and the test would prove nothing.
      held = true;
      changed.notify_all();
      // A recorder that waits for the lock would never return: give up so the test fails
      // instead of hanging.
      gaveUp = !changed.wait_for(guard, std::chrono::seconds(30), [&] { return recorded; });
      guard.unlock();
      lock.unlock();
    });
    {
      std::unique_lock guard(mutex);
      // The predicate covers the case where the holder has signalled before this thread starts to
      // wait.
      changed.wait(guard, [&] { return held; });
    }
    f.terminal->recordUserInput(bytes(c.typedWhileBusy));
    {
      // The flag changes under the mutex so that the holder cannot miss it between testing its
      // predicate and going to sleep.
      const std::lock_guard guard(mutex);
      recorded = true;
    }
    changed.notify_all();
    // After the join the terminal lock is free and gaveUp can be read without the mutex.
    holder.join();
    EXPECT_FALSE(gaveUp) << "recordUserInput waited for the lock";
    // The bytes are only waiting so far: neither recording them nor the holder's unlock has
    // scanned them.
    EXPECT_EQ(f.terminal->buffer().semanticInput, SemanticInputState::armed);
    c.nextHolder(*f.terminal);
    EXPECT_EQ(f.terminal->buffer().semanticInput, SemanticInputState::submitted);
  }
}

// A prompt "$ " with input "abcdef" on row 0 and, after an echoed Enter, "gh" on row 1.
struct ClickFixture : OscFixture {
  // The options bring their own leading semicolon, and an empty string gives a plain A. Afterwards
  // "$ " fills columns 0 and 1, "abcdef" columns 2 to 7, the cursor is in column 8 and the input
  // is armed.
  explicit ClickFixture(std::string_view options) {
    feed(osc133("A" + std::string(options)) + "$ " + osc133("B") + "abcdef");
  }
  // Clears the replies first, so the result belongs to this click alone. The answer is not fed
  // back to the terminal, so the cursor stays put and several clicks can be measured from the same
  // place.
  std::string click(std::int64_t col, std::int64_t row,
                    SemanticPromptClickModifiers modifiers = {}) {
    osc->replies.clear();
    clicked = terminal->handleSemanticPromptClick(Position{col, row}, modifiers);
    return osc->replies;
  }
  // Whether the latest click was consumed.
  bool clicked = false;
};

TEST(SemanticPromptClick, SameLineMovesHorizontally) {
  ClickFixture f(";cl=line");
  f.feed("\x1b[4D"); // cursor on "c"
  EXPECT_EQ(f.click(6, 0), "\x1b[C\x1b[C");
  // Still counted from column 4, because the previous answer did not move the cursor.
  EXPECT_EQ(f.click(2, 0), "\x1b[D\x1b[D");
  // A click on the cursor itself needs no step, so nothing is sent and the click is not consumed.
  EXPECT_EQ(f.click(4, 0), "");
  EXPECT_FALSE(f.clicked);
  // In application cursor mode the same arrows go out as ESC O instead of ESC [.
  TerminalTestAccess(*f.terminal).core().modes.applicationCursor = true;
  EXPECT_EQ(f.click(6, 0), "\x1bOC\x1bOC");
  // Past the end of the input: the offset stops at the last input cell.
  TerminalTestAccess(*f.terminal).core().modes.applicationCursor = false;
  // Four steps lead from offset 2 to offset 6, just behind the "f" in column 7, and not to the
  // clicked column 15.
  EXPECT_EQ(f.click(15, 0), "\x1b[C\x1b[C\x1b[C\x1b[C");
}

TEST(SemanticPromptClick, OtherLogicalLinesByMode) {
  struct Case {
    const char* options;
    std::string expected;
  };
  // The click goes from offset 9 to offset 3. cl=line refuses because the target is on another
  // line, and cl=m sends the difference as six Lefts. cl=w and cl=v send two Lefts to the start of
  // "gh", one Up and three Rights to "d". With special_key=1 the six steps go out as key codes in
  // place of arrows, even under cl=w.
  const std::vector<Case> cases = {
      {";cl=line", ""},
      {";cl=m", "\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D"},
      {";cl=w", "\x1b[D\x1b[D\x1b[A\x1b[C\x1b[C\x1b[C"},
      {";cl=v", "\x1b[D\x1b[D\x1b[A\x1b[C\x1b[C\x1b[C"},
      {";cl=w;special_key=1", "\x1b[1;1u\x1b[1;1u\x1b[1;1u\x1b[1;1u\x1b[1;1u\x1b[1;1u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ClickFixture f(c.options);
    f.feed("\r\ngh"); // cursor after "gh", offset 6 + 1 + 2 = 9
    // Click on "d" of row 0: offset 3.
    EXPECT_EQ(f.click(5, 0), c.expected);
    EXPECT_EQ(f.clicked, !c.expected.empty());
  }
  ClickFixture down(";cl=w");
  down.feed("\r\ngh\x1b[A\x1b[2C"); // cursor up to row 0, on "c"
  // The same path downwards: two Lefts from "c" to the start of the input, one Down, and one Right
  // to "h".
  EXPECT_EQ(down.click(1, 1), "\x1b[D\x1b[D\x1b[B\x1b[C");
}

TEST(SemanticPromptClick, WideCharacterRightHalfMeansTheCharacter) {
  OscFixture f;
  // The literal is split because a "b" straight after \xad would be read as another digit of the
  // hex escape.
  f.feed(osc133("A;cl=line") + "$ " + osc133("B") +
         "a\xe4\xb8\xad"
         "b"); // a at 2, wide at 3-4, b at 5
  f.osc->replies.clear();
  EXPECT_TRUE(f.terminal->handleSemanticPromptClick(Position{4, 0}, {}));
  // The cursor is in column 6 and the character starts in column 3, yet two steps are enough:
  // steps count characters, one for "b" and one for the wide character.
  EXPECT_EQ(f.osc->replies, "\x1b[D\x1b[D");
}

TEST(SemanticPromptClick, ClickReports) {
  ClickFixture absolute(";click_events=1");
  // Absolute reports count from 1, so column 3 of row 0 becomes 4;1.
  EXPECT_EQ(absolute.click(3, 0), "\x1b[<0;4;1M");

  ClickFixture relative(";click_events=2");
  // The secondary prompt keeps the click mode of the first A, and the second B arms the input
  // again.
  relative.feed("\r\n" + osc133("A;k=s") + "> " + osc133("B") + "gh");
  EXPECT_EQ(relative.click(1, 0), "\x1b[<0;2;0M");
  // Columns still count from 1, but this click on row 1 reports row 0 just like the click on row 0
  // above. Both rows open with a prompt mark of their own.
  EXPECT_EQ(relative.click(3, 1), "\x1b[<0;4;0M");
}

TEST(SemanticPromptClick, WhenClicksAreNotRouted) {
  ClickFixture f(";cl=line");
  EXPECT_EQ(f.click(3, 4), ""); // row outside the input area
  f.terminal->setSemanticPromptClickBehavior(
      SemanticPromptClickBehavior::requireModifier({SemanticPromptClickModifiers::command}));
  EXPECT_EQ(f.click(3, 0), "");
  // With the modifier held the click works as usual: from offset 6 to "b" at offset 1 is five
  // Lefts.
  EXPECT_EQ(f.click(3, 0, {SemanticPromptClickModifiers::command}),
            "\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D");
  f.terminal->setSemanticPromptClickBehavior(SemanticPromptClickBehavior::disabled());
  EXPECT_EQ(f.click(3, 0), "");
  // Restored because the snapshot checks below use the same fixture and expect routing to work.
  f.terminal->setSemanticPromptClickBehavior(SemanticPromptClickBehavior::enabled());

  ClickFixture unset(""); // no cl option: clicks stay off
  EXPECT_EQ(unset.click(3, 0), "");

  struct SnapshotCase {
    SemanticPromptPointerSnapshot snapshot;
    bool routes;
  };
  // The first flag makes no difference. The second or third being set, a count of 2 instead of 1,
  // or the last flag being false each stops the routing by itself.
  const std::vector<SnapshotCase> snapshots = {
      {{false, false, false, 1, true}, true},  {{true, false, false, 1, true}, true},
      {{false, true, false, 1, true}, false},  {{false, false, true, 1, true}, false},
      {{false, false, false, 2, true}, false}, {{false, false, false, 1, false}, false},
  };
  for (const SnapshotCase& c : snapshots)
    EXPECT_EQ(f.terminal->mightRouteSemanticPromptClick({}, c.snapshot), c.routes);
  EXPECT_TRUE(TerminalTestAccess(*f.terminal)
                  .handleSemanticPromptClick(Position{3, 0}, SemanticPromptClickModifiers{},
                                             snapshots[0].snapshot));

  // The same snapshot routed a moment ago, so the refusal now comes from the buffer's state alone.
  f.feed(osc133("C")); // submitted: no longer armed
  EXPECT_FALSE(f.terminal->mightRouteSemanticPromptClick({}, snapshots[0].snapshot));
  EXPECT_EQ(f.click(3, 0), "");
}

TEST(SemanticPromptQueries, RowOfALineFollowsScrolling) {
  OscFixture f(20, 3, 2);
  f.feed(osc133("A") + "$ ");
  const BufferLine* line = f.terminal->buffer().lines().lineAt(0).get();
  // Taken together with the pointer: line objects can be reused, so only the pair names one
  // particular line.
  const std::uint64_t generation = line->recycleGeneration();
  f.feed("\r\n1\r\n2\r\n");
  // Three line breaks have brought the text to four lines, and the prompt's line still answers row
  // 0.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).semanticRow(line, generation), 0);
  f.feed("3\r\n");
  EXPECT_EQ(TerminalTestAccess(*f.terminal)
                .semanticRow(f.terminal->buffer().lines().lineAt(2).get(),
                             f.terminal->buffer().lines().lineAt(2)->recycleGeneration()),
            2);
  // The right pointer with another generation names a line that is no longer there, so there is no
  // row to report.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).semanticRow(line, generation + 1), std::nullopt);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Random shell sessions: prompts, input, wraps, cursor moves, screen switches and clicks in any
// order. Nothing may fail, and every click answer is whole cursor-key or click-report steps.
TEST(SemanticPromptClick, RandomSessionsGiveWellFormedAnswers) {
  // Pieces are drawn evenly, so repeats act as weights: B appears four times and "abc" three times
  // to make armed prompts with text common enough to click on. The 23 letters are more than one
  // 12-column row holds and force a wrap.
  const std::vector<std::string> pieces = {
      osc133("A;cl=line"),
      osc133("A;cl=m"),
      osc133("A;cl=w"),
      osc133("A;cl=v;special_key=1"),
      osc133("A;click_events=1"),
      osc133("A;click_events=2"),
      osc133("A;k=s"),
      osc133("A;k=c"),
      osc133("N"),
      osc133("P;k=i"),
      osc133("B"),
      osc133("B"),
      osc133("B"),
      osc133("B"),
      osc133("C"),
      osc133("D;0"),
      osc133("L"),
      "$ ",
      "abc",
      "abc",
      "abc",
      "\xe4\xb8\xad",
      "\r\n",
      "\r",
      "\x1b[A",
      "\x1b[2C",
      "\x1b[3D",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?1h",
      "\x1b[?1l",
      std::string(23, 'w'),
  };
  // A fixed seed replays the same sessions on every run, so a failure can be reproduced.
  SeededRandom next{99};
  // Holds arrows in both cursor modes, since the pieces switch the mode. No entry is the start of
  // another, so the order of the list does not affect the matching.
  const std::vector<std::string> steps = {"\x1b[C", "\x1b[D", "\x1b[A", "\x1b[B",  "\x1bOC",
                                          "\x1bOD", "\x1bOA", "\x1bOB", "\x1b[1u", "\x1b[1;1u"};
  int answered = 0;
  for (int session = 0; session < 100; ++session) {
    OscFixture f(12, 6, 20);
    for (int i = 0; i < 200; ++i) {
      f.feed(pieces[next() % pieces.size()]);
      // About one piece in four is followed by a click.
      if (next() % 4 != 0) continue;
      // Mostly on the rows around the prompt, sometimes anywhere.
      const std::int64_t near = f.terminal->buffer().semanticPromptStartRow().value_or(0);
      // The column runs from -1 to 12, one step beyond either edge. The casts come before the
      // subtraction so that negative positions can arise. One row in five is drawn from -2 to 27,
      // the others lie up to three below the prompt start.
      const Position at{static_cast<std::int64_t>(next() % 14) - 1,
                        next() % 5 == 0 ? static_cast<std::int64_t>(next() % 30) - 2
                                        : near + static_cast<std::int64_t>(next() % 4)};
      const std::string answer = [&] {
        f.osc->replies.clear();
        const bool consumed = f.terminal->handleSemanticPromptClick(at, {});
        // A click must be consumed exactly when it sent something.
        EXPECT_EQ(consumed, !f.osc->replies.empty());
        return f.osc->replies;
      }();
      if (!answer.empty()) ++answered;
      std::string_view rest = answer;
      // A report is a single sequence, not a chain of steps, so it skips the loop below.
      if (rest.starts_with("\x1b[<0;")) {
        EXPECT_TRUE(rest.ends_with("M")) << ::testing::PrintToString(answer);
        continue;
      }
      while (!rest.empty()) {
        const auto step = std::find_if(steps.begin(), steps.end(),
                                       [&](const std::string& s) { return rest.starts_with(s); });
        // Ends the test on a mismatch, which keeps the next line from using the end iterator.
        ASSERT_NE(step, steps.end()) << ::testing::PrintToString(answer);
        rest.remove_prefix(step->size());
      }
    }
  }
  // Guards against a test that passes because hardly any click was answered.
  EXPECT_GT(answered, 20);
}

} // namespace
} // namespace vantrel::testing
