// Width, property and cluster-break lookups over mixed text: the per-scalar cost the print path
// pays for every non-ASCII scalar.
#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <string>

namespace {

using namespace vantrel::UnicodeUtil;

// Prose, CJK, emoji with modifiers and ZWJ, flags, combining marks, Hangul and Devanagari.
std::u32string mixedText() {
  // A UTF-32 literal holds one element per scalar, so the loops below index scalars directly and
  // need no decoding.
  const std::u32string sample =
      U"The quick brown fox \u00E9t\u00E9 na\u0308ive \u65E5\u672C\u8A9E\u306E"
      U"\u30C6\u30AD\u30B9\u30C8 \U0001F600\U0001F44D\U0001F3FD "
      U"\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA "
      U"\u2764\uFE0F \uD55C\uAD6D\uC5B4 \u1100\u1161\u11A8 "
      U"\u0915\u094D\u0937\u093F \u0928\u092E\u0938\u094D\u0924\u0947 "
      U"\u0410\u0411\u0412 \u03B1\u03B2\u03B3 \u2500\u2502\u250C\n";
  // Whole samples are appended until the text holds at least 65,536 scalars, so it may end
  // slightly above that and no cluster is cut at the end.
  std::u32string text;
  while (text.size() < 64 * 1024) text += sample;
  return text;
}

// Scalars drawn at random from the whole range, so that table blocks miss the cache.
std::u32string scatteredScalars() {
  // The fixed seed gives the same scalars on every run, which keeps results comparable.
  std::mt19937 rng(7);
  // Both bounds are inclusive; starting at 0x80 leaves out ASCII, and surrogate values are drawn
  // too.
  std::uniform_int_distribution<std::uint32_t> dist(0x80, 0x10FFFF);
  std::u32string text(64 * 1024, U' ');
  for (auto& s : text) s = dist(rng);
  return text;
}

// The caller builds the text before the timed loop, so only the lookups are measured. Summing the
// results and handing the sum to DoNotOptimize keeps the compiler from dropping them.
void widthOf(benchmark::State& state, const std::u32string& text) {
  for (auto _ : state) {
    unsigned sum = 0;
    for (char32_t s : text) sum += widthClass(s);
    benchmark::DoNotOptimize(sum);
  }
  // Counts one item per scalar, so the reported rate is scalars per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WidthClassMixed(benchmark::State& state) {
  widthOf(state, mixedText());
}
void BM_WidthClassScattered(benchmark::State& state) {
  widthOf(state, scatteredScalars());
}

void BM_GraphemePropertyMixed(benchmark::State& state) {
  const auto text = mixedText();
  for (auto _ : state) {
    unsigned sum = 0;
    for (char32_t s : text) sum += graphemeProperty(s);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_IsGraphemeBreakMixed(benchmark::State& state) {
  const auto text = mixedText();
  for (auto _ : state) {
    // A new state for each pass makes every pass start alike; within a pass it is handed from pair
    // to pair.
    GraphemeBreakState breakState;
    std::size_t breaks = 0;
    // Starts at 1 because each call takes a scalar and its predecessor: n scalars give n - 1
    // calls.
    for (std::size_t i = 1; i < text.size(); ++i)
      breaks += isGraphemeBreak(breakState, text[i - 1], text[i]);
    benchmark::DoNotOptimize(breaks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EmojiModifierBaseLookup(benchmark::State& state) {
  const auto text = mixedText();
  for (auto _ : state) {
    std::size_t found = 0;
    for (char32_t s : text) found += isEmojiModifierBase(s);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_WidthClassMixed);
BENCHMARK(BM_WidthClassScattered);
BENCHMARK(BM_GraphemePropertyMixed);
BENCHMARK(BM_IsGraphemeBreakMixed);
BENCHMARK(BM_EmojiModifierBaseLookup);

} // namespace

BENCHMARK_MAIN();
