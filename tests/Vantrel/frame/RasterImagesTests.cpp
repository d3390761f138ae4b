// Raster images: validation, placement at the cursor, listing, and the snapshot's image lists.
#include "Vantrel/frame/RasterImages.hpp"
#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "tests/Vantrel/frame/FrameTestSupport.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::RecordingTerminal;
using Unit = ImageSizeRequest::Unit;

// Places pictures at the cursor of a terminal with cells of 10 by 20 pixels and reads the result
// back through the placement listing, the lines' own image lists and the render snapshot.
// insertRasterImage cuts a picture into one slice per row it covers, and the slices share one
// image, so discarding its pixels affects them all. Inserting and listing are done under the
// terminal lock. The pictures made here are zeroed, with exactly four bytes per pixel, since any
// other byte count is refused.
std::shared_ptr<TerminalRasterImage> image(std::int64_t width, std::int64_t height) {
  return TerminalRasterImage::make(
      1, width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4)));
}

TEST(RasterImageTests, Validation) {
  struct Case {
    const char* name;
    std::int64_t width;
    std::int64_t height;
    std::int64_t byteDelta;
    bool accepted;
  };
  // The area and the side have separate limits: 1 x 16385 has very few pixels and is still
  // refused. The zero-width case passes a matching, empty buffer, so it fails for its size alone.
  const Case cases[] = {
      {"4096 x 4096", 4096, 4096, 0, true}, {"4097 x 4096", 4097, 4096, 0, false},
      {"one byte short", 2, 2, -1, false},  {"one byte over", 2, 2, 1, false},
      {"zero width", 0, 5, 0, false},       {"taller than 16384", 1, 16385, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four bytes per pixel plus the delta: 2 x 2 needs 16 bytes and is tried with 15 and 17. The
    // clamp keeps a negative sum from turning into a huge size_t.
    const auto bytes =
        static_cast<std::size_t>(std::max<std::int64_t>(0, c.width * c.height * 4 + c.byteDelta));
    auto made = TerminalRasterImage::make(7, c.width, c.height, std::vector<std::uint8_t>(bytes));
    EXPECT_EQ(made != nullptr, c.accepted);
  }
}

class RasterPlacementTests : public ::testing::Test {
protected:
  void place(const std::shared_ptr<TerminalRasterImage>& picture, ImageSizeRequest width,
             ImageSizeRequest height, bool preserve = false) {
    terminal.terminalLock().with(
        [&] { insertRasterImage(terminal, picture, 10, 20, width, height, preserve); });
  }
  std::vector<TerminalRasterPlacement> placements() {
    return terminal.terminalLock().with([&] { return rasterImagePlacements(terminal); });
  }

  RecordingTerminal terminal{80, 24};
};

TEST_F(RasterPlacementTests, ThreeRowImageMovesTheCursorDownInItsColumn) {
  // The escape sequence counts from one, so this puts the cursor at x 4, y 1.
  terminal.feedLocked("\x1b[2;5H");
  // Empties the update range, so that what is read below comes from the placement alone.
  terminal.terminalLock().with([&] { TerminalTestAccess(terminal).core().clearUpdateRange(); });
  place(image(30, 60), {Unit::automatic, 0}, {Unit::automatic, 0});
  terminal.terminalLock().with([&] {
    EXPECT_EQ(terminal.buffer().x(), 4);
    // The picture is 60 pixels high, three rows of 20, so the cursor goes from y 1 to y 4 and
    // returns to its starting column.
    EXPECT_EQ(terminal.buffer().y(), 4);
    const auto refreshed = TerminalTestAccess(terminal).core().refreshRange();
    EXPECT_EQ(refreshed.startY, 0);
    EXPECT_EQ(refreshed.endY, 24);
  });
  const auto listed = placements();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(listed[k].row, 1 + static_cast<std::int64_t>(k));
    EXPECT_EQ(listed[k].column, 4);
    // Each slice starts 20 source pixels below the previous one: 0, 20, 40.
    EXPECT_DOUBLE_EQ(listed[k].sourceY, 20.0 * static_cast<double>(k));
    EXPECT_DOUBLE_EQ(listed[k].height, 20.0);
  }
  // Reached through the first slice, but the image is shared, so all three placements leave the
  // listing.
  listed[0].image->discardPixels();
  EXPECT_TRUE(placements().empty());
}

