// Requests a program makes of the host: clipboard (OSC 52), notifications (OSC 777), progress
// (OSC 9;4) and iTerm2 content and images (OSC 1337), as seen by a recording delegate.
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "tests/Vantrel/control/OscHandlersFixture.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Feeds OSC sequences to a terminal and checks which host calls come out, with what arguments, and
// what is sent back to the program. Most tests walk a table and build a new OscFixture per row, so
// one row's records cannot satisfy another. Malformed rows matter as much as good ones, since they
// must leave the delegate's lists empty. The last test covers the opposite direction, text pasted
// by the host, where the terminal filters the text and the host then reports what it sent.
TEST(OscClipboard, Writes) {
  struct Case {
    std::string bytes;
    std::vector<std::string> copies;
  };
  // A write is a selection, a semicolon and base64, and the selection may be empty. Empty data is
  // still a write and copies an empty string. Data with foreign characters or without its padding
  // copies nothing, and neither does a payload that lacks the second semicolon.
  const std::vector<Case> cases = {
      {"\x1b]52;;SGVsbG8=\x07", {"Hello"}},
      {"\x1b]52;c;SGVsbA==\x07", {"Hell"}},
      {"\x1b]52;p;\x07", {""}},
      {"\x1b]52;c;!!!\x07", {}},
      {"\x1b]52;c;SGVsbG8\x07", {}},
      {"\x1b]52;SGVsbG8=\x07", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    OscFixture f;
    f.feed(c.bytes);
    EXPECT_EQ(f.osc->copies, c.copies);
  }
  // The parser drops controls inside OSC strings, so a line break only arrives through a host
  // that calls the handler itself.
  OscFixture f;
  // The handler receives the payload without its leading "52;". Without the line break the data
  // would be the valid SGVsbG8=, so the break alone causes the refusal.
  const std::string broken = "c;SGVs\nbG8=";
  TerminalTestAccess(*f.terminal)
      .controlFunctions()
      .clipboard(std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()));
  EXPECT_TRUE(f.osc->copies.empty());
}

TEST(OscClipboard, Reads) {
  OscFixture f;
  f.osc->clipboard = "Hello";
  EXPECT_EQ(f.reply("\x1b]52;c;?\x07"), "\x1b]52;c;SGVsbG8=\x1b\\");
  // An empty selection, or one with characters outside the accepted set as in the next request, is
  // treated as c, and the reply names c too.
  EXPECT_EQ(f.reply("\x1b]52;;?\x07"), "\x1b]52;c;SGVsbG8=\x1b\\");
  EXPECT_EQ(f.reply("\x1b]52;\xc3\xa9;?\x07"), "\x1b]52;c;SGVsbG8=\x1b\\");
  EXPECT_EQ(f.reply("\x1b]52;ps;?\x07"), "\x1b]52;ps;SGVsbG8=\x1b\\");
  // The host is asked with the selection after that replacement, so it sees c and not the raw
  // bytes.
  EXPECT_EQ(f.osc->readRequests, (std::vector<std::string>{"c", "c", "c", "ps"}));
  f.feed("\x1b G"); // 8-bit replies
  EXPECT_EQ(f.reply("\x1b]52;c;?\x07"), "\x9d"
                                        "52;c;SGVsbG8=\x9c");

  // With nothing to read the program gets no reply at all, not an empty one.
  f.osc->clipboard.reset();
  EXPECT_EQ(f.reply("\x1b]52;c;?\x07"), "");
  f.osc->clipboard = "x";
  f.osc->answersReadItself = true;
  // Taken before the request, to show that clipboardRead is not even called once the host has said
  // it answers by itself.
  const int reads = f.osc->clipboardReads;
  EXPECT_EQ(f.reply("\x1b]52;c;?\x07"), "");
  EXPECT_EQ(f.osc->clipboardReads, reads);
}

