// Shell integration: OSC 133 prompt, input and output marks, the per-buffer input state, the
// scanner that notices a submitted command line in typed bytes, the read-only queries of views
// and the translation of a click inside the prompt's input into cursor keys or a click report.
#include "Vantrel/control/OscText.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

namespace {

using control::FieldScanner;

// Compared with the raw semantic code of a cell when input is counted and when a click target is
// adjusted. It must stay in step with the encoding that SemanticContent::fromCode decodes.
constexpr std::uint8_t inputCode = 5;

// Trailing halves are left out of the input count, so a wide character advances an offset by one
// and not by two.
bool isTrailingHalf(PackedCell cell) {
  return cell.widthCode() == 2;
}

// The text of an OSC payload: ASCII as it is, otherwise strict UTF-8; none when malformed.
std::optional<std::string_view> payloadText(std::span<const std::uint8_t> payload) {
  // The view points into the payload without a copy, so the result must not outlive it.
  const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (UnicodeUtil::isAscii(raw) || UnicodeUtil::isValidUtf8(raw)) return raw;
  return std::nullopt;
}

std::optional<SemanticPromptKind> promptKindNamed(std::string_view value) {
  if (value == "i") return SemanticPromptKind::initial;
  if (value == "r") return SemanticPromptKind::right;
  if (value == "c") return SemanticPromptKind::continuation;
  if (value == "s") return SemanticPromptKind::secondary;
  return std::nullopt;
}

std::optional<SemanticPromptCursorClickMode> cursorClickModeNamed(std::string_view value) {
  if (value == "line") return SemanticPromptCursorClickMode::line;
  if (value == "m") return SemanticPromptCursorClickMode::multiple;
  if (value == "v") return SemanticPromptCursorClickMode::conservativeVertical;
  if (value == "w") return SemanticPromptCursorClickMode::smartVertical;
  return std::nullopt;
}

// The column arrives zero-based and is sent one-based. The row value is written as the caller
// computed it, since the absolute and relative modes count rows differently.
void sendClickReport(TerminalCore& core, std::int64_t col, std::int64_t y) {
  core.sendResponse("\x1b[<0;" + std::to_string(col + 1) + ";" + std::to_string(y) + "M");
}

} // namespace

// ----- OSC 133 ------------------------------------------------------------------------------

std::optional<SemanticPromptOptions> Terminal::parseSemanticPromptOptions(std::string_view fields) {
  // An unknown key or a piece without an equals sign is skipped, but a bad value for a known key
  // rejects the whole request. When a key is repeated the last one wins, so "k=i;k=s" yields a
  // secondary prompt.
  SemanticPromptOptions options;
  FieldScanner pieces(fields, ';');
  while (const std::optional<std::string_view> next = pieces.next()) {
    const std::string_view piece = *next;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);
    if (key == "k") {
      const std::optional<SemanticPromptKind> kind = promptKindNamed(value);
      if (!kind) return std::nullopt;
      options.kind = *kind;
    } else if (key == "cl") {
      const std::optional<SemanticPromptCursorClickMode> mode = cursorClickModeNamed(value);
      if (!mode) return std::nullopt;
      options.cursorClickMode = mode;
    } else if (key == "click_events") {
      if (value == "0") {
        // A zero withdraws an earlier click_events in the same request, which lets a cl option
        // take effect again.
        options.clickEvents.reset();
      } else if (value == "1") {
        options.clickEvents =
            SemanticPromptClickMode{SemanticPromptClickMode::Kind::clickEventsAbsolute};
      } else if (value == "2") {
        options.clickEvents =
            SemanticPromptClickMode{SemanticPromptClickMode::Kind::clickEventsRelative};
      } else {
        return std::nullopt;
      }
    } else if (key == "special_key") {
      if (value != "0" && value != "1") return std::nullopt;
      options.usesSpecialCursorKeys = value == "1";
    }
  }
  return options;
}

