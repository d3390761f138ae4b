// Shell-integration markers read from the OSC sequences a pane's terminal parses, however the
// output is chunked.
#include "Tavrin/sessions/CommandSummary.hpp"
#include "Tavrin/sessions/HeadlessPaneTerminal.hpp"
#include "Tavrin/sessions/ShellMarker.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Markers = std::vector<ShellMarker>;

// Feeds terminal bytes to a headless pane terminal and checks which ShellMarker values come out:
// one whole OSC sequence per payload first, then streams cut at different places, then payloads
// around the 4096-byte limit. bel and st wrap a payload in the two OSC terminators, and
// MarkerReader turns the chunks it is given into the markers found since its last read. A reader
// keeps its terminal between reads, so a sequence may start in one read and finish in another. The
// last two tests call commandSummary and lastOutputLine directly and need no reader.
std::string bel(std::string_view payload) {
  return "\x1b]" + std::string(payload) + "\x07";
}
// Closes with ESC and a backslash, so unlike BEL this terminator is two bytes and a chunk border
// can fall inside it.
std::string st(std::string_view payload) {
  return "\x1b]" + std::string(payload) + "\x1b\\";
}

// A pane's terminal fed chunk by chunk, and the markers of the OSC events it reports.
class MarkerReader {
public:
  MarkerReader()
      : _terminal(HeadlessPaneTerminal::create(_loop)),
        _observation(_terminal->observeOscEvents([this](const vantrel::TerminalOscEvent& event) {
          // read takes the same mutex, so an append here never overlaps the exchange there.
          std::lock_guard guard(_mutex);
          if (auto marker = ShellMarker::fromOsc(event.code, event.payload))
            _markers.push_back(std::move(*marker));
        })) {}

  // Returns what was found since the previous call. A sequence begun in an earlier read counts in
  // the read that completes it.
  Markers read(const std::vector<std::string_view>& chunks) {
    // Each chunk is a feed of its own, so the borders a test chooses are the ones the parser
    // meets.
    for (auto chunk : chunks)
      _terminal->feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    // Drain before locking: the callback takes this mutex, which is not recursive, so delivering
    // events while it is held would deadlock.
    _terminal->drainOscEvents();
    std::lock_guard guard(_mutex);
    // Leaves an empty vector behind, so no marker is returned twice.
    return std::exchange(_markers, {});
  }
  Markers read(std::string_view bytes) { return read(std::vector{bytes}); }

private:
  vantrel::ManualRunLoop _loop;
  std::shared_ptr<HeadlessPaneTerminal> _terminal;
  std::mutex _mutex;
  Markers _markers;
  // Declared last, so the mutex and the list exist before the callback is registered, and the
  // observation is destroyed before them.
  std::unique_ptr<vantrel::TerminalOscObservation> _observation;
};

