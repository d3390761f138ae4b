/*
 * Shapes a piece of text with Qt's layout and provides helpers for measuring and placing the
 * result. shapeText builds runs sorted from left to right; shapedAdvance measures them, and
 * glyphXInCells takes such an advance to decide where a glyph goes.
 */
#include "Vantrel/glyphs/TextShaper.hpp"

#include <QTextLayout>
#include <algorithm>

namespace vantrel::glyphs {

bool wantsColorEmoji(std::u16string_view text) {
  if (text.empty()) return false;
  if (text.find(u'\uFE0F') != std::u16string_view::npos) return true;
  // Without U+FE0F the first scalar alone decides. A surrogate pair is joined first: D83D DE00
  // gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which is in range.
  std::uint32_t scalar = text[0];
  if (scalar >= 0xD800 && scalar <= 0xDBFF && text.size() > 1)
    scalar = 0x10000 + ((scalar - 0xD800) << 10) + (static_cast<std::uint32_t>(text[1]) - 0xDC00);
  return (scalar >= 0x1F1E6 && scalar <= 0x1F1FF) || (scalar >= 0x1F300 && scalar <= 0x1F64F) ||
         (scalar >= 0x1F680 && scalar <= 0x1F6FF) || (scalar >= 0x1F900 && scalar <= 0x1FAFF);
}

std::vector<ShapedRun> shapeText(const QFont& font, std::u16string_view text) {
  std::vector<ShapedRun> runs;
  const QString string = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  QFont qfont = font;
  if (wantsColorEmoji(text)) {
    // Font merging would take the first font with the glyph, often a monochrome one.
    qfont.setFamilies({QStringLiteral("Noto Color Emoji"), qfont.family()});
  }
  QTextLayout layout(string, qfont);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (line.isValid()) line.setLineWidth(1e6);
  layout.endLayout();
  const double ascent = line.isValid() ? line.ascent() : 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    ShapedRun out;
    out.font = run.rawFont();
    if (!out.font.isValid()) continue;
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    out.glyphs.assign(glyphs.begin(), glyphs.end());
    // Qt measures y from the top of the line, so taking off the ascent puts the baseline at 0.
    for (const QPointF& p : positions) out.positions.emplace_back(p.x(), p.y() - ascent);
    for (const QPointF& a : out.font.advancesForGlyphIndexes(glyphs)) out.advances.push_back(a.x());
    runs.push_back(std::move(out));
  }
  const auto start = [](const ShapedRun& run) {
    return run.positions.empty() ? 0.0 : run.positions.front().x();
  };
  // Stable, so runs that start at the same x keep Qt's order; a run without glyphs counts as
  // starting at 0.
  std::stable_sort(runs.begin(), runs.end(),
                   [&](const ShapedRun& a, const ShapedRun& b) { return start(a) < start(b); });
  return runs;
}

// Takes the furthest end rather than a sum, so a mark placed back over its base adds nothing. No
// runs give 0.
double shapedAdvance(const std::vector<ShapedRun>& runs) {
  double end = 0;
  for (const ShapedRun& run : runs) {
    for (std::size_t i = 0; i < run.positions.size() && i < run.advances.size(); ++i)
      end = std::max(end, run.positions[i].x() + run.advances[i]);
  }
  return end;
}

QFont drawnFont(QFont font, bool fontSmoothing) {
  if (!fontSmoothing) {
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoAntialias));
    font.setHintingPreference(QFont::PreferFullHinting);
  }
  return font;
}

// With one cell of width 8 the limit is 12: an advance of 16 moves the glyph to 0, while 11 keeps
// its x.
double glyphXInCells(double x, double advance, double cellsWidth, double cellWidth) {
  return advance > cellsWidth + cellWidth / 2 ? 0 : x;
}

// Lays out a sample letter and takes its first run's font; the result is an invalid QRawFont if
// there is no run.
QRawFont layoutRawFont(const QFont& font) {
  QTextLayout layout(QStringLiteral("W"), font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const auto runs = layout.glyphRuns();
  return runs.isEmpty() ? QRawFont() : runs.first().rawFont();
}

} // namespace vantrel::glyphs
