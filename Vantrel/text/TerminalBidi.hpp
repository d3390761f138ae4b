// Bidirectional layout of a buffer's rows. Rows in explicit mode are laid out alone (explicit
// right to left mirrors the row); rows in implicit mode are ordered as whole paragraphs (rows
// joined by wrap flags). Under the terminal lock this only decides cheaply whether a paragraph
// needs ordering, answers from two process-wide caches, or hands out a job that is ordered
// after the lock is released. Rows are absolute line indices of the buffer's ring.
//
// Locks: the functions taking a Buffer read the live buffer and need the terminal lock (they
// may fill an empty ring slot). The caches' own lock is a leaf, taken only around a lookup or
// an insertion; it may be taken while the terminal lock is held, never the reverse.
#pragma once

#include "Vantrel/text/BidiPresentation.hpp"
#include "Vantrel/text/BidiRowLayout.hpp"
#include "Vantrel/text/VisualOrdering.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel {

class Buffer;
class BufferLine;

namespace TerminalBidi {

struct ParagraphBounds {
  std::int64_t firstRow = 0;
  std::int64_t lastRow = 0;
  friend bool operator==(const ParagraphBounds&, const ParagraphBounds&) = default;
};

struct ParagraphKey {
  std::uintptr_t buffer = 0;
  std::int64_t firstRow = 0;
  std::int64_t lastRow = 0;
  std::uint64_t revision = 0;
  std::int64_t cols = 0;
  BidiPresentationState state;
  std::vector<std::uint64_t> lineIdentities; // compared, not hashed
  friend bool operator==(const ParagraphKey&, const ParagraphKey&) = default;
};

struct ParagraphResult {
  // A row without an entry is drawn left to right.
  std::map<std::int64_t, std::shared_ptr<const BidiRowLayout>> rows;
  BidiDirection baseDirection = BidiDirection::leftToRight;
};
using ParagraphResultPtr = std::shared_ptr<const ParagraphResult>;

// Everything needed to order a paragraph without reading the live buffer.
struct ParagraphJob {
  ParagraphKey key;
  ParagraphBounds bounds;
  std::vector<Cell> cells;    // all rows in logical order
  std::vector<RowRange> rows; // one per row from bounds.firstRow
  BidiPresentationState state;
  bool hasPotentialRightToLeft = false;
  std::uint64_t revision = 0;
  std::int64_t cols = 0;
};

// Ready (a null result: no paragraph) or a job to resolve.
using ParagraphOutcome = std::variant<ParagraphResultPtr, ParagraphJob>;

// A paragraph whose ordering waits until the terminal lock is released; `result` is written
// once by resolveDeferredParagraphs.
struct DeferredParagraph {
  ParagraphJob job;
  ParagraphResultPtr result;
  std::int64_t firstRow = 0;
  std::int64_t lastRow = 0;
  std::uint64_t revision = 0;
};

// Resolved (null: draw the row left to right) or pending.
using LayoutOutcome =
    std::variant<std::shared_ptr<const BidiRowLayout>, std::shared_ptr<DeferredParagraph>>;

// Terminal lock held for all of these.
std::optional<ParagraphBounds> paragraphBounds(std::int64_t row, Buffer& buffer,
                                               std::int64_t maxRows);
// 0: no implicit paragraph. Changes when any line of the paragraph is replaced, edited or
// re-wrapped; only compared within one process run.
std::uint64_t paragraphRevision(std::int64_t row, Buffer& buffer, std::int64_t maxRows);
ParagraphOutcome implicitParagraph(std::int64_t row, Buffer& buffer, std::int64_t cols,
                                   std::int64_t maxRows);
std::shared_ptr<const BidiRowLayout> explicitRightToLeftLayout(std::int64_t row, Buffer& buffer,
                                                               std::int64_t cols);
LayoutOutcome layoutOutcome(std::int64_t row, Buffer& buffer, std::int64_t cols,
                            std::int64_t maxRows, BidiHostPolicy hostPolicy);
// Widens start...end to whole paragraphs.
std::pair<std::int64_t, std::int64_t> paragraphAlignedRange(std::int64_t start, std::int64_t end,
                                                            Buffer& buffer, std::int64_t maxRows);

// Reads a line (no lock needed for a snapshot copy).
bool hasPotentialRightToLeft(const BufferLine& line, std::int64_t cols);
// Appends the line's cells up to its trimmed length; returns the column where it stopped.
std::int32_t appendCells(const BufferLine& line, std::int64_t row, std::int64_t cols,
                         std::vector<Cell>& into);

// Without the terminal lock.
ParagraphResultPtr resolveParagraph(const ParagraphJob& job);
// Orders each distinct paragraph of the list once.
void resolveDeferredParagraphs(std::span<const std::shared_ptr<DeferredParagraph>> paragraphs);

struct CacheStatistics {
  std::uint64_t contentCacheHits = 0;
  std::uint64_t contentCacheMisses = 0;
  std::size_t paragraphCacheCount = 0;
  std::size_t contentCacheCount = 0;
};
CacheStatistics cacheStatistics();

// Each cache holds at most this many entries; an insertion that finds it full empties it.
inline constexpr std::size_t cacheLimit = 256;

} // namespace TerminalBidi

} // namespace vantrel