void TerminalControlFunctions::semanticPrompt(Payload payload) {
  // Marks are ignored on the alternate screen, so full-screen programs leave the prompt state
  // alone.
  if (_core.isCurrentBufferAlternate()) return;
  const std::optional<std::string_view> text = payloadText(payload);
  if (!text || text->empty()) return;
  // The command is a single character, followed by nothing or by a semicolon. In "A;k=s" the
  // options start at index 2, while "A" and "A;" both parse as an empty option list.
  if (text->size() > 1 && (*text)[1] != ';') return;
  const std::optional<SemanticPromptOptions> options =
      Terminal::parseSemanticPromptOptions(text->size() > 2 ? text->substr(2) : std::string_view());
  // Options are parsed before any state changes, so a malformed request leaves the buffer as it
  // was.
  if (!options) return;

  Buffer& buffer = _core.buffer();
  // click_events takes precedence over cl. With neither present the mode is reset to none, so a
  // prompt does not inherit the click mode of the one before it.
  const auto applyClickMode = [&] {
    if (options->clickEvents)
      buffer.semanticClickMode = *options->clickEvents;
    else if (options->cursorClickMode)
      buffer.semanticClickMode = SemanticPromptClickMode::cursorKeys(*options->cursorClickMode);
    else
      buffer.semanticClickMode = SemanticPromptClickMode::none();
    buffer.semanticUsesSpecialCursorKeys = options->usesSpecialCursorKeys;
  };
  const SemanticPromptKind kind = options->kind;

  switch (const char command = (*text)[0]) {
  case 'A':
  case 'N': {
    // A right prompt is only marked at the cursor. Starting a fresh line or changing the content
    // kind here would break up the prompt row it sits on.
    if (kind == SemanticPromptKind::right) {
      _terminal.markCurrentSemanticPrompt(kind);
      return;
    }
    // This may move the cursor down a row, so it has to run before the row is read for the new
    // group.
    _terminal.freshSemanticPromptLine();
    // A continuation prompt stays in the current group: it adds no mark and keeps the click mode.
    // The input state goes back to prompt, so clicks are not routed until the next B or I.
    if (kind == SemanticPromptKind::continuation) {
      buffer.semanticContent = SemanticContent::prompt(kind);
      buffer.semanticInput = SemanticInputState::prompt;
      return;
    }
    const std::int64_t row = buffer.yBase() + buffer.y();
    // N opens a new group unconditionally. A secondary A does so only when no prompt start is
    // known, and any other A only when the cursor is not already on the active start row, so a
    // prompt redrawn in place keeps its group.
    bool newGroup = command == 'N';
    if (command == 'A')
      newGroup = kind == SemanticPromptKind::secondary ? !buffer.semanticPromptStartRow()
                                                       : !buffer.isActivePromptStartRow(row);
    if (newGroup) {
      if (command == 'A') _terminal.programStatusProcessExited();
      buffer.beginSemanticPrompt(row);
      if (BufferLine* line = _terminal.bufferLine(row))
        line->setSemanticHardContinuationGroup(std::nullopt);
    }
    // A secondary prompt joining an existing group through A must not overwrite the click mode
    // that the group's first prompt set.
    if (!(command == 'A' && kind == SemanticPromptKind::secondary && !newGroup)) applyClickMode();
    _terminal.markCurrentSemanticPrompt(kind);
    buffer.semanticContent = SemanticContent::prompt(kind);
    buffer.semanticInput = SemanticInputState::prompt;
    return;
  }
  // Unlike A and N, this marks the prompt where the cursor stands, without a fresh line, and
  // leaves the input state unchanged. Only the initial kind can open a group or set the click
  // mode.
  case 'P': {
    if (kind == SemanticPromptKind::initial) {
      const std::int64_t row = buffer.yBase() + buffer.y();
      if (!buffer.isActivePromptStartRow(row)) buffer.beginSemanticPrompt(row);
      applyClickMode();
    }
    _terminal.markCurrentSemanticPrompt(kind);
    buffer.semanticContent = SemanticContent::prompt(kind);
    return;
  }
  // Armed is the one state in which clicks are routed and a typed Enter is taken as submission.
  case 'B':
  case 'I':
    buffer.semanticContent = SemanticContent::input();
    buffer.semanticInput = SemanticInputState::armed;
    return;
  // Start and end of output are handled alike. An exit status as in "D;0" has no equals sign, so
  // the option parser skips it.
  case 'C':
  case 'D':
    buffer.semanticContent = SemanticContent::output();
    buffer.semanticInput = SemanticInputState::submitted;
    _terminal.clearEchoedEnterContinuationBeforeOutput();
    return;
  case 'L':
    _terminal.freshSemanticPromptLine();
    return;
  default:
    return;
  }
}

