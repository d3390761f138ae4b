/*
 * The tests hand single JSON records to TranscriptParser and compare the resulting entries as
 * text, in the form "uuid#position role kind: content" that describe produces. Small builders make
 * the blocks and records, and a table of cases covers which records are dropped, split or
 * rewritten. Further tests take the parser's helpers one by one: time stamps, tool summaries, the
 * media path search and the upload path check. The last test runs a whole sample session through
 * the parser line by line. The parser is called through static functions, so no state passes from
 * one line to the next.
 */
#include "Tavrin/agent/TranscriptParser.hpp"
#include "TranscriptTestSupport.hpp"

#include <gtest/gtest.h>
#include <random>

namespace tavrin {
namespace {

using nlohmann::json;
using testing::describe;
using testing::messageLine;

// Upper case matters: the same id in lower case makes an upload path that the parser refuses, as
// one of the cases below shows.
const std::string kPane = "0B5E2A3C-1D2E-4F50-8A9B-0C1D2E3F4A5B";
const std::string kFile = "9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D";
// The accepted shape is an uploads folder, then one id as folder and another as file name, with a
// known extension.
const std::string kUpload = "/home/ann/.cache/Pellmoor/uploads/" + kPane + "/" + kFile + ".jpg";
const std::string kVideo = "/home/ann/.cache/Pellmoor/uploads/" + kPane + "/" + kFile + ".mov";
// Separates what the user typed from the list of attachments. The lines after it become path
// entries and the marker itself is not shown.
const std::string kMarker(TranscriptParser::attachmentMarker);
// When the typed part equals this text, the prompt gives no text entry, just the paths.
const std::string kDefault(TranscriptParser::defaultAttachmentPrompt);

json textBlock(std::string_view text) {
  return {{"type", "text"}, {"text", text}};
}
// The id is fixed, so every expected tool call below reads "t1".
json toolUse(std::string_view name, json input) {
  return {{"type", "tool_use"}, {"id", "t1"}, {"name", name}, {"input", std::move(input)}};
}
// The parser decodes the data: "AQID" is the bytes 1, 2, 3, hence "3 bytes" in the expectations. A
// line feed inside the data, a character outside base64 or a type that is no image drops the
// block.
json imageBlock(std::string_view mime, std::string_view data) {
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", mime}, {"data", data}}}};
}
// A queued prompt becomes user text when its origin kind is "human" or humanTurn is set. A task
// notification is taken without either, and other queued prompts are dropped.
std::string queued(json attachment) {
  return json{{"type", "attachment"}, {"uuid", "q1"}, {"attachment", std::move(attachment)}}.dump();
}
// The extra text goes before the closing tag, which is where a summary belongs. Without a summary
// a finished task reads "Agent finished", while an empty summary stays empty.
std::string notification(std::string_view id, std::string_view status,
                         std::string_view extra = "") {
  return "<task-notification>\n<task-id>" + std::string(id) + "</task-id>\n<status>" +
         std::string(status) + "</status>\n" + std::string(extra) + "</task-notification>";
}

struct LineCase {
  const char* name;
  std::string line;
  // Positions count what the parser came across, not what it kept. In the repeated path case the
  // text is 0, /tmp/a.png 1, the tool call 2, the second /tmp/a.png 3 and dropped, so /tmp/b.png
  // gets 4.
  std::vector<std::string> expected;
  // Side chain records are dropped from a main transcript and kept in a sub-agent one, so the same
  // line needs both kinds to be tested.
  TranscriptKind kind = TranscriptKind::main;
};

TEST(TranscriptParser, LinesBecomeEntries) {
  // Valid JSON, but 5000 arrays deep. The expected entry keeps the summary "ls" and shows the
  // input as {}, so a deep input costs the call its details and not its place in the chat.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  std::string deepInput =
      R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","x":)" +
      deep + "}}]}}";
  // An empty expectation means that the record is dropped without an error. One bad element can
  // drop the whole record, as the stray string in a content array does, while a bad image costs
  // just its own block. In the media path rules, ".pngx" and ".mov_" fail because a word character
  // follows the extension, and "x/five.png" counts from its slash on. A tool result joins its text
  // parts with line feeds and puts its images before the paths found in the text.
  const std::vector<LineCase> cases = {
      {"user prompt kept untrimmed",
       messageLine("user", "u1", "  Hello there\n"),
       {"u1#0 user text:   Hello there\n"}},
      {"broken JSON", R"({"type":"user","uuid":"u1","message":{"content":"hi"})", {}},
      {"not an object", "[1,2,3]", {}},
      {"unknown record type", R"({"type":"summary","uuid":"s1","summary":"Fixing tests"})", {}},
      {"no uuid", R"({"type":"user","message":{"content":"hi"}})", {}},
      {"uuid not a string", R"({"type":"user","uuid":7,"message":{"content":"hi"}})", {}},
      {"message not an object", R"({"type":"user","uuid":"u1","message":"hi"})", {}},
      {"meta record",
       R"({"type":"user","uuid":"u1","isMeta":true,"message":{"content":"hi"}})",
       {}},
      {"side chain in a main transcript",
       R"({"type":"user","uuid":"u1","isSidechain":true,"message":{"content":"hi"}})",
       {}},
      {"side chain in a sub-agent transcript",
       R"({"type":"user","uuid":"u1","isSidechain":true,"message":{"content":"hi"}})",
       {"u1#0 user text: hi"},
       TranscriptKind::subagent},
      {"content array holding a non-object",
       messageLine("assistant", "a1", json::array({textBlock("hi"), "stray"})),
       {}},
      {"slash command",
       messageLine("user", "u1",
                   "<command-name>/compact</command-name>\n<command-message>compact</"
                   "command-message>\n<command-args></command-args>"),
       {"u1#0 system text: /compact"}},
      {"command output hidden",
       messageLine("user", "u1", "  <local-command-stdout>ok</local-command-stdout>"),
       {}},
      {"blank prompt", messageLine("user", "u1", " \n\t "), {}},
      {"phone prompt with the default text",
       messageLine("user", "u1",
                   kDefault + kMarker + "\n- Image (photo.jpg): " + kUpload +
                       "\n- Video: original file: " + kVideo + "\n"),
       {"u1#0 user path: " + kUpload, "u1#1 user path: " + kVideo}},
      {"phone prompt with its own text",
       messageLine("user", "u1", "What is this?" + kMarker + "\n- Image (a.jpg): " + kUpload),
       {"u1#0 user text: What is this?", "u1#1 user path: " + kUpload}},
      {"upload path in lower-case hexadecimal",
       messageLine("user", "u1",
                   "Look" + kMarker + "\n- Image (a.jpg): /c/Pellmoor/uploads/" +
                       "0b5e2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b/" + kFile + ".jpg"),
       {"u1#0 user text: Look"}},
      {"upload path through ..",
       messageLine("user", "u1",
                   "Look" + kMarker + "\n- Image (a.jpg): /c/x/../Pellmoor/uploads/" + kPane + "/" +
                       kFile + ".jpg"),
       {"u1#0 user text: Look"}},
      {"upload path with another extension",
       messageLine("user", "u1",
                   "Look" + kMarker + "\n- Image (a.gif): /c/Pellmoor/uploads/" + kPane + "/" +
                       kFile + ".gif"),
       {"u1#0 user text: Look"}},
      {"assistant text naming an image twice",
       messageLine("assistant", "a1",
                   json::array({textBlock("Saved /tmp/shot.png; see /tmp/shot.png.")})),
       {"a1#0 assistant text: Saved /tmp/shot.png; see /tmp/shot.png.",
        "a1#1 assistant path: /tmp/shot.png"}},
      {"media path rules",
       messageLine("assistant", "a1",
                   json::array({textBlock("(/a/one.JPEG) '/b/two.png' /c/three.pngx /d/four.mov_ "
                                          "x/five.png /six.gif")})),
       {"a1#0 assistant text: (/a/one.JPEG) '/b/two.png' /c/three.pngx /d/four.mov_ x/five.png "
        "/six.gif",
        "a1#1 assistant path: /a/one.JPEG", "a1#2 assistant path: /b/two.png",
        "a1#3 assistant path: /five.png", "a1#4 assistant path: /six.gif"}},
      {"read of an image file",
       messageLine("assistant", "a1",
                   json::array({toolUse("Read", {{"file_path", "/tmp/pics/cat.png"}})})),
       {R"(a1#0 assistant toolUse: t1 Read [cat.png] {"file_path":"/tmp/pics/cat.png"})"}},
      {"shell command naming an image file",
       messageLine("assistant", "a1",
                   json::array({toolUse("Bash", {{"command", "open /tmp/x.jpg\nsecond line"}})})),
       {R"(a1#0 assistant toolUse: t1 Bash [open /tmp/x.jpg] {"command":"open /tmp/x.jpg\nsecond line"})",
        "a1#1 assistant path: /tmp/x.jpg"}},
      {"tool input strings in key order",
       messageLine("assistant", "a1",
                   json::array({toolUse("Custom", {{"b", "/x/2.png"}, {"a", {"/x/1.png", 3}}})})),
       {R"(a1#0 assistant toolUse: t1 Custom [] {"a":["/x/1.png",3],"b":"/x/2.png"})",
        "a1#1 assistant path: /x/1.png", "a1#2 assistant path: /x/2.png"}},
      {"tool input not an object",
       messageLine("assistant", "a1", json::array({toolUse("Bash", "ls")})),
       {"a1#0 assistant toolUse: t1 Bash [] {}"}},
      {"tool call without an id",
       messageLine(
           "assistant", "a1",
           json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", json::object()}}})),
       {}},
      {"tool input nested too deep", deepInput, {"a1#0 assistant toolUse: t1 Bash [ls] {}"}},
      {"repeated path within a record dropped, its position skipped",
       messageLine("assistant", "a1",
                   json::array({textBlock("/tmp/a.png"),
                                toolUse("Bash", {{"command", "cp /tmp/a.png /tmp/b.png"}})})),
       {"a1#0 assistant text: /tmp/a.png", "a1#1 assistant path: /tmp/a.png",
        R"(a1#2 assistant toolUse: t1 Bash [cp /tmp/a.png /tmp/b.png] {"command":"cp /tmp/a.png /tmp/b.png"})",
        "a1#4 assistant path: /tmp/b.png"}},
      {"thinking, empty thinking, unknown block",
       messageLine("assistant", "a1",
                   json::array({{{"type", "thinking"}, {"thinking", ""}},
                                {{"type", "thinking"}, {"thinking", "Hmm."}},
                                {{"type", "server_tool_use"}, {"id", "x"}}})),
       {"a1#0 assistant thinking: Hmm."}},
      {"inline images",
       messageLine(
           "user", "u1",
           json::array({imageBlock("image/png", "AQID"), imageBlock("image/png", "AQ\nID"),
                        imageBlock("text/plain", "AQID"), imageBlock("image/png", "A!ID")})),
       {"u1#0 user image: image/png 3 bytes"}},
      {"tool result text with an error flag",
       messageLine("user", "u1",
                   json::array({{{"type", "tool_result"},
                                 {"tool_use_id", "t1"},
                                 {"content", "No such file"},
                                 {"is_error", true}}})),
       {"u1#0 user toolError: t1 No such file"}},
      {"tool result parts, images and paths",
       messageLine("user", "u1",
                   json::array({{{"type", "tool_result"},
                                 {"tool_use_id", "t1"},
                                 {"content", json::array({textBlock("wrote /out/plot.png"),
                                                          imageBlock("image/jpeg", "/9j/"),
                                                          textBlock("done")})}}})),
       {"u1#0 user toolResult: t1 wrote /out/plot.png\ndone", "u1#1 user image: image/jpeg 3 bytes",
        "u1#2 user path: /out/plot.png"}},
      {"tool result without content",
       messageLine("user", "u1", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}}})),
       {"u1#0 user toolResult: t1 "}},
      {"tool result without an id",
       messageLine("user", "u1", json::array({{{"type", "tool_result"}, {"content", "x"}}})),
       {}},
      {"task finished without a summary",
       messageLine("user", "u1", "  " + notification("a1", "Completed")),
       {"u1#0 system notice: a1 done Agent finished"}},
      {"task killed with a summary",
       messageLine("user", "u1",
                   notification("a-2", "KILLED", "<summary> Ran out of time </summary>")),
       {"u1#0 system notice: a-2 failed Ran out of time"}},
      {"task with an empty summary",
       messageLine("user", "u1", notification("a1", "error", "<summary></summary>")),
       {"u1#0 system notice: a1 failed "}},
      {"task with an unknown status", messageLine("user", "u1", notification("a1", "paused")), {}},
      {"task id with a space", messageLine("user", "u1", notification("a 1", "done")), {}},
      {"queued prompt typed by a person",
       queued({{"type", "queued_command"},
               {"prompt", " run tests "},
               {"origin", {{"kind", "human"}}}}),
       {"q1#0 user text:  run tests "}},
      {"queued prompt on a human turn",
       queued({{"type", "queued_command"}, {"prompt", "go"}, {"humanTurn", true}}),
       {"q1#0 user text: go"}},
      {"queued prompt from elsewhere",
       queued({{"type", "queued_command"}, {"prompt", "go"}, {"origin", {{"kind", "system"}}}}),
       {}},
      {"queued task notification",
       queued({{"type", "queued_command"}, {"prompt", notification("b1", "done")}}),
       {"q1#0 system notice: b1 done Agent finished"}},
      {"other attachment", queued({{"type", "file"}, {"prompt", "go"}, {"humanTurn", true}}), {}},
  };
  for (const LineCase& c : cases) {
    // Names the failing case, since all of them share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(TranscriptParser::parseLine(c.line, c.kind)), c.expected);
  }
}

