// A signed 64-bit count that can be read without a lock. Readers use it only as a hint (zero
// means nothing to do); writers compute under their own lock and publish with store().
#pragma once

#include <atomic>
#include <cstdint>

namespace vantrel {

class LockedCount {
public:
  LockedCount() = default;
  LockedCount(const LockedCount&) = delete;
  LockedCount& operator=(const LockedCount&) = delete;

  std::int64_t load() const { return _value.load(std::memory_order_acquire); }
  void store(std::int64_t value) { _value.store(value, std::memory_order_release); }

private:
  std::atomic<std::int64_t> _value{0};
};

} // namespace vantrel
