// The keyboard encoder over a table of key events (letters, control chords, arrows, function
// and keypad keys, text-only events) under no flags, disambiguate, and report-all-keys with
// text and events. One iteration encodes the whole table; "perEvent" is the time of one event.
// Target: at most 1 µs per event.
#include "Vantrel/control/KeyEncoder.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace vantrel;
using K = KittyFunctionalKey;
namespace M = KittyModifiers;

std::vector<KittyKeyEvent> keyTable() {
  std::vector<KittyKeyEvent> events;
  auto add = [&](KittyKey key, std::uint32_t mods, std::optional<std::string> text,
                 KittyKeyboardEventType type = KittyKeyboardEventType::press) {
    KittyKeyEvent e;
    e.key = key;
    e.modifiers = mods;
    e.text = std::move(text);
    e.eventType = type;
    if (mods & M::shift) e.shiftedKey = U'A';
    events.push_back(std::move(e));
  };
  for (char32_t c = U'a'; c <= U'z'; ++c) {
    add(c, 0, std::string(1, static_cast<char>(c)));
    add(c, M::ctrl, std::string(1, static_cast<char>(c - 96)));
    add(c, M::shift, std::string(1, static_cast<char>(c - 32)));
    add(c, M::alt, std::nullopt);
    add(c, 0, std::nullopt, KittyKeyboardEventType::release);
  }
  for (K key : {K::up,      K::down,        K::left,     K::right,   K::home, K::end,
                K::pageUp,  K::pageDown,    K::insert,   K::delete_, K::f1,   K::f5,
                K::f12,     K::f13,         K::escape,   K::enter,   K::tab,  K::backspace,
                K::keypad5, K::keypadEnter, K::leftShift}) {
    add(key, 0, std::nullopt);
    add(key, M::ctrl | M::shift, std::nullopt);
  }
  add(std::monostate{}, 0, std::string("日本語"));
  add(std::monostate{}, 0, std::string("é"));
  return events;
}

void BM_EncodeKeyTable(benchmark::State& state) {
  const std::vector<KittyKeyEvent> events = keyTable();
  const KeyEncoderSettings settings{static_cast<std::uint32_t>(state.range(0)), false, false,
                                    false};
  for (auto _ : state) {
    for (const KittyKeyEvent& event : events) benchmark::DoNotOptimize(encodeKey(event, settings));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.counters["perEvent"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(events.size())),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeKeyTable)->Arg(0)->Arg(1)->Arg(8 | 16 | 2);

} // namespace

BENCHMARK_MAIN();
