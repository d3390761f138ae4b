// Grammar tests of the escape-sequence parser against a recording sink: one table of fixtures,
// each also fed byte by byte and split at every position.
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"
#include "Vantrel/core/parser/EscapeSequenceParserLoop.hpp"
#include "tests/Vantrel/core/parser/RecordingParserHandler.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vantrel::testing {
namespace {

// Feeds byte strings to the parser and compares the ordered list of events that a recording
// handler writes as text, such as "csi 1,2H" or "osc 0 title end=07". The feed helper builds a new
// parser and handler for each run and passes each piece in its own parse call, so state crosses
// pieces but not runs. A shared table of fixtures is run whole and cut in several ways. Size
// limits, resets, nested calls and error reports have tests of their own, which often keep one
// parser across several calls to look at the state in between.
#define ESC "\033"

// This is 65 times 1,048,576 bytes, more than any input here, so only tests that pass a smaller
// limit, or meet the strict rule below, see an OSC dropped for its size.
constexpr std::int64_t defaultOscLimit = 68157440;
// The terminal frames its program-status OSC strictly; these tests use the same rule.
constexpr StrictOscRule programStatus{7501, 4092};

// Bytes of a literal, embedded NULs included.
template <std::size_t N> std::string bytes(const char (&literal)[N]) {
  // N includes the NUL that ends the literal, so "a\0b" has N = 4 and gives three bytes. Building
  // the string from the bare pointer would stop at the first NUL and lose the b.
  return std::string(literal, N - 1);
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += s;
  return out;
}

// The span only borrows the string. Passing a temporary straight to parse works, because it lives
// until the end of that full expression; keeping the span in a variable would leave it dangling.
std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> feed(const std::vector<std::string>& pieces,
                              std::int64_t maximumOscBytes = defaultOscLimit,
                              bool recordClears = false) {
  EscapeSequenceParser parser(maximumOscBytes, programStatus);
  RecordingParserHandler handler;
  handler.parser = &parser;
  handler.recordReadingBufferClears = recordClears;
  for (const std::string& piece : pieces) parser.parse(asBytes(piece), handler);
  // The handler logs one event for each delivery, so text cut by a call boundary arrives as
  // several prints. Joining neighbours lets "hello world" compare equal whether it came in one
  // piece or in eleven.
  return joined(handler.events);
}

std::vector<std::string> feedWhole(const std::string& input,
                                   std::int64_t maximumOscBytes = defaultOscLimit) {
  return feed({input}, maximumOscBytes);
}

struct Fixture {
  const char* name;
  std::string input;
  // Prefix and intermediates are written before the parameters, so ESC [ 2 space q reads "csi
  // 2q", where the second space is the intermediate. An empty parameter reads 0. For SGR, colons
  // is a bit mask in which bit k is set when a colon follows parameter k, counted from 0: 38:5:196
  // sets bits 0 and 1 and gives 3, while 38;5:9 sets bit 1 alone and gives 2.
  std::vector<std::string> expected;
  // False where the grammar itself depends on call boundaries: data pending at the end of a call
  // is delivered then (a DCS later abandoned), and a stray EM reports before the text around it.
  bool splitInvariant = true;
};

std::vector<Fixture> fixtures() {
  // 23 times "1;" and a last "1" make 24 parameters, the most that are dispatched; values24 is the
  // same list as the events spell it. One more, after a semicolon or a colon, drops the whole
  // sequence instead of cutting the list short.
  const std::string params24 = repeat("1;", 23) + "1";
  const std::string values24 = repeat("1,", 23) + "1";
  // A hex escape takes in every hex digit after it, so literals are broken where one follows:
  // "\x18" and "2H" joined would read as the single escape \x182. Rows called near misses change a
  // common form in one spot, such as a channel of 256, a colon, an extra parameter or another
  // final byte. They guard the border between the quick readers of short sequences and the general
  // table, so a new quick path needs rows of the same kind.
  return {
      {"plain text", "hello world", {"print hello world"}},
      {"C0 controls cut runs", "ab\r\ncd", {"print ab", "exec 0D", "exec 0A", "print cd"}},
      {"NUL is executed", bytes("a\0b"), {"print a", "exec 00", "print b"}},
      {"C1 bytes in ground are text",
       "a\x9b"
       "1m\x9d\x90\x9c"
       "b",
       {"print a<9B>1m<9D><90><9C>b"}},
      {"DEL in ground is text",
       "a\x7f"
       "b",
       {"print a<7F>b"}},
      {"UTF-8 text stays whole",
       "\xe2\x82\xac\xf0\x9f\x98\x80",
       {"print <E2><82><AC><F0><9F><98><80>"}},
      {"CUP", ESC "[1;2H", {"csi 1,2H"}},
      {"text around a CSI", "a" ESC "[1mb", {"print a", "csi 1m", "print b"}},
      {"private prefix", ESC "[?25h", {"csi ?25h"}},
      {"prefix then intermediate", ESC "[?2$p", {"csi ?$2p"}},
      {"intermediate only", ESC "[ q", {"csi  0q"}},
      {"parameters then intermediate",
       ESC "[2 q" ESC "[12$p" ESC "[?2004$p" ESC "[1;2 !p",
       {"csi  2q", "csi $12p", "csi ?$2004p", "csi  !1,2p"}},
      {"no parameters", ESC "[m", {"csi 0m"}},
      {"empty parameters", ESC "[;m" ESC "[;5H" ESC "[5;H", {"csi 0,0m", "csi 0,5H", "csi 5,0H"}},
      {"saturation at 65535",
       ESC "[99999C" ESC "[65535C" ESC "[65536C" ESC "[6553C" ESC "[00000000000000000000001C",
       {"csi 65535C", "csi 65535C", "csi 65535C", "csi 6553C", "csi 1C"}},
      {"numbers of every length up to eight digits",
       ESC "[1;22;333;4444;55555;666666;7777777;00000009;0012;000000065535;65536m",
       {"csi 1,22,333,4444,55555,65535,65535,9,12,65535,65535m"}},
      {"colour numbers followed by their text",
       ESC "[38;2;255;0;7mx" ESC "[48:5:196m" ESC "[4:3;58:2::9:80:255my",
       {"csi 38,2,255,0,7m", "print x", "csi 48,5,196m colons=3",
        "csi 4,3,58,2,0,9,80,255m colons=125", "print y"}},
      {"extended colour heads with empty, longer or colon-separated values",
       ESC "[38;5;m" ESC "[48;2;;;1m" ESC "[?38;5;7m" ESC "[38;52;1m" ESC "[38;5:9m",
       {"csi 38,5,0m", "csi 48,2,0,0,1m", "csi ?38,5,7m", "csi 38,52,1m", "csi 38,5,9m colons=2"}},
      {"extended colours whose values run on, run long or end otherwise",
       ESC "[48;2;1;2;3;1mx" ESC "[38;5;1;2m" ESC "[48;2;1;2:3m" ESC "[38;5;7H" ESC
           "[48;2;1;2;3 m" ESC "[38;5;0001m" ESC "[48;2;255;1234;65536m" ESC "[38;5;999m",
       {"csi 48,2,1,2,3,1m", "print x", "csi 38,5,1,2m", "csi 48,2,1,2,3m colons=8", "csi 38,5,7H",
        "csi  48,2,1,2,3m", "csi 38,5,1m", "csi 48,2,255,1234,65535m", "csi 38,5,999m"}},
      {"several extended colours in one sequence",
       ESC "[38;2;1;2;3;48;2;4;5;6mx" ESC "[38;5;1;48;5;2m" ESC "[48;5;9;38;2;1;2;3;1m" ESC
           "[38;5;1;48;2;1;2:3m" ESC "[38;5;1;48;2;1;2;3H" ESC "[" +
           repeat("38;5;1;", 7) + "38;5;1m" ESC "[" + repeat("38;5;1;", 8) + "1mx",
       {"csi 38,2,1,2,3,48,2,4,5,6m", "print x", "csi 38,5,1,48,5,2m", "csi 48,5,9,38,2,1,2,3,1m",
        "csi 38,5,1,48,2,1,2,3m colons=64", "csi 38,5,1,48,2,1,2,3H",
        "csi " + repeat("38,5,1,", 7) + "38,5,1m", "print x"}},
      {"true-colour foreground and background pairs, and their near misses",
       ESC "[38;2;0;128;255;48;2;255;0;7mx" ESC "[38;2;012;1;99;48;2;9;10;100m" ESC
           "[38;2;256;0;0;48;2;1;2;3m" ESC "[38;2;1;2;3;48;2;1;2;999m" ESC
           "[38;2;0255;1;2;48;2;1;2;3m" ESC "[38;2;;1;2;48;2;1;2;m" ESC
           "[38;2;1;2;3;48:2:1:2:3m" ESC "[38;2;1;2;3;48;2;4;5;6H" ESC
           "[?38;2;1;2;3;48;2;4;5;6m" ESC "[38;2;1;2;3;48;2;4;5;6;1m" ESC "[38;2;1;2;3;48;5;4m" ESC
           "[38;2;1;2;3;38;2;4;5;6m" ESC "[38;2;1;2;3;48;2;4;5m" ESC "[38;2;1;2;3;48;2;4;5;6 m" ESC
           "[38;2;1;2;3;48;2;4;5;6mx" +
           repeat("y", 40),
       {"csi 38,2,0,128,255,48,2,255,0,7m", "print x", "csi 38,2,12,1,99,48,2,9,10,100m",
        "csi 38,2,256,0,0,48,2,1,2,3m", "csi 38,2,1,2,3,48,2,1,2,999m",
        "csi 38,2,255,1,2,48,2,1,2,3m", "csi 38,2,0,1,2,48,2,1,2,0m",
        "csi 38,2,1,2,3,48,2,1,2,3m colons=480", "csi 38,2,1,2,3,48,2,4,5,6H",
        "csi ?38,2,1,2,3,48,2,4,5,6m", "csi 38,2,1,2,3,48,2,4,5,6,1m", "csi 38,2,1,2,3,48,5,4m",
        "csi 38,2,1,2,3,38,2,4,5,6m", "csi 38,2,1,2,3,48,2,4,5m", "csi  38,2,1,2,3,48,2,4,5,6m",
        "csi 38,2,1,2,3,48,2,4,5,6m", "print x" + repeat("y", 40)}},
      {"one-digit styles before extended colours, and their near misses",
       ESC "[1;3;4;38;5;196;48;5;21mx" ESC "[0;1;48;2;1;2;3m" ESC "[1;3;4m" ESC
           "[1;3;4;38;5;7;1m" ESC "[1;3:4;38;5;7m" ESC "[1;38;2;1;2H" ESC "[?1;2;5h" ESC
           "[1;2;38;5;9;1;48;5;3m" ESC "[1;22;38;5;1m" ESC "[" +
           repeat("1;", 21) + "38;5;1m" ESC "[" + repeat("1;", 22) + "38;5;1mx",
       {"csi 1,3,4,38,5,196,48,5,21m", "print x", "csi 0,1,48,2,1,2,3m", "csi 1,3,4m",
        "csi 1,3,4,38,5,7,1m", "csi 1,3,4,38,5,7m colons=2", "csi 1,38,2,1,2H", "csi ?1,2,5h",
        "csi 1,2,38,5,9,1,48,5,3m", "csi 1,22,38,5,1m", "csi " + repeat("1,", 21) + "38,5,1m",
        "print x"}},
      {"pairs of short numbers and their near misses",
       ESC "[1;2H" ESC "[12;34f" ESC "[?1;25h" ESC "[9;99m" ESC "[1;2 q" ESC "[1;2;3H" ESC
           "[123;4H" ESC "[1;234H" ESC "[1:2m" ESC "[01;2H" ESC "[1;2\x18xxxxxxxx",
       {"csi 1,2H", "csi 12,34f", "csi ?1,25h", "csi 9,99m", "csi  1,2q", "csi 1,2,3H",
        "csi 123,4H", "csi 1,234H", "csi 1,2m colons=1", "csi 1,2H", "exec 18", "csi 1,2x",
        "print xxxxxxx"}},
      {"sequences after short ones start clean",
       ESC "[4:3m" ESC "[1;2m" ESC "[?1;2h" ESC "[3;4H" ESC "[5;6Hx" ESC "]0;t\x07" ESC "[7;8H" ESC
           "Pqab" ESC "\\" ESC "[9;1H" ESC "_Gy\x07" ESC "[2;3mz" ESC "[4m\xc3" ESC "[5m",
       {"csi 4,3m colons=1", "csi 1,2m", "csi ?1,2h", "csi 3,4H", "csi 5,6H", "print x",
        "osc 0 t end=07", "csi 7,8H", "dcs  0 q", "put ab", "unhook", "esc \\", "csi 9,1H",
        "apc G y", "csi 2,3m", "print z", "csi 4m", "print <C3>", "csi 5m"}},
      {"sequences the table reads after fast ones start clean",
       ESC "[1;2:3;4;5m" ESC "[6\x7fm" ESC "[3;4Hx" ESC "[7\x7f;8H" ESC "[?5h" ESC "(B" ESC
           "[38;2;1;2;3;48;2;4;5;6m" ESC "[\x7f"
           "9m",
       {"csi 1,2,3,4,5m colons=2", "csi 6m", "csi 3,4H", "print x", "csi 7,8H", "csi ?5h", "esc (B",
        "csi 38,2,1,2,3,48,2,4,5,6m", "csi 9m"}},
      {"24 parameters are dispatched", ESC "[" + params24 + "H", {"csi " + values24 + "H"}},
      {"25 parameters are dropped",
       ESC "[" + params24 +
           ";1H"
           "x",
       {"print x"}},
      {"25 parameters with colons are dropped",
       ESC "[" + params24 +
           ":1m"
           "x",
       {"print x"}},
      {"SGR colon forms",
       ESC "[38:5:196m" ESC "[38:2:10:20:30m" ESC "[4:3m" ESC "[1m",
       {"csi 38,5,196m colons=3", "csi 38,2,10,20,30m colons=15", "csi 4,3m colons=1", "csi 1m"}},
      {"colon separates other finals", ESC "[1:2H", {"csi 1,2H"}},
      {"colon after a prefix", ESC "[?:5h", {"csi ?0,5h"}},
      {"colon right after CSI is an error", ESC "[:5mX", {"error 3 3A", "print 5mX"}},
      {"CAN inside CSI is executed",
       ESC "[1\x18"
           "2H",
       {"exec 18", "csi 12H"}},
      {"SUB inside CSI aborts it",
       ESC "[1\x1a"
           "2H",
       {"exec 1A", "print 2H"}},
      {"DEL inside CSI is ignored",
       ESC "[1\x7f"
           "2H",
       {"csi 12H"}},
      {"parameter after intermediate ignores the CSI", ESC "[1$2px", {"print x"}},
      {"prefix inside parameters ignores the CSI", ESC "[1?2hx", {"print x"}},
      {"C1 CSI inside a sequence",
       ESC "\x9b"
           "5A",
       {"csi 5A"}},
      {"C1 control inside a sequence",
       ESC "\x84"
           "x",
       {"exec 84", "print x"}},
      {"byte above 0xA0 after ESC is an error",
       ESC "\xc3"
           "x",
       {"error 1 C3", "print x"}},
      {"ESC sequences",
       ESC "7" ESC "(0" ESC "#8" ESC " G",
       {"esc 7", "esc (0", "esc #8", "esc  G"}},
      {"ESC restarts a sequence", ESC "[1" ESC "[2J", {"csi 2J"}},
      {"OSC ended by BEL", ESC "]0;title\x07", {"osc 0 title end=07"}},
      {"OSC ended by ESC backslash", ESC "]2;t" ESC "\\", {"osc 2 t end=1B", "esc \\"}},
      {"OSC ended by 0x9C",
       ESC "]2;t\x9c"
           "x",
       {"osc 2 t end=9C", "print x"}},
      {"OSC from a C1 introducer",
       ESC "\x9d"
           "2;t\x07",
       {"osc 2 t end=07"}},
      {"OSC without a semicolon", ESC "]112\x07", {"osc 112  end=07"}},
      {"OSC with an empty payload", ESC "]2;\x07", {"osc 2  end=07"}},
      {"OSC numbers that are not plain digits are dropped",
       ESC "];x\x07" ESC "]1a;x\x07" ESC "]-1;x\x07" ESC "]99999999999999999999;x\x07" ESC "]\x07"
           "z",
       {"print z"}},
      {"CAN and SUB discard an OSC",
       ESC "]0;t\x18"
           "x" ESC "]0;t\x1a"
           "y",
       {"print xy"}},
      {"C0 bytes inside an OSC are dropped",
       ESC "]0;a\x01"
           "b\x07",
       {"osc 0 ab end=07"}},
      {"EM abandons an OSC",
       ESC "]0;a\x19"
           "b",
       {"error 8 19", "print b"}},
      {"UTF-8 in a title",
       ESC "]2;\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x07",
       {"osc 2 <C3><A9><E2><82><AC><F0><9F><98><80> end=07"}},
      {"0x9C continuing a character", ESC "]2;\xc5\x9c\x07", {"osc 2 <C5><9C> end=07"}},
      {"C1 after a dropped control ends an OSC",
       ESC "]0;a\x01\x85"
           "b",
       {"exec 85", "print b"}},
      {"ESC inside an OSC starts a CSI", ESC "]0;t" ESC "[1m", {"osc 0 t end=1B", "csi 1m"}},
      {"program status ended by ESC backslash",
       ESC "]7501;x" ESC "\\y",
       {"osc 7501 x end=1B", "print y"}},
      {"program status cut by another ESC sequence", ESC "]7501;x" ESC "7", {"esc 7"}},
      {"program status cut by a CSI", ESC "]7501;x" ESC "[2J", {"csi 2J"}},
      {"ESC after program status starts afresh",
       ESC "[?\x9d"
           "7501;x" ESC "7",
       {"esc 7"}},
      {"program status ended by BEL", ESC "]7501;x\x07", {"osc 7501 x end=07"}},
      {"program status keeps C0 bytes",
       ESC "]7501;a\x01"
           "b\x07",
       {"osc 7501 a<01>b end=07"}},
      {"program status with a control before its prefix",
       ESC "]75\x01"
           "01;x\x07",
       {}},
      {"APC ended by ESC backslash", ESC "_Ga=T;xyz" ESC "\\", {"apc G a=T;xyz", "esc \\"}},
      {"APC keeps 0x9C",
       ESC "_Gab\x9c"
           "cd\x07",
       {"apc G ab<9C>cd"}},
      {"APC with only a code", ESC "_G\x07", {"apc G "}},
      {"empty APC and cancelled APC",
       ESC "_\x07" ESC "_Gx\x18" ESC "_Gx\x1a"
           "z",
       {"print z"}},
      {"ESC inside an APC", ESC "_Gx" ESC "[1m", {"apc G x", "csi 1m"}},
      {"SOS and PM are ignored",
       ESC "Xsecret" ESC "\\" ESC "^p\x07m\x18" ESC "\\",
       {"esc \\", "esc \\"}},
      {"DECRQSS string", ESC "P$qm" ESC "\\", {"dcs $ 0 q", "put m", "unhook", "esc \\"}},
      {"DCS with parameters ended by 0x9C",
       ESC "P1;2qdata\x9c"
           "x",
       {"dcs  1,2 q", "put data", "unhook", "print x"}},
      {"DCS header ignores C0", ESC "P1\x05;2q#\x9c", {"dcs  1,2 q", "put #", "unhook"}},
      {"DCS without handler is swallowed", ESC "P1pdata" ESC "\\z", {"esc \\", "print z"}},
      {"colon in a DCS header ignores it", ESC "P1:2qdata" ESC "\\", {"esc \\"}},
      {"CAN and DEL are DCS data",
       ESC "Pq#\x18"
           "a\x7f" ESC "\\",
       {"dcs  0 q", "put #<18>a<7F>", "unhook", "esc \\"}},
      {"ESC inside DCS data", ESC "Pqab" ESC "[1m", {"dcs  0 q", "put ab", "unhook", "csi 1m"}},
      {"SUB abandons a DCS",
       ESC "Pqab\x1a"
           "cd",
       {"dcs  0 q", "exec 1A", "print cd"},
       false},
      {"EM inside text",
       "ab\x19"
       "cd",
       {"error 0 19", "print ab<19>cd"},
       false},
  };
}

// Rows with splitInvariant false are compared only here. Fed whole, the DCS data "ab" before SUB
// is never delivered, but a cut after the b would deliver "put ab" at the end of the first call.
TEST(EscapeSequenceParser, FixturesFedWhole) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(feedWhole(f.input), f.expected);
  }
}

