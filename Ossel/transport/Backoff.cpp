#include "Ossel/transport/Backoff.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace ossel {
namespace {

// A uniform factor on the closed range [low, high] with 53 bits of resolution.
double uniformClosed(double low, double high) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  constexpr std::uint64_t steps = std::uint64_t{1} << 53;
  std::uniform_int_distribution<std::uint64_t> draw(0, steps);
  std::uint64_t k;
  {
    std::lock_guard lock(mutex);
    k = draw(engine);
  }
  return low + (high - low) * (static_cast<double>(k) / static_cast<double>(steps));
}

} // namespace

double Backoff::delay(std::int64_t attempt) const {
  // No lower clamp in the policy: a negative attempt halves the base. Below -1100 the result is
  // zero anyway, so that bound only keeps the exponent an int.
  int e = static_cast<int>(std::clamp<std::int64_t>(attempt, -1100, 30));
  double d = std::min(std::ldexp(base, e), maxDelay);
  // An infinite jitter would make the range unbounded; it counts as none, like NaN.
  if (std::isfinite(jitter) && jitter > 0) return d * uniformClosed(1 - jitter, 1 + jitter);
  return d;
}

} // namespace ossel
