/*
 * Draws terminal views through the OpenGL renderer and holds the result against the CPU path's
 * picture of the same view, or against the renderer's own counters, vertices and log. Most tests
 * feed escape sequences to a view, let it settle, and then either draw into the harness target or
 * only build the draw data. Many share one harness and its renderer, so a test that changes the
 * buffering mode, blink phase or current context has to put it back. Tests that need an empty
 * atlas, zeroed counters or paused completions make their own harness or renderer.
 */
#include "GoldenScenes.hpp"
#include "GpuTestSupport.hpp"
#include "Log/Log.hpp"
#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/gpu/GpuSignpost.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QFontDatabase>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace vantrel::testing {
namespace {

// The GL error check comes from the base fixture and the scene from the parameter, so a scene can
// fail on a GL error even when its pixels match.
class PixelsMatchTheCpuPath : public GlErrorsFail, public ::testing::WithParamInterface<Scene> {};

// In both buffering modes: rows joined each frame, and rows drawn from their own buffers.
TEST_P(PixelsMatchTheCpuPath, Scene) {
  const Scene& scene = GetParam();
  ViewFixture fixture = makeView(scene.cols, scene.rows);
  auto& view = fixture.view;
  // Both colours are set explicitly, so the picture does not depend on the view's defaults.
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view(scene.bytes));
  expectSamePixels(*view, scene.name);
}

// Each golden scene becomes a test of its own, named after the scene, so a failure points at one
// scene and the others still run.
INSTANTIATE_TEST_SUITE_P(Pixels, PixelsMatchTheCpuPath, ::testing::ValuesIn(goldenScenes),
                         [](const auto& info) { return sceneTestName(info.param); });

using PixelsWith = GlErrorsFail;

TEST_F(PixelsWith, Selection) {
  ViewFixture fixture = makeView(16, 3);
  showSelectionScene(*fixture.view);
  expectSamePixels(*fixture.view, "selection");
}

TEST_F(PixelsWith, TranslucentBackgroundsReplacedByCellColours) {
  ViewFixture fixture = makeView(16, 3);
  auto& view = fixture.view;
  showTranslucentScene(*view);
  expectSamePixels(*view, "translucent");
  // The cleared view and the blue cell both keep the view's opacity.
  const QImage gpu = drawWithGpu(*view, harness());
  // The sample points are in view units and the image is in device pixels, hence the factor. At
  // scale 2, the point (100, 40) reads pixel (200, 80).
  const double scale = view->backingScale();
  // Half opacity is 127.5 of 255, so 128 with a tolerance of 2 accepts either rounding.
  EXPECT_NEAR(gpu.pixelColor(QPoint(1, 17) * scale).alpha(), 128, 2);
  EXPECT_NEAR(gpu.pixelColor(QPoint(100, 40) * scale).alpha(), 128, 2);
}

// Draws the line with the heart and the line without it in two equal views. What differs between
// the two pictures is the heart alone, and that difference must lie in its two columns.
TEST_F(PixelsWith, AnEmojiWidenedByItsSelectorInItsTwoCells) {
  const auto draw = [](std::string_view line) {
    ViewFixture fixture = makeView(8, 1);
    fixture.view->setNativeBackgroundColor(QColor(0, 0, 0));
    fixture.view->setNativeForegroundColor(QColor(220, 220, 210));
    fixture.view->feed(line);
    settle(*fixture.view);
    // The cell width is returned in device pixels, the unit of the image beside it, so columns can
    // be found in the picture directly.
    return std::make_pair(drawWithGpu(*fixture.view, harness()),
                          fixture.view->cellDimension()->width * fixture.view->backingScale());
  };
  const auto [with, cellWidth] = draw(heartLine);
  // The second width is ignored because both views have the same font and size.
  const auto [without, unused] = draw(heartlessLine);
  expectHeartInColumnsTwoAndThree(with, without, cellWidth);
}

// Compares a wide character with its mark against the bare character, so the pixels that differ
// belong to the mark and can be held against the position the shaper gives.
TEST_F(PixelsWith, AMarkOverAWideCharacterInItsPlaceFromIt) {
  const auto draw = [](std::string_view line) {
    // A pixel size of its own replaces the default here, and both pictures have to use the same
    // one to be comparable.
    ViewFixture fixture = makeView(4, 1, markedWidePixelSize);
    fixture.view->setNativeBackgroundColor(QColor(0, 0, 0));
    fixture.view->setNativeForegroundColor(QColor(220, 220, 210));
    fixture.view->feed(line);
    settle(*fixture.view);
    return std::make_pair(drawWithGpu(*fixture.view, harness()), fixture.view->backingScale());
  };
  const auto [with, scale] = draw(markedWideLine);
  // Only the picture of the bare line is taken; its scale equals the one already held.
  expectMarkWhereTheShaperPutsIt(with, draw(bareWideLine).first, scale);
}

// Without font smoothing the atlas holds aliased glyphs, as the CPU path draws them.
TEST_F(PixelsWith, FontSmoothingOff) {
  ViewFixture fixture = makeView(16, 2);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->setFontSmoothing(false);
  // The cursor is hidden first, since its block would add a colour to the count below. Bold,
  // italic, wide and combining text each bring in another face or fallback glyph.
  view->feed(std::string_view("\x1b[?25lsmooth Wg@ \x1b[1mbold\x1b[0m\r\n\x1b[3mitalic\x1b[0m "
                              "\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81"));
  expectSamePixels(*view, "font-smoothing-off");
  const QImage gpu = drawWithGpu(*view, harness());
  // Collects every distinct pixel value of the picture. Smoothed edges would blend text into
  // background and give many more values than the few flat colours.
  std::set<QRgb> colours;
  for (int y = 0; y < gpu.height(); ++y)
    for (int x = 0; x < gpu.width(); ++x) colours.insert(gpu.pixel(x, y));
  // Bold text is allowed a colour of its own, which makes three at most. The italic and wide text
  // use the plain foreground and add none.
  EXPECT_LE(colours.size(), 3u) << "background, text and bold text";
  // And back: smoothed glyphs again, not the aliased ones kept from before.
  view->setFontSmoothing(true);
  expectSamePixels(*view, "font-smoothing-on");
}

// Decorations where the paths draw them their own ways (captured pieces or strokes on the CPU,
// atlas pieces on the GPU): doubled lines, wide cells, bold and italic strikes, no smoothing.
TEST_F(PixelsWith, DecorationsOnEveryKindOfLine) {
  ViewFixture fixture = makeView(20, 6);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  // The first line is double width, the next two are the top and bottom halves of double height,
  // and the last two are ordinary. Between them they carry curly, dotted, doubled and dashed
  // underlines, strikes, and one underline with its own palette colour.
  view->feed(std::string_view("\x1b[?25l\x1b#6\x1b[4:3mcurl\x1b[0m \x1b[9mstrike\x1b[0m\r\n"
                              "\x1b#3\x1b[4:4mdots\x1b[0m \x1b[4:2mtwo\x1b[0m\r\n"
                              "\x1b#4\x1b[4:4mdots\x1b[0m \x1b[4:2mtwo\x1b[0m\r\n"
                              "\x1b[1;9;4:5mbold dash\x1b[0m \x1b[3;9mit\x1b[0m\r\n"
                              "\x1b[4:3;58;5;196m\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81\x1b[0m"));
  expectSamePixels(*view, "decorations");
  view->setFontSmoothing(false);
  // Nothing is fed again, so the rows keep their text and only the way they are drawn changes.
  // Anything cached for smoothed drawing must not be used here.
  expectSamePixels(*view, "decorations-font-smoothing-off");
}

