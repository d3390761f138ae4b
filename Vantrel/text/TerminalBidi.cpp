/*
 * Works in two stages, split at the terminal lock. While it is held, layoutOutcome sorts a row by
 * host policy and mode, and implicitParagraph finds the row's paragraph, computes a revision from
 * its lines and looks that up in the paragraph cache. On a miss it either stores an empty result
 * or copies the cells into a job. resolveParagraph then works from that job alone: it tries the
 * content cache, which knows nothing of buffers or positions, and calls layoutParagraph if that
 * fails. Both ways end in the paragraph cache, so the next request for the unchanged paragraph is
 * answered in the first stage.
 */
#include "Vantrel/text/TerminalBidi.hpp"

#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/BufferLine.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace vantrel::TerminalBidi {

namespace {

// Folds one value into a running hash. The outcome depends on the order of the calls, and the
// added constant keeps a zero value from leaving a zero hash at zero.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t value) {
  h ^= value + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

// Leaving the line identities out keeps hashing short: the revision already has them mixed in, and
// key equality still compares them one by one if two revisions collide.
struct ParagraphKeyHash {
  std::size_t operator()(const ParagraphKey& key) const {
    std::uint64_t h = mix(0, key.buffer);
    h = mix(h, static_cast<std::uint64_t>(key.firstRow));
    h = mix(h, static_cast<std::uint64_t>(key.lastRow));
    h = mix(h, key.revision);
    h = mix(h, static_cast<std::uint64_t>(key.cols));
    return static_cast<std::size_t>(mix(h, bidiStateValue(key.state)));
  }
};

// Carries no buffer, absolute row or revision, so equal text in another terminal, or the same text
// moved to other rows, finds the same entry. The hash stands in for the cells, which is why a
// match must still pass sameCells.
struct ContentKey {
  std::uint64_t contentHash = 0;
  std::int64_t rowCount = 0;
  std::int64_t cols = 0;
  BidiPresentationState state;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

struct ContentKeyHash {
  std::size_t operator()(const ContentKey& key) const {
    std::uint64_t h = mix(key.contentHash, static_cast<std::uint64_t>(key.rowCount));
    h = mix(h, static_cast<std::uint64_t>(key.cols));
    return static_cast<std::size_t>(mix(h, bidiStateValue(key.state)));
  }
};

// Immutable once in the cache. The cells are kept only to confirm a hash match; a null in
// rowsByOffset marks a row for which no layout was made.
struct CachedParagraph {
  std::vector<Cell> cells; // rows relative to the first row
  std::vector<std::shared_ptr<const BidiRowLayout>> rowsByOffset;
  BidiDirection baseDirection = BidiDirection::leftToRight;
};

// One per process, shared by every terminal, buffer and thread.
struct CacheState {
  // Guards both maps and both counters.
  std::mutex lock;
  std::unordered_map<ParagraphKey, ParagraphResultPtr, ParagraphKeyHash> paragraphCache;
  std::unordered_map<ContentKey, std::shared_ptr<const CachedParagraph>, ContentKeyHash>
      contentCache;
  std::uint64_t contentCacheHits = 0;
  std::uint64_t contentCacheMisses = 0;
};

// A function-local static is built on first use, and the language makes that initialisation happen
// once even when threads race to it.
CacheState& sharedCacheState() {
  static CacheState state;
  return state;
}

// Takes the cache lock itself, so it must not be called with that lock held: std::mutex is not
// recursive. Clearing the full map leaves results already handed out alive through their shared
// pointers.
void storeParagraph(const ParagraphKey& key, ParagraphResultPtr result) {
  CacheState& state = sharedCacheState();
  std::lock_guard guard(state.lock);
  if (state.paragraphCache.size() >= cacheLimit) state.paragraphCache.clear();
  state.paragraphCache.insert_or_assign(key, std::move(result));
}

bool lineIsExplicit(const BufferLine& line) {
  return line.bidiState().supportMode == BidiSupportMode::explicitMode;
}

bool inRing(const Buffer& buffer, std::int64_t row) {
  return row >= 0 && row < buffer.lines().count();
}

// The row must lie in the ring, since the pointer is dereferenced unchecked; callers test inRing,
// clamp, or stay within paragraph bounds first.
BufferLine& lineAt(Buffer& buffer, std::int64_t row) {
  return *buffer.lines().lineAt(row);
}

// The right-to-left mark, embedding, override and isolate lie outside the ranges of
// isRightToLeftScalar, yet can turn text around without a single right-to-left letter, so they are
// listed here.
bool isRightToLeftMarker(std::uint32_t scalar) {
  return isRightToLeftScalar(scalar) || scalar == 0x200F || scalar == 0x202B || scalar == 0x202E ||
         scalar == 0x2067;
}

// Rows enter relative to the first row, so a paragraph hashes alike wherever it stands. Row count,
// columns and presentation state are left to ContentKey.
std::uint64_t contentHashOf(const ParagraphJob& job) {
  std::uint64_t h = mix(0, job.cells.size());
  for (const Cell& cell : job.cells) {
    h = mix(h, static_cast<std::uint64_t>(cell.row - job.bounds.firstRow));
    h = mix(h, static_cast<std::uint64_t>(cell.logicalCol));
    h = mix(h, static_cast<std::uint64_t>(cell.width));
    for (char32_t c : cell.text) h = mix(h, c);
  }
  return h;
}

// The cached rows are relative and the job's are absolute: with firstRow 40, a cached row 1
// matches a job row 41.
bool sameCells(const std::vector<Cell>& cached, const ParagraphJob& job) {
  if (cached.size() != job.cells.size()) return false;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const Cell& a = cached[i];
    const Cell& b = job.cells[i];
    if (a.row != b.row - job.bounds.firstRow || a.logicalCol != b.logicalCol ||
        a.width != b.width || a.text != b.text)
      return false;
  }
  return true;
}

// Cached layouts are shared as const and carry the revision of the paragraph that first produced
// them, so a hit under another revision needs its own copy.
std::shared_ptr<const BidiRowLayout> withRevision(const BidiRowLayout& layout,
                                                  std::uint64_t revision) {
  auto copy = std::make_shared<BidiRowLayout>(layout);
  copy->paragraphRevision = revision;
  return copy;
}

} // namespace