void Terminal::markCurrentSemanticPrompt(SemanticPromptKind kind) {
  if (kind == SemanticPromptKind::continuation) return;
  Buffer& buffer = _core.buffer();
  // Marks are stored under absolute rows, counted from the top of the scrollback, whereas
  // updateRange below takes the row on the screen.
  buffer.addSemanticMark(kind, buffer.yBase() + buffer.y(), buffer.x());
  _core.updateRange(buffer.y());
}

// Does nothing when the cursor is already at the line start, so a shell that ended its output with
// a newline gets no blank line. With x at 5 and margins off, the cursor goes to column 0 and one
// line down.
void Terminal::freshSemanticPromptLine() {
  Buffer& buffer = _core.buffer();
  const std::int64_t lineStart = _core.modes.marginMode ? buffer.marginLeft() : 0;
  if (buffer.x() == lineStart) return;
  _core.startNewGrapheme();
  // In margin mode a cursor to the left of the left margin returns to column 0, not to the margin.
  buffer.setX(_core.modes.marginMode && buffer.x() >= buffer.marginLeft() ? buffer.marginLeft()
                                                                          : 0);
  _core.lineFeed();
}

void Terminal::clearEchoedEnterContinuationBeforeOutput() {
  if (BufferLine* line = bufferLine(_core.buffer().yBase() + _core.buffer().y()))
    line->setSemanticHardContinuationGroup(std::nullopt);
}

// Both buffers are closed for input, so clicks stay unrouted until the shell sends the next B or
// I. Content of kind none is kept, which leaves a buffer that never saw a mark unmarked.
void Terminal::semanticNoteAlternateScreenSwitch() {
  for (Buffer* buffer : {&_core.normalBuffer(), &_core.altBuffer()}) {
    buffer->semanticInput = SemanticInputState::submitted;
    const SemanticContent::Kind kind = buffer->semanticContent.kind;
    if (kind != SemanticContent::Kind::none && kind != SemanticContent::Kind::output)
      buffer->semanticContent = SemanticContent::output();
  }
}

void Terminal::resetSemanticPromptState(bool clearingScreenMarks) {
  for (Buffer* buffer : {&_core.normalBuffer(), &_core.altBuffer()}) {
    buffer->semanticContent = SemanticContent::none();
    buffer->semanticInput = SemanticInputState::idle;
    buffer->semanticClickMode = SemanticPromptClickMode::none();
    buffer->semanticUsesSpecialCursorKeys = false;
    // The state above is reset in any case. Marks are cleared only on request and only from yBase
    // down, so rows in the scrollback keep theirs.
    if (!clearingScreenMarks) continue;
    // The ring may hold fewer lines than yBase plus the screen height, so the end is capped at its
    // count.
    const std::int64_t end = std::min(buffer->yBase() + buffer->rows(), buffer->lines().count());
    for (std::int64_t row = std::max<std::int64_t>(buffer->yBase(), 0); row < end; ++row) {
      BufferLine& line = *buffer->lines().lineAt(row);
      if (!line.semanticMarks().empty()) line.clampSemanticMarks(0);
      line.setSemanticHardContinuationGroup(std::nullopt);
    }
  }
  resetUserInputScanner();
}

