// The parser's data: transition-table rows, CSI parameter store and view, byte scanners.
#include "Vantrel/core/parser/ByteScanners.hpp"
#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/parser/TransitionTable.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace vantrel {
namespace {

using S = ParserState;
using A = ParserAction;

// Each row gives a state, an input byte, the expected action and the expected next state. The rows
// sit where the same byte behaves differently from state to state: 0x9C ends sosPmApcString and
// dcsPassthrough, yet is plain payload in oscString and apcString. It can be a UTF-8 continuation
// byte, so E2 9C, the start of a check mark, stays inside an OSC string.
TEST(TransitionTable, RowsThatAreEasyToGetWrong) {
  struct Row {
    S state;
    std::uint8_t byte;
    A action;
    S next;
  };
  const Row rows[] = {
      {S::ground, 0x18, A::execute, S::ground},
      {S::ground, 0x19, A::error, S::ground},
      {S::ground, 0x1A, A::execute, S::ground},
      {S::ground, 0x1B, A::clear, S::escape},
      {S::escape, 0x19, A::error, S::ground},
      {S::escape, 'P', A::clear, S::dcsEntry},
      {S::escape, 'X', A::ignore, S::sosPmApcString},
      {S::escape, '\\', A::escDispatch, S::ground},
      {S::escape, 0x7F, A::ignore, S::escape},
      {S::escape, 0xFF, A::error, S::ground},
      {S::escapeIntermediate, '0', A::escDispatch, S::ground},
      {S::csiEntry, ':', A::error, S::ground},
      {S::csiEntry, '?', A::collect, S::csiParam},
      {S::csiParam, ':', A::param, S::csiParam},
      {S::csiParam, '?', A::ignore, S::csiIgnore},
      {S::csiIntermediate, '1', A::ignore, S::csiIgnore},
      {S::csiIgnore, 'm', A::ignore, S::ground},
      {S::csiIgnore, 0x9B, A::clear, S::csiEntry},
      {S::sosPmApcString, 0x07, A::ignore, S::sosPmApcString},
      {S::sosPmApcString, 0x9C, A::ignore, S::ground},
      {S::oscString, 0x07, A::stringEnd, S::ground},
      {S::oscString, 0x18, A::stringEnd, S::ground},
      {S::oscString, 0x19, A::error, S::ground},
      {S::oscString, 0x7F, A::put, S::oscString},
      {S::oscString, 0x85, A::execute, S::ground},
      {S::oscString, 0x9C, A::put, S::oscString},
      {S::oscString, 0x9D, A::stringStart, S::oscString},
      {S::oscString, 0xE2, A::put, S::oscString},
      {S::apcString, 0x05, A::ignore, S::apcString},
      {S::apcString, 0x9C, A::put, S::apcString},
      {S::apcString, 0x1B, A::stringEnd, S::ground},
      {S::dcsEntry, 0x18, A::ignore, S::dcsEntry},
      {S::dcsEntry, ':', A::ignore, S::dcsIgnore},
      {S::dcsParam, '?', A::ignore, S::dcsIgnore},
      {S::dcsParam, 'q', A::dcsHook, S::dcsPassthrough},
      {S::dcsIntermediate, '1', A::ignore, S::dcsIgnore},
      {S::dcsPassthrough, 0x18, A::dcsPut, S::dcsPassthrough},
      {S::dcsPassthrough, 0x1A, A::execute, S::ground},
      {S::dcsPassthrough, 0x1B, A::dcsUnhook, S::ground},
      {S::dcsPassthrough, 0x7F, A::ignore, S::dcsPassthrough},
      {S::dcsPassthrough, 0x9C, A::dcsUnhook, S::ground},
      {S::dcsPassthrough, 0xC3, A::error, S::ground},
      {S::strictOscEscape, 0x00, A::escDispatch, S::ground},
      {S::strictOscEscape, 0xFF, A::escDispatch, S::ground},
  };
  const TransitionTable& table = TransitionTable::shared();
  for (const Row& r : rows) {
    // The byte is cast to int because a std::uint8_t would be streamed as a character instead of a
    // number.
    SCOPED_TRACE(testing::Message() << "state " << int(r.state) << " byte " << int(r.byte));
    // One byte packs both answers: the action sits in the high four bits, which leaves the low
    // four for the next state.
    const std::uint8_t entry = table.entry(r.state, r.byte);
    EXPECT_EQ(TransitionTable::actionOf(entry), r.action);
    EXPECT_EQ(TransitionTable::nextStateOf(entry), r.next);
  }
}

TEST(TransitionTable, EveryEntryIsAValidActionAndState) {
  const TransitionTable& table = TransitionTable::shared();
  for (int s = 0; s < parserStateCount; ++s) {
    // The counter is an int since a std::uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
      const std::uint8_t entry = table.entry(static_cast<S>(s), static_cast<std::uint8_t>(b));
      EXPECT_LT(entry >> 4, parserActionCount);
    }
  }
  // Four bits hold 0 to 15, so raw 15 must still map to a state, while 16 must give an empty
  // optional.
  EXPECT_FALSE(parserStateFromRaw(16).has_value());
  EXPECT_EQ(parserStateFromRaw(15), S::strictOscEscape);
}

