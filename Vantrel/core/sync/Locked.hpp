// A value paired with the mutex that guards it. Every access is one bracket: with() takes the
// lock, hands the value to the body and releases the lock. Not re-entrant.
#pragma once

#include <mutex>
#include <utility>

namespace vantrel {

template <typename Value> class Locked {
public:
  Locked() = default;
  explicit Locked(Value initial) : _value(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <typename Body> decltype(auto) with(Body&& body) {
    std::lock_guard guard(_lock);
    return std::forward<Body>(body)(_value);
  }

  template <typename Body> decltype(auto) with(Body&& body) const {
    std::lock_guard guard(_lock);
    return std::forward<Body>(body)(_value);
  }

private:
  mutable std::mutex _lock;
  Value _value{};
};

} // namespace vantrel
