// Waits for a condition with a generous timeout instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

template <typename Predicate>
bool waitUntil(Predicate&& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

} // namespace vantrel::testing