// Blank cells and text in its own background colour, so every pixel is a background fill or the
// cleared view, which both paths must draw exactly alike at cell widths whole and fractional,
// opaque and translucent: neighbouring colours, one colour over several runs, inverse video, a
// line erased in a colour, wide cells, right-to-left text, every kind of double line, and a
// selection across them.
TEST_F(PixelsWith, BackgroundsOnEveryKindOfLine) {
  // Three font sizes give different cell widths, so fills whose edges fall between device pixels
  // are covered as well as fills that end on them.
  for (const int pixelSize : {13, 15, 17}) {
    for (const bool translucent : {false, true}) {
      ViewFixture fixture = makeView(20, 7, pixelSize);
      auto& view = fixture.view;
      view->setNativeBackgroundColor(QColor(16, 16, 24));
      view->setNativeForegroundColor(QColor(220, 220, 210));
      if (translucent) {
        // Both settings are needed: the opacity makes the view translucent, and the switch lets
        // cell colours take part in it rather than stay opaque.
        view->setTranslucentCellBackgrounds(true);
        view->setBackgroundOpacity(0.5);
      }
      // Seven rows, one for each line of the view. Spaces carry most of the fills, and the letters
      // in the last row's coloured part have the same colour as their background, so glyph edges
      // cannot blur the comparison there.
      view->feed(std::string_view(
          "\x1b[?25l\x1b[41m  \x1b[42m \x1b[1m \x1b[22;42m \x1b[0m \x1b[44m   "
          "\x1b[0m \x1b[7m  \x1b[0m\r\n"
          "\x1b#6\x1b[41m  \x1b[42m \x1b[0m \x1b[7m  \x1b[0m\x1b[44m \r\n"
          "\x1b#3\x1b[43m   \x1b[45m  \x1b[0m \x1b[46m \r\n"
          "\x1b#4\x1b[43m   \x1b[45m  \x1b[0m \x1b[46m \r\n"
          "\x1b[0m  \x1b[48;2;200;100;0m\x1b[K\x1b[0m\r\n"
          "\x1b[45m \x1b[46m \x1b[45m \x1b[0m \x1b[46m\xe3\x80\x80\x1b[41m\xe3\x80\x80\x1b[0m\r\n"
          "ab \x1b[31;41m\xd7\xa9\xd7\x9c\x1b[32;42m\xd7\x95\xd7\x9d\x1b[0m cd"));
      settle(*view);
      // Takes one CPU picture and holds both buffering modes against it, so the modes are also
      // compared with each other. It runs once without and once with the selection.
      const auto compare = [&](const std::string& name) {
        const QImage cpu = drawWithCpu(*view);
        for (const auto mode :
             {gpu::BufferingMode::perFrameAggregated, gpu::BufferingMode::perRowPersistent}) {
          SCOPED_TRACE(name + " " + std::to_string(pixelSize) +
                       (translucent ? " translucent" : ""));
          harness().renderer().setBufferingMode(mode);
          const QImage gpu = drawWithGpu(*view, harness());
          const PixelDifference d = comparePixels(cpu, gpu);
          // Two blank pictures would match perfectly, so the comparison counts only if something
          // other than background was drawn.
          EXPECT_GT(d.nonBackground, 0);
          // No tolerance here, unlike the 0.005 allowed where glyph edges are compared: fills have
          // to cover exactly the same pixels.
          EXPECT_EQ(d.differing, 0) << d;
          if (d.differing > 0)
            saveForInspection(name + std::to_string(pixelSize) + (translucent ? "t" : ""), cpu,
                              gpu);
        }
        // The renderer is shared with the other tests, so the mode goes back to the one they
        // expect.
        harness().renderer().setBufferingMode(gpu::BufferingMode::perFrameAggregated);
      };
      compare("backgrounds");
      // The selection is changed under the terminal lock, in one piece with the row updates that
      // follow it, so no reader sees a selection whose rows have not been touched yet.
      view->terminal()->terminalLock().with([&] {
        auto& selection = *view->selection();
        // Runs from column 3 of the first row to column 5 of the last, so it crosses every kind of
        // line in the view.
        selection.start = Position{3, 0};
        selection.end = Position{5, 6};
        TerminalTestAccess(*view->terminal()).core().setSelectionActive(selection, true);
        for (std::int64_t row = 0; row < 7; ++row)
          TerminalTestAccess(*view->terminal()).core().updateRange(row);
      });
      // Nothing was fed after the selection changed, so the redraw has to be asked for. The lock
      // has been released by then.
      view->requestRedraw();
      compare("backgrounds-selected");
    }
  }
}

TEST_F(PixelsWith, APlainFontThatSkipsTheShaper) {
  const int id = QFontDatabase::addApplicationFont(PELLMOOR_TEST_DATA_DIR "/gpu/PlainTest.ttf");
  // Qt returns -1 for a font it cannot load, and the family list of such an id would be empty, so
  // the test stops before reading its first entry.
  ASSERT_GE(id, 0);
  QFont font(QFontDatabase::applicationFontFamilies(id).first());
  font.setPixelSize(13);
  TerminalView view(nullptr, font);
  const auto cell = *view.cellDimension();
  // The view is built by hand around the loaded font, so its size is worked out from the measured
  // cell: 24 columns by 3 rows.
  view.resize(static_cast<int>(cell.width * 24), static_cast<int>(cell.height * 3));
  view.show();
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setNativeForegroundColor(QColor(220, 220, 210));
  view.feed(std::string_view("\x1b[?25lfix if ji {~} \x1b[31mred\x1b[0m\r\n"
                             "\x1b[1mbold\x1b[0m \x1b[4munder\x1b[0m"));
  // The counter belongs to the shared renderer and may already be above zero, so only its growth
  // over this comparison says that the short way was taken.
  const auto before = harness().renderer().plainCellsShaped();
  expectSamePixels(view, "plain-font");
  EXPECT_GT(harness().renderer().plainCellsShaped(), before);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Sets a variable for the length of a scope. It removes the variable at the end instead of
// bringing back an earlier value, and it keeps only the pointer to the name, so the name must
// outlive it; string literals do.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char* name, const char* value) : _name(name) { setenv(name, value, 1); }
  ~ScopedEnvironment() { unsetenv(_name); }

private:
  const char* _name;
};

// Goes through QString, which turns a scalar above U+FFFF, such as an emoji, into a surrogate pair
// and then into one four-byte UTF-8 sequence.
std::string utf8(char32_t scalar) {
  return QString::fromUcs4(&scalar, 1).toStdString();
}