// A wrapped line continues the one above it. The walk goes up to the first line that is not
// wrapped, then down while the next line is. Any row of a paragraph gives the same answer,
// including nullopt when it exceeds maxRows: with a limit of 3 and a paragraph of rows 5 to 8, row
// 7 reaches first = 5 (3 rows), then fails at last = 8 (4 rows).
std::optional<ParagraphBounds> paragraphBounds(std::int64_t row, Buffer& buffer,
                                               std::int64_t maxRows) {
  if (!inRing(buffer, row)) return std::nullopt;
  // A limit of zero or less still admits a paragraph of one row.
  maxRows = std::max<std::int64_t>(maxRows, 1);
  std::int64_t first = row;
  while (first > 0 && lineAt(buffer, first).isWrapped()) {
    --first;
    if (row - first + 1 > maxRows) return std::nullopt;
  }
  std::int64_t last = row;
  const std::int64_t count = buffer.lines().count();
  while (last + 1 < count && lineAt(buffer, last + 1).isWrapped()) {
    ++last;
    if (last - first + 1 > maxRows) return std::nullopt;
  }
  return ParagraphBounds{first, last};
}

namespace {

// The revision of a paragraph and, when asked, its lines' identities in the same pass.
std::uint64_t revisionOf(Buffer& buffer, ParagraphBounds bounds,
                         std::vector<std::uint64_t>* identities) {
  std::uint64_t h = 0x5EED;
  for (std::int64_t r = bounds.firstRow; r <= bounds.lastRow; ++r) {
    const BufferLine& line = lineAt(buffer, r);
    h = mix(h, line.renderIdentity());
    h = mix(h, line.generation());
    h = mix(h, line.isWrapped() ? 1 : 0);
    if (identities) identities->push_back(line.renderIdentity());
  }
  // Zero is reserved for "no implicit paragraph", so a hash that happens to be zero is reported as
  // 1.
  return h == 0 ? 1 : h;
}

} // namespace

// Goes through the same revisionOf as implicitParagraph, so its value can be compared with the
// revision of a job or deferred paragraph. The column count plays no part in it.
std::uint64_t paragraphRevision(std::int64_t row, Buffer& buffer, std::int64_t maxRows) {
  if (!inRing(buffer, row) || lineIsExplicit(lineAt(buffer, row))) return 0;
  const auto bounds = paragraphBounds(row, buffer, maxRows);
  if (!bounds) return 0;
  return revisionOf(buffer, *bounds, nullptr);
}

