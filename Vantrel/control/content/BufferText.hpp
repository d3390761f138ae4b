// Plain text out of a terminal's buffers: the text between two positions, the same range as
// lines of fragments that remember where each one came from (for selection and word lookup),
// and a whole buffer as encoded bytes. All three read a row with one rule (rowText), so the
// text a user copies, searches and saves agrees.
//
// None of these take the terminal lock: the caller holds it around the call.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/LineFragment.hpp"
#include "Vantrel/screen/Position.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The text of a line's columns [startCol, endCol) (endCol -1: the end of the line): trailing
// cells without a character give nothing, the right half of a wide character gives nothing,
// an empty cell inside the range gives a space, every other cell its whole cluster.
std::string rowText(const BufferLine& line, std::int64_t startCol = 0, std::int64_t endCol = -1);

// The text between two positions of the active buffer (rows are ring indices), in either
// order; the end column is exclusive. "" for equal positions or a first row outside the ring.
std::string getText(const Terminal& terminal, Position start, Position end);

// The range first...second (first not after second) of a buffer as lines: soft-wrapped rows
// join their predecessor, each unwrapped row with content starts a new line and ends the
// previous one with a line break fragment, and empty rows at the end of the range add nothing.
std::vector<Line> getSelectedLines(Position first, Position second, const Buffer& buffer);

// Encodings a buffer's text can be written in.
enum class TextEncoding : std::uint8_t {
  utf8,
  utf16LittleEndian,
  utf16BigEndian,
  utf32LittleEndian,
  utf32BigEndian,
  ascii,     // characters above U+007F become "?"
  isoLatin1, // characters above U+00FF become "?"
};

// The character written in place of one the encoding cannot represent.
inline constexpr char32_t encodingReplacementCharacter = U'?';

// UTF-8 text in an encoding; characters the encoding lacks become the replacement character.
std::vector<std::uint8_t> encodeText(std::string_view utf8, TextEncoding encoding);

// A whole buffer, scrollback first, one row per line: each row's text followed by a line feed
// in the chosen encoding. An empty buffer gives no bytes.
std::vector<std::uint8_t> getBufferAsData(Terminal& terminal, Terminal::BufferKind kind,
                                          TextEncoding encoding);

} // namespace vantrel
