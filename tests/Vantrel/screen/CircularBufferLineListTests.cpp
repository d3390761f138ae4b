// The line ring: push and trim, lazy blank lines, shifting, region recycling and splicing.
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/CircularBufferLineList.hpp"
#include "Vantrel/screen/ScreenHost.hpp"
#include "tests/support/LogRecorder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// The storage assertions logged while `action` runs, a line each.
template <typename Action> std::string storageAssertions(Action&& action) {
  return pellmoor::testing::LogRecorder::messagesDuring("storage", action);
}

// A buffer whose ring has `capacity` slots; lines are named by the letter in their first cell.
struct RingFixture {
  // With nullopt as the fourth argument the ring holds exactly `capacity` lines, so pushing one
  // more drops a line. Lines are four cells wide, which is also the width a blank slot reads back
  // with.
  explicit RingFixture(int64_t capacity)
      : buffer(4, capacity, 8, std::nullopt, BidiPresentationState{}) {}

  // The line is made on its own rather than through the buffer, so it has to join the buffer's
  // arena when it is pushed or spliced in; the push and splice tests check that.
  BufferLinePtr named(char name) {
    auto line = BufferLine::make(4);
    CharData data;
    data.setValue(name, 1);
    line->setCharData(0, data);
    return line;
  }
  // Pushes left to right, so the last letter is the newest line. Once the ring is full each push
  // drops the oldest: "ABCDEFG" into five slots leaves CDEFG.
  void pushAll(const std::string& names) {
    for (char name : names) ring().push(named(name));
  }
  // Reads by logical index, so the result doesn't depend on where the ring starts in its storage.
  // Only the first cell is looked at: '.' means that cell has code 0.
  std::string contents() {
    std::string out;
    for (int64_t i = 0; i < ring().count(); ++i) {
      const int32_t code = ring()[i][0].code;
      out += code == 0 ? '.' : char(code);
    }
    return out;
  }
  CircularBufferLineList& ring() { return buffer.lines(); }

  Buffer buffer;
};

// Keeps reports in call order with repeats, so a test can pin the sequence of notifications and
// not just the set of rows.
struct RecordingHost : ScreenHost {
  void reportRowChanged(int64_t index) override { reported.push_back(index); }
  std::vector<int64_t> reported;
};

TEST(CircularBufferLineListTests, PushDropsTheOldestWhenFull) {
  RingFixture f(3);
  f.pushAll("ABC");
  EXPECT_EQ(f.contents(), "ABC");
  f.pushAll("D");
  EXPECT_EQ(f.ring().count(), 3);
  EXPECT_EQ(f.contents(), "BCD");
  // Pushed lines join the buffer's arena and carry its back-reference.
  EXPECT_EQ(f.ring().lineAt(0)->arena(), f.buffer.cellArena());
  EXPECT_EQ(f.ring().lineAt(0)->owningBuffer(), &f.buffer);
}

TEST(CircularBufferLineListTests, EmptySlotsReadAsOneBlankLine) {
  RingFixture f(3);
  // Index 2 is past the count of 0 but within the capacity of 3, and still yields a line of full
  // width.
  const auto& first = f.ring().lineAt(2);
  EXPECT_EQ(first->count(), 4);
  EXPECT_FALSE(first->hasAnyContent());
  EXPECT_EQ(f.ring().lineAt(2).get(), first.get());
  // Reading a blank slot must not push anything: the count stays 0.
  EXPECT_EQ(f.ring().count(), 0);
}

TEST(CircularBufferLineListTests, TrimStartAndResizeKeepLogicalOrder) {
  RingFixture f(5);
  f.pushAll("ABCDEFG"); // holds CDEFG, start index 2
  f.ring().trimStart(2);
  EXPECT_EQ(f.contents(), "EFG");
  // Seven pushes into five slots put E in slot 4 and F and G in slots 0 and 1. The live lines
  // straddle the end of the storage here, so a resize that copied slots in physical order would
  // scramble them.
  f.ring().setMaxLength(8);
  EXPECT_EQ(f.ring().capacity(), 8);
  EXPECT_EQ(f.contents(), "EFG");
  // Three lines plus five fill the eight slots exactly, which shows that the added capacity is
  // usable before anything is dropped.
  f.pushAll("HIJKL");
  EXPECT_EQ(f.contents(), "EFGHIJKL");
  f.ring().trimStart(5);
  f.ring().setMaxLength(3);
  EXPECT_EQ(f.contents(), "JKL");
}