// EM in text reports an error and stays in the text, wherever the input is split.
// The two readers of r;g;b (a test of 16 bytes at once, and a word per channel where there is
// no SSE2) agree on every form: a table of edge cases, then random channels and separators.
TEST(EscapeSequenceParser, ChannelReadersAgree) {
  // Returns the length and colour found by readRgb after checking them against readRgbByWords. The
  // length counts the closing separator, so "0;0;0m" gives 6, and a length of 0 means that the
  // text does not have the form.
  const auto both = [](std::string text, char separator) {
    // The padding keeps a load of 16 bytes inside the string even for short texts. An x is neither
    // a digit nor a separator, so it cannot complete a form that was cut short.
    text.resize(32, 'x');
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto end = static_cast<std::uint8_t>(separator);
    std::uint32_t wide = 0;
    std::uint32_t byWords = 0;
    const std::uint64_t wideLength = parser_detail::readRgb(p, end, wide);
    const std::uint64_t wordsLength = parser_detail::readRgbByWords(p, end, byWords);
    EXPECT_EQ(wideLength, wordsLength) << text;
    // The colours are compared only for a match; after a refusal the readers need not leave the
    // same value behind.
    if (wideLength != 0) EXPECT_EQ(wide, byWords) << text;
    return std::pair{wideLength, wide};
  };
  EXPECT_EQ(both("0;0;0m", 'm'), std::pair(std::uint64_t{6}, std::uint32_t{0}));
  // Red goes into the highest of the three bytes: 255, 128 and 7 pack to FF, 80 and 07. The next
  // case shows that leading zeros are read as decimal, so 010 is 10, or 0A.
  EXPECT_EQ(both("255;128;7;", ';'), std::pair(std::uint64_t{10}, std::uint32_t{0xFF8007}));
  EXPECT_EQ(both("010;002;255m", 'm'), std::pair(std::uint64_t{12}, std::uint32_t{0x0A02FF}));
  // Each text breaks one rule: a value above 255, more than three digits, an empty channel, a
  // wrong or missing separator, too few channels, or a byte above 0x7F among the digits.
  for (const char* bad : {"256;0;0m", "0;0;999m", "1000;0;0m", "0;;0m", ";0;0m", "0;0;0;", "0:0:0m",
                          "0;0m", "0;0;0", "12345678;0;0m", "0;0;0\xFFm", "\xC0;0;0m"})
    EXPECT_EQ(both(bad, 'm').first, 0u) << bad;

  // The seed is fixed and the standard defines the output of mt19937, so a failing round comes
  // back on every run.
  std::mt19937 random(5);
  const std::string alphabet = "0123456789;;;m:x\xF9\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds draw loose characters, which seldom form a colour. Odd rounds build proper
    // triples with channels from 0 to 299, so values on both sides of 255 are met often.
    if (round % 2 == 0) {
      for (int k = 0; k < 14; ++k) text += alphabet[random() % alphabet.size()];
    } else {
      for (int channel = 0; channel < 3; ++channel) {
        if (channel > 0) text += ';';
        text += std::to_string(random() % 300);
      }
      text += "m;"[random() % 2];
    }
    // Each text is read with both separators, so a triple closed by m is also tried where a
    // semicolon is expected, and the readers must agree on the refusal too.
    both(text, 'm');
    both(text, ';');
  }
}

