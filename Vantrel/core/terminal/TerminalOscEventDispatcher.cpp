#include "Vantrel/core/terminal/TerminalOscEventDispatcher.hpp"

#include <algorithm>

namespace vantrel {

TerminalOscEventDispatcher::TerminalOscEventDispatcher() : _state(std::make_shared<Shared>()) {}

TerminalOscEventDispatcher::~TerminalOscEventDispatcher() = default;

std::unique_ptr<TerminalOscObservation>
TerminalOscEventDispatcher::registerObserver(Handler handler, TerminalOscFilter filter) {
  std::shared_ptr<Shared> state = _state;
  const std::uint64_t id = state->registry.with([&](RegistryState& registry) {
    const std::uint64_t newID = registry.nextID++;
    registry.registrations.push_back(Registration{newID, std::move(handler), std::move(filter)});
    state->count.store(static_cast<std::int64_t>(registry.registrations.size()));
    return newID;
  });
  std::weak_ptr<Shared> weak = state;
  return std::make_unique<TerminalOscObservation>([weak, id] {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    shared->registry.with([&](RegistryState& registry) {
      auto& list = registry.registrations;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [id](const Registration& r) { return r.id == id; }),
                 list.end());
      shared->count.store(static_cast<std::int64_t>(list.size()));
    });
  });
}

void TerminalOscEventDispatcher::publish(std::int64_t number, std::span<const std::uint8_t> payload,
                                         std::int64_t column, std::int64_t row) {
  if (_state->count.load() < 1) return;
  std::vector<Registration> snapshot = _state->registry.with([&](RegistryState& registry) {
    std::vector<Registration> interested;
    for (const Registration& registration : registry.registrations)
      if (registration.filter.accepts(number, payload.size())) interested.push_back(registration);
    return interested;
  });
  if (snapshot.empty()) return;
  TerminalOscEvent event{number, std::vector<std::uint8_t>(payload.begin(), payload.end()),
                         Position{column, row}};
  std::shared_ptr<Shared> state = _state;
  // The queue's thread starts with the first event anyone observes, so terminals nobody
  // watches cost no thread.
  if (!_deliveryQueue) _deliveryQueue = std::make_unique<SerialQueue>(queueLabel);
  _deliveryQueue->async([state, snapshot = std::move(snapshot), event = std::move(event)] {
    for (const Registration& registration : snapshot) {
      // An observer cancelled after publication does not hear this event.
      const bool present = state->registry.with([&](RegistryState& registry) {
        return std::any_of(registry.registrations.begin(), registry.registrations.end(),
                           [&](const Registration& r) { return r.id == registration.id; });
      });
      if (present) registration.handler(event);
    }
  });
}

void TerminalOscEventDispatcher::drain() {
  if (!_deliveryQueue || _deliveryQueue->isCurrent()) return;
  _deliveryQueue->sync([] {});
}

} // namespace vantrel
