// The print path: decodes UTF-8 runs from the parser, applies the active character set,
// decides per scalar whether it starts a cell or joins the grapheme cluster left of the cursor,
// chooses one or two columns and writes cells at the cursor.
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"
#include "Vantrel/core/terminal/TerminalCore.hpp"
#include "Vantrel/core/unicode/ClusterDecision.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

namespace vantrel {

namespace {

namespace U = UnicodeUtil;
using TerminalBufferOps::cursorLine;
using TerminalBufferOps::writeCell;

constexpr char32_t letterA = 0x41;

// The length of the sequence a byte starts, as U::utf8SequenceLength gives it, in one load.
constexpr std::array<std::uint8_t, 256> sequenceLengths = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (int b = 0; b < 256; ++b)
    lengths[static_cast<std::size_t>(b)] =
        static_cast<std::uint8_t>(U::utf8SequenceLength(static_cast<std::uint8_t>(b)));
  return lengths;
}();

inline int sequenceLength(std::uint8_t lead) {
  return sequenceLengths[lead];
}

// Decodes a sequence of two to four bytes, `length` being what sequenceLength gave for its
// lead, as U::decodeUtf8Sequence does, inline and with 0 for an invalid one (no valid sequence
// of that length is NUL): the print path decodes every scalar once or twice, and the optional
// a call returns goes through memory.
[[gnu::always_inline]] inline char32_t decodeSequence(const std::uint8_t* bytes, int length) {
  // A continuation byte's payload; 0x40 or more for any other byte.
  const std::uint32_t b1 = bytes[1] ^ 0x80u;
  switch (length) {
  case 2:
    if (b1 >= 0x40) return 0;
    return char32_t((bytes[0] & 0x1Fu) << 6 | b1);
  case 3: {
    const std::uint32_t b2 = bytes[2] ^ 0x80u;
    if ((b1 | b2) >= 0x40) return 0;
    const char32_t s = (bytes[0] & 0x0Fu) << 12 | b1 << 6 | b2;
    if (s < 0x800 || (s >= 0xD800 && s <= 0xDFFF)) return 0;
    return s;
  }
  case 4: {
    const std::uint32_t b2 = bytes[2] ^ 0x80u;
    const std::uint32_t b3 = bytes[3] ^ 0x80u;
    if ((b1 | b2 | b3) >= 0x40) return 0;
    const char32_t s = (bytes[0] & 0x07u) << 18 | b1 << 12 | b2 << 6 | b3;
    if (s < 0x10000 || s > 0x10FFFF) return 0;
    return s;
  }
  default:
    return 0;
  }
}
// The cell word of a scalar of one or two columns, from the word of an empty narrow cell.
inline std::uint64_t scalarWord(std::uint64_t narrow, char32_t scalar, int width) {
  return narrow | std::uint64_t(width - 1) << PackedCell::widthShift |
         std::uint64_t{scalar} << PackedCell::codeShift;
}

// The scalar a sequence of two to four bytes at `p` encodes, as decodeSequence gives it, with
// its length; 0 for ASCII, a stray byte, a sequence cut off by `end` or an invalid one. Tests
// the lead byte's ranges directly, three-byte sequences (CJK, Hangul, kana and most scripts of
// wide text) first.
[[gnu::always_inline]] inline char32_t decodeAt(const std::uint8_t* p, const std::uint8_t* end,
                                                std::size_t& length) {
  const std::uint32_t b = p[0];
  if (b - 0xE0u < 0x10u) {
    if (end - p < 3) return 0;
    const std::uint32_t b1 = p[1] ^ 0x80u;
    const std::uint32_t b2 = p[2] ^ 0x80u;
    if ((b1 | b2) >= 0x40) return 0;
    const char32_t s = (b & 0x0Fu) << 12 | b1 << 6 | b2;
    if (s < 0x800 || s - 0xD800u < 0x800u) return 0;
    length = 3;
    return s;
  }
  if (b - 0xC2u < 0x1Eu) {
    if (end - p < 2) return 0;
    const std::uint32_t b1 = p[1] ^ 0x80u;
    if (b1 >= 0x40) return 0;
    length = 2;
    return (b & 0x1Fu) << 6 | b1;
  }
  if (b - 0xF0u < 0x05u) {
    if (end - p < 4) return 0;
    const std::uint32_t b1 = p[1] ^ 0x80u;
    const std::uint32_t b2 = p[2] ^ 0x80u;
    const std::uint32_t b3 = p[3] ^ 0x80u;
    if ((b1 | b2 | b3) >= 0x40) return 0;
    const char32_t s = (b & 0x07u) << 18 | b1 << 12 | b2 << 6 | b3;
    if (s < 0x10000 || s > 0x10FFFF) return 0;
    length = 4;
    return s;
  }
  return 0;
}

// A scalar of the input that a batch writes as one cell of its own without looking further:
// printable ASCII or a complete, valid sequence of a scalar with a batch class. Sets its cell
// word and byte length; false for anything else.
[[gnu::always_inline]] inline bool plainScalarAt(const U::BatchClasses& classes,
                                                 const std::uint8_t* p, const std::uint8_t* end,
                                                 std::uint64_t narrow, std::uint64_t& word,
                                                 std::size_t& length) {
  const std::uint32_t b = p[0];
  if (b < 0x80) {
    if (b - 0x20u >= 0x5Fu) return false; // C0 and DEL
    word = scalarWord(narrow, b, 1);
    length = 1;
    return true;
  }
  const char32_t s = decodeAt(p, end, length);
  const std::uint8_t cls = classes.ofScalar(s); // 0 for the invalid 0 too
  if (cls == 0) return false;
  word = scalarWord(narrow, s, cls - 1);
  return true;
}

// Where writePlainRun stopped: the scalar it decoded but did not write (`pending`, from
// `pendingStart` up to `after`), the cell it goes to, the last cell written, and whether it
// stopped before something after `pending` that is not plain.
struct PlainRun {
  const std::uint8_t* pendingStart;
  const std::uint8_t* after;
  PackedCell* out;
  std::uint64_t pending;
  std::uint64_t written;
  bool beforeOther;
};

// The common case of a batch, as a loop of its own so that its state stays in registers:
// writes the scalar `pending` at `out` and, while the scalar after it is plain too, that one,
// up to cells that end at `stop`. `next` is the plain scalar at `p` after `pending`. A scalar
// is written only once the one after it is known to be plain, so nothing can join it.
[[gnu::noinline]] PlainRun writePlainRun(const U::BatchClasses& classes, const std::uint8_t* p,
                                         const std::uint8_t* end, PackedCell* out, PackedCell* stop,
                                         std::uint64_t narrow, std::uint64_t pending,
                                         std::uint64_t next, std::size_t nextLength) {
  const std::uint64_t trailing = narrow | std::uint64_t{2} << PackedCell::widthShift;
  const std::uint64_t wide = std::uint64_t{1} << PackedCell::widthShift;
  for (;;) {
    *out = PackedCell(pending);
    const std::uint64_t written = pending;
    if (pending & wide) {
      out[1] = PackedCell(trailing);
      out += 2;
    } else {
      out += 1;
    }
    pending = next;
    const std::uint8_t* const pendingStart = p;
    p += nextLength;
    if (out + 1 + ((pending & wide) ? 1 : 0) > stop || p >= end)
      return {pendingStart, p, out, pending, written, false};
    if (!plainScalarAt(classes, p, end, narrow, next, nextLength))
      return {pendingStart, p, out, pending, written, true};
  }
}

// Whether n bytes (a cluster's, at most a few dozen) are equal, a word at a time and without a
// call; the last word overlaps the one before it rather than going byte by byte.
template <typename Word>
inline bool sameWords(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const auto word = [](const std::uint8_t* p) {
    Word value;
    std::memcpy(&value, p, sizeof value);
    return value;
  };
  for (std::size_t k = 0; k + sizeof(Word) < n; k += sizeof(Word))
    if (word(a + k) != word(b + k)) return false;
  return word(a + n - sizeof(Word)) == word(b + n - sizeof(Word));
}

inline bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n >= 8) return sameWords<std::uint64_t>(a, b, n);
  if (n >= 4) return sameWords<std::uint32_t>(a, b, n);
  for (std::size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// The arena's replacing calls take the width as its stored code.
constexpr std::uint8_t code(CellWidth width) {
  return static_cast<std::uint8_t>(width);
}

bool isPrepend(std::uint8_t property) {
  return (property & U::propertyPrepend) != 0;
}

// Whether a cell ending in a scalar of this property could absorb a batch's first scalar.
bool absorbsNext(std::uint8_t property) {
  return isPrepend(property) || (property & U::propertyTypeMask) == U::propertyTypeL;
}

PackedCell scalarCell(char32_t scalar, AttributeId attribute, CellWidth width, std::uint16_t atom) {
  return PackedCell::make({.payload = static_cast<std::uint32_t>(scalar),
                           .attributeId = attribute,
                           .width = width,
                           .atom = atom});
}

} // namespace