// Command text loses control and zero-width characters and its outer blanks, and becomes nullopt
// when nothing is left. An exit status of 12345 is cut to 1234, text that is not a plain number,
// such as x or 1;aid=7, gives 0, and a missing or empty status gives commandEnded.
TEST(ShellMarkerTest, ParsesPayloads) {
  // Folder reports need a file URL with an absolute path. The host is dropped and %20 becomes a
  // space, but %zz stays as written, and a ? or # stays part of the path. A NUL or invalid UTF-8
  // in the decoded path means no marker.
  const struct {
    std::string payload;
    std::optional<ShellMarker> marker;
  } cases[] = {
      {"133;A", ShellMarker::prompt()},
      {"133;A;cl=m", ShellMarker::prompt()},
      {"133;B", std::nullopt},
      {"133;", std::nullopt},
      {"133;C;make test", ShellMarker::commandStarted("make test")},
      {"133;C", ShellMarker::commandStarted(std::nullopt)},
      {"133;C;", ShellMarker::commandStarted(std::nullopt)},
      {"133;C;   \u00a0 ", ShellMarker::commandStarted(std::nullopt)},
      {"133;C;  git\tlog\n --oneline\u200b ", ShellMarker::commandStarted("gitlog --oneline")},
      {"133;C;echo a;b", ShellMarker::commandStarted("echo a;b")},
      {"133;C;" + std::string(250, 'x'), ShellMarker::commandStarted(std::string(200, 'x'))},
      {"133;C;" + std::string(250, 'x') + " ", ShellMarker::commandStarted(std::string(200, 'x'))},
      {"133;C;" +
           [] {
             // An e with its combining accent is two code points but one visible character, so 201
             // of them are one over the limit.
             std::string s;
             for (int i = 0; i < 201; ++i) s += "e\u0301";
             return s;
           }(),
       ShellMarker::commandStarted([] {
         // The 200 pairs kept are 400 code points, which shows that the limit counts visible
         // characters.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "e\u0301";
         return s;
       }())},
      {"133;D;0", ShellMarker::commandFinished(0)},
      {"133;D;130", ShellMarker::commandFinished(130)},
      {"133;D;-1", ShellMarker::commandFinished(-1)},
      {"133;D;+12", ShellMarker::commandFinished(12)},
      {"133;D;-999", ShellMarker::commandFinished(-999)},
      {"133;D;12345", ShellMarker::commandFinished(1234)},
      {"133;D", ShellMarker::commandEnded()},
      {"133;D;", ShellMarker::commandEnded()},
      {"133;D;x", ShellMarker::commandFinished(0)},
      {"133;D;-", ShellMarker::commandFinished(0)},
      {"133;D;1;aid=7", ShellMarker::commandFinished(0)},
      {"133;D;1 ", ShellMarker::commandFinished(0)},
      {"7;file://host/Users/me/My%20Dir", ShellMarker::directory("/Users/me/My Dir")},
      {"7;file:///tmp", ShellMarker::directory("/tmp")},
      {"7;FILE:/tmp/x", ShellMarker::directory("/tmp/x")},
      {"7;file://h/home/me/Caf\u00e9/100%", ShellMarker::directory("/home/me/Caf\u00e9/100%")},
      {"7;file://h/a%2Fb%zz?q=1#frag", ShellMarker::directory("/a/b%zz?q=1#frag")},
      {"7;file://h/x%3Fy%23z%25", ShellMarker::directory("/x?y#z%")},
      {"7;file://host", std::nullopt},
      {"7;file:relative/dir", std::nullopt},
      {"7;file://h/bad%ff", std::nullopt},
      {"7;file://h/raw\xff", std::nullopt},
      {"7;file://h/nul%00x", std::nullopt},
      {"7;https://host/path", std::nullopt},
      {"7;/Users/me", std::nullopt},
      {"7;::not a url", std::nullopt},
      {"7;", std::nullopt},
      {"0;window title", std::nullopt},
      {"8;;https://example.com", std::nullopt},
      {"1337;CurrentDir=/tmp", std::nullopt},
      {"7770;127", ShellMarker::agentExited(127)},
      {"7770;0", ShellMarker::agentExited(0)},
      {"7770;", ShellMarker::agentExited(0)},
      {"77701;1", std::nullopt},
      {"7771", ShellMarker::editingInLine()},
      {"7771;", ShellMarker::editingInLine()},
      {"", std::nullopt},
  };
  MarkerReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A list of one or none, so a surplus marker fails the row as well as a missing one.
    const Markers expected = c.marker ? Markers{*c.marker} : Markers{};
    EXPECT_EQ(reader.read(bel(c.payload)), expected);
  }
}

struct StreamCase {
  const char* name;
  std::string bytes;
  // In the order in which their sequences end in the bytes.
  Markers markers;
};

// A hex escape swallows every hex digit after it, so the literals are split between ESC and 7 and
// between BEL and b. In the BEL case the sequence ends at the BEL, and the b and the ESC backslash
// after it add no marker.
std::vector<StreamCase> streamCases() {
  return {
      {"prompt", bel("133;A"), {ShellMarker::prompt()}},
      {"command with string terminator",
       st("133;C;make test"),
       {ShellMarker::commandStarted("make test")}},
      {"a whole command cycle among output",
       "$ " + bel("133;C;ls") + "a.txt\r\nb.txt\r\n" + bel("133;D;0") + bel("7;file://h/home/me") +
           bel("133;A") + "$ ",
       {ShellMarker::commandStarted("ls"), ShellMarker::commandFinished(0),
        ShellMarker::directory("/home/me"), ShellMarker::prompt()}},
      {"other sequences ignored",
       "\x1b[31mred\x1b[0m" + bel("0;title") + st("8;;http://x") +
           "\x1b"
           "7" +
           bel("133;D;2"),
       {ShellMarker::commandFinished(2)}},
      {"ESC before the introducer", "\x1b\x1b]133;A\x07", {ShellMarker::prompt()}},
      {"BEL inside an ST-terminated payload ends it",
       "\x1b]133;C;a\x07"
       "b\x1b\\",
       {ShellMarker::commandStarted("a")}},
      {"unterminated sequence at the end",
       bel("133;A") + "\x1b]133;C;sleep",
       {ShellMarker::prompt()}},
      {"plain output", "hello\r\nworld\r\n", {}},
  };
}

