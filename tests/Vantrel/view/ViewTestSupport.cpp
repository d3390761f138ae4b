/*
 * Starts one process-wide Qt application, shows terminal views with a recording delegate, and
 * measures drawings pixel by pixel. makeView creates the application before any font or widget,
 * sizes the view from its own cell metrics, runs the event loop through settle and only then
 * empties the call list, so a test starts from a quiet view. The two expect functions each compare
 * a pair of images of equal size: one checks the distance between kana and mark against a drawing
 * made straight from the shaper's glyphs, the other looks for red in two columns and for no change
 * elsewhere.
 */
#include "ViewTestSupport.hpp"

#include "Vantrel/glyphs/TextShaper.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QGlyphRun>
#include <QPainter>
#include <QWindow>
#include <array>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

namespace vantrel::testing {

QApplication& viewTestApplication() {
  // The static runs the lambda on the first call only, and the application is never deleted, so no
  // Qt teardown happens during static destruction. The environment has to be set before the
  // constructor, which picks the platform.
  static QApplication* app = [] {
    // Offscreen unless the run chose a platform (CTest also runs the suite under
    // scripts/with-display).
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The final 1 overwrites a value the run may have set, unlike the platform above: the fonts
    // must be the same everywhere or the pixel comparisons lose their footing.
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so both need
    // static storage.
    static int argc = 1;
    static char name[] = "vantrel_view_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

QFont testFont(int pixelSize) {
  // A QFont needs a live application, and drawShaped may get here without going through makeView.
  viewTestApplication();
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(pixelSize);
  font.setStyleHint(QFont::Monospace);
  return font;
}

namespace {
std::string printable(std::span<const std::uint8_t> data) {
  std::string out;
  for (auto byte : data) {
    // Only the escape byte is spelled out, so 1b 5b 41 is recorded as "ESC[A"; other bytes go in
    // as they are.
    if (byte == 0x1b)
      out += "ESC";
    else
      out.push_back(static_cast<char>(byte));
  }
  return out;
}
} // namespace

void RecordingHost::sizeChanged(TerminalView&, std::int64_t cols, std::int64_t rows) {
  calls.push_back("size " + std::to_string(cols) + "x" + std::to_string(rows));
}
void RecordingHost::setTerminalTitle(TerminalView&, const std::string& title) {
  calls.push_back("title " + title);
}
void RecordingHost::hostCurrentDirectoryUpdate(TerminalView&,
                                               const std::optional<std::string>& directory) {
  calls.push_back("dir " + directory.value_or("<none>"));
}
void RecordingHost::send(TerminalView&, std::span<const std::uint8_t> data) {
  // The exact bytes go here and the readable form into calls. makeView clears only calls.
  sent.push_back(std::string(data.begin(), data.end()));
  calls.push_back("send " + printable(data));
}
void RecordingHost::scrolled(TerminalView&, double position) {
  std::ostringstream out;
  // Stream formatting gives "scrolled 0.5", where std::to_string would give "scrolled 0.500000".
  out << "scrolled " << position;
  calls.push_back(out.str());
}
void RecordingHost::rangeChanged(TerminalView&, std::int64_t startY, std::int64_t endY) {
  calls.push_back("range " + std::to_string(startY) + "-" + std::to_string(endY));
}
void RecordingHost::bell(TerminalView&) {
  calls.push_back("bell");
}

std::vector<std::string> RecordingHost::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

void settle(TerminalView& view) {
  // A handled event may queue another, so one pass may not be enough. The passes after the tick
  // pick up what the frame itself queued. The count is fixed, so this doesn't wait for later
  // timers.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  view.handleFrameTick();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

ViewFixture makeView(int cols, int rows, int pixelSize) {
  viewTestApplication();
  ViewFixture fixture;
  fixture.view = std::make_unique<TerminalView>(nullptr, testFont(pixelSize));
  fixture.host = std::make_shared<RecordingHost>();
  fixture.view->setTerminalDelegate(fixture.host);
  const auto cell = *fixture.view->cellDimension();
  // The cast drops any fraction of a pixel. With 8 × 16 cells, 80 × 24 gives 640 × 384.
  fixture.view->resize(static_cast<int>(cell.width * cols), static_cast<int>(cell.height * rows));
  fixture.view->show();
  // An X server maps the window in its own time: tests draw the view once it is on screen, so
  // its first paint and its screen's settings cannot land in the middle of a comparison.
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    runEventsUntil([&] {
      const QWindow* window = fixture.view->windowHandle();
      return window != nullptr && window->isExposed();
    });
  settle(*fixture.view);
  // Cleared after settling, so the calls caused by sizing and showing the view don't count as the
  // test's own.
  fixture.host->calls.clear();
  return fixture;
}

std::vector<std::string> screenText(TerminalView& view) {
  std::vector<std::string> out;
  auto& terminal = *view.terminal();
  // One lock spans the whole loop, so the rows all belong to the same state of the screen.
  terminal.terminalLock().with([&] {
    for (std::int64_t row = 0; row < terminal.rows(); ++row) {
      BufferLine* line = TerminalTestAccess(terminal).core().getLine(LineOffset{row});
      out.push_back(line ? line->translateToString(true) : std::string());
    }
  });
  return out;
}

namespace {

// The box of the pixels of `a` brighter than `b`'s (or than black) by a clear step.
QRect inkBeyond(const QImage& a, const QImage* b) {
  // The null rectangle is the neutral start for the union: the first bright pixel becomes the box,
  // and with none the box stays empty, which the caller asserts against.
  QRect box;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const int under = b ? qGray(b->pixel(x, y)) : 0;
      if (qGray(a.pixel(x, y)) - under > 60) box |= QRect(x, y, 1, 1);
    }
  return box;
}

// The text as the shaper lays it out, drawn in white on black from one pen position.
QImage drawShaped(std::u16string_view text, double scale) {
  const QFont font = testFont(markedWidePixelSize);
  // Four font sizes a side leave room around the pen at one size across and two down: at scale 1.5
  // that is 156 device pixels.
  const int side = static_cast<int>(std::ceil(4 * markedWidePixelSize * scale));
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.scale(scale, scale);
  painter.setPen(Qt::white);
  for (const glyphs::ShapedRun& shaped : glyphs::shapeText(font, text)) {
    QGlyphRun run;
    run.setRawFont(shaped.font);
    run.setGlyphIndexes(QList<quint32>(shaped.glyphs.begin(), shaped.glyphs.end()));
    run.setPositions(QList<QPointF>(shaped.positions.begin(), shaped.positions.end()));
    painter.drawGlyphRun(QPointF(markedWidePixelSize, 2 * markedWidePixelSize), run);
  }
  return image;
}

} // namespace

void expectMarkWhereTheShaperPutsIt(const QImage& with, const QImage& without, double scale) {
  ASSERT_EQ(with.size(), without.size());
  const QImage a = with.convertToFormat(QImage::Format_RGB32);
  const QImage b = without.convertToFormat(QImage::Format_RGB32);
  const QImage shapedWith = drawShaped(u"\u3042\u3099", scale);
  const QImage shapedWithout = drawShaped(u"\u3042", scale);
  const QRect base = inkBeyond(b, nullptr), mark = inkBeyond(a, &b);
  const QRect shapedBase = inkBeyond(shapedWithout, nullptr);
  const QRect shapedMark = inkBeyond(shapedWith, &shapedWithout);
  ASSERT_FALSE(base.isEmpty() || mark.isEmpty() || shapedBase.isEmpty() || shapedMark.isEmpty());
  // Only the distance from the kana's ink to the mark's counts, so the view and the shaped drawing
  // may start at different places. Kana at (3,5) and mark at (20,4) give (17,-1), as do (29,33)
  // and (46,32).
  const QPoint at = mark.topLeft() - base.topLeft();
  const QPoint shapedAt = shapedMark.topLeft() - shapedBase.topLeft();
  // Within one logical pixel: rounding differs between the two drawings at every scale.
  const int slack = static_cast<int>(std::ceil(scale));
  EXPECT_LE(std::abs(at.x() - shapedAt.x()), slack) << at.x() << " vs " << shapedAt.x();
  EXPECT_LE(std::abs(at.y() - shapedAt.y()), slack) << at.y() << " vs " << shapedAt.y();
  EXPECT_LE(std::abs(mark.width() - shapedMark.width()), slack);
  EXPECT_LE(std::abs(mark.height() - shapedMark.height()), slack);
}

void expectHeartInColumnsTwoAndThree(const QImage& with, const QImage& without, double cellWidth) {
  ASSERT_EQ(with.size(), without.size());
  const QImage a = with.convertToFormat(QImage::Format_RGB32);
  const QImage b = without.convertToFormat(QImage::Format_RGB32);
  // Cell widths can be fractional, so both edges are rounded to whole pixels: 7.8 gives 16 and 31,
  // and the heart's range is 16 up to but not including 31.
  const int heartStart = static_cast<int>(std::lround(2 * cellWidth));
  const int heartEnd = static_cast<int>(std::lround(4 * cellWidth));
  int changedOutside = 0;
  std::array<int, 2> red{}; // red pixels in column 2 and column 3
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y);
      if (x >= heartStart && x < heartEnd) {
        // White and grey text fails this test because its green is as strong as its red: (200,90)
        // as red and green passes, (200,120) doesn't.
        if (p.red() > 150 && p.red() > 2 * p.green())
          ++red[x < (heartStart + heartEnd) / 2 ? 0 : 1];
        continue;
      }
      const QColor q = b.pixelColor(x, y);
      if (std::abs(p.red() - q.red()) > 2 || std::abs(p.green() - q.green()) > 2 ||
          std::abs(p.blue() - q.blue()) > 2) {
        // Only the first changed pixel is reported by position, while all are counted, so a
        // shifted line doesn't flood the log.
        if (changedOutside++ == 0)
          ADD_FAILURE() << "pixel " << x << "," << y << " outside columns 2-3 changed";
      }
    }
  }
  EXPECT_EQ(changedOutside, 0);
  EXPECT_GT(red[0], 4) << "column 2 has no red";
  EXPECT_GT(red[1], 4) << "column 3 has no red";
}

} // namespace vantrel::testing
