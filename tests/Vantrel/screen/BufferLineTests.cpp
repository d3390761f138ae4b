// Line editing: wide-pair repair, used range, marks and the exact generation steps.
#include "Vantrel/screen/BufferLine.hpp"
#include "tests/Vantrel/screen/LineText.hpp"
#include "tests/support/LogRecorder.hpp"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace vantrel {
namespace {

// The storage assertions logged while `action` runs, a line each.
template <typename Action> std::string storageAssertions(Action&& action) {
  return pellmoor::testing::LogRecorder::messagesDuring("storage", action);
}

// Generation rises by 1 for edits to the content and by this step for changes such as marks,
// render mode or a resize that touches only zero cells. The expected deltas below are sums of the
// two.
constexpr uint64_t kMeta = BufferLine::metadataStep;

using test::put;

// One character per column: the letter, "W" and "_" for a wide pair, "." for an empty cell.
std::string render(const BufferLine& line) {
  return test::cells(line);
}

// A blank that still counts as content because of its style, unlike a null cell.
CharData boldSpace() {
  CharData data;
  data.code = ' ';
  data.attribute.style.insert(CharacterStyle::bold);
  return data;
}

TEST(BufferLineTests, NewLineUsedRange) {
  BufferLine plain(80);
  EXPECT_EQ(plain.usedLength(), 0);
  // An unused line has its start at the width and its end at 0, so the first write can set both by
  // taking a minimum and a maximum. usedLength is the end column of the range, exclusive, not a
  // number of cells.
  EXPECT_EQ(plain.usedStart(), 80);
  EXPECT_EQ(plain.tailBlankCell().rawValue, 0u);
  EXPECT_EQ(plain.generation(), 0u);
  // A fill that is not the zero cell makes the whole line used from the beginning.
  BufferLine bold(80, boldSpace());
  EXPECT_EQ(bold.usedLength(), 80);
  EXPECT_EQ(bold.usedStart(), 0);
  EXPECT_FALSE(plain.hasAnyContent());
  EXPECT_TRUE(bold.hasAnyContent());
}

TEST(BufferLineTests, InsertAndDeleteCells) {
  enum class Op { insert, remove };
  struct Case {
    const char* name;
    int64_t cols;
    const char* initial;
    Op op;
    int64_t pos;
    int64_t n;
    int64_t rightMargin;
    const char* expected;
    uint64_t generationDelta;
  };
  // The right margin is the last column that moves: inserting 3 at column 2 with margin 5 pushes c
  // to column 5, drops d to f and leaves g onwards alone. A position past the end wraps, 13
  // becoming 3 on ten columns. A delta of 2 means a wide pair was cut: with W on columns 4 and 5,
  // an insert at 5 first blanks both halves as a step of its own, then shifts.
  const std::array cases = {
      Case{"insert shifts right", 10, "abcdefghij", Op::insert, 2, 3, 9, "ab...cdefg", 1},
      Case{"insert inside margin", 10, "abcdefghij", Op::insert, 2, 3, 5, "ab...cghij", 1},
      Case{"insert splits wide pair at pos", 10, "abcdWghij", Op::insert, 5, 2, 9, "abcd....gh", 2},
      Case{"insert past margin wraps pos", 10, "abcdefghij", Op::insert, 13, 1, 9, "abc.defghi", 1},
      Case{"insert more than remains", 10, "abcdefghij", Op::insert, 7, 5, 9, "abcdefg...", 1},
      Case{"delete shifts left", 10, "abcdefghij", Op::remove, 2, 3, 9, "abfghij...", 1},
      Case{"delete splits wide pair at pos+n", 10, "abcWfghij", Op::remove, 2, 2, 9, "ab.fghij..",
           2},
      Case{"delete more than remains", 10, "abcdefghij", Op::remove, 7, 10, 9, "abcdefg...", 1},
      Case{"delete inside margin", 10, "abcdefghij", Op::remove, 1, 2, 5, "adef..ghij", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferLine line(c.cols);
    put(line, 0, c.initial);
    const uint64_t before = line.generation();
    const int64_t result = c.op == Op::insert
                               ? line.insertCells(c.pos, c.n, c.rightMargin, CharData::null())
                               : line.deleteCells(c.pos, c.n, c.rightMargin, CharData::null());
    // The result is the line's width, also when the margin lies inside the line.
    EXPECT_EQ(result, c.cols);
    EXPECT_EQ(render(line), c.expected);
    EXPECT_EQ(line.generation() - before, c.generationDelta);
    EXPECT_EQ(line.usedStart(), 0);
    EXPECT_EQ(line.usedLength(), c.cols);
  }
}

TEST(BufferLineTests, WideCharacterStraddlingTheMarginLosesBothHalves) {
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "insert" : "delete");
    // The pair sits on columns 79 and 80 while the margin is 79, so only its first half is in the
    // region that moves. Shifting that half alone would leave an orphaned second half at column
    // 80, outside the region, so both must be cleared.
    BufferLine line(81);
    put(line, 79, "W");
    if (insert) {
      line.insertCells(0, 1, 79, CharData::null());
    } else {
      line.deleteCells(0, 1, 79, CharData::null());
    }
    EXPECT_EQ(line.packedCell(79).widthCode(), 0);
    EXPECT_EQ(line.packedCell(80).widthCode(), 0);
    EXPECT_FALSE(line.arena()->hasCharacter(line.packedCell(80)));
  }
}

