// The core on its own: a bare core with only the C0 controls wired (what the control layer adds
// is absent), fed bytes and read back as rows of text, a cursor and the reports it sends upward;
// and the two seams a layer above uses: the parser sink and the events.
#include "Vantrel/core/parser/IgnoringParserHandler.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/core/terminal/TerminalCore.hpp"
#include "Vantrel/screen/BufferLine.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {
namespace {

// Every report as one line.
class RecordingEvents final : public TerminalCoreEvents {
public:
  std::vector<std::string> events;

  void send(std::span<const std::uint8_t> bytes) override {
    events.push_back("send " + std::string(bytes.begin(), bytes.end()));
  }
  void bell() override { events.emplace_back("bell"); }
  void windowCommand(const WindowManipulationCommand& command) override {
    events.push_back("window " + std::to_string(command.a) + "x" + std::to_string(command.b));
  }
  void foregroundColorChanged(const Color& color) override {
    events.push_back("foreground " + color.formatted());
  }
  void backgroundColorChanged(const Color& color) override {
    events.push_back("background " + color.formatted());
  }
  void cursorColorChanged(const std::optional<Color>& color) override {
    events.push_back("cursor " + (color ? color->formatted() : std::string("default")));
  }
  void paletteChanged() override { events.emplace_back("palette"); }
  void selectionChanged() override { events.emplace_back("selection"); }
  void synchronizedOutputChanged(bool active) override {
    events.push_back(active ? "synchronized on" : "synchronized off");
  }
  void removeAlternateScreenImages() override { events.emplace_back("remove alternate images"); }
  void scheduleImageAnimation() override { events.emplace_back("schedule animation"); }
  void shiftImagePlacementsUp() override { events.emplace_back("shift images up"); }
};

// The parser sink of a core without the control layer: C0 controls only.
class BareCore final : public TerminalCore {
public:
  // Autowrap is on, as the control layer's set-up leaves it.
  BareCore(std::int64_t cols, std::int64_t rows) : TerminalCore(TerminalOptions{}, {}) {
    resize(cols, rows);
    modes.wraparound = true;
    normalBuffer().wraparound = true;
    altBuffer().wraparound = true;
  }

  void execute(std::uint8_t control) override {
    switch (control) {
    case 0x07:
      bell();
      break;
    case 0x08:
      backspace();
      break;
    case 0x09:
      tab();
      break;
    case 0x0A:
      lineFeed();
      break;
    case 0x0D:
      carriageReturn();
      break;
    default:
      break;
    }
  }