// `rows` rows of `perRow` wide characters from `first` on.
std::string wideRows(char32_t first, int perRow, int rows) {
  std::string bytes;
  for (int r = 0; r < rows; ++r) {
    // The break goes between rows and not after the last, because a trailing one would scroll a
    // full screen up by a line.
    if (r > 0) bytes += "\r\n";
    // Code points run on from row to row, so no character repeats. With 20 to a row, row 2 and
    // column 3 give first + 43.
    for (int c = 0; c < perRow; ++c) bytes += utf8(first + static_cast<char32_t>(r * perRow + c));
  }
  return bytes;
}

// A screen of them, the cursor hidden.
std::string wideScreen(char32_t first, int perRow, int rows) {
  // Homes the cursor and clears the screen before writing, so nothing from the previous screen
  // remains to be drawn with the new one.
  return "\x1b[?25l\x1b[H\x1b[2J" + wideRows(first, perRow, rows);
}

// One run of the atlas test: how many screens to show, how many wide characters each row holds,
// and how large the atlas may grow. The screens use successive code points counted from `first`.
struct WorkingSetCase {
  const char* name;
  char32_t first;
  int screens;
  int perRow;
  int rows;
  bool color;
  // Kept as text because it goes straight into an environment variable.
  const char* atlasMax;
};

class AtlasWorkingSets : public ::testing::TestWithParam<WorkingSetCase> {};

// Screens that each fit a small atlas but together do not, under a first row that stays:
// every frame is right, the full atlas reuses its least recently used pages instead of
// starting over, no glyph of an earlier screen shows through, and no glyph is drawn twice
// (the first row's stay cached throughout).
TEST_P(AtlasWorkingSets, EveryFrameMatchesWhileTheAtlasReusesPages) {
  const WorkingSetCase& c = GetParam();
  // Declared before the harness, so the limit is in place when the renderer is made and is removed
  // only after the harness has gone.
  ScopedEnvironment small("VANTREL_ATLAS_MAX", c.atlasMax);
  std::string failure;
  // A harness of its own gives this test an empty atlas and counters at zero, which the exact
  // totals at the end depend on.
  auto gl = GlHarness::make(64, 64, &failure);
  ASSERT_TRUE(gl) << failure;
  // Each character takes two cells, so the view is twice as wide as a row has characters.
  ViewFixture fixture = makeView(c.perRow * 2, c.rows);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  for (int screen = 0; screen < c.screens; ++screen) {
    // Skips the fixed first row and the rows of earlier screens. With 20 characters to a row and
    // 10 rows, screen 0 starts at first + 20 and screen 1 at first + (1 + 9) * 20 = first + 200,
    // so no two screens share a character below the top row.
    const auto below = c.first + static_cast<char32_t>((1 + screen * (c.rows - 1)) * c.perRow);
    view->feed(wideScreen(c.first, c.perRow, 1) + "\r\n" + wideRows(below, c.perRow, c.rows - 1));
    const QImage cpu = drawWithCpu(*view);
    const QImage gpu = drawWithGpu(*view, *gl);
    const PixelDifference d = comparePixels(cpu, gpu);
    // The pictures are saved before the assertion, because a failed assertion leaves the test at
    // once.
    if (d.fraction() > 0.005) saveForInspection(c.name, cpu, gpu);
    ASSERT_LE(d.fraction(), 0.005) << "screen " << screen << ": " << d.differing << " pixels";
  }
  const auto counters = gl->renderer().counters();
  EXPECT_GT(counters.atlasPagesReused, 0);
  // Emptying a whole atlas would also produce right pictures, so the zero here is what shows that
  // single pages were given up instead.
  EXPECT_EQ(counters.grayscaleAtlasResets + counters.colorAtlasResets, 0);
  // One rasterization for each distinct character. The first case gives 20 * (1 + 50 * 9) = 9020
  // and the second 20 * (1 + 4 * 2) = 180. A first-row glyph lost and made again would raise the
  // total.
  EXPECT_EQ(counters.rasterizations, c.perRow * (1 + c.screens * (c.rows - 1)));
  EXPECT_EQ(counters.atlasInvalidationBuildAttempts, 0);
  EXPECT_EQ(counters.skippedGlyphs, 0);
  EXPECT_EQ(gl->glErrors(), std::vector<std::string>{});
}

// The first case puts many Han characters through the grayscale atlas, the second puts a few emoji
// through the colour atlas. Each limit is small enough that its screens cannot all stay.
INSTANTIATE_TEST_SUITE_P(
    Atlas, AtlasWorkingSets,
    ::testing::Values(WorkingSetCase{"cjk10000", U'\u4E00', 50, 20, 10, false, "300"},
                      WorkingSetCase{"emoji180", U'\U0001F442', 4, 20, 3, true, "256"}),
    [](const auto& info) { return std::string(info.param.name); });

