// Posting, coalescing and delivering terminal events.
#include "Vantrel/frame/TerminalEventQueue.hpp"

#include <cstdlib>
#include <mutex>

namespace vantrel {

// Collects terminal events as bits in one pending word and hands them to a handler on the main
// executor. A post made there may deliver at once if the predicate agrees; otherwise it sets its
// bit and queues one drain for all the bits gathered until it runs. The queued task holds the
// shared state weakly, so it does nothing if the queue is gone by then. Predicate and handler are
// copied under the lock and called outside it, so they may post again.
std::optional<TerminalEvent> terminalEventFromRaw(std::uint8_t raw) {
  if (raw > 3) return std::nullopt;
  return static_cast<TerminalEvent>(raw);
}

struct TerminalEventQueue::Shared {
  explicit Shared(Executor& main) : main(main) {}
  Executor& main;
  mutable std::mutex lock;
  std::uint32_t pending = 0;
  bool drainScheduled = false;
  std::int64_t posts = 0;
  std::int64_t drains = 0;
  bool configured = false;
  Handler onDrain;
  InlinePredicate canDeliverInline;
};

namespace {
std::uint32_t bitOf(TerminalEvent event) {
  // The raw value is the bit position: bell, with raw value 2, gives 1 << 2 = 4.
  return 1u << static_cast<std::uint8_t>(event);
}
} // namespace

TerminalEventQueue::TerminalEventQueue(Executor& main) : _shared(std::make_shared<Shared>(main)) {}

TerminalEventQueue::~TerminalEventQueue() = default;

void TerminalEventQueue::configure(Handler onDrain, InlinePredicate canDeliverInline) {
  std::lock_guard guard(_shared->lock);
  if (_shared->configured) std::abort(); // configured twice: a programming error
  _shared->configured = true;
  _shared->onDrain = std::move(onDrain);
  _shared->canDeliverInline = std::move(canDeliverInline);
}

void TerminalEventQueue::post(TerminalEvent event) {
  Shared& s = *_shared;
  InlinePredicate canDeliverInline;
  {
    std::lock_guard guard(s.lock);
    canDeliverInline = s.canDeliverInline;
  }
  // The thread test comes first so that the predicate runs only on the main executor.
  if (s.main.isCurrent() && canDeliverInline && canDeliverInline()) {
    std::uint32_t bits = 0;
    {
      std::lock_guard guard(s.lock);
      s.posts += 1;
      // Events already waiting are delivered along with this one: a pending 1 and a new bell give
      // 1 | 4 = 5. A drain task still queued then finds no bits and delivers nothing.
      bits = s.pending;
      s.pending = 0;
      s.drainScheduled = false;
      s.drains += 1;
    }
    deliver(s, bits | bitOf(event));
    return;
  }
  {
    std::lock_guard guard(s.lock);
    s.posts += 1;
    s.pending |= bitOf(event);
    if (s.drainScheduled) return;
    s.drainScheduled = true;
  }
  std::weak_ptr<Shared> weak = _shared;
  s.main.async([weak] {
    if (auto shared = weak.lock()) drain(*shared);
  });
}

void TerminalEventQueue::drain(Shared& s) {
  std::uint32_t bits = 0;
  {
    std::lock_guard guard(s.lock);
    bits = s.pending;
    s.pending = 0;
    // Cleared before delivery, so an event posted by the handler can queue a new drain.
    s.drainScheduled = false;
    s.drains += 1;
  }
  deliver(s, bits);
}

void TerminalEventQueue::deliver(Shared& s, std::uint32_t bits) {
  if (bits == 0) return;
  Handler onDrain;
  {
    std::lock_guard guard(s.lock);
    onDrain = s.onDrain;
  }
  if (!onDrain) return;
  for (TerminalEvent event : allTerminalEvents) {
    if (bits & bitOf(event)) onDrain(event);
  }
}

std::int64_t TerminalEventQueue::posts() const {
  std::lock_guard guard(_shared->lock);
  return _shared->posts;
}

std::int64_t TerminalEventQueue::drains() const {
  std::lock_guard guard(_shared->lock);
  return _shared->drains;
}

} // namespace vantrel