TEST(BufferLineTests, SplitAndRepairWidePairs) {
  BufferLine line(6);
  put(line, 0, "aWbc");
  uint64_t g = line.generation();
  line.splitWideCharacter(1); // cell 0 is narrow: nothing
  EXPECT_EQ(line.generation(), g);
  // Column 2 is the second half of W. Naming that half blanks both columns, 1 and 2, in a single
  // step.
  line.splitWideCharacter(2);
  EXPECT_EQ(render(line), "a..bc.");
  EXPECT_EQ(line.generation(), g + 1);

  put(line, 1, "W");
  // Taken again because putting the pair back moved the generation.
  g = line.generation();
  // Overwriting column 2 (the spacer) breaks the first half at column 1.
  const PackedCell oldStart = line.packedCell(2);
  // The repair is given the cells that stood at the edges before a write, since afterwards they
  // could no longer show that a pair was cut. Here nothing is really overwritten, so column 2
  // still renders as "_" and only the stranded first half at column 1 is blanked.
  line.repairWideEdges(2, oldStart, 2, oldStart, line.count());
  EXPECT_EQ(render(line), "a._bc.");
  EXPECT_EQ(line.generation(), g + 1);
  // Column 4 holds a narrow c, so there is nothing to heal and the generation must not move.
  line.repairWideEdges(4, line.packedCell(4), 4, line.packedCell(4), line.count());
  EXPECT_EQ(line.generation(), g + 1);
}

TEST(BufferLineTests, FillsWidenTheUsedRange) {
  BufferLine line(20);
  // The end column is exclusive: columns 5 to 7 are written.
  line.replaceCells(5, 8, boldSpace());
  EXPECT_EQ(line.usedStart(), 5);
  EXPECT_EQ(line.usedLength(), 8);
  EXPECT_EQ(line.generation(), 1u);
  // This overload takes a start and a count and returns the column after the fill, 12 + 3 = 15.
  // The used range is one span, so it now runs from 5 to 15 and includes the untouched columns 8
  // to 11.
  EXPECT_EQ(line.fill(boldSpace(), 12, 3), 15);
  EXPECT_EQ(line.usedStart(), 5);
  EXPECT_EQ(line.usedLength(), 15);
  // The end is clipped from 40 to the width, 20.
  line.replaceCells(18, 40, boldSpace());
  EXPECT_EQ(line.usedLength(), 20);
  // Filling the whole line marks all of it as used, even with null cells, so a full used range
  // does not imply content. Recycling, tested next, leaves the range empty instead.
  line.fill(CharData::null());
  EXPECT_EQ(line.usedStart(), 0);
  EXPECT_EQ(line.usedLength(), 20);
  EXPECT_EQ(line.generation(), 4u);
  EXPECT_FALSE(line.hasAnyContent());
}