TEST(EscapeSequenceParser, EmStaysInTheText) {
  const std::string input = "ab\x19"
                            "cd\x19";
  // The cut runs from 0 to the full length, so at both ends one of the two pieces is empty and
  // parse is called with no bytes.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string text;
    int errors = 0;
    // The error for an EM comes before the text around it in the same call, so the order of events
    // depends on the cut. The test therefore gathers the printed text and counts the errors
    // separately instead of comparing whole lists.
    for (const std::string& e : feed({input.substr(0, cut), input.substr(cut)})) {
      if (e.rfind("print ", 0) == 0) text += e.substr(6);
      if (e == "error 0 19") ++errors;
    }
    EXPECT_EQ(text, "ab<19>cd<19>");
    EXPECT_EQ(errors, 2);
  }
}

TEST(EscapeSequenceParser, FixturesFedByteByByte) {
  for (const Fixture& f : fixtures()) {
    if (!f.splitInvariant) continue;
    SCOPED_TRACE(f.name);
    std::vector<std::string> pieces;
    // Makes a string of one character, so each byte gets its own parse call and multi-byte
    // characters and terminators are cut in the middle.
    for (char c : f.input) pieces.emplace_back(1, c);
    EXPECT_EQ(feed(pieces), f.expected);
  }
}