// Errs on the side of true: one marker anywhere, even inside a cluster, is enough to send the
// paragraph to full ordering.
bool hasPotentialRightToLeft(const BufferLine& line, std::int64_t cols) {
  const std::int64_t end = std::min(line.count(), cols);
  const CellArena& arena = *line.arena();
  for (std::int64_t col = 0; col < end;) {
    const PackedCell cell = line.packedCell(col);
    if (cell.kind() == PackedCell::Kind::scalar) {
      if (isRightToLeftMarker(cell.payload())) return true;
    } else if (cell.kind() == PackedCell::Kind::cluster) {
      if (const ScalarList* scalars = arena.grapheme(cell.payload())) {
        for (std::uint32_t scalar : *scalars) {
          if (isRightToLeftMarker(scalar)) return true;
        }
      }
    }
    // Width code 1 marks a wide lead, whose second half holds nothing to test.
    col += cell.widthCode() == 1 ? 2 : 1;
  }
  return false;
}

// Stops at the trimmed length but measures wide cells against the full limit, so the result can
// pass the trimmed length by one: with 80 columns and a trimmed length of 5, a wide lead in column
// 4 takes two columns and 6 is returned.
std::int32_t appendCells(const BufferLine& line, std::int64_t row, std::int64_t cols,
                         std::vector<Cell>& into) {
  const std::int64_t limit = std::min(line.count(), cols);
  const std::int64_t end = std::min(line.getTrimmedLength(), limit);
  const CellArena& arena = *line.arena();
  std::int64_t col = 0;
  while (col < end) {
    const PackedCell packed = line.packedCell(col);
    Cell cell;
    cell.row = row;
    cell.logicalCol = static_cast<std::int32_t>(col);
    // A wide lead in the row's last column has no room for its second half: it takes one.
    cell.width = packed.widthCode() == 1 && col + 1 < limit ? 2 : 1;
    if (packed.kind() == PackedCell::Kind::scalar) {
      const std::uint32_t scalar = packed.payload();
      if (scalar != 0 && isValidScalar(scalar)) cell.text.push_back(static_cast<char32_t>(scalar));
    } else if (packed.kind() == PackedCell::Kind::cluster) {
      const ScalarList* scalars = arena.grapheme(packed.payload());
      // One invalid scalar, or a leading zero, rejects the whole cluster rather than a part of it.
      if (scalars && !scalars->empty() && scalars->front() != 0 &&
          std::all_of(scalars->begin(), scalars->end(),
                      [](std::uint32_t s) { return isValidScalar(s); }))
        cell.text.assign(scalars->begin(), scalars->end());
    }
    // Cells without usable text become a space, so every column up to the end stays covered by a
    // cell.
    if (cell.text.empty()) cell.text = U" ";
    col += cell.width;
    into.push_back(std::move(cell));
  }
  return static_cast<std::int32_t>(col);
}

// Yields a null result for a row outside the ring, in explicit mode or in a paragraph longer than
// maxRows. Otherwise it gives a finished result, or a job holding copies of all that the ordering
// needs.
ParagraphOutcome implicitParagraph(std::int64_t row, Buffer& buffer, std::int64_t cols,
                                   std::int64_t maxRows) {
  if (!inRing(buffer, row) || lineIsExplicit(lineAt(buffer, row))) return ParagraphResultPtr{};
  const auto bounds = paragraphBounds(row, buffer, maxRows);
  if (!bounds) return ParagraphResultPtr{};
  ParagraphKey key;
  // The address serves only as an identity and is not turned back into a pointer.
  key.buffer = reinterpret_cast<std::uintptr_t>(&buffer);
  key.firstRow = bounds->firstRow;
  key.lastRow = bounds->lastRow;
  key.cols = cols;
  // The state comes from the first row, not the requested one, so every row of the paragraph
  // builds the same key.
  key.state = lineAt(buffer, bounds->firstRow).bidiState();
  key.lineIdentities.reserve(static_cast<std::size_t>(bounds->lastRow - bounds->firstRow + 1));
  key.revision = revisionOf(buffer, *bounds, &key.lineIdentities);
  {
    // The lock covers only the lookup; the scan and the cell copying below run without it, so
    // other terminals are not held up.
    CacheState& state = sharedCacheState();
    std::lock_guard guard(state.lock);
    auto it = state.paragraphCache.find(key);
    if (it != state.paragraphCache.end()) return it->second;
  }
  bool potential = false;
  for (std::int64_t r = bounds->firstRow; r <= bounds->lastRow && !potential; ++r)
    potential = hasPotentialRightToLeft(lineAt(buffer, r), cols);
  // Without a right-to-left marker, autodetection can only find left to right or use the fallback,
  // so with this fallback no row needs a layout. Caching the empty result spares the next call the
  // scan.
  if (!potential && key.state.fallbackDirection == BidiDirection::leftToRight) {
    auto empty = std::make_shared<const ParagraphResult>();
    storeParagraph(key, empty);
    return empty;
  }
  ParagraphJob job;
  job.bounds = *bounds;
  job.state = key.state;
  job.hasPotentialRightToLeft = potential;
  job.revision = key.revision;
  job.cols = cols;
  const std::size_t rowCount = static_cast<std::size_t>(bounds->lastRow - bounds->firstRow + 1);
  // The clamp keeps a negative column count from becoming a huge size. Rows wider than 80 columns
  // just let the vector grow.
  job.cells.reserve(rowCount * static_cast<std::size_t>(std::clamp<std::int64_t>(cols, 0, 80)));
  job.rows.reserve(rowCount);
  for (std::int64_t r = bounds->firstRow; r <= bounds->lastRow; ++r) {
    // The range is half-open into job.cells; a blank row gets begin equal to end, which
    // layoutParagraph handles separately.
    RowRange range;
    range.begin = job.cells.size();
    range.usedColumns = appendCells(lineAt(buffer, r), r, cols, job.cells);
    range.end = job.cells.size();
    job.rows.push_back(range);
  }
  // The key is moved last because the job's state and revision were read from it above.
  job.key = std::move(key);
  return job;
}