// ----- Typed bytes --------------------------------------------------------------------------

void Terminal::resetUserInputScanner() {
  semanticScanState = SemanticScanState::ground;
  semanticScanInPaste = false;
  semanticScanParams.clear();
}

// Returns true when the finished sequence is an Enter key. Parameters "13" and "13;5" count, while
// "13;1:3" does not.
bool Terminal::interpretSemanticCSI(std::uint8_t final) {
  const std::string_view params(reinterpret_cast<const char*>(semanticScanParams.data()),
                                semanticScanParams.size());
  if (final == 'u') {
    FieldScanner pieces(params, ';');
    if (FieldScanner(*pieces.next(), ':').next() != "13") return false;
    const std::optional<std::string_view> second = pieces.next();
    if (!second) return true;
    FieldScanner fields(*second, ':');
    fields.next();
    const std::optional<std::string_view> eventType = fields.next();
    // Event type 3 is the key release. Ignoring it makes one keystroke count once, at the press. A
    // missing event type means a press.
    return !eventType || *eventType != "3";
  }
  if (final == '~') {
    // These parameters bracket a paste. While the flag is set, line breaks belong to pasted text
    // and do not submit.
    if (params == "200") semanticScanInPaste = true;
    if (params == "201") semanticScanInPaste = false;
  }
  return false;
}

// State, parameters and the paste flag live in the terminal and not in this call, so a sequence
// split over two writes is still recognised. All bytes are scanned even after a submission is
// found, to keep that state right.
bool Terminal::scanUserInputForSubmission(std::span<const std::uint8_t> bytes) {
  // Parameter bytes beyond this limit are dropped while the scan goes on to the final byte, so
  // endless input cannot grow the buffer.
  constexpr std::size_t parameterLimit = 32;
  bool submitted = false;
  for (const std::uint8_t byte : bytes) {
    // Line breaks are tested before the state, so one of them also ends an unfinished escape
    // sequence.
    if (byte == '\r' || byte == '\n') {
      semanticScanState = SemanticScanState::ground;
      if (!semanticScanInPaste) submitted = true;
      continue;
    }
    switch (semanticScanState) {
    case SemanticScanState::ground:
      if (byte == 0x1b) semanticScanState = SemanticScanState::escape;
      break;
    case SemanticScanState::escape:
      // A repeated ESC stays in this state, so ESC ESC [ still opens a control sequence.
      if (byte == 0x1b) break;
      if (byte == 'O') {
        semanticScanState = SemanticScanState::ss3;
      } else if (byte == '[') {
        semanticScanState = SemanticScanState::csi;
        semanticScanParams.clear();
      } else {
        semanticScanState = SemanticScanState::ground;
      }
      break;
    case SemanticScanState::csi:
      // Bytes 0x20 to 0x3F are parameters and intermediates, and 0x40 to 0x7E end the sequence. An
      // ESC starts a new sequence, and anything else abandons this one.
      if (byte >= 0x20 && byte <= 0x3F) {
        if (semanticScanParams.size() < parameterLimit) semanticScanParams.push_back(byte);
      } else if (byte >= 0x40 && byte <= 0x7E) {
        if (interpretSemanticCSI(byte)) submitted = true;
        semanticScanState = SemanticScanState::ground;
      } else if (byte == 0x1b) {
        semanticScanState = SemanticScanState::escape;
      } else {
        semanticScanState = SemanticScanState::ground;
      }
      break;
    case SemanticScanState::ss3:
      // ESC O M is what the keypad Enter sends in application mode.
      if (byte == 'M') submitted = true;
      semanticScanState = SemanticScanState::ground;
      break;
    }
  }
  return submitted;
}

void Terminal::noteUserInput(std::span<const std::uint8_t> bytes) {
  // Queued bytes were typed earlier, so they must pass through the scanner before the new ones.
  notePendingUserInput();
  // The scan stands first in the condition because it has to run whatever the input state is. With
  // the operands swapped, the scanner would miss bytes while the prompt is not armed.
  if (scanUserInputForSubmission(bytes) &&
      _core.buffer().semanticInput == SemanticInputState::armed)
    _core.buffer().semanticInput = SemanticInputState::submitted;
}