TEST(EscapeSequenceParser, FixturesSplitAtEveryPosition) {
  for (const Fixture& f : fixtures()) {
    if (!f.splitInvariant) continue;
    // Starting at 1 and stopping before the end leaves both pieces non-empty.
    for (std::size_t cut = 1; cut < f.input.size(); ++cut) {
      SCOPED_TRACE(std::string(f.name) + " cut at " + std::to_string(cut));
      EXPECT_EQ(feed({f.input.substr(0, cut), f.input.substr(cut)}), f.expected);
    }
  }
}

TEST(EscapeSequenceParser, FixturesSplitIntoThreeAtEveryPair) {
  for (const Fixture& f : fixtures()) {
    // The number of cut pairs grows with the square of the length: 40 bytes already give 39 * 38 /
    // 2 = 741 runs. The bound keeps the long colour and 24-parameter rows from taking over the
    // running time.
    if (!f.splitInvariant || f.input.size() > 40) continue;
    for (std::size_t a = 1; a < f.input.size(); ++a) {
      for (std::size_t b = a + 1; b < f.input.size(); ++b) {
        SCOPED_TRACE(std::string(f.name) + " cut at " + std::to_string(a) + "," +
                     std::to_string(b));
        EXPECT_EQ(feed({f.input.substr(0, a), f.input.substr(a, b - a), f.input.substr(b)}),
                  f.expected);
      }
    }
  }
}