// Recycling leaves every cell the fill: only the used range when the rest already is (runs of
// odd and even length at odd and even columns), the whole line otherwise.
TEST(BufferLineTests, RecycleFillsEveryCell) {
  // Differs from the line's blank only in its attribute, which is enough to rule out the shortcut
  // of refilling just the used range.
  const PackedCell marked = PackedCell::make({.attributeId = 5});
  struct Case {
    int64_t width, start, end;
    bool sameFill;
  };
  // With the same fill, the cells outside start to end already hold it. With a new fill they do
  // not: in the last case one cell is used, yet the other seven must change as well.
  for (const Case& c :
       {Case{7, 1, 4, true}, Case{7, 2, 4, true}, Case{8, 3, 4, true}, Case{7, 0, 7, true},
        Case{8, 0, 8, true}, Case{7, 2, 5, false}, Case{8, 1, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << " columns, used " << c.start << "-" << c.end
                                    << (c.sameFill ? "" : ", a new fill"));
    BufferLine line(c.width);
    // These writes make the used range exactly start to end.
    for (int64_t col = c.start; col < c.end; ++col) line.setLetterCell(col, 'x', PackedCell());
    const PackedCell fill = c.sameFill ? line.tailBlankCell() : marked;
    line.recycle(fill, false, {});
    for (int64_t col = 0; col < c.width; ++col) EXPECT_EQ(line.packedCell(col), fill) << col;
    // The fill becomes the line's blank, so the range is empty even when the fill carries an
    // attribute.
    EXPECT_EQ(line.usedLength(), 0);
  }
}

// The bulk byte store gives the cells one store per cell would, clipped to the line, with one
// generation step for the run, whatever the run's length: the cells around it stay untouched.
TEST(BufferLineTests, ByteCellsStoreARunWithOneStep) {
  // The payload here must not show up in the result: each byte replaces it, while attribute, atom
  // and semantic code are carried over to the cells.
  const PackedCell cellTemplate =
      PackedCell::make({.payload = 0x1234, .attributeId = 7, .atom = 3, .semanticCode = 2});
  const std::array<uint8_t, 12> bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  constexpr int64_t width = 16;
  struct Case {
    int64_t col;
    size_t length;
    int64_t usedStart;
    int64_t usedLength;
    uint64_t generation;
  };
  // A run of 4 at column 14 keeps two cells and ends at 16. One starting at 16 stores nothing, so
  // the used range stays empty and the generation stays 0. Lengths 7, 8 and 9 would expose a
  // mistake at the edge of a store that handles eight cells at once.
  for (const Case& c : {Case{3, 4, 3, 7, 1}, Case{14, 4, 14, 16, 1}, Case{16, 4, 16, 0, 0},
                        Case{5, 1, 5, 6, 1}, Case{5, 7, 5, 12, 1}, Case{5, 8, 5, 13, 1},
                        Case{5, 9, 5, 14, 1}, Case{2, 12, 2, 14, 1}, Case{9, 12, 9, 16, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.col << " " << c.length);
    BufferLine line(width);
    line.setByteCells(c.col, std::span(bytes).first(c.length), cellTemplate);
    for (int64_t col = 0; col < width; ++col) {
      // Position within the run; negative before it, and at least the length after it.
      const int64_t i = col - c.col;
      const PackedCell expected = i >= 0 && i < static_cast<int64_t>(c.length)
                                      ? PackedCell::make({.payload = bytes[static_cast<size_t>(i)],
                                                          .attributeId = 7,
                                                          .atom = 3,
                                                          .semanticCode = 2})
                                      : PackedCell{};
      EXPECT_EQ(line.packedCell(col).rawValue, expected.rawValue) << col;
    }
    EXPECT_EQ(line.usedStart(), c.usedStart);
    EXPECT_EQ(line.usedLength(), c.usedLength);
    EXPECT_EQ(line.generation(), c.generation);
  }
}

TEST(BufferLineTests, ResizeGenerationAndMarks) {
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
    bool content;
    bool boldFill;
    uint64_t delta;
  };
  // The step depends on what the resize adds or cuts, not on its direction: zero cells cost a
  // metadata step, styled fill or lost content costs 1, and an unchanged width costs nothing.
  const std::array cases = {
      Case{"grow with zero fill", 80, 100, true, false, kMeta},
      Case{"grow with styled fill", 80, 100, false, true, 1},
      Case{"shrink cutting only zero cells", 80, 40, false, false, kMeta},
      Case{"shrink cutting content", 80, 40, true, false, 1},
      Case{"same width", 80, 80, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferLine line(c.from);
    // The letter goes in the last column so that any shrink has to cut it.
    if (c.content) put(line, c.from - 1, "z");
    const uint64_t before = line.generation();
    line.resize(c.to, c.boldFill ? boldSpace() : CharData::null());
    EXPECT_EQ(line.count(), c.to);
    EXPECT_EQ(line.generation() - before, c.delta);
    // The used range ends at the new width afterwards, even for a line that held only zero cells.
    EXPECT_EQ(line.usedLength(), c.to);
  }

  BufferLine marked(80);
  // A mark past the new end is kept and moved to the last column, 40 - 1 = 39, rather than
  // dropped.
  marked.addSemanticMark(SemanticPromptKind::initial, 60, 3);
  const uint64_t before = marked.generation();
  marked.resize(40, CharData::null());
  ASSERT_EQ(marked.semanticMarks().size(), 1u);
  EXPECT_EQ(marked.semanticMarks()[0].column, 39);
  EXPECT_EQ(marked.generation() - before, 2 * kMeta); // clamped marks, then zero-only cut
}

// A made line keeps its cells in its own block until it grows past it; a line built directly
// keeps them apart. Both must keep their cells through every width change.
TEST(BufferLineTests, ResizeKeepsCellsWhereverTheyLive) {
  // Cutting to 3 loses d to f for good: growing to 5 must show blanks, not old letters that may
  // still lie in the block.
  const std::array<std::pair<int64_t, const char*>, 5> steps = {{
      {3, "abc"},
      {5, "abc.."},     // back within the block
      {9, "abc......"}, // past it
      {4, "abc."},      // into the block again
      {6, "abc..."},
  }};
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "made" : "built");
    // Must stay alive for the whole pass, since `line` below is only a reference into it.
    BufferLinePtr owner = made ? BufferLine::make(6) : nullptr;
    BufferLine built(6);
    BufferLine& line = made ? *owner : built;
    put(line, 0, "abcdef");
    for (const auto& [cols, expected] : steps) {
      SCOPED_TRACE(cols);
      line.resize(cols, CharData::null());
      EXPECT_EQ(render(line), expected);
      EXPECT_EQ(line.cells().size(), static_cast<size_t>(cols));
    }
  }
  // The constructor caps the width instead of failing.
  BufferLine huge(BufferLine::maximumColumns + 10);
  EXPECT_EQ(huge.count(), BufferLine::maximumColumns);
}