// Feeds queued keystrokes to the scanner. It changes scanner and buffer state, so the caller must
// hold the terminal lock, as recordUserInput does. The flag lets the common empty case return
// without taking the queue's mutex.
void Terminal::notePendingUserInput() {
  if (!_hasPendingUserInput.load(std::memory_order_acquire)) return;
  std::vector<std::uint8_t> pending;
  {
    const std::lock_guard guard(_pendingUserInputMutex);
    // Swapping keeps the mutex held only briefly, so a typing thread does not wait for the scan.
    // The flag is cleared under the same mutex, so bytes queued afterwards set it again.
    pending.swap(_pendingUserInput);
    _hasPendingUserInput.store(false, std::memory_order_relaxed);
  }
  if (scanUserInputForSubmission(pending) &&
      _core.buffer().semanticInput == SemanticInputState::armed)
    _core.buffer().semanticInput = SemanticInputState::submitted;
}

// Entry for a thread that does not hold the terminal lock; calling it with the lock held aborts.
// Bytes are queued first, and if the lock is busy they wait there until a later
// notePendingUserInput picks them up in order.
void Terminal::recordUserInput(std::span<const std::uint8_t> bytes) {
  if (terminalLock().isHeldByCurrentThread()) std::abort();
  {
    const std::lock_guard guard(_pendingUserInputMutex);
    _pendingUserInput.insert(_pendingUserInput.end(), bytes.begin(), bytes.end());
    _hasPendingUserInput.store(true, std::memory_order_release);
  }
  // A parse may hold the lock for seconds; the typist must not wait for it.
  if (!terminalLock().tryLockFor(std::chrono::nanoseconds::zero())) return;
  // Adopts the lock that the successful try already took, so that it is released on return.
  const std::unique_lock release(terminalLock(), std::adopt_lock);
  notePendingUserInput();
}

void Terminal::sendUserInput(std::span<const std::uint8_t> bytes) {
  // The submission is noted before the bytes leave, so the state is already up to date when the
  // shell answers.
  noteUserInput(bytes);
  if (std::shared_ptr<TerminalDelegate> host = delegate()) host->sendUserInput(*this, bytes);
}

// ----- Queries ------------------------------------------------------------------------------

BufferLine* Terminal::bufferLine(std::int64_t row) {
  // Rows are absolute, with 0 the oldest line in the ring. The returned pointer does not own the
  // line and must not be kept beyond changes to the ring.
  if (row < 0 || row >= _core.buffer().lines().count()) return nullptr;
  return _core.buffer().lines().lineAt(row).get();
}

std::optional<SemanticContent> Terminal::semanticContent(Position at) {
  if (at.col < 0 || at.col >= _core.cols()) return std::nullopt;
  BufferLine* line = bufferLine(at.row);
  if (!line) return std::nullopt;
  if (line->count() <= 0) return SemanticContent::none();
  // A column beyond the stored cells takes the content of the last one: with 10 cells, column 50
  // reads cell 9.
  return SemanticContent::fromCode(
      line->packedCell(std::min(at.col, line->count() - 1)).semanticCode());
}

std::vector<SemanticPromptAnchor> Terminal::semanticPromptMarks(std::int64_t row) {
  return _core.buffer().semanticMarks(row);
}

std::optional<SemanticPromptKind> Terminal::semanticRowKind(std::int64_t row) {
  const SemanticContent content = _core.buffer().promptSemanticContent(row);
  if (content.kind != SemanticContent::Kind::prompt) return std::nullopt;
  return content.promptKind;
}

std::optional<Position> Terminal::activeSemanticPromptOrigin() {
  return _core.buffer().semanticPromptStartPosition();
}

