/*
 * Passes each published sequence to the interested observers through two separately locked
 * structures, the registry of handlers and the backlog of waiting events. Publishing picks
 * observer ids under the registry lock, then appends the event under the backlog lock and queues a
 * delivery task if none is pending. That task takes the backlog in batches and looks each id up
 * again before calling its handler.
 */
#include "Vantrel/core/terminal/TerminalOscEventDispatcher.hpp"

#include <algorithm>

namespace vantrel {

TerminalOscEventDispatcher::TerminalOscEventDispatcher() : _state(std::make_shared<Shared>()) {}

TerminalOscEventDispatcher::~TerminalOscEventDispatcher() = default;

std::unique_ptr<TerminalOscObservation>
TerminalOscEventDispatcher::registerObserver(Handler handler, TerminalOscFilter filter) {
  std::shared_ptr<Shared> state = _state;
  const std::uint64_t id = state->registry.with([&](RegistryState& registry) {
    // Ids only count up, so an id still waiting in the backlog cannot match an observer registered
    // later.
    const std::uint64_t newID = registry.nextID++;
    registry.registrations.push_back(Registration{
        newID, std::make_shared<const Handler>(std::move(handler)), std::move(filter)});
    // Stored while the registry is held; otherwise two concurrent changes could leave the older
    // size in the count that publish checks first.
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
  std::vector<std::uint64_t> observers = _state->registry.with([&](RegistryState& registry) {
    std::vector<std::uint64_t> interested;
    for (const Registration& registration : registry.registrations)
      if (registration.filter.accepts(number, payload.size()))
        interested.push_back(registration.id);
    return interested;
  });
  if (observers.empty()) return;
  // The payload is copied because delivery happens later, after the caller's span may have ended.
  Waiting waiting{TerminalOscEvent{number,
                                   std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                   Position{column, row}},
                  std::move(observers)};
  const bool post = _state->backlog.with([&](Backlog& backlog) {
    backlog.bytes += payload.size();
    backlog.events.push_back(std::move(waiting));
    // The newest event always stays.
    while (backlog.events.size() > 1 &&
           (backlog.events.size() > maximumWaitingEvents || backlog.bytes > maximumWaitingBytes)) {
      // With 4096 events waiting, one more makes 4097 and the front one goes. A single payload
      // above the byte limit stays until the next event arrives and pushes it out.
      backlog.bytes -= backlog.events.front().event.payload.size();
      backlog.events.pop_front();
      ++backlog.dropped;
    }
    return !std::exchange(backlog.deliveryQueued, true);
  });
  if (!post) return;
  // The queue's thread starts with the first event anyone observes, so terminals nobody
  // watches cost no thread.
  if (!_deliveryQueue) _deliveryQueue = std::make_unique<SerialQueue>(queueLabel);
  _deliveryQueue->async([state = _state] { deliverWaiting(*state); });
}

void TerminalOscEventDispatcher::deliverWaiting(Shared& state) {
  for (;;) {
    std::deque<Waiting> batch = state.backlog.with([](Backlog& backlog) {
      // The flag clears only when the list is found empty, under the lock publish appends with, so
      // a new event is either seen here or queues a new task. It stays set while handlers run,
      // which delivered() relies on.
      if (backlog.events.empty()) backlog.deliveryQueued = false;
      backlog.bytes = 0;
      return std::exchange(backlog.events, {});
    });
    if (batch.empty()) return;
    for (const Waiting& waiting : batch) {
      for (const std::uint64_t id : waiting.observers) {
        // An observer cancelled after publication does not hear this event.
        const std::shared_ptr<const Handler> handler =
            state.registry.with([&](RegistryState& registry) -> std::shared_ptr<const Handler> {
              for (const Registration& r : registry.registrations)
                if (r.id == id) return r.handler;
              return nullptr;
            });
        // Called outside the registry access, so a handler may register or cancel; the shared
        // pointer keeps it alive if its registration is erased meanwhile.
        if (handler) (*handler)(waiting.event);
      }
    }
  }
}

void TerminalOscEventDispatcher::drain() {
  // Waiting from the queue's own thread would block on itself.
  if (!_deliveryQueue || _deliveryQueue->isCurrent()) return;
  _deliveryQueue->sync([] {});
}

} // namespace vantrel