TEST(BufferLineTests, ResizeToFitMovesOnlyALineNobodyElseHolds) {
  BufferLinePtr line = BufferLine::make(6);
  put(*line, 0, "abcdef");
  line->addSemanticMark(SemanticPromptKind::initial, 5, 3);
  line->setIsWrapped(true);
  const uint64_t identity = line->renderIdentity();
  const uint64_t before = line->generation();

  // Held twice: resized where it is.
  BufferLinePtr other = line;
  // The caller's reference is moved in, so `other` is the second holder. It must see the new
  // width, which is why the line may not be replaced by another object here.
  BufferLinePtr same = BufferLine::resizeToFit(std::move(line), 9, CharData::null());
  EXPECT_EQ(same.get(), other.get());
  EXPECT_EQ(render(*same), "abcdef...");

  // Held once: moves into a block of the new width with its identity and state.
  other.reset();
  // With `other` released, moving `same` in leaves a single holder. Passing a copy would make two
  // again, and the line would be resized in place.
  BufferLinePtr moved = BufferLine::resizeToFit(std::move(same), 4, CharData::null());
  EXPECT_EQ(render(*moved), "abcd");
  EXPECT_EQ(moved->renderIdentity(), identity);
  EXPECT_TRUE(moved->isWrapped());
  ASSERT_EQ(moved->semanticMarks().size(), 1u);
  // Clamped from column 5 to the last column, 4 - 1 = 3.
  EXPECT_EQ(moved->semanticMarks()[0].column, 3);
  // Zero-only growth, then a cut through content plus the clamped mark.
  EXPECT_EQ(moved->generation() - before, kMeta + 1 + kMeta);
  put(*moved, 3, "z");
  EXPECT_EQ(render(*moved), "abcz");
}