TEST(ShellMarkerTest, SameMarkersWhereverTheStreamIsSplit) {
  // The range-for keeps the returned vector alive for the whole loop, so views into c.bytes stay
  // valid.
  for (const auto& c : streamCases()) {
    const std::string_view bytes = c.bytes;
    // The bound is inclusive: the first and last cuts pair an empty chunk with the whole stream.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      // A new reader for each cut, because the unterminated case would leave its open sequence to
      // the next round.
      MarkerReader reader;
      EXPECT_EQ(reader.read({bytes.substr(0, cut), bytes.substr(cut)}), c.markers);
    }
    SCOPED_TRACE(std::string(c.name) + " byte by byte");
    MarkerReader reader;
    std::vector<std::string_view> bytesOneByOne;
    // One byte per feed puts a border at each place at once, inside ESC pairs, codes and
    // terminators alike.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytesOneByOne.push_back(bytes.substr(i, 1));
    EXPECT_EQ(reader.read(bytesOneByOne), c.markers);
  }
}

// The first read stops on a lone ESC and the third right after 133; so the parser must remember
// both states until the next read brings the rest.
TEST(ShellMarkerTest, ASequenceSplitAfterItsEscIsFound) {
  MarkerReader reader;
  EXPECT_TRUE(reader.read("abc\x1b").empty());
  EXPECT_EQ(reader.read("]7;file:///tmp\x07rest"), Markers{ShellMarker::directory("/tmp")});
  EXPECT_TRUE(reader.read("x\x1b]133;").empty());
  EXPECT_EQ(reader.read("A\x07"), Markers{ShellMarker::prompt()});
}

TEST(ShellMarkerTest, OversizedSequencesAreDropped) {
  // A payload of 5005 bytes with no terminator yet, so the sequence is still open when the first
  // read returns.
  const std::string clipboard = "\x1b]52;c;" + std::string(5000, 'Q');
  MarkerReader reader;
  EXPECT_TRUE(reader.read(clipboard).empty());
  // The rest of its payload ends it; a marker after it is found.
  EXPECT_EQ(reader.read("QQQ\x07" + bel("133;A")), Markers{ShellMarker::prompt()});

  // Growing chunk by chunk: never read, whenever it ends.
  MarkerReader growing;
  // Each chunk is far below 4096 bytes, but the payload adds up to 5016, so the limit has to hold
  // for the sum.
  growing.read("\x1b]133;C;");
  for (int i = 0; i < 5; ++i) growing.read(std::string(1000, 'Q'));
  EXPECT_TRUE(growing.read(std::string(10, 'Q') + "\x07").empty());

  // An over-long folder report drops only itself: the marks after it, in its chunk or in the
  // next, still count, wherever the chunks end and whichever terminator it has.
  const std::string longFolder = "\x1b]7;file://h/" + std::string(5000, 'd');
  for (const std::string terminator : {"\x07", "\x1b\\"}) {
    const std::string stream = longFolder + terminator + bel("133;A") + bel("133;C;ls");
    // longFolder is 5013 bytes. The cuts fall inside the URL's start, just past the limit, right
    // before the terminator, one byte later (after BEL, or between ESC and backslash), and at the
    // very end, which feeds it all at once.
    for (std::size_t cut : {std::size_t{10}, std::size_t{4200}, longFolder.size(),
                            longFolder.size() + 1, stream.size()}) {
      SCOPED_TRACE(std::to_string(cut) + (terminator == "\x07" ? " BEL" : " ST"));
      MarkerReader reader;
      const std::string_view bytes = stream;
      EXPECT_EQ(reader.read({bytes.substr(0, cut), bytes.substr(cut)}),
                (Markers{ShellMarker::prompt(), ShellMarker::commandStarted("ls")}));
    }
  }
  // Another sequence's ESC ends the long one too.
  MarkerReader cancelled;
  // longFolder has no terminator here. The ESC that ends it must also open the next sequence, or
  // the prompt would be lost.
  EXPECT_EQ(cancelled.read(longFolder + bel("133;A")), Markers{ShellMarker::prompt()});
}

