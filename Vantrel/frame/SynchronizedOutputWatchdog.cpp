// The watchdog's state, timer and fire routine.
#include "Vantrel/frame/SynchronizedOutputWatchdog.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"

#include <cstdlib>

namespace vantrel {

// Gives an open synchronized update a deadline and, once it passes, has the bound terminal end
// that generation. The public methods work on a shared target whose lock guards the state; a timer
// holds the target only weakly, so a pending one does not keep it alive. A terminal must be bound
// before an update can arm the timer, and firing clears the armed state before it calls the
// terminal. The terminal lock is taken only after the target's own lock is released.
struct SynchronizedOutputWatchdog::Target : std::enable_shared_from_this<Target> {
  explicit Target(Executor& queue) : queue(queue) {}

  Executor& queue;
  mutable std::mutex lock;
  std::condition_variable idle;
  std::shared_ptr<Terminal> terminal;
  // Set and cleared together with the deadline; both are empty while nothing is armed.
  std::optional<std::uint64_t> armedGeneration;
  std::optional<Executor::TimePoint> armedDeadline;
  bool invalidated = false;
  int callsInFlight = 0;
  SynchronizedOutputWatchdogCounts counters;
  DelayedWork timer;

  // Under the lock.
  void disarm() {
    armedGeneration.reset();
    armedDeadline.reset();
    timer.cancel();
    timer = {};
  }

  // Under the lock. One timer at a time: a re-arm replaces the pending one.
  void schedule(Executor::TimePoint deadline) {
    timer.cancel();
    std::weak_ptr<Target> weak = weak_from_this();
    // The fire holds the target strongly while it runs, so invalidate can wait for it.
    timer = queue.asyncAfter(deadline - queue.now(), [weak] {
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    std::shared_ptr<Terminal> bound;
    std::uint64_t generation = 0;
    {
      std::lock_guard guard(lock);
      if (invalidated || !terminal || !armedGeneration || !armedDeadline) return;
      if (queue.now() < *armedDeadline) return; // re-armed later; that timer fires again
      generation = *armedGeneration;
      armedGeneration.reset();
      armedDeadline.reset();
      timer = {};
      // Counted before the lock is released, so an invalidate that gets the lock next waits for
      // this call instead of returning while it is under way.
      callsInFlight += 1;
      counters.fired += 1;
      // The copy keeps the terminal alive through the call even if invalidate or bind drops the
      // target's own reference.
      bound = terminal;
    }
    bound->terminalLock().with([&] { bound->synchronizedOutputWatchdogFired(generation); });
    std::lock_guard guard(lock);
    callsInFlight -= 1;
    idle.notify_all();
  }
};

SynchronizedOutputWatchdog::SynchronizedOutputWatchdog()
    : SynchronizedOutputWatchdog(sharedTimerQueue()) {}

SynchronizedOutputWatchdog::SynchronizedOutputWatchdog(Executor& timerQueue)
    : _target(std::make_shared<Target>(timerQueue)) {}

SynchronizedOutputWatchdog::~SynchronizedOutputWatchdog() {
  invalidate();
}

void SynchronizedOutputWatchdog::bind(std::shared_ptr<Terminal> terminal) {
  Target& t = *_target;
  std::lock_guard guard(t.lock);
  if (t.invalidated) return;
  if (t.terminal && t.terminal == terminal) return;
  // Counted before disarm, which clears the generation tested here.
  if (t.armedGeneration) t.counters.cancelled += 1;
  t.terminal = std::move(terminal);
  t.disarm();
}

void SynchronizedOutputWatchdog::update(bool active, std::uint64_t generation,
                                        double timeoutSeconds) {
  Target& t = *_target;
  std::lock_guard guard(t.lock);
  if (t.invalidated || !t.terminal) return;
  if (!active) {
    // A close counts only for the armed generation: with 7 armed, a late close of 6 leaves the
    // timer running.
    if (t.armedGeneration == generation) {
      t.disarm();
      t.counters.cancelled += 1;
    }
    return;
  }
  if (!t.armedGeneration) {
    t.counters.armed += 1;
  } else {
    // The signed difference survives wrap-around: going from the largest 64-bit value to 0 gives
    // 1, which still counts as newer.
    const auto difference = static_cast<std::int64_t>(generation - *t.armedGeneration);
    if (difference <= 0) return; // an older opening: the running deadline stays
    t.counters.rearmed += 1;
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(timeoutSeconds));
  const auto deadline = t.queue.now() + timeout;
  t.armedGeneration = generation;
  t.armedDeadline = deadline;
  t.schedule(deadline);
}

void SynchronizedOutputWatchdog::invalidate() {
  Target& t = *_target;
  std::unique_lock guard(t.lock);
  if (t.invalidated) return;
  // A fire waiting for the terminal lock would never leave: a programming error.
  if (t.terminal && t.terminal->terminalLock().isHeldByCurrentThread()) std::abort();
  // Set before the wait, which releases the lock: from then on update, bind and a late timer
  // return without doing anything.
  t.invalidated = true;
  t.terminal.reset();
  t.disarm();
  t.idle.wait(guard, [&] { return t.callsInFlight == 0; });
}

SynchronizedOutputWatchdogCounts SynchronizedOutputWatchdog::counters() const {
  std::lock_guard guard(_target->lock);
  return _target->counters;
}

bool SynchronizedOutputWatchdog::isArmed() const {
  std::lock_guard guard(_target->lock);
  return _target->armedGeneration.has_value();
}

std::optional<std::uint64_t> SynchronizedOutputWatchdog::armedGeneration() const {
  std::lock_guard guard(_target->lock);
  return _target->armedGeneration;
}

} // namespace vantrel
