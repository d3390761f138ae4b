// The payload atom table: code hand-out, release order, exhaustion and compaction.
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/TinyAtom.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace vantrel {
namespace {

// release() takes a list of codes, so a single code is wrapped in an array of one.
void releaseOne(TinyAtom::State& state, uint16_t code) {
  const uint16_t codes[1] = {code};
  state.release(codes);
}

// Codes start at 1 and freed ones are handed out first in, first out. Once 1 and 2 are taken again
// the free list is empty, and the next store gets the fresh code 3.
TEST(TinyAtomTests, ReleasedCodesAreReusedInReleaseOrder) {
  TinyAtom::State state;
  EXPECT_EQ(state.storeString("a"), 1);
  EXPECT_EQ(state.storeString("b"), 2);
  releaseOne(state, 1);
  releaseOne(state, 2);
  EXPECT_EQ(state.stringValue(1), std::nullopt);
  EXPECT_EQ(state.storeString("c"), 1);
  EXPECT_EQ(state.storeString("d"), 2);
  EXPECT_EQ(state.stringValue(2), "d");
  // Storing the same text twice gives two codes.
  EXPECT_EQ(state.storeString("d"), 3);
}

TEST(TinyAtomTests, ReleasingInvalidCodesChangesNothing) {
  TinyAtom::State state;
  state.storeString("a");
  // Code 0 and the never issued 500 are ignored, and so is the second 1. Listing 1 twice as free
  // would later give two payloads the same code.
  const std::vector<uint16_t> bogus = {0, 500, 1, 1};
  state.release(bogus);
  EXPECT_EQ(state.freeCodes().codes, std::vector<uint16_t>{1});
  EXPECT_EQ(state.value(0), std::nullopt);
}

TEST(TinyAtomTests, ExhaustionAndRecovery) {
  TinyAtom::State state;
  // Codes 1 to 65534 are handed out here, after which a store fails until a code is released.
  for (int i = 0; i < 65534; ++i) ASSERT_TRUE(state.store(std::any(i)));
  EXPECT_EQ(state.lastUsed(), 65534);
  EXPECT_EQ(state.storeString("full"), std::nullopt);
  releaseOne(state, 4321);
  EXPECT_EQ(state.storeString("room"), 4321);
  // A non-text value is not a payload string.
  EXPECT_EQ(state.stringValue(7), std::nullopt);
  // Code 7 holds the integer 6, so value() finds it although stringValue() does not.
  EXPECT_TRUE(state.value(7).has_value());
}

TEST(TinyAtomTests, FreeListCompaction) {
  struct Case {
    int waiting;
    int reuses;
    size_t remaining;
    int64_t head;
  };
  // pop() advances head and leaves the used entries in place until they are worth dropping. The
  // pairs bracket two conditions: with 100 codes the cut comes at the 65th reuse, and with 200 at
  // the 101st, when more than half are used. After it head is 0 and just the waiting codes remain.
  const Case cases[] = {
      {100, 64, 100, 64}, {100, 65, 35, 0}, {200, 100, 200, 100}, {200, 101, 99, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.waiting << " waiting, " << c.reuses << " reuses");
    FreeAtomCodes codes;
    for (int i = 1; i <= c.waiting; ++i) codes.push(static_cast<uint16_t>(i));
    for (int i = 1; i <= c.reuses; ++i) ASSERT_EQ(codes.pop(), i);
    EXPECT_EQ(codes.codes.size(), c.remaining);
    EXPECT_EQ(codes.head, c.head);
  }
}

TEST(TinyAtomTests, SharedTableServesCellPayloads) {
  const auto atom = TinyAtom::lookup(std::any(std::string("https://example.org")));
  ASSERT_TRUE(atom);
  const PackedCell cell = PackedCell().withAtom(atom->code);
  EXPECT_EQ(TinyAtom::payloadString(cell), "https://example.org");
  // The cell still carries the code after the release, but the table no longer has a value for it.
  atom->release();
  EXPECT_EQ(TinyAtom::payloadString(cell), std::nullopt);
  EXPECT_EQ(TinyAtom::payloadString(PackedCell()), std::nullopt);
}

} // namespace
} // namespace vantrel
