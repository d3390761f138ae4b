// Lets a host watch every OSC sequence the program sends (prompt marks, directory changes)
// without taking it away from the terminal. Observers are called one after another on the
// terminal's own serial queue, never under the terminal lock, in the order the sequences were
// dispatched. Events wait for the queue in one bounded list with at most one delivery task
// queued, so a program printing a flood of observed sequences costs bounded memory: past the
// bound the oldest waiting events are dropped.
#pragma once

#include "Vantrel/core/sync/Locked.hpp"
#include "Vantrel/core/sync/LockedCount.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/screen/Position.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vantrel {

struct TerminalOscEvent {
  std::int64_t code = 0;
  std::vector<std::uint8_t> payload; // the bytes after the first ";"
  Position cursor;                   // the active buffer's cursor when the OSC was dispatched
  friend bool operator==(const TerminalOscEvent&, const TerminalOscEvent&) = default;
};

// Which sequences an observer hears: the listed codes (every code when none is listed) with
// payloads of at most `maximumPayloadBytes`. Others are not copied for it at all.
struct TerminalOscFilter {
  std::vector<std::int64_t> codes;
  std::size_t maximumPayloadBytes = SIZE_MAX;
  bool accepts(std::int64_t code, std::size_t payloadBytes) const {
    return payloadBytes <= maximumPayloadBytes &&
           (codes.empty() || std::find(codes.begin(), codes.end(), code) != codes.end());
  }
};

// Ends its registration when cancelled or destroyed; cancelling twice is harmless.
class TerminalOscObservation {
public:
  explicit TerminalOscObservation(std::function<void()> cancellation)
      : _cancellation(std::move(cancellation)) {}
  ~TerminalOscObservation() { cancel(); }
  TerminalOscObservation(const TerminalOscObservation&) = delete;
  TerminalOscObservation& operator=(const TerminalOscObservation&) = delete;
  void cancel() {
    if (auto cancellation = std::exchange(_cancellation, nullptr)) cancellation();
  }

private:
  std::function<void()> _cancellation;
};

class TerminalOscEventDispatcher {
public:
  using Handler = std::function<void(const TerminalOscEvent&)>;
  static constexpr const char* queueLabel = "vantrel-osc-events";
  // Events and payload bytes that may wait for the delivery queue together.
  static constexpr std::size_t maximumWaitingEvents = 4096;
  static constexpr std::size_t maximumWaitingBytes = 8 << 20;

  TerminalOscEventDispatcher();
  ~TerminalOscEventDispatcher();
  TerminalOscEventDispatcher(const TerminalOscEventDispatcher&) = delete;
  TerminalOscEventDispatcher& operator=(const TerminalOscEventDispatcher&) = delete;

  // Callable from any thread, also from inside an observer.
  std::unique_ptr<TerminalOscObservation> registerObserver(Handler handler,
                                                           TerminalOscFilter filter = {});

  // Called on the parse thread under the terminal lock. Without observers this costs one
  // lock-free read.
  void publish(std::int64_t code, std::span<const std::uint8_t> payload, std::int64_t column,
               std::int64_t row);

  std::int64_t registrationCount() const { return _state->count.load(); }
  // Events dropped unheard because too many waited.
  std::uint64_t droppedEventCount() const {
    return _state->backlog.with([](const Backlog& backlog) { return backlog.dropped; });
  }
  // Whether every event published so far has been handed to its observers (their calls have
  // returned). Any thread.
  bool delivered() const {
    return _state->backlog.with([](const Backlog& backlog) { return !backlog.deliveryQueued; });
  }
  // Waits until every queued delivery has run (tests, orderly shutdown). Called only from
  // the thread that publishes.
  void drain();

private:
  struct Registration {
    std::uint64_t id;
    std::shared_ptr<const Handler> handler;
    TerminalOscFilter filter;
  };
  struct RegistryState {
    std::uint64_t nextID = 0;
    std::vector<Registration> registrations;
  };
  // An event and the observers that were registered and interested when it was published.
  struct Waiting {
    TerminalOscEvent event;
    std::vector<std::uint64_t> observers;
  };
  struct Backlog {
    std::deque<Waiting> events;
    std::size_t bytes = 0;
    bool deliveryQueued = false;
    std::uint64_t dropped = 0;
  };
  // Shared with observations and queued tasks so either may outlive the dispatcher.
  struct Shared {
    Locked<RegistryState> registry;
    LockedCount count;
    Locked<Backlog> backlog;
  };
  static void deliverWaiting(Shared& state);

  std::shared_ptr<Shared> _state;
  std::unique_ptr<SerialQueue> _deliveryQueue;
};

} // namespace vantrel