// Per-call state of the print path: the previous scalar (absent until looked up, 0 when there
// is no previous cell) and the hyperlink code stamped on new cells.
struct TerminalPrinter {
  TerminalPrinter(TerminalCore& owner, Buffer& target)
      : terminal(owner), buffer(target), scratch(pickScratch(owner, ownScratch)),
        runScalars(scratch.runScalars), runWidths(scratch.runWidths),
        joinScalars(scratch.joinScalars), joinText(scratch.joinText) {
    borrowed = !ownScratch;
    scratch.inUse = true;
  }
  static TerminalCore::PrintScratch& pickScratch(TerminalCore& owner,
                                                 std::unique_ptr<TerminalCore::PrintScratch>& own) {
    if (!owner._printScratch.inUse) return owner._printScratch;
    own = std::make_unique<TerminalCore::PrintScratch>();
    return *own;
  }
  ~TerminalPrinter() {
    if (borrowed) scratch.inUse = false;
  }
  TerminalPrinter(const TerminalPrinter&) = delete;
  TerminalPrinter& operator=(const TerminalPrinter&) = delete;

  TerminalCore& terminal;
  Buffer& buffer;
  std::unique_ptr<TerminalCore::PrintScratch> ownScratch; // only for a nested print call
  TerminalCore::PrintScratch& scratch;
  bool borrowed = false;
  // Scratch lists of the run fast path and of joining a scalar to the previous cell.
  std::vector<std::uint32_t>& runScalars;
  std::vector<std::uint8_t>& runWidths;
  ScalarList& joinScalars;
  std::u32string& joinText;
  std::optional<char32_t> previous;
  std::uint16_t atom = 0;
  const U::BatchClasses& batchClasses = U::BatchClasses::instance();
  const bool narrowIndicators =
      terminal.options().regionalIndicatorWidth == RegionalIndicatorWidth::narrow;
  // Where the last batch stopped short of a scalar that may take a joiner.
  std::size_t heldBack = std::string::npos;
  // The grapheme of the full cell left of the cursor when the scalar just printed was a joiner
  // dropped after it: the next scalar needs only the cluster decision (see continueFlood).
  U::GraphemeRun* floodRun = nullptr;
  // Counts that tell whether a cluster printed scalar by scalar may be remembered whole.
  std::uint32_t newCells = 0;
  std::uint32_t droppedCells = 0;
  std::uint32_t reshapedJoins = 0; // joins that dropped the scalar, narrowed or could not widen
  std::uint32_t widenedJoins = 0;

  struct PreviousCell {
    std::int64_t col;
    PackedCell cell;
  };

