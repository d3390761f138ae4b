// Text runs of a 200x60 screen, per frame: plain runs of ASCII rows with mixed attributes,
// attributed rows of non-ASCII text, and a whole frame's text side (rows copied as a snapshot
// takes them, bidi layouts, then runs of every row) for a Latin screen and a mixed bidi screen
// with cold caches.
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"
#include "Vantrel/text/TerminalBidi.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using namespace vantrel;

constexpr std::int64_t cols = 200;
constexpr std::int64_t rows = 60;

// Cycles through five looks: default, palette foreground, bold true colour, underline on a palette
// background, and dim italic. The index is the run number plus the row, so neighbouring runs
// always differ.
Attribute attributeFor(std::size_t i) {
  Attribute attribute;
  switch (i % 5) {
  case 0:
    break;
  case 1:
    // Stays within palette entries 1 to 14: index 6 gives 7, and index 56 wraps back to 1.
    attribute.fg = Attribute::Color::ansi256(static_cast<std::uint8_t>(1 + i % 14));
    break;
  case 2:
    // The cast keeps the low byte of the product, so red wraps round: index 37 gives 259, stored
    // as 3.
    attribute.fg = Attribute::Color::trueColor(static_cast<std::uint8_t>(i * 7), 120, 200);
    attribute.style = CharacterStyle(CharacterStyle::bold);
    break;
  case 3:
    attribute.bg = Attribute::Color::ansi256(4);
    attribute.style = CharacterStyle(CharacterStyle::underline);
    break;
  default:
    attribute.style = CharacterStyle(CharacterStyle::dim | CharacterStyle::italic);
    break;
  }
  return attribute;
}

struct Screen {
  Buffer buffer{cols, rows, 8, std::nullopt, BidiPresentationState{}};
  SnapshotRenderContext context;
  explicit Screen(const std::u32string& pattern) {
    buffer.fillViewportRows();
    for (int i = 0; i < 256; ++i)
      context.ansiColors.push_back(SrgbColor{i / 255.0f, 0.5f, 0.5f, 1});
    context.cols = cols;
    context.fonts = {1, 2, 3, 4};
    // Computed from the context itself, so it comes after the colours, column count and fonts are
    // filled in. A later change to any of them would leave the identity describing the old
    // appearance.
    context.identity = appearanceIdentity(context);
    for (std::int64_t row = 0; row < rows; ++row) {
      BufferLine& line = *buffer.lines().lineAt(row);
      for (std::int64_t col = 0; col < cols; ++col) {
        CharData data;
        // Each row starts one character further into the pattern than the row above, so
        // neighbouring rows differ in content while the pattern still fills the full width.
        data.setValue(static_cast<std::int32_t>(
                          pattern[static_cast<std::size_t>(row + col) % pattern.size()]),
                      1);
        // Attributes change every 7 columns, which gives 29 runs a row, the last only 4 columns
        // wide. On row 2, columns 0 to 6 use index 2 and columns 7 to 13 use index 3.
        data.attribute = attributeFor(static_cast<std::size_t>(col / 7 + row));
        line.setCharData(col, data);
      }
    }
  }
  // Builds a frame's rows in three steps: copy each row with whatever layout is ready, resolve the
  // deferred paragraphs together, then attach their layouts to the copies. Without bidi nothing is
  // deferred and the layouts stay null. One arena copy serves the whole frame.
  std::vector<SnapshotRow> copyRows(bool withBidi) {
    auto arena = CellArena::makeSnapshotCopy(*buffer.cellArena());
    std::vector<SnapshotRow> out;
    out.reserve(rows);
    // Indexed by row, with null for a row that was not deferred, so the last loop can match a
    // paragraph to its copied row. The compact list below exists only for the resolving call.
    std::vector<std::shared_ptr<TerminalBidi::DeferredParagraph>> pending(rows);
    for (std::int64_t row = 0; row < rows; ++row) {
      std::shared_ptr<const BidiRowLayout> layout;
      if (withBidi) {
        auto outcome =
            TerminalBidi::layoutOutcome(row, buffer, cols, 500, BidiHostPolicy::respectTerminal);
        if (auto* resolved = std::get_if<std::shared_ptr<const BidiRowLayout>>(&outcome))
          layout = *resolved;
        else
          pending[static_cast<std::size_t>(row)] =
              std::get<std::shared_ptr<TerminalBidi::DeferredParagraph>>(outcome);
      }
      out.push_back(SnapshotRow::copyOf(*buffer.lines().lineAt(row), arena, layout));
    }
    std::vector<std::shared_ptr<TerminalBidi::DeferredParagraph>> list;
    for (auto& p : pending)
      if (p) list.push_back(p);
    TerminalBidi::resolveDeferredParagraphs(list);
    for (std::int64_t row = 0; row < rows; ++row) {
      if (auto& p = pending[static_cast<std::size_t>(row)]) {
        // The result is read only after resolveDeferredParagraphs has run. Its layouts are keyed
        // by buffer row, and a row missing from it keeps a null layout.
        auto it = p->result->rows.find(row);
        if (it != p->result->rows.end()) out[static_cast<std::size_t>(row)].bidiLayout = it->second;
      }
    }
    return out;
  }
};

