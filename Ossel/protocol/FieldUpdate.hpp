// FieldUpdate: a three-state change of an optional field (keep it, clear it, or set a value),
// so an update call can say "clear" without a flag beside an optional.
#pragma once

#include <optional>
#include <utility>

namespace ossel {

template <class T> class FieldUpdate {
public:
  FieldUpdate() = default; // keep the current value

  static FieldUpdate keep() { return FieldUpdate(); }
  static FieldUpdate clear() { return FieldUpdate(State::clear, std::nullopt); }
  static FieldUpdate set(T value) { return FieldUpdate(State::set, std::move(value)); }

  bool isKeep() const { return _state == State::keep; }
  bool isClear() const { return _state == State::clear; }
  bool isSet() const { return _state == State::set; }

  // The field's new value, given its current one.
  std::optional<T> applied(const std::optional<T>& current) const {
    switch (_state) {
    case State::keep:
      return current;
    case State::clear:
      return std::nullopt;
    case State::set:
      return _value;
    }
    return current;
  }

  bool operator==(const FieldUpdate&) const = default;

private:
  enum class State { keep, clear, set };
  FieldUpdate(State s, std::optional<T> v) : _state(s), _value(std::move(v)) {}

  State _state = State::keep;
  std::optional<T> _value;
};

} // namespace ossel
