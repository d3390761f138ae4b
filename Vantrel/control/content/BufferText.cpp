// Row text, ranges of rows as text and fragments, and whole buffers as encoded bytes.
#include "Vantrel/control/content/BufferText.hpp"

#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/screen/CellText.hpp"
#include "Vantrel/screen/Unicode.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vantrel {

namespace {

// Characters (extended grapheme clusters) of a fragment's text.
std::int64_t characterCount(const std::string& text) {
  const ScalarList scalars = scalarsFromUtf8(text);
  const std::u32string wide(scalars.begin(), scalars.end());
  return static_cast<std::int64_t>(UnicodeUtil::graphemeClusterCount(wide));
}

// A ring slot that holds no line yet reads as a blank line: no text, no content, not wrapped.
// So does a row outside the ring, which a caller's stale position can name.
const BufferLine* peekLine(const Buffer& buffer, std::int64_t row) {
  if (row < 0 || row >= buffer.lines().count()) return nullptr;
  return buffer.lines().peek(row);
}

bool rowHasContent(const BufferLine* line) {
  if (!line) return false;
  for (std::int64_t col = 0; col < line->count(); ++col)
    if (line->hasContent(col)) return true;
  return false;
}

bool rowIsWrapped(const BufferLine* line) {
  return line && line->isWrapped();
}

std::string rowTextOf(const BufferLine* line, std::int64_t startCol, std::int64_t endCol) {
  return line ? rowText(*line, startCol, endCol) : std::string();
}

LineFragment textFragment(std::string text, std::int64_t row, std::int64_t location) {
  const std::int64_t length = characterCount(text);
  return LineFragment{std::move(text), row, location, length};
}

// Builds the result of getSelectedLines: a list of lines, the last one current, plus the row of
// the fragment appended last so a fragment from another row starts a new line.
class LineCollector {
public:
  LineCollector() : _lines(1) {}

  void append(LineFragment fragment) {
    _lastRow = fragment.line;
    _lines.back().append(std::move(fragment));
  }
  void startLine() { _lines.emplace_back(); }
  // Ends the current line with a break for `row` and starts the next one.
  void breakAfter(std::int64_t row) {
    append(LineFragment::lineBreak(row));
    startLine();
  }
  void addPending(LineFragment fragment) { _pending.push_back(std::move(fragment)); }
  void flush() {
    for (LineFragment& fragment : _pending) {
      if (_lastRow && *_lastRow != fragment.line) startLine();
      append(std::move(fragment));
    }
    _pending.clear();
  }
  std::vector<Line> take() { return std::move(_lines); }

private:
  std::vector<Line> _lines;
  std::vector<LineFragment> _pending;
  std::optional<std::int64_t> _lastRow;
};

void appendUnit(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
  }
}

void appendScalar(std::vector<std::uint8_t>& out, char32_t scalar, TextEncoding encoding) {
  switch (encoding) {
  case TextEncoding::utf8: {
    std::string text;
    appendUtf8(text, static_cast<std::uint32_t>(scalar));
    out.insert(out.end(), text.begin(), text.end());
    return;
  }
  case TextEncoding::utf16LittleEndian:
  case TextEncoding::utf16BigEndian: {
    const bool big = encoding == TextEncoding::utf16BigEndian;
    if (scalar < 0x10000) {
      appendUnit(out, scalar, 2, big);
    } else {
      const std::uint32_t v = scalar - 0x10000;
      appendUnit(out, 0xD800 + (v >> 10), 2, big);
      appendUnit(out, 0xDC00 + (v & 0x3FF), 2, big);
    }
    return;
  }
  case TextEncoding::utf32LittleEndian:
  case TextEncoding::utf32BigEndian:
    appendUnit(out, scalar, 4, encoding == TextEncoding::utf32BigEndian);
    return;
  case TextEncoding::ascii:
    out.push_back(
        static_cast<std::uint8_t>(scalar <= 0x7F ? scalar : encodingReplacementCharacter));
    return;
  case TextEncoding::isoLatin1:
    out.push_back(
        static_cast<std::uint8_t>(scalar <= 0xFF ? scalar : encodingReplacementCharacter));
    return;
  }
}

} // namespace

std::string rowText(const BufferLine& line, std::int64_t startCol, std::int64_t endCol) {
  startCol = std::max<std::int64_t>(startCol, 0);
  if (endCol < -1) endCol = 0;
  const CellArena& arena = *line.arena();
  std::string text =
      line.translateToString(true, startCol, endCol, true, nullptr, [&arena](PackedCell cell) {
        return cellText(arena, cell, UnheldCluster::emptyCell);
      });
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::string getText(const Terminal& terminal, Position start, Position end) {
  if (Position::compare(start, end) == Position::CompareResult::after) std::swap(start, end);
  if (start == end) return {};
  const Buffer& buffer = terminal.buffer();
  const std::int64_t count = buffer.lines().count();
  if (start.row < 0 || start.row >= count) return {};
  end.row = std::min(end.row, count - 1);
  std::string text;
  for (const Line& line : getSelectedLines(start, end, buffer))
    for (const LineFragment& fragment : line.fragments())
      if (fragment.text) text += *fragment.text;
  return text;
}

std::vector<Line> getSelectedLines(Position first, Position second, const Buffer& buffer) {
  const std::int64_t s = first.row;
  const std::int64_t e = second.row;
  LineCollector result;

  const BufferLine* startLine = peekLine(buffer, s);
  if (rowHasContent(startLine))
    result.append(
        textFragment(rowTextOf(startLine, first.col, e > s ? -1 : second.col), s, first.col));

  for (std::int64_t r = s + 1; r < e; ++r) {
    const BufferLine* line = peekLine(buffer, r);
    std::string text = rowTextOf(line, 0, -1);
    if (rowHasContent(line)) {
      result.flush();
      if (!rowIsWrapped(line)) result.breakAfter(r - 1);
      result.append(textFragment(std::move(text), r, 0));
    } else {
      if (!rowIsWrapped(line)) result.addPending(LineFragment::lineBreak(r - 1));
      result.addPending(textFragment(std::move(text), r, 0));
    }
  }
  if (e == s) return result.take();

  // Empty rows at the end of the range add nothing, so the pending breaks are dropped with them.
  const BufferLine* endLine = peekLine(buffer, e);
  if (!rowHasContent(endLine)) return result.take();
  result.flush();
  if (!rowIsWrapped(endLine)) result.breakAfter(e - 1);
  result.append(textFragment(rowTextOf(endLine, 0, second.col), e, 0));
  return result.take();
}

std::vector<std::uint8_t> encodeText(std::string_view utf8, TextEncoding encoding) {
  std::vector<std::uint8_t> out;
  out.reserve(utf8.size());
  for (std::uint32_t scalar : scalarsFromUtf8(utf8)) appendScalar(out, scalar, encoding);
  return out;
}

std::vector<std::uint8_t> getBufferAsData(Terminal& terminal, Terminal::BufferKind kind,
                                          TextEncoding encoding) {
  Buffer& buffer = terminal.buffer(kind);
  std::vector<std::uint8_t> data;
  const std::int64_t count = buffer.lines().count();
  for (std::int64_t row = 0; row < count; ++row) {
    // A character the encoding lacks is replaced rather than dropping its row, so every row
    // keeps its line and line numbers in the data match the buffer's.
    const std::vector<std::uint8_t> bytes =
        encodeText(rowText(*buffer.lines().lineAt(row)), encoding);
    data.insert(data.end(), bytes.begin(), bytes.end());
    appendScalar(data, U'\n', encoding);
  }
  return data;
}

} // namespace vantrel
