// Writing and reading a line as a short string, shared by the line and resize tests: a letter per
// cell, "W" a wide character (shown as "W_": the wide cell and its spacer), "." an empty cell.
#pragma once

#include "Vantrel/screen/BufferLine.hpp"

#include <cstdint>
#include <string>

namespace vantrel::test {

// Writes one character at a column and returns the columns it took ("W" takes two).
inline int64_t putCell(BufferLine& line, int64_t col, char c) {
  CharData data;
  if (c == 'W') {
    data.setValue(0x4E2D, 2);
    line.setCharData(col, data);
    CharData spacer;
    spacer.setValue(0, 0);
    line.setCharData(col + 1, spacer);
    return 2;
  }
  data.setValue(c, 1);
  line.setCharData(col, data);
  return 1;
}

// Writes a line description from a column: "." skips a cell and the "_" after a "W" is skipped,
// so what cells() shows can be written back.
inline void put(BufferLine& line, int64_t col, const std::string& text) {
  for (char c : text) {
    if (c == '_') continue;
    col += c == '.' ? 1 : putCell(line, col, c);
  }
}

// Every cell of the line, in put's notation.
inline std::string cells(const BufferLine& line) {
  std::string out;
  for (int64_t col = 0; col < line.count(); ++col) {
    const PackedCell cell = line.packedCell(col);
    if (cell.widthCode() == 1) {
      out += 'W';
    } else if (cell.widthCode() == 2) {
      out += '_';
    } else if (!line.arena()->hasCharacter(cell)) {
      out += '.';
    } else {
      out += line.arena()->text(cell);
    }
  }
  return out;
}

} // namespace vantrel::test
