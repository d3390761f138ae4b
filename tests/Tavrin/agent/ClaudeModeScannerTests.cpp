// The agent's permission-mode banner read from raw output, however the output is chunked.
#include "Tavrin/agent/ClaudeModeScanner.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tavrin {
namespace {

using Mode = ossel::ClaudePermissionMode;

// Runs terminal output through ClaudeModeScanner and checks which permission mode the last banner
// in it names. One table of byte streams serves two tests: each stream is fed whole, then cut at
// each position and byte by byte, and the final answer must stay the same. The other tests pin
// down how much the scanner carries from one feed to the next and what text remains once escape
// sequences are gone. A scanner keeps state, so each run gets a fresh one.
struct StreamCase {
  const char* name;
  std::string bytes;
  std::optional<Mode> expected;
};

// Moves to the right or to a position count as blanks, but a move up leaves nothing, so that row
// reads "planmode on" and does not match. The DEL literal is split because \x takes in all hex
// digits that follow, here the d and e of "de".
const StreamCase kStreams[] = {
    {"plain banner", "\xe2\x8f\xb5\xe2\x8f\xb5 accept edits on (shift+tab to cycle)",
     Mode::acceptEdits},
    {"cursor-forward blanks", "accept\x1b[1Cedits\x1b[1Con", Mode::acceptEdits},
    {"cursor to column and position", "plan\x1b[12Gmode\x1b[3;4Hon", Mode::plan},
    {"colours around and inside", "\x1b[2mauto \x1b[1mmode\x1b[22m on\x1b[0m", Mode::autoMode},
    {"capitals", "BYPASS Permissions ON", Mode::bypassPermissions},
    {"later banner wins", "plan mode on\r\n...\r\nbypass permissions on", Mode::bypassPermissions},
    {"reverse order", "bypass permissions on\r\n...\r\nplan mode on", Mode::plan},
    {"two blanks and a tab", "accept  edits\ton", Mode::acceptEdits},
    {"carriage return between words", "plan\rmode on", Mode::plan},
    {"line feed between words", "accept edits\non", std::nullopt},
    {"other cursor moves leave nothing", "plan\x1b[1Amode on", std::nullopt},
    {"window title is skipped", "\x1b]0;plan mode on\x07ready", std::nullopt},
    {"title with string terminator", "\x1b]2;x\x1b\\auto mode on", Mode::autoMode},
    {"charset designation skipped", "acc\x1b(Bept edits on", Mode::acceptEdits},
    {"DEL stays and breaks the banner",
     "au\x01to mo\x7f"
     "de on",
     std::nullopt},
    {"controls below blank vanish", "au\x01to mode on", Mode::autoMode},
    {"no banner", "$ ls\r\nREADME.md\r\n", std::nullopt},
    {"unfinished sequence at the end", "plan mode on\x1b[1;2", Mode::plan},
    {"unterminated title swallows the rest", "\x1b]0;x plan mode on", std::nullopt},
    {"invalid bytes do not hide a banner", "\xff\xfe plan mode on \xc3", Mode::plan},
    {"default is never reported", "default mode on \x1b[1C manual", std::nullopt},
};

std::optional<Mode> feedWhole(const std::string& bytes) {
  ClaudeModeScanner scanner;
  return scanner.feed(bytes);
}

TEST(ClaudeModeScannerTest, FindsTheLastBannerInOneChunk) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedWhole(c.bytes), c.expected);
  }
}

// Every stream is shorter than the tail, so the last chunk must see it all, wherever it is cut.
TEST(ClaudeModeScannerTest, SameAnswerWhereverTheStreamIsSplit) {
  for (const auto& c : kStreams) {
    ASSERT_LE(c.bytes.size(), ClaudeModeScanner::tailCapacity);
    // The bound is inclusive, so either chunk can be empty: feeding nothing must still report a
    // banner held in the tail.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      ClaudeModeScanner scanner;
      scanner.feed(c.bytes.substr(0, cut));
      EXPECT_EQ(scanner.feed(c.bytes.substr(cut)), c.expected);
    }
    SCOPED_TRACE(std::string(c.name) + " byte by byte");
    ClaudeModeScanner scanner;
    std::optional<Mode> last;
    // Only the final answer counts, since earlier feeds may see half a banner or one that a later
    // banner replaces.
    for (char byte : c.bytes) last = scanner.feed(std::string_view(&byte, 1));
    EXPECT_EQ(last, c.expected);
  }
}

TEST(ClaudeModeScannerTest, TailKeepsTheNewest256Bytes) {
  ClaudeModeScanner scanner;
  EXPECT_EQ(scanner.feed("plan mode on"), Mode::plan);
  // Still in the tail: reported again.
  EXPECT_EQ(scanner.feed("\r\n"), Mode::plan);
  // The whole buffer is examined before the tail is cut.
  EXPECT_EQ(scanner.feed(std::string(300, 'x')), Mode::plan);
  // The last feed examined 12 + 2 + 300 = 314 bytes, banner included. The 256 kept are all x, so
  // the empty feed below finds nothing.
  EXPECT_EQ(scanner.tail(), std::string(256, 'x'));
  EXPECT_EQ(scanner.feed(""), std::nullopt);
}

TEST(ClaudeModeScannerTest, VisibleText) {
  // Runs of blanks shrink to one and vanish at the ends, so even a move of five columns gives a
  // single blank. A sequence cut off at the end leaves no text, while a cut-off character becomes
  // one U+FFFD.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"  a \t b\r\n c  ", "a b \n c"},
      {"\x1b[31mred\x1b[0m\x1b[5Cgap", "red gap"},
      {"x\x1b", "x"},
      {"x\x1b"
       "7y\x1b#8z",
       "xyz"},
      {"\x1b]8;;http://h\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\xe2\x82", "a\uFFFD"},
      {"\x1b[", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudeModeScanner::visibleText(c.bytes), c.text);
}

} // namespace
} // namespace tavrin