// Finds the current row of a line remembered earlier by its address. The generation must match
// too, because a line object can be reused for other text at the same address.
std::optional<std::int64_t> Terminal::semanticRow(const BufferLine* lineIdentity,
                                                  std::uint64_t recycleGeneration) {
  CircularBufferLineList& lines = _core.buffer().lines();
  const std::int64_t count = lines.count();
  if (!lineIdentity || count <= 0) return std::nullopt;
  // The search starts at the cached prompt start row. That row may be out of date, so it is
  // clamped into the ring, which the check above guarantees is not empty.
  const std::int64_t hint =
      std::clamp<std::int64_t>(_core.buffer().semanticPromptStartRowCache(), 0, count - 1);
  // Only a line found in the ring is known to be alive, so its generation is read after.
  const auto matches = [&](std::int64_t row) {
    return lines.peek(row) == lineIdentity &&
           lineIdentity->recycleGeneration() == recycleGeneration;
  };
  if (matches(hint)) return hint;
  // Walks outward in both directions: from hint 100 it tries 101, 99, 102, 98 and so on, until
  // both ends of the ring are passed.
  for (std::int64_t distance = 1; hint + distance < count || hint - distance >= 0; ++distance) {
    if (hint + distance < count && matches(hint + distance)) return hint + distance;
    if (hint - distance >= 0 && matches(hint - distance)) return hint - distance;
  }
  return std::nullopt;
}

// ----- Prompt clicks ------------------------------------------------------------------------

bool Terminal::mightRouteSemanticPromptClick(SemanticPromptClickModifiers modifiers,
                                             const SemanticPromptPointerSnapshot& snapshot) {
  // Only a single click without a drag, with no selection left at release and with an eligible
  // press, can move the shell's cursor.
  if (snapshot.selectionIsActiveAtRelease || snapshot.didDrag || snapshot.clickCount != 1 ||
      !snapshot.pressWasSemanticEligible)
    return false;
  const std::optional<SemanticPromptClickModifiers> required =
      _semanticPromptClickBehavior.requiredModifiers();
  // The modifiers must match exactly. If command (8) is required, command with shift (9) is
  // refused.
  if (!required || *required != modifiers) return false;
  if (_core.isCurrentBufferAlternate()) return false;
  notePendingUserInput(); // an Enter typed before the click ends the prompt's input
  // True means only that a click could be routed. Whether it hits the prompt's input is decided
  // later, in handleSemanticPromptClick.
  return _core.buffer().semanticInput == SemanticInputState::armed &&
         _core.buffer().semanticClickMode.kind != SemanticPromptClickMode::Kind::none;
}

bool Terminal::handleSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers,
                                         const SemanticPromptPointerSnapshot& snapshot) {
  if (!mightRouteSemanticPromptClick(modifiers, snapshot)) return false;
  return handleSemanticPromptClick(at, modifiers);
}