TEST(BufferLineTests, SemanticMarks) {
  BufferLine line(20);
  line.addSemanticMark(SemanticPromptKind::initial, 10, 1);
  EXPECT_EQ(line.generation(), kMeta);
  line.addSemanticMark(SemanticPromptKind::right, 2, 1); // appended, then re-sorted
  EXPECT_EQ(line.generation(), 3 * kMeta);
  line.addSemanticMark(SemanticPromptKind::initial, 15, 2); // replaces the earlier initial mark
  ASSERT_EQ(line.semanticMarks().size(), 2u);
  // Marks are ordered by column, so the right prompt at 2 comes first and the replacement at 15
  // second.
  EXPECT_EQ(line.semanticMarks()[1], (SemanticMark{SemanticPromptKind::initial, 15, 2}));

  BufferLine shifted(20);
  shifted.addSemanticMark(SemanticPromptKind::initial, 10, 1);
  // The arguments are the lowest column, the shift and the highest column; results are clamped to
  // that range. Here 10 + 5 = 15 becomes 12, and in the next call 12 - 20 = -8 becomes 4.
  shifted.shiftSemanticMarks(0, 5, 12);
  EXPECT_EQ(shifted.semanticMarks()[0].column, 12);
  shifted.shiftSemanticMarks(4, -20, 12);
  EXPECT_EQ(shifted.semanticMarks()[0].column, 4);
  const uint64_t g = shifted.generation();
  shifted.shiftSemanticMarks(5, 3, 12); // mark outside the range: unchanged, no store
  EXPECT_EQ(shifted.generation(), g);
}

TEST(BufferLineTests, ContentQueries) {
  BufferLine line(20);
  put(line, 10, "W");
  // The trimmed length counts both columns of the pair, 10 + 2; the second one reports width 0.
  EXPECT_EQ(line.getTrimmedLength(), 12);
  EXPECT_EQ(line.getWidth(10), 2);
  EXPECT_EQ(line.getWidth(11), 0);

  BufferLine colored(20);
  CharData blank;
  // A background without a character: trimming text ignores the cell, but the content queries must
  // count it because it is visible.
  blank.attribute.bg = Attribute::Color::ansi256(4);
  colored.setCharData(3, blank);
  EXPECT_EQ(colored.getTrimmedLength(), 0);
  EXPECT_TRUE(colored.hasAnyContent());
  EXPECT_TRUE(colored.hasContent(3));
  EXPECT_FALSE(colored.hasContent(4));

  BufferLine text(10);
  put(text, 0, "ab");
  EXPECT_EQ(text.translateToString(true), "ab");
  // Without trimming, an unwritten cell yields a NUL rather than a space.
  EXPECT_EQ(text.translateToString(false, 0, 3), std::string("ab") + '\0');
  // Replaces the text of single cells. Casting the payload to char works only because this line
  // holds plain ASCII.
  auto dots = [](PackedCell cell) {
    return cell.payload() == 0 ? std::string(".") : std::string(1, char(cell.payload()));
  };
  EXPECT_EQ(text.translateToString(false, 0, 4, false, dots), "ab..");

  BufferLine wide(10);
  put(wide, 0, "aWb");
  // The last argument skips the second column of a pair, also when the range starts on it, as in
  // the call from column 2. The literal is split because b is a hex digit and would otherwise join
  // the \xAD escape.
  EXPECT_EQ(wide.translateToString(true, 0, -1, true), "a\xE4\xB8\xAD"
                                                       "b");
  EXPECT_EQ(wide.translateToString(true, 2, -1, true), "b");
  auto textOrDot = [&wide](PackedCell cell) {
    return wide.arena()->hasCharacter(cell) ? wide.arena()->text(cell) : std::string(".");
  };
  // Without skipping, the second half reaches the callback as a cell with no character and shows
  // up as a dot.
  EXPECT_EQ(wide.translateToString(true, 0, -1, false, nullptr, textOrDot), "a\xE4\xB8\xAD.b");
}

TEST(BufferLineTests, OutOfRangeWriteIsClampedAndReported) {
  BufferLine line(80);
  CharData data;
  data.setValue('q', 1);
  // The write is moved to the last column, 79, rather than dropped, and is logged once.
  const std::string output = storageAssertions([&] { line.setCharData(200, data); });
  EXPECT_EQ(output, "BufferLine: You passed an index out of range, adjusting to prevent crash, but "
                    "you should debug\n");
  EXPECT_EQ(line[79].code, 'q');
  EXPECT_EQ(line[500].code, 'q'); // reads clamp silently
  EXPECT_EQ(line.usedLength(), 80);
  EXPECT_EQ(line.usedStart(), 79);
}