// One screen that no atlas of the allowed size holds: five rebuilds and a frozen last build,
// the fault said once, glyphs missing in that frame only.
TEST(AtlasBeyondItsMaximum, SkipsGlyphsForThatFrameOnly) {
  ScopedEnvironment small("VANTREL_ATLAS_MAX", "300");
  // The recorder is in place before the renderer exists, so the messages of the whole build are
  // counted.
  pellmoor::testing::LogRecorder log;
  std::string failure;
  auto gl = GlHarness::make(64, 64, &failure);
  ASSERT_TRUE(gl) << failure;
  ViewFixture fixture = makeView(40, 20);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  // Fills 20 rows with 20 wide characters each: 400 different glyphs needed in a single frame, so
  // no page can be given up without losing something still in use.
  view->feed(wideScreen(U'\u6000', 20, 20));
  const auto before = gl->renderer().counters();
  const QImage cpu = drawWithCpu(*view);
  const QImage gpu = drawWithGpu(*view, *gl);
  const auto after = gl->renderer().counters();
  EXPECT_EQ(after.atlasInvalidationBuildAttempts - before.atlasInvalidationBuildAttempts, 5);
  // The message appears once for each rebuild, and the next check finds the fifth among them, so
  // the passes are numbered and end at the limit.
  EXPECT_EQ(log.count("glyph atlas changed during frame build; rebuild pass"), 5u);
  EXPECT_EQ(log.count("rebuild pass 5/5"), 1u);
  EXPECT_EQ(log.count("glyph working set exceeds max atlas capacity"), 1u);
  EXPECT_GT(after.skippedGlyphs, 0);
  // The difference has to exceed the usual tolerance. This confirms that the skipped glyphs are
  // visibly missing and that the counter is not merely wrong.
  EXPECT_GT(comparePixels(cpu, gpu).fraction(), 0.005);
  EXPECT_EQ(log.count("glyph atlas (grayscale) frozen and full; glyphs will be skipped this frame"),
            1u);

  // This screen needs only 100 glyphs. It draws correctly only if the frozen state ended with the
  // frame before and the old glyphs can make room.
  view->feed(wideScreen(U'\u7000', 20, 5));
  const QImage cpuNext = drawWithCpu(*view);
  const QImage gpuNext = drawWithGpu(*view, *gl);
  EXPECT_LE(comparePixels(cpuNext, gpuNext).fraction(), 0.005);
  EXPECT_EQ(gl->glErrors(), std::vector<std::string>{});
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Runs each row test once in either buffering mode, since both have to agree on which rows are
// rebuilt.
class RowCache : public GlErrorsFail, public ::testing::WithParamInterface<gpu::BufferingMode> {
protected:
  void SetUp() override {
    GlErrorsFail::SetUp();
    // Set after the base class has prepared the shared harness, and undone before the base class
    // finishes, so the mode never outlasts a test.
    harness().renderer().setBufferingMode(GetParam());
  }
  void TearDown() override {
    harness().renderer().setBufferingMode(gpu::BufferingMode::perFrameAggregated);
    GlErrorsFail::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Buffering, RowCache,
                         ::testing::Values(gpu::BufferingMode::perFrameAggregated,
                                           gpu::BufferingMode::perRowPersistent),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // mode is given a plain word.
                           return info.param == gpu::BufferingMode::perRowPersistent
                                      ? std::string("perRow")
                                      : std::string("perFrame");
                         });

TEST_P(RowCache, RebuildsOnlyTheRowsThatChanged) {
  ViewFixture fixture = makeView(20, 5);
  auto& view = fixture.view;
  view->feed(std::string_view("\x1b[?25lone\r\ntwo\r\n\x1b[1mthree\x1b[0m\r\nfour\r\nfive"));
  drawWithGpu(*view, harness());
  // Rows built by the first draw set the baseline. The second draw follows with no change to the
  // view and must add nothing.
  const auto first = harness().renderer().counters().rowsRebuilt;
  drawWithGpu(*view, harness());
  EXPECT_EQ(harness().renderer().counters().rowsRebuilt, first);

  // Moves to the second row and overwrites its text. The other four rows keep their content, so
  // the count may grow by exactly one.
  view->feed(std::string_view("\x1b[2;1Hchanged"));
  const QImage gpu = drawWithGpu(*view, harness());
  EXPECT_EQ(harness().renderer().counters().rowsRebuilt, first + 1);
  EXPECT_LE(comparePixels(drawWithCpu(*view), gpu).fraction(), 0.005);

  // A new look (another foreground) is another signature: every row again.
  view->setNativeForegroundColor(QColor(200, 100, 50));
  const QImage recoloured = drawWithGpu(*view, harness());
  // One for the edited row and five for the whole view in its new colour.
  EXPECT_EQ(harness().renderer().counters().rowsRebuilt, first + 1 + 5);
  EXPECT_LE(comparePixels(drawWithCpu(*view), recoloured).fraction(), 0.005);
}

// One cursor state and the shape it must produce. The thickness is in device pixels and is read
// only for hollow, underline and bar shapes; the block and none cases leave it at 0.
struct CursorCase {
  // Odd numbers blink and even ones are steady: 1 and 2 are the block, 3 and 4 the underline, 5
  // and 6 the bar.
  const char* style; // DECSCUSR
  bool focus;
  bool blinkOn;
  double scale;
  const char* shape; // none, block, hollow, underline, bar
  double thickness;  // of the underline, bar or hollow block's sides
};

// Describes a case in the failure trace, since the escape sequence alone would not say which
// focus, phase and scale were in play.
std::string PrintCase(const CursorCase& c) {
  return std::string(c.shape) + " " + c.style + (c.focus ? " focused" : "") +
         (c.blinkOn ? "" : " off-phase") + " @" + std::to_string(c.scale);
}

TEST(Cursor, ShapesByStyleFocusBlinkAndScale) {
  // A hidden phase affects only a focused blinking cursor: a steady one still shows, and an
  // unfocused block turns hollow. Hollow sides are 1.5 times the scale but at least 1, so scale
  // 0.5 gives 1 rather than 0.75. Underlines and bars are 2 times the scale, giving 4 at scale 2
  // and 1 at scale 0.5.
  const CursorCase cases[] = {
      {"\x1b[1 q", true, true, 1, "block", 0},     {"\x1b[1 q", true, false, 1, "none", 0},
      {"\x1b[2 q", true, false, 1, "block", 0},    {"\x1b[1 q", false, false, 1, "hollow", 1.5},
      {"\x1b[2 q", false, true, 2, "hollow", 3},   {"\x1b[2 q", false, true, 0.5, "hollow", 1},
      {"\x1b[4 q", true, true, 1, "underline", 2}, {"\x1b[4 q", true, true, 2, "underline", 4},
      {"\x1b[3 q", true, false, 1, "none", 0},     {"\x1b[6 q", true, true, 2, "bar", 4},
      {"\x1b[6 q", true, true, 0.5, "bar", 1},     {"\x1b[5 q", true, false, 2, "none", 0},
  };
  ViewFixture fixture = makeView(10, 3);
  auto& view = fixture.view;
  GlHarness& gl = harness();
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(PrintCase(c));
    // Prints an A and steps back onto it, so the cursor covers a glyph. A block then has something
    // to redraw.
    view->feed(std::string("\x1b[H\x1b[2JA\x1b[D") + c.style);
    settle(*view);
    // Starts from the view's own frame and replaces scale, size and focus, so every case can be
    // tried without a screen of that scale or a window with focus. The pixel size has to follow
    // the scale.
    gpu::RenderFrame frame = viewRenderFrame(*view);
    frame.scale = c.scale;
    frame.pixelWidth = static_cast<int>(view->width() * c.scale);
    frame.pixelHeight = static_cast<int>(view->height() * c.scale);
    frame.cursorHasFocus = c.focus;
    // The phase is set by hand for each case, so the expected shape does not depend on when a
    // blink timer last fired.
    gl.renderer().redrawState().setCursorBlinkOn(c.blinkOn);
    gl.target().makeCurrent();
    gpu::DrawData data;
    view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      data = gl.renderer().buildDrawData(snapshot, viewRenderContext(*view, snapshot), frame);
    });
    const auto& v = data.cursorColorVertices;
    const std::string shape = std::string(c.shape);
    if (shape == "none") {
      EXPECT_TRUE(v.empty());
      continue;
    }
    ASSERT_FALSE(v.empty());
    // The bounds start inside out, so the first vertex replaces all four. They are read only after
    // the vertex list is known not to be empty.
    float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    for (const auto& p : v) {
      x0 = std::min(x0, p.position[0]);
      x1 = std::max(x1, p.position[0]);
      y0 = std::min(y0, p.position[1]);
      y1 = std::max(y1, p.position[1]);
    }
    const double cw = frame.cell.width * c.scale;
    const double ch = frame.cell.height * c.scale;
    // The cursor sits on the "A" in the first column, on the top row (y up).
    EXPECT_DOUBLE_EQ(x0, 0);
    // With y growing upwards, the lower edge of the top row lies one cell height below the top of
    // the picture.
    EXPECT_DOUBLE_EQ(y0, frame.pixelHeight - ch);
    if (shape == "block" || shape == "hollow") {
      EXPECT_DOUBLE_EQ(x1 - x0, cw);
      EXPECT_DOUBLE_EQ(y1 - y0, ch);
    }
    if (shape == "hollow") {
      // Four sides, each of two triangles with three vertices. The first three vertices belong to
      // the bottom side: two on its lower edge and the third across its thickness.
      ASSERT_EQ(v.size(), 24u);
      EXPECT_DOUBLE_EQ(v[1].position[1] - v[0].position[1], 0); // bottom bar's first edge
      EXPECT_DOUBLE_EQ(v[2].position[1] - v[0].position[1], c.thickness);
    }
    if (shape == "underline") {
      EXPECT_DOUBLE_EQ(y1 - y0, c.thickness);
      EXPECT_DOUBLE_EQ(x1 - x0, cw);
    }
    if (shape == "bar") {
      EXPECT_DOUBLE_EQ(x1 - x0, c.thickness);
      EXPECT_DOUBLE_EQ(y1 - y0, ch);
    }
    // Only a focused block redraws the glyph under it.
    EXPECT_EQ(!data.cursorGlyphVerticesGray.empty(), shape == "block");
  }
  // The last case leaves the phase as it set it, and the renderer is shared, so the caret is made
  // visible again for later tests.
  gl.renderer().redrawState().setCursorBlinkOn(true);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