TEST(OscNotification, TitleAndBody) {
  struct Case {
    std::string payload;
    std::vector<std::pair<std::string, std::string>> shown;
  };
  // Only the first two semicolons separate fields, so a body may contain more of them. Empty title
  // and body are still shown, but a missing body, another leading word or invalid UTF-8 shows
  // nothing.
  const std::vector<Case> cases = {
      {"notify;Title;a;b", {{"Title", "a;b"}}},
      {"notify;;", {{"", ""}}},
      {"notify;T\xc3\xa9;body", {{"T\xc3\xa9", "body"}}},
      {"notify;Title", {}},
      {"other;Title;body", {}},
      {"notify;T\xff;body", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    OscFixture f;
    f.feed("\x1b]777;" + c.payload + "\x07");
    EXPECT_EQ(f.osc->notifications, c.shown);
  }
}

TEST(OscProgress, Reports) {
  using S = ProgressReportState;
  struct Case {
    std::string payload;
    std::optional<ProgressReport> report;
  };
  // The second field is the state, 0 to 4, and the third a percentage. Values are held to 0 to
  // 100, so 150 becomes 100 and -7 becomes 0, but a number too long to parse is refused, not held.
  // A missing value counts as 0 for set and as none for pause; remove drops a value it is given.
  // State 10 must not be read as state 1 with something after it.
  const std::vector<Case> cases = {
      {"4;1;150", ProgressReport{S::set, 100}},
      {"4;1;-7", ProgressReport{S::set, 0}},
      {"4;1;+42", ProgressReport{S::set, 42}},
      {"4;0;50", ProgressReport{S::remove, std::nullopt}},
      {"4;3", ProgressReport{S::indeterminate, std::nullopt}},
      {"4;1", ProgressReport{S::set, 0}},
      {"4;1;", ProgressReport{S::set, 0}},
      {"4;2;30;extra", ProgressReport{S::error, 30}},
      {"4;4;", ProgressReport{S::pause, std::nullopt}},
      {"4;5", std::nullopt},
      {"4;10", std::nullopt},
      {"4;1;x", std::nullopt},
      {"4;1;99999999999999999999", std::nullopt},
      {"4", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    OscFixture f;
    f.feed("\x1b]9;" + c.payload + "\x07");
    if (c.report) {
      // Comparing the whole list also proves that the report arrived exactly once.
      EXPECT_EQ(f.osc->progress, std::vector<ProgressReport>{*c.report});
    } else {
      EXPECT_TRUE(f.osc->progress.empty());
    }
  }
}

TEST(OscProgress, UnusableReportGivesTheUnhandledDiagnostic) {
  OscFixture f;
  // The fixture's terminal must be allowed to log, and the recorder must exist before the feed,
  // for the message to be caught.
  TerminalTestAccess(*f.terminal).core().setSilentLog(false);
  pellmoor::testing::LogRecorder recorder;
  f.feed("\x1b]9;4;5\x07");
  // State 5 is outside the accepted range, and the message names only the OSC code, not the part
  // that was wrong.
  EXPECT_EQ(recorder.messages("terminal"),
            std::vector<std::string>{"Vantrel: Unknown OSC code: 9"});
}

TEST(OsciTerm2, InlineImagesAndPassThrough) {
  using U = ImageSizeRequest::Unit;
  struct Case {
    std::string payload;
    std::optional<std::tuple<ImageSizeRequest, ImageSizeRequest, bool>> image;
    bool passedThrough;
  };
  // A size that is zero or too large, such as 200 cells, 101% or 4096px, falls back to the default
  // size and the image is still created. An empty argument keeps the width after it from counting.
  // The position of inline=1 does not matter, but without it the whole payload goes to the host
  // untouched. Bad base64, a missing colon, a key without a value and invalid UTF-8 give neither
  // an image nor a pass-through.
  const std::vector<Case> cases = {
      {"File=inline=1;width=50%:aW1n",
       std::tuple{ImageSizeRequest{U::percent, 50}, ImageSizeRequest{}, true}, false},
      {"File=inline=1;width=0:aW1n", std::tuple{ImageSizeRequest{}, ImageSizeRequest{}, true},
       false},
      {"File=inline=1;width=200;height=10px:aW1n",
       std::tuple{ImageSizeRequest{}, ImageSizeRequest{U::pixels, 10}, true}, false},
      {"File=inline=1;width=+12;height=auto;preserveAspectRatio=0:aW1n",
       std::tuple{ImageSizeRequest{U::cells, 12}, ImageSizeRequest{}, false}, false},
      {"File=inline=1;height=101%;width=4096px:aW1n",
       std::tuple{ImageSizeRequest{}, ImageSizeRequest{}, true}, false},
      {"File=inline=1;;width=5:aW1n", std::tuple{ImageSizeRequest{}, ImageSizeRequest{}, true},
       false},
      {"File=inline=1:!!!!", std::nullopt, false},
      {"File=inline=1", std::nullopt, false},
      {"File=name=eA==:aW1n", std::nullopt, true},
      {"File=inline=2:aW1n", std::nullopt, true},
      {"File=width=5;inline=1:aW1n",
       std::tuple{ImageSizeRequest{U::cells, 5}, ImageSizeRequest{}, true}, false},
      {"SetUserVar=x=eQ==", std::nullopt, true},
      {"SetMark", std::nullopt, false},
      {"K\xff=1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    OscFixture f;
    f.feed("\x1b]1337;" + c.payload + "\x07");
    EXPECT_EQ(f.osc->iTermContents,
              c.passedThrough ? std::vector<std::string>{c.payload} : std::vector<std::string>{});
    // An assertion that ends the test, because the lines below index the first image.
    ASSERT_EQ(f.osc->images.size(), c.image ? 1u : 0u);
    if (!c.image) continue;
    // The decoded form of aW1n, the data used in the rows that create an image.
    EXPECT_EQ(f.osc->images[0].data, "img");
    EXPECT_EQ(f.osc->images[0].width, std::get<0>(*c.image));
    EXPECT_EQ(f.osc->images[0].height, std::get<1>(*c.image));
    EXPECT_EQ(f.osc->images[0].preserveAspectRatio, std::get<2>(*c.image));
  }
}

TEST(OsciTerm2, CapabilitiesQuery) {
  // An empty report is still answered, with nothing after the equals sign. No report, or one
  // containing a space, gives no reply.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"T3Cw", "\x1b]1337;Capabilities=T3Cw\x1b\\"},
      {"", "\x1b]1337;Capabilities=\x1b\\"},
      {"T3 Cw", ""},
      {std::nullopt, ""},
  };
  for (const auto& [report, reply] : cases) {
    OscFixture f;
    // Changes a copy of the current options, so that the others keep their values when it is set
    // back.
    TerminalOptions options = TerminalTestAccess(*f.terminal).core().options();
    options.featureReport = report;
    TerminalTestAccess(*f.terminal).core().setOptions(options);
    EXPECT_EQ(f.reply("\x1b]1337;Capabilities\x07"), reply);
  }
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

TEST(HostPaste, FilteredTextWithoutTheKittyClipboard) {
  struct Case {
    std::optional<std::string> text;
    bool bracketed;
    bool allowUnsafe;
    TerminalPasteResult result;
    std::string sent;
  };
  // Unbracketed text with a line break is rejected unless unsafe text is allowed, and then the
  // break is sent as a carriage return. Bracketed text keeps its line break and is wrapped in the
  // paste markers, and an escape character inside it becomes a space so that it cannot end the
  // paste early. A request without text fails.
  const std::vector<Case> cases = {
      {"ls", false, false, TerminalPasteResult::textSent, "ls"},
      {"a\nb", false, false, TerminalPasteResult::rejected, ""},
      {"a\nb", false, true, TerminalPasteResult::textSent, "a\rb"},
      {"a\nb\x1b", true, false, TerminalPasteResult::textSent, "\x1b[200~a\nb \x1b[201~"},
      {std::nullopt, false, true, TerminalPasteResult::failed, ""},
  };
  for (const Case& c : cases) {
    OscFixture f;
    // The two OSC 133 marks start a prompt and its input, which arms the semantic state checked
    // below.
    f.feed(std::string("\x1b]133;A\x07\x1b]133;B\x07") + (c.bracketed ? "\x1b[?2004h" : ""));
    f.osc->replies.clear();
    TerminalPasteRequest request{c.text ? std::optional(pasteBytes(*c.text)) : std::nullopt,
                                 std::nullopt};
    EXPECT_EQ(f.terminal->paste(request, c.allowUnsafe), c.result);
    // The filtered text comes back for the host to send; the terminal sends nothing itself.
    EXPECT_EQ(f.osc->replies, "");
    // paste writes the filtered text back into the request, so it is read from there, and only
    // when the result says there is text to send.
    const std::string filtered = c.result == TerminalPasteResult::textSent && request.text
                                     ? std::string(request.text->begin(), request.text->end())
                                     : std::string();
    EXPECT_EQ(filtered, c.sent);
    // Filtering alone must not count as input; the state may change only when noteUserInput is
    // told what was sent.
    EXPECT_EQ(f.terminal->buffer().semanticInput, SemanticInputState::armed);
    // Noted as the host notes what it sends: a line break inside a bracketed paste does not
    // submit the prompt.
    f.terminal->noteUserInput(pasteBytes(filtered));
    // Of these rows only the unbracketed "a\rb" submits. A rejected or failed paste notes empty
    // text and leaves the prompt armed.
    const bool submits = !c.bracketed && c.sent.find('\r') != std::string::npos;
    EXPECT_EQ(f.terminal->buffer().semanticInput,
              submits ? SemanticInputState::submitted : SemanticInputState::armed);
  }
  OscFixture f;
  // With no mode set, a new terminal offers no kitty paste event.
  EXPECT_FALSE(f.terminal->kittyPasteEventPossible(KittyClipboardLocation::standard));
  f.terminal->refreshKittyClipboardCapabilities();
}

} // namespace
} // namespace vantrel::testing
