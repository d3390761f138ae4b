/*
 * Hands bytes or text to the callbacks configure installs; feed copies its callback out under the
 * lock and calls it afterwards, so a slow callback does not hold the lock against other threads.
 */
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

} // namespace vantrel::view
