// One screen of a terminal with its scrollback: the line ring, cursor, scroll region and
// margins, tab stops, the cursor state saved by DECSC, buffer-local copies of a few modes,
// semantic prompt bookkeeping and the arena all its lines store cells in.
//
// Rows: the ring holds lines 0...count-1, oldest first. yBase is the ring index of screen row
// 0; the cursor row y and screen rows are relative to it. yDisp is the first row the view
// shows (yBase unless the user scrolled back).
//
// An owner object: not copyable or movable, since its lines and ring point back at it.
#pragma once

#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/BufferRef.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/CharacterMap.hpp"
#include "Vantrel/screen/CircularBufferLineList.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/Position.hpp"
#include "Vantrel/screen/SemanticContent.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

class ScreenHost;

// A prompt mark reported with its row.
struct SemanticPromptAnchor {
  Position position;
  SemanticPromptKind kind = SemanticPromptKind::initial;
  friend constexpr bool operator==(const SemanticPromptAnchor&,
                                   const SemanticPromptAnchor&) = default;
};

// Where the active prompt starts: its line, the mark's kind and column.
struct PromptStartMark {
  BufferLinePtr line;
  SemanticPromptKind kind = SemanticPromptKind::initial;
  int64_t column = 0;
};

class Buffer {
public:
  static constexpr int64_t maximumRingLength = 2147483647;

  // A buffer of cols x rows; with a scrollback size it keeps history and reflows. Lines use
  // `arena` (the terminal's shared one) or a new arena of their own when none is given. The
  // ring is empty until fillViewportRows.
  Buffer(int64_t cols, int64_t rows, int64_t tabStopWidth, std::optional<int64_t> scrollback,
         BidiPresentationState bidiState, std::shared_ptr<CellArena> arena = nullptr);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // --- Geometry and cursor -------------------------------------------------------------
  int64_t cols() const { return _cols; }
  int64_t rows() const { return _rows; }
  int64_t x() const { return _x; }
  void setX(int64_t value) {
    if (value >= 0) _x = value;
  }
  int64_t y() const { return _y; }
  void setY(int64_t value) {
    if (value >= 0) _y = value;
  }
  int64_t yBase() const { return _yBase; }
  void setYBase(int64_t value) { _yBase = value; }
  int64_t yDisp() const { return _yDisp; }
  void setYDisp(int64_t value) {
    if (value >= 0) _yDisp = value;
  }
  int64_t scrollTop() const { return _scrollTop; }
  void setScrollTop(int64_t value) {
    if (value >= 0) _scrollTop = value;
  }
  int64_t scrollBottom() const { return _scrollBottom; }
  void setScrollBottom(int64_t value) {
    if (value >= 0) _scrollBottom = value;
  }
  int64_t marginLeft() const { return _marginLeft; }
  void setMarginLeft(int64_t value) { _marginLeft = value; }
  int64_t marginRight() const { return _marginRight; }
  void setMarginRight(int64_t value) { _marginRight = value; }

  // --- Lines ---------------------------------------------------------------------------
  CircularBufferLineList& lines() { return _lines; }
  const CircularBufferLineList& lines() const { return _lines; }
  const std::shared_ptr<CellArena>& cellArena() const { return _cellArena; }
  // Marks the arena ids of every line, screen and scrollback.
  void markLiveCellIdentifiers(CellArena::LiveIdentifiers& live) const {
    _lines.markLiveCellIdentifiers(live);
    if (_semanticPromptStartLine) _semanticPromptStartLine->markLiveCellIdentifiers(live);
  }
  // Marks the colour pair ids of the screen's lines and counts those of scrollback lines.
  void markColourPairs(CellArena::ColourPairMarks& marks) {
    _lines.markColourPairs(marks, _hasScrollback ? _yBase : 0);
    if (_semanticPromptStartLine && !_semanticPromptStartLine->countsColourPairs())
      marks.markCells(_semanticPromptStartLine->cells());
  }
  const std::shared_ptr<BufferRef>& selfRef() const { return _selfRef; }
  // The arena and back-reference every line of this buffer shares.
  const LineContextRef& lineContext() const { return _lineContext; }