TEST(BufferLineTests, CopyWholeLineBetweenArenas) {
  BufferLine source(10);
  put(source, 0, "aW");
  CharData styled;
  styled.assignCharacter("e\xCC\x81", 1);
  styled.attribute.fg = Attribute::Color::trueColor(1, 2, 3);
  source.setCharData(5, styled);
  source.setIsWrapped(true);
  source.addSemanticMark(SemanticPromptKind::initial, 1, 4);
  source.setSemanticHardContinuationGroup(4);

  BufferLine target(5);
  // The arenas must differ for this test to mean anything: packed cells refer to attributes and
  // clusters by way of their own arena, so a raw copy would resolve to the wrong entries.
  ASSERT_NE(source.arena(), target.arena());
  target.copyFrom(source);
  EXPECT_EQ(target.count(), 10);
  // Compares decoded cells, since the raw values may differ between arenas. The target also took
  // the source's width, growing from 5 to 10.
  EXPECT_EQ(target.getData(), source.getData());
  EXPECT_TRUE(target.isWrapped());
  EXPECT_EQ(target.semanticMarks(), source.semanticMarks());
  EXPECT_EQ(target.semanticHardContinuationGroup(), 4u);
  // wrap +1, marks +meta, group +meta, the copy itself +1
  EXPECT_EQ(target.generation(), 2 + 2 * kMeta);

  // The tail keeps its attribute across arenas.
  CharData redBlank;
  redBlank.attribute.bg = Attribute::Color::defaultInvertedColor();
  BufferLine invertedTail(4, redBlank);
  BufferLine other(4);
  ASSERT_EQ(invertedTail.tailBlankCell(), invertedTail.packedCell(0));
  other.copyFrom(invertedTail);
  // Compared as an attribute because ids from two arenas cannot be compared directly.
  EXPECT_EQ(other.arena()->cellAttribute(other.tailBlankCell()), redBlank.attribute);
}

TEST(BufferLineTests, CopyRangeMovesMarksAndContinuationGroup) {
  auto arena = CellArena::make();
  auto source = BufferLine::make(10, PackedCell(), false, BidiPresentationState{}, arena);
  auto target = BufferLine::make(10, PackedCell(), false, BidiPresentationState{}, arena);
  put(*source, 0, "abcdefghij");
  source->addSemanticMark(SemanticPromptKind::initial, 2, 7);
  source->setSemanticHardContinuationGroup(7);
  const uint64_t sourceBefore = source->generation();

  // The arguments are source column, target column and count. Marks and the continuation group
  // move rather than being copied: the source loses them, at one metadata step for each.
  target->copyFrom(*source, 0, 0, 10);
  EXPECT_EQ(render(*target), "abcdefghij");
  ASSERT_EQ(target->semanticMarks().size(), 1u);
  EXPECT_EQ(target->semanticMarks()[0].column, 2);
  EXPECT_TRUE(source->semanticMarks().empty());
  EXPECT_EQ(target->semanticHardContinuationGroup(), 7u);
  EXPECT_EQ(source->semanticHardContinuationGroup(), std::nullopt);
  EXPECT_EQ(source->generation() - sourceBefore, 2 * kMeta);
  EXPECT_EQ(target->generation(), 1 + 2 * kMeta);

  // A partial copy within one line shifts the mark with the cells.
  target->copyFrom(*target, 0, 4, 5);
  // Source columns 0-4 overlap target columns 4-8. Column 8 must get the original e, although
  // column 4 has been overwritten with a by then in a plain left-to-right copy.
  EXPECT_EQ(render(*target), "abcdabcdej");
  ASSERT_EQ(target->semanticMarks().size(), 1u);
  // The mark moves by the same 4 columns as the cells, from 2 to 6.
  EXPECT_EQ(target->semanticMarks()[0].column, 6);
}