using Frames = GlErrorsFail;

// Makes a renderer of the test's own on the shared context, with fresh counters and switches. A
// failure is reported here and returned as null, so callers assert on the result before using it.
std::unique_ptr<gpu::GlTerminalRenderer> makeRenderer() {
  harness().target().makeCurrent();
  auto made = gpu::GlTerminalRenderer::create(harness().target().context());
  if (auto* error = std::get_if<gpu::GpuError>(&made)) {
    ADD_FAILURE() << error->text();
    return nullptr;
  }
  return std::move(std::get<0>(made));
}

// Holds the first frame in flight so that the second draw must be skipped, then releases it and
// checks that the skipped one leads to exactly one redraw request.
TEST_F(Frames, OneInFlightTheSkippedFrameIsRedrawnOnCompletion) {
  auto renderer = makeRenderer();
  ASSERT_TRUE(renderer);
  ASSERT_TRUE(renderer->hasCompletionThread());
  // The counters are atomic because the hooks need not run on the thread that reads them.
  std::atomic<int> redraws = 0;
  std::atomic<int> presented = 0;
  renderer->redrawState().configure([&] { ++redraws; });
  renderer->setFramePresentedHook([&] { ++presented; });
  ViewFixture fixture = makeView(10, 2);
  auto& view = fixture.view;
  view->feed(std::string_view("\x1b[?25lhello"));
  settle(*view);
  const gpu::RenderFrame frame = viewRenderFrame(*view);
  harness().target().resize(frame.pixelWidth, frame.pixelHeight);
  // Without the pause the first frame might finish before the second draw, and nothing would be
  // skipped.
  renderer->pauseCompletions(true);
  view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    const SnapshotRenderContext context = viewRenderContext(*view, snapshot);
    renderer->draw(snapshot, context, frame, harness().target().framebuffer());
    renderer->draw(snapshot, context, frame, harness().target().framebuffer());
  });
  EXPECT_EQ(renderer->counters().framesSkipped, 1);
  EXPECT_TRUE(renderer->redrawState().pendingRedraw());
  // The wait runs out and returns false, which confirms that the frame is still held back. No
  // redraw may have been asked for by then.
  EXPECT_FALSE(renderer->waitForFrameInFlight(std::chrono::milliseconds(50)));
  EXPECT_EQ(redraws, 0);
  renderer->pauseCompletions(false);
  EXPECT_TRUE(renderer->waitForFrameInFlight(std::chrono::seconds(5)));
  // Events are run while waiting, so a hook that arrives through the event loop gets its turn.
  EXPECT_TRUE(runEventsUntil([&] { return redraws == 1 && presented == 1; }));
  // The skipped draw never reached the GPU, so it does not count as completed.
  EXPECT_EQ(renderer->completedRenderCount(), 1);
  EXPECT_FALSE(renderer->redrawState().pendingRedraw());
}

// The diagnostics switches: off, nothing is kept; on, a draw returns with its frame completed
// and keeps the frame's pixels and draw data.
TEST_F(Frames, DiagnosticsSwitchesWaitForTheFrameAndKeepIt) {
  auto renderer = makeRenderer();
  ASSERT_TRUE(renderer);
  ViewFixture fixture = makeView(10, 2);
  auto& view = fixture.view;
  view->feed(std::string_view("\x1b[?25lkept \x1b[31mred"));
  settle(*view);
  const gpu::RenderFrame frame = viewRenderFrame(*view);
  harness().target().resize(frame.pixelWidth, frame.pixelHeight);
  const auto draw = [&] {
    view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      renderer->draw(snapshot, viewRenderContext(*view, snapshot), frame,
                     harness().target().framebuffer());
    });
  };
  draw();
  // The frame has to be finished before the checks for null, or an image still on its way could go
  // unnoticed.
  ASSERT_TRUE(renderer->waitForCompletion());
  EXPECT_TRUE(renderer->lastRenderedImage().isNull());
  EXPECT_FALSE(renderer->lastDrawData());

  renderer->setWaitForCompletionAfterCommit(true);
  renderer->setCapturesRenderedImage(true);
  renderer->setCapturesDrawData(true);
  const std::int64_t before = renderer->completedRenderCount();
  draw();
  // A wait of zero can succeed only if nothing is in flight any more, so the draw itself must have
  // waited.
  EXPECT_TRUE(renderer->waitForFrameInFlight(std::chrono::nanoseconds(0)));
  EXPECT_EQ(renderer->completedRenderCount(), before + 1);
  const QImage kept = renderer->lastRenderedImage();
  // The kept image is compared exactly with what the target holds, and it must contain more than
  // background, or two empty pictures would pass.
  const PixelDifference d = comparePixels(harness().target().read(), kept);
  EXPECT_EQ(d.differing, 0);
  EXPECT_GT(d.nonBackground, 0);
  const auto data = renderer->lastDrawData();
  ASSERT_TRUE(data);
  // Glyphs may go to either list depending on how text is blended, so only their sum is checked.
  EXPECT_GT(data->grayGlyphs.size() + data->gammaGlyphs.size(), 0u);
}

// The surface of a render owner's renderer: the harness target, sized like the view.
class TargetSurface final : public gpu::GlRenderSurface {
public:
  // Holds a reference, so the view has to outlive the surface.
  explicit TargetSurface(TerminalView& view) : _view(view) {}
  // Hands out the shared target with its context current, because the renderer draws as soon as it
  // has the drawable. The target is resized only when the view's pixel size has changed.
  std::optional<gpu::GlDrawable> nextDrawable() override {
    if (!available) return std::nullopt;
    gpu::GlDrawable drawable;
    drawable.frame = viewRenderFrame(_view);
    auto& target = harness().target();
    target.makeCurrent();
    if (target.width() != drawable.frame.pixelWidth ||
        target.height() != drawable.frame.pixelHeight)
      target.resize(drawable.frame.pixelWidth, drawable.frame.pixelHeight);
    drawable.framebuffer = target.framebuffer();
    return drawable;
  }
  // Turned off by the test to stand for a window that has nothing to draw into at the moment.
  bool available = true;

private:
  TerminalView& _view;
};

