// Screen model costs: the memory a full 10,000-line scrollback takes per cell (at most 9 bytes
// at 80 columns: the 8-byte cell word plus each line's share of its header and ring slot), the
// time to write every cell of a screen, and the time to reflow a full scrollback when a pane
// changes width.
#include "Vantrel/screen/Buffer.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <new>

// Live heap bytes, as the allocator sees them (usable size, so malloc rounding counts too).
static std::atomic<int64_t> liveBytes{0};

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  return block;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
// The replaced operator new allocates with malloc; GCC cannot see that when it inlines this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  if (!block) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  std::free(block);
}
#pragma GCC diagnostic pop
void operator delete[](void* block) noexcept {
  operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace {

using namespace vantrel;

constexpr int64_t kColumns = 80;
constexpr int64_t kRows = 25;
constexpr int64_t kScrollback = 10000;

// A printable cell with a styled attribute, as program output would leave it.
PackedCell styledCell(CellArena& arena, char32_t character) {
  Attribute attribute;
  attribute.fg = Attribute::Color::ansi256(2);
  return *arena.packCharacter(attribute, std::string(1, static_cast<char>(character)), 0, 0, 0,
                              false);
}

// The argument is the column count; 80 is the figure that matters, wider rows show how the
// fixed per-row cost is spread over more cells.
void BM_ScrollbackMemory(benchmark::State& state) {
  const int64_t columns = state.range(0);
  double bytesPerCell = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    const int64_t before = liveBytes.load();
    {
      auto buffer =
          std::make_unique<Buffer>(columns, kRows, 8, kScrollback, BidiPresentationState{});
      buffer->fillViewportRows();
      const PackedCell cell = styledCell(*buffer->cellArena(), 'x');
      // Scroll a full ring's worth of written lines through the buffer.
      for (int64_t i = 0; i < kRows + kScrollback; ++i) {
        auto line = buffer->makeBlankLine(PackedCell(), false);
        line->fillCells(cell, 0, columns);
        buffer->lines().push(std::move(line));
      }
      lines = buffer->lines().count();
      const int64_t used = liveBytes.load() - before;
      bytesPerCell = static_cast<double>(used) / static_cast<double>(lines * columns);
      benchmark::DoNotOptimize(buffer);
    }
  }
  state.counters["bytesPerCell"] = bytesPerCell;
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ScrollbackMemory)
    ->Arg(kColumns)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Writing every cell of an 80 x 25 screen with ready packed cells (the run-writing path).
void BM_WriteFullScreenPacked(benchmark::State& state) {
  Buffer buffer(kColumns, kRows, 8, kScrollback, BidiPresentationState{});
  buffer.fillViewportRows();
  const PackedCell cells[2] = {styledCell(*buffer.cellArena(), 'a'),
                               styledCell(*buffer.cellArena(), 'b')};
  int flip = 0;
  for (auto _ : state) {
    for (int64_t row = 0; row < kRows; ++row) {
      BufferLine& line = *buffer.lines().lineAt(buffer.yBase() + row);
      for (int64_t col = 0; col < kColumns; ++col) line.setPackedCell(col, cells[(col + flip) & 1]);
    }
    flip ^= 1;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}
BENCHMARK(BM_WriteFullScreenPacked);

// The same with decoded cells, so every write interns its attribute (cache hits) and encodes.
void BM_WriteFullScreenCharData(benchmark::State& state) {
  Buffer buffer(kColumns, kRows, 8, kScrollback, BidiPresentationState{});
  buffer.fillViewportRows();
  CharData data[4];
  for (int i = 0; i < 4; ++i) {
    data[i].setValue('a' + i, 1);
    data[i].attribute.fg = Attribute::Color::ansi256(static_cast<uint8_t>(1 + i));
  }
  for (auto _ : state) {
    for (int64_t row = 0; row < kRows; ++row) {
      BufferLine& line = *buffer.lines().lineAt(buffer.yBase() + row);
      for (int64_t col = 0; col < kColumns; ++col) line.setCharData(col, data[(col + row) & 3]);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}
BENCHMARK(BM_WriteFullScreenCharData);

// A full 10,000-line scrollback of 120-character output lines (each wrapped once at 80
// columns), narrowed to 60 columns and widened back: the cost a user pays when dragging a
// pane's edge. A fresh buffer is built outside the timing for every iteration.
void BM_ReflowFullScrollback(benchmark::State& state) {
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto buffer =
        std::make_unique<Buffer>(kColumns, kRows, 8, kScrollback, BidiPresentationState{});
    const PackedCell cell = styledCell(*buffer->cellArena(), 'x');
    for (int64_t i = 0; i < kRows + kScrollback; ++i) {
      auto line = buffer->makeBlankLine(PackedCell(), i % 2 == 1);
      line->fillCells(cell, 0, i % 2 == 1 ? 40 : kColumns);
      buffer->lines().push(std::move(line));
    }
    buffer->lines().push(buffer->makeBlankLine(PackedCell(), false)); // the prompt row
    buffer->setYBase(buffer->lines().count() - kRows);
    buffer->setYDisp(buffer->yBase());
    buffer->setY(kRows - 1);
    lines = buffer->lines().count();
    state.ResumeTiming();
    buffer->resize(60, kRows);
    buffer->resize(kColumns, kRows);
    benchmark::DoNotOptimize(buffer);
    state.PauseTiming();
    buffer.reset();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReflowFullScrollback)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
