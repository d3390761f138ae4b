// The view tests' common ground: one QApplication on the offscreen platform with only the
// three test font packages, a view in DejaVu Sans Mono at a fixed pixel size, a host that
// records every call, and a way to let queued main-thread work and frame ticks run.
#pragma once

#include "Vantrel/view/TerminalView.hpp"
#include "tests/support/QtWait.hpp"

#include <QApplication>
#include <QImage>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

QApplication& viewTestApplication();

// 13 px DejaVu Sans Mono: 8 × 16 px cells at scale 1.
QFont testFont(int pixelSize = 13);

class RecordingHost final : public TerminalViewDelegate {
public:
  // "size 80x24", "title T", "dir /x", "send <bytes>", "scrolled 0.5", "range 0-3", "bell".
  std::vector<std::string> calls;
  std::vector<std::string> sent;

  void sizeChanged(TerminalView&, std::int64_t cols, std::int64_t rows) override;
  void setTerminalTitle(TerminalView&, const std::string& title) override;
  void hostCurrentDirectoryUpdate(TerminalView&,
                                  const std::optional<std::string>& directory) override;
  void send(TerminalView&, std::span<const std::uint8_t> data) override;
  void scrolled(TerminalView&, double position) override;
  void rangeChanged(TerminalView&, std::int64_t startY, std::int64_t endY) override;
  void bell(TerminalView&) override;
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
};

using pellmoor::testing::runEventsForLaps;
using pellmoor::testing::runEventsUntil;
// Lets queued main-thread steps run, then prepares a frame at once.
void settle(TerminalView& view);

struct ViewFixture {
  std::unique_ptr<TerminalView> view;
  std::shared_ptr<RecordingHost> host;
};
// A shown view of cols × rows cells with a recording host.
ViewFixture makeView(int cols = 80, int rows = 24, int pixelSize = 13);

// "ä́ ❤️|": a two-mark cluster, a blank, the heart that U+FE0F widens to two cells, a bar;
// and the same line without the heart.
inline constexpr std::string_view heartLine =
    "\x1b[?25la\xcc\x88\xcc\x81 \xe2\x9d\xa4\xef\xb8\x8f|";
inline constexpr std::string_view heartlessLine = "\x1b[?25la\xcc\x88\xcc\x81   |";
// The heart line drawn (`with`) against the heartless one: the heart's red lies in columns 2
// and 3 and every pixel of the other columns is the same in both.
void expectHeartInColumnsTwoAndThree(const QImage& with, const QImage& without, double cellWidth);

// A wide kana with the voiced sound mark that its font sets on it (a pair Unicode has no single
// character for), and the kana alone, in a larger font so a misplaced mark shows by whole
// pixels.
inline constexpr int markedWidePixelSize = 26;
inline constexpr std::string_view markedWideLine = "\x1b[?25l\xe3\x81\x82\xe3\x82\x99";
inline constexpr std::string_view bareWideLine = "\x1b[?25l\xe3\x81\x82";
// The marked line drawn (`with`) against the bare one, on black at `scale` device pixels per
// logical pixel: the mark's ink lies where the shaper puts it from the kana's, within a
// pixel.
void expectMarkWhereTheShaperPutsIt(const QImage& with, const QImage& without, double scale);

// The visible screen's text, one string per row, trailing blanks removed.
std::vector<std::string> screenText(TerminalView& view);

} // namespace vantrel::testing