bool Terminal::handleSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers) {
  // These checks repeat those of mightRouteSemanticPromptClick because this overload can be called
  // without a pointer snapshot.
  const std::optional<SemanticPromptClickModifiers> required =
      _semanticPromptClickBehavior.requiredModifiers();
  if (!required || *required != modifiers || _core.isCurrentBufferAlternate()) return false;
  notePendingUserInput();
  Buffer& buffer = _core.buffer();
  if (buffer.semanticInput != SemanticInputState::armed) return false;
  if (at.col < 0 || at.col >= _core.cols() || at.row < 0 || at.row >= buffer.lines().count())
    return false;

  const std::optional<SemanticGroupGeometry> geometry = semanticGroupGeometry();
  // The click must be on a row of the active prompt's group, and the group must hold at least one
  // input character.
  if (!geometry || !geometry->hasInput ||
      std::find(geometry->rows.begin(), geometry->rows.end(), at.row) == geometry->rows.end())
    return false;

  switch (buffer.semanticClickMode.kind) {
  case SemanticPromptClickMode::Kind::none:
    return false;
  case SemanticPromptClickMode::Kind::clickEventsAbsolute:
    // Sends the one-based screen row: with yBase 100, a click on row 104 reports 5. A row that has
    // scrolled off the top is reported as 1.
    sendClickReport(_core, at.col,
                    std::clamp<std::int64_t>(at.row - buffer.yBase() + 1, 1, _core.rows()));
    return true;
  case SemanticPromptClickMode::Kind::clickEventsRelative: {
    const std::optional<Position> origin = activeSemanticPromptOrigin();
    if (!origin || at.row < origin->row) return false;
    // Rows are counted from the last secondary prompt at or before the click, or from the group's
    // origin if there is none. With the origin at 10 and a secondary mark on row 12, a click on
    // row 13 sends 1.
    std::int64_t base = origin->row;
    const std::uint64_t group = buffer.activeSemanticGroupID();
    for (std::int64_t row = origin->row; row <= at.row && row < buffer.lines().count(); ++row) {
      for (const SemanticMark& mark : buffer.lines().lineAt(row)->semanticMarks()) {
        // Marks of other groups can share these rows and must not move the base.
        if (mark.kind != SemanticPromptKind::secondary || mark.group != group) continue;
        // On the clicked row itself, a mark counts only when the click is at or to the right of
        // it.
        if (row != at.row || at.col >= mark.column) base = row;
      }
    }
    sendClickReport(_core, at.col, at.row - base);
    return true;
  }
  case SemanticPromptClickMode::Kind::cursorKeys:
    break;
  }

  const SemanticPromptCursorClickMode mode = buffer.semanticClickMode.cursorMode;
  const Position cursor{buffer.x(), buffer.yBase() + buffer.y()};
  // Key steps are counted from the cursor, so it too must be on a row of the group.
  if (std::find(geometry->rows.begin(), geometry->rows.end(), cursor.row) == geometry->rows.end())
    return false;
  const std::optional<SemanticInputOffset> from = semanticOffset(cursor, *geometry);
  const std::optional<SemanticInputOffset> to =
      semanticOffset(normalizeSemanticClickTarget(at), *geometry);
  if (!from || !to) return false;
  const bool sameLine = from->line == to->line;
  if (mode == SemanticPromptCursorClickMode::line && !sameLine) return false;
  const std::int64_t delta = to->offset - from->offset;
  // A click that would not move the cursor is reported as not handled, and nothing is sent.
  if (delta == 0) return false;

  std::string bytes;
  // Horizontal keys alone cover the distance here, with a line break costing one step: from offset
  // 3 to 10 takes seven steps right. Special cursor keys come this way as well, since only the
  // horizontal steps have a special form.
  if (sameLine || mode == SemanticPromptCursorClickMode::line ||
      mode == SemanticPromptCursorClickMode::multiple || buffer.semanticUsesSpecialCursorKeys) {
    appendSemanticCursorMovement(delta > 0, delta > 0 ? delta : -delta, bytes);
  } else {
    appendSemanticCursorMovement(false, from->offsetInLine, bytes);
    const std::int64_t lines = to->line - from->line;
    appendSemanticVerticalMovement(lines > 0, lines > 0 ? lines : -lines, bytes);
    appendSemanticCursorMovement(true, to->offsetInLine, bytes);
  }
  if (bytes.empty()) return false;
  _core.sendResponse(bytes);
  return true;
}