TEST_F(RasterPlacementTests, SizeRequests) {
  struct Case {
    const char* name;
    std::int64_t imageWidth, imageHeight;
    ImageSizeRequest width, height;
    bool preserve;
    double placedWidth, firstSliceHeight;
    std::size_t slices;
  };
  // Worked sizes: 50 percent of 80 columns is 40 cells, or 400 pixels. 3 x 2 cells is 30 x 40
  // pixels, so two slices. 100 x 50 kept in proportion inside 200 x 200 becomes 200 x 100, five
  // slices. A height of 40 gives a width of 80 and two slices.
  const Case cases[] = {
      {"percent of the columns",
       100,
       20,
       {Unit::percent, 50},
       {Unit::automatic, 0},
       false,
       400,
       20,
       1},
      {"cells", 100, 20, {Unit::cells, 3}, {Unit::cells, 2}, false, 30, 20, 2},
      {"aspect inside the box",
       100,
       50,
       {Unit::pixels, 200},
       {Unit::pixels, 200},
       true,
       200,
       20,
       5},
      {"aspect from the height",
       100,
       50,
       {Unit::automatic, 0},
       {Unit::pixels, 40},
       true,
       80,
       20,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case keeps the cursor and the earlier slices from leaking into the
    // next count.
    RecordingTerminal fresh{80, 24};
    fresh.terminalLock().with([&] {
      insertRasterImage(fresh, image(c.imageWidth, c.imageHeight), 10, 20, c.width, c.height,
                        c.preserve);
      const auto listed = rasterImagePlacements(fresh);
      ASSERT_EQ(listed.size(), c.slices);
      EXPECT_DOUBLE_EQ(listed[0].width, c.placedWidth);
      EXPECT_DOUBLE_EQ(listed[0].height, c.firstSliceHeight);
    });
  }
}

TEST_F(RasterPlacementTests, OversizedImagesAreNotPlaced) {
  place(image(10, 10), {Unit::pixels, 70000}, {Unit::automatic, 0});
  place(image(10, 10), {Unit::automatic, 0}, {Unit::cells, 4097});
  EXPECT_TRUE(placements().empty());
  // A refused picture must leave the cursor alone as well as add no slice.
  terminal.terminalLock().with([&] { EXPECT_EQ(terminal.buffer().y(), 0); });
}

// Sixel and inline pictures both end up here once decoded. A picture drawn again in place (an
// animation) replaces the slices it covers and no others; a line keeps at most
// Buffer::maximumImagesPerLine slices, the oldest dropped first; and the pixels kept stay
// within the terminal's image memory limit, the oldest pictures giving theirs up.
TEST_F(RasterPlacementTests, RedrawsReplaceWhatTheyCoverAndPixelsStayWithinTheLimit) {
  const ImageSizeRequest automatic{Unit::automatic, 0};
  const auto slicesOnRow = [&](std::int64_t row) {
    return terminal.terminalLock().with([&] {
      const BufferLine::ImageList* images =
          TerminalTestAccess(terminal).core().getLine(LineOffset{row})->images();
      // A line without pictures may have no list at all, which counts as zero.
      return images ? images->size() : std::size_t{0};
    });
  };
  const auto pixelBytes = [&] {
    return terminal.terminalLock().with([&] { return terminal.buffer().imagePixelBytes(); });
  };
  // Row and column count from one here, while slicesOnRow counts from zero: at(10, 1) is row 9
  // there.
  const auto at = [&](int row, int column) {
    terminal.feedLocked("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
  };

  // 600 frames of a 100 x 60 picture (three rows) at one place.
  for (int frame = 0; frame < 600; ++frame) {
    // Placing moves the cursor down, so each frame has to return to the same spot to cover the one
    // before.
    at(1, 1);
    place(image(100, 60), automatic, automatic);
  }
  for (std::int64_t row = 0; row < 3; ++row) EXPECT_EQ(slicesOnRow(row), 1u);
  EXPECT_EQ(placements().size(), 3u);
  // Only the last frame's 24,000 bytes count; the pixels of the 599 replaced frames are no longer
  // included.
  EXPECT_EQ(pixelBytes(), 100 * 60 * 4);

  // A smaller picture inside the last one is drawn over it; the one after, shifted a column
  // to the right, covers neither and keeps both.
  at(1, 2);
  place(image(30, 20), automatic, automatic);
  EXPECT_EQ(slicesOnRow(0), 2u);
  at(1, 1);
  // Spans columns 0 to 9, which covers both the earlier wide slice and the small one at columns 1
  // to 3, so one slice is left.
  place(image(100, 20), automatic, automatic);
  EXPECT_EQ(slicesOnRow(0), 1u);
  at(1, 2);
  place(image(100, 20), automatic, automatic);
  // The new slice spans columns 1 to 10 and leaves column 0 of the old one showing. A partly
  // covered slice is kept.
  EXPECT_EQ(slicesOnRow(0), 2u);

  // One-pixel pictures side by side in every column, over and over: the line keeps the latest.
  for (int n = 0; n < 1000; ++n) {
    at(10, 1 + n % 80);
    place(image(1, 1), automatic, automatic);
  }
  EXPECT_EQ(slicesOnRow(9), Buffer::maximumImagesPerLine);

  // Pictures of 4 MB each on rows of their own: with the 10 MB default, two keep their pixels.
  terminal.feedLocked("\x1b[2J");
  for (int n = 0; n < 6; ++n) {
    at(1 + n, 1);
    // Drawn in a single cell, yet the full 4,000,000 bytes count. Two pictures make 8,000,000 and
    // fit; a third would make 12,000,000.
    place(image(1000, 1000), {Unit::cells, 1}, {Unit::cells, 1});
  }
  EXPECT_LE(pixelBytes(), TerminalOptions{}.kittyImageCacheLimitBytes());
  const auto listed = placements();
  ASSERT_EQ(listed.size(), 2u);
  // The survivors are the last two drawn. Pictures that gave up their pixels are no longer listed.
  EXPECT_EQ(listed[0].row, 4);
  EXPECT_EQ(listed[1].row, 5);
}

TEST_F(RasterPlacementTests, AttachingAnImageBumpsTheSnapshotRow) {
  TerminalSnapshot snapshot;
  FrameViewState view;
  auto refresh = [&] {
    terminal.terminalLock().with([&] { snapshot.refresh(terminal, view, {}, false); });
  };
  refresh();
  // Nothing has changed since the first refresh, so the revision read next is a steady baseline.
  refresh();
  const auto before = snapshot.rows[0]->revision;
  const auto generation = terminal.terminalLock().with(
      [&] { return TerminalTestAccess(terminal).core().getLine(LineOffset{0})->generation(); });
  place(image(10, 10), {Unit::automatic, 0}, {Unit::automatic, 0});
  terminal.terminalLock().with([&] {
    // No cell text changes when a picture is attached, so the line's generation has to rise for
    // the change to show. The snapshot row's revision must follow it.
    EXPECT_GT(TerminalTestAccess(terminal).core().getLine(LineOffset{0})->generation(), generation);
    EXPECT_TRUE(terminal.buffer().hasAnyImages());
  });
  refresh();
  EXPECT_EQ(snapshot.rows[0]->images.size(), 1u);
  EXPECT_GT(snapshot.rows[0]->revision, before);
  EXPECT_TRUE(snapshot.hasAnyImages);
}

} // namespace
} // namespace vantrel