// Random input over bytes whose meaning never depends on call boundaries gives the same events
// fed whole, byte by byte and in random pieces. (EM, DCS data and C1 controls are left out:
// their delivery is tied to calls by design, see the fixtures.)
TEST(EscapeSequenceParser, RandomInputIsSplitInvariant) {
  // The entry "7501;" is there as a whole because the alphabet has no single 5, so the strict OSC
  // could not arise otherwise. The bytes C3 and A9 stand apart, which gives both complete and
  // broken characters.
  const std::vector<std::string> alphabet = {ESC,
                                             "[",
                                             "]",
                                             "_",
                                             "X",
                                             "0",
                                             "1",
                                             "7",
                                             "9",
                                             ";",
                                             ":",
                                             "?",
                                             ">",
                                             "$",
                                             " ",
                                             "m",
                                             "H",
                                             "q",
                                             "\\",
                                             "\x07",
                                             "\x9c",
                                             "\x18",
                                             "\x1a",
                                             "\x01",
                                             "\r",
                                             "a",
                                             "\xc3",
                                             "\xa9",
                                             "\xe2\x82\xac",
                                             "7501;",
                                             "\x7f"};
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int length = 1 + static_cast<int>(random() % 30);
    for (int k = 0; k < length; ++k) input += alphabet[random() % alphabet.size()];
    // Puts the generated input into the failure message, since the round number alone would not
    // show which bytes failed.
    SCOPED_TRACE(show(asBytes(input)));
    const std::vector<std::string> whole = feedWhole(input);
    std::vector<std::string> bytewise;
    for (char ch : input) bytewise.emplace_back(1, ch);
    // ASSERT stops at the first mismatch, so one broken rule does not fill the log with thousands
    // of rounds.
    ASSERT_EQ(feed(bytewise), whole);
    std::vector<std::string> pieces;
    // Pieces are 1 to 6 bytes long. The last may ask for more than is left: substr shortens it,
    // and k then passes the end, which stops the loop.
    for (std::size_t k = 0; k < input.size();) {
      const std::size_t piece = 1 + random() % 6;
      pieces.push_back(input.substr(k, piece));
      k += piece;
    }
    ASSERT_EQ(feed(pieces), whole);
  }
}