  // Ring size for a row count: rows + scrollback with history, else rows; at most 2^31 - 1.
  int64_t getCorrectLength(int64_t rowCount) const;
  // A space (code 32) with the attribute (default when absent).
  static CharData getNullCell(const std::optional<Attribute>& attribute = std::nullopt);
  // The erase cell of an attribute in this buffer's arena.
  PackedCell blankCell(const Attribute& attribute);
  BufferLinePtr getBlankLine(const Attribute& attribute, bool isWrapped = false);
  BufferLinePtr makeBlankLine(PackedCell fill, bool isWrapped);
  BufferLinePtr makeBlankLineWithBidiState(PackedCell fill, bool isWrapped,
                                           BidiPresentationState bidiState);
  // Column and row relative to yDisp; null() for a column outside the line.
  CharData getChar(Position position);
  // Column and ring index.
  CharData getCharAtBufferRelative(Position position);

  // Empties the buffer (ring reset, cursor, region, margins and prompt state); callers refill
  // with fillViewportRows.
  void clear();
  // DECSTR's share of the buffer: saved cursor state and margins.
  void softReset();
  // Pushes rows blank lines of the attribute's erase cell, only when the ring is empty.
  void fillViewportRows(const std::optional<Attribute>& attribute = std::nullopt);
  void clearScrollback();
  // A new scrollback size (absent: no history); trims the oldest lines when shrinking.
  void changeHistorySize(std::optional<int64_t> scrollback);
  // Drops the image list of a ring line, keeping the image-line count.
  void clearLineImages(int64_t index);

  // New size (cols >= 2, rows >= 1; the terminal clamps): the ring, rows moved between screen
  // and scrollback, cursor, offsets, saved cursor and tab stops follow, and a buffer with
  // scrollback re-wraps soft-wrapped lines at the new width. The wrapped group holding the
  // cursor is never re-wrapped.
  void resize(int64_t newCols, int64_t newRows);

  bool isReflowEnabled() const { return _hasScrollback; }
  bool hasScrollback() const { return _hasScrollback; }
  std::optional<int64_t> scrollback() const { return _scrollback; }
  bool hasAnyImages() const { return _linesWithImagesCount > 0; }
  int64_t linesWithImagesCount() const { return _linesWithImagesCount; }
  void adjustLinesWithImagesCount(int64_t delta) { _linesWithImagesCount += delta; }
  // Appends an image to the line at a ring index (a mark edit of that line), after dropping
  // the line's images that `replaces` accepts (those the new one covers) and, past
  // maximumImagesPerLine, the oldest; a line that had no images joins the count of lines with
  // images.
  void attachImage(std::shared_ptr<TerminalImage> image, int64_t index,
                   const std::function<bool(const TerminalImage&)>& replaces = {});
  static constexpr size_t maximumImagesPerLine = 64;
  // Counts a new picture's pixels against `limitBytes`: the oldest pictures still held give
  // up their pixels until it fits and at most maximumImagePictures are held. False, with
  // nothing given up, for a picture larger than the limit by itself.
  bool admitImagePixels(const std::shared_ptr<TerminalImagePixels>& pixels, int64_t limitBytes);
  static constexpr size_t maximumImagePictures = 4096;
  // The bytes of the pictures held (those some line still shows, with their pixels).
  int64_t imagePixelBytes();
  // Lines that fell off the start of the full ring since the last clear.
  int64_t totalLinesTrimmed() const { return _linesTop; }
  void setTotalLinesTrimmed(int64_t value) { _linesTop = value; }

  // --- Tab stops -----------------------------------------------------------------------
  // start -1 lays the stops out from scratch; otherwise extends them from that column.
  void setupTabStops(int64_t start, int64_t tabWidth);
  // col -1 means the cursor column.
  int64_t nextTabStop(bool limitToMargin, int64_t col = -1) const;
  int64_t previousTabStop(int64_t col = -1) const;
  void setTabStop(int64_t col);
  void clearTabStop(int64_t col);
  const std::vector<bool>& tabStops() const { return _tabStops; }
  std::vector<bool>& mutableTabStops() { return _tabStops; }

