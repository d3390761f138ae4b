// Result: a value or an error, the way recoverable failures leave this library.
// Shaped like std::expected (not available in our C++20 toolchain); no exceptions.
#pragma once

#include "Log/Log.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace ossel {

// The error side of a Result; build one with failure(e).
template <class E> struct Failure { E error; };

template <class E> Failure<std::decay_t<E>> failure(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E> class [[nodiscard]] Result {
public:
  Result(const T& value) : _v(std::in_place_index<0>, value) {}
  Result(T&& value) : _v(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : _v(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return _v.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of a failed Result (or the error of a good one) is a programming error.
  T& value() & { return *check(std::get_if<0>(&_v)); }
  const T& value() const& { return *check(std::get_if<0>(&_v)); }
  T&& value() && { return std::move(*check(std::get_if<0>(&_v))); }
  const E& error() const { return *check(std::get_if<1>(&_v)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U> T valueOr(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

private:
  template <class P> static P* check(P* p) {
    if (!p) {
      pellmoor::log::write("ossel", "result", pellmoor::log::Level::fault, "wrong side accessed");
      std::abort();
    }
    return p;
  }

  std::variant<T, E> _v;
};

} // namespace ossel