// Values clamp at 65535 as digits arrive. After 6553, a 5 gives exactly 65535, while a 6 would
// give 65536 and is clamped. The long run of nines would overflow 64 bits if clamping waited for
// the last digit.
TEST(CsiParameters, DigitsSaturate) {
  struct Case {
    const char* digits;
    std::int64_t value;
  };
  const Case cases[] = {{"0", 0},
                        {"65535", 65535},
                        {"65536", 65535},
                        {"99999", 65535},
                        {"6553", 6553},
                        {"655350", 65535},
                        {"999999999999999999999", 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    // Digits accumulate in the store, so every case needs a fresh one.
    CsiParameterStorage storage;
    // addDigit takes the numeric value 0 to 9, not the character.
    for (const char* p = c.digits; *p != 0; ++p) storage.addDigit(*p - '0');
    EXPECT_EQ(storage.storage[0], c.value);
  }
}

TEST(CsiParameters, ViewReadsInPlace) {
  CsiParameterStorage storage;
  storage.storage = {{4, 5, 6}};
  // Writing the slots directly leaves the count alone, so it is set by hand; the view takes its
  // size from it.
  storage.count = 3;
  const CsiParameters view(storage);
  EXPECT_EQ(view.size(), 3);
  EXPECT_EQ(view[2], 6);
  EXPECT_EQ(std::vector<std::int64_t>(view.begin(), view.end()),
            (std::vector<std::int64_t>{4, 5, 6}));
  // The arguments are a start and an exclusive end, not a length: 1 and 3 select 5 and 6.
  const CsiParameters tail = view.slice(1, 3);
  EXPECT_EQ(tail.size(), 2);
  EXPECT_EQ(tail[0], 5);
  // Equal pointers show that the view copies nothing, so the storage must outlive it.
  EXPECT_EQ(view.base, storage.storage.data());

  const CsiParameters empty = CsiParameters::emptyView();
  EXPECT_TRUE(empty.empty());
  // Even with no elements, base points at a readable zero.
  EXPECT_EQ(*empty.base, 0);
}

// The scanners against a plain loop, at every start offset and with the match in every lane.
TEST(ByteScanners, AgreeWithPlainLoops) {
  // The fixed seed repeats the same buffers on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // First match at or after k, byte by byte: what callers do with the tail a scanner leaves.
  auto firstFrom = [](const std::vector<std::uint8_t>& d, std::size_t k, auto matches) {
    for (; k < d.size(); ++k)
      if (matches(d[k])) return k;
    // The size stands for no match, also when k starts at the end.
    return d.size();
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> d(1 + random() % 70);
    // This yields 0x20 to 0x7E, which none of the three predicates below match.
    for (auto& b : d) b = static_cast<std::uint8_t>(0x20 + random() % 0x5F);
    // Sprinkle a few interesting bytes: controls, C1, high bytes, the searched byte.
    const std::uint8_t specials[] = {0x00, 0x1B, 0x1F, 0x20, 0x7F, 0x80, 0x9C, 0xFF, 0x9B};
    // Zero to two bytes are replaced, so some buffers hold no match at all. 0x1F and 0x20, like
    // 0x7F and 0x80, sit on either side of a predicate's limit.
    for (int k = random() % 3; k > 0; --k) d[random() % d.size()] = specials[random() % 9];
    // The start equal to the size is included, where nothing is left to scan.
    for (std::size_t start = 0; start <= d.size(); ++start) {
      const auto isControl = [](std::uint8_t b) { return b < 0x20; };
      const auto isHigh = [](std::uint8_t b) { return b >= 0x80; };
      const auto isControlOr9C = [](std::uint8_t b) { return b < 0x20 || b == 0x9C; };
      // A scanner may stop early, so its result need not be a match. With the first control at 18
      // and a start of 0, returning 16 passes because the plain loop goes on to 18; returning 19
      // fails.
      const std::size_t a = scanControlByte(d.data(), d.size(), start);
      const std::size_t b = scanNonASCIIByte(d.data(), d.size(), start);
      const std::size_t c = scanControlOrByte(d.data(), d.size(), start, 0x9C);
      // Never before the start nor past the first match; the rest finds the same byte.
      ASSERT_GE(a, start);
      // This bound also catches a result beyond the end when there is no match, which the next
      // check would miss because firstFrom returns the size there too.
      EXPECT_LE(a, firstFrom(d, start, isControl));
      EXPECT_EQ(firstFrom(d, a, isControl), firstFrom(d, start, isControl));
      EXPECT_LE(b, firstFrom(d, start, isHigh));
      EXPECT_EQ(firstFrom(d, b, isHigh), firstFrom(d, start, isHigh));
      EXPECT_LE(c, firstFrom(d, start, isControlOr9C));
      EXPECT_EQ(firstFrom(d, c, isControlOr9C), firstFrom(d, start, isControlOr9C));
    }
  }
}

} // namespace
} // namespace vantrel