const std::u32string latin = U"The quick brown fox jumps over the lazy dog 0123456789 ()[]{}<>";
const std::u32string mixed =
    U"hello \u05E9\u05DC\u05D5\u05DD (world) \u0645\u0631\u062D\u0628\u0627 123 \u00E9\u00E8 ";

void BM_PlainRuns(benchmark::State& state) {
  Screen screen(latin);
  SnapshotTextBuilder builder(4096);
  // The rows are copied once, before timing, so the loop measures run building alone.
  const auto rowsCopy = screen.copyRows(false);
  for (auto _ : state) {
    for (std::int64_t row = 0; row < rows; ++row)
      benchmark::DoNotOptimize(
          builder.plainRow(rowsCopy[static_cast<std::size_t>(row)], row, screen.context));
  }
}
BENCHMARK(BM_PlainRuns)->Unit(benchmark::kMicrosecond);

void BM_AttributedRowsNonAscii(benchmark::State& state) {
  // The space is the only ASCII character among the eleven. The CJK character is stored with width
  // 1 like the rest, so the cells stay one per column.
  Screen screen(U"\u00E9\u00E8\u00E0\u00FC\u4E2D\u0394\u03A9\u00DF \u2500\u2502");
  SnapshotTextBuilder builder(4096);
  const auto rowsCopy = screen.copyRows(false);
  for (auto _ : state) {
    for (std::int64_t row = 0; row < rows; ++row)
      benchmark::DoNotOptimize(
          builder.attributedRow(rowsCopy[static_cast<std::size_t>(row)], row, screen.context));
  }
}
BENCHMARK(BM_AttributedRowsNonAscii)->Unit(benchmark::kMicrosecond);

void BM_FrameLatin(benchmark::State& state) {
  Screen screen(latin);
  SnapshotTextBuilder builder(4096);
  for (auto _ : state) {
    // The copy is inside the timed loop, unlike in the two run benchmarks above, so copying and
    // bidi layout count towards the frame. The screen is not edited between iterations.
    const auto rowsCopy = screen.copyRows(true);
    for (std::int64_t row = 0; row < rows; ++row) {
      const SnapshotRow& r = rowsCopy[static_cast<std::size_t>(row)];
      // A row goes to the attributed path only when the plain path returns nothing for it, so a
      // row can cost both attempts.
      if (!builder.plainRow(r, row, screen.context))
        benchmark::DoNotOptimize(builder.attributedRow(r, row, screen.context));
    }
  }
}
BENCHMARK(BM_FrameLatin)->Unit(benchmark::kMicrosecond);

void BM_FrameBidiCold(benchmark::State& state) {
  Screen screen(mixed);
  SnapshotTextBuilder builder(4096);
  std::int64_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // New content in every row, so every paragraph is ordered again.
    ++frame;
    for (std::int64_t row = 0; row < rows; ++row) {
      const std::string digits = std::to_string(frame);
      for (std::size_t i = 0; i < digits.size(); ++i) {
        CharData data;
        data.setValue(digits[i], 1);
        // Digits start at column 190 and run right, so frame 12 fills columns 190 and 191, and ten
        // digits would fit. The number never gets shorter, so no old digit is left behind. The new
        // cells also carry the default attribute in place of the one set by Screen.
        screen.buffer.lines().lineAt(row)->setCharData(cols - 10 + static_cast<std::int64_t>(i),
                                                       data);
      }
    }
    state.ResumeTiming();
    const auto rowsCopy = screen.copyRows(true);
    for (std::int64_t row = 0; row < rows; ++row) {
      const SnapshotRow& r = rowsCopy[static_cast<std::size_t>(row)];
      if (!builder.plainRow(r, row, screen.context))
        benchmark::DoNotOptimize(builder.attributedRow(r, row, screen.context));
    }
  }
}
BENCHMARK(BM_FrameBidiCold)->Unit(benchmark::kMicrosecond);

} // namespace