  // Rows without their trailing blanks; the second cell of a wide character is skipped.
  std::vector<std::string> screen() {
    std::vector<std::string> rows;
    for (std::int64_t row = 0; row < this->rows(); ++row) {
      std::string text;
      BufferLine& line = *getLine(LineOffset{row});
      for (std::int64_t col = 0; col < line.count(); ++col) {
        const PackedCell cell = line.packedCell(col);
        if (cell.widthCode() == 2) continue;
        const std::string cellText = cellArena().text(cell);
        text += cellText.empty() || cellText == std::string(1, '\0') ? " " : cellText;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      rows.push_back(text);
    }
    return rows;
  }
  std::pair<std::int64_t, std::int64_t> cursor() const {
    const CursorLocation at = getCursorLocation();
    return {at.x, at.y};
  }
};

struct ScreenCase {
  std::string_view name;
  std::string_view input;
  std::vector<std::string> screen;
  std::pair<std::int64_t, std::int64_t> cursor;
  std::int64_t scrolledOff = 0;
};

TEST(TerminalCore, PrintsAndMovesWithoutTheControlLayer) {
  const ScreenCase cases[] = {
      {"text wraps at the last column", "abcdefghijkl", {"abcdefghij", "kl", ""}, {2, 1}},
      {"CR, LF, BS and HT", "ab\r\ncd\bX\tY", {"ab", "cX      Y", ""}, {9, 1}},
      {"a wide character takes two cells",
       "a\xe4\xb8\x80"
       "b",
       {"a\xe4\xb8\x80"
        "b",
        "", ""},
       {4, 0}},
      {"LF on the last line scrolls into the scrollback",
       "1\r\n2\r\n3\r\n4",
       {"2", "3", "4"},
       {1, 2},
       1},
      {"sequences the core does not know print nothing",
       "a\x1b[5Cb\x1b]0;t\x07",
       {"ab", "", ""},
       {2, 0}},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    BareCore core(10, 3);
    core.feed(c.input);
    EXPECT_EQ(core.screen(), c.screen);
    EXPECT_EQ(core.cursor(), c.cursor);
    EXPECT_EQ(core.buffer().yBase(), c.scrolledOff);
  }
}

// A cursor move marks for redraw the row it leaves (the cursor was drawn there) and the row it
// reaches, also counted from the top of the scrollback while lines lie above the screen.
TEST(TerminalCore, ACursorMoveMarksTheRowsItLeavesAndReaches) {
  struct Move {
    std::int64_t row;
    TerminalCore::RowRange screen;
    TerminalCore::RowRange scrollInvariant;
  };
  BareCore core(10, 4);
  core.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6");
  ASSERT_EQ(core.buffer().yDisp(), 2);
  const Move moves[] = {{0, {0, 3}, {2, 5}}, {1, {0, 1}, {2, 3}},  {3, {1, 3}, {3, 5}},
                        {3, {3, 3}, {5, 5}}, {-1, {3, 3}, {5, 5}}, {9, {3, 3}, {5, 5}}};
  for (const Move& move : moves) {
    SCOPED_TRACE(move.row);
    core.clearUpdateRange();
    core.setCursor(LineOffset{move.row}, ColumnOffset{2});
    EXPECT_EQ(core.getUpdateRange(), move.screen);
    EXPECT_EQ(core.getScrollInvariantUpdateRange(), move.scrollInvariant);
  }
}

struct EventCase {
  std::string_view name;
  std::function<void(BareCore&)> act;
  std::vector<std::string> events;
};

TEST(TerminalCore, ReportsUpwardThroughItsEvents) {
  const EventCase cases[] = {
      {"BEL", [](BareCore& core) { core.feed("\x07"); }, {"bell"}},
      {"a reply", [](BareCore& core) { core.sendResponse("\x1b[0n"); }, {"send \x1b[0n"}},
      {"switching to the alternate screen and back",
       [](BareCore& core) {
         core.activateAltBuffer(std::nullopt);
         core.activateNormalBuffer(true);
       },
       {"remove alternate images", "schedule animation", "remove alternate images",
        "schedule animation"}},
      {"colours are stored, then reported",
       [](BareCore& core) {
         core.setForegroundColor(Color(0xFFFF, 0, 0));
         core.setCursorColor(std::nullopt);
       },
       {"foreground rgb:ffff/0000/0000", "palette", "cursor default"}},
      {"synchronized output",
       [](BareCore& core) {
         core.beginSynchronizedOutput();
         core.endSynchronizedOutput();
       },
       {"synchronized on", "synchronized off"}},
      {"a line count asks the host to resize",
       [](BareCore& core) { core.setLinesPerScreen(4); },
       {"window 10x4"}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRunLoop timers;
    RecordingEvents events;
    BareCore core(10, 3);
    core.setWatchdogTimers(&timers);
    core.setEvents(&events);
    c.act(core);
    EXPECT_EQ(events.events, c.events);
    core.setEvents(nullptr);
  }
}

// Without events (where a core starts) every report is dropped.
TEST(TerminalCore, ACoreWithoutEventsDropsItsReports) {
  BareCore core(10, 3);
  core.feed("a\x07");
  core.sendResponse("x");
  core.activateAltBuffer(std::nullopt);
  EXPECT_EQ(core.screen(), (std::vector<std::string>{"", "", ""}));
  core.activateNormalBuffer(false);
  EXPECT_EQ(core.screen(), (std::vector<std::string>{"a", "", ""}));
}

// A layer above the core: it takes every sequence and hands text back to the core.
class SinkAbove final : public IgnoringParserHandler {
public:
  explicit SinkAbove(TerminalCore& core) : _core(core) {}
  std::vector<std::string> sequences;

  void print(std::span<const std::uint8_t> bytes) override { _core.print(bytes); }
  void execute(std::uint8_t control) override {
    sequences.push_back("C0 " + std::to_string(control));
  }
  void escDispatch(std::span<const std::uint8_t>, std::uint8_t final) override {
    sequences.push_back(std::string("ESC ") + static_cast<char>(final));
  }
  void csiDispatch(std::uint8_t final, CsiParameters, std::span<const std::uint8_t>) override {
    sequences.push_back(std::string("CSI ") + static_cast<char>(final));
  }
  void oscDispatch(std::int64_t code, std::span<const std::uint8_t>, std::uint8_t) override {
    sequences.push_back("OSC " + std::to_string(code));
  }
  void error(const ParsingState& state) override { _core.error(state); }
  void emptyReadingBuffer() override { _core.emptyReadingBuffer(); }

private:
  TerminalCore& _core;
};

TEST(TerminalCore, FeedsTheParserSinkAboveItAndPrintsWhatItHandsBack) {
  BareCore core(10, 3);
  SinkAbove above(core);
  core.setParserHandler(&above);
  core.feed("a\x1b[5Cb\r\x1b]0;t\x07");
  EXPECT_EQ(core.screen(), (std::vector<std::string>{"ab", "", ""}));
  EXPECT_EQ(core.cursor(), (std::pair<std::int64_t, std::int64_t>{2, 0}));
  EXPECT_EQ(above.sequences, (std::vector<std::string>{"CSI C", "C0 13", "OSC 0"}));

  // Without a sink above, the core is its own again: its CR moves the cursor.
  core.setParserHandler(nullptr);
  core.feed("\r");
  EXPECT_EQ(core.cursor(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(above.sequences.size(), 3U);
}

// Where the layer above adds to the core's own steps, the core asks its events.
class StepEvents final : public TerminalCoreEvents {
public:
  std::vector<std::string> calls;
  std::uint16_t payloadCode = 0;
  bool hostRunsWatchdog = false;

  void willSwitchScreenBuffer() override { calls.emplace_back("will switch"); }
  std::uint16_t printPayloadCode() override { return payloadCode; }
  void scrollPositionChanged() override { calls.emplace_back("scrolled"); }
  bool applySynchronizedOutputWatchdog(bool active, std::uint64_t) override {
    calls.emplace_back(active ? "watchdog on" : "watchdog off");
    return hostRunsWatchdog;
  }
};

TEST(TerminalCore, AsksItsEventsWhereTheLayerAboveAddsToItsSteps) {
  for (const bool hostRunsWatchdog : {false, true}) {
    SCOPED_TRACE(hostRunsWatchdog ? "the host runs the watchdog" : "the core runs the watchdog");
    ManualRunLoop timers;
    StepEvents events;
    events.hostRunsWatchdog = hostRunsWatchdog;
    BareCore core(10, 2);
    core.setWatchdogTimers(&timers);
    core.setEvents(&events);

    // The layer above says when text carries a code (a link is open), then is asked for it.
    core.setPrintsPayload(true);
    events.payloadCode = 7;
    core.feed("a\xc3\xa9");
    events.payloadCode = 0;
    core.feed("b");
    EXPECT_EQ(core.getLine(LineOffset{0})->packedCell(0).atom(), 7);
    EXPECT_EQ(core.getLine(LineOffset{0})->packedCell(1).atom(), 7);
    EXPECT_EQ(core.getLine(LineOffset{0})->packedCell(2).atom(), 0);

    // One notice per pass, however many lines scrolled in it.
    core.feed("\r\n\r\n\r\n");
    core.activateAltBuffer(std::nullopt);
    core.activateAltBuffer(std::nullopt);
    core.beginSynchronizedOutput();
    core.endSynchronizedOutput();
    EXPECT_EQ(events.calls,
              (std::vector<std::string>{"scrolled", "will switch", "watchdog on", "watchdog off"}));
    EXPECT_EQ(core.synchronizedOutputWatchdogCounters().armed, hostRunsWatchdog ? 0U : 1U);
    core.setEvents(nullptr);
  }
}

} // namespace
} // namespace vantrel::testing