std::optional<SemanticGroupGeometry> Terminal::semanticGroupGeometry() {
  Buffer& buffer = _core.buffer();
  const std::optional<std::int64_t> start = buffer.semanticPromptStartRow();
  if (!start) return std::nullopt;
  SemanticGroupGeometry geometry;
  std::int64_t row = *start;
  std::int64_t offset = 0;
  std::int64_t lineIndex = 0;
  std::int64_t lineStart = 0;
  const std::int64_t count = buffer.lines().count();
  while (true) {
    // The four lists grow together, so one index describes the same row in all of them.
    // semanticOffset relies on this.
    geometry.rows.push_back(row);
    geometry.rowStartOffsets.push_back(offset);
    geometry.rowLineIndices.push_back(lineIndex);
    geometry.rowLineStartOffsets.push_back(lineStart);
    const std::int64_t cells = semanticInputCellCount(row, _core.cols());
    offset += cells;
    if (cells > 0) geometry.hasInput = true;
    const std::int64_t next = row + 1;
    if (next >= count) break;
    // A wrapped row continues the logical line and adds no offset. After a hard break the row must
    // belong to the active prompt, otherwise the group ends above it.
    if (!buffer.lines().lineAt(next)->isWrapped()) {
      if (!buffer.rowBelongsToActivePrompt(next)) break;
      offset += 1;
      lineIndex += 1;
      lineStart = offset;
    }
    row = next;
  }
  geometry.endOffset = offset;
  return geometry;
}

// Counts the input characters to the left of the given column. Prompt text and trailing halves are
// skipped, and a missing row or a column of 0 gives 0.
std::int64_t Terminal::semanticInputCellCount(std::int64_t row, std::int64_t before) {
  BufferLine* line = bufferLine(row);
  if (!line) return 0;
  const std::int64_t limit = std::min({_core.cols(), line->count(), before});
  std::int64_t count = 0;
  for (std::int64_t col = 0; col < limit; ++col) {
    const PackedCell cell = line->packedCell(col);
    if (cell.semanticCode() == inputCode && !isTrailingHalf(cell)) ++count;
  }
  return count;
}

std::optional<SemanticInputOffset> Terminal::semanticOffset(Position of,
                                                            const SemanticGroupGeometry& geometry) {
  const auto found = std::find(geometry.rows.begin(), geometry.rows.end(), of.row);
  if (found == geometry.rows.end()) return std::nullopt;
  const std::size_t index = static_cast<std::size_t>(found - geometry.rows.begin());
  SemanticInputOffset result;
  // The cell at the position itself is not counted, so the offset is the number of input
  // characters before it.
  result.offset = geometry.rowStartOffsets[index] + semanticInputCellCount(of.row, of.col);
  result.line = geometry.rowLineIndices[index];
  result.offsetInLine = result.offset - geometry.rowLineStartOffsets[index];
  return result;
}

Position Terminal::normalizeSemanticClickTarget(Position target) {
  BufferLine* line = bufferLine(target.row);
  if (!line) return target;
  // Moves a click on the right half of a wide character to its left half. With "a" in column 0 and
  // a wide character in columns 1 and 2, a click on column 2 would give offset 2, behind the
  // character; from column 1 it gives 1.
  while (target.col > 0 && target.col < line->count()) {
    const PackedCell cell = line->packedCell(target.col);
    if (!isTrailingHalf(cell) || cell.semanticCode() != inputCode) break;
    --target.col;
  }
  return target;
}

void Terminal::appendSemanticCursorMovement(bool right, std::int64_t count, std::string& to) const {
  // Special cursor keys take precedence over application cursor mode, which otherwise decides
  // between the SS3 and CSI forms of the arrows.
  const char* step = _core.buffer().semanticUsesSpecialCursorKeys
                         ? (right ? "\x1b[1u" : "\x1b[1;1u")
                     : _core.modes.applicationCursor ? (right ? "\x1bOC" : "\x1bOD")
                                                     : (right ? "\x1b[C" : "\x1b[D");
  for (std::int64_t i = 0; i < count; ++i) to += step;
}

void Terminal::appendSemanticVerticalMovement(bool down, std::int64_t count,
                                              std::string& to) const {
  // There is no special form for vertical steps; the caller takes the horizontal route when
  // special cursor keys are on.
  const char* step =
      _core.modes.applicationCursor ? (down ? "\x1bOB" : "\x1bOA") : (down ? "\x1b[B" : "\x1b[A");
  for (std::int64_t i = 0; i < count; ++i) to += step;
}

} // namespace vantrel