TEST(BufferLineTests, SnapshotCopyDropsMetadata) {
  BufferLine live(8);
  put(live, 0, "hi");
  live.addSemanticMark(SemanticPromptKind::initial, 0, 1);
  live.setRenderMode(BufferLine::RenderLineMode::doubleWidth);
  live.setImages(BufferLine::ImageList{});
  // Made after the cells were written, so what they refer to is already in the snapshot.
  auto snapshotArena = CellArena::makeSnapshotCopy(*live.arena());
  BufferLine row(8);
  row.copyFrom(live, snapshotArena);
  EXPECT_EQ(row.arena(), snapshotArena);
  EXPECT_EQ(render(row), "hi......");
  EXPECT_TRUE(row.semanticMarks().empty());
  EXPECT_EQ(row.renderMode(), BufferLine::RenderLineMode::doubleWidth);
  EXPECT_FALSE(row.hasImages());
  EXPECT_EQ(row.generation(), kMeta + 1); // render mode, then the copy
}

TEST(BufferLineTests, MoveToArenaKeepsCellsAndGeneration) {
  BufferLine line(6);
  CharData colored;
  colored.setValue('x', 1);
  colored.attribute.fg = Attribute::Color::ansi256(200);
  line.setCharData(2, colored);
  // Decoded cells, because moving may give the same attribute another id in the new arena.
  const auto before = line.getData();
  const uint64_t generation = line.generation();
  auto arena = CellArena::make();
  line.moveToArena(arena);
  EXPECT_EQ(line.arena(), arena);
  EXPECT_EQ(line.getData(), before);
  // Nothing visible changed, so the move must not count as an edit.
  EXPECT_EQ(line.generation(), generation);
}

TEST(BufferLineTests, ClearSemanticContentKeepsOutput) {
  BufferLine line(7);
  // Puts each code in the column of the same number.
  for (uint8_t code = 0; code <= 6; ++code) {
    CharData data;
    data.setValue('a' + code, 1);
    data.semanticContentCode = code;
    line.setCharData(code, data);
  }
  const uint64_t before = line.generation();
  line.clearSemanticContent();
  for (int64_t col = 0; col < 6; ++col) EXPECT_EQ(line.packedCell(col).semanticCode(), 0);
  EXPECT_EQ(line.packedCell(6).semanticCode(), 6);
  // Codes 1 to 5 are cleared at one step per changed cell. Column 0 was already clear and column 6
  // is left alone, so neither adds a step.
  EXPECT_EQ(line.generation() - before, 5u);
}

TEST(BufferLineTests, CopiesGetANewIdentity) {
  BufferLine line(4);
  put(line, 0, "ab");
  line.setIsWrapped(true);
  auto copy = BufferLine::copyOf(line);
  // The copy's generation starts again at 0, so a generation says something only together with the
  // line's identity.
  EXPECT_NE(copy->renderIdentity(), line.renderIdentity());
  EXPECT_EQ(copy->arena(), line.arena());
  EXPECT_EQ(render(*copy), "ab..");
  EXPECT_TRUE(copy->isWrapped());
  EXPECT_EQ(copy->generation(), 0u);
}