TEST_F(Frames, ARenderOwnerDrawsThroughTheBoundRenderer) {
  std::shared_ptr<gpu::GlTerminalRenderer> renderer = makeRenderer();
  ASSERT_TRUE(renderer);
  ViewFixture fixture = makeView(20, 3);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  auto surface = std::make_shared<TargetSurface>(*view);
  // The surface is set before binding, so the renderer can already find a target when the owner
  // begins to prepare frames for it.
  renderer->setSurface(surface);
  ASSERT_TRUE(view->renderOwner().bindRenderer(renderer, true));
  view->feed(std::string_view("\x1b[?25lbound \x1b[32mgreen\x1b[0m\r\n\x1b[44m box \x1b[0m ┌─┐"));
  settle(*view);
  // The frame the owner prepared waits in the renderer; the view's immediate draw takes it.
  ASSERT_TRUE(view->renderOwner().rendererHasPreparedFrame());
  // Called without a snapshot, so it draws the prepared frame and asks the surface for the target.
  renderer->draw();
  EXPECT_FALSE(view->renderOwner().rendererHasPreparedFrame());
  ASSERT_TRUE(renderer->waitForFrameInFlight(std::chrono::seconds(5)));
  EXPECT_GE(renderer->completedRenderCount(), 1);
  const QImage gpu = harness().target().read();
  EXPECT_LE(comparePixels(drawWithCpu(*view), gpu).fraction(), 0.005);

  // Without a drawable the frame is dropped with a redraw pending, and nothing is in flight.
  surface->available = false;
  // Noted before the new text, because a dropped frame must leave the count as it is. The wait
  // below then returns true at once, as there is nothing to wait for.
  const auto completed = renderer->completedRenderCount();
  view->feed(std::string_view("more"));
  settle(*view);
  renderer->draw();
  EXPECT_TRUE(renderer->waitForFrameInFlight(std::chrono::seconds(1)));
  EXPECT_EQ(renderer->completedRenderCount(), completed);
  EXPECT_TRUE(renderer->redrawState().pendingRedraw());
  // The owner lets go of the renderer while the view and the surface are both still alive.
  ASSERT_TRUE(view->renderOwner().unbindRenderer());
}

// Draws the same snapshot on a worker thread with the shared renderer but another context.
// Textures and buffers made in one context are usable there only because the two contexts share
// their objects.
TEST_F(Frames, AnotherThreadDrawsWithItsOwnContextInTheShareGroup) {
  ViewFixture fixture = makeView(20, 3);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view("\x1b[?25lfrom a thread \x1b[31mred\x1b[0m\r\n漢字 ok"));
  // The CPU picture is taken on the main thread beforehand, as the main thread later does nothing
  // but wait for the worker.
  const QImage cpu = drawWithCpu(*view);
  const gpu::RenderFrame frame = viewRenderFrame(*view);
  auto made = gpu::GlOffscreenTarget::create(frame.pixelWidth, frame.pixelHeight, false,
                                             &harness().target().context());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<gpu::GlOffscreenTarget>>(made));
  auto target = std::move(std::get<0>(made));
  // A context cannot move to another thread while it is current, so it is released here and again
  // in the worker before going back.
  target->doneCurrent();
  QImage gpu;
  // The snapshot and its context are passed by reference. The thread is joined inside this
  // callback, so both last as long as the worker needs them.
  view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    const SnapshotRenderContext context = viewRenderContext(*view, snapshot);
    QThread* thread = QThread::create([&] {
      target->makeCurrent();
      harness().renderer().draw(snapshot, context, frame, target->framebuffer());
      // Reading follows completion, so the picture holds the whole frame.
      harness().renderer().waitForCompletion();
      gpu = target->read();
      target->doneCurrent();
      // Qt lets only the owning thread push an object to another one, so the worker itself returns
      // the target before it ends.
      target->moveToThread(QCoreApplication::instance()->thread());
    });
    // The move comes before the start, so the target already belongs to the worker when its first
    // call runs.
    target->moveToThread(thread);
    thread->start();
    thread->wait();
    delete thread;
  });
  EXPECT_LE(comparePixels(cpu, gpu).fraction(), 0.005);
  // Destroying a target can change which context is current. The harness context is made current
  // only afterwards, for the tests that follow.
  target.reset();
  harness().target().makeCurrent();
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Glyphs cached under a token would appear in the wrong font if the number were given out twice,
// so tokens must keep rising even when the registry is emptied.
TEST(RasterFonts, TokensAreNeverReusedWhenTheRegistryEmpties) {
  auto& renderer = harness().renderer();
  const QRawFont base = QRawFont::fromFont(testFont());
  ASSERT_TRUE(base.isValid());
  // Asking twice for the same font has to give the same token, which shows that a rise further
  // down means a new entry.
  const std::uint32_t first = renderer.rasterFontToken(base);
  EXPECT_EQ(renderer.rasterFontToken(base), first);
  std::uint32_t last = first;
  std::vector<std::uint32_t> tokens;
  // Enough sizes to fill the registry and start it again.
  for (int size = 1; size <= static_cast<int>(gpu::GlTerminalRenderer::rasterFontLimit); ++size) {
    QRawFont font = base;
    // Sizes from 1001 upwards are far from those used for text, so each one is new to the shared
    // registry. Together with the base font they are one more than the limit, which forces it to
    // empty.
    font.setPixelSize(1000 + size);
    const std::uint32_t token = renderer.rasterFontToken(font);
    ASSERT_GT(token, last);
    last = token;
  }
  // Had the registry only grown, it would hold at least the limit by now.
  EXPECT_LT(renderer.rasterFontCount(), gpu::GlTerminalRenderer::rasterFontLimit);
  // The first font was let go with the rest: it comes back under a new token.
  EXPECT_GT(renderer.rasterFontToken(base), last);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

TEST(Cursor, ABlockOverAnEmojiRedrawsItFromTheColourAtlasInWhite) {
  ViewFixture fixture = makeView(10, 2);
  auto& view = fixture.view;
  // The emoji takes two cells, so the cursor goes back two columns to stand on its first one.
  view->feed(std::string_view("\x1b[2 q😀\x1b[2D"));
  settle(*view);
  GlHarness& gl = harness();
  gl.target().makeCurrent();
  gpu::DrawData data;
  view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    data = gl.renderer().buildDrawData(snapshot, viewRenderContext(*view, snapshot),
                                       viewRenderFrame(*view));
  });
  ASSERT_FALSE(data.cursorGlyphVerticesColor.empty());
  EXPECT_TRUE(data.cursorGlyphVerticesGray.empty());
  // White is the neutral tint: multiplied with the atlas colours it leaves the emoji as it is,
  // where a text colour would stain it.
  for (const auto& v : data.cursorGlyphVerticesColor)
    EXPECT_EQ(std::vector<float>(v.color, v.color + 4), (std::vector<float>{1, 1, 1, 1}));
  // The block spans both columns of the wide character.
  float x1 = 0;
  for (const auto& v : data.cursorColorVertices) x1 = std::max(x1, v.position[0]);
  // The cursor starts at column 0, so the largest x is the block's width: two cells in device
  // pixels.
  EXPECT_DOUBLE_EQ(x1, 2 * view->cellDimension()->width * view->backingScale());
}