// Ordering runs outside the cache lock, so two threads may order the same content at once; the
// later insertion then replaces an equal entry.
ParagraphResultPtr resolveParagraph(const ParagraphJob& job) {
  ContentKey contentKey{contentHashOf(job), job.bounds.lastRow - job.bounds.firstRow + 1, job.cols,
                        job.state};
  CacheState& state = sharedCacheState();
  std::shared_ptr<const CachedParagraph> cached;
  {
    std::lock_guard guard(state.lock);
    auto it = state.contentCache.find(contentKey);
    if (it != state.contentCache.end() && sameCells(it->second->cells, job)) {
      // Copying the shared pointer under the lock keeps the entry alive if another thread clears
      // the cache right after.
      cached = it->second;
      ++state.contentCacheHits;
    } else {
      // A matching hash with different cells also counts as a miss, and the insertion below
      // replaces that entry.
      ++state.contentCacheMisses;
    }
  }
  auto result = std::make_shared<ParagraphResult>();
  if (cached) {
    for (std::size_t i = 0; i < cached->rowsByOffset.size(); ++i) {
      if (cached->rowsByOffset[i])
        result->rows.emplace(job.bounds.firstRow + static_cast<std::int64_t>(i),
                             withRevision(*cached->rowsByOffset[i], job.revision));
    }
    result->baseDirection = cached->baseDirection;
    storeParagraph(job.key, result);
    return result;
  }
  ParagraphInput input;
  input.firstRow = job.bounds.firstRow;
  input.cells = job.cells;
  input.rows = job.rows;
  input.cols = static_cast<std::int32_t>(std::clamp<std::int64_t>(job.cols, 0, INT32_MAX));
  input.autodetectDirection = job.state.autodetectDirection;
  input.fallbackDirection = job.state.fallbackDirection;
  input.boxMirroring = job.state.boxMirroring;
  input.hasPotentialRightToLeft = job.hasPotentialRightToLeft;
  input.revision = job.revision;
  ParagraphLayout layout = layoutParagraph(input);

  auto entry = std::make_shared<CachedParagraph>();
  entry->baseDirection = layout.baseDirection;
  entry->cells = job.cells;
  for (Cell& cell : entry->cells) cell.row -= job.bounds.firstRow;
  entry->rowsByOffset.resize(job.rows.size());
  // The layout list may be empty, as when autodetection settles on left to right despite a
  // right-to-left fallback. The entry then keeps a null for every row.
  for (std::size_t i = 0; i < layout.rowsByOffset.size(); ++i) {
    if (!layout.rowsByOffset[i]) continue;
    // The cache entry and this result share one layout object, which is const from here on.
    auto shared = std::make_shared<const BidiRowLayout>(std::move(*layout.rowsByOffset[i]));
    entry->rowsByOffset[i] = shared;
    result->rows.emplace(job.bounds.firstRow + static_cast<std::int64_t>(i), shared);
  }
  result->baseDirection = layout.baseDirection;
  {
    std::lock_guard guard(state.lock);
    if (state.contentCache.size() >= cacheLimit) state.contentCache.clear();
    state.contentCache.insert_or_assign(contentKey, std::move(entry));
  }
  storeParagraph(job.key, result);
  return result;
}