  // The cell left of the cursor on its line, skipping trailing halves; none at column 0.
  std::optional<PreviousCell> previousCell() {
    const std::int64_t x = std::min(buffer.x(), buffer.cols());
    if (x <= 0) return std::nullopt;
    BufferLine* line = cursorLine(buffer);
    if (!line) return std::nullopt;
    std::int64_t col = std::min(x - 1, line->count() - 1);
    if (col < 0) return std::nullopt;
    if (x > 1)
      while (col > 0 && line->packedCell(col).width() == CellWidth::trailingHalf) --col;
    PackedCell cell = line->packedCell(col);
    if (cell.width() == CellWidth::trailingHalf) return std::nullopt;
    switch (cell.kind()) {
    case PackedCell::Kind::scalar:
      if (cell.payload() == 0) return std::nullopt;
      break;
    case PackedCell::Kind::cluster: {
      const ScalarList* scalars = buffer.cellArena()->grapheme(cell.payload());
      if (!scalars || scalars->empty()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
    }
    return PreviousCell{col, cell};
  }

  char32_t lastScalarOf(PackedCell cell) const {
    if (cell.kind() == PackedCell::Kind::cluster) {
      const ScalarList* scalars = buffer.cellArena()->grapheme(cell.payload());
      return (scalars && !scalars->empty()) ? scalars->back() : 0;
    }
    return cell.payload();
  }

  // The last scalar of the grapheme left of the cursor: after a full cell whose dropped joiners
  // are still being read, the last of those, as it was when they came in the same call.
  char32_t previousScalar() {
    if (!previous) {
      auto cell = previousCell();
      previous = cell ? lastScalarOf(cell->cell) : 0;
      const std::optional<TerminalCore::FullCluster>& full = terminal._fullCluster;
      if (cell && full && cell->cell.kind() == PackedCell::Kind::cluster &&
          full->key == characterKey(cell->cell) &&
          full->reclaimCount == buffer.cellArena()->reclaimCount())
        previous = full->run.last;
    }
    return *previous;
  }

  void markCursorRow() { terminal.updateRange(buffer.y()); }

  // Break the wide pairs that writing cells from `start` (before writing) or up to `end`
  // (after) cuts in two, as writeCell does.
  static void healStart(BufferLine& line, PackedCell* cells, std::int64_t start) {
    if (start > 0 && cells[start].width() == CellWidth::trailingHalf &&
        cells[start - 1].width() == CellWidth::leadHalf)
      clearCharacter(line, cells, start - 1);
  }
  static void healEnd(BufferLine& line, PackedCell* cells, std::int64_t end) {
    if (end < line.count() && cells[end].width() == CellWidth::trailingHalf)
      clearCharacter(line, cells, end);
  }
  static void clearCharacter(BufferLine& line, PackedCell* cells, std::int64_t col) {
    cells[col] = cells[col].clearingCharacter();
    line.noteWritten(col, col + 1);
  }

  // The cursor line when cells up to `lastColumn` fit on it without wrapping and neither
  // insert mode nor protection is on (the common case, which needs none of writeCell's
  // checks); otherwise null.
  BufferLine* lineWithRoom(std::int64_t lastColumn) {
    if (buffer.bulkInsertBlocked || lastColumn > TerminalBufferOps::limitColumn(terminal, buffer))
      return nullptr;
    BufferLine* line = cursorLine(buffer);
    return line && lastColumn < line->count() ? line : nullptr;
  }

  // writeCell for a cell of one or two columns.
  bool put(PackedCell cell) {
    const std::int64_t x = buffer.x();
    const int width = cell.columns();
    BufferLine* line = lineWithRoom(x + width - 1);
    if (!line) return writeCell(terminal, buffer, cell);
    cell = cell.withSemanticCode(buffer.semanticContent.code());
    if (line->dropImages()) buffer.adjustLinesWithImagesCount(-1);
    PackedCell* cells = line->cellsForWriting();
    healStart(*line, cells, x);
    healEnd(*line, cells, x + width);
    cells[x] = cell;
    if (width == 2)
      cells[x + 1] = PackedCell::make({.attributeId = cell.attributeId(),
                                       .width = CellWidth::trailingHalf,
                                       .atom = cell.atom(),
                                       .semanticCode = cell.semanticCode()});
    line->noteWritten(x, x + width);
    buffer.setX(x + width);
    return true;
  }

  void writeNew(char32_t scalar, CellWidth width) {
    terminal.forgetDroppedJoiners();
    // A wide character dropped at the edge is not the previous scalar: what follows must not
    // join it onto the cell that is actually left of the cursor.
    if (put(scalarCell(scalar, terminal._rendition.styleId, width, atom))) {
      previous = scalar;
      ++newCells;
    } else {
      previous.reset();
      ++droppedCells;
    }
    terminal._cursorStartsNewGrapheme = false;
  }

  // A byte that does not start a valid sequence shows as the Latin-1 character of its value
  // when that is printable; C0, C1 and DEL are dropped.
  void writeStrayByte(std::uint8_t byte) {
    const std::uint8_t cls = U::widthClass(byte);
    if (cls > U::widthClassZero)
      writeNew(byte, cls == U::widthClassWide ? CellWidth::leadHalf : CellWidth::single);
    terminal._cursorStartsNewGrapheme = false;
    previous = byte;
  }

  void writeTranslated(const std::string& text) {
    const std::optional<std::u32string> decoded = U::decodeUtf8(text);
    if (!decoded || decoded->empty()) return;
    PackedCell cell;
    if (decoded->size() == 1) {
      cell = scalarCell((*decoded)[0], terminal._rendition.styleId, CellWidth::single, atom);
    } else {
      std::vector<std::uint32_t> scalars(decoded->begin(), decoded->end());
      std::optional<std::uint32_t> id = buffer.cellArena()->internGrapheme(scalars);
      if (id)
        cell = PackedCell::make({.kind = PackedCell::Kind::cluster,
                                 .payload = *id,
                                 .attributeId = terminal._rendition.styleId,
                                 .atom = atom});
      else
        cell = scalarCell(scalars[0], terminal._rendition.styleId, CellWidth::single, atom);
    }
    writeCell(terminal, buffer, cell);
    previous = decoded->back();
    terminal._cursorStartsNewGrapheme = false;
  }

  // Stores a joined cell at its column of the cursor line.
  void store(std::int64_t col, PackedCell cell) {
    BufferLine* line = cursorLine(buffer);
    if (!line) return;
    line->setPackedCell(std::clamp<std::int64_t>(col, 0, line->count() - 1), cell);
  }

  // The text of a joined cell: its scalars, or the cluster they were interned as.
  struct Joined {
    const ScalarList* scalars = nullptr;
    std::uint32_t cluster = 0;
  };

  // The previous cell holding the joined text at a width, in `out`; false when it cannot be
  // encoded. (An optional cell returned from here is written and read back in halves, a stall
  // on every join.)
  bool joinedCell(const PreviousCell& prev, const Joined& joined, CellWidth width,
                  PackedCell& out) {
    if (joined.scalars) {
      const std::optional<PackedCell> cell =
          buffer.cellArena()->replacingScalars(prev.cell, *joined.scalars, code(width));
      if (cell) out = *cell;
      return cell.has_value();
    }
    out = PackedCell::make(
        {.kind = PackedCell::Kind::cluster,
         .payload = joined.cluster,
         .attributeId = buffer.cellArena()->interningAttribute(prev.cell, joined.cluster),
         .width = width,
         .isProtected = prev.cell.isProtected(),
         .atom = prev.cell.atom(),
         .semanticCode = prev.cell.semanticCode()});
    return true;
  }

  // The remembered outcome of joining `scalar` to a cell with the character of `cell`, or the
  // entry to remember it in. Two slots per hash, so that two joins that collide (a letter with
  // its marks and a conjunct, say, one after the other) do not keep evicting each other.
  TerminalCore::PrintScratch::Join& joinEntry(PackedCell cell, char32_t scalar) {
    syncJoinCaches();
    const std::uint32_t base = characterKey(cell);
    const std::uint32_t hash =
        base * 0x9E3779B1u ^ static_cast<std::uint32_t>(scalar) * 0x85EBCA77u;
    TerminalCore::PrintScratch::Join& first = scratch.joins[hash >> 24];
    TerminalCore::PrintScratch::Join& second = scratch.joins[(hash >> 24) ^ 1u];
    const auto matches = [&](const TerminalCore::PrintScratch::Join& entry) {
      return entry.base == base && entry.scalar == static_cast<std::uint32_t>(scalar);
    };
    if (matches(first)) return first;
    if (matches(second) || (first.base != 0 && second.base == 0)) return second;
    return first;
  }

  // Remembered ids hold for one arena until it reclaims.
  void syncJoinCaches() {
    const std::shared_ptr<CellArena>& arena = buffer.cellArena();
    const bool sameArena =
        !scratch.joinsArena.owner_before(arena) && !arena.owner_before(scratch.joinsArena);
    if (!sameArena || scratch.joinsReclaimCount != arena->reclaimCount()) {
      scratch.joins.fill({});
      scratch.clusters.fill({});
      scratch.joinsArena = arena;
      scratch.joinsReclaimCount = arena->reclaimCount();
    }
  }

  static std::uint32_t characterKey(PackedCell cell) { return cell.characterBits() + 1; }

  // Makes the previous cell two columns wide; false when there is no room for it.
  bool widen(const PreviousCell& prev, const Joined& joined) {
    PackedCell word;
    if (!joinedCell(prev, joined, CellWidth::leadHalf, word)) return false;
    const std::int64_t cols = buffer.cols();
    const std::int64_t col = prev.col;
    // A cell right of the right margin is held by the page's edge.
    const std::int64_t edge =
        terminal.modes.marginMode && col <= buffer.marginRight() ? buffer.marginRight() : cols - 1;
    if (col + 1 > edge || col + 1 >= cols) {
      if (!(terminal.modes.wraparound && col == edge)) return false;
      // The widened cell moves to the start of the next line, as a wide character printed at
      // the last column would.
      const std::int64_t oldRow = buffer.y();
      store(col, prev.cell.clearingCharacter());
      buffer.setX(col);
      writeCell(terminal, buffer, word);
      terminal.updateRange(oldRow);
      terminal.updateRange(buffer.y());
      return true;
    }
    BufferLine* line = cursorLine(buffer);
    if (!line) return false;
    if (terminal.modes.insertMode)
      line->insertCells(col + 1, 1, edge, prev.cell.clearingCharacter());
    if (col + 2 < line->count()) line->splitWideCharacter(col + 2);
    line->setPackedCell(col, word);
    PackedCell spacer = PackedCell::make({.attributeId = word.attributeId(),
                                          .width = CellWidth::trailingHalf,
                                          .atom = prev.cell.atom(),
                                          .semanticCode = prev.cell.semanticCode()});
    if (col + 1 < line->count()) line->setPackedCell(col + 1, spacer);
    buffer.setX(buffer.x() + 1);
    return true;
  }

  // Applies the joined scalars to the previous cell with the width rules of variation
  // selectors, wide bases and spacing marks.
  void applyJoin(const PreviousCell& prev, const Joined& joined, char32_t scalar, int width) {
    auto storeWith = [&](CellWidth width) {
      if (PackedCell word; joinedCell(prev, joined, width, word)) store(prev.col, word);
    };
    const bool previousIsWide = prev.cell.width() == CellWidth::leadHalf;
    const U::JoinedWidth outcome =
        U::joinedWidth(scalar, width, previousIsWide, lastScalarOf(prev.cell));
    if (outcome != U::JoinedWidth::keepWide && outcome != U::JoinedWidth::keepNarrow &&
        outcome != U::JoinedWidth::widen)
      ++reshapedJoins;
    switch (outcome) {
    case U::JoinedWidth::discard:
      return;
    case U::JoinedWidth::keepWide:
      storeWith(CellWidth::leadHalf);
      break;
    case U::JoinedWidth::keepNarrow:
      storeWith(CellWidth::single);
      break;
    case U::JoinedWidth::widen:
      if (widen(prev, joined)) {
        ++widenedJoins;
      } else {
        ++reshapedJoins;
        storeWith(CellWidth::single);
      }
      break;
    case U::JoinedWidth::narrowWide: {
      storeWith(CellWidth::single);
      BufferLine* line = cursorLine(buffer);
      if (line && prev.col + 1 < line->count())
        line->setPackedCell(prev.col + 1, line->packedCell(prev.col + 1).clearingCharacter());
      // Right after the narrowed cell, which a wide character squeezed into the last column
      // may have left without its trailing half.
      buffer.setX(prev.col + 1);
      break;
    }
    }
    previous = scalar;
    terminal.updateRange(buffer.y());
  }

  // Whether joining `scalar` to the cell left of the cursor is known to be refused (or there
  // is no such cell), so that printScalar starts a cell with it.
  bool refusedJoin(char32_t scalar) {
    const std::optional<PreviousCell> prev = previousCell();
    if (!prev) return true;
    const TerminalCore::PrintScratch::Join& entry = joinEntry(prev->cell, scalar);
    return entry.base == characterKey(prev->cell) &&
           entry.scalar == static_cast<std::uint32_t>(scalar) && entry.cluster == 0;
  }

  void printScalar(char32_t scalar) {
    floodRun = nullptr;
    const std::uint8_t cls = U::widthClass(scalar);
    if (cls == U::widthClassNotPrintable) return;
    int width = static_cast<int>(cls) - 1;
    if (narrowIndicators && cls == U::widthClassWide && U::isRegionalIndicator(scalar)) width = 1;
    U::ClusterDecision decision = U::ClusterDecision::newCell;
    const bool placed = terminal._cursorStartsNewGrapheme;
    if (!(terminal._cursorStartsNewGrapheme && width > 0))
      decision =
          U::clusterDecision(scalar, width, previousScalar(), terminal._cursorStartsNewGrapheme);
    if (width != 0) terminal._cursorStartsNewGrapheme = false;
    std::optional<PreviousCell> prev;
    if (decision != U::ClusterDecision::newCell) {
      prev = previousCell();
      if (!prev) {
        previous = 0;
        decision = U::ClusterDecision::newCell;
      }
    }
    if (decision != U::ClusterDecision::newCell) {
      // The same join recurs (an emoji sequence, a letter with its marks): its cluster or its
      // refusal is remembered, so only the width rules run again.
      TerminalCore::PrintScratch::Join& entry = joinEntry(prev->cell, scalar);
      const std::uint32_t base = characterKey(prev->cell);
      const bool known = entry.base == base && entry.scalar == static_cast<std::uint32_t>(scalar);
      if (known && entry.cluster != 0) {
        applyJoin(*prev, Joined{nullptr, entry.cluster}, scalar, width);
        return;
      }
      const CellArena& arena = *buffer.cellArena();
      const ScalarList* cluster = prev->cell.kind() == PackedCell::Kind::cluster
                                      ? arena.grapheme(prev->cell.payload())
                                      : nullptr;
      if (known && decision == U::ClusterDecision::join) {
        decision = U::ClusterDecision::newCell;
      } else if (cluster && cluster->size() >= CellArena::maximumClusterScalars) {
        // A full cell's grapheme goes on in the joiners dropped since (a zero-width joiner
        // before the next pictograph, say): they are read once, as they come, so a flood of
        // them costs the same for each. A refusal there is not remembered.
        U::GraphemeRun& run = terminal.fullClusterRun(base, arena.reclaimCount(), *cluster);
        if (decision == U::ClusterDecision::join && !U::joinAppending(run, scalar)) {
          decision = U::ClusterDecision::newCell;
        } else {
          // The cell keeps what it has; what follows still sees the stream's own grapheme.
          if (decision != U::ClusterDecision::join) run.append(scalar);
          terminal.noteDroppedJoiner();
          previous = scalar;
          floodRun = &run;
          return;
        }
      } else {
        ScalarList& scalars = joinScalars;
        scalars.clear();
        arena.appendScalars(prev->cell, scalars);
        if (decision == U::ClusterDecision::join) {
          joinText.assign(scalars.begin(), scalars.end());
          if (!U::joinCheck(joinText, scalar)) {
            entry = {base, static_cast<std::uint32_t>(scalar), 0};
            decision = U::ClusterDecision::newCell;
          }
        }
        if (decision != U::ClusterDecision::newCell) {
          scalars.push_back(static_cast<std::uint32_t>(scalar));
          applyJoin(*prev, Joined{&scalars, 0}, scalar, width);
          // A reclamation meanwhile makes every remembered id stale.
          TerminalCore::PrintScratch::Join& after = joinEntry(prev->cell, scalar);
          if (const std::uint32_t id = buffer.cellArena()->internedGrapheme(scalars); id != 0)
            after = {base, static_cast<std::uint32_t>(scalar), id};
          return;
        }
      }
    }
    if (width == 0) return;
    // The writer tells a cursor placed past the right margin from a pending wrap by the flag,
    // which is cleared again once the cell is stored.
    terminal._cursorStartsNewGrapheme = placed;
    writeNew(scalar, width == 2 ? CellWidth::leadHalf : CellWidth::single);
  }

  // printScalar for a scalar right after a joiner it dropped, with `run` the full cell's
  // grapheme: nothing was written since, so that cell is still left of the cursor and no join of
  // it was ever remembered (only cells below the cap are). Only the cluster decision is left;
  // false, having changed nothing, when the scalar is not dropped as well, for the general path
  // to print it. A flood of joiners thus costs a few table lookups per scalar.
  bool continueFlood(U::GraphemeRun& run, char32_t scalar) {
    const std::uint8_t cls = U::widthClass(scalar);
    if (cls == U::widthClassNotPrintable) return false;
    int width = static_cast<int>(cls) - 1;
    if (narrowIndicators && cls == U::widthClassWide && U::isRegionalIndicator(scalar)) width = 1;
    if (terminal._cursorStartsNewGrapheme && width > 0) return false;
    const U::ClusterDecision decision =
        U::clusterDecision(scalar, width, *previous, terminal._cursorStartsNewGrapheme);
    if (decision == U::ClusterDecision::newCell) return false;
    if (decision == U::ClusterDecision::join) {
      if (!U::joinAppending(run, scalar)) return false;
    } else {
      run.append(scalar);
    }
    if (width != 0) terminal._cursorStartsNewGrapheme = false;
    terminal.noteDroppedJoiner();
    previous = scalar;
    return true;
  }

  // The single-scalar fast path: a lone, plain, complete scalar at the end of the run.
  bool insertPlainScalar(std::span<const std::uint8_t> bytes, std::size_t from) {
    const std::uint8_t lead = bytes[from];
    if (lead < 0xC2 || lead > 0xF4) return false;
    const int length = sequenceLength(lead);
    if (from + static_cast<std::size_t>(length) != bytes.size()) return false;
    std::optional<char32_t> scalar = U::decodeUtf8Sequence(bytes.data() + from, length);
    if (!scalar) return false;
    if (U::graphemeProperty(*scalar) != 0 || U::isRegionalIndicator(*scalar) ||
        U::isEmojiModifier(*scalar))
      return false;
    const std::uint8_t cls = U::widthClass(*scalar);
    if (cls < U::widthClassNarrow) return false;
    const char32_t prev = previousScalar();
    if (prev == U::zeroWidthJoiner || isPrepend(U::graphemeProperty(prev))) return false;
    terminal.updateRange(buffer.y());
    if (writeCell(terminal, buffer,
                  scalarCell(*scalar, terminal._rendition.styleId,
                             cls == U::widthClassWide ? CellWidth::leadHalf : CellWidth::single,
                             atom)))
      previous = *scalar;
    else
      previous.reset();
    // As writeNew: the scalar starts the grapheme, so what follows may join it.
    terminal._cursorStartsNewGrapheme = false;
    terminal.updateRange(buffer.y());
    return true;
  }

  // One decoded scalar of the input that the run fast path may batch.
  // Length 0 for none.
  struct SimpleScalar {
    char32_t scalar = 0;
    std::uint8_t width = 0;
    std::uint8_t length = 0;
    bool alone = true; // false for a base the batch writes only as its remembered cluster
    explicit operator bool() const { return length != 0; }
  };

  // A scalar at `i` that is not simple but starts a cell after `lastCell` (whose last scalar
  // is `last`) and may start a remembered cluster (a regional indicator, an Indic consonant).
  SimpleScalar clusterBaseAt(std::span<const std::uint8_t> bytes, std::size_t i,
                             PackedCell lastCell, char32_t last) {
    const SimpleScalar base = cellBaseAt(bytes, i);
    if (!base) return {};
    switch (U::clusterDecision(base.scalar, base.width, last, false)) {
    case U::ClusterDecision::newCell:
      break;
    case U::ClusterDecision::extend:
      return {};
    case U::ClusterDecision::join: {
      // Only a join known to be refused, as printScalar would find it.
      const TerminalCore::PrintScratch::Join& entry = joinEntry(lastCell, base.scalar);
      if (entry.base != characterKey(lastCell) ||
          entry.scalar != static_cast<std::uint32_t>(base.scalar) || entry.cluster != 0)
        return {};
      break;
    }
    }
    return base;
  }

  // A complete, valid scalar at `i` of one or two columns, as a base that is not simple: what
  // starts a cell of its own when nothing before it takes it.
  SimpleScalar cellBaseAt(std::span<const std::uint8_t> bytes, std::size_t i) const {
    std::size_t length = 0;
    const char32_t scalar = decodeAt(bytes.data() + i, bytes.data() + bytes.size(), length);
    const std::uint8_t cls = U::widthClass(scalar);
    if (scalar == 0 || cls < U::widthClassNarrow) return {};
    int width = static_cast<int>(cls) - 1;
    if (narrowIndicators && cls == U::widthClassWide && U::isRegionalIndicator(scalar)) width = 1;
    return SimpleScalar{scalar, static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(length),
                        false};
  }

  // A scalar that starts a cell of its own and that nothing but another scalar of its kind
  // follows into a batch: complete and valid, one or two columns, no grapheme property other
  // than a Hangul syllable's, not a regional indicator or emoji modifier. Printable ASCII counts
  // unless a character set translates it.
  SimpleScalar simpleScalarAt(std::span<const std::uint8_t> bytes, std::size_t i,
                              bool translating) const {
    return simpleScalarAt(batchClasses, bytes, i, translating);
  }
  [[gnu::always_inline]] static SimpleScalar simpleScalarAt(const U::BatchClasses& batchClasses,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t i, bool translating) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F || translating) return {};
      return SimpleScalar{b, 1, 1};
    }
    std::size_t length = 0;
    const char32_t scalar = decodeAt(bytes.data() + i, bytes.data() + bytes.size(), length);
    const std::uint8_t cls = batchClasses.ofScalar(scalar); // 0 for the invalid 0 too
    if (cls == 0) return {};
    return SimpleScalar{scalar, static_cast<std::uint8_t>(cls == U::widthClassWide ? 2 : 1),
                        static_cast<std::uint8_t>(length)};
  }

  static std::uint64_t cellWord(PackedCell narrow, const SimpleScalar& scalar) {
    return scalarWord(narrow.rawValue, scalar.scalar, scalar.width);
  }

  struct RunResult {
    std::size_t consumed = 0;
    bool stop =
        false; // the buffer wrote fewer cells than given: leave the rest to the general path
  };

  // Whether what starts at `i` may join a cell holding `last`: the decision printScalar makes
  // for it. Anything that does not decode to a complete scalar may.
  bool mayJoin(std::span<const std::uint8_t> bytes, std::size_t i, char32_t last) const {
    const int length = sequenceLength(bytes[i]);
    if (length < 2 || bytes.size() - i < static_cast<std::size_t>(length)) return true;
    const char32_t scalar = decodeSequence(bytes.data() + i, length);
    if (scalar == 0) return true;
    const std::uint8_t cls = U::widthClass(scalar);
    if (cls == U::widthClassNotPrintable) return true;
    int width = static_cast<int>(cls) - 1;
    if (narrowIndicators && cls == U::widthClassWide && U::isRegionalIndicator(scalar)) width = 1;
    return U::clusterDecision(scalar, width, last, false) != U::ClusterDecision::newCell;
  }

  // Writes consecutive simple scalars in one batch. The last one is held back when something
  // that may join it follows, and the first is left to the general path when the cell before
  // it could absorb it (a Prepend, a ZWJ or a leading jamo), so the result equals printing one
  // by one.
  RunResult writeSimpleRun(std::span<const std::uint8_t> bytes, std::size_t start,
                           bool translating) {
    // What was held back would be held back again: its joiner is still there.
    if (start == heldBack) return {};
    SimpleScalar current = simpleScalarAt(bytes, start, translating);
    // Where the cursor starts a new grapheme (after a line feed, say), a base that is not
    // simple (a regional indicator, an Indic consonant) starts a cell whatever is before it;
    // the batch takes it when its cluster is remembered.
    if (!current && !translating && terminal._cursorStartsNewGrapheme)
      current = cellBaseAt(bytes, start);
    if (!current) return {};
    std::int64_t x = buffer.x();
    BufferLine* line = lineWithRoom(x + current.width - 1);
    if (!line) return writeRunAcrossLines(bytes, start, translating);
    if (!terminal._cursorStartsNewGrapheme) {
      const char32_t prev = previousScalar();
      if (prev == U::zeroWidthJoiner || absorbsNext(U::graphemeProperty(prev))) return {};
    }
    // Straight into the line's cells, decoding each scalar once, up to the first that does
    // not fit; writeRunAcrossLines wraps the rest.
    const std::int64_t limit = TerminalBufferOps::limitColumn(terminal, buffer);
    const std::uint8_t stamp = buffer.semanticContent.code();
    const PackedCell narrow = PackedCell::make(
        {.attributeId = terminal._rendition.styleId, .atom = atom, .semanticCode = stamp});
    const PackedCell lead = narrow.withWidth(CellWidth::leadHalf);
    const PackedCell trailing = narrow.withWidth(CellWidth::trailingHalf);
    PackedCell* cells = line->cellsForWriting();
    const std::int64_t count = line->count();
    const std::int64_t first = x;
    syncJoinCaches();                       // nothing in the run interns, so it stays in step
    std::size_t i = start + current.length; // just after `current`
    char32_t last = 0;
    bool endHealed = false; // the last cell written already broke what it cut
    PackedCell lastCell;
    for (;;) {
      if (x + current.width - 1 > limit) {
        i -= current.length;
        break;
      }
      SimpleScalar next;
      const TerminalCore::PrintScratch::Cluster* cluster = nullptr;
      bool mayHaveJoiners = !current.alone;
      if (i < bytes.size()) {
        next = simpleScalarAt(bytes, i, translating);
        mayHaveJoiners = mayHaveJoiners || !next;
      }
      if (!mayHaveJoiners && next && !translating) {
        if (x == first) {
          if (line->dropImages()) buffer.adjustLinesWithImagesCount(-1);
          healStart(*line, cells, x);
        }
        const PlainRun run =
            writePlainRun(batchClasses, bytes.data() + i, bytes.data() + bytes.size(), cells + x,
                          cells + limit + 1, narrow.rawValue, cellWord(narrow, current),
                          cellWord(narrow, next), next.length);
        lastCell = PackedCell(run.written);
        last = static_cast<char32_t>(lastCell.payload());
        endHealed = false;
        x = run.out - cells;
        i = static_cast<std::size_t>(run.after - bytes.data());
        const PackedCell pending(run.pending);
        current = SimpleScalar{static_cast<char32_t>(pending.payload()),
                               static_cast<std::uint8_t>(pending.columns()),
                               static_cast<std::uint8_t>(run.after - run.pendingStart)};
        if (x + current.width - 1 > limit) {
          i -= current.length;
          break;
        }
        // Only something that is not simple stops it short of the end and the edge.
        next = {};
        mayHaveJoiners = run.beforeOther;
      }
      if (mayHaveJoiners) {
        // A base with joiners: written whole when remembered and there is room for it, else
        // left to the general path.
        const std::size_t base = i - current.length;
        std::size_t end = 0;
        SimpleScalar after;
        if (!translating) cluster = rememberedCluster(bytes, base, current, end, after);
        if (cluster ? cluster->widened && x + 1 > limit
                    : !current.alone || mayJoin(bytes, i, current.scalar)) {
          i = base;
          if (current.alone) heldBack = i;
          break;
        }
        if (cluster) {
          i = end;
          next = after;
        }
      }
      if (x == first) {
        if (line->dropImages()) buffer.adjustLinesWithImagesCount(-1);
        healStart(*line, cells, x);
      }
      std::uint64_t code = std::uint64_t{current.scalar} << PackedCell::codeShift;
      int width = current.width;
      last = current.scalar;
      endHealed = false;
      if (cluster) {
        code = std::uint64_t{cluster->id + PackedCell::clusterBase} << PackedCell::codeShift;
        last = static_cast<char32_t>(cluster->last);
        if (cluster->widened) {
          // As widening the narrow cell does: a wide character right after it loses both halves.
          if (x + 2 < count && cells[x + 1].widthCode() == 1 && cells[x + 2].widthCode() == 2)
            clearCharacter(*line, cells, x + 2);
          width = 2;
          endHealed = true;
        }
      }
      lastCell = PackedCell((width == 2 ? lead : narrow).rawValue | code);
      cells[x] = lastCell;
      if (width == 2) cells[x + 1] = trailing;
      x += width;
      if (!next) {
        if (i >= bytes.size() || translating) break;
        next = clusterBaseAt(bytes, i, lastCell, last);
        if (!next) break;
      } else if (cluster && cluster->endsOpen) {
        // What a cluster ends with may take the next scalar (a ZWJ cut off by the length limit).
        break;
      }
      current = next;
      i += next.length;
    }
    if (x == first) return {};
    if (!endHealed) healEnd(*line, cells, x);
    line->noteWritten(first, x);
    buffer.setX(x);
    previous = last;
    terminal._cursorStartsNewGrapheme = false;
    return {i - start, false};
  }

  // The batch writer across line ends: collects the run, then writes it wrapping as needed.
  RunResult writeRunAcrossLines(std::span<const std::uint8_t> bytes, std::size_t start,
                                bool translating) {
    std::vector<std::uint32_t>& scalars = runScalars;
    std::vector<std::uint8_t>& widths = runWidths;
    scalars.clear();
    widths.clear();
    std::size_t i = start;
    std::size_t lastLength = 0;
    while (i < bytes.size()) {
      SimpleScalar simple = simpleScalarAt(bytes, i, translating);
      if (!simple) break;
      scalars.push_back(static_cast<std::uint32_t>(simple.scalar));
      widths.push_back(simple.width);
      lastLength = simple.length;
      i += simple.length;
    }
    if (i < bytes.size() && !scalars.empty() && mayJoin(bytes, i, scalars.back())) {
      scalars.pop_back();
      widths.pop_back();
      i -= lastLength;
      heldBack = i;
    }
    if (scalars.empty()) return {};
    if (!terminal._cursorStartsNewGrapheme) {
      const char32_t prev = previousScalar();
      if (prev == U::zeroWidthJoiner || absorbsNext(U::graphemeProperty(prev))) return {};
    }
    const std::int64_t written = TerminalBufferOps::writeCellRun(terminal, buffer, scalars, widths,
                                                                 terminal._rendition.styleId, atom);
    RunResult result;
    if (written <= 0) {
      result.stop = true;
      return result;
    }
    result.stop = written < static_cast<std::int64_t>(scalars.size());
    std::size_t offset = i; // all written, the usual case
    if (result.stop) {
      offset = start;
      for (std::int64_t k = 0; k < written; ++k)
        offset += static_cast<std::size_t>(sequenceLength(bytes[offset]));
    }
    result.consumed = offset - start;
    previous = scalars[static_cast<std::size_t>(written - 1)];
    terminal._cursorStartsNewGrapheme = false;
    return result;
  }

  // How far finding a cluster's end has come: the scalar it took last, that scalar's property
  // (0 for a batch scalar, whose property means nothing to the tests) and what the flag and
  // Indic rules remember.
  struct ClusterWalk {
    char32_t last = 0;
    std::uint8_t lastProperty = 0;
    bool unpairedIndicator = false;
    bool linked = false; // an Indic consonant joins only after a linker
  };

  // The length of the scalar at `j` when it may belong to the cluster that starts at `i` and
  // has come as far as `walk`, which then takes it; 0 when the cluster ends before it: at
  // ASCII, anything incomplete or invalid, a scalar that starts a batch (unless a joiner, a
  // Prepend or a leading jamo before it may take it), or one that starts a cell of its own
  // (such as a third regional indicator), so that the next cluster does not spoil this one.
  std::size_t joinerLength(std::span<const std::uint8_t> bytes, std::size_t i, std::size_t j,
                           ClusterWalk& walk) const {
    constexpr std::size_t limit =
        std::tuple_size_v<decltype(TerminalCore::PrintScratch::Cluster::bytes)>;
    if (j >= bytes.size()) return 0;
    std::size_t size = 0;
    const char32_t s = decodeAt(bytes.data() + j, bytes.data() + bytes.size(), size);
    if (s == 0 || j + size - i > limit) return 0;
    // Cheap tests for what plainly starts a cell of its own; a scalar let in that does not
    // join only keeps these bytes from being remembered.
    std::uint8_t property = 0;
    if (batchClasses.ofScalar(s) != 0) {
      if (walk.last != U::zeroWidthJoiner && !absorbsNext(walk.lastProperty)) return 0;
    } else {
      property = U::graphemeProperty(s);
      if (const std::uint8_t cls = U::widthClass(s); cls > U::widthClassZero) {
        const std::uint8_t lastIndic = walk.lastProperty & U::propertyIndicMask;
        if (U::isRegionalIndicator(s)) {
          if (!walk.unpairedIndicator || !U::isRegionalIndicator(walk.last)) return 0;
          walk.unpairedIndicator = false;
        } else if ((property & U::propertyIndicMask) == U::propertyIndicConsonant) {
          if (!walk.linked ||
              (lastIndic != U::propertyIndicLinker && lastIndic != U::propertyIndicExtend))
            return 0;
        } else if (U::isEmojiModifier(s) || (property & U::propertyMarkMask) == 0) {
          if (U::clusterDecision(s, cls - 1, walk.last, false) == U::ClusterDecision::newCell)
            return 0;
        }
      }
      if ((property & U::propertyIndicMask) == U::propertyIndicLinker) walk.linked = true;
    }
    walk.last = s;
    walk.lastProperty = property;
    return size;
  }

  // The end of the cluster that may start at `i` with `base`, with `walk` where finding it
  // stopped and `first` the first scalar after the base (0 for none). A simple base's property
  // (none, or a Hangul syllable's) means nothing to the tests, so the caller may pass 0 for it.
  std::size_t clusterEnd(std::span<const std::uint8_t> bytes, std::size_t i, std::size_t baseLength,
                         char32_t base, std::uint8_t baseProperty, ClusterWalk& walk,
                         char32_t& first) const {
    walk = {base, baseProperty, U::isRegionalIndicator(base), false};
    std::size_t j = i + baseLength;
    std::size_t size = joinerLength(bytes, i, j, walk);
    first = size != 0 ? walk.last : 0;
    for (; size != 0; size = joinerLength(bytes, i, j, walk)) j += size;
    return j;
  }

  // The first of the two entries that may hold a cluster of this base and first joiner.
  static std::size_t clusterSlot(char32_t base, char32_t first) {
    const std::uint32_t hash = static_cast<std::uint32_t>(base) * 0x9E3779B1u ^
                               static_cast<std::uint32_t>(first) * 0x85EBCA77u;
    return (hash >> 27) << 1;
  }

  // Whether a remembered cluster is the one these bytes make from a base of that width.
  bool holds(const TerminalCore::PrintScratch::Cluster& entry, std::span<const std::uint8_t> key,
             int baseWidth) const {
    return entry.length == key.size() && entry.widthClass == baseWidth + 1 &&
           entry.narrowIndicators == narrowIndicators &&
           sameBytes(key.data(), entry.bytes.data(), key.size());
  }

  // The remembered cluster that a base at `i` starts, with `end` just after it and `after`
  // the simple scalar there (none when what follows is not simple); null when there is none.
  // The bytes of a remembered cluster are found as they come, and the scalar after them must
  // end it, so only one scalar is classified rather than every joiner. Not for translated
  // text. The caches must be in step with the arena.
  const TerminalCore::PrintScratch::Cluster*
  rememberedCluster(std::span<const std::uint8_t> bytes, std::size_t i, const SimpleScalar& base,
                    std::size_t& end, SimpleScalar& after) {
    constexpr std::size_t limit =
        std::tuple_size_v<decltype(TerminalCore::PrintScratch::Cluster::bytes)>;
    const std::size_t j = i + base.length;
    if (j >= bytes.size()) return nullptr;
    std::size_t length = 0;
    const char32_t first = decodeAt(bytes.data() + j, bytes.data() + bytes.size(), length);
    if (first == 0) return nullptr;
    const std::size_t slot = clusterSlot(base.scalar, first);
    for (std::size_t k = slot; k < slot + 2; ++k) {
      const TerminalCore::PrintScratch::Cluster& entry = scratch.clusters[k];
      const std::size_t n = entry.length;
      if (n == 0 || n > bytes.size() - i || entry.widthClass != base.width + 1 ||
          entry.narrowIndicators != narrowIndicators ||
          !sameBytes(bytes.data() + i, entry.bytes.data(), n))
        continue;
      // Finding the end goes over the same bytes the same way; it stops after them unless
      // the scalar there goes on. A simple scalar goes on only after what ends open, and
      // within the length limit.
      const std::size_t e = i + n;
      SimpleScalar following;
      if (e < bytes.size()) {
        following = simpleScalarAt(bytes, e, false);
        if (following) {
          if (following.length > 1 && entry.endsOpen && e + following.length - i <= limit) continue;
        } else {
          ClusterWalk walk{static_cast<char32_t>(entry.last), entry.lastProperty,
                           entry.unpairedIndicator, entry.linked};
          if (joinerLength(bytes, i, e, walk) != 0) continue;
        }
      }
      end = e;
      after = following;
      return &entry;
    }
    return nullptr;
  }

  // Prints a base and the scalars that join it at once when the same bytes made one cell of
  // the base's width before; otherwise scalar by scalar, remembering the cell when they did.
  // The result equals printing scalar by scalar. Returns the bytes consumed, 0 for none.
  std::size_t printCluster(std::span<const std::uint8_t> bytes, std::size_t i, char32_t base,
                           std::size_t baseLength) {
    // The base's width and whether it starts a cell, as printing it alone would decide: a
    // scalar that joins the cell before it is no base, and its joiners are not looked at (in a
    // flood of joiners every scalar comes here).
    int baseWidth = 1;
    if (base >= 0x80) {
      const std::uint8_t cls = U::widthClass(base);
      baseWidth = static_cast<int>(cls) - 1;
      if (narrowIndicators && cls == U::widthClassWide && U::isRegionalIndicator(base))
        baseWidth = 1;
      if (baseWidth <= 0) return 0;
      if (!terminal._cursorStartsNewGrapheme) {
        const U::ClusterDecision decision =
            U::clusterDecision(base, baseWidth, previousScalar(), false);
        if (decision == U::ClusterDecision::extend) return 0;
        if (decision == U::ClusterDecision::join && !refusedJoin(base)) return 0;
      }
    }

    ClusterWalk walk;
    char32_t first = 0;
    const std::size_t end =
        clusterEnd(bytes, i, baseLength, base, U::graphemeProperty(base), walk, first);
    if (end == i + baseLength) return 0;
    const std::span<const std::uint8_t> key = bytes.subspan(i, end - i);
    syncJoinCaches();
    const std::size_t slot = clusterSlot(base, first);

    const TerminalCore::PrintScratch::Cluster* known = nullptr;
    for (std::size_t k = slot; k < slot + 2 && !known; ++k)
      if (holds(scratch.clusters[k], key, baseWidth)) known = &scratch.clusters[k];
    if (known) {
      const TerminalCore::PrintScratch::Cluster& entry = *known;
      // A wide cell that does not fit is dropped, and its joiners then go elsewhere.
      if (baseWidth == 2 && !buffer.wraparound) return 0;
      const PackedCell cell =
          PackedCell::make({.kind = PackedCell::Kind::cluster,
                            .payload = entry.id,
                            .attributeId = terminal._rendition.styleId,
                            .width = baseWidth == 2 ? CellWidth::leadHalf : CellWidth::single,
                            .atom = atom});
      if (put(cell)) {
        previous = static_cast<char32_t>(entry.last);
        // Widened as its joiner did, so the edge of the line, wrapping and insert mode act
        // the same.
        if (entry.widened)
          if (const std::optional<PreviousCell> made = previousCell())
            widen(*made, Joined{nullptr, entry.id});
      } else {
        previous.reset();
      }
      terminal._cursorStartsNewGrapheme = false;
      terminal.updateRange(buffer.y());
      return end - i;
    }

    const std::uint32_t newBefore = newCells;
    const std::uint32_t droppedBefore = droppedCells;
    const std::uint32_t reshapedBefore = reshapedJoins;
    const std::uint32_t widenedBefore = widenedJoins;
    std::vector<std::uint32_t>& scalars = runScalars; // free: no batch runs meanwhile
    scalars.clear();
    if (base < 0x80)
      writeNew(base, CellWidth::single);
    else
      printScalar(base);
    scalars.push_back(static_cast<std::uint32_t>(base));
    for (std::size_t j = i + baseLength; j < end;) {
      const int length = sequenceLength(bytes[j]);
      const char32_t s = decodeSequence(bytes.data() + j, length);
      printScalar(s);
      scalars.push_back(static_cast<std::uint32_t>(s));
      j += static_cast<std::size_t>(length);
    }
    const std::uint32_t widened = widenedJoins - widenedBefore;
    if (newCells != newBefore + 1 || droppedCells != droppedBefore ||
        reshapedJoins != reshapedBefore || widened > (baseWidth == 1 ? 1u : 0u))
      return end - i;
    // Every scalar joined the base's cell, which kept its width or widened once.
    const std::optional<PreviousCell> made = previousCell();
    if (!made || made->cell.kind() != PackedCell::Kind::cluster ||
        made->cell.columns() != baseWidth + static_cast<int>(widened))
      return end - i;
    const ScalarList* held = buffer.cellArena()->grapheme(made->cell.payload());
    if (!held || !std::equal(held->begin(), held->end(), scalars.begin(), scalars.end()))
      return end - i;
    // The newest goes first; the one it displaces keeps the second entry.
    TerminalCore::PrintScratch::Cluster& entry = scratch.clusters[slot];
    if (entry.length != 0) scratch.clusters[slot + 1] = entry;
    entry.lastProperty = walk.lastProperty;
    entry.unpairedIndicator = walk.unpairedIndicator;
    entry.linked = walk.linked;
    entry.length = static_cast<std::uint8_t>(key.size());
    entry.widthClass = static_cast<std::uint8_t>(baseWidth + 1);
    entry.narrowIndicators = narrowIndicators;
    entry.widened = widened != 0;
    entry.endsOpen = scalars.back() == U::zeroWidthJoiner ||
                     absorbsNext(U::graphemeProperty(static_cast<char32_t>(scalars.back())));
    std::copy(key.begin(), key.end(), entry.bytes.begin());
    entry.id = made->cell.payload();
    entry.last = scalars.back();
    return end - i;
  }

  void printSlow(std::span<const std::uint8_t> span, std::size_t from) {
    std::vector<std::uint8_t>& putback = terminal._putbackBuffer;
    std::vector<std::uint8_t> input;
    std::span<const std::uint8_t> bytes = span.subspan(from);
    if (!putback.empty()) {
      input.reserve(putback.size() + bytes.size());
      input.insert(input.end(), putback.begin(), putback.end());
      input.insert(input.end(), bytes.begin(), bytes.end());
      putback.clear();
      bytes = input;
    }
    markCursorRow();
    const CharacterMap* map = terminal.charsets.charset.get();
    const bool translating = map && !map->empty();
    bool runEnabled = !buffer.bulkInsertBlocked;
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (U::GraphemeRun* const flood = std::exchange(floodRun, nullptr);
          flood && !translating && bytes[i] >= 0x80) {
        const int length = sequenceLength(bytes[i]);
        if (length >= 2 && bytes.size() - i >= static_cast<std::size_t>(length)) {
          const char32_t scalar = decodeSequence(bytes.data() + i, length);
          if (scalar != 0 && continueFlood(*flood, scalar)) {
            floodRun = flood;
            i += static_cast<std::size_t>(length);
            continue;
          }
        }
      }
      if (runEnabled) {
        const RunResult run = writeSimpleRun(bytes, i, translating);
        if (run.stop) runEnabled = false;
        if (run.consumed > 0) {
          i += run.consumed;
          continue;
        }
      }
      const std::uint8_t b = bytes[i];
      if (b >= 0x20 && b <= 0x7E) {
        if (!translating) {
          if (const std::size_t n = printCluster(bytes, i, b, 1); n > 0) {
            i += n;
            continue;
          }
        }
        ++i;
        if (map && !map->empty()) {
          auto it = map->find(b);
          if (it != map->end()) {
            writeTranslated(it->second);
            continue;
          }
        }
        writeNew(b, CellWidth::single);
        continue;
      }
      const int length = sequenceLength(b);
      if (length < 2) {
        ++i;
        writeStrayByte(b);
        continue;
      }
      // A sequence cut off by the end of the run waits for the next run, as long as what
      // arrived so far could still become valid.
      const std::size_t available = bytes.size() - i;
      if (available < static_cast<std::size_t>(length)) {
        bool plausible = true;
        for (std::size_t k = 1; k < available; ++k)
          if ((bytes[i + k] & 0xC0) != 0x80) plausible = false;
        if (plausible) {
          putback.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
          return;
        }
      }
      const char32_t scalar = available >= static_cast<std::size_t>(length)
                                  ? decodeSequence(bytes.data() + i, length)
                                  : 0;
      if (scalar == 0) {
        // Only the bad lead byte is consumed; what follows it is processed normally so no
        // valid text is lost.
        ++i;
        writeStrayByte(b);
        continue;
      }
      if (!translating) {
        if (const std::size_t n = printCluster(bytes, i, scalar, static_cast<std::size_t>(length));
            n > 0) {
          i += n;
          continue;
        }
      }
      i += static_cast<std::size_t>(length);
      printScalar(scalar);
    }
    markCursorRow();
  }
};