  // --- Semantic prompts (rows are ring indices) --------------------------------------------
  void beginSemanticPrompt(int64_t row);
  void addSemanticMark(SemanticPromptKind kind, int64_t row, int64_t column);
  std::optional<int64_t> semanticPromptStartRow();
  std::optional<int64_t> findActivePromptMarkRow();
  bool isActivePromptStartRow(int64_t row);
  std::optional<PromptStartMark> activePromptStartMark() const;
  std::optional<Position> semanticPromptStartPosition();
  std::optional<uint64_t> promptStartGroup(int64_t row, std::optional<int64_t> startRow);
  std::optional<uint64_t> continuationMarkGroup(int64_t row);
  bool rowBelongsToActivePrompt(int64_t row);
  SemanticContent promptSemanticContent(int64_t row);
  std::vector<SemanticPromptAnchor> semanticMarks(int64_t row);

  const BufferLinePtr& semanticPromptStartLine() const { return _semanticPromptStartLine; }
  void setSemanticPromptStartLine(BufferLinePtr line) {
    _semanticPromptStartLine = std::move(line);
  }
  int64_t semanticPromptStartRowCache() const { return _semanticPromptStartRowCache; }
  int64_t semanticPromptRowScanCount() const { return _semanticPromptRowScanCount; }
  uint64_t semanticGroupCounter() const { return _semanticGroupCounter; }
  void setSemanticGroupCounter(uint64_t value) { _semanticGroupCounter = value; }
  uint64_t activeSemanticGroupID() const { return _activeSemanticGroupID; }
  void setActiveSemanticGroupID(uint64_t value) { _activeSemanticGroupID = value; }

  // --- Plain state the terminal reads and writes ---------------------------------------------
  int64_t xDisp = 0;
  int64_t xBase = 0;
  int64_t savedX = 0;
  int64_t savedY = 0;
  bool savedWrapPending = false;
  bool savedOriginMode = false;
  bool savedMarginMode = false;
  bool savedCharacterProtection = false;
  Attribute savedAttr;
  CharacterMapRef savedCharset;
  bool insertMode = false;
  bool characterProtection = false;
  // insertMode or characterProtection; switches off the run-writing fast paths.
  bool bulkInsertBlocked = false;
  bool wraparound = false;
  SemanticContent semanticContent;
  SemanticInputState semanticInput = SemanticInputState::idle;
  SemanticPromptClickMode semanticClickMode;
  bool semanticUsesSpecialCursorKeys = false;
  BidiPresentationState defaultBidiState;
  ScreenHost* terminal = nullptr; // non-owning; set by the terminal after creation

private:
  bool rowInRing(int64_t row) const { return row >= 0 && row < _lines.count(); }
  // Both run inside resize, before _cols and _rows take the new size.
  void reflowWider(int64_t oldCols, int64_t newCols, int64_t newRows);
  void reflowNarrower(int64_t oldCols, int64_t newCols, int64_t newRows);
  void keepScreenInsideRing(int64_t newCols, int64_t newRows);
  BufferLinePtr makeBlankLineOfWidth(int64_t cols, bool isWrapped, BidiPresentationState bidiState);
  static bool hasPromptStartMark(const BufferLine& line, std::optional<uint64_t> group);

  CircularBufferLineList _lines;
  std::shared_ptr<CellArena> _cellArena;
  std::shared_ptr<BufferRef> _selfRef;
  LineContextRef _lineContext;
  int64_t _yDisp = 0;
  int64_t _x = 0;
  int64_t _y = 0;
  int64_t _yBase = 0;
  int64_t _linesWithImagesCount = 0;
  // Pictures admitted, oldest first; a picture no line shows any more expires by itself.
  std::deque<std::weak_ptr<TerminalImagePixels>> _imagePixels;
  int64_t _linesTop = 0;
  int64_t _scrollBottom = 0;
  int64_t _scrollTop = 0;
  std::vector<bool> _tabStops;
  int64_t _marginLeft = 0;
  int64_t _marginRight = 0;
  bool _hasScrollback = false;
  int64_t _cols = 0;
  int64_t _rows = 0;
  std::optional<int64_t> _scrollback;
  BufferLinePtr _semanticPromptStartLine;
  int64_t _semanticPromptStartRowCache = 0;
  int64_t _semanticPromptRowScanCount = 0;
  uint64_t _semanticGroupCounter = 0;
  uint64_t _activeSemanticGroupID = 0;
};

} // namespace vantrel
