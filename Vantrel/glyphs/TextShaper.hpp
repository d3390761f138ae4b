// The one way the drawing paths shape a cell's text: Qt's layout with the cell font (and Noto
// Color Emoji first for text that asks for colour emoji), left to right without wrapping,
// giving each glyph run's raw font, glyphs, positions from the pen (y down from the
// baseline) and advances.
#pragma once

#include <QFont>
#include <QPointF>
#include <QRawFont>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::glyphs {

struct ShapedRun {
  QRawFont font;
  std::vector<std::uint32_t> glyphs;
  std::vector<QPointF> positions;
  std::vector<double> advances;
};

// Text that asks for colour emoji: an emoji-presentation scalar, or any scalar with U+FE0F.
bool wantsColorEmoji(std::u16string_view text);

// Runs no font could shape (malformed text) are left out.
std::vector<ShapedRun> shapeText(const QFont& font, std::u16string_view text);

// The raw font Qt's layout draws a font's own glyphs with (what shaped runs compare equal to).
QRawFont layoutRawFont(const QFont& font);

} // namespace vantrel::glyphs