namespace {

// How many bytes from the start are below 0x80; a short run is checked without a loop of its
// own length.
std::size_t asciiPrefixLength(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  if (size <= BufferLine::shortByteRunCells && TerminalCore::isShortAsciiRun(bytes)) return size;
  std::size_t n = 0;
  while (n < size && bytes[n] < 0x80) ++n;
  return n;
}

} // namespace

// One letter, its length known here, apart from the longer short runs.
[[gnu::noinline]] void TerminalCore::printLetter(std::span<const std::uint8_t> bytes) {
  printInLine<true>(bytes, 1);
}

[[gnu::noinline]] void TerminalCore::printShortRun(std::span<const std::uint8_t> bytes) {
  printInLine<false>(bytes, static_cast<std::int64_t>(bytes.size()));
}

// Every run the short-run path does not take.
[[gnu::noinline]] void TerminalCore::printRun(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  Buffer& buffer = *_buffer;
  std::size_t from = 0;
  bool wroteAscii = false;
  // ASCII runs (the most common print) need none of the printer's state.
  if (!charsets.charset && _putbackBuffer.empty()) {
    std::size_t n = asciiPrefixLength(bytes);
    // A letter right before other text may be the base of a cluster the printer remembers.
    if (n < bytes.size() && n > 0 && bytes[n - 1] >= 0x20 && bytes[n - 1] <= 0x7E) --n;
    if (n > 0) {
      const std::uint16_t atom = _printsPayload ? _events->printPayloadCode() : 0;
      const std::int64_t row = buffer.y();
      const std::int64_t displayed = buffer.yDisp();
      updateRange(row);
      const std::span<const std::uint8_t> run = bytes.first(n);
      const std::int64_t limit = modes.marginMode
                                     ? TerminalBufferOps::marginTextColumns(*this, buffer).right
                                     : buffer.cols() - 1;
      const std::int64_t written =
          TerminalBufferOps::writeASCIIRunInLine(buffer, run, _rendition.textCell, atom, limit)
              ? static_cast<std::int64_t>(n)
              : TerminalBufferOps::writeASCIIRun(*this, buffer, run, _rendition.textCell, atom);
      // Widening to the same row again changes nothing.
      if (buffer.y() != row || buffer.yDisp() != displayed) updateRange(buffer.y());
      if (written > 0) {
        _cursorStartsNewGrapheme = false;
        wroteAscii = true;
      }
      from = static_cast<std::size_t>(written);
      if (from == bytes.size()) return;
    }
  }
  printWithPrinter(bytes, from, wroteAscii);
}

// Out of line, so that the printer's frame is set up only for text that needs it.
[[gnu::noinline]] void TerminalCore::printWithPrinter(std::span<const std::uint8_t> bytes,
                                                      std::size_t from, bool wroteAscii) {
  Buffer& buffer = *_buffer;
  // Before the printer holds any cell: interning may reclaim ids.
  currentStyleId();
  TerminalPrinter printer(*this, buffer);
  if (wroteAscii) printer.previous = letterA;
  printer.atom = _printsPayload ? _events->printPayloadCode() : 0;
  if (bytes[from] >= 0x80 && !charsets.charset && _putbackBuffer.empty() &&
      printer.insertPlainScalar(bytes, from))
    return;
  printer.printSlow(bytes, from);
}

void TerminalCore::print(std::span<const std::uint8_t> bytes) {
  handlePrintBorrowed(bytes);
}

} // namespace vantrel