// The data of one DCS string reaches its handler in one span per call.
TEST(EscapeSequenceParser, DcsDataArrivesOncePerCall) {
  EscapeSequenceParser parser(defaultOscLimit, programStatus);
  RecordingParserHandler handler;
  parser.parse(asBytes(ESC "Pqab"), handler);
  parser.parse(asBytes("cd"), handler);
  parser.parse(asBytes("e" ESC "\\"), handler);
  // Looks at the raw events, because the joined list from feed would fold the three puts into one
  // and hide how often the handler was called. The last data byte is delivered before the unhook.
  EXPECT_EQ(handler.events, (std::vector<std::string>{"dcs  0 q", "put ab", "put cd", "put e",
                                                      "unhook", "esc \\"}));
}

TEST(EscapeSequenceParser, HostDcsFactoryComesFirst) {
  RecordingParserHandler handler;
  std::vector<std::string> factoryLog;
  // The log and the handler are declared before the parser because the factory holds a reference
  // to the log; they must outlive the parser that keeps the factory.
  EscapeSequenceParser parser(
      defaultOscLimit, programStatus,
      [&](std::span<const std::uint8_t> collect, std::uint8_t final,
          CsiParameters) -> std::unique_ptr<DcsHandler> {
        factoryLog.push_back(show(collect) + static_cast<char>(final));
        // Null declines the string, and the parser then asks its ordinary handler. The call is
        // logged before this test, so a declined string leaves a trace too.
        if (final != 'z') return nullptr;
        return std::make_unique<RecordingParserHandler::RecordingDcsHandler>(factoryLog);
      });
  parser.parse(asBytes(ESC "P+zab" ESC "\\" ESC "P$qm" ESC "\\"), handler);
  // The z string goes wholly to the factory's log, and of it the ordinary handler sees only the
  // closing "esc \". For the second string the factory was asked, hence "$q", but the hook, data
  // and unhook are in handler.events.
  EXPECT_EQ(factoryLog, (std::vector<std::string>{"+z", "dcs + 0 z", "put ab", "unhook", "$q"}));
  EXPECT_EQ(handler.events,
            (std::vector<std::string>{"esc \\", "dcs $ 0 q", "put m", "unhook", "esc \\"}));
}

TEST(EscapeSequenceParser, TooManyDcsParametersHookNothing) {
  EscapeSequenceParser parser(defaultOscLimit, programStatus);
  RecordingParserHandler handler;
  // 24 times "1;" and one more "1" make 25 parameters, one too many. The data ab is still consumed
  // as part of the string and does not turn up as text.
  parser.parse(asBytes(ESC "P" + repeat("1;", 24) + "1qab" ESC "\\"), handler);
  EXPECT_EQ(handler.events, (std::vector<std::string>{"esc \\"}));
}

