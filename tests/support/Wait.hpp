// Waiting in tests for what another thread, process or loop brings about: one deadline rule for
// every suite. The bound is generous, for a sanitizer build on two loaded cores; a passing test
// never comes near it.
#pragma once

#include <chrono>
#include <thread>

namespace pellmoor::testing {

inline constexpr std::chrono::milliseconds patience{60'000};

// Checks `done` until it holds or the time is up, running `turn` between checks: the step that
// lets the awaited work happen (a loop's tasks, Qt's events, a peer's frames). The last check's
// answer.
template <class Done, class Turn>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout, Turn&& turn) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    turn();
  }
  return true;
}

// For work on other threads or in other processes: a short pause between checks.
template <class Done> bool waitUntil(Done&& done, std::chrono::milliseconds timeout = patience) {
  return waitUntil(done, timeout,
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

// Runs a manual run loop until `done` holds, in short slices: a condition on a file or a child
// process changes without any task posted to the loop.
template <class Loop, class Done>
bool runUntil(Loop& loop, Done&& done, std::chrono::milliseconds timeout = patience) {
  return waitUntil(done, timeout, [&] { loop.runUntil(done, std::chrono::milliseconds(10)); });
}

} // namespace pellmoor::testing