// The limit covers everything between the bracket and the terminator, the 133; included, and the
// terminator's own bytes do not count.
TEST(ShellMarkerTest, PayloadWindowIsExactly4096Bytes) {
  const auto payloadOf = [](std::size_t length) {
    std::string payload = "133;C;";
    // The prefix takes 6 bytes, so 4096 adds 4090 letters. A length below 6 would wrap the
    // unsigned subtraction.
    payload += std::string(length - payload.size(), 'x');
    return payload;
  };
  for (const auto& [length, terminator, found] :
       std::vector<std::tuple<std::size_t, std::string, bool>>{{4096, "\x07", true},
                                                               {4096, "\x1b\\", true},
                                                               {4097, "\x07", false},
                                                               {4097, "\x1b\\", false}}) {
    SCOPED_TRACE(std::to_string(length) + (terminator == "\x07" ? " BEL" : " ST"));
    MarkerReader reader;
    const auto markers = reader.read("\x1b]" + payloadOf(length) + terminator);
    // The count is enough, since the command text is cut to 200 characters at either length.
    EXPECT_EQ(markers.size(), found ? 1u : 0u);
  }
}

// Fractions are cut toward zero, so 59.99 shows 59s and -5.7 shows -5s. From 60 seconds on,
// minutes lead and never turn into hours: 3725 is 62 times 60 plus 5. Any exit code but 0,
// negative ones too, gives the cross and is shown.
TEST(ShellMarkerTest, CommandSummary) {
  const struct {
    std::optional<std::string_view> command;
    std::int32_t exitCode;
    double seconds;
    std::string summary;
  } cases[] = {
      {"ls", 0, 2.9, "\u2713 ls \u00b7 2s"},
      {std::nullopt, 127, 75, "\u2717 exit 127 \u00b7 command \u00b7 1m 15s"},
      {"make", -1, 60, "\u2717 exit -1 \u00b7 make \u00b7 1m 0s"},
      {"make", 0, 59.99, "\u2713 make \u00b7 59s"},
      {"sleep", 0, 3725.5, "\u2713 sleep \u00b7 62m 5s"},
      {"date", 0, -5.7, "\u2713 date \u00b7 -5s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commandSummary(c.command, c.exitCode, c.seconds), c.summary);
}

// The line a pane shows for an agent that failed to start: what it printed last.
TEST(ShellMarkerTest, LastOutputLine) {
  // The output is read as a screen would show it: after 100%, a carriage return and ok overwrite
  // two cells and leave ok0%. Blank lines at the end are passed over, a wrapped line is joined
  // again, and the result is cut to 200 characters.
  const struct {
    const char* name;
    std::string output;
    std::string line;
  } cases[] = {
      {"shell's error", "bash: line 1: claude: command not found\r\n",
       "bash: line 1: claude: command not found"},
      {"blank lines after", "first\r\nError: refused\r\n\r\n  \t\r\n", "Error: refused"},
      {"colours and a title", "\x1b]0;title\x07\x1b[1;31mError:\x1b[0m no  \x1b[Kway\r\n",
       "Error: no  way"},
      {"progress overwritten", "50%\r100%\rdone\n", "done"},
      {"a shorter line over a longer one", "100%\rok\n", "ok0%"},
      {"the agent's terminal clean-up after its error",
       "Error: something failed\r\n\x1b(B\x0f\x1b[0m\x1b[?25h\x1b[?1049l\x1b[?2004l\x1b(B\x1b[m",
       "Error: something failed"},
      {"shifted into the line-drawing set and back", "\x1b)0\x0eqq\x0f ok\r\n", "\u2500\u2500 ok"},
      {"a line the terminal wrapped", std::string(70, 'a') + " tail of a long line\r\n",
       std::string(70, 'a') + " tail of a long line"},
      {"no line end", "a\nlast", "last"},
      {"controls dropped, a stray byte as the terminal shows it", "x\x01y\xff\n", "xy\u00ff"},
      {"a wide character", "\u4e2d\u6587 ok\r\n", "\u4e2d\u6587 ok"},
      {"nothing", "\r\n\x1b[2J\n", ""},
      {"cut", std::string(300, 'e') + "\n", std::string(200, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastOutputLine(c.output), c.line);
  }
}

} // namespace
} // namespace tavrin