TEST(TranscriptParser, RecordTimes) {
  auto at = [](std::string_view stamp) {
    auto entries =
        TranscriptParser::parseLine(messageLine("user", "u1", "hi", stamp), TranscriptKind::main);
    // A dropped record yields the epoch, which matches none of the expectations below, so it shows
    // up as a failure and not as a read from an empty list.
    return entries.empty() ? ossel::WireDate{} : entries.front().at;
  };
  using namespace std::chrono;
  EXPECT_EQ(at("2025-03-01T09:30:00.250Z"), sys_days(2025y / March / 1) + 9h + 30min + 250ms);
  // Without a usable stamp the entries carry the time they were read.
  for (std::string_view stamp : {"2025-03-01T09:30:00Z", "yesterday"}) {
    SCOPED_TRACE(stamp);
    // The clock is read before and after the call, so the fallback time is pinned between two
    // readings without knowing its exact value.
    auto before = system_clock::now();
    auto read = at(stamp);
    EXPECT_GE(read, before);
    EXPECT_LE(read, system_clock::now());
  }
}

TEST(TranscriptParser, Timestamps) {
  using namespace std::chrono;
  // The valid stamps near this moment are written in different ways: 11:30 at +02:00 and 04:00 at
  // -05:30 are both 09:30 UTC.
  const auto base = sys_days(2025y / March / 1) + 9h + 30min;
  struct Case {
    std::string_view text;
    std::optional<system_clock::time_point> expected;
  };
  // A fraction and a zone are required. Digits past the ninth are cut, so .123456789123 gives
  // 123456789 ns. 29 February is refused because 2025 is no leap year, and the year 1 because it
  // does not fit a 64-bit count of nanoseconds around 1970. Hour 24, a zone without its colon and
  // a trailing space are refused as well.
  const Case cases[] = {
      {"2025-03-01T09:30:00.250Z", base + 250ms},
      {"2025-03-01T09:30:00.5Z", base + 500ms},
      {"2025-03-01T09:30:00.123456789123Z", base + 123456789ns},
      {"2025-03-01T11:30:00.000+02:00", base},
      {"2025-03-01T04:00:00.000-05:30", base},
      {"2025-03-01T09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:00.Z", std::nullopt},
      {"2025-03-01T09:30:00.250", std::nullopt},
      {"2025-03-01T09:30:00.250+0200", std::nullopt},
      {"2025-02-29T09:30:00.250Z", std::nullopt},
      {"2025-03-01T24:00:00.250Z", std::nullopt},
      {"2025-03-01 09:30:00.250Z", std::nullopt},
      {"0001-01-01T00:00:00.000Z", std::nullopt},
      {"2025-03-01T09:30:00.250Z ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = TranscriptParser::parseTimestamp(c.text);
    // Checked first and fatally, so that both values are known to exist before they are compared.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(TranscriptParser, ToolSummaries) {
  struct Case {
    std::string_view tool;
    json input;
    std::string expected;
  };
  // Longer than a summary may be. The result holds 199 characters and the ellipsis, 200 in all.
  const std::string longLine(250, 'x');
  // A command is cut to its first line that is not blank, with its leading spaces kept. A path is
  // cut to its last name, where a trailing slash does not count and the root stays "/". Input of
  // the wrong type gives an empty summary, and a single stray element among the questions does so
  // even when the first question is good.
  const Case cases[] = {
      {"Bash", {{"command", "\n\n  make test\nmore"}}, "  make test"},
      {"Bash", {{"command", longLine}}, std::string(199, 'x') + "\u2026"},
      {"Bash", {{"command", 3}}, ""},
      {"Edit", {{"file_path", "/src/app/main.cpp"}}, "main.cpp"},
      {"Write", {{"file_path", "/src/app/"}}, "app"},
      {"NotebookEdit", {{"file_path", "/"}}, "/"},
      {"Grep", {{"pattern", "TODO"}}, "TODO"},
      {"WebFetch", {{"url", "https://example.org/a"}}, "https://example.org/a"},
      {"WebSearch", {{"query", "icu regex"}}, "icu regex"},
      {"Agent", {{"description", "Review the diff"}}, "Review the diff"},
      {"AskUserQuestion",
       {{"questions", {{{"question", "Which one?"}}, {{"question", "B?"}}}}},
       "Which one?"},
      {"AskUserQuestion", {{"questions", {{{"question", "A?"}}, "stray"}}}, ""},
      {"TodoWrite", {{"todos", json::array()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(TranscriptParser::toolSummary(c.tool, c.input), c.expected);
  }
}

// The scan that narrows the media path search must find exactly what the bare pattern finds.
TEST(TranscriptParser, MediaPathSearchAgreesWithThePattern) {
  // The slash appears three times to make path starts more likely, and extensions also come in
  // parts, so "jpe" and "g" can meet. The escaped characters sit at the edges of Unicode's
  // classes: unusual white space, marks, joiners and digits that may count as word characters, and
  // letters with odd case mappings. These are the places where a hand-written scan and a regular
  // expression tend to disagree.
  const std::vector<std::string> pieces = {
      "/",      "/",      "/",      "a",      ".",      ".png",   ".PnG",   ".jpeg",  ".jpg",
      ".m4v",   ".mov",   ".heic",  "x",      "_",      "-",      " ",      "\n",     "'",
      "(",      ")",      "[",      "<",      "`",      "\"",     "é",      "9",      "/tmp",
      "\u00a0", "\u0301", "\u200d", "\u2028", "\u0085", "\u000b", "\u0660", "\u203f", "\u017f",
      "\u0130", "\u2160", "png",    "jpe",    "g"};
  // A fixed seed repeats the same texts on each run. The standard defines this generator's output,
  // and taking remainders avoids the distributions, whose results differ between libraries.
  std::mt19937 random(20250301);
  int withPaths = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // From 0 to 15 pieces, so the empty text is tried too.
    int length = static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    auto paths = TranscriptParser::mediaPaths(text);
    // Stops at the first difference and prints the text, which is enough to repeat the failure.
    ASSERT_EQ(paths, TranscriptParser::mediaPathsByPatternOnly(text)) << "text: " << text;
    withPaths += paths.empty() ? 0 : 1;
  }
  // The pieces are chosen so that a good share of the texts hold paths.
  EXPECT_GT(withPaths, 1000);
}

// Tool output such as base64 has long runs without white space; the search stays linear.
TEST(TranscriptParser, HugeToolResults) {
  // Two million bytes in which every second one is a slash and so a possible start of a path. A
  // search that ran to the end from each of them would need about a million million steps.
  std::string slashes;
  for (int i = 0; i < 1'000'000; ++i) slashes += "/a";
  auto resultLine = [](const std::string& text) {
    return messageLine(
        "user", "u1",
        json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", text}}}));
  };
  auto entries = TranscriptParser::parseLine(resultLine(slashes), TranscriptKind::main);
  // No extension anywhere, so the result text is the one entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<ossel::ChatBlock>(entries[0].piece.value),
            ossel::ChatBlock::toolResult("t1", slashes, false));

  // Holds an extension early on, a false one in the middle (".pngz") and a real one at the far
  // end.
  std::string many = "/x/first.png-" + slashes + ".pngz" + slashes + ".gif x";
  entries = TranscriptParser::parseLine(resultLine(many), TranscriptKind::main);
  ASSERT_EQ(entries.size(), 2u);
  auto* path = std::get_if<TranscriptPiece::MediaPath>(&entries[1].piece.value);
  ASSERT_TRUE(path);
  // The path runs on to the last usable extension of the unbroken stretch and does not stop at
  // "first.png". Just the final " x", two characters, is left off.
  EXPECT_EQ(path->path.size(), many.size() - 2);
}

TEST(TranscriptParser, UploadPathsThroughLinksAreRefused) {
  testing::ScratchFolder scratch;
  auto real = scratch.path() / "real";
  // The folders exist but the image file does not, so the check has to work on a path whose last
  // part is missing.
  std::filesystem::create_directories(real / "Pellmoor" / "uploads" / kPane);
  std::filesystem::create_directory_symlink(real, scratch.path() / "link");
  std::string tail = "/Pellmoor/uploads/" + kPane + "/" + kFile + ".png";
  EXPECT_TRUE(TranscriptParser::isUploadPath(real.string() + tail));
  EXPECT_TRUE(TranscriptParser::isUploadPath(real.string() + "/./" + tail)); // not written yet
  // Leads to the same folder as the accepted path, but by way of a link.
  EXPECT_FALSE(TranscriptParser::isUploadPath((scratch.path() / "link").string() + tail));
  // The file name must be an id and one extension; here a second extension follows.
  EXPECT_FALSE(TranscriptParser::isUploadPath(real.string() + tail + ".png"));
}

TEST(TranscriptParser, SessionFixture) {
  std::string text = testing::readFixture("session.jsonl");
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a line feed still counts: it ends at the end of the text, and the step
    // past it then ends the loop.
    if (nl == std::string::npos) nl = text.size();
    for (const auto& e : TranscriptParser::parseLine(std::string_view(text).substr(pos, nl - pos),
                                                     TranscriptKind::main))
      lines.push_back(describe(e));
    pos = nl + 1;
  }
  // /tmp/login.png is listed for e2, e3 and e6, because repeated paths are dropped within one
  // record and not across records.
  const std::vector<std::string> expected = {
      "e1#0 user text: Add a screenshot of the login page to the README",
      "e2#0 assistant thinking: I should take a screenshot first.",
      "e2#1 assistant text: I will capture the page.",
      R"(e2#2 assistant toolUse: toolu_01 Bash [npx playwright screenshot http://localhost:3000/login /tmp/login.png] {"command":"npx playwright screenshot http://localhost:3000/login /tmp/login.png","description":"Capture"})",
      "e2#3 assistant path: /tmp/login.png",
      "e3#0 user toolResult: toolu_01 Saved /tmp/login.png",
      "e3#1 user path: /tmp/login.png",
      "e5#0 system text: /compact",
      "e6#0 assistant text: Done: ![login](/tmp/login.png)",
      "e6#1 assistant path: /tmp/login.png",
      "e7#0 system notice: agent_7 failed Agent stopped",
  };
  EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace tavrin
