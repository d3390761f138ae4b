#include "Vantrel/view/TerminalSenders.hpp"

#include <utility>

namespace vantrel::view {

void TerminalFeedSender::configure(Callbacks callbacks) {
  _state.with([&](Callbacks& state) { state = std::move(callbacks); });
}

void TerminalFeedSender::feed(std::span<const std::uint8_t> bytes) {
  feed(ByteArray(bytes.begin(), bytes.end()));
}

void TerminalFeedSender::feed(ByteArray bytes) {
  auto callback = _state.with([](Callbacks& state) { return state.feedBytes; });
  if (callback) callback(std::move(bytes));
}

void TerminalFeedSender::feed(std::string_view text) {
  auto callback = _state.with([](Callbacks& state) { return state.feedText; });
  if (callback) callback(text);
}

void MainThreadDelivery::setSink(Sink sink) {
  _state.with([&](State& state) { state.sink = std::move(sink); });
}

void MainThreadDelivery::enqueue(ByteArray bytes, InputStage stage) {
  const bool schedule = _state.with([&](State& state) {
    state.pending.emplace_back(std::move(bytes), stage);
    return !std::exchange(state.drainScheduled, true);
  });
  if (!schedule) return;
  if (_main->isCurrent()) {
    drain();
  } else {
    _main->async([self = shared_from_this()] { self->drain(); });
  }
}

void MainThreadDelivery::enqueueLater(ByteArray bytes, InputStage stage) {
  const bool schedule = _state.with([&](State& state) {
    state.pending.emplace_back(std::move(bytes), stage);
    return !std::exchange(state.drainScheduled, true);
  });
  if (schedule) _main->async([self = shared_from_this()] { self->drain(); });
}

void MainThreadDelivery::drain() {
  for (;;) {
    Sink sink;
    std::vector<std::pair<ByteArray, InputStage>> taken = _state.with([&](State& state) {
      std::vector<std::pair<ByteArray, InputStage>> out;
      if (state.pending.empty()) {
        state.drainScheduled = false;
        return out;
      }
      out.swap(state.pending);
      state.pending.reserve(out.capacity());
      sink = state.sink;
      return out;
    });
    if (taken.empty()) return;
    if (!sink) continue;
    for (auto& [bytes, stage] : taken) sink(std::move(bytes), stage);
  }
}

} // namespace vantrel::view