// The print path's partial UTF-8 character is dropped whenever a sequence starts or a string
// ends, never by a plain control byte.
TEST(EscapeSequenceParser, ReadingBufferIsEmptiedBySequencesOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  // An OSC gives two clears, one when ESC starts it and one when the string ends. In the CSI case
  // the partial byte C3 is handed to print first and the clear follows, so it cannot combine with
  // text after the sequence.
  const Case cases[] = {
      {"CSI", "a\xc3" ESC "[1m", {"print a<C3>", "clear", "csi 1m"}},
      {"C0", "a\xc3\r", {"print a<C3>", "exec 0D"}},
      {"OSC end", ESC "]0;t\x07", {"clear", "osc 0 t end=07", "clear"}},
      {"OSC 0x9C end", ESC "]0;t\x9c", {"clear", "osc 0 t end=9C", "clear"}},
      {"DCS end", ESC "Pq\x9c", {"clear", "dcs  0 q", "unhook", "clear"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument turns on the clear events, which other callers of feed leave out of their
    // lists.
    EXPECT_EQ(feed({c.input}, defaultOscLimit, true), c.expected);
  }
}

TEST(EscapeSequenceParser, OscSizeLimit) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string input;
    std::vector<std::string> expected;
  };
  // The number and the semicolon count against the limit: "0;abcdefgh" is 2 + 8 = 10 bytes and
  // passes at limit 10, while one more letter makes 11 and drops the string. Once over the limit,
  // 0x9C is swallowed like data, so "gh" does not leak out as text, but BEL and ESC still end the
  // string.
  const Case cases[] = {
      {"zero limit drops every OSC",
       0,
       ESC "]0;t\x07" ESC "]1\x07"
           "x",
       {"print x"}},
      {"negative limit acts as zero",
       -5,
       ESC "]0;t\x07"
           "x",
       {"print x"}},
      {"payload at the limit", 10, ESC "]0;abcdefgh\x07", {"osc 0 abcdefgh end=07"}},
      {"payload over the limit is consumed and dropped",
       10,
       ESC "]0;abcdefghi\x07"
           "x",
       {"print x"}},
      {"over the limit 0x9C does not end the string",
       4,
       ESC "]0;abcdef\x9c"
           "gh\x07"
           "x",
       {"print x"}},
      {"over the limit ESC still ends the string", 4, ESC "]0;abcdef" ESC "[1m", {"csi 1m"}},
      {"the next OSC is dispatched again",
       4,
       ESC "]0;abcdef\x07" ESC "]0;a\x07",
       {"osc 0 a end=07"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed({c.input}, c.limit), c.expected);
    // The same cases byte by byte show that the size is counted over the whole string and not anew
    // for each call.
    std::vector<std::string> pieces;
    for (char ch : c.input) pieces.emplace_back(1, ch);
    EXPECT_EQ(feed(pieces, c.limit), c.expected);
  }
}

TEST(EscapeSequenceParser, ProgramStatusSizeLimit) {
  // The whole buffer ("7501;" and the text) counts against 4,092 bytes.
  const std::string fits = "7501;" + std::string(4092 - 5, 'a');
  // One byte over: 5 for the prefix and 4,088 letters make 4,093.
  const std::string tooLong = "7501;" + std::string(4093 - 5, 'a');
  // The second limit equals the strict one, so the result at the border must not depend on which
  // of the two limits is the smaller.
  for (std::int64_t limit : {defaultOscLimit, std::int64_t{4092}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(feed({ESC "]" + fits + "\x07"}, limit).size(), 1u);
    EXPECT_EQ(feed({ESC "]" + fits, ESC "\\"}, limit).size(), 1u);
    EXPECT_EQ(feed({ESC "]" + tooLong +
                    "\x07"
                    "x"},
                   limit),
              (std::vector<std::string>{"print x"}));
    // Over the limit the string still ends at ESC \ and takes nothing after it.
    EXPECT_EQ(feed({ESC "]" + tooLong + ESC "\\x"}, limit),
              (std::vector<std::string>{"esc \\", "print x"}));
  }
  // Control bytes count too, and the payload stays dropped when split across calls.
  EXPECT_EQ(feed({ESC "]" + fits.substr(0, 3000), "\x01" + fits.substr(3000) + "\x07x"}),
            (std::vector<std::string>{"print x"}));
}

TEST(EscapeSequenceParser, ProgramStatusTailKeepsSplitCharacters) {
  // Over the limit the payload keeps its last bytes, so a character split across calls is still
  // recognised and its continuation byte is not taken for a C1 control.
  const std::string tooLong = "7501;" + std::string(5000, 'a') + "\xe2";
  EXPECT_EQ(feed({ESC "]" + tooLong, "\x82\xac\x07"
                                     "x"}),
            (std::vector<std::string>{"print x"}));
}

TEST(EscapeSequenceParser, ApcSizeLimit) {
  const std::int64_t limit = EscapeSequenceParser::maximumApcBytes;
  // The code byte G counts against the limit but is not part of the payload. G and limit - 1
  // letters fill it exactly, and the payload is limit - 1 bytes long.
  const std::string atLimit = ESC "_G" + std::string(static_cast<std::size_t>(limit - 1), 'a');
  {
    EscapeSequenceParser parser(defaultOscLimit, programStatus);
    // Stores just the payload size, which avoids turning a payload of maximum length into event
    // text.
    struct : RecordingParserHandler {
      std::size_t payloadSize = 0;
      void apcDispatch(std::uint8_t, std::span<const std::uint8_t> payload) override {
        payloadSize = payload.size();
      }
    } handler;
    parser.parse(asBytes(atLimit + "\x07"), handler);
    EXPECT_EQ(handler.payloadSize, static_cast<std::size_t>(limit - 1));
  }
  // The b in the second call is the one byte too many. The whole APC is then dropped up to its
  // BEL, and the x after it prints as usual.
  EXPECT_EQ(feed({atLimit, "b\x07"
                           "x"}),
            (std::vector<std::string>{"print x"}));
}

TEST(EscapeSequenceParser, ResetDuringParseWins) {
  EscapeSequenceParser parser(defaultOscLimit, programStatus);
  RecordingParserHandler handler;
  handler.parser = &parser;
  // RIS and then the start of a CSI in the same call: the call ends in ground regardless.
  parser.parse(asBytes(ESC "c" ESC "[1"), handler);
  // The unfinished ESC [1 after the reset is forgotten, so in the next call 2mx is plain text.
  // Keeping the state would have turned it into "csi 12m" and an x.
  EXPECT_EQ(parser.currentState(), ParserState::ground);
  parser.parse(asBytes("2mx"), handler);
  EXPECT_EQ(handler.events, (std::vector<std::string>{"esc c", "print 2mx"}));

  // A sequence complete before the call ends is still dispatched after a reset.
  handler.events.clear();
  parser.parse(asBytes(ESC "c" ESC "[1mz"), handler);
  EXPECT_EQ(handler.events, (std::vector<std::string>{"esc c", "csi 1m", "print z"}));

  // Without a reset the next call continues the sequence.
  handler.events.clear();
  parser.parse(asBytes(ESC "[1"), handler);
  // The parameter state and the digit 1 are both saved between calls, so the 2 that comes next
  // makes 12 and not a new number.
  EXPECT_EQ(parser.currentState(), ParserState::csiParam);
  parser.parse(asBytes("2m"), handler);
  EXPECT_EQ(handler.events, (std::vector<std::string>{"csi 12m"}));
}

TEST(EscapeSequenceParser, ResetDropsStringsAndDcsHandler) {
  EscapeSequenceParser parser(defaultOscLimit, programStatus);
  RecordingParserHandler handler;
  handler.recordReadingBufferClears = true;
  parser.parse(asBytes(ESC "Pqab"), handler);
  // Resets in the middle of the DCS data, between two calls, so the parser must let go of a string
  // and a handler that are both still open.
  parser.reset(handler);
  parser.parse(asBytes("cd" ESC "\\"), handler);
  EXPECT_EQ(handler.events, (std::vector<std::string>{"clear", "clear", "dcs  0 q", "put ab",
                                                      "clear", "print cd", "clear", "esc \\"}));
}

// A handler may feed the parser again; the inner call parses from the state saved between calls
// and the outer call's own sequence state is kept.
TEST(EscapeSequenceParser, NestedParse) {
  EscapeSequenceParser parser(defaultOscLimit, programStatus);
  struct Nesting : RecordingParserHandler {
    void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                     std::uint8_t terminator) override {
      RecordingParserHandler::oscDispatch(code, payload, terminator);
      // Only code 9 feeds again, and the inner text holds no OSC, so the nesting stops after one
      // level.
      if (code == 9) {
        const std::string inner = "in" ESC "[3m";
        // The inner call gets the same handler, so both levels write to one list and their order
        // can be checked.
        parser->parse(asBytes(inner), *this);
      }
    }
  } handler;
  handler.parser = &parser;
  parser.parse(asBytes(ESC "]9;x\x07"
                           "out" ESC "[1m"),
               handler);
  // The inner events come right after the OSC that caused them and before the rest of the outer
  // input. "out" still prints as text, which shows that the inner CSI did not disturb the outer
  // call.
  EXPECT_EQ(handler.events, (std::vector<std::string>{"osc 9 x end=07", "print in", "csi 3m",
                                                      "print out", "csi 1m"}));
  // Each nested call must undo its own count; a depth left above 0 would make the next outer call
  // look nested.
  EXPECT_EQ(parser.parseDepth(), 0);
}

TEST(EscapeSequenceParser, ErrorReportsParsingState) {
  EscapeSequenceParser parser(defaultOscLimit, programStatus);
  struct : RecordingParserHandler {
    ParsingState seen;
    std::string collect;
    void error(const ParsingState& state) override {
      seen = state;
      // Turned into text inside the callback, so the check below does not rely on the collected
      // bytes still being there after parse has returned.
      collect = show(state.collect);
    }
  } handler;
  parser.parse(asBytes("ab" ESC "(\xc3"), handler);
  // Positions count from 0 within the call: a, b, ESC and ( take 0 to 3, so the bad byte is at 4.
  // The print value of -1 shows that no run of text is open, since ab ended at the ESC.
  EXPECT_EQ(handler.seen.position, 4);
  EXPECT_EQ(handler.seen.code, 0xC3);
  EXPECT_EQ(handler.seen.currentState, ParserState::escapeIntermediate);
  EXPECT_EQ(handler.seen.print, -1);
  EXPECT_EQ(handler.collect, "(");
}

TEST(EscapeSequenceParser, IncompleteUtf8Detection) {
  struct Case {
    std::string bytes;
    bool incomplete;
  };
  // True means that more bytes could still complete the last character. C1 and F5 can never start
  // valid UTF-8, and continuation bytes without a lead have nothing to complete, so waiting for
  // more would be pointless. F4 8F BF has three of its four bytes, and in the last case only the
  // final C3 matters, not the whole character before it.
  const Case cases[] = {
      {"", false},
      {"a", false},
      {"\xc3", true},
      {"\xc3\xa9", false},
      {"\xe2", true},
      {"\xe2\x82", true},
      {"\xe2\x82\xac", false},
      {"\xf0\x9f\x98", true},
      {"\xf0\x9f\x98\x80", false},
      {"\xc1", false},
      {"\xf5\x80", false},
      {"a\x80", false},
      {"\x80\x80\x80", false},
      {"\xf4\x8f\xbf", true},
      {"\xc3\xa9\xc3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(asBytes(c.bytes)));
    EXPECT_EQ(endsInIncompleteUtf8(asBytes(c.bytes)), c.incomplete);
  }
}

} // namespace
} // namespace vantrel::testing