TEST(CursorBlink, TheTimerFlipsThePhaseAndAsksForFrames) {
  viewTestApplication();
  auto state = std::make_shared<gpu::RedrawState>();
  std::atomic<int> redraws = 0;
  state->configure([&] { ++redraws; });
  // The interval is very short, so several flips come within the wait and the test stays quick.
  gpu::CursorBlinkController blink(state, 0.02);

  // Not wanted: resetting the phase changes nothing and asks for nothing.
  blink.resetPhase();
  EXPECT_EQ(redraws, 0);
  EXPECT_FALSE(blink.running());

  // The shared state learns of the wish first and reports that it changed. The controller is told
  // afterwards and starts its timer.
  ASSERT_TRUE(state->setCursorBlinkWanted(true));
  blink.setBlinkWanted(true);
  EXPECT_TRUE(blink.running());
  // Three requests need more than one firing, so a timer that runs once and stops would not pass.
  EXPECT_TRUE(runEventsUntil([&] { return redraws >= 3; }));

  // Input shows the caret for a full interval again.
  blink.resetPhase();
  EXPECT_TRUE(state->cursorBlinkOn());
  EXPECT_TRUE(blink.running());

  // A steady cursor after a blinking one stops the timer and leaves the caret visible.
  state->flipCursorBlink();
  ASSERT_TRUE(state->setCursorBlinkWanted(false));
  blink.setBlinkWanted(false);
  EXPECT_FALSE(blink.running());
  EXPECT_TRUE(state->cursorBlinkOn());
}

TEST(CursorBlink, AWishThatIsStaleOnTheMainThreadIsDropped) {
  auto& renderer = harness().renderer();
  // Two frames switch blinking on and off before the main thread runs its tasks.
  renderer.updateCursorBlinkWanted(true);
  renderer.updateCursorBlinkWanted(false);
  QCoreApplication::processEvents();
  // A second round gives a turn to whatever the first one posted.
  QCoreApplication::processEvents();
  EXPECT_FALSE(renderer.cursorBlinkController().running());
  EXPECT_TRUE(renderer.redrawState().cursorBlinkOn());

  // A wish that still holds when its task runs must take effect. Ending with blinking off leaves
  // the shared renderer quiet for later tests.
  renderer.updateCursorBlinkWanted(true);
  EXPECT_TRUE(runEventsUntil([&] { return renderer.cursorBlinkController().running(); }));
  renderer.updateCursorBlinkWanted(false);
  EXPECT_TRUE(runEventsUntil([&] { return !renderer.cursorBlinkController().running(); }));
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

TEST(RendererSetUp, ShaderErrorsSayWhatFailed) {
  harness().target().makeCurrent();
  // Gives back the error of a failed set-up. If set-up succeeds, an empty error comes back, and
  // the checks on its text then fail.
  const auto attempt = [](std::vector<gpu::ShaderSource> sources) {
    auto made = gpu::GlTerminalRenderer::create(harness().target().context(), &sources);
    return std::holds_alternative<gpu::GpuError>(made) ? std::get<gpu::GpuError>(made)
                                                       : gpu::GpuError{};
  };
  // Works on a copy of the real sources and spoils one of them, so every other shader stays valid
  // and the error can only concern that one.
  std::vector<gpu::ShaderSource> broken = gpu::shaderSources();
  for (auto& source : broken)
    if (source.name == "terminal_text_fragment_gray")
      source.text = "#version 330 core\nvoid main( {";
  const gpu::GpuError compile = attempt(broken);
  EXPECT_EQ(compile.kind, gpu::GpuError::Kind::shaderCompilationFailed);
  // Only the beginning of the text is compared, because the compiler's own message differs between
  // drivers.
  EXPECT_EQ(compile.text().rfind("Failed to compile shader source: terminal_text_fragment_gray", 0),
            0u)
      << compile.text();

  std::vector<gpu::ShaderSource> missing;
  for (const auto& source : gpu::shaderSources())
    if (source.name != "terminal_color_vertex") missing.push_back(source);
  const gpu::GpuError absent = attempt(missing);
  EXPECT_EQ(absent.kind, gpu::GpuError::Kind::shaderFunctionMissing);
  // The message lists all seven required functions, not just the absent one, and their order is
  // part of the check.
  EXPECT_EQ(absent.text(),
            "Shader library missing required function: terminal_text_vertex, "
            "terminal_cell_text_vertex, terminal_text_fragment, terminal_text_fragment_gray, "
            "terminal_color_vertex, terminal_cell_color_vertex, terminal_color_fragment");

  // Compiles, but no program can be linked from it: the vertex stage has no main.
  std::vector<gpu::ShaderSource> mismatched = gpu::shaderSources();
  for (auto& source : mismatched)
    if (source.name == "terminal_color_vertex")
      source.text = "#version 330 core\nvoid helper() { gl_Position = vec4(0.0); }";
  const gpu::GpuError link = attempt(mismatched);
  EXPECT_EQ(link.kind, gpu::GpuError::Kind::pipelineCreationFailed);
  // The name identifies the first pipeline that needs the spoiled shader, so the text shows at
  // which step the set-up stopped.
  EXPECT_EQ(link.text(), "Failed to create the render pipeline: text/color/cell");
  // The failed attempts worked on the shared context, so it is made current again for whichever
  // test comes next.
  harness().target().makeCurrent();
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

using BufferPooling = GlErrorsFail;

TEST_F(BufferPooling, ASteadyFrameReusesTheBuffersOfTheLastOne) {
  ViewFixture fixture = makeView(20, 3);
  auto& view = fixture.view;
  view->feed(std::string_view("\x1b[?25l\x1b[44mpooled\x1b[0m \x1b[31mrows\x1b[0m\r\n😀 box ┌─┐"));
  auto& renderer = harness().renderer();
  drawWithGpu(*view, harness());
  // The first draw may create buffers and sets the baseline. Three more draws of the same view
  // must all be served from the pool.
  const std::int64_t made = renderer.bufferPool().buffersCreated();
  EXPECT_FALSE(renderer.bufferPool().frameBuffers().empty());
  for (int frame = 0; frame < 3; ++frame) {
    const QImage gpu = drawWithGpu(*view, harness());
    EXPECT_LE(comparePixels(drawWithCpu(*view), gpu).fraction(), 0.005);
  }
  EXPECT_EQ(renderer.bufferPool().buffersCreated(), made);
  // Completed frames hand their buffers back.
  EXPECT_EQ(renderer.bufferPool().recycler().pendingBatchCount(), 0u);
}

TEST_F(BufferPooling, AFrameWithNothingToDrawTakesNoBuffer) {
  ViewFixture fixture = makeView(10, 2);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(40, 30, 20));
  // Hides the cursor and prints nothing, so no fill, glyph or caret is left to put in a buffer.
  // The background comes from clearing the target alone.
  view->feed(std::string_view("\x1b[?25l"));
  const QImage gpu = drawWithGpu(*view, harness());
  EXPECT_TRUE(harness().renderer().bufferPool().frameBuffers().empty());
  EXPECT_EQ(gpu.pixelColor(3, 3), QColor(40, 30, 20));
}

// Counters move only with statistics on; a reset empties the totals.
TEST_F(Frames, CountersFollowTheStatisticsSwitch) {
  auto renderer = makeRenderer();
  ASSERT_TRUE(renderer);
  ViewFixture fixture = makeView(12, 3);
  auto& view = fixture.view;
  view->feed(std::string_view("\x1b[?25lcount me\r\nand me"));
  settle(*view);
  const gpu::RenderFrame frame = viewRenderFrame(*view);
  harness().target().resize(frame.pixelWidth, frame.pixelHeight);
  const auto drawOnce = [&] {
    view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      renderer->draw(snapshot, viewRenderContext(*view, snapshot), frame,
                     harness().target().framebuffer());
    });
    ASSERT_TRUE(renderer->waitForCompletion());
  };

  // The first frame is drawn with statistics off and still fills the row cache and the atlas,
  // although no counter moves.
  TerminalProfiling::overrideSwitches({false, false});
  drawOnce();
  EXPECT_EQ(renderer->counters(), gpu::RendererCounters{});
  TerminalProfiling::overrideSwitches({true, true});

  view->feed(std::string_view("\r\nthird"));
  settle(*view);
  drawOnce();
  const gpu::RendererCounters c = renderer->counters();
  // The first two rows were built while nothing was counted, and they are reused now.
  EXPECT_EQ(c.rowsRebuilt, 1); // only the new row
  EXPECT_GT(c.glyphAtlasLookups, 0);
  // These sums tie the counters together: every lookup is a hit or a miss, and every miss either
  // rasterizes a glyph or meets one known to be empty.
  EXPECT_EQ(c.glyphAtlasLookups, c.glyphAtlasHits + c.glyphAtlasMisses);
  EXPECT_EQ(c.glyphAtlasMisses, c.fullGlyphCacheMisses + c.permanentEmptyHits);
  EXPECT_EQ(c.rasterizations, c.fullGlyphCacheMisses);
  EXPECT_GT(c.rasterFontRegistryLookups, 0);
  // Completed frames are counted with statistics off too, so both draws are included.
  EXPECT_EQ(renderer->completedRenderCount(), 2);
  const auto fields = c.fields();
  // The number and order of the fields are fixed here, so adding or moving a counter means
  // changing these positions too.
  ASSERT_EQ(fields.size(), 38u);
  EXPECT_EQ(fields.front().first, "metricsCacheLookups");
  EXPECT_EQ(fields[33], (std::pair<std::string_view, std::int64_t>("rowsRebuilt", 1)));

  renderer->resetProfileCounters();
  EXPECT_EQ(renderer->counters(), gpu::RendererCounters{});
  EXPECT_EQ(renderer->completedRenderCount(), 0);
}