TEST(CircularBufferLineListTests, ShiftElementsChecks) {
  struct Case {
    int64_t start, count, offset;
    const char* message;
  };
  // Each row breaks one precondition. Start 4 equals the count, so it is already out of range. In
  // the last row 1 + -1 gives 0, which is refused, while the accepted shift further down lands on
  // 2 + -1 = 1.
  const Case cases[] = {
      {0, -1, 1, "Assertion at start=0 count=-1 offset=1: count < 0\n"},
      {-1, 1, 1, "Assertion at start=-1 count=1 offset=1: start < 0\n"},
      {4, 1, 1, "Assertion at start=4 count=1 offset=1: start >= self.count\n"},
      {1, 1, -1, "Assertion at start=1 count=1 offset=-1: start+offset <= 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RingFixture f(6);
    f.pushAll("ABCD");
    // A refused shift must both log its reason and return false. The ring is new for each case, so
    // finding ABCD afterwards proves that nothing moved.
    EXPECT_EQ(storageAssertions(
                  [&] { EXPECT_FALSE(f.ring().shiftElements(c.start, c.count, c.offset)); }),
              c.message);
    EXPECT_EQ(f.contents(), "ABCD");
  }
  RingFixture f(6);
  f.pushAll("ABCD");
  // C and D move from indices 2 and 3 to 1 and 2, overwriting B. The count stays 4, so index 3 is
  // not cleared and the caller has to put something else there.
  EXPECT_TRUE(f.ring().shiftElements(2, 2, -1));
  EXPECT_EQ(f.contents(), "ACDD"); // the vacated slot still names the last line
}

TEST(CircularBufferLineListTests, ShiftElementsForwardGrowsOrDrops) {
  RingFixture growing(6);
  growing.pushAll("ABCD");
  // The moved block ends at 2 + 2 + 2 = 6, past the count of 4, so the count grows to 6. Indices 2
  // and 3 keep C and D beside their copies at 4 and 5.
  EXPECT_TRUE(growing.ring().shiftElements(2, 2, 2));
  EXPECT_EQ(growing.ring().count(), 6);
  EXPECT_EQ(growing.contents(), "ABCDCD");

  RingFixture full(4);
  full.pushAll("ABCD");
  // The same shift again needs six lines but only four fit, so the excess of two comes off the
  // front: ABCDCD becomes CDCD.
  EXPECT_TRUE(full.ring().shiftElements(2, 2, 2));
  EXPECT_EQ(full.ring().count(), 4);
  EXPECT_EQ(full.contents(), "CDCD"); // the two oldest lines were dropped
}

TEST(CircularBufferLineListTests, RecycleRegionLine) {
  RingFixture f(5);
  f.pushAll("ABCDEFG");          // CDEFG with a wrapped physical layout
  auto top = f.ring().lineAt(1); // D
  // Gives the line images and a mark so that the checks after recycling have something to see
  // cleared.
  top->setImages(BufferLine::ImageList{});
  top->addSemanticMark(SemanticPromptKind::initial, 0, 1);
  // Read after the edits above, so the later comparison with generation + 1 measures the recycling
  // alone.
  const uint64_t generation = top->generation();
  BidiPresentationState rtl;
  rtl.fallbackDirection = BidiDirection::rightToLeft;
  // The region 1 to 4 is inclusive: D leaves index 1, E, F and G move up one, and D's object comes
  // back blank at index 4. C lies outside the region and stays.
  const auto result = f.ring().recycleRegionLine(1, 4, PackedCell(), true, rtl);
  // The result has three states: nullopt for a refused region, true when lines moved, and false
  // when the line was cleared where it stood.
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(f.contents(), "CEFG.");
  const auto& recycled = f.ring().lineAt(4);
  EXPECT_EQ(recycled.get(), top.get()); // the same object, cleared in place
  EXPECT_EQ(recycled->recycleGeneration(), 1u);
  EXPECT_EQ(recycled->generation(), generation + 1);
  EXPECT_TRUE(recycled->isWrapped());
  EXPECT_EQ(recycled->bidiState(), rtl);
  EXPECT_TRUE(recycled->semanticMarks().empty());
  EXPECT_FALSE(recycled->hasImages());
  EXPECT_EQ(recycled->usedLength(), 0);

  // top == bottom clears in place without moving.
  const auto same = f.ring().recycleRegionLine(0, 0, PackedCell(), false, BidiPresentationState{});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(f.contents(), ".EFG.");

  // Bottom is an inclusive index, so 5 is already out of range for five lines.
  EXPECT_EQ(storageAssertions([&] {
              EXPECT_EQ(
                  f.ring().recycleRegionLine(1, 5, PackedCell(), false, BidiPresentationState{}),
                  std::nullopt);
            }),
            "Assertion at top=1 bottom=5: bottom >= count\n");
  EXPECT_EQ(storageAssertions([&] {
              EXPECT_EQ(
                  f.ring().recycleRegionLine(3, 2, PackedCell(), false, BidiPresentationState{}),
                  std::nullopt);
            }),
            "Assertion at top=3 bottom=2: bottom < top\n");
}

TEST(CircularBufferLineListTests, SpliceIntoFullRing) {
  RingFixture f(8);
  f.pushAll("ABCDEFGH");
  RecordingHost host;
  const std::vector<BufferLinePtr> lines = {f.named('x'), f.named('y')};
  // Inserting before F makes ABCDExyFGH, ten lines for eight slots, so A and B are dropped from
  // the front.
  f.ring().splice(5, 0, lines, &host);
  EXPECT_EQ(f.ring().count(), 8);
  EXPECT_EQ(f.contents(), "CDExyFGH");
  // Indices are those before the trim: F, G and H are reported at their new places from the last
  // down (9, 8, 7), then the inserted lines at 5 and 6. After the trim x is at index 3.
  EXPECT_EQ(host.reported, (std::vector<int64_t>{9, 8, 7, 5, 6}));
  EXPECT_EQ(f.ring().lineAt(3)->arena(), f.buffer.cellArena());
}

TEST(CircularBufferLineListTests, SpliceDeletesAndInserts) {
  RingFixture f(8);
  f.pushAll("ABCDEF");
  RecordingHost host;
  const std::vector<BufferLinePtr> lines = {f.named('x')};
  f.ring().splice(1, 2, lines, &host);
  EXPECT_EQ(f.contents(), "AxDEF");
  // The deletion comes first and reports D, E and F closing up at 1, 2, 3. The insertion then
  // moves them down again, reported as 4, 3, 2, and ends with the new line at 1, so some rows are
  // reported twice.
  EXPECT_EQ(host.reported, (std::vector<int64_t>{1, 2, 3, 4, 3, 2, 1}));
}

TEST(CircularBufferLineListTests, ImageCountFollowsPushAndReset) {
  RingFixture f(4);
  auto withImages = f.named('i');
  // Even an empty list marks the line as having images: the count below is 2 for the two lines
  // given one, and the plain line adds nothing.
  withImages->setImages(BufferLine::ImageList{});
  f.ring().push(withImages);
  f.ring().push(f.named('p'));
  auto another = f.named('j');
  another->setImages(BufferLine::ImageList{});
  f.ring().push(another);
  EXPECT_EQ(f.buffer.linesWithImagesCount(), 2);
  EXPECT_TRUE(f.buffer.hasAnyImages());
  // Reset has to take the discarded lines out of the buffer's image count as well, or the buffer
  // would go on claiming images it no longer holds.
  f.ring().reset(4);
  EXPECT_EQ(f.buffer.linesWithImagesCount(), 0);
  EXPECT_EQ(f.ring().count(), 0);
  EXPECT_EQ(f.ring().storageSlots().size(), 4u);
  // Storage keeps its four slots but they hold null, not blank lines; it is lineAt that supplies a
  // blank for an empty slot.
  EXPECT_EQ(f.ring().storageSlots()[0], nullptr);
}

} // namespace
} // namespace vantrel
