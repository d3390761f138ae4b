// Numeric parameters of CSI and DCS sequences: the fixed inline store the parser fills and the
// read-only view the dispatchers receive. No allocation per sequence.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel {

// The parser's store: at most 24 values, each saturated at 65,535, so no input can overflow.
struct CsiParameterStorage {
  static constexpr std::int64_t maximumCount = 24;
  static constexpr std::int64_t maximumValue = 65535;

  std::array<std::int64_t, maximumCount> storage{};
  std::int64_t count = 1;

  // One parameter of value 0: a sequence without digits still has one (defaulted) parameter.
  void reset() {
    storage[0] = 0;
    count = 1;
  }

  // v * 10 + digit, or maximumValue when that passes it. Values never exceed maximumValue, so
  // the product cannot overflow and the result equals "maximumValue when v > (maximumValue -
  // digit) / 10".
  static constexpr std::int64_t saturated(std::int64_t v, std::int64_t digit) {
    const std::int64_t next = v * 10 + digit;
    return next > maximumValue ? maximumValue : next;
  }

  // Adds a decimal digit to the last parameter, saturating at maximumValue.
  void addDigit(std::int64_t digit) {
    std::int64_t& v = storage[static_cast<std::size_t>(count - 1)];
    v = saturated(v, digit);
  }
};

static_assert(sizeof(CsiParameterStorage) == 25 * sizeof(std::int64_t));

// Read-only view of the parameters, valid only during the dispatch call it is passed to.
class CsiParameters {
public:
  using value_type = std::int64_t;
  using const_iterator = const std::int64_t*;
  using iterator = const_iterator;

  constexpr CsiParameters(const std::int64_t* base, std::int64_t count)
      : base(base), count(count) {}
  explicit CsiParameters(const CsiParameterStorage& storage)
      : base(storage.storage.data()), count(storage.count) {}

  // The view with no parameters (ESC sequences that reuse a CSI handler); base points at one 0.
  static CsiParameters emptyView();

  constexpr std::int64_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
  constexpr std::int64_t operator[](std::int64_t position) const {
    assert(position >= 0 && position < count);
    return base[position];
  }
  constexpr const_iterator begin() const { return base; }
  constexpr const_iterator end() const { return base + count; }
  // Positions [from, to).
  constexpr CsiParameters slice(std::int64_t from, std::int64_t to) const {
    assert(from >= 0 && from <= to && to <= count);
    return CsiParameters(base + from, to - from);
  }
  constexpr std::span<const std::int64_t> values() const {
    return {base, static_cast<std::size_t>(count)};
  }

  const std::int64_t* const base;
  const std::int64_t count;
};

} // namespace vantrel