// A glyph without ink is rasterized once and then known empty, through atlas resets too.
TEST_F(Frames, AGlyphThatDrawsNothingIsRasterizedOnce) {
  auto renderer = makeRenderer();
  ASSERT_TRUE(renderer);
  ViewFixture fixture = makeView(12, 3);
  auto& view = fixture.view;
  gpu::DrawData data;
  // Only builds the draw data and draws nothing, which is enough because glyphs are looked up and
  // rasterized during the build.
  const auto build = [&] {
    settle(*view);
    view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      data = renderer->buildDrawData(snapshot, viewRenderContext(*view, snapshot),
                                     viewRenderFrame(*view));
    });
  };
  // U+2002 is a space with a glyph of its own but no ink. It stands between two letters that do
  // have ink, so exactly one rasterization comes back empty.
  view->feed(std::string_view("\x1b[?25la\u2002b"));
  build();
  const auto first = renderer->counters();
  EXPECT_EQ(first.emptyRasterizationResults, 1);
  EXPECT_EQ(first.permanentEmptyHits, 0);
  // The first row is unchanged and is not looked up again, so the single new hit comes from the
  // space in the second row.
  view->feed(std::string_view("\r\n\u2002c"));
  build();
  const auto second = renderer->counters();
  EXPECT_EQ(second.emptyRasterizationResults, 1);
  EXPECT_EQ(second.permanentEmptyHits, 1);
  EXPECT_EQ(second.negativeCacheHighWater, 1);
}

TEST_F(Frames, SignpostsMarkEachStepOfAFrameOnlyWhenOn) {
  ViewFixture fixture = makeView(10, 2);
  auto& view = fixture.view;
  view->feed(std::string_view("marked"));
  const auto& groups = harness().debugGroups();
  gpu::GpuSignpost::overrideEnabled(true);
  // The harness keeps adding to one list, so its length before the draw marks where this frame's
  // groups begin.
  std::size_t before = groups.size();
  drawWithGpu(*view, harness());
  const std::vector<std::string> marked(groups.begin() + static_cast<std::ptrdiff_t>(before),
                                        groups.end());
  // The list holds groups in the order they open: the draw encloses the others, and the data is
  // built before it is encoded and committed.
  EXPECT_EQ(marked,
            (std::vector<std::string>{"GL.Draw", "GL.BuildDrawData", "GL.Encode", "GL.Commit"}));
  gpu::GpuSignpost::overrideEnabled(false);
  before = groups.size();
  drawWithGpu(*view, harness());
  EXPECT_EQ(groups.size(), before);
  // Removes the override, so later tests follow the ordinary setting again.
  gpu::GpuSignpost::overrideEnabled(std::nullopt);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// The caret cell draws a powerline symbol with the rows' own painter, in the caret text colour
// over the block.
TEST_F(Frames, ABlockOverAPowerlineSymbolDrawsItsShape) {
  ViewFixture fixture = makeView(6, 2);
  auto& view = fixture.view;
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view("\x1b[2 q\xee\x82\xb0\x1b[D")); // U+E0B0, a right-pointing wedge
  settle(*view);
  // The colours are read from the snapshot instead of being written out, so the test follows
  // whatever the view chooses for its caret.
  SrgbColor block, text;
  view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    ASSERT_TRUE(snapshot.cursor);
    block = snapshot.cursor->renderData.cursorColor;
    text = snapshot.cursor->renderData.textColor;
  });
  const QImage gpu = drawWithGpu(*view, harness());
  const double s = view->backingScale();
  const auto cell = *view->cellDimension();
  const auto colour = [](SrgbColor c) { return QColor::fromRgbF(c.red, c.green, c.blue).rgb(); };
  // Allows 2 steps in each channel, since a colour stored as fractions can round differently on
  // its way through the GPU.
  const auto near = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
           std::abs(qBlue(a) - qBlue(b)) <= 2;
  };
  // If the two colours were alike, the pixel checks below would pass whatever was drawn.
  ASSERT_FALSE(near(colour(block), colour(text)));
  // The wedge fills the cell's left edge and its middle; its tip leaves the corners to the block.
  const int left = static_cast<int>(s);
  const int middle = static_cast<int>(cell.height * s / 2);
  const int right = static_cast<int>(cell.width * s) - 1 - static_cast<int>(s);
  const int top = static_cast<int>(s);
  EXPECT_TRUE(near(gpu.pixel(left, middle), colour(text)));
  EXPECT_TRUE(near(gpu.pixel(right, top), colour(block)));
  // The wedge is very narrow near its tip, so the neighbouring pixel is accepted as well when the
  // tip ends slightly earlier.
  EXPECT_TRUE(near(gpu.pixel(right, middle), colour(text)) ||
              near(gpu.pixel(right - 1, middle), colour(text)));
}

} // namespace
} // namespace vantrel::testing
