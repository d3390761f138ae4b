// Backoff: the reconnect delay policy of the relay link, base × 2^attempt capped at maxDelay,
// then spread by a random factor in [1 − jitter, 1 + jitter].
#pragma once

#include <cstdint>

namespace ossel {

struct Backoff {
  double base = 0.5;    // seconds
  double maxDelay = 30; // seconds
  double jitter = 0.2;  // a fraction of the delay; 0, less, or not a finite number: none

  // Seconds to wait before attempt `attempt` (0 after a connection that delivered anything).
  double delay(std::int64_t attempt) const;

  bool operator==(const Backoff&) const = default;
};

} // namespace ossel
