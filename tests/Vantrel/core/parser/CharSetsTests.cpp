// Character-set data and key sequences.
#include "Vantrel/core/parser/CharSets.hpp"
#include "Vantrel/core/parser/EscapeSequences.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// Checks the tables that turn 7-bit bytes into national or line-drawing characters, the bytes that
// choose a table and a slot, and the byte sequences sent for keys. Text goes through a table one
// byte at a time, and a null table means that bytes pass unchanged. That is how ASCII is stored,
// so the same helper serves every designator in the case list.
std::u32string translate(const CharSetTable* map, const std::string& text) {
  std::u32string out;
  for (unsigned char c : text) out += map != nullptr ? map->translate(c) : char32_t{c};
  return out;
}

TEST(CharSets, DesignatorsSelectTheirMaps) {
  struct Case {
    char final;
    std::string text;
    std::u32string printed;
  };
  // Some tables answer to two final bytes, such as C and 5, which both turn [ into U+00C4. Cases
  // with a second character often show a byte that the table leaves alone, such as the a in "#a".
  const Case cases[] = {
      {'0', "lqk", U"\u250C\u2500\u2510"},
      {'2', "x_", U"\u2502_"}, // the underscore is not translated
      {'A', "#a", U"\u00A3a"},
      {'B', "lqk#", U"lqk#"},
      {'4', "]|", U"|f"}, // Dutch: plain vertical bar and letter f
      {'C', "[", U"\u00C4"},
      {'5', "[", U"\u00C4"},
      {'E', "@", U"\u00C4"},
      {'6', "[", U"\u00C6"},
      {'H', "@", U"\u00C9"},
      {'7', "@", U"\u00C9"},
      {'K', "~", U"\u00DF"},
      {'Q', "@", U"\u00E0"},
      {'R', "~", U"\u00A8"},
      {'Y', "~", U"\u00EC"},
      {'Z', "|~", U"\u00F1~"},
      {'=', "#_", U"\u00F9\u00E8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final);
    ASSERT_TRUE(CharSets::isDesignator(static_cast<std::uint8_t>(c.final)));
    EXPECT_EQ(translate(CharSets::mapToStore(static_cast<std::uint8_t>(c.final)), c.text),
              c.printed);
  }
  EXPECT_EQ(CharSets::map('0'), CharSets::map('2'));
  EXPECT_EQ(CharSets::map('0')->size(), 31u);
}

TEST(CharSets, NonDesignatorsAndAscii) {
  for (char final : {'1', 'a', 'z', 'G', '@'}) {
    SCOPED_TRACE(final);
    EXPECT_FALSE(CharSets::isDesignator(static_cast<std::uint8_t>(final)));
    // Null is also the answer for the valid designator B, so a caller must ask isDesignator first
    // to tell "plain ASCII" from "not a character set".
    EXPECT_EQ(CharSets::mapToStore(static_cast<std::uint8_t>(final)), nullptr);
  }
  // ASCII is a designator whose map is stored as no map at all.
  EXPECT_TRUE(CharSets::isDesignator('B'));
  EXPECT_EQ(CharSets::mapToStore('B'), nullptr);
  EXPECT_FALSE(CharSets::map('0')->lookup('_').has_value());
  EXPECT_EQ(CharSets::map('0')->lookup('a'), U'\u2592');
}

TEST(CharSets, IntermediatesNameSlots) {
  // The first four intermediates reach slots 0 to 3; the last three reach only 1 to 3, so slot 0
  // has a single spelling. The comma lies between + and - in ASCII but names no slot, so a plain
  // range test would be wrong.
  const std::pair<char, int> slots[] = {{'(', 0}, {')', 1}, {'*', 2}, {'+', 3},
                                        {'-', 1}, {'.', 2}, {'/', 3}};
  for (auto [intermediate, slot] : slots)
    EXPECT_EQ(CharSets::slotForIntermediate(intermediate), slot);
  EXPECT_FALSE(CharSets::slotForIntermediate(',').has_value());
  EXPECT_FALSE(CharSets::slotForIntermediate('#').has_value());
}

std::string text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(EscapeSequences, FunctionKeysSkipUnusedNumbers) {
  namespace E = EscapeSequences;
  // F1 to F4 use ESC O and a letter, the rest a number and a tilde. The numbers skip 16 between F5
  // and F6 and 22 between F10 and F11, so they cannot be computed as a constant plus k.
  const std::vector<std::string> expected = {"\033OP",   "\033OQ",   "\033OR",   "\033OS",
                                             "\033[15~", "\033[17~", "\033[18~", "\033[19~",
                                             "\033[20~", "\033[21~", "\033[23~", "\033[24~"};
  ASSERT_EQ(E::cmdF.size(), 12u);
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(text(E::cmdF[k]), expected[k]) << "F" << k + 1;
  // Two different things: the single byte 0x7F, and the CSI sequence of the Delete key.
  EXPECT_EQ(text(E::cmdDel), "\x7f");
  EXPECT_EQ(text(E::cmdDelKey), "\033[3~");
  EXPECT_EQ(text(E::moveUpApp), "\033OA");
  EXPECT_EQ(text(E::moveUpNormal), "\033[A");
  EXPECT_EQ(text(E::controlLeft), "\033[1;5D");
  EXPECT_EQ(text(E::bracketedPasteStart), "\033[200~");
  EXPECT_EQ(text(E::bracketedPasteEnd), "\033[201~");
}

} // namespace
} // namespace vantrel