// Writers skip looking for a wide pair to heal on a line that says it holds no second half of
// one, so no edit may leave such a half behind that flag. Random edits from every writer, each
// checked; the writers of one-column cells and whole-line fills keep the line clear.
TEST(BufferLineTests, LinesClearOfTrailingHalvesSaySoTruly) {
  // Reads the cells themselves, independently of the flag. Width code 1 is the first half of a
  // pair, so only higher codes count.
  const auto holdsTrailingHalf = [](const BufferLine& line) {
    for (const PackedCell cell : line.cells())
      if (cell.widthCode() >= 2) return true;
    return false;
  };
  BufferLine wideSource(12);
  put(wideSource, 0, "aWbWcWdWe");
  BufferLinePtr sameArenaSource = BufferLine::copyOf(wideSource);
  const PackedCell wideFirst = wideSource.packedCell(1);
  const PackedCell wideSecond = wideSource.packedCell(2);
  const std::array<uint8_t, 12> letters = {'a', 'b', 'c', 'd', 'e', 'f',
                                           'g', 'h', 'i', 'j', 'k', 'l'};

  BufferLine line(12);
  EXPECT_FALSE(line.mayHoldTrailingHalf());
  line.setLetterCell(3, 'x', PackedCell());
  line.setByteCells(0, std::span(letters).first(1), PackedCell());
  line.setByteCells(1, std::span(letters).first(5), PackedCell());
  line.setByteCells(0, letters, PackedCell());
  line.fillRange(2, 5, PackedCell());
  line.fillCells(PackedCell(), 6, 3);
  EXPECT_FALSE(line.mayHoldTrailingHalf()) << "one-column writes";
  put(line, 4, "W");
  // The flag is one-sided: true means a half may be present, false promises that there is none.
  EXPECT_TRUE(line.mayHoldTrailingHalf());
  line.fill(PackedCell());
  EXPECT_FALSE(line.mayHoldTrailingHalf()) << "a whole-line fill";
  put(line, 4, "W");
  line.recycle(PackedCell(), false, {});
  EXPECT_FALSE(line.mayHoldTrailingHalf()) << "a recycled line";

  // A fixed seed makes a failing round repeatable with the same standard library; the distribution
  // may map the numbers differently in another one.
  std::mt19937 random(11);
  // Gives 0 to n - 1, so n must be at least 1. The line stays at least 8 columns wide under the
  // resize below, which keeps count() - 1 valid as an argument.
  const auto below = [&](int64_t n) {
    return std::uniform_int_distribution<int64_t>(0, n - 1)(random);
  };
  const std::shared_ptr<CellArena> otherArena = CellArena::make();
  const std::vector<std::pair<const char*, std::function<void(BufferLine&)>>> edits = {
      {"wide pair", [&](BufferLine& l) { put(l, below(l.count() - 1), "W"); }},
      {"letter", [&](BufferLine& l) { l.setLetterCell(below(l.count()), 'q', PackedCell()); }},
      {"byte run",
       [&](BufferLine& l) {
         // The run can reach past the end of the line and relies on being clipped.
         l.setByteCells(below(l.count()), std::span(letters).first(1 + below(12)), PackedCell());
       }},
      {"range fill",
       [&](BufferLine& l) {
         const int64_t start = below(l.count());
         // The length can be 0, so an empty range is among the edits, as is one that reaches past
         // the end.
         l.fillRange(start, start + below(6), PackedCell());
       }},
      {"cell fill", [&](BufferLine& l) { l.fillCells(PackedCell(), below(l.count()), below(6)); }},
      {"whole fill", [&](BufferLine& l) { l.fill(PackedCell()); }},
      {"insert",
       [&](BufferLine& l) {
         l.insertCells(below(l.count()), 1 + below(4), l.count(), PackedCell());
       }},
      {"delete",
       [&](BufferLine& l) {
         l.deleteCells(below(l.count()), 1 + below(4), l.count(), PackedCell());
       }},
      {"range copy",
       [&](BufferLine& l) { l.copyFrom(wideSource, below(6), below(6), 1 + below(6)); }},
      {"copy in the arena", [&](BufferLine& l) { l.copyFrom(*sameArenaSource); }},
      {"copy across arenas", [&](BufferLine& l) { l.copyFrom(wideSource); }},
      {"resize", [&](BufferLine& l) { l.resize(8 + below(8), CharData::null()); }},
      {"recycle", [&](BufferLine& l) { l.recycle(PackedCell(), false, {}); }},
      {"split", [&](BufferLine& l) { l.splitWideCharacter(below(l.count())); }},
      {"move to an arena", [&](BufferLine& l) { l.moveToArena(otherArena); }},
      {"raw run",
       [&](BufferLine& l) {
         // Stops one column early so that both halves fit. Raw writes bypass the line's
         // bookkeeping, so noteWritten has to follow them; without it the flag could stay false
         // over the new second half.
         const int64_t col = below(l.count() - 1);
         l.cellsForWriting()[col] = wideFirst;
         l.cellsForWriting()[col + 1] = wideSecond;
         l.noteWritten(col, col + 2);
       }},
  };
  for (int round = 0; round < 3000; ++round) {
    const auto& [name, edit] =
        edits[static_cast<size_t>(below(static_cast<int64_t>(edits.size())))];
    edit(line);
    // Only a false flag is checked: a true one with no trailing half merely costs the writers a
    // needless look.
    if (!line.mayHoldTrailingHalf()) {
      ASSERT_FALSE(holdsTrailingHalf(line))
          << "after " << name << " in round " << round << ": " << render(line);
    }
  }
}

} // namespace
} // namespace vantrel
