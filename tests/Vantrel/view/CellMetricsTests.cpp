#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/view/WindowReplies.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vantrel::view {
namespace {

TEST(CellMetrics, WidthSnapsToDevicePixelsAndHeightRoundsUp) {
  struct Case {
    double advance, ascent, descent, leading, spacing, scale;
    glyphs::CellSize expected;
  };
  const Case cases[] = {
      {7.8, 9.5, 2.5, 0, 1.0, 2.0, {8.0, 12.0}}, // 15.6 px rounds to 16
      {7.8, 9.5, 2.5, 0, 1.0, 1.0, {8.0, 12.0}},
      {7.5, 9.5, 2.5, 0, 1.0, 1.0, {8.0, 12.0}}, // half rounds away from zero
      {7.3, 9.5, 2.5, 0, 1.2, 1.0, {7.0, 15.0}}, // ceil(14.4)
      {7.3, 9.5, 2.5, 0, 1.2, 2.0, {7.5, 15.0}},
      {0.1, 0.2, 0.1, 0, 1.0, 1.0, {1.0, 1.0}}, // at least one point
      {8, 1e9, 0, 0, 1.0, 1.0, {8.0, 8192.0}},  // an enormous line is capped
      {8, std::numeric_limits<double>::infinity(), 0, 0, 1.0, 2.0, {8.0, 8192.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glyphs::measureCell({c.ascent, c.descent, c.leading, c.advance}, c.spacing, c.scale),
              c.expected)
        << "advance " << c.advance << " scale " << c.scale;
  }
}

TEST(CellMetrics, PixelCellSizeAndGrid) {
  EXPECT_EQ(glyphs::pixelCellSize({8, 16}, 2), (glyphs::PixelSize{16, 32}));
  EXPECT_EQ(glyphs::pixelCellSize({0.3, 0.2}, 1), (glyphs::PixelSize{1, 1}));
  EXPECT_EQ(glyphs::pixelCellSize({7.25, 16}, 2), (glyphs::PixelSize{15, 32}));
  EXPECT_EQ(glyphs::gridForSize(640, 384, {8, 16}), (glyphs::Grid{80, 24}));
  EXPECT_EQ(glyphs::gridForSize(647.9, 399.9, {8, 16}), (glyphs::Grid{80, 24}));
  EXPECT_EQ(glyphs::gridForSize(0, 100, {8, 16}), (glyphs::Grid{0, 6}));
  EXPECT_EQ(glyphs::gridForSize(-5, 100, {8, 16}), (glyphs::Grid{0, 6}));
  EXPECT_EQ(glyphs::roundHalfAway(-2.5), -3);
  EXPECT_EQ(glyphs::roundHalfAway(std::numeric_limits<double>::quiet_NaN()),
            std::numeric_limits<std::int64_t>::max());
}

// The drawing rules are stated with y growing upwards from the view's lower edge; the widget's
// y grows downwards. Both must pick the same rows at the boundaries.
TEST(CellMetrics, RowBandsAgreeInBothDirections) {
  const double h = 16;
  const glyphs::YUpFrame frame{384};
  for (std::int64_t j = 0; j < 24; ++j) {
    const double up = frame.rowBandUp(j, h);
    EXPECT_DOUBLE_EQ(frame.toDown(up, h), static_cast<double>(j) * h);
    EXPECT_DOUBLE_EQ(frame.toUp(frame.toDown(up, h), h), up);
  }
  // A band inside one row draws that row; one ending on a boundary also draws the row below.
  EXPECT_EQ(glyphs::rowsInBand(17, 30, h, 0), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(glyphs::rowsInBand(16, 32, h, 0), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  EXPECT_EQ(glyphs::rowsInBand(0, 384, h, 100), (std::pair<std::int64_t, std::int64_t>{100, 124}));
  // The same band stated y-up: maxY(B) - maxY(D) and maxY(B) - minY(D).
  const double topUp = frame.toUp(16, 16); // the band of row 1
  EXPECT_DOUBLE_EQ(384 - (topUp + 16), 16);
  EXPECT_DOUBLE_EQ(384 - topUp, 32);
}

TEST(CellMetrics, BaselineSitsInTheMiddleOfTallCells) {
  EXPECT_DOUBLE_EQ(glyphs::baselineOffset(12, 3, 0, 16), 3 + 0); // ceil(15) leaves 1, floor(0.5)
  EXPECT_DOUBLE_EQ(glyphs::baselineOffset(12, 3, 0, 20), 3 + 2);
  EXPECT_DOUBLE_EQ(glyphs::baselineOffset(12, 3.2, 0.5, 15), 4);
}

TEST(GlyphFits, WideFallbackAndPolicy) {
  const glyphs::CellSize cell{8, 16};
  // Fits in two cells: centred, unscaled.
  EXPECT_EQ(glyphs::wideGlyphAdjustment(cell, 2, 14, {1, -2, 12, 14}, 3),
            (glyphs::GlyphSlotFit{1, 0, 1, 1}));
  // Wider than two cells: shrunk to the span.
  const glyphs::GlyphSlotFit wide = glyphs::wideGlyphAdjustment(cell, 2, 20, {0, -2, 20, 14}, 3);
  EXPECT_DOUBLE_EQ(wide.scaleX, 0.8);
  EXPECT_DOUBLE_EQ(wide.dx, (16 - 20 * 0.8) * 0.5);
  EXPECT_EQ(glyphs::wideGlyphAdjustment(cell, 1, 20, {0, 0, 20, 14}, 3), glyphs::GlyphSlotFit{});
  EXPECT_EQ(glyphs::wideGlyphAdjustment(std::nullopt, 2, 20, {0, 0, 20, 14}, 3),
            glyphs::GlyphSlotFit{});
  // A narrow fallback glyph wider than its cell shrinks uniformly to the cell.
  EXPECT_EQ(glyphs::fallbackGlyphScale(cell, 10), (glyphs::GlyphSlotFit{0, 0, 0.8, 0.8}));
  EXPECT_EQ(glyphs::fallbackGlyphScale(cell, 6), (glyphs::GlyphSlotFit{0, 0, 1, 1}));

  TerminalGlyphPlacementPolicy stretch;
  stretch.placement = TerminalGlyphPlacementPolicy::Placement::stretch;
  const glyphs::GlyphSlotFit s =
      glyphs::policyGlyphAdjustment(cell, 1, stretch, {0, 0, 4, 8}, 3, 12);
  EXPECT_DOUBLE_EQ(s.scaleX, 2);
  EXPECT_DOUBLE_EQ(s.scaleY, 2);
  TerminalGlyphPlacementPolicy icon;
  const glyphs::GlyphSlotFit i =
      glyphs::policyGlyphAdjustment(cell, 1, icon, {0, 0, 16, 16}, 3, 12);
  EXPECT_DOUBLE_EQ(i.scaleX, 0.5); // never enlarges, and fits the width
  TerminalGlyphPlacementPolicy cover;
  cover.placement = TerminalGlyphPlacementPolicy::Placement::cover;
  EXPECT_DOUBLE_EQ(glyphs::policyGlyphAdjustment(cell, 1, cover, {0, 0, 4, 4}, 3, 12).scaleX, 2);
  EXPECT_EQ(glyphs::policyGlyphAdjustment(cell, 1, cover, {0, 0, 0, 4}, 3, 12),
            glyphs::GlyphSlotFit{});
}

TEST(WindowReplies, PixelReportsAndResizeNotice) {
  using Kind = WindowManipulationCommand::Kind;
  const CellPixelSize cell{8, 16};
  auto text = [](const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  };
  EXPECT_EQ(text(windowCommandReply({Kind::reportTextAreaPixelDimension}, cell, 80, 24, "\x1b[")),
            "\x1b[4;384;640t");
  EXPECT_EQ(text(windowCommandReply({Kind::reportCellSizeInPixels}, cell, 80, 24, "\x1b[")),
            "\x1b[6;16;8t");
  EXPECT_EQ(text(windowCommandReply({Kind::reportCellSizeInPixels}, cell, 80, 24, "\x9b")),
            "\x9b"
            "6;16;8t");
  // Nothing before the cell was measured, and nothing for the other commands.
  EXPECT_EQ(text(windowCommandReply({Kind::reportCellSizeInPixels}, std::nullopt, 80, 24, "\x1b[")),
            "<none>");
  EXPECT_EQ(text(windowCommandReply({Kind::iconifyWindow}, cell, 80, 24, "\x1b[")), "<none>");
  EXPECT_EQ(windowCommandNotice({Kind::resizeWindowTo, 400, 300}), "Request to resize to 400x300");
  EXPECT_EQ(windowCommandNotice({Kind::resizeTo, 80, 24}), std::nullopt);
}

} // namespace
} // namespace vantrel::view
