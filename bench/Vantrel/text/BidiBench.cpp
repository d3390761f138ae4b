// Bidirectional layout of a 200x60 screen of mixed Hebrew, Arabic and Latin rows, per frame:
// with the caches cold (every row edited, so every paragraph is ordered again), warm (every
// row answered from the position cache), and the ordering alone (ICU, shaping and maps over
// gathered cells, without caches) and ICU's ordering alone.
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/text/TerminalBidi.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using namespace vantrel;

constexpr std::int64_t cols = 200;
constexpr std::int64_t rows = 60;

// These are char32_t literals, so one element is one code point and writeRow can give each its own
// cell. The eight words hold 39 code points. With the blank column after each, one pass over the
// list takes 47 columns.
const std::u32string words[] = {U"hello",
                                U"\u05E9\u05DC\u05D5\u05DD",
                                U"(world)",
                                U"\u0645\u0631\u062D\u0628\u0627",
                                U"123",
                                U"\u05E2\u05D5\u05DC\u05DD",
                                U"\u0628\u0627\u0644\u0639\u0627\u0644\u0645",
                                U"text"};

// The seed picks the first word, so neighbouring rows start with different words. Four passes of
// 47 columns end exactly at column 188, where the loop stops. Whatever the seed, a row therefore
// holds each word four times and leaves columns 188 to 199 free for stamp.
void writeRow(BufferLine& line, std::size_t seed) {
  std::int64_t col = 0;
  for (std::size_t w = seed; col < cols - 12; ++w) {
    for (char32_t c : words[w % std::size(words)]) {
      CharData data;
      data.setValue(static_cast<std::int32_t>(c), 1);
      line.setCharData(col++, data);
    }
    ++col;
  }
}

// Writes a frame number into the row's last columns so its content is new.
void stamp(BufferLine& line, std::int64_t frame) {
  std::string digits = std::to_string(frame);
  // The digits are right-aligned to end at column 198, so frame 12 goes to columns 197 and 198. Up
  // to eleven digits fit without touching the words that writeRow wrote.
  std::int64_t col = cols - 1 - static_cast<std::int64_t>(digits.size());
  for (char d : digits) {
    CharData data;
    data.setValue(d, 1);
    line.setCharData(col++, data);
  }
}

struct Screen {
  Buffer buffer{cols, rows, 8, std::nullopt, BidiPresentationState{}};
  Screen() {
    buffer.fillViewportRows();
    for (std::int64_t row = 0; row < rows; ++row)
      writeRow(*buffer.lines().lineAt(row), static_cast<std::size_t>(row));
  }
  // Asks for the layout of each row first and resolves the deferred paragraphs together in one
  // call afterwards. The result counts the rows that had a layout at once plus the deferred ones.
  // A row whose outcome is a null layout is not counted.
  std::size_t layOut() {
    std::vector<std::shared_ptr<TerminalBidi::DeferredParagraph>> pending;
    std::size_t laidOut = 0;
    for (std::int64_t row = 0; row < rows; ++row) {
      auto outcome =
          TerminalBidi::layoutOutcome(row, buffer, cols, 500, BidiHostPolicy::respectTerminal);
      if (auto* deferred = std::get_if<std::shared_ptr<TerminalBidi::DeferredParagraph>>(&outcome))
        pending.push_back(*deferred);
      else if (std::get<std::shared_ptr<const BidiRowLayout>>(outcome))
        ++laidOut;
    }
    TerminalBidi::resolveDeferredParagraphs(pending);
    return laidOut + pending.size();
  }
};

void BM_BidiFrameCold(benchmark::State& state) {
  Screen screen;
  std::int64_t frame = 0;
  for (auto _ : state) {
    // Stamping is an edit and not part of the layout, so it runs with the timer stopped. The frame
    // number grows before each stamp, so a row never repeats its previous content.
    state.PauseTiming();
    ++frame;
    for (std::int64_t row = 0; row < rows; ++row) stamp(*screen.buffer.lines().lineAt(row), frame);
    state.ResumeTiming();
    benchmark::DoNotOptimize(screen.layOut());
  }
}
BENCHMARK(BM_BidiFrameCold)->Unit(benchmark::kMicrosecond);

void BM_BidiFrameWarm(benchmark::State& state) {
  Screen screen;
  // This untimed pass does the first layout. Nothing edits the buffer afterwards, so the timed
  // passes ask again about unchanged rows.
  screen.layOut();
  for (auto _ : state) benchmark::DoNotOptimize(screen.layOut());
}
BENCHMARK(BM_BidiFrameWarm)->Unit(benchmark::kMicrosecond);

void BM_BidiOrderingOnly(benchmark::State& state) {
  Screen screen;
  std::vector<std::vector<TerminalBidi::Cell>> cells(rows);
  for (std::int64_t row = 0; row < rows; ++row)
    TerminalBidi::appendCells(*screen.buffer.lines().lineAt(row), row, cols,
                              cells[static_cast<std::size_t>(row)]);
  for (auto _ : state) {
    for (const auto& rowCells : cells) {
      // Each row is handed over as a paragraph of its own, with a single range from cell 0 to its
      // cell count. The vector is built inside the timed loop, so its allocation is part of the
      // figure.
      const std::vector<TerminalBidi::RowRange> range{{0, rowCells.size(), cols}};
      TerminalBidi::ParagraphInput input;
      input.cells = rowCells;
      input.rows = range;
      input.cols = static_cast<std::int32_t>(cols);
      // Set by hand because no buffer is asked here. It holds for these rows, since each contains
      // Hebrew and Arabic words.
      input.hasPotentialRightToLeft = true;
      benchmark::DoNotOptimize(TerminalBidi::layoutParagraph(input));
    }
  }
}
BENCHMARK(BM_BidiOrderingOnly)->Unit(benchmark::kMicrosecond);

// ICU's ordering of the same rows' scalars, for comparison with the layout around it.
void BM_BidiIcuAlone(benchmark::State& state) {
  Screen screen;
  std::vector<std::vector<std::uint32_t>> scalars(rows);
  for (std::int64_t row = 0; row < rows; ++row) {
    std::vector<TerminalBidi::Cell> cells;
    TerminalBidi::appendCells(*screen.buffer.lines().lineAt(row), row, cols, cells);
    // Only the first scalar of a cell is taken, which loses nothing for the words, as writeRow
    // puts one code point in a cell. Gathering happens before the timed loop.
    for (const auto& cell : cells)
      scalars[static_cast<std::size_t>(row)].push_back(static_cast<std::uint32_t>(cell.text[0]));
  }
  for (auto _ : state) {
    for (const auto& rowScalars : scalars)
      benchmark::DoNotOptimize(TerminalBidi::orderScalars(
          rowScalars, TerminalBidi::ParagraphDirection::autoLeftToRight));
  }
}
BENCHMARK(BM_BidiIcuAlone)->Unit(benchmark::kMicrosecond);

} // namespace