// Several rows of one paragraph can each bring their own DeferredParagraph with an equal key. The
// local map lets them share one result even if the process-wide cache is cleared meanwhile.
void resolveDeferredParagraphs(std::span<const std::shared_ptr<DeferredParagraph>> paragraphs) {
  std::unordered_map<ParagraphKey, ParagraphResultPtr, ParagraphKeyHash> resolved;
  for (const auto& paragraph : paragraphs) {
    if (!paragraph) continue;
    auto it = resolved.find(paragraph->job.key);
    if (it == resolved.end())
      it = resolved.emplace(paragraph->job.key, resolveParagraph(paragraph->job)).first;
    paragraph->result = it->second;
  }
}

// Built anew on every call and not cached. Its revision is the line's generation, not a paragraph
// revision, and the caller must have checked the mode.
std::shared_ptr<const BidiRowLayout> explicitRightToLeftLayout(std::int64_t row, Buffer& buffer,
                                                               std::int64_t cols) {
  if (!inRing(buffer, row)) return nullptr;
  const BufferLine& line = lineAt(buffer, row);
  std::vector<Cell> cells;
  const std::int32_t end = appendCells(line, row, cols, cells);
  const auto width = static_cast<std::int32_t>(std::clamp<std::int64_t>(cols, 0, INT32_MAX));
  return std::make_shared<const BidiRowLayout>(
      mirroredRowLayout(cells, end, width, line.bidiState().boxMirroring, line.generation()));
}

LayoutOutcome layoutOutcome(std::int64_t row, Buffer& buffer, std::int64_t cols,
                            std::int64_t maxRows, BidiHostPolicy hostPolicy) {
  using Resolved = std::shared_ptr<const BidiRowLayout>;
  if (hostPolicy == BidiHostPolicy::legacyLeftToRight || !inRing(buffer, row)) return Resolved{};
  const BufferLine& line = lineAt(buffer, row);
  if (lineIsExplicit(line)) {
    if (line.bidiState().fallbackDirection == BidiDirection::rightToLeft)
      return explicitRightToLeftLayout(row, buffer, cols);
    return Resolved{};
  }
  ParagraphOutcome outcome = implicitParagraph(row, buffer, cols, maxRows);
  if (auto* ready = std::get_if<ParagraphResultPtr>(&outcome)) {
    if (!*ready) return Resolved{};
    auto it = (*ready)->rows.find(row);
    return it == (*ready)->rows.end() ? Resolved{} : it->second;
  }
  auto deferred = std::make_shared<DeferredParagraph>();
  deferred->job = std::move(std::get<ParagraphJob>(outcome));
  // Read from deferred->job, because the job in the outcome has just been moved from.
  deferred->firstRow = deferred->job.bounds.firstRow;
  deferred->lastRow = deferred->job.bounds.lastRow;
  deferred->revision = deferred->job.revision;
  return deferred;
}

// With paragraphs at rows 3 to 6 and 9 to 12, the range 5...10 becomes 3...12. An edge in an
// explicit row or an overlong paragraph stays where it is after clamping.
std::pair<std::int64_t, std::int64_t> paragraphAlignedRange(std::int64_t start, std::int64_t end,
                                                            Buffer& buffer, std::int64_t maxRows) {
  const std::int64_t count = buffer.lines().count();
  // An empty ring would give the clamps below an upper bound of -1, under their lower bound, which
  // std::clamp does not allow.
  if (count <= 0) return {start, end};
  start = std::clamp<std::int64_t>(start, 0, count - 1);
  end = std::clamp<std::int64_t>(end, start, count - 1);
  if (!lineIsExplicit(lineAt(buffer, start))) {
    if (auto bounds = paragraphBounds(start, buffer, maxRows)) {
      start = bounds->firstRow;
      // An end inside the start's paragraph needs no second walk: 5...6 gives 3...6 at once.
      if (end >= bounds->firstRow && end <= bounds->lastRow) return {start, bounds->lastRow};
    }
  }
  if (!lineIsExplicit(lineAt(buffer, end))) {
    if (auto bounds = paragraphBounds(end, buffer, maxRows)) end = bounds->lastRow;
  }
  return {start, end};
}

CacheStatistics cacheStatistics() {
  CacheState& state = sharedCacheState();
  std::lock_guard guard(state.lock);
  return {state.contentCacheHits, state.contentCacheMisses, state.paragraphCache.size(),
          state.contentCache.size()};
}

} // namespace vantrel::TerminalBidi
