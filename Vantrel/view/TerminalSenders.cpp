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

void TerminalInputSender::configure(Callbacks callbacks) {
  _state.with([&](Callbacks& state) { state = std::move(callbacks); });
}

void TerminalInputSender::send(std::span<const std::uint8_t> slice) {
  ByteArray bytes(slice.begin(), slice.end());
  const Callbacks callbacks = _state.with([](Callbacks& state) { return state; });
  if (callbacks.registerInput) callbacks.registerInput(bytes);
  if (_main->isCurrent()) {
    if (callbacks.notifyUI) callbacks.notifyUI();
    if (callbacks.deliverOnMain) callbacks.deliverOnMain(std::move(bytes));
    return;
  }
  if (callbacks.notifyUI) _main->async(callbacks.notifyUI);
  if (callbacks.deliver) callbacks.deliver(std::move(bytes));
}

void MainThreadDelivery::enqueue(ByteArray bytes) {
  const bool schedule = _state.with([&](State& state) {
    state.pending.push_back(std::move(bytes));
    if (state.drainScheduled) return false;
    state.drainScheduled = true;
    return true;
  });
  if (!schedule) return;
  if (_main->isCurrent()) {
    drain();
  } else {
    _main->async([self = shared_from_this()] { self->drain(); });
  }
}

void MainThreadDelivery::enqueueLater(ByteArray bytes) {
  const bool schedule = _state.with([&](State& state) {
    state.pending.push_back(std::move(bytes));
    return !std::exchange(state.drainScheduled, true);
  });
  if (schedule) _main->async([self = shared_from_this()] { self->drain(); });
}

void MainThreadDelivery::drain() {
  for (;;) {
    std::vector<ByteArray> taken = _state.with([](State& state) {
      std::vector<ByteArray> out;
      if (state.pending.empty()) {
        state.drainScheduled = false;
        return out;
      }
      out.swap(state.pending);
      state.pending.reserve(out.capacity());
      return out;
    });
    if (taken.empty()) return;
    for (auto& bytes : taken) _sink(std::move(bytes));
  }
}

} // namespace vantrel::view
