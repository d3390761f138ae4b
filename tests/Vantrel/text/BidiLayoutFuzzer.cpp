// libFuzzer entry point: bytes fed to a small terminal, then every row of its buffer laid out
// and turned into text runs as the drawing side does (layout outcomes and row copies under the
// terminal lock, deferred paragraphs resolved after it, then both roads on every row). Every
// layout must cover each column once with inverse maps; plain runs and attributed segments
// must cover the row.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"
#include "Vantrel/text/TerminalBidi.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace vantrel;

// Drops the bytes the terminal sends out, so that a fuzz input can trigger replies with no host to
// receive them.
class SilentDelegate final : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
};

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and libFuzzer
// keeps the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// Walks the visual cells from left to right, with v as the visual column reached so far. A wide
// cell with logical column 4 at v = 0 needs logical columns 4 and 5 to map to 0 and 1, while
// visual columns 0 and 1 both map back to 4, the cell's first column.
void checkLayout(const BidiRowLayout& layout, std::int64_t cols) {
  check(static_cast<std::int64_t>(layout.logicalToVisualCol.size()) == cols);
  check(static_cast<std::int64_t>(layout.visualToLogicalCol.size()) == cols);
  std::vector<int> covered(static_cast<std::size_t>(cols), 0);
  std::int64_t v = 0;
  for (const BidiCell& cell : layout.visualCells) {
    check(cell.width == 1 || cell.width == 2);
    for (int j = 0; j < cell.width; ++j) {
      // Comes before the lookups below, which would otherwise read past the end of the maps.
      check(cell.logicalCol + j < cols && v + j < cols);
      check(layout.logicalToVisualCol[static_cast<std::size_t>(cell.logicalCol + j)] == v + j);
      check(layout.visualToLogicalCol[static_cast<std::size_t>(v + j)] == cell.logicalCol);
      ++covered[static_cast<std::size_t>(cell.logicalCol + j)];
    }
    v += cell.width;
  }
  check(v == cols);
  // The sum of widths proves that the visual side is full. This proves the same for the logical
  // side, where two cells might overlap and leave a gap elsewhere.
  for (int count : covered) check(count == 1);
}

// Checks one row on both roads. The plain road may refuse a row, which is no failure; the
// attributed road has to deliver text for whatever it is given.
void checkRoads(SnapshotTextBuilder& builder, const SnapshotRow& row, std::int64_t absoluteRow,
                const SnapshotRenderContext& context) {
  if (auto plain = builder.plainRow(row, absoluteRow, context)) {
    check(static_cast<std::int64_t>(plain->characters.size()) == context.cols);
    std::int32_t end = 0;
    for (const PlainRun& run : plain->runs) {
      // Runs must follow one another without gap or overlap, and none may be empty. The first has
      // to start at 0 because end does.
      check(run.start == end && run.end > run.start);
      end = run.end;
    }
    check(end == context.cols);
  }
  const AttributedRowText text = builder.attributedRow(row, absoluteRow, context);
  std::int64_t columns = 0;
  std::int32_t nextColumn = 0;
  for (const ViewLineSegment& segment : text.segments) {
    // Each UTF-16 unit of the text needs an entry that names its cell.
    check(segment.utf16ToCellOrdinal.size() >= segment.text.size());
    check(segment.column == nextColumn);
    columns += static_cast<std::int64_t>(segment.nextCellOrdinal) * segment.columnWidth;
    // A segment covers its number of cells times the width of one cell. One at column 2 with three
    // wide cells covers six columns, so the next must start at 8.
    nextColumn = segment.column + segment.nextCellOrdinal * segment.columnWidth;
  }
  check(columns == context.cols);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small screen lets even short inputs wrap, scroll and reach the limit on paragraph rows,
  // which is below the number of screen rows.
  TerminalOptions options;
  options.cols = 12;
  options.rows = 5;
  options.scrollback = 10;
  options.maximumBidiParagraphRows = 4;
  auto delegate = std::make_shared<SilentDelegate>();
  Terminal terminal(delegate, options);
  std::vector<std::shared_ptr<const BidiRowLayout>> layouts;
  std::vector<std::shared_ptr<TerminalBidi::DeferredParagraph>> pending;
  std::int64_t cols = 0;
  std::vector<SnapshotRow> snapshotRows;
  std::vector<std::shared_ptr<TerminalBidi::DeferredParagraph>> rowParagraphs;
  // Feeding and reading the buffer share one hold of the lock. What leaves the block is held by
  // shared pointers and can be used after the lock is released.
  terminal.terminalLock().with([&] {
    terminal.feed(std::span<const std::uint8_t>(data, size));
    Buffer& buffer = terminal.buffer();
    // Taken from the buffer after feeding, so the checks use the width that the layouts were made
    // for.
    cols = buffer.cols();
    const std::int64_t rows = buffer.lines().count();
    for (std::int64_t row = 0; row < rows; ++row) {
      auto outcome = TerminalBidi::layoutOutcome(
          row, buffer, cols, options.maximumBidiParagraphRows, BidiHostPolicy::respectTerminal);
      if (auto* resolved = std::get_if<std::shared_ptr<const BidiRowLayout>>(&outcome)) {
        // A row may resolve to a null layout, which leaves nothing to check.
        if (*resolved) layouts.push_back(*resolved);
      } else {
        pending.push_back(std::get<std::shared_ptr<TerminalBidi::DeferredParagraph>>(outcome));
      }
      if (auto mirrored = TerminalBidi::explicitRightToLeftLayout(row, buffer, cols))
        layouts.push_back(mirrored);
    }
  });
  // Must come before any result is read, as the deferred paragraphs get theirs here.
  TerminalBidi::resolveDeferredParagraphs(pending);
  for (const auto& paragraph : pending) {
    check(paragraph->result != nullptr);
    for (const auto& [row, layout] : paragraph->result->rows) {
      // Results are keyed by buffer row and must stay within the paragraph they came from.
      check(row >= paragraph->firstRow && row <= paragraph->lastRow);
      layouts.push_back(layout);
    }
  }
  for (const auto& layout : layouts) checkLayout(*layout, cols);

  SnapshotTextBuilder builder(64);
  SnapshotRenderContext context;
  context.cols = cols;
  // An empty input is valid for libFuzzer, so the size is tested before the first byte is read.
  context.customBlockGlyphs = size > 0 && (data[0] & 1);
  context.minimumContrastRatio = size > 0 && (data[0] & 2) ? 4.5 : 1;
  context.selection =
      SnapshotSelectionResolver{true, {3, 1}, {5, 4}, size > 0 && (data[0] & 4), cols};
  context.identity = appearanceIdentity(context);
  for (std::size_t i = 0; i < snapshotRows.size(); ++i) {
    SnapshotRow& row = snapshotRows[i];
    if (const auto& deferred = rowParagraphs[i]) {
      auto it = deferred->result->rows.find(static_cast<std::int64_t>(i));
      if (it != deferred->result->rows.end()) row.bidiLayout = it->second;
    }
    checkRoads(builder, row, static_cast<std::int64_t>(i), context);
  }
  return 0;
}
